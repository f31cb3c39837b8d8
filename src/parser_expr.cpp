// Expression levels: assignment, association, binary operators with juxtaposition, prefix
// operators and the postfix forms.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

namespace {

Argument positional(Expr value)
{
    return { std::nullopt, std::move(value) };
}

Expr literal(Value value)
{
    return Literal { std::move(value) };
}

// unwrapped_as is used because parsed expressions come wrapped with their spans. The loose name
// comparison also accepts handleError.
bool is_handler_call(Expr const& expr)
{
    auto const* call = unwrapped_as<Call>(expr);
    return call
        && (legacy_name_matches(call->name, "handle") || legacy_name_matches(call->name, "handle_error")
            || legacy_name_matches(call->name, "handle_failure"));
}

// Words that end an operand, so that query, conditional and series clauses need no operator.
bool is_juxtaposition_stop_word(std::string_view text)
{
    static constexpr std::string_view WORDS[] = {
        "or", "by", "do", "in", "to", "and", "max", "min", "sum", "asc", "case", "desc", "else", "into",
        "skip", "take", "then", "group", "order", "where", "select", "average", "ascending", "descending",
        "with", "let",
    };
    for (auto word : WORDS) {
        if (ascii_equal_ignoring_case(text, word))
            return true;
    }
    return false;
}

}

Result<Expr> Parser::parse_expression()
{
    size_t first = m_pos;
    // A waiting doc comment belongs to a define that directly follows it. Any other expression
    // discards it, so it cannot attach to a later definition.
    if (!at_word("define"))
        m_pending_doc_comment.reset();
    auto expr = TRY(parse_assignment());
    return spanned(std::move(expr), span_from(first));
}

Result<Expr> Parser::parse_assignment()
{
    // Counts nesting for as long as this call runs. Deeply nested input thus ends in an error
    // before the recursion can use up the stack.
    NestingGuard nesting(*this);
    if (nesting.too_deep())
        return error("expression nested too deeply");
    size_t first = m_pos;
    auto target = TRY(parse_association());
    if (current().kind != TokenKind::Symbol)
        return target;
    std::string const& op = current().text;
    bool produce = op == ":=";
    if (produce || op == "=") {
        // Measured before the operator is consumed, so the span covers the target alone.
        ExprSpan target_span = span_from(first);
        advance();
        // The recursion groups assignments to the right: `a = b = 3` assigns the result of `b = 3`
        // to a.
        auto value = TRY(parse_assignment());
        if (produce)
            return AssignProduce { box(std::move(target)), target_span, box(std::move(value)) };
        return Assign { box(std::move(target)), target_span, box(std::move(value)) };
    }
    if (op == "+=" || op == "-=" || op == "*=" || op == "/=" || op == "%=") {
        ExprSpan target_span = span_from(first);
        ExprSpan op_span = span_of(m_pos);
        // The first character names the operation: "+=" gives "+" and so Add. The five texts
        // tested above all begin with an operator that binary_operator knows, so the optional
        // holds a value.
        BinaryOperator arithmetic = *binary_operator(std::string_view(op).substr(0, 1));
        advance();
        auto value = TRY(parse_assignment());
        return AssignOp { box(std::move(target)), target_span, arithmetic, op_span, box(std::move(value)) };
    }
    return target;
}

