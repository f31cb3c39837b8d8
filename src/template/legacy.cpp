// The legacy square-tag syntax shared by the block forms and the include tag.
#include "template/legacy.h"

#include "template/tokens.h"
#include "value.h"

#include <fmt/format.h>

namespace tanvo::templates::legacy {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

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

}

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
        std::string_view tail = trim_white_space(text.substr(*close + 1));
        if (!tail.empty() && tail != ";")
            return std::nullopt;
        return ConditionBounds { after + 1, *close };
    }
    if (text[after] == ':') {
        std::string_view body = text.substr(after + 1);
        std::string_view trimmed = trim_white_space(body);
        uint64_t end = trimmed.empty() ? after + 1 : uint64_t(trimmed.data() - text.data()) + trimmed.size();
        if (!trimmed.empty() && trimmed.back() == ';')
            --end;
        return ConditionBounds { after + 1, end };
    }
    return std::nullopt;
}

Result<TagText> condition_from_call_with_start(std::string_view text, uint64_t text_offset, std::string_view name)
{
    auto bounds = named_call_condition_bounds(text, name);
    if (!bounds)
        return TanvoError(fmt::format("expected `{}` condition", name));
    return trim_tag_text({ text.substr(bounds->start, bounds->end - bounds->start), text_offset + bounds->start });
}

}
