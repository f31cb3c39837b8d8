// The member methods that read a value as text: the string family, asked for every receiver
// kind after the date and bytes families, and the text members that every value answers.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <string_view>
#include <vector>

namespace tanvo::runtime {

// One member by its normalised name, for callers outside the member router (whose rows are
// text_member_family and text_generic_member_family in member_router.h).
bool text_member_builtin_applies(Value const& receiver, std::string_view name);
Result<Value> call_text_member_builtin(Runtime&, Value const& receiver, std::string_view name, EvaluatedArgs);

// contains, equals, compare, the case members and the segmentation members.
bool text_generic_member_applies(std::string_view name);
Result<Value> call_text_generic_member(Runtime&, Value const& receiver, std::string_view name, EvaluatedArgs);

}
