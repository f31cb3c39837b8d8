// Primary expressions: literals, variables, calls, keywords, parentheses, static arrays,
// self and inherited calls, tags, return and yield, and the method-name readers.
#include "parser_internal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tanvo {

using namespace ast;

namespace {

Expr literal(Value value)
{
    return Literal { std::move(value) };
}

// Succeeds only if the whole text is one number: for `1.5e` the reader stops at the `e`, so the
// end check gives nullopt. The check comes before the range test because from_chars also reports
// the end of the matched text when the value is out of range.
std::optional<double> parse_decimal(std::string const& text)
{
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    // Beyond the range of a double the nearest value is an infinity or a zero, as strtod gives.
    if (ec == std::errc::result_out_of_range)
        return std::strtod(text.c_str(), nullptr);
    // A failed match leaves `end` at the start of the text, which the end check has already
    // refused for non-empty text, so this test catches empty text.
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

}

// A lone `=` is not an operator name. parse_definition_method_name relies on that to read it as a
// suffix of the name before it.
bool is_method_operator(std::string_view text)
{
    if (text.size() == 1)
        return std::string_view("+-*/%<>").find(text[0]) != std::string_view::npos;
    return text == "==" || text == "!=" || text == "<=" || text == ">=";
}

// Picks the reader from the kind of the current token alone. Words are lowered first, so keywords
// match in any letter case, and they are passed on unconsumed: each branch of parse_keyword steps
// over its own word.
Result<Expr> Parser::parse_primary()
{
    auto const& t = current();
    switch (t.kind) {
    case TokenKind::Ident:
        return parse_keyword(ascii_lowered(t.text));
    case TokenKind::LocalVariable:
    case TokenKind::ThreadVariable: {
        Variable variable { t.kind == TokenKind::LocalVariable ? VarScope::Local : VarScope::Thread, t.text, {} };
        advance();
        return variable;
    }
    case TokenKind::Number:
        return parse_number();
    case TokenKind::String: {
        Expr string = literal(Value::string(t.text));
        advance();
        return string;
    }
    case TokenKind::Symbol:
        return parse_symbol_primary();
    case TokenKind::DocComment:
        return error("expected expression");
    case TokenKind::Eof:
        // Leaves the switch for the end-of-input error below, so running out of tokens reads
        // differently from meeting a wrong one.
        break;
    }
    return error("unexpected end of input");
}

// Expects `word` in lower case and its token still current. Words that match no keyword, and
// `inherited` when the lookahead refuses it, fall through to the legacy form or call at the end,
// so a new keyword must be tested before that line.
Result<Expr> Parser::parse_keyword(std::string const& word)
{
    auto take = [&](Value value) -> Expr {
        advance();
        return literal(std::move(value));
    };
    if (word == "true" || word == "false")
        return take(Value::boolean(word == "true"));
    if (word == "null")
        return take(Value::null());
    if (word == "void")
        return take(Value::void_value());
    if (word == "nan")
        return take(Value::decimal(std::numeric_limits<double>::quiet_NaN()));
    if (word == "infinity")
        return take(Value::decimal(std::numeric_limits<double>::infinity()));
    // `self` is an ordinary local variable by that name, the same node parse_self_target builds as
    // the target of `.name`.
    if (word == "self") {
        advance();
        return Variable { VarScope::Local, "self", {} };
    }
    if (word == "local")
        return parse_decl(DeclScope::Local);
    if (word == "var" || word == "global")
        return parse_decl(DeclScope::Thread);
    if (word == "define")
        return parse_define();
    if (word == "if")
        return parse_if();
    if (word == "with")
        return parse_query();
    if (word == "inherited" && peek_next_symbol())
        return parse_inherited_keyword();
    if (word == "return")
        return parse_return_like(ExprKind::Return);
    if (word == "yield")
        return parse_return_like(ExprKind::Yield);
    if (word == "yieldhome")
        return parse_return_like(ExprKind::YieldHome);
    if (word == "returnhome")
        return parse_return_like(ExprKind::ReturnHome);
    return parse_legacy_form_or_call(word);
}

// Chooses between hexadecimal, decimal, small integer and big integer by the look of the text. The
// token is stepped over only after conversion succeeds, because `text` refers to it and the error
// message quotes it.
Result<Expr> Parser::parse_number()
{
    std::string const& text = current().text;
    auto invalid = [&](std::string_view what) {
        return error("invalid " + std::string(what) + " literal `" + text + "`");
    };
    Value value;
    // Hexadecimal must be tested before the decimal test: `0x1E` contains an `E` and would
    // otherwise be taken for an exponent. Here it drops the prefix and reads `1E` in base 16,
    // giving 30.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        auto number = BigInt::parse(std::string_view(text).substr(2), 16);
        if (!number)
            return invalid("integer");
        value = Value::integer(std::move(*number));
    } else if (text.find_first_of(".eE") != std::string::npos) {
        auto number = parse_decimal(text);
        if (!number)
            return invalid("decimal");
        value = Value::decimal(*number);
    } else if (text.size() <= 18) {
        // Fits in 64 bits whatever the digits: no big integer needed.
        int64_t small = 0;
        // Builds `507` as 5, 50, 507. Eighteen nines stay below the 64-bit limit of about 9.22e18,
        // while nineteen digits can pass it, hence the length bound. Each character must be a
        // digit, since the subtraction is not checked.
        for (char c : text)
            small = small * 10 + (c - '0');
        value = Value::small_integer(small);
    } else {
        auto number = BigInt::parse(text, 10);
        if (!number)
            return invalid("integer");
        value = Value::integer(std::move(*number));
    }
    advance();
    return literal(std::move(value));
}

