// The `eval` and `run` commands of the command line.
#pragma once

#include "cli.h"
#include "error.h"

#include <string_view>

namespace tanvo {

// Evaluates the words joined by single blanks and prints the rendered result and a newline.
Result<void> run_eval_command(CommandArgs args);

// Runs the file named by the first word, with every word as the script's arguments; prints
// the result unless it is void or null.
Result<void> run_run_command(std::string_view command, CommandArgs args);

}