Result<Expr> Parser::parse_association()
{
    auto left = TRY(parse_binary(1));
    // `1 to 10 by 2` becomes the call generateSeries(1, 10, 2), with the span of `to` as its name
    // span. Both `to` and `by` are juxtaposition stop words; otherwise they would be joined to the
    // operand before them.
    if (at_word("to")) {
        ExprSpan to_span = span_of(m_pos);
        advance();
        std::vector<Argument> args;
        args.push_back(positional(std::move(left)));
        args.push_back(positional(TRY(parse_binary(1))));
        if (matches_ident("by"))
            args.push_back(positional(TRY(parse_binary(1))));
        left = Call { "generateSeries", CallHint::None, to_span, std::move(args) };
    }
    if (matches_symbol("?")) {
        // The branches are full expressions, so an inner conditional takes the nearest separator:
        // in `a ? b ? c | d` the d belongs to b. Without a separator the other branch is void.
        auto then_expr = TRY(parse_expression());
        Expr else_expr = literal(Value::void_value());
        if (matches_symbol("|") || matches_symbol(":"))
            else_expr = TRY(parse_expression());
        left = Conditional { box(std::move(left)), box(std::move(then_expr)), box(std::move(else_expr)) };
    }
    if (at_symbol("=>"))
        return parse_association_arrow(std::move(left));
    return left;
}

// The `=>` at the cursor and the capture or expression that it attaches to `left`.
Result<Expr> Parser::parse_association_arrow(Expr left)
{
    TRY(expect_symbol("=>"));
    rewrite_iterate_with_loop_variable(left);
    // After an arrow a brace opens a capture. Any other right side is a whole expression, so `a =>
    // b => c` groups as `a => (b => c)`.
    Expr right = at_symbol("{") ? TRY(parse_capture()) : TRY(parse_expression());
    // A handler's right side ends up as a capture in every case: `handle => f` becomes a capture
    // whose single statement is f.
    if (is_handler_call(left) && !unwrapped_as<Capture>(right)) {
        Capture capture;
        capture.body.push_back(std::move(right));
        right = std::move(capture);
    }
    return Associate { box(std::move(left)), box(std::move(right)) };
}

// The level of the binary operator at the cursor, loosest 1 to tightest 7; 0 for none.
int Parser::binary_level() const
{
    auto const& t = current();
    if (t.kind == TokenKind::Ident) {
        if (ascii_equal_ignoring_case(t.text, "or"))
            return 1;
        if (ascii_equal_ignoring_case(t.text, "and"))
            return 2;
        return 0;
    }
    if (t.kind != TokenKind::Symbol)
        return 0;
    std::string_view op = t.text;
    if (op == "||")
        return 1;
    if (op == "&&")
        return 2;
    // At the start of a later line `..` does not continue the range.
    if (op == "..")
        return on_later_line() ? 0 : 3;
    if (op == "==" || op == "!=" || op == ">>" || op == "===" || op == "!==" || op == "!>>")
        return 4;
    if (op == "<" || op == ">" || op == "<=" || op == ">=")
        return 5;
    if (op == "+" || op == "-")
        return 6;
    if (op == "/")
        return at_binary_stop_tag() ? 0 : 7;
    if (op == "*" || op == "%")
        return 7;
    return 0;
}

// Precedence climbing: operators looser than min_level are left for the caller. In `1 + 2 * 3` the
// right side of `+` is read at level 7 and takes `2 * 3`.
Result<Expr> Parser::parse_binary(int min_level)
{
    auto left = TRY(parse_unary());
    for (;;) {
        int level = binary_level();
        if (level == 0 || level < min_level)
            break;
        // binary_level answered for the token, so it names an operator.
        bool word = current().kind == TokenKind::Ident;
        BinaryOperator op = word ? (level == 1 ? BinaryOperator::Or : BinaryOperator::And)
                                 : *binary_operator(current().text);
        ExprSpan op_span = span_of(m_pos);
        advance();
        // One level above the operator's own makes equal levels group to the left: in `8 - 3 - 2`
        // the right side stops at 3, and the loop builds `(8 - 3) - 2`.
        auto right = TRY(parse_binary(level + 1));
        left = Binary { op, op_span, box(std::move(left)), box(std::move(right)),
            word ? OperatorSpelling::Word : OperatorSpelling::Symbol };
    }
    // Joining has the strength of `+`, so level 7 leaves it out. In `x == 'a' 'b'` the right side
    // is read at level 5 and joins to `'a' + 'b'` before the comparison is built.
    if (min_level <= 6)
        return parse_juxtaposition(std::move(left));
    return left;
}

