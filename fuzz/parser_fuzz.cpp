// Any bytes as source text: the lexer, the parser, the tree printer of `tanvo ast` and both
// paths of `tanvo check` (the plain parse and the retry inside square brackets).
#include "ast.h"
#include "lexer.h"
#include "parse_commands.h"
#include "parser.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo;

namespace {

// Tokens cover the text in order and the list ends with the one end-of-input token.
void check_tokens(std::vector<Token> const& tokens, size_t size)
{
    if (tokens.empty() || !tokens.back().is(TokenKind::Eof) || tokens.back().start != size
        || tokens.back().end != size)
        std::abort();
    uint64_t previous_end = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto const& token = tokens[i];
        if (token.is(TokenKind::Eof) != (i + 1 == tokens.size()))
            std::abort();
        if (token.start < previous_end || token.end < token.start || token.end > size || token.line == 0
            || token.column == 0)
            std::abort();
        previous_end = token.end;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view source(reinterpret_cast<char const*>(data), size);
    auto tokens = lexer::lex(source);
    if (!tokens.is_error())
        check_tokens(tokens.value(), size);

    auto program = parse(source);
    auto checked = check_source_syntax(source);
    if (!program.is_error()) {
        // What parses passes the check on its first path.
        if (checked.is_error())
            std::abort();
        // The printed form indents every level, so its size grows with the square of the
        // depth: a long operator chain prints gigabytes. Small sources print in full.
        if (size <= 2048) {
            auto text = ast::program_debug_text(program.value());
            (void)text;
        }
    }
    return 0;
}
