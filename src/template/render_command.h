// The `render` command of the command line.
#pragma once

#include "cli.h"
#include "error.h"

#include <optional>
#include <string>
#include <string_view>

namespace tanvo::templates {

// The root of a template rendered from the command line: the current directory when the
// template resolves below it, else none (the template's own directory).
std::optional<std::string> command_template_root(std::string const& path, std::string const& current_directory);

// Renders the template named by the first word and prints the text exactly, no newline added.
Result<void> run_render_command(std::string_view command, CommandArgs args);

}