bool Parser::begins_juxtaposed_operand() const
{
    auto const& t = current();
    switch (t.kind) {
    case TokenKind::LocalVariable:
    case TokenKind::ThreadVariable:
    case TokenKind::Number:
    case TokenKind::String:
        return true;
    case TokenKind::Symbol:
        return t.text == "(" || t.text == "{" || t.text == "." || t.text == "&" || t.text == "@" || t.text == "\\"
            || t.text == "::" || t.text == "..";
    case TokenKind::Ident:
        // An identifier begins an operand unless it is a clause word; that is why `1 to 10` does
        // not join `to` to the 1.
        return !is_juxtaposition_stop_word(t.text);
    default:
        return false;
    }
}

// Operands side by side on one line are joined as if `+` stood between them.
Result<Expr> Parser::parse_juxtaposition(Expr left)
{
    while (!at_end() && !on_later_line() && begins_juxtaposed_operand()) {
        // No operator token exists, so the first token of the right operand stands in for its
        // span.
        ExprSpan op_span = span_of(m_pos);
        // Level 7 reads one tight operand without joining further, so `'a' 'b' 'c'` groups to the
        // left and `'a' 2 * 3` adds the product.
        auto right = TRY(parse_binary(7));
        left = Binary { BinaryOperator::Add, op_span, box(std::move(left)), box(std::move(right)) };
    }
    return left;
}

Result<Expr> Parser::parse_unary()
{
    bool is_not = at_word("not");
    if (is_not || at_symbol("!") || at_symbol("-") || at_symbol("+")) {
        // Prefix operators recurse straight into parse_unary without passing parse_assignment, so
        // a long run of them needs its own guard.
        NestingGuard nesting(*this);
        if (nesting.too_deep())
            return error("expression nested too deeply");
        UnaryOperator op = is_not ? UnaryOperator::Not : *unary_operator(current().text);
        ExprSpan op_span = span_of(m_pos);
        advance();
        // The operand includes postfix forms but no binary operators: `-a->b` negates the member
        // call, and `-a * b` multiplies the negated a.
        auto operand = TRY(parse_unary());
        return Unary { op, op_span, box(std::move(operand)), is_not ? OperatorSpelling::Word : OperatorSpelling::Symbol };
    }
    if (at_symbol("\\"))
        return parse_method_reference();
    return parse_postfix();
}

// `\name`, `\'name'`, `\+` or `\(expression)`: a reference to a method, not yet bound.
Result<Expr> Parser::parse_method_reference()
{
    size_t first = m_pos;
    ExprSpan name_span = span_of(m_pos);
    advance();
    Expr name;
    if (at_symbol("(")) {
        size_t opening = m_pos;
        TRY(expect_symbol("("));
        name = TRY(parse_expression());
        TRY(expect_closing_symbol(opening));
    } else if (at_ident() || current().kind == TokenKind::String || current().kind == TokenKind::Symbol) {
        name = literal(Value::string(TRY(parse_member_method_name_span()).name));
    } else {
        // Any other token, such as a variable, supplies the name as an expression.
        name = TRY(parse_primary());
    }
    std::vector<Argument> args;
    // Void takes the place of the target, which parse_member_call passes as the first argument for
    // `a->\name`.
    args.push_back(positional(literal(Value::void_value())));
    args.push_back(positional(std::move(name)));
    Expr call = Call { "__tanvo_memberstream", CallHint::None, name_span, std::move(args) };
    return parse_postfix_tail(first, std::move(call));
}

Result<Expr> Parser::parse_postfix()
{
    size_t first = m_pos;
    auto operand = TRY(parse_primary());
    return parse_postfix_tail(first, std::move(operand));
}

