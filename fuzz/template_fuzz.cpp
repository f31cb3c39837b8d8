// Any bytes as a template text: the scanner, the plan and its lookups, tag code and the source
// map, checked against each other.
#include "template/plan.h"
#include "template/scanner.h"
#include "template/source_map.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo::templates;

namespace {

// Ends the process in any build, where assert would vanish under NDEBUG; a fuzzer counts the abort
// as a crash.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_tag(std::string_view text, TemplateTag const& tag)
{
    // Content may be empty but neither delimiter may: offsets 0, 1, 1, 2 pass, as `[]` would have.
    check(tag.start < tag.content_start && tag.content_start <= tag.content_end && tag.content_end < tag.end);
    // Comes before the reads below: with content_end < end it keeps text[tag.content_end] inside
    // the text.
    check(tag.end <= text.size());
    if (tag.kind == TemplateTagKind::Square) {
        check(text[tag.start] == '[' && tag.content_start == tag.start + 1);
        check(text[tag.content_end] == ']' && tag.end == tag.content_end + 1);
    } else {
        // Only the closing length is fixed here; the opening must begin with `<?` but may run
        // longer.
        check(text.substr(tag.start, 2) == "<?" && text.substr(tag.content_end, 2) == "?>");
        check(tag.end == tag.content_end + 2);
    }
    TagText code = tag_code(text, tag);
    // The code may be narrower than the content, but its offset must point at exactly the bytes it
    // returns.
    check(code.offset >= tag.content_start && code.offset + code.text.size() <= tag.content_end);
    check(text.substr(code.offset, code.text.size()) == code.text);
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    TemplatePlan plan = TemplatePlan::parse(text);
    LineStarts starts = line_starts(text);
    uint64_t previous_end = 0;
    for (auto const& tag : plan.tags()) {
        // Tags come in text order without overlap; two may touch.
        check(tag.start >= previous_end);
        check_tag(text, tag);
        // A search from the end of the previous tag must land on this one, so lookup and list
        // agree.
        check(plan.next_tag(previous_end, size) == tag);
        auto [line, column] = line_column_for_index(text, starts, tag.start);
        check(line == line_for(text, tag.start) && column == column_for(text, tag.start));
        previous_end = tag.end;
    }
    if (auto square = next_square_tag(text, 0, size))
        check_tag(text, *square);
    // The end of the text is a valid position too, and the only one looked up when there are no
    // tags.
    auto [line, column] = line_column_for_index(text, starts, size);
    check(line == line_for(text, size) && column == column_for(text, size));
    return 0;
}
