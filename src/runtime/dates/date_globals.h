// The date family's global table and its by-name member entry.
#pragma once

#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

std::span<Builtin const> date_globals();

// One date member by its normalised name, for callers outside the member router (whose rows
// are date_member_family in member_router.h); it never declines.
Result<Value> call_date_member_builtin(Runtime&, Value const& receiver, std::string_view normalized_name,
    EvaluatedArgs);

}
