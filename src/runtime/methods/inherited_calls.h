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

Result<Flow> eval_inherited_call(Runtime&, ast::InheritedCall const&);
// The same in steps, for code that evaluates the arguments itself: whether the call's site takes
// it (where it does not, the call must be evaluated whole), then the call of the arguments
// evaluated in order, then the flow the call gives its caller.
bool inherited_site_takes(Runtime&, ast::InheritedCall const&);
Result<Value> call_inherited_at_site_with(Runtime&, ast::InheritedCall const&, std::span<EvaluatedArg> args);
Result<Flow> inherited_call_flow(Runtime&, ast::InheritedCall const&, Result<Value>);
// A call without arguments, the site's test and its call in one: false where the site does not
// take it (nothing ran). Else its value goes into `out` by a swap, the register's last value
// going with the call's result; where it failed or left a return or yield pending, `settle`
// holds the answer instead and `out` is as it was.
bool call_inherited_into(Runtime&, ast::InheritedCall const&, Value& out, std::optional<Result<Value>>& settle);
// Starts from the ancestors of the innermost running method's type, not of `self`'s type.
Result<Value> call_inherited_member(Runtime&, Value const& self, std::string_view name, std::vector<EvaluatedArg> args);
// Declines unless the type has the built-in array among its ancestors.
std::optional<Result<Value>> call_inherited_builtin_parent_member(Runtime&, Value& receiver, std::string_view type,
    std::string_view name, std::vector<EvaluatedArg>& args);

}
