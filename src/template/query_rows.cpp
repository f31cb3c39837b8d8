// The rows of a query block: its sources and operations evaluated, then the body rendered once
// per row in a scope that holds the row's variables.
// FIXME: ordering and grouping wait for the query evaluation of the runtime, which owns the
// row phase; this file then only renders the rows it hands over.
#include "template/blocks.h"

#include "ast.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "template/loop_host.h"

#include <map>

namespace tanvo::templates {

namespace {

using Bindings = std::map<std::string, Value, std::less<>>;

struct QueryRow {
    Bindings bindings;
    Bindings lets;
};

// The row's variables as locals of a new scope, for the length of one evaluation.
class RowScope {
public:
    RowScope(Runtime& rt, QueryRow const& row)
        : m_rt(rt)
    {
        rt.scopes.push_back(ScopeFrame::new_scope());
        for (auto const& [name, value] : row.bindings)
            rt.set_local(name, value);
        for (auto const& [name, value] : row.lets)
            rt.set_local(name, value);
    }
    ~RowScope() { m_rt.scopes.pop_back(); }
    RowScope(RowScope const&) = delete;
    RowScope& operator=(RowScope const&) = delete;

private:
    Runtime& m_rt;
};

// A signal raised by a clause ends the rows: it stands in place of the rendered text.
struct Stop {
    std::string text;
};
using Clause = std::variant<Value, Stop>;

Result<Clause> eval_clause(Runtime& rt, ast::Expr const& expr)
{
    Flow flow = TRY(rt.eval_expr(expr));
    if (flow.is_normal())
        return Clause(std::move(flow.value()));
    if (!flow.carries_value() || flow.value().is_void_or_null())
        return Clause(Stop {});
    return Clause(Stop { render(flow.value()) });
}

Result<Clause> eval_for_row(Runtime& rt, QueryRow const& row, ast::Expr const& expr)
{
    RowScope scope(rt, row);
    return eval_clause(rt, expr);
}

uint64_t row_count(Value const& value)
{
    auto count = as_integer(value);
    return count && *count > 0 ? uint64_t(std::min<i128>(*count, i128(UINT64_MAX))) : 0;
}

// One operation over the whole row list; a Stop ends the query.
Result<std::optional<Stop>> apply_operation(Runtime& rt, ast::QueryOp const& op, std::vector<QueryRow>& rows)
{
    using Kind = ast::QueryOp::Kind;
    std::vector<QueryRow> kept;
    switch (op.kind) {
    case Kind::Where:
    case Kind::Let:
        for (QueryRow& row : rows) {
            Clause value = TRY(eval_for_row(rt, row, op.value));
            if (auto* stop = std::get_if<Stop>(&value))
                return std::optional<Stop>(std::move(*stop));
            Value& result = std::get<Value>(value);
            if (op.kind == Kind::Let)
                row.lets.insert_or_assign(names::normalize(op.name), std::move(result));
            else if (result.is_truthy())
                kept.push_back(std::move(row));
        }
        if (op.kind == Kind::Where)
            rows = std::move(kept);
        return std::optional<Stop>();
    case Kind::Skip:
    case Kind::Take: {
        Clause value = TRY(eval_clause(rt, op.value));
        if (auto* stop = std::get_if<Stop>(&value))
            return std::optional<Stop>(std::move(*stop));
        uint64_t count = std::min<uint64_t>(row_count(std::get<Value>(value)), rows.size());
        if (op.kind == Kind::Skip)
            rows.erase(rows.begin(), rows.begin() + ptrdiff_t(count));
        else
            rows.resize(count);
        return std::optional<Stop>();
    }
    case Kind::OrderBy:
    case Kind::GroupBy:
        break;
    }
    return TanvoError("ordering and grouping in template query blocks are not available yet");
}

}

Result<std::string> render_template_query_do(Runtime& rt, ast::QueryExpr const& query, TemplateScriptBody const& body)
{
    std::vector<QueryRow> rows(1);
    for (ast::QuerySource const& source : query.sources) {
        Clause value = TRY(eval_clause(rt, *source.source));
        if (auto* stop = std::get_if<Stop>(&value))
            return std::move(stop->text);
        ValueList items = TRY(template_loop_items(std::move(std::get<Value>(value))));
        std::string name = names::normalize(source.variable);
        std::vector<QueryRow> crossed;
        crossed.reserve(rows.size() * items.size());
        for (QueryRow const& row : rows) {
            for (Value const& item : items) {
                QueryRow next = row;
                next.bindings.insert_or_assign(name, item);
                crossed.push_back(std::move(next));
            }
        }
        rows = std::move(crossed);
    }
    for (ast::QueryOp const& op : query.operations) {
        if (auto stop = TRY(apply_operation(rt, op, rows)))
            return std::move(stop->text);
    }
    std::string out;
    for (QueryRow const& row : rows) {
        RowScope scope(rt, row);
        out += TRY(render_template_script_block_body(body, rt));
    }
    return out;
}

}
