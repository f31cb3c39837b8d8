// Logging: levels, their destinations per state, and whole lines on standard error.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

using LogDestinations = std::map<i128, std::vector<i128>>;

inline constexpr i128 LOG_TO_CONSOLE = 1;

// Level 1 goes to the console, the database and a file; levels 2 to 4 to the console only.
LogDestinations default_log_destinations();
// The state's destinations: the defaults until a script sets one.
LogDestinations const& log_destinations(Runtime const&);
LogDestinations& log_destinations_mut(Runtime&);

// "[Critical] ", "[Always] " for level 0 and every level without a label of its own.
std::string log_line(i128 level, std::string_view message);
// One write and one flush under the standard-error lock, so that lines of server threads
// never interleave.
Result<void> write_log_line(std::string_view line);

// The renderings of all arguments, joined, to the console when the level goes there.
Result<void> log_message(Runtime&, i128 level, EvaluatedArgs args);

}
