// Bracket matching over the code of square tags.
#include "template/tokens.h"

namespace tanvo::templates::tokens {

// The bracket at open is counted by the loop itself, so its partner is met at depth 1. In "(a[1])"
// from 0 the depth goes 1, 2, 1 and the result is 5.
std::optional<uint64_t> matching_delimited_call_close(std::string_view text, uint64_t open)
{
    uint64_t depth = 0;
    char quote = 0;
    for (uint64_t i = open; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            // Skips the escaped character, so a quote after a backslash does not end the text.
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
            // Only a round closer can end the scan. Shapes are not checked against each other, as
            // one depth serves all three.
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

namespace tanvo::templates::tokens {

Result<std::vector<Token>> lex_code(std::string_view code)
{
    auto tokens = TRY(lexer::lex(code));
    if (!tokens.empty() && tokens.back().is(TokenKind::Eof))
        tokens.pop_back();
    return tokens;
}

std::optional<size_t> matching_symbol_index(std::span<Token const> tokens, size_t index, std::string_view open,
    std::string_view close)
{
    if (index >= tokens.size() || tokens[index].is_symbol(close))
        return std::nullopt;
    // An opener at index counts as 1 from the start, so in "( a ( b ) )" the inner closer lowers 2
    // to 1 and the last one, index 5, is returned.
    uint64_t depth = tokens[index].is_symbol(open) ? 1 : 0;
    for (size_t i = index + 1; i < tokens.size(); ++i) {
        if (tokens[i].is_symbol(open)) {
            ++depth;
        } else if (tokens[i].is_symbol(close)) {
            if (depth == 0)
                return std::nullopt;
            if (depth == 1)
                return i;
            --depth;
        }
    }
    return std::nullopt;
}

// Only the token's ASCII letters are folded, so a capital in lower_word never matches.
bool is_word(Token const& token, std::string_view lower_word)
{
    if (token.kind != TokenKind::Ident || token.text.size() != lower_word.size())
        return false;
    for (size_t i = 0; i < lower_word.size(); ++i) {
        char c = token.text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + 0x20);
        if (c != lower_word[i])
            return false;
    }
    return true;
}

void Depths::step(Token const& token)
{
    if (token.kind != TokenKind::Symbol || token.text.size() != 1)
        return;
    // Subtracts 1 or 0, so a stray closer leaves the unsigned depth at zero instead of wrapping.
    auto down = [](uint64_t& depth) { depth -= depth > 0; };
    switch (token.text[0]) {
    case '(': ++parens; break;
    case ')': down(parens); break;
    case '[': ++brackets; break;
    case ']': down(brackets); break;
    case '{': ++braces; break;
    case '}': down(braces); break;
    default: break;
    }
}

}
