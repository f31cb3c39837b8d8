// The template scanner: finds code tags in a template text, byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo::templates {

enum class TemplateTagKind : uint8_t {
    Square,      // [ code ]
    RorarBlock,  // <?rorar code ?> or <?rorarscript code ?>, the word in any ASCII case
    Output,      // <?= code ?>
};

// Offsets into the template text: start at the opener, end just past the closer; the
// content between content_start and content_end is untrimmed.
struct TemplateTag {
    uint64_t start = 0;
    uint64_t content_start = 0;
    uint64_t content_end = 0;
    uint64_t end = 0;
    TemplateTagKind kind = TemplateTagKind::Square;

    std::string_view content(std::string_view text) const
    {
        return text.substr(content_start, content_end - content_start);
    }
    bool operator==(TemplateTag const&) const = default;
};

// A piece of a tag's text with the template offset of its first byte.
struct TagText {
    std::string_view text;
    uint64_t offset = 0;
};

// The first tag whose opener lies in [from, limit) and whose closer lies before limit. A tag
// opener without a closer ends the search: everything from it on is markup.
std::optional<TemplateTag> next_tag(std::string_view text, uint64_t from, uint64_t limit);

// The offset of the `]` that closes a square tag; from is just past the `[`.
std::optional<uint64_t> find_square_tag_end(std::string_view text, uint64_t from, uint64_t limit);

// The first `[` in the range as a tag, if its closer lies in the range; never looks further.
std::optional<TemplateTag> next_square_tag(std::string_view text, uint64_t from, uint64_t limit);

// How many times this thread has searched raw text for a square tag (the closing-tag searches
// of the block forms).
uint64_t square_tag_searches();

uint64_t rorar_block_content_start(std::string_view text, uint64_t start);

// The content with Unicode white space removed at both ends.
TagText trimmed_tag_content(std::string_view text, TemplateTag const& tag);

// The trimmed content without one leading `=`, trimmed again at its start.
TagText tag_code(std::string_view text, TemplateTag const& tag);

// Trims Unicode white space at both ends of a piece, keeping its offset in step.
TagText trim_tag_text(TagText piece);

}
