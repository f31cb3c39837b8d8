// The parse-only commands of the command line: check and ast.
#pragma once

#include "error.h"

#include <span>
#include <string>
#include <string_view>

namespace tanvo {

// Success when the text parses, or when, without leading byte-order marks and surrounding
// white space, it is enclosed in square brackets whose content parses.
Result<void> check_source_syntax(std::string_view source);

// Each takes the arguments after the command word and prints its result on success.
Result<void> command_check(std::span<std::string const> args);
Result<void> command_ast(std::span<std::string const> args);

}
