// Query expressions. A query with one source, no ordering or grouping and a select or do action
// streams: one item at a time, and no further reading once a take is used up. Every other query
// builds its whole row list first; both roads give the same values.
#include "cycles.h"
#include "runtime/collections/query.h"

#include "ast.h"
#include "eval.h"
#include "runtime/evaluator.h"
#include "runtime/collections/merge_sort.h"
#include "runtime/names.h"
#include "runtime/numbers/numeric.h"
#include "runtime/collections/sequences.h"
#include "runtime/state.h"
#include "runtime/text/text.h"

#include <limits>
#include <map>

namespace tanvo {

namespace {

using ast::QueryAction;
using ast::QueryOp;

// Yes marks the action of a `do`, whose value is thrown away; clauses and selected expressions use
// No because their flow's value is read afterwards.
enum class Discard : uint8_t { No, Yes };

Result<Flow> eval_clause(Runtime& rt, ast::Expr const& expr, Discard discard)
{
    return discard == Discard::Yes ? rt.eval_expr_discarding_value(expr) : eval_value_or_flow(rt, expr);
}

// Builds a fresh frame from the row for one evaluation and drops it on return, on an error too.
// What a clause assigns to a row variable is therefore gone for the next clause; a value passes on
// only through `row.lets`.
Result<Flow> eval_for_row(Runtime& rt, QueryRow const& row, ast::Expr const& expr, Discard discard = Discard::No)
{
    QueryRowScope scope(rt, row);
    return eval_clause(rt, expr, discard);
}

// The item is moved into the frame as it is: an array stays a plain array here.
Result<Flow> eval_for_single_binding(Runtime& rt, std::string const& name, Value item, ast::Expr const& expr,
    Discard discard)
{
    // The empty row makes the scope push a bare frame, and that has to happen first:
    // `scopes.back()` below must be this frame and not the caller's.
    QueryRowScope scope(rt, QueryRow {});
    rt.scopes.back()->insert_named(name, std::move(item));
    return eval_clause(rt, expr, discard);
}

// Negative counts and values without an integer reading count as 0; counts beyond 64 bits as
// the largest 64-bit count.
uint64_t query_count(Value const& value)
{
    // The bound is applied in 128 bits before narrowing. A count of -3 gives 0 and 7 gives 7,
    // while 2^64, which a plain cast would turn into 0, gives 2^64 - 1.
    if (auto count = as_integer(value))
        return *count > 0 ? uint64_t(std::min<i128>(*count, i128(std::numeric_limits<uint64_t>::max()))) : 0;
    // For values with no 128-bit reading the sign alone decides: a positive big integer becomes
    // the largest count, a negative one 0.
    auto big = as_integer_bigint(value);
    return big && big->sign() > 0 ? std::numeric_limits<uint64_t>::max() : 0;
}

// Evaluated once, where the query stands, not per row.
Result<Flow> eval_count(Runtime& rt, ast::Expr const& expr, uint64_t& count)
{
    // On a signal `count` keeps its old value, so callers look at the returned flow before they
    // use the count.
    Flow flow = TRY(eval_value_or_flow(rt, expr));
    if (flow.is_normal())
        count = query_count(flow.value());
    return flow;
}

// ==== Items of a source ====

// A source's items, or an integer range walked without building it.
class QueryItems {
public:
    explicit QueryItems(SequenceCursor items) : m_items(std::move(items)) {}
    // Leaves `m_items` unused; a set `m_range` is what tells `next` to walk numbers instead of the
    // cursor. The step must not be 0, which `generate_series_bounds` refuses.
    explicit QueryItems(SeriesBounds range) : m_range(range), m_current(range.start) {}