// Only `->`, `&` and `@` are consumed here. The other forms leave their opening symbol current,
// because the method they go to expects to read it itself.
Result<Expr> Parser::parse_symbol_primary()
{
    std::string_view symbol = current().text;
    if (symbol == "->") {
        advance();
        if (!at_symbol("{"))
            return error("expected capture body after `->`");
        return parse_capture();
    }
    if (symbol == "..")
        return parse_inherited_target();
    if (symbol == "::")
        return parse_tag_literal();
    // One token of lookahead separates `(: 1, 2)` from `(1)`; both readers start again at the `(`.
    if (symbol == "(")
        return peek().is_symbol(":") ? parse_static_array() : parse_parenthesised();
    if (symbol == "{")
        return parse_capture();
    if (symbol == ".")
        return parse_self_target();
    // Becomes a call without arguments, located at the `&` itself, so the span is taken before
    // advancing.
    if (symbol == "&") {
        ExprSpan name_span = span_of(m_pos);
        advance();
        return Call { "__tanvo_identity", CallHint::None, name_span, {} };
    }
    // Adds no node: the result is whatever parse_postfix returns. The guard stays alive during
    // that call, so nested uses of `@` count towards the depth limit.
    if (symbol == "@") {
        NestingGuard nesting(*this);
        if (nesting.too_deep())
            return error("expression nested too deeply");
        advance();
        return parse_postfix();
    }
    return error("expected expression");
}

// Returns the inner expression itself, so parentheses leave no node in the tree.
Result<Expr> Parser::parse_parenthesised()
{
    size_t opening = m_pos;
    advance();
    ++m_paren_depth;
    // The result is held instead of using TRY, which would return at once on an error and leave
    // m_paren_depth raised for the rest of the parse.
    auto inner = parse_expression();
    --m_paren_depth;
    if (inner.is_error())
        return inner.release_error();
    // Running out of input is reported with the position of the opening parenthesis; another wrong
    // token gets the ordinary error from expect_symbol.
    if (at_end())
        return missing_closing_error(")", opening);
    TRY(expect_symbol(")"));
    return inner.release_value();
}

// `(: e1, e2, …)`
Result<Expr> Parser::parse_static_array()
{
    // The array is a call of `staticarray` with one unnamed argument per element, so `(:)` gives a
    // call with none. The call's span is that of the opening parenthesis.
    size_t opening = m_pos;
    TRY(expect_symbol("("));
    TRY(expect_symbol(":"));
    std::vector<Argument> elements;
    if (!matches_symbol(")")) {
        do
            elements.push_back({ std::nullopt, TRY(parse_expression()) });
        while (TRY(expect_separator_or_closing(opening)) == ListState::Open);
    }
    return Call { "staticarray", CallHint::None, span_of(opening), std::move(elements) };
}

