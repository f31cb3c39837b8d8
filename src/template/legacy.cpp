// The legacy square-tag syntax shared by the block forms and the include tag.
#include "template/legacy.h"

#include "template/tokens.h"
#include "value.h"

#include <fmt/format.h>

namespace tanvo::templates::legacy {

namespace {

// Recognises the square-tag forms that open, continue and close legacy blocks, working on views of
// the text and carrying offsets so that results still point into the template. For a single tag,
// named_call_condition_bounds decides what counts as an opening or an else call, and
// legacy_close_name what counts as a closer. The matching functions walk forward tag by tag from
// an opening, apply those tests, and return either the end they found or an error placed in the
// source. The last two functions split a tag's code that holds an `if` opening or a complete
// iterate.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

// Tests a prefix only, without a word boundary: "iffy" starts with "if". Callers therefore check
// the size or the next character themselves, or put the `(` into the word.
bool starts_with_word(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (lower(text[i]) != lower(word[i]))
            return false;
    }
    return true;
}

// The characters of a quoted text are plain; a backslash escapes in every quote kind here.
struct QuoteState {
    // Zero means outside quotes; otherwise it holds the character that must close the text, so the
    // other two quote kinds are plain inside it.
    char quote = 0;
    bool escaped = false;

    // True while c belongs to a quoted text (its closing quote included).
    bool consume(char c)
    {
        if (!quote) {
            if (c == '"' || c == '\'' || c == '`') {
                quote = c;
                return true;
            }
            return false;
        }
        // The flag lasts for exactly one character. In `'a\'b'` the backslash sets it, the quote
        // after it only clears it, and the last quote ends the text.
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == quote)
            quote = 0;
        return true;
    }
};

}

// start and end are offsets into the whole template, not into a tag's text; line and column are
// derived from start alone.
TanvoError positioned(TemplateSource const& source, std::string message, uint64_t start, uint64_t end)
{
    TanvoError error(std::move(message));
    auto [line, column] = line_column_for_index(source.text, source.line_starts, start);
    error.data().start = start;
    error.data().end = end;
    error.data().line = line;
    error.data().column = column;
    return error;
}

bool equals_word(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && starts_with_word(text, word);
}

// Returns offsets into the untrimmed text, with the condition itself not yet trimmed. For `if(a)`
// the result is 3 to 4; for `else: c;` it is 5 to 7, the space included. A bare name gives none,
// as does a name followed by anything but `(` or `:`, white space included.
std::optional<ConditionBounds> named_call_condition_bounds(std::string_view text, std::string_view name)
{
    std::string_view rest = trim_white_space(text);
    // Only leading white space is skipped; trailing white space stays part of the text.
    uint64_t start = rest.empty() ? text.size() : uint64_t(rest.data() - text.data());
    if (!starts_with_word(text.substr(start), name))
        return std::nullopt;
    uint64_t after = start + name.size();
    if (after >= text.size())
        return std::nullopt;
    if (text[after] == '(') {
        auto close = tokens::matching_delimited_call_close(text, after);
        if (!close)
            return std::nullopt;
        // Rejects text such as `if(a) + 1`, where the call is only part of a longer expression.
        std::string_view tail = trim_white_space(text.substr(*close + 1));
        if (!tail.empty() && tail != ";")
            return std::nullopt;
        return ConditionBounds { after + 1, *close };
    }
    if (text[after] == ':') {
        std::string_view body = text.substr(after + 1);
        std::string_view trimmed = trim_white_space(body);
        // A blank body gives an empty range right after the colon, so `if:` still counts as an
        // opening and its condition is empty.
        uint64_t end = trimmed.empty() ? after + 1 : uint64_t(trimmed.data() - text.data()) + trimmed.size();
        if (!trimmed.empty() && trimmed.back() == ';')
            --end;
        return ConditionBounds { after + 1, end };
    }
    return std::nullopt;
}

// Fails only when the text is not in call form. An empty condition such as `if()` is returned as
// empty text, so a caller that needs one must check.
Result<TagText> condition_from_call_with_start(std::string_view text, uint64_t text_offset, std::string_view name)
{
    auto bounds = named_call_condition_bounds(text, name);
    if (!bounds)
        return TanvoError(fmt::format("expected `{}` condition", name));
    return trim_tag_text({ text.substr(bounds->start, bounds->end - bounds->start), text_offset + bounds->start });
}

