// Query expressions: `with x in source … select expression` and the other actions.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

namespace {

// The words must be lower case, since they are compared with the lowered token.
struct ActionWord {
    std::string_view word;
    QueryAction::Kind kind;
};

// Actions that take exactly one expression and end the query. `do` is handled apart because its
// body may be a block.
constexpr ActionWord ACTION_WORDS[] = {
    { "select", QueryAction::Kind::Select },
    { "sum", QueryAction::Kind::Sum },
    { "average", QueryAction::Kind::Average },
    { "min", QueryAction::Kind::Min },
    { "max", QueryAction::Kind::Max },
};

struct OperationWord {
    std::string_view word;
    QueryOp::Kind kind;
};

// Operations that are a word and one expression. Those needing a name, a `by` or several keys have
// their own branches in parse_query.
constexpr OperationWord SIMPLE_OPERATIONS[] = {
    { "where", QueryOp::Kind::Where },
    { "skip", QueryOp::Kind::Skip },
    { "take", QueryOp::Kind::Take },
};

}

// Reads the sources, then operations in written order until an action ends the query. `with x in a
// where x select x` gives one source, one Where and the action Select. The loop has no other
// successful exit, so a query without an action is an error.
Result<Expr> Parser::parse_query()
{
    TRY(expect_ident("with"));
    auto query = std::make_unique<QueryExpr>();
    query->sources.push_back(TRY(parse_query_source_binding()));
    // Further sources must follow the first directly; a `with` after an operation is refused as an
    // unknown query word.
    while (matches_ident("with"))
        query->sources.push_back(TRY(parse_query_source_binding()));
    for (;;) {
        if (!at_ident())
            return error("expected query action");
        std::string word = ascii_lowered(current().text);
        bool simple = false;
        for (auto const& operation : SIMPLE_OPERATIONS) {
            if (word == operation.word) {
                advance();
                query->operations.push_back({ operation.kind, {}, TRY(parse_expression()), {} });
                simple = true;
            }
        }
        // A `continue` inside the table loop would only move to the next entry, so the flag
        // carries the match out to the query loop.
        if (simple)
            continue;
        if (word == "let") {
            advance();
            auto name = TRY(expect_any_ident());
            TRY(expect_symbol("="));
            auto value = TRY(parse_expression());
            query->operations.push_back({ QueryOp::Kind::Let, std::move(name), std::move(value), {} });
        } else if (word == "order") {
            advance();
            TRY(expect_ident("by"));
            auto orders = TRY(parse_order_keys());
            query->operations.push_back({ QueryOp::Kind::OrderBy, {}, {}, std::move(orders) });
        } else if (word == "group") {
            advance();
            TRY(expect_ident("by"));
            query->operations.push_back({ QueryOp::Kind::GroupBy, {}, TRY(parse_expression()), {} });
        } else if (word == "do") {
            advance();
            // The arrow is optional, so its absence is ignored. A `{` after it is read as a block,
            // whereas parse_expression would reach parse_capture for it.
            matches_symbol("=>");
            Expr body = at_symbol("{") ? TRY(parse_block()) : TRY(parse_expression());
            query->action = { QueryAction::Kind::Do, std::move(body) };
            return Query { Box<QueryExpr>(std::move(query)) };
        } else {
            for (auto const& action : ACTION_WORDS) {
                if (word == action.word) {
                    advance();
                    query->action = { action.kind, TRY(parse_expression()) };
                    return Query { Box<QueryExpr>(std::move(query)) };
                }
            }
            return error("expected query action");
        }
    }
}

// Reads `x in source`. A range is rewritten as a call: `1 to 10 by 2` becomes generateSeries(1,
// 10, 2), and without `by` the call has two arguments. The call is located at the word `to`.
Result<QuerySource> Parser::parse_query_source_binding()
{
    QuerySource source;
    source.variable = TRY(expect_any_ident());
    TRY(expect_ident("in"));
    auto expr = TRY(parse_expression());
    if (at_word("to")) {
        ExprSpan to_span = span_of(m_pos);
        advance();
        std::vector<Argument> args;
        args.push_back({ std::nullopt, std::move(expr) });
        args.push_back({ std::nullopt, TRY(parse_expression()) });
        if (matches_ident("by"))
            args.push_back({ std::nullopt, TRY(parse_expression()) });
        expr = Call { "generateSeries", CallHint::None, to_span, std::move(args) };
    }
    source.source = box(std::move(expr));
    return source;
}

// Starts after `order by`. Ascending is the default, so `a desc, b` gives a descending key and
// then an ascending one. Each comma must be followed by another key.
Result<std::vector<QueryOrder>> Parser::parse_order_keys()
{
    std::vector<QueryOrder> orders;
    do {
        QueryOrder order { TRY(parse_expression()), false };
        if (matches_ident("asc") || matches_ident("ascending"))
            order.descending = false;
        else if (matches_ident("desc") || matches_ident("descending"))
            order.descending = true;
        orders.push_back(std::move(order));
    } while (matches_symbol(","));
    return orders;
}

}
