// Inherited member calls and the array that a type inheriting the built-in array keeps.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/flow.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
struct InheritedCall;
}

Result<Flow> eval_inherited_call(Runtime&, ast::InheritedCall const&);
// Starts from the ancestors of the innermost running method's type, not of `self`'s type.
Result<Value> call_inherited_member(Runtime&, Value const& self, std::string_view name, std::vector<EvaluatedArg> args);
// Declines unless the type has the built-in array among its ancestors.
std::optional<Result<Value>> call_inherited_builtin_parent_member(Runtime&, Value& receiver, std::string_view type,
    std::string_view name, std::vector<EvaluatedArg>& args);

}
