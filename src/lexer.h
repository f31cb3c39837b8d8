// Tokens of Rorar source text and the lexer that makes them.
#pragma once

#include "error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

// The numbering is part of the interface: the parser and the template engine test it.
enum class TokenKind : uint8_t {
    Ident,           // the name as written
    LocalVariable,   // #name or #digits, without the sigil
    ThreadVariable,  // $name, without the sigil
    Number,          // as written, prefix and exponent sign included
    String,          // quotes removed, escapes of quoted strings decoded
    DocComment,      // the whole comment, "/**!" through "*/"
    Symbol,          // an operator of the table, else one character
    Eof,             // always last, and only there; text is empty
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::string text;
    uint64_t line = 1;
    uint64_t column = 1;
    uint64_t start = 0;
    uint64_t end = 0;

    SourceSpan span() const { return { line, column, start, end }; }
    bool is(TokenKind k) const { return kind == k; }
    bool is_symbol(std::string_view s) const
    {
        // Symbols are one to four bytes; comparing in line beats a call to memcmp.
        if (kind != TokenKind::Symbol || text.size() != s.size())
            return false;
        for (size_t i = 0; i < s.size(); ++i) {
            if (text[i] != s[i])
                return false;
        }
        return true;
    }
};

// Decodes one UTF-8 character at the front of bytes (which must not be empty). A byte that
// does not begin a valid sequence counts as one character of its own.
struct DecodedChar {
    char32_t code_point;
    uint8_t length;
};
DecodedChar decode_utf8(std::string_view bytes);

namespace lexer {

// The whole token list, ending with Eof, or the first lexical error.
Result<std::vector<Token>> lex(std::string_view source);

}

}
