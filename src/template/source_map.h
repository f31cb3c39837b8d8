// Line and column numbers of byte offsets in a template text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::templates {

// Offsets at which lines begin: 0, then one past every line feed. Never empty.
using LineStarts = std::vector<uint64_t>;

LineStarts line_starts(std::string_view text);

// Line and column from 1, columns in characters, by binary search in the table. An offset
// past the end counts as the end.
std::pair<uint64_t, uint64_t> line_column_for_index(std::string_view text, std::span<uint64_t const> starts,
    uint64_t offset);

// The same answers counted directly in the text, for one-off messages that have no table.
uint64_t line_for(std::string_view text, uint64_t offset);
uint64_t column_for(std::string_view text, uint64_t offset);

}