// The bare word has to be tested first, because condition_from_call_with_start reports an error
// for it.
Result<std::optional<TagText>> else_condition_with_start(std::string_view text, uint64_t text_offset)
{
    if (equals_word(trim_white_space(text), "else"))
        return std::optional<TagText>();
    return std::optional<TagText>(TRY(condition_from_call_with_start(text, text_offset, "else")));
}

bool is_legacy_else(std::string_view content)
{
    return equals_word(trim_white_space(content), "else") || named_call_condition_bounds(content, "else");
}

std::optional<std::string_view> legacy_close_name(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    if (!trimmed.starts_with('/') || trimmed.starts_with("/*") || trimmed.starts_with("//"))
        return std::nullopt;
    std::string_view rest = trim_white_space(trimmed.substr(1));
    if (rest.empty())
        return std::nullopt;
    // Returning the literal gives these three names one spelling, so find_matching_block_end can
    // compare them exactly. Any other name is a view into text and lives no longer than it.
    for (std::string_view name : { "if", "loop", "iterate" }) {
        if (equals_word(rest, name))
            return name;
    }
    return rest;
}

bool is_legacy_comment_open(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    return equals_word(trimmed, "rorarcomment") || equals_word(trimmed, "rorar_comment");
}

std::optional<std::string_view> legacy_block_opening_name(std::string_view content)
{
    for (std::string_view name : { "if", "loop", "iterate" }) {
        if (named_call_condition_bounds(content, name))
            return name;
    }
    return std::nullopt;
}

// Comments do not nest: the first closing tag in either spelling ends the comment, whatever tags
// stand before it. Without one before range_end, the error points at the opening tag.
Result<uint64_t> find_matching_legacy_comment_end(TemplateSource const& source, uint64_t open_start,
    uint64_t open_end, uint64_t range_end)
{
    uint64_t from = open_end;
    while (auto tag = next_square_tag(source.text, from, range_end)) {
        std::string_view content = trim_white_space(tag->content(source.text));
        if (equals_word(content, "/rorarcomment") || equals_word(content, "/rorar_comment"))
            return tag->end;
        from = tag->end;
    }
    return unclosed_legacy_block_error(source, { "rorar_comment", open_start, open_end });
}

TanvoError nested_too_deeply_error(TemplateSource const& source, TemplateTag const& tag)
{
    return positioned(source, "template blocks nested too deeply", tag.start, tag.end);
}

// Keeps a stack of the blocks opened inside the one being closed, which is not on the stack
// itself. With name "if" and the rest `[loop(3)]x[/loop][/if]`, the loop is pushed and popped, and
// `[/if]` then meets an empty stack and ends the search.
Result<BlockEnd> find_matching_block_end(TemplateSource const& source, uint64_t open_start, uint64_t open_end,
    uint64_t range_end, std::string_view name)
{
    std::vector<OpenBlock> open;
    uint64_t from = open_end;
    while (auto tag = next_square_tag(source.text, from, range_end)) {
        // Advancing before any `continue` is what makes the search move past every tag.
        from = tag->end;
        std::string_view content = trim_white_space(tag->content(source.text));
        if (auto opening = legacy_block_opening_name(content)) {
            // Checked before the push, so the stack holds at most MAX_BLOCK_NESTING entries and
            // the next opening is the one reported.
            if (open.size() >= MAX_BLOCK_NESTING)
                return nested_too_deeply_error(source, *tag);
            open.push_back({ *opening, tag->start, tag->end });
            continue;
        }
        // Tags that neither open nor close a block, an else among them, are passed over. A closing
        // tag with some other name is not: it fails one of the comparisons below.
        auto closing = legacy_close_name(content);
        if (!closing)
            continue;
        if (!open.empty()) {
            if (*closing != open.back().name)
                return mismatched_legacy_close_error(source, *tag, open.back().name, *closing);
            open.pop_back();
            continue;
        }
        // name comes from the caller in whatever case it was written, hence the comparison without
        // case.
        if (!equals_word(*closing, name))
            return mismatched_legacy_close_error(source, *tag, name, *closing);
        return BlockEnd { open_end, tag->start, tag->end };
    }
    // The innermost open block is reported first, since its missing closer is what kept the search
    // from reaching the outer one.
    if (!open.empty())
        return unclosed_legacy_block_error(source, open.back());
    return unclosed_legacy_block_error(source, { name, open_start, open_end });
}

