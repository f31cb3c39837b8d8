// Conditionals: the modern form with its else chain, inline brace branches and the legacy
// block closed by `/if`.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

namespace {

// Builds one If node per conditional: an ordered list of conditions with their bodies, plus an
// optional else branch. parse_if reads the first condition, and the tokens after it decide whether
// parse_legacy_if_block takes over or parse_if_body_expr reads a modern body, followed by a loop
// over the `else` clauses. A brace body can hold further branches of its own, and append_branches
// puts them right behind the branch that contained them, so source order is kept. While the
// statements of a brace body are read, m_inline_branch_depth is raised, which tells a nested
// conditional which `else` it may take.
void append_branches(If& node, Expr condition, Parser::IfBody& body)
{
    node.branches.push_back({ std::move(condition), std::move(body.body) });
    for (auto& branch : body.further)
        node.branches.push_back(std::move(branch));
}

}

Result<Expr> Parser::parse_if()
{
    TRY(expect_ident("if"));
    // Index of the token after `if`, the `:` or the `(`. Errors about an unclosed parenthesis or a
    // missing `/if` point here.
    size_t opening = m_pos;
    if (matches_symbol(":")) {
        auto condition = TRY(parse_expression());
        matches_symbol(";");
        return parse_legacy_if_block(std::move(condition), opening);
    }
    TRY(expect_symbol("("));
    auto condition = TRY(parse_expression());
    if (at_end())
        return missing_closing_error(")", opening);
    TRY(expect_symbol(")"));
    if (matches_symbol(";"))
        return parse_legacy_if_block(std::move(condition), opening);
    // A condition that ends its line opens a legacy block, unless `=>` or `{` begins the next.
    if (on_later_line() && !at_symbol("=>") && !at_symbol("{"))
        return parse_legacy_if_block(std::move(condition), opening);

    If node;
    auto body = TRY(parse_if_body_expr());
    append_branches(node, std::move(condition), body);
    // A body such as `{ a else b }` has already supplied the final else, so the chain ends here
    // and no `else` after the brace is read.
    if (body.else_body) {
        node.else_branch = box(std::move(*body.else_body));
        return node;
    }
    while (at_word("else")) {
        // Inside an inline branch, an `else` on a new line belongs to the enclosing branch.
        if (m_inline_branch_depth > 0 && on_later_line())
            break;
        // The chain goes on only if `if` or `(` stands on the same line as the `else`. `else (x)
        // y` is another clause, but with `(x)` on the next line it starts the body of the final
        // else.
        uint64_t else_line = current().line;
        advance();
        bool else_if = at_word("if") && current().line == else_line;
        if (!else_if && !(at_symbol("(") && current().line == else_line)) {
            // An `else` directly before `}` gets an empty block, and the brace stays unread for
            // whatever opened it.
            if (at_symbol("}"))
                node.else_branch = box(Block {});
            else
                node.else_branch = box(TRY(parse_body_expr()));
            return node;
        }
        if (else_if)
            advance();
        size_t clause_opening = m_pos;
        TRY(expect_symbol("("));
        auto clause_condition = TRY(parse_expression());
        TRY(expect_closing_symbol(clause_opening));
        auto clause_body = TRY(parse_if_body_expr());
        append_branches(node, std::move(clause_condition), clause_body);
        if (clause_body.else_body) {
            node.else_branch = box(std::move(*clause_body.else_body));
            return node;
        }
    }
    return node;
}

