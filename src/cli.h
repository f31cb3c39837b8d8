// The tanvo command line: dispatch by command word, the commands and the exit rule.
#pragma once

#include "error.h"

#include <span>
#include <string>
#include <string_view>

namespace tanvo {

// The arguments after the command word.
using CommandArgs = std::span<std::string const>;

int run_cli(int argc, char** argv);

// Runs the command named by the first argument; an empty list prints the help text.
Result<void> dispatch_command(std::span<std::string const> arguments);

// The process status for a failed command. A sys_exit error ends silently with its code;
// any other error is printed as "<program>: <error text>" on standard error and gives 1.
int exit_status_for(TanvoError const&, std::string_view program);

// The first command argument, or "`<command>` requires a file path".
Result<std::string> required_path(CommandArgs args, std::string_view command);
TanvoError dev_tools_disabled(std::string_view command);
// The whole file, which must be UTF-8; operating-system failures carry their "(os error N)".
Result<std::string> read_source_file(std::string const& path);

}
