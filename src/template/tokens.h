// Bracket matching over the code of square tags, by characters and by tokens.
#pragma once

#include "error.h"
#include "lexer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo::templates::tokens {

// The position of the `)` that closes the parenthesis at open. Brackets of every shape count
// toward the depth; quoted texts count for nothing.
std::optional<uint64_t> matching_delimited_call_close(std::string_view text, uint64_t open);

// The tokens of code without the final end token.
Result<std::vector<Token>> lex_code(std::string_view code);

// The index of the token that closes the one at index (or, when that is no opener, the first
// unbalanced closer after it).
std::optional<size_t> matching_symbol_index(std::span<Token const>, size_t index, std::string_view open,
    std::string_view close);

bool is_word(Token const&, std::string_view lower_word);

// Depths of parentheses, brackets and braces, each changed after a token is looked at.
struct Depths {
    uint64_t parens = 0;
    uint64_t brackets = 0;
    uint64_t braces = 0;

    bool top_level() const { return parens == 0 && brackets == 0 && braces == 0; }
    void step(Token const&);
};

}
