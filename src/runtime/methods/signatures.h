// Method signatures: their texts, matching supplied arguments against them, binding the
// arguments to parameters, and the return check.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tanvo {

namespace ast {
struct MethodDef;
struct Param;
enum class MethodAccess : uint8_t;
}

// ==== Texts ====

std::string param_signature_summary(ast::Param const&);
std::string params_signature_summary(std::span<ast::Param const>);
std::string method_signature_summary(ast::MethodDef const&);
std::string signature_summary(std::string_view name, std::span<ast::Param const>, std::optional<std::string> const& return_type);
// One text per distinct signature (ASCII case ignored), counted when repeated.
std::vector<std::string> overload_candidate_summaries(std::span<ast::MethodDef const* const>);
std::string method_signature_conflict_key(ast::MethodDef const&);
ast::MethodAccess method_access_from_name(std::string_view word);

// ==== Matching ====

struct SignatureMatch {
    std::vector<uint64_t> argument_scores;
    uint64_t defaults_used = 0;
    uint64_t keyword_defaults_used = 0;
    uint64_t pairs_formed = 0;
    uint64_t rest_count = 0;
    uint64_t typed_matches = 0;
    uint64_t keyword_bound = 0;
    uint64_t positional_bound = 0;
    bool uses_rest = false;
};

bool param_accepts_dynamic_pair(ast::Param const&);
bool param_is_plain(ast::Param const&);
bool simple_named_signature_eligible(std::span<ast::Param const>, EvaluatedArgs);
// Nothing when the parameters cannot take the arguments. Evaluates nothing.
std::optional<SignatureMatch> method_signature_match(Runtime&, ast::MethodDef const&, EvaluatedArgs);

// ==== Binding ====

// Binds into the top scope, in declared order, so that defaults see the parameters before them.
Result<void> bind_params(Runtime&, std::span<ast::Param const>, std::vector<EvaluatedArg> args);
// The parameter's type check as binding makes it.
Result<void> check_param_type(Runtime&, ast::Param const&, Value const&);
Result<void> ensure_return_type(Runtime&, ast::MethodDef const&, Value const& result);

}