// Commas inside quotes or brackets do not split: `f(a, b), 'x,y'` gives two parts. With
// text_offset 10, `a, b` gives `a` at 10 and `b` at 13.
std::vector<TagText> split_top_level_arguments(std::string_view text, uint64_t text_offset)
{
    std::vector<TagText> parts;
    auto push_argument_part = [&](uint64_t begin, uint64_t end) {
        // Blank pieces are dropped, so a trailing or doubled comma adds no argument, and later
        // arguments move up a place.
        TagText part = trim_tag_text({ text.substr(begin, end - begin), text_offset + begin });
        if (!part.text.empty())
            parts.push_back(part);
    };
    QuoteState quotes;
    uint64_t depth = 0;
    uint64_t part_start = 0;
    for (uint64_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quotes.consume(c))
            continue;
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            // The depth is unsigned; a stray closing bracket at depth zero leaves it there instead
            // of wrapping round to a huge value that would hide every later comma. All three
            // bracket kinds share the one counter.
            depth -= depth > 0;
        } else if (c == ',' && depth == 0) {
            push_argument_part(part_start, i);
            part_start = i + 1;
        }
    }
    push_argument_part(part_start, text.size());
    return parts;
}

std::optional<std::string_view> legacy_iterate_var_name(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    std::string_view inner;
    // A text that starts with `var(` and ends with `)` has at least five characters, so the
    // subtraction cannot wrap; `var()` leaves an empty name, refused below.
    if (trimmed.size() >= 4 && starts_with_word(trimmed, "var(") && trimmed.ends_with(')'))
        inner = trimmed.substr(4, trimmed.size() - 5);
    else if (trimmed.size() >= 6 && starts_with_word(trimmed, "local(") && trimmed.ends_with(')'))
        inner = trimmed.substr(6, trimmed.size() - 7);
    else
        return std::nullopt;
    inner = trim_white_space(inner);
    if (inner.empty())
        return std::nullopt;
    char first = inner.front();
    // The size check keeps a lone quote from matching itself as both ends. The quoted name is
    // returned as written, with escapes and inner spaces kept.
    if ((first == '"' || first == '\'' || first == '`') && inner.size() >= 2 && inner.back() == first)
        return inner.substr(1, inner.size() - 2);
    return inner;
}

// The range is empty, since there is no condition text to mark; offset is where it would have
// begun.
TanvoError empty_legacy_condition_error(TemplateSource const& source, std::string_view name, uint64_t offset)
{
    return positioned(source, fmt::format("expected `{}` condition", name), offset, offset);
}

TanvoError mismatched_legacy_close_error(TemplateSource const& source, TemplateTag const& close,
    std::string_view expected, std::string_view found)
{
    return positioned(source, fmt::format("expected `[/{}]` before `[/{}]`", expected, found), close.start,
        close.end);
}

TanvoError unclosed_legacy_block_error(TemplateSource const& source, OpenBlock const& block)
{
    return positioned(source, fmt::format("expected `[/{}]`", block.name), block.start, block.end);
}

}

