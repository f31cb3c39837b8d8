// Inherited member calls and the array that a type inheriting the built-in array keeps.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/flow.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
struct InheritedCall;
}
struct BoundMethodHit;

Result<Flow> eval_inherited_call(Runtime&, ast::InheritedCall const&);
// The same in steps, for code that evaluates the arguments itself: whether the call's site takes
// it (where it does not, the call must be evaluated whole), then the call of the arguments
// evaluated in order, then the flow the call gives its caller.
bool inherited_site_takes(Runtime&, ast::InheritedCall const&);
Result<Value> call_inherited_at_site_with(Runtime&, ast::InheritedCall const&, std::span<EvaluatedArg> args);
Result<Flow> inherited_call_flow(Runtime&, ast::InheritedCall const&, Result<Value>);
// The entry call_inherited_at_site_with would take for these values where compiled code may run
// its method's body itself (as a member site's bound hit), `self` where the caller's frame holds
// it in `self`; else null, and the call is call_inherited_at_site_with's. Nothing runs.
BoundMethodHit const* inherited_bound_hit(Runtime&, ast::InheritedCall const&, std::span<Value const> args,
    Value const*& self);
// Starts from the ancestors of the innermost running method's type, not of `self`'s type.
Result<Value> call_inherited_member(Runtime&, Value const& self, std::string_view name, std::vector<EvaluatedArg> args);
// Declines unless the type has the built-in array among its ancestors.
std::optional<Result<Value>> call_inherited_builtin_parent_member(Runtime&, Value& receiver, std::string_view type,
    std::string_view name, std::vector<EvaluatedArg>& args);

}
