// Line-start tables and the conversion of template offsets to lines and columns.
#include "template/source_map.h"

#include <algorithm>

namespace tanvo::templates {

namespace {

// UTF-8 characters between two offsets: every byte that does not continue a sequence.
uint64_t count_characters(std::string_view text, uint64_t from, uint64_t to)
{
    uint64_t count = 0;
    for (uint64_t i = from; i < to; ++i) {
        // Continuation bytes have the top bits 10, so the two bytes of `é`, C3 A9, count as one
        // character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

}

LineStarts line_starts(std::string_view text)
{
    // `a\nb\n` gives 0, 2, 4: a final line feed adds a start equal to the text size.
    LineStarts starts { 0 };
    for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1))
        starts.push_back(i + 1);
    return starts;
}

std::pair<uint64_t, uint64_t> line_column_for_index(std::string_view text, std::span<uint64_t const> starts,
    uint64_t offset)
{
    offset = std::min<uint64_t>(offset, text.size());
    auto after = std::upper_bound(starts.begin(), starts.end(), offset);
    uint64_t line = std::max<uint64_t>(1, uint64_t(after - starts.begin()));
    uint64_t line_start = after == starts.begin() ? 0 : std::min<uint64_t>(*(after - 1), offset);
    return { line, 1 + count_characters(text, line_start, offset) };
}

uint64_t line_for(std::string_view text, uint64_t offset)
{
    offset = std::min<uint64_t>(offset, text.size());
    // A line feed at the offset itself isn't counted; it belongs to the line it ends.
    return 1 + uint64_t(std::count(text.begin(), text.begin() + offset, '\n'));
}

uint64_t column_for(std::string_view text, uint64_t offset)
{
    offset = std::min<uint64_t>(offset, text.size());
    size_t feed = text.substr(0, offset).rfind('\n');
    uint64_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    return 1 + count_characters(text, line_start, offset);
}

}