// Without a `{` the body is a single expression and the other two fields stay empty. `{ a else (c)
// b else d }` yields the body `a`, one further branch with condition `c` and body `b`, and the
// else body `d`.
Result<Parser::IfBody> Parser::parse_if_body_expr()
{
    matches_symbol("=>");
    if (!at_symbol("{"))
        return IfBody { TRY(parse_expression()), {}, std::nullopt };
    size_t opening = m_pos;
    TRY(expect_symbol("{"));
    auto branch = TRY(parse_until_inline_else_or_close(opening));
    IfBody result { Block { std::move(branch.statements) }, {}, std::nullopt };
    while (branch.ended_by_else) {
        bool else_if = at_word("if") && !on_later_line();
        if (else_if || (at_symbol("(") && !on_later_line())) {
            if (else_if)
                advance();
            size_t clause_opening = m_pos;
            TRY(expect_symbol("("));
            auto condition = TRY(parse_expression());
            if (at_end())
                return missing_closing_error(")", clause_opening);
            TRY(expect_symbol(")"));
            // The inline branches share one pair of braces, so a missing `}` is reported against
            // the first `{` whichever branch was being read.
            branch = TRY(parse_until_inline_else_or_close(opening));
            result.further.push_back({ std::move(condition), Block { std::move(branch.statements) } });
            continue;
        }
        branch = TRY(parse_until_inline_else_or_close(opening));
        if (branch.ended_by_else)
            return error("unexpected `else` after else branch");
        result.else_body = Block { std::move(branch.statements) };
        break;
    }
    return result;
}

// Consumes the `}` or `else` that ends the branch, and ended_by_else tells the caller which it
// was.
Result<Parser::InlineBranch> Parser::parse_until_inline_else_or_close(size_t opening)
{
    InlineBranch branch;
    for (;;) {
        skip_statement_separators();
        if (at_end())
            return missing_closing_error("}", opening);
        if (matches_symbol("}"))
            return branch;
        if (matches_ident("else")) {
            branch.ended_by_else = true;
            return branch;
        }
        // The result is tested only after the depth is lowered again. Returning early through TRY
        // would leave the counter raised for the rest of the parse.
        ++m_inline_branch_depth;
        auto statement = parse_expression();
        --m_inline_branch_depth;
        if (statement.is_error())
            return statement.release_error();
        branch.statements.push_back(statement.release_value());
    }
}

// Each pass of the outer loop stores one condition with its statements, and `continue` carries the
// next condition into the following pass. The final else has no condition, so it is read
// separately and ends the function.
Result<Expr> Parser::parse_legacy_if_block(Expr condition, size_t opening)
{
    If node;
    for (;;) {
        Program statements;
        for (;;) {
            skip_statement_separators();
            if (at_end())
                return error_at(opening, "expected `/if`");
            if (at_closing_tag("if") || at_word("else"))
                break;
            statements.push_back(TRY(parse_expression()));
        }
        node.branches.push_back({ std::move(condition), Block { std::move(statements) } });
        skip_statement_separators();
        if (at_closing_tag("if")) {
            // The closing tag takes two tokens, the `/` and the name.
            m_pos += 2;
            matches_symbol(";");
            return node;
        }
        advance();  // the `else`
        if (matches_symbol(":")) {
            // `else:;` starts the final else, whereas `else: x;` supplies the condition of another
            // branch.
            if (!matches_symbol(";")) {
                condition = TRY(parse_expression());
                matches_symbol(";");
                continue;
            }
        } else if (at_symbol("(")) {
            size_t parenthesis = m_pos;
            advance();
            condition = TRY(parse_expression());
            if (at_end())
                return missing_closing_error(")", parenthesis);
            TRY(expect_symbol(")"));
            matches_symbol(";");
            continue;
        } else {
            matches_symbol(";");
        }
        auto else_statements = TRY(parse_until_legacy_if_close(opening));
        TRY(expect_legacy_close("if", opening));
        matches_symbol(";");
        node.else_branch = box(Block { std::move(else_statements) });
        return node;
    }
}

// Leaves the `/if` unread, so the caller has to consume it.
Result<Program> Parser::parse_until_legacy_if_close(size_t opening)
{
    Program statements;
    for (;;) {
        skip_statement_separators();
        if (at_closing_tag("if"))
            return statements;
        if (at_end())
            return error_at(opening, "expected `/if`");
        statements.push_back(TRY(parse_expression()));
    }
}

}