    std::optional<Value> next()
    {
        if (!m_range) {
            if (m_items.at_end())
                return std::nullopt;
            return m_items.take();
        }
        // The end is inclusive and the step's sign picks the comparison: 1 to 6 by 2 gives 1, 3, 5
        // and stops at 7 > 6; 3 to 1 by -1 gives 3, 2, 1 and stops at 0 < 1. `m_exhausted` is
        // tested first, because after an overflow `m_current` holds a wrapped number.
        if (m_exhausted || (m_range->step > 0 ? m_current > m_range->end : m_current < m_range->end))
            return std::nullopt;
        // Taken before the advance below, so the item at the very edge of the integer range is
        // still handed out.
        Value item = Value::small_integer(m_current);
        // The last representable integer ends the walk instead of wrapping round.
        m_exhausted = __builtin_add_overflow(m_current, m_range->step, &m_current);
        return item;
    }

private:
    SequenceCursor m_items;
    std::optional<SeriesBounds> m_range;
    i128 m_current = 0;
    // Set when advancing overflowed; the comparison with the end can no longer be relied on then.
    bool m_exhausted = false;
};

// These are the names that the globals table in sequences.cpp binds to `generate_series`. A series
// name added there but not here is still evaluated, only by the general road below and not as a
// range.
bool is_series_call(ast::Call const& call)
{
    return names::normalized_eq(call.name, "series") || names::normalized_eq(call.name, "generate_series")
        || names::normalized_eq(call.name, "generateseries");
}

// A series source is read as a range; its array is never built.
Result<Flow> eval_streaming_items(Runtime& rt, ast::Expr const& source, std::optional<QueryItems>& items)
{
    if (auto const* call = source.unwrapped().get_if<ast::Call>(); call && is_series_call(*call)) {
        auto args = TRY(eval_args(rt, call->args));
        // The same argument check as the built-in call uses, so a missing end or a zero step fails
        // alike on both roads.
        items.emplace(TRY(generate_series_bounds(args)));
        return Flow::normal();
    }
    Flow flow = TRY(eval_value_or_flow(rt, source));
    // The value is released into the cursor rather than copied, which lets an array with no other
    // holder be taken over. On a signal `items` stays empty, and the caller must return before
    // touching it.
    if (flow.is_normal())
        items.emplace(TRY(sequence_cursor(rt, flow.release_value())));
    return flow;
}

// ==== Streaming ====

struct StreamingQueryOp {
    QueryOp::Kind kind;
    // Points into the query's syntax tree, which has to outlive the prepared steps.
    ast::Expr const* expr = nullptr;
    // Filled for `let` alone, and normalised once here instead of once per item.
    std::string let_name;
    uint64_t remaining = 0;  // skip and take
};

// Runs once, after the source is evaluated and before its first item is read. Counts are evaluated
// in the order the operations are written, and the prepared steps then carry what is left of them
// from item to item.
Result<Flow> prepare_streaming_ops(Runtime& rt, std::vector<QueryOp> const& operations,
    std::vector<StreamingQueryOp>& prepared)
{
    prepared.reserve(operations.size());
    for (QueryOp const& op : operations) {
        StreamingQueryOp& step = prepared.emplace_back(StreamingQueryOp { op.kind, &op.value, {}, 0 });
        if (op.kind == QueryOp::Kind::Let)
            step.let_name = names::normalize(op.name);
        if (op.kind == QueryOp::Kind::Skip || op.kind == QueryOp::Kind::Take) {
            if (Flow flow = TRY(eval_count(rt, op.value, step.remaining)); flow.is_signal())
                return flow;
        }
    }
    return Flow::normal();
}

// A row that is filtered out and one that passes both come back as a normal flow, so the verdict
// needs a channel of its own.
enum class ItemFate : uint8_t { Dropped, Kept };

// Runs the operations on one row; `last` is set once a take hands out its last item.
Result<Flow> apply_streaming_ops(Runtime& rt, std::vector<StreamingQueryOp>& ops, QueryRow& row, ItemFate& fate,
    bool& last)
{
    // Dropped until the whole chain is through: each early return below then means the row is out,
    // without having to say so.
    fate = ItemFate::Dropped;
    for (StreamingQueryOp& op : ops) {
        switch (op.kind) {
        case QueryOp::Kind::Where: {
            Flow flow = TRY(eval_for_row(rt, row, *op.expr));
            // One return serves two cases: a signal travels on to the caller, while a falsy
            // condition returns a normal flow with the fate still Dropped. The value is looked at
            // only when there is no signal.
            if (flow.is_signal() || !flow.value().is_truthy())
                return flow;
            break;
        }
        case QueryOp::Kind::Let: {
            Flow flow = TRY(eval_for_row(rt, row, *op.expr));
            if (flow.is_signal())
                return flow;
            // Stored in the row, so later operations and the action find it in the frames built
            // for them. A second `let` of the same name replaces the first, and its expression
            // could still read the old value.
            row.lets.insert_or_assign(op.let_name, flow.release_value());
            break;
        }
        case QueryOp::Kind::Skip:
            // Counts the rows that get this far, not the source's items: after a `where`, rows
            // already dropped use up nothing of the skip.
            if (op.remaining > 0) {
                --op.remaining;
                return Flow::normal();
            }
            break;
        case QueryOp::Kind::Take:
            // `remaining` is at least 1 here, since the caller reads no item once a take stands at
            // 0; otherwise the decrement would wrap. `last` is set even if a later `where` drops
            // this row: with `take 1` before a failing `where`, the query ends with nothing
            // selected.
            if (--op.remaining == 0)
                last = true;
            break;
        case QueryOp::Kind::OrderBy:
        case QueryOp::Kind::GroupBy:
            // Unreachable because `query_streams` sends queries with these operations down the
            // other road; letting one through would be undefined behaviour.
            __builtin_unreachable();
        }
    }
    fate = ItemFate::Kept;
    return Flow::normal();
}

// A streamed range can be far longer than memory: the selected items stop at 1 GiB.
constexpr size_t MAX_SELECTED = (size_t(1) << 30) / sizeof(Value);

// Needed beside `last` for a take whose count is 0 from the start: no row ever reaches it to set
// the flag, and the source must not be read at all.
bool take_used_up(std::vector<StreamingQueryOp> const& ops)
{
    return std::ranges::any_of(ops, [](auto const& op) { return op.kind == QueryOp::Kind::Take && op.remaining == 0; });
}

// Evaluates the source, then the counts, then loops: read an item, run the operations, run the
// action. A signal from any of them leaves at once and discards what was selected so far.
Result<Flow> eval_streaming_query(Runtime& rt, ast::QueryExpr const& query)
{
    std::optional<QueryItems> items;
    if (Flow flow = TRY(eval_streaming_items(rt, *query.sources.front().source, items)); flow.is_signal())
        return flow;
    std::vector<StreamingQueryOp> ops;
    if (Flow flow = TRY(prepare_streaming_ops(rt, query.operations, ops)); flow.is_signal())
        return flow;
    std::string name = names::normalize(query.sources.front().variable);
    Discard discard = query.action.kind == QueryAction::Kind::Do ? Discard::Yes : Discard::No;
    ValueList selected;
    bool last = false;
    while (!last && !take_used_up(ops)) {
        // An item's action may be a bare word, which takes no evaluation step of its own.
        if (rt.step_budget == 0) [[unlikely]]
            return TanvoError("evaluation step budget exhausted");
        // Paid per item read, dropped ones included, so a filter that keeps nothing of a huge
        // range still runs out of budget instead of running on.
        --rt.step_budget;
        // Between items everything the query keeps is held by count: the place for a collection.
        cycles::collect_if_due();
        std::optional<Value> item = items->next();
        if (!item)
            break;
        Flow flow;
        // Without operations there is no row to carry from step to step, so the item moves
        // straight into the action's frame and no maps are built.
        if (ops.empty()) {
            flow = TRY(eval_for_single_binding(rt, name, std::move(*item), query.action.value, discard));
        } else {
            QueryRow row;
            row.bindings.emplace(name, std::move(*item));
            ItemFate fate;
            flow = TRY(apply_streaming_ops(rt, ops, row, fate, last));
            if (flow.is_signal())
                return flow;
            // Back to the loop condition and not straight to the next item, since a take may have
            // been used up by this very row.
            if (fate == ItemFate::Dropped)
                continue;
            flow = TRY(eval_for_row(rt, row, query.action.value, discard));
        }
        if (flow.is_signal())
            return flow;
        if (discard == Discard::No) {
            // Tested before the push, so the list never grows past the limit. A `do` action
            // collects nothing and is not bound by it.
            if (selected.size() == MAX_SELECTED) [[unlikely]]
                return TanvoError("query select result is too large");
            selected.push_back(flow.release_value());
        }
    }
    return Flow::normal(discard == Discard::Yes ? Value() : Value::array(std::move(selected)));
}

// Where, let, skip and take need just the current row and a counter. Ordering, grouping and the
// combining actions need the rows together, and several sources have to be crossed.
bool query_streams(ast::QueryExpr const& query)
{
    auto kind = query.action.kind;
    if (query.sources.size() != 1 || (kind != QueryAction::Kind::Select && kind != QueryAction::Kind::Do))
        return false;
    return std::ranges::none_of(query.operations, [](QueryOp const& op) {
        return op.kind == QueryOp::Kind::OrderBy || op.kind == QueryOp::Kind::GroupBy;
    });
}

// ==== Materialised rows ====

Result<Flow> cross_source(Runtime& rt, ast::QuerySource const& source, QueryRows& rows)
{
    // Evaluated once for the whole query and outside any row's frame, so the variables of earlier
    // sources are not locals here.
    Flow flow = TRY(eval_value_or_flow(rt, *source.source));
    if (flow.is_signal())
        return flow;
    ValueList items = TRY(sequence_items(rt, flow.value()));
    std::string name = names::normalize(source.variable);
    QueryRows crossed;
    crossed.reserve(rows.size() * items.size());
    // Earlier sources vary slowest: rows a1, a2 crossed with items b1, b2 come out as a1 b1, a1
    // b2, a2 b1, a2 b2. A source without items leaves no rows.
    for (QueryRow& row : rows) {
        for (size_t i = 0; i < items.size(); ++i) {
            // The last item takes the row itself, so a chain of one-item sources copies nothing.
            QueryRow& next = i + 1 < items.size() ? crossed.emplace_back(row) : crossed.emplace_back(std::move(row));
            // A source that reuses an earlier source's variable name replaces that binding.
            next.bindings.insert_or_assign(name, items[i]);
        }
    }
    rows = std::move(crossed);
    return Flow::normal();
}

// Rows are moved out as they pass, so after a signal or an error `rows` is partly emptied and must
// not be used again; `eval_query_rows` drops it then.
Result<Flow> filter_rows(Runtime& rt, ast::Expr const& condition, QueryRows& rows)
{
    QueryRows kept;
    kept.reserve(rows.size());
    for (QueryRow& row : rows) {
        Flow flow = TRY(eval_for_row(rt, row, condition));
        if (flow.is_signal())
            return flow;
        if (flow.value().is_truthy())
            kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    return Flow::normal();
}

Result<Flow> let_rows(Runtime& rt, QueryOp const& op, QueryRows& rows)
{
    std::string name = names::normalize(op.name);
    for (QueryRow& row : rows) {
        Flow flow = TRY(eval_for_row(rt, row, op.value));
        if (flow.is_signal())
            return flow;
        // Assigned after the evaluation, so the expression may still read an earlier `let` of the
        // same name.
        row.lets.insert_or_assign(name, flow.release_value());
    }
    return Flow::normal();
}

Result<Flow> count_rows(Runtime& rt, QueryOp const& op, QueryRows& rows)
{
    uint64_t count = 0;
    if (Flow flow = TRY(eval_count(rt, op.value, count)); flow.is_signal())
        return flow;
    // Clamped so the iterators stay inside the list. Of 5 rows, `skip 8` erases all 5 and `take 8`
    // erases none; `skip 2` leaves the last three and `take 2` the first two.
    size_t bounded = size_t(std::min<uint64_t>(count, rows.size()));
    if (op.kind == QueryOp::Kind::Skip)
        rows.erase(rows.begin(), rows.begin() + ptrdiff_t(bounded));
    else
        rows.erase(rows.begin() + ptrdiff_t(bounded), rows.end());
    return Flow::normal();
}

// Each key is evaluated once per row; the comparisons only read them.
Result<Flow> order_rows(Runtime& rt, std::vector<ast::QueryOrder> const& orders, QueryRows& rows)
{
    // `keys[i][k]` is the k-th ordering value of row i. The rows stay where they are until the
    // sort is done, so the indices remain good for both lists.
    std::vector<ValueList> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        keys[i].reserve(orders.size());
        for (ast::QueryOrder const& order : orders) {
            Flow flow = TRY(eval_for_row(rt, rows[i], order.expr));
            if (flow.is_signal())
                return flow;
            keys[i].push_back(flow.release_value());
        }
    }
    // The first key that differs decides. Full equality answers false, which tells the merge sort
    // to keep the earlier row in front, in descending order too.
    auto before = [&](uint32_t later, uint32_t earlier) {
        for (size_t k = 0; k < orders.size(); ++k) {
            Ordering ordering = text::compare_values_for_sort(keys[later][k], keys[earlier][k]);
            // Ascending, Less gives true. Descending, Less gives true != true, so false, and
            // Greater gives false != true, so true.
            if (ordering != Ordering::Equal)
                return (ordering == Ordering::Less) != orders[k].descending;
        }
        return false;
    };
    // Indices are sorted instead of rows: the comparison can look up its keys by them, and each
    // row is moved just once, at the end.
    std::vector<uint32_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = uint32_t(i);
    // `before` answers a plain bool, and the sort fails only when its comparison does, so no error
    // can come out here.
    MUST(runtime::merge_sort(order, before));
    QueryRows sorted;
    sorted.reserve(rows.size());
    for (uint32_t i : order)
        sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
    return Flow::normal();
}

struct QueryGroup {
    // The key value of the first row in the group; later rows whose keys render to the same text
    // do not replace it.
    Value key;
    QueryRows rows;
};

// Groups come out in the byte order of their keys' texts, so 10 sorts before 2.
Result<Flow> group_rows(Runtime& rt, std::string const& variable, ast::Expr const& key_expr, QueryRows& rows)
{
    // Grouping goes by rendered text, so keys that render alike share a group even if their values
    // differ in kind.
    std::map<std::string, QueryGroup, std::less<>> groups;
    for (QueryRow& row : rows) {
        Flow flow = TRY(eval_for_row(rt, row, key_expr));
        if (flow.is_signal())
            return flow;
        auto [it, added] = groups.try_emplace(render(flow.value()));
        if (added)
            it->second.key = flow.release_value();
        it->second.rows.push_back(std::move(row));
    }
    QueryRows grouped;
    grouped.reserve(groups.size());
    for (auto& [text, group] : groups) {
        ValueList values;
        values.reserve(group.rows.size());
        // Each member is a map of its row's variables, even with one source: for `x` the list
        // holds {x: 5}, not 5.
        for (QueryRow const& row : group.rows)
            values.push_back(query_row_value(row));
        ValueMap entry;
        entry.emplace("count", Value::small_integer(i128(group.rows.size())));
        entry.emplace("key", std::move(group.key));
        entry.emplace("values", Value::array(std::move(values)));
        // The new row has this one binding. The old source variables and lets are no longer
        // variables of their own and can be reached only through `values`.
        grouped.emplace_back().bindings.emplace(variable, Value::map(std::move(entry)));
    }
    rows = std::move(grouped);
    return Flow::normal();
}

Result<Flow> apply_operation(Runtime& rt, ast::QueryExpr const& query, QueryOp const& op, QueryRows& rows)
{
    switch (op.kind) {
    case QueryOp::Kind::Where:
        return filter_rows(rt, op.value, rows);
    case QueryOp::Kind::Let:
        return let_rows(rt, op, rows);
    case QueryOp::Kind::Skip:
    case QueryOp::Kind::Take:
        return count_rows(rt, op, rows);
    case QueryOp::Kind::OrderBy:
        return order_rows(rt, op.orders, rows);
    case QueryOp::Kind::GroupBy:
        // The group takes the first source's variable name, however many sources the query has.
        return group_rows(rt, names::normalize(query.sources.front().variable), op.value, rows);
    }
    __builtin_unreachable();
}

// ==== Actions ====

Result<Flow> eval_query_action_values(Runtime& rt, QueryRows rows, ast::Expr const& expr, ValueList& values)
{
    // The rows are owned here and freed on return, before the caller combines the values.
    values.reserve(rows.size());
    for (QueryRow const& row : rows) {
        Flow flow = TRY(eval_for_row(rt, row, expr));
        if (flow.is_signal())
            return flow;
        values.push_back(flow.release_value());
    }
    return Flow::normal();
}

// The first of equal smallest values, the last of equal largest ones.
Value extreme_value(ValueList values, QueryAction::Kind kind)
{
    if (values.empty())
        return Value::null();
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        Ordering ordering = text::compare_values_for_sort(values[i], values[best]);
        // For Max anything not Less takes over, ties included: of 2, 5, 5 the index moves 0, 1, 2.
        // For Min only a strictly smaller value does: of 1, 1 it stays at 0.
        if (kind == QueryAction::Kind::Min ? ordering == Ordering::Less : ordering != Ordering::Less)
            best = i;
    }
    return std::move(values[best]);
}

Result<Value> combine_values(QueryAction::Kind kind, ValueList values)
{
    switch (kind) {
    case QueryAction::Kind::Sum:
        return runtime::query_sum_values(std::move(values));
    case QueryAction::Kind::Average:
        return runtime::array_average(values);
    default:
        // Reached for Min and Max; the caller has dealt with Select and Do already.
        return extreme_value(std::move(values), kind);
    }
}

Result<Flow> eval_materialised_query(Runtime& rt, ast::QueryExpr const& query)
{
    QueryRowsOutcome outcome = TRY(eval_query_rows(rt, query));
    if (auto* signal = std::get_if<Flow>(&outcome))
        return std::move(*signal);
    QueryRows rows = std::move(std::get<QueryRows>(outcome));
    QueryAction const& action = query.action;
    if (action.kind == QueryAction::Kind::Do) {
        for (QueryRow const& row : rows) {
            cycles::collect_if_due();
            if (Flow flow = TRY(eval_for_row(rt, row, action.value, Discard::Yes)); flow.is_signal())
                return flow;
        }
        return Flow::normal();
    }
    ValueList values;
    if (Flow flow = TRY(eval_query_action_values(rt, std::move(rows), action.value, values)); flow.is_signal())
        return flow;
    if (action.kind == QueryAction::Kind::Select)
        return Flow::normal(Value::array(std::move(values)));
    return Flow::normal(TRY(combine_values(action.kind, std::move(values))));
}

}

