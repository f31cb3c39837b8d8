// The security_registry object: every such object stands for the one registry of its state.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo::runtime::security {

// The constructor rows `security_registry` and `securityregistry`.
std::span<Builtin const> security_registry_globals();
Value security_registry_object();

// Declines a member it does not list.
std::optional<Result<Value>> call_security_registry_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
// `#r->userpassword(id) = value` and its kin; declines other members.
std::optional<Result<Value>> assign_security_registry_member(Runtime&, std::string_view member, EvaluatedArgs args,
    Value value);

}
