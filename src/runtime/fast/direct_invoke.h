// `givenblock->invoke(...)` and `#capture->run(...)` call the block without routing the
// member call, when nothing a script defined could answer instead.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tanvo {

namespace ast {
struct TargetCall;
struct Variable;
}

// Nothing when the call is not such an invocation; no argument has been evaluated then.
std::optional<Result<Flow>> eval_direct_invoke(Runtime&, ast::TargetCall const&);

// Where the block or capture such a call invokes lies, to be copied before its arguments run;
// null, with nothing evaluated, when the call is no such invocation.
Value const* direct_invoke_callee(Runtime const&, ast::TargetCall const&);
// What the call's tree alone tells of such an invocation, for direct_callee_of_form (never 0);
// 0 where it does not tell enough.
uint8_t direct_callee_form(ast::TargetCall const&);
// direct_invoke_callee's answer, the fast paths on, for a call of that form.
Value const* direct_callee_of_form(Runtime const&, ast::TargetCall const&, uint8_t form);
// The local a call of that form reads its callee from; null for a given block or a thread variable.
ast::Variable const* direct_callee_local(ast::TargetCall const&, uint8_t form);
// direct_callee_of_form's answer for a form of direct_callee_local, whose local holds `value`.
Value const* direct_callee_of_local(Runtime const&, uint8_t form, Value const& value);
// Whether a call of that form has a `loop_count` call among its arguments.
constexpr bool direct_form_reads_loop_count(uint8_t form) { return (form & 16) != 0; }
// A bit no form sets, which the engine sets on a form whose local callee its rounds keep a place for.
constexpr uint8_t DIRECT_FORM_KEPT = 32;
// The invocation of that callee with its arguments' values, which are moved from.
Result<Flow> direct_invoke_values(Runtime&, ast::TargetCall const&, Value const& callee, std::span<Value> values);
// The flow of such a call whose callee gave `result`.
Result<Flow> direct_invoke_flow(Runtime&, ast::TargetCall const&, Result<Value> result);

}