namespace tanvo::templates::legacy {

namespace {

// Offset of the first byte after leading white space; the text's size when it is all blank.
uint64_t skip_leading_white_space(std::string_view text, uint64_t from)
{
    std::string_view trimmed = trim_white_space(text.substr(from));
    return trimmed.empty() ? text.size() : uint64_t(trimmed.data() - text.data());
}

// Tells whether a `/if` at the top level follows within the same tag, which means that the `if` is
// already closed there. from must be the token just after the condition's `(`, which is why the
// depth starts with one open parenthesis.
bool closes_if_later(std::span<Token const> tokens, size_t from)
{
    tokens::Depths depths { .parens = 1 };
    for (size_t i = from; i < tokens.size(); ++i) {
        if (depths.top_level() && tokens[i].is_symbol("/") && i + 1 < tokens.size()
            && tokens::is_word(tokens[i + 1], "if"))
            return true;
        depths.step(tokens[i]);
    }
    return false;
}

}

// Finds the last `if(...);` that the tag leaves open. `a = 1; if(x); b` gives the condition `x`, a
// prefix of `a = 1; ` and a suffix of ` b`. Code that does not lex, or an empty condition, gives
// none rather than an error.
std::optional<ScriptIfOpen> split_legacy_script_if_open(TagText content, uint64_t tag_start)
{
    auto lexed = tokens::lex_code(content.text);
    if (lexed.is_error())
        return std::nullopt;
    std::vector<Token> const& list = lexed.value();
    std::optional<std::pair<size_t, size_t>> last;  // the keyword and its `;`
    tokens::Depths depths;
    for (size_t k = 0; k < list.size(); ++k) {
        // Only the first token or one right after `;` begins a statement here.
        bool at_statement_start = k == 0 || list[k - 1].is_symbol(";");
        if (depths.top_level() && at_statement_start && tokens::is_word(list[k], "if") && k + 1 < list.size()
            && list[k + 1].is_symbol("(")) {
            auto close = tokens::matching_symbol_index(list, k + 1, "(", ")");
            // A later match overwrites an earlier one. The test for `;` also guarantees the token
            // at close + 1 that the suffix is measured from.
            if (close && *close + 1 < list.size() && list[*close + 1].is_symbol(";") && !closes_if_later(list, k + 2))
                last = { k, *close };
        }
        depths.step(list[k]);
    }
    if (!last)
        return std::nullopt;
    auto [keyword, close] = *last;
    uint64_t condition_begin = list[keyword + 1].end;
    TagText condition = trim_tag_text({ content.text.substr(condition_begin, list[close].start - condition_begin),
        content.offset + condition_begin });
    if (condition.text.empty())
        return std::nullopt;
    uint64_t suffix_begin = list[close + 1].end;
    return ScriptIfOpen {
        condition,
        template_code_fragment(content.text.substr(0, list[keyword].start), content.offset, tag_start),
        template_code_fragment(content.text.substr(suffix_begin), content.offset + suffix_begin, tag_start),
    };
}

// For `iterate(a, var(x)); x /iterate` the parentheses are at 7 and 17, the body starts at 19
// after the `;`, and the closer is at 22. The arguments are `a, var(x)` and the body is ` x `,
// both with offsets moved by code.offset.
std::optional<OneTagIterate> split_legacy_script_iterate_block(TagText code)
{
    std::string_view text = code.text;
    uint64_t start = skip_leading_white_space(text, 0);
    if (text.size() - start <= 7 || !starts_with_word(text.substr(start), "iterate(") )
        return std::nullopt;
    uint64_t open = start + 7;
    auto close = tokens::matching_delimited_call_close(text, open);
    if (!close)
        return std::nullopt;
    uint64_t body_start = skip_leading_white_space(text, *close + 1);
    if (body_start < text.size() && text[body_start] == ';')
        ++body_start;
    constexpr std::string_view CLOSER = "/iterate";
    std::optional<uint64_t> closer;
    // Searches backwards so that the last closer wins and an earlier one stays in the body. The
    // first position tried is size - 8; a text shorter than the closer skips the loop.
    for (uint64_t i = text.size() >= CLOSER.size() ? text.size() - CLOSER.size() + 1 : 0; i-- > 0;) {
        if (starts_with_word(text.substr(i), CLOSER)) {
            closer = i;
            break;
        }
    }
    // A closer found before the body, for instance inside the arguments, does not close this
    // iterate.
    if (!closer || *closer < body_start)
        return std::nullopt;
    std::string_view tail = trim_white_space(text.substr(*closer + CLOSER.size()));
    if (!tail.empty() && tail != ";")
        return std::nullopt;
    return OneTagIterate {
        { text.substr(open + 1, *close - open - 1), code.offset + open + 1 },
        { text.substr(body_start, *closer - body_start), code.offset + body_start },
    };
}

}