// The depth is noted before the new frame is pushed, so the destructor removes that frame along
// with anything left above it.
QueryRowScope::QueryRowScope(Runtime& rt, QueryRow const& row) : m_rt(rt), m_depth(rt.scopes.size())
{
    rt.scopes.push_back(ScopeFrame::new_scope());
    for (auto const& [name, value] : row.bindings)
        rt.set_local(name, value);
    // After the bindings, so that a `let` overrides a source variable of the same name.
    for (auto const& [name, value] : row.lets)
        rt.set_local(name, value);
}

QueryRowScope::~QueryRowScope()
{
    while (m_rt.scopes.size() > m_depth)
        m_rt.scopes.pop_back();
}

Value query_row_value(QueryRow const& row)
{
    ValueMap entries = row.bindings;
    // Overwrites in the same order as the scope does, so the map shows what a clause of this row
    // would have seen.
    for (auto const& [name, value] : row.lets)
        entries.insert_or_assign(name, value);
    return Value::map(std::move(entries));
}

Result<QueryRowsOutcome> eval_query_rows(Runtime& rt, ast::QueryExpr const& query)
{
    // One empty row is the neutral start for crossing: a first source of three items turns it into
    // three rows. Starting from none, every product would be empty.
    QueryRows rows(1);
    for (ast::QuerySource const& source : query.sources) {
        if (Flow flow = TRY(cross_source(rt, source, rows)); flow.is_signal())
            return QueryRowsOutcome(std::move(flow));
    }
    for (QueryOp const& op : query.operations) {
        if (Flow flow = TRY(apply_operation(rt, query, op, rows)); flow.is_signal())
            return QueryRowsOutcome(std::move(flow));
    }
    return QueryRowsOutcome(std::move(rows));
}

Result<Flow> eval_query(Runtime& rt, ast::QueryExpr const& query)
{
    return query_streams(query) ? eval_streaming_query(rt, query) : eval_materialised_query(rt, query);
}

}
