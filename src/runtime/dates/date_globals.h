// The date family's global table and its by-name member entry.
#pragma once

#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

std::span<Builtin const> date_globals();

// The format dates render in when none is given: the default until date_setFormat.
std::string_view default_date_format(Runtime const&);
void set_default_date_format(Runtime&, std::string format);
// The same for the members that read or set it in place; makes the state's copy.
std::string& default_date_format_mut(Runtime&);

// One date member by its normalised name, for callers outside the member router (whose rows
// are date_member_family in member_router.h); it never declines.
Result<Value> call_date_member_builtin(Runtime&, Value const& receiver, std::string_view normalized_name,
    EvaluatedArgs);

}
