// Shared libraries opened at run time by file name, for the bindings that would cost every
// start of the programs their load time if they were linked.
#pragma once

#include <initializer_list>
#include <string>
#include <variant>

namespace tanvo::runtime {

// The first of the names that opens, or the loader's message for the last one that failed.
std::variant<void*, std::string> open_library(std::initializer_list<char const*> names);
// Null with `missing` set to the name when the library lacks the symbol.
void* library_symbol(void* library, char const* name, std::string& missing);

}
