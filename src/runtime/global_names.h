// Whether a name is callable as a global: a script method, a constant, a type, a module's
// global or one of the built-in names. Never fails, changes nothing.
#pragma once

#include "forward.h"

#include <string_view>

namespace tanvo {

bool is_builtin_global_name(std::string_view normalised);
// A module's global, a built-in name or an entry of the global tables: the same for every state.
bool fixed_global_name_exists(std::string_view normalised);
// The name compared byte for byte: a name that still holds capitals is no built-in.
bool global_tag_exists_normalized(Runtime const&, std::string_view normalised);
bool global_tag_exists(Runtime const&, std::string_view name);

}
