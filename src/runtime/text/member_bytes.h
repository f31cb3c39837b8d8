// The bytes and encoding member family: the encoding members that every value answers, and the
// bytes members that only a bytes value answers. Asked after the date family and before the
// string family, so a name both know (trim, split, replace, ...) is served here for bytes.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <string_view>
#include <vector>

namespace tanvo::runtime {

// One member by its normalised name, for callers outside the member router (whose rows are
// bytes_member_family in member_router.h).
bool bytes_encoding_member_builtin_applies(Value const& receiver, std::string_view name);
Result<Value> call_bytes_encoding_member_builtin(Runtime&, Value const& receiver, std::string_view name,
    EvaluatedArgs);

}
