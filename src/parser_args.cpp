// Call arguments: the modern parenthesised list and the legacy colon list.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

Result<std::vector<Argument>> Parser::parse_args()
{
    // Kept before the parenthesis is consumed, so that an unclosed list can be reported at its
    // start.
    size_t opening = m_pos;
    TRY(expect_symbol("("));
    std::vector<Argument> args;
    if (matches_symbol(")"))
        return args;
    do
        TRY(parse_one_argument(args, ArgList::Modern));
    while (TRY(expect_separator_or_closing(opening)) == ListState::Open);
    return args;
}

// A colon list has no closing symbol. It ends at a boundary or after an argument with no comma
// behind it, and the boundary token is left for the caller. `f: a, b;` gives two arguments and
// stops at the semicolon.
Result<std::vector<Argument>> Parser::parse_legacy_colon_args()
{
    TRY(expect_symbol(":"));
    std::vector<Argument> args;
    if (is_legacy_colon_arg_boundary())
        return args;
    for (;;) {
        TRY(parse_one_argument(args, ArgList::Colon));
        // The order matters: the comma is consumed first, and a boundary right after it makes it a
        // trailing comma.
        if (!matches_symbol(",") || is_legacy_colon_arg_boundary())
            return args;
    }
}

// The key is the token's text, for numbers as well as strings. The `=` is consumed too, so the
// cursor ends at the value.
Result<std::string> Parser::expect_literal_arg_key()
{
    if (current().kind != TokenKind::String && current().kind != TokenKind::Number)
        return error("expected argument key");
    std::string key = current().text;
    advance();
    TRY(expect_symbol("="));
    return key;
}

bool Parser::is_legacy_colon_arg_boundary() const
{
    if (at_end())
        return true;
    // Inside a parenthesised expression a colon list runs on across lines.
    if (m_paren_depth == 0 && on_later_line())
        return true;
    if (at_symbol(";") || at_symbol(")") || at_symbol("]") || at_symbol("}"))
        return true;
    static constexpr std::string_view WORDS[] = {
        "if", "loop", "iterate", "inline", "records", "record", "rows", "define_tag", "definetag", "define_type",
        "definetype", "protect", "handle", "handle_error", "handleerror", "handle_failure", "handlefailure",
    };
    return at_closing_tag(WORDS);
}

Result<void> Parser::parse_one_argument(std::vector<Argument>& args, ArgList list)
{
    // TRY inside a braced list would leave what the list built so far unfreed on an error,
    // so each value is read into a local first.
    if (matches_symbol(":")) {
        auto value = TRY(parse_expression());
        args.push_back({ "__tanvo_spread__", std::move(value) });
        return {};
    }
    std::optional<std::string> keyword;
    // A minus directly before an identifier marks a keyword, so `f(-x)` passes the keyword x and
    // not a negation. `f(-1)` still goes to parse_expression.
    if (at_symbol("-") && peek().kind == TokenKind::Ident) {
        advance();
        keyword = TRY(expect_any_ident());
    } else if ((current().kind == TokenKind::Number || current().kind == TokenKind::String)
        && peek().is_symbol("=")) {
        keyword = TRY(expect_literal_arg_key());
    }
    if (keyword) {
        // What ends a keyword without a value depends on the list: `,` or `)` in a modern one, `,`
        // or a boundary in a colon list.
        bool ends_here = list == ArgList::Modern ? at_symbol(",") || at_symbol(")")
                                                 : at_symbol(",") || is_legacy_colon_arg_boundary();
        Expr value = Literal { Value::boolean(true) };
        // `-name` alone means true. `-name=expr` and `-name expr` both read a value; a literal key
        // has already consumed its `=` and gets here through the second test.
        if (matches_symbol("=") || !ends_here)
            value = TRY(parse_expression());
        args.push_back({ std::move(keyword), std::move(value) });
        return {};
    }
    auto value = TRY(parse_expression());
    // `f(x = y)` passes x and y; an assignment to a declaration stays one argument.
    if (auto* assign = value.unwrapped().get_if<Assign>()) {
        Expr const& target = assign->target->unwrapped();
        if (!target.is<LocalDecl>() && !target.is<ThreadDecl>()) {
            args.push_back({ std::nullopt, std::move(*assign->target) });
            args.push_back({ std::nullopt, std::move(*assign->value) });
            return {};
        }
    }
    args.push_back({ std::nullopt, std::move(value) });
    return {};
}

}
