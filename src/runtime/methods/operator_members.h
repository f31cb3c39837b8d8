// Operators that script types and arrays answer before the built-in operator table.
#pragma once

#include "error.h"
#include "forward.h"
#include "operators.h"
#include "runtime/state.h"

#include <optional>
#include <string_view>

namespace tanvo {

// Only arrays, objects and, once a script defined an operator method, other values can answer;
// integers and texts of a script without operator methods pay one kind test and one flag.
inline bool operator_member_may_apply(Runtime const& rt, Value const& left)
{
    return left.is(ValueKind::Array) || left.is(ValueKind::Object) || rt.registry.has_operator_members;
}

// The operators a script may define as member methods.
bool is_operator_member_name(std::string_view);

// Declines (and leaves `right` as it was) when the built-in operator should apply.
std::optional<Result<Value>> call_operator_member(Runtime&, Value const& left, BinaryOperator op, Value& right);

}