// Each round wraps the expression built so far, so chains group to the left. In `a->b(1)(2)` the
// member call takes the first list and the second invokes its result. first is the token where the
// operand began.
Result<Expr> Parser::parse_postfix_tail(size_t first, Expr expr)
{
    for (;;) {
        if (at_symbol("(")) {
            // A parenthesis on a later line begins something else, such as the next statement.
            if (on_later_line())
                return expr;
            ExprSpan target_span = span_from(first);
            auto args = TRY(parse_args());
            expr = Invoke { box(std::move(expr)), target_span, std::move(args) };
        } else if (at_symbol("->")) {
            advance();
            expr = TRY(parse_member_call(std::move(expr)));
        } else if (at_symbol("&")) {
            advance();
            // An `&` with neither a name nor a string after it is consumed without changing the
            // expression.
            if (at_ident() || current().kind == TokenKind::String) {
                auto name = TRY(parse_member_method_name_span());
                auto args = TRY(parse_member_args());
                expr = TargetCall { box(std::move(expr)), std::move(name.name), MemberHint::None, name.quoted,
                    name.span, std::move(args) };
            }
        } else if (at_symbol("++") || at_symbol("--")) {
            PostfixOperator op = at_symbol("++") ? PostfixOperator::Increment : PostfixOperator::Decrement;
            ExprSpan op_span = span_of(m_pos);
            advance();
            // The operator has been consumed by now, so the span from first includes it.
            expr = PostfixOp { box(std::move(expr)), span_from(first), op, op_span };
        } else {
            return expr;
        }
    }
}

// After `->`: a bound method reference, a parenthesised member call or a plain member call.
Result<Expr> Parser::parse_member_call(Expr target)
{
    if (at_symbol("\\")) {
        ExprSpan name_span = span_of(m_pos);
        advance();
        Expr name;
        if (at_symbol("(")) {
            size_t opening = m_pos;
            TRY(expect_symbol("("));
            name = TRY(parse_expression());
            if (at_end())
                return missing_closing_error(")", opening);
            TRY(expect_symbol(")"));
        } else {
            name = literal(Value::string(TRY(parse_member_method_name_span()).name));
        }
        std::vector<Argument> args;
        args.push_back(positional(std::move(target)));
        args.push_back(positional(std::move(name)));
        return Call { "__tanvo_memberstream", CallHint::None, name_span, std::move(args) };
    }
    if (at_symbol("("))
        return parse_parenthesised_member_call(std::move(target));
    auto name = TRY(parse_member_method_name_span());
    auto args = TRY(parse_member_args());
    return TargetCall { box(std::move(target)), std::move(name.name), MemberHint::None, name.quoted, name.span,
        std::move(args) };
}

// `->(name)`, `->(name(args))` and `->(name: args)`.
Result<Expr> Parser::parse_parenthesised_member_call(Expr target)
{
    size_t opening = m_pos;
    TRY(expect_symbol("("));
    auto name = TRY(parse_member_method_name_span());
    std::vector<Argument> args;
    if (at_symbol("(")) {
        // parse_args consumes the inner closing parenthesis, so the outer one is still due.
        args = TRY(parse_args());
        TRY(expect_closing_symbol(opening));
    } else if (matches_symbol(":")) {
        if (!matches_symbol(")")) {
            // This colon list is closed by the outer parenthesis, so its arguments follow the
            // modern rules, and the loop's last step consumes that parenthesis.
            do
                TRY(parse_one_argument(args, ArgList::Modern));
            while (TRY(expect_separator_or_closing(opening)) == ListState::Open);
        }
    } else if (at_end()) {
        return missing_closing_error(")", opening);
    } else {
        TRY(expect_symbol(")"));
    }
    return TargetCall { box(std::move(target)), std::move(name.name), MemberHint::None, name.quoted, name.span,
        std::move(args) };
}

// The arguments of a member or bare call: a modern list after `(`, a colon list after `:`.
Result<std::vector<Argument>> Parser::parse_member_args()
{
    if (at_symbol("("))
        return parse_args();
    if (at_symbol(":"))
        return parse_legacy_colon_args();
    // A member name with no list after it is still a call, with no arguments.
    return std::vector<Argument> {};
}

}