// The caller supplies the name, while the span comes from the current token, so the two may differ
// in spelling.
Result<Expr> Parser::parse_call_from_current_ident(std::string name)
{
    ExprSpan name_span = span_of(m_pos);
    advance();
    auto args = TRY(parse_member_args());
    return Call { std::move(name), CallHint::None, name_span, std::move(args) };
}

// Turns `.name` into a call on the local variable `self`. Without a `(` the argument list stays
// empty.
Result<Expr> Parser::parse_self_target()
{
    TRY(expect_symbol("."));
    auto name = TRY(parse_member_method_name_span());
    std::vector<Argument> args;
    if (at_symbol("("))
        args = TRY(parse_args());
    Expr self = Variable { VarScope::Local, "self", {} };
    return TargetCall { box(std::move(self)), std::move(name.name), MemberHint::None, name.quoted, name.span,
        std::move(args) };
}

// `..name` and `inherited->name` produce the same InheritedCall node, so a change to its fields
// must be made in both readers.
Result<Expr> Parser::parse_inherited_target()
{
    TRY(expect_symbol(".."));
    auto name = TRY(parse_member_method_name_span());
    auto args = TRY(parse_member_args());
    return InheritedCall { std::move(name.name), name.span, std::move(args) };
}

Result<Expr> Parser::parse_inherited_keyword()
{
    TRY(expect_ident("inherited"));
    TRY(expect_symbol("->"));
    auto name = TRY(parse_member_method_name_span());
    auto args = TRY(parse_member_args());
    return InheritedCall { std::move(name.name), name.span, std::move(args) };
}

// The name may be an identifier, a string or an operator, as for methods; its span and quoting are
// dropped.
Result<Expr> Parser::parse_tag_literal()
{
    TRY(expect_symbol("::"));
    auto name = TRY(parse_member_method_name_span());
    return literal(Value::tag(std::move(name.name)));
}

// Reads one token as a name and remembers whether it was quoted. at_method_name in the type parser
// tests for the same token kinds, so the two must change together.
Result<Parser::MethodName> Parser::parse_member_method_name_span()
{
    auto const& t = current();
    bool accepted = t.kind == TokenKind::Ident || t.kind == TokenKind::String
        || (t.kind == TokenKind::Symbol && is_method_operator(t.text));
    if (!accepted) {
        auto e = error("expected method name");
        // Narrows the error to the first character of the variable: a token starting at 40 is
        // marked from 40 to 41.
        if (t.kind == TokenKind::LocalVariable || t.kind == TokenKind::ThreadVariable)
            e.data().end = t.start + 1;
        return e;
    }
    MethodName name { t.text, t.span(), t.kind == TokenKind::String };
    advance();
    return name;
}

// Joins a following `=` to the name, so `size` and `=` are stored as `size=`.
Result<std::string> Parser::parse_definition_method_name()
{
    auto name = TRY(parse_member_method_name_span()).name;
    if (matches_symbol("="))
        name += '=';
    return name;
}

Result<Expr> Parser::parse_return_like(ExprKind kind)
{
    // The keyword's line is taken before advancing, because the boundary test needs it to decide
    // whether a value follows.
    uint64_t line = current().line;
    advance();
    // `^` is listed as a boundary for the yield forms and `returnhome`, but not for a plain
    // `return`.
    bool absent = kind == ExprKind::Return ? control_value_boundary(line, { "}", ";" })
                                           : control_value_boundary(line, { "}", "^", ";" });
    ExprBox value;
    if (!absent)
        value = box(TRY(parse_expression()));
    switch (kind) {
    case ExprKind::Return:
        return Return { std::move(value) };
    case ExprKind::Yield:
        return Yield { std::move(value) };
    case ExprKind::YieldHome:
        return YieldHome { std::move(value) };
    // Any kind without its own case becomes ReturnHome, so a new kind needs a case here.
    default:
        return ReturnHome { std::move(value) };
    }
}

}
