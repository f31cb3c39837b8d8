// The parse-only commands of the command line: check and ast.
#pragma once

#include "error.h"

#include <string>
#include <string_view>

namespace tanvo {

// Success when the text parses, or when, without leading byte-order marks and surrounding
// white space, it is enclosed in square brackets whose content parses.
Result<void> check_source_syntax(std::string_view source);

// Print "<path>: ok" when the file passes check_source_syntax.
Result<void> check_file(std::string const& path);
// Print the tree of the file, parsed without the cache.
Result<void> print_file_ast(std::string const& path);

}
