// The template scanner: tag openers, the closing-bracket search and tag content.
#include "template/scanner.h"

#include "value.h"

#include <algorithm>

namespace tanvo::templates {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

// Only the text is folded to lower case, so word has to be given in lower case already.
bool starts_with_ascii_nocase(std::string_view text, uint64_t at, std::string_view word)
{
    // Compares by subtraction once at is known to be in range, since at + word.size() could wrap
    // around for a huge offset.
    if (text.size() < at || text.size() - at < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i])
            return false;
    }
    return true;
}

// The first `?>` at or after from whose two bytes lie before limit.
std::optional<uint64_t> find_question_close(std::string_view text, uint64_t from, uint64_t limit)
{
    limit = std::min<uint64_t>(limit, text.size());
    if (from >= limit)
        return std::nullopt;
    // Cutting the view at limit keeps both bytes of the closer before it, while the positions
    // found remain offsets into the whole text.
    size_t found = text.substr(0, limit).find("?>", from);
    if (found == std::string_view::npos)
        return std::nullopt;
    return found;
}

std::optional<TemplateTag> question_tag(std::string_view text, uint64_t start, uint64_t content_start,
    TemplateTagKind kind, uint64_t limit)
{
    auto close = find_question_close(text, content_start, limit);
    // Quotes and comments are not considered here: the first `?>` ends the tag even inside a
    // string literal, unlike the search for `]`.
    if (!close)
        return std::nullopt;
    return TemplateTag { start, content_start, *close, *close + 2, kind };
}

}

std::optional<uint64_t> find_square_tag_end(std::string_view text, uint64_t from, uint64_t limit)
{
    limit = std::min<uint64_t>(limit, text.size());
    uint64_t i = from;
    while (i < limit) {
        char c = text[i];
        if (c == ']')
            return i;
        if (c == '\\') {
            // Outside quotes a backslash hides the next byte as well, so `\]` doesn't close the
            // tag.
            i += 2;
        } else if (c == '"' || c == '\'' || c == '`') {
            // Only the opening quote ends the text; a backslash escapes except inside backticks.
            ++i;
            while (i < limit && text[i] != c)
                i += (text[i] == '\\' && c != '`') ? 2 : 1;
            // An escape step of 2 can jump past limit, hence `>=`; a quote left open means the tag
            // has no closer.
            if (i >= limit)
                return std::nullopt;
            ++i;
        } else if (c == '/' && i + 1 < limit && text[i + 1] == '*') {
            size_t close = text.substr(0, limit).find("*/", i + 2);
            if (close == std::string_view::npos)
                return std::nullopt;
            i = close + 2;
        } else if (c == '/' && i + 1 < limit && text[i + 1] == '/') {
            // A `]` in a line comment doesn't count; without a line feed before limit the rest is
            // comment and no closer can follow.
            size_t feed = text.substr(0, limit).find('\n', i + 2);
            if (feed == std::string_view::npos)
                return std::nullopt;
            i = feed + 1;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

uint64_t rorar_block_content_start(std::string_view text, uint64_t start)
{
    // The longer word is tested first because `<?rorar` is its prefix: 13 is the length of
    // `<?rorarscript`, 7 that of `<?rorar`. The caller must already have matched the shorter one.
    return starts_with_ascii_nocase(text, start, "<?rorarscript") ? start + 13 : start + 7;
}

std::optional<TemplateTag> next_tag(std::string_view text, uint64_t from, uint64_t limit)
{
    uint64_t end = std::min<uint64_t>(limit, text.size());
    for (uint64_t i = from; i < end; ++i) {
        char c = text[i];
        if (c == '<') {
            if (i + 1 >= text.size() || text[i + 1] != '?')
                continue;
            if (i + 2 < text.size() && text[i + 2] == '=')
                return question_tag(text, i, i + 3, TemplateTagKind::Output, limit);
            // Any other `<?`, such as `<?xml`, matches neither form and the scan moves on, so a
            // `[` after it can still open a tag.
            if (starts_with_ascii_nocase(text, i + 2, "rorar"))
                return question_tag(text, i, rorar_block_content_start(text, i), TemplateTagKind::RorarBlock, limit);
        } else if (c == '[') {
            auto close = find_square_tag_end(text, i + 1, limit);
            if (!close)
                return std::nullopt;
            return TemplateTag { i, i + 1, *close, *close + 1, TemplateTagKind::Square };
        }
    }
    return std::nullopt;
}

namespace {

thread_local uint64_t t_square_tag_searches = 0;

}

uint64_t square_tag_searches() { return t_square_tag_searches; }

std::optional<TemplateTag> next_square_tag(std::string_view text, uint64_t from, uint64_t limit)
{
    ++t_square_tag_searches;
    uint64_t end = std::min<uint64_t>(limit, text.size());
    if (from >= end)
        return std::nullopt;
    size_t open = text.substr(0, end).find('[', from);
    if (open == std::string_view::npos)
        return std::nullopt;
    auto close = find_square_tag_end(text, open + 1, limit);
    if (!close)
        return std::nullopt;
    return TemplateTag { open, open + 1, *close, *close + 1, TemplateTagKind::Square };
}

TagText trim_tag_text(TagText piece)
{
    std::string_view trimmed = trim_white_space(piece.text);
    // Blank text gets the offset of the piece's end, whatever the empty view points at: two spaces
    // at offset 10 give 12.
    if (trimmed.empty())
        return { trimmed, piece.offset + piece.text.size() };
    // The pointer difference relies on trim_white_space returning a view into the same bytes: ` x`
    // at offset 10 gives `x` at 11.
    return { trimmed, piece.offset + uint64_t(trimmed.data() - piece.text.data()) };
}

TagText trimmed_tag_content(std::string_view text, TemplateTag const& tag)
{
    return trim_tag_text({ tag.content(text), tag.content_start });
}

TagText tag_code(std::string_view text, TemplateTag const& tag)
{
    TagText content = trimmed_tag_content(text, tag);
    // Only one sign is dropped, so `= =a` yields `=a`.
    if (!content.text.starts_with('='))
        return content;
    TagText rest = trim_tag_text({ content.text.substr(1), content.offset + 1 });
    return rest;
}

}
