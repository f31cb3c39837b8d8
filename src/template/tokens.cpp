// Bracket matching over the code of square tags.
#include "template/tokens.h"

namespace tanvo::templates::tokens {

std::optional<uint64_t> matching_delimited_call_close(std::string_view text, uint64_t open)
{
    uint64_t depth = 0;
    char quote = 0;
    for (uint64_t i = open; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        switch (c) {
        case '"':
        case '\'':
        case '`':
            quote = c;
            break;
        case '(':
        case '[':
        case '{':
            ++depth;
            break;
        case ')':
        case ']':
        case '}':
            if (c == ')' && depth <= 1)
                return i;
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

}
