// The date family's global table and its member entry, for the routers.
#pragma once

#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

std::span<Builtin const> date_globals();

// Asked before every other member family, for receivers of every kind: a name of this family
// ends here, so `year` on a map fails instead of reading the map's entry.
std::vector<std::string_view> date_member_builtin_names();
bool date_member_builtin_applies(Value const& receiver, std::string_view normalized_name);
// Only after date_member_builtin_applies said yes; it never declines.
Result<Value> call_date_member_builtin(Runtime&, Value const& receiver, std::string_view normalized_name,
    EvaluatedArgs);

}
