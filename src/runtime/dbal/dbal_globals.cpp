/*
 * Answers a script's database calls by name. call_global looks a normalized name up in a table
 * built on first use and switches to the handler that its entry selects. An inline call runs a
 * request and, when given a block, keeps request and result on the stacks of the runtime's
 * InlineState while the block runs, so calls inside inherit the one and read the other. The
 * record, field and listing loops share run_block_loop, which readies an item, runs the captured
 * block and undoes the setup. Scope objects pop the stacks and look the state up again each time,
 * because a block may reset it.
 */
#include "runtime/dbal/dbal_globals.h"

#include "db/dbal.h"
#include "runtime/control/captures.h"
#include "runtime/control/loops.h"
#include "runtime/dbal/inline_args.h"
#include "runtime/dbal/inline_readers.h"
#include "runtime/dbal/inline_state.h"
#include "runtime/dbal/inline_values.h"
#include "runtime/names.h"
#include "runtime/objects/value_graph.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unordered_map>

namespace tanvo::runtime::dbal {

namespace {

// Returns a copy, so the arguments of a nested call change their own request and leave the
// enclosing one as it was. Without an enclosing inline the request is a default one.
db::InlineRequest inherited_request(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<InlineState>();
    if (state && !state->requests.empty())
        return state->requests.back();
    return {};
}

// Looks without creating the state. The value belongs to the state, so callers that push a result
// or run a block copy what they need first.
Value const* current_result(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<InlineState>();
    return state ? state->current_result() : nullptr;
}

// Turns a failure to get the database layer into null, for calls that should still give a value
// without it.
db::Dbal const* dbal_if_any(Runtime& rt)
{
    auto dbal = db::dbal_of(rt.dbal);
    return dbal.is_error() ? nullptr : dbal.value();
}

// The name is trimmed, and a blank one registers nothing. Registering a name again replaces its
// earlier result.
void register_named_result(InlineState& state, std::optional<std::string> const& name, Value const& map)
{
    if (!name)
        return;
    std::string_view trimmed = trim_white_space(*name);
    if (trimmed.empty())
        return;
    state.named_results.insert_or_assign(std::string(trimmed), map);
}

// Pops what a block pushed, whatever the block gave.
class InlineFrame {
public:
    // The request is always pushed, a result only when there is one. An inline_context therefore
    // leaves the enclosing result current inside its block.
    InlineFrame(Runtime& rt, db::InlineRequest request, std::optional<Value> result)
        : m_rt(rt)
        , m_result(result.has_value())
    {
        auto& state = rt.topic<InlineState>();
        if (result)
            state.results.push_back(std::move(*result));
        state.requests.push_back(std::move(request));
    }
    ~InlineFrame()
    {
        // A reset inside the block drops the state; then there is nothing left to pop.
        auto* state = m_rt.topic_if_made<InlineState>();
        if (!state)
            return;
        // The stacks are tested as well as the state, since a state made anew inside the block
        // does not hold what the constructor pushed.
        if (!state->requests.empty())
            state->requests.pop_back();
        if (m_result && !state->results.empty())
            state->results.pop_back();
    }
    InlineFrame(InlineFrame const&) = delete;
    InlineFrame& operator=(InlineFrame const&) = delete;

private:
    Runtime& m_rt;
    bool m_result;
};

// Runs one request: inherit, apply the arguments, execute, publish the result, then run the block
// if there is one with request and result on the stacks.
Result<Value> call_inline(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    db::InlineRequest request = inherited_request(rt);
    TRY(apply_inline_args(request, cx.args()));
    // The block is taken before the query runs, because its presence decides how a failed query is
    // reported.
    std::optional<Value> block = cx.take_block();

    db::Dbal* dbal = TRY(db::dbal_of(rt.dbal));
    auto outcome = dbal->execute_inline(request);
    Value map;
    if (outcome.is_error()) {
        // Without a block a failed query fails the call. With one, the error goes into a result
        // map built on an empty query result, and the block still runs and can inspect it.
        if (!block)
            return outcome.release_error();
        TanvoError error = outcome.release_error();
        map = inline_result_map(db::QueryResult {}, request, &error);
    } else {
        map = inline_result_map(std::move(outcome.value()), request, nullptr);
    }

    // This is reached after a failed query too when there is a block, so the variable then comes
    // from the error's map and no count from an earlier query lingers.
    rt.thread_vars.insert_or_assign("__updated_count__", current_inline_result_value(&map, "affected_count"));
    auto& state = rt.topic<InlineState>();
    // The name must be read here, before the request is moved into the frame below.
    register_named_result(state, request.inline_name, map);
    state.last_result = map;
    if (!block)
        return map;

    uint64_t id = TRY(capture_id(std::move(block), "inline"));
    // The frame lives until the function returns, so request and result stay on the stacks for the
    // whole run of the block and are popped on an error as well.
    InlineFrame frame(rt, std::move(request), std::move(map));
    return invoke_capture(rt, id, {}, PROPAGATE_RETURN);
}

// Runs no query. It only makes the merged request the one that inline calls inside the block
// inherit.
Result<Value> call_inline_context(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    db::InlineRequest request = inherited_request(rt);
    TRY(apply_inline_args(request, cx.args()));
    uint64_t id = TRY(capture_id(cx.take_block(), "inline_context"));
    InlineFrame frame(rt, std::move(request), std::nullopt);
    return invoke_capture(rt, id, {}, PROPAGATE_RETURN);
}

// Callers test the pointer for null to see whether an argument was given.
Value const* first_arg(CallContext const& cx) { return cx.arg(0); }

Result<Value> pool_configure(CallContext& cx)
{
    // A missing, non-integer or non-positive argument leaves 0, which is passed on to
    // configure_pool like any other size.
    uint64_t size = 0;
    if (Value const* first = first_arg(cx)) {
        if (auto number = as_integer(*first); number && *number > 0)
            size = uint64_t(*number);  // the low 64 bits of a larger number
    }
    db::Dbal* dbal = TRY(db::dbal_of(cx.runtime().dbal));
    dbal->configure_pool(size);
    return Value();
}

Result<Value> datasource_metadata(CallContext& cx)
{
    // A missing name is an error, while a name that no data source carries gives null.
    Value const* first = first_arg(cx);
    if (!first)
        return TanvoError("db_datasource requires a datasource name");
    db::Dbal* dbal = TRY(db::dbal_of(cx.runtime().dbal));
    db::DataSource const* source = dbal->datasource(render(*first));
    if (!source)
        return Value::null();
    return source->metadata_value();
}


// ==== Record and listing loops ====

constexpr std::string_view SEARCH_FIELD[] = { "search_fielditem", "searchfielditem" };
// Each of these arrays holds the spellings of one loop variable. The listing loops set them and
// thread_item reads the first one that exists.
constexpr std::string_view SEARCH_VALUE[] = { "search_valueitem", "searchvalueitem" };
constexpr std::string_view SEARCH_OPERATOR[] = { "search_operatoritem", "searchoperatoritem" };
constexpr std::string_view SORT_FIELD[] = { "sort_fielditem", "sortfielditem" };
constexpr std::string_view SORT_ORDER[] = { "sort_orderitem", "sortorderitem" };
constexpr std::string_view DATABASE_NAME[] = { "database_nameitem", "databasenameitem" };
constexpr std::string_view TABLE_NAME[] = { "database_tablenameitem", "databasetablenameitem",
    "databasetable_nameitem" };

// The block once per item: `prepare` readies item n and says whether it runs, `undo` puts back
// what it did, on every outcome. Continue is tested before abort, and both before a pending
// return, after the run's value has joined the text.
template<class Prepare, class Undo>
Result<Value> run_block_loop(Runtime& rt, uint64_t id, size_t count, Prepare prepare, Undo undo)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // An item that prepare turns down is skipped without undo, so prepare must change nothing
        // when it returns false.
        if (!prepare(i))
            continue;
        // The inner function ends the loop frame before undo runs. The count follows the position,
        // so when the second of three items is skipped, the runs see 1 and 3.
        Result<Value> run = [&] {
            LoopFrameScope frame(rt, i128(i + 1));
            return invoke_capture(rt, id, {}, PROPAGATE_RETURN);
        }();
        // The undo comes before every exit below, so neither an error nor an abort leaves an
        // item's setup behind.
        undo(i);
        if (run.is_error())
            return run;
        collect_loop_text(text, run.value());
        // The flag is cleared here so that an enclosing loop does not take the same continue for
        // its own; abort below is handled alike.
        if (rt.loops.next) {
            rt.loops.next = false;
            continue;
        }
        if (rt.loops.abort) {
            rt.loops.abort = false;
            break;
        }
        // A pending return hands back the run's own value in place of the collected text, and the
        // flag stays set for the callers further out.
        if (rt.pending_return)
            return run;
        // This flag is left set as well, so the stop reaches past this loop, while the text
        // gathered so far is still returned.
        if (rt.aborted)
            break;
    }
    return Value::string(std::move(text));
}

// Pops the entry pushed onto one of the inline stacks, unless a reset dropped the state.
class StackEntry {
public:
    // The stack is named by a member pointer and not by a reference, so the destructor can find it
    // in whatever state exists by then.
    StackEntry(Runtime& rt, std::vector<Value> InlineState::*stack, Value value)
        : m_rt(rt)
        , m_stack(stack)
    {
        (rt.topic<InlineState>().*stack).push_back(std::move(value));
    }
    ~StackEntry()
    {
        if (auto* state = m_rt.topic_if_made<InlineState>(); state && !(state->*m_stack).empty())
            (state->*m_stack).pop_back();
    }
    StackEntry(StackEntry const&) = delete;
    StackEntry& operator=(StackEntry const&) = delete;

private:
    Runtime& m_rt;
    std::vector<Value> InlineState::*m_stack;
};

// Thread variables set for one run and put back in the order they were set.
class ThreadVarSaves {
public:
    explicit ThreadVarSaves(Runtime& rt) : m_rt(rt) { }
    // Keeps the old value, or a mark that there was none. A name should be set once between
    // restores: they run front to back, so a second save of the same name would win over the
    // original.
    void set(std::string_view name, Value value)
    {
        auto it = m_rt.thread_vars.find(name);
        if (it != m_rt.thread_vars.end()) {
            // The old value is moved out before the new one is written over the same slot.
            m_saved.emplace_back(std::string(name), std::move(it->second));
            it->second = std::move(value);
        } else {
            m_saved.emplace_back(std::string(name), std::nullopt);
            m_rt.thread_vars.emplace(std::string(name), std::move(value));
        }
    }
    void restore()
    {
        for (auto& [name, saved] : m_saved)
            restore_thread_var(m_rt, name, std::move(saved));
        // Clearing makes the object ready for the next item, since one instance serves a whole
        // loop.
        m_saved.clear();
    }

    // A name that did not exist before is erased and not left empty, so a lookup by thread_item
    // misses it again.
    static void restore_thread_var(Runtime& rt, std::string const& name, std::optional<Value> saved)
    {
        if (saved)
            rt.thread_vars.insert_or_assign(name, std::move(*saved));
        else
            rt.thread_vars.erase(name);
    }

private:
    Runtime& m_rt;
    std::vector<std::pair<std::string, std::optional<Value>>> m_saved;
};

// A given name is looked up only among the named results. An unknown one yields null and does not
// fall back to the current result.
Value const* chosen_result(Runtime& rt, EvaluatedArgs args)
{
    if (auto name = inline_name_arg(args)) {
        auto const* state = rt.topic_if_made<InlineState>();
        if (!state)
            return nullptr;
        auto it = state->named_results.find(*name);
        return it == state->named_results.end() ? nullptr : &it->second;
    }
    return current_result(rt);
}

// Runs the block once per row of the chosen result. A missing result or a missing block gives a
// void value.
Result<Value> call_records(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    Value const* chosen = chosen_result(rt, cx.args());
    if (!chosen)
        return Value();
    std::optional<Value> block = cx.take_block();
    if (!block)
        return Value();
    uint64_t id = TRY(capture_id(std::move(block), "records"));
    // The map is copied because the block can replace or drop the result that the pointer leads
    // to.
    Value map = *chosen;
    // One more count on the rows' box: the loop reads them where they lie.
    Value rows;
    if (Value const* found = map.map_find("rows"); found && found->is(ValueKind::Array))
        rows = *found;
    // Pushing the map makes it the current result inside the block, also when it was picked by
    // name and is not the innermost one.
    StackEntry result(rt, &InlineState::results, std::move(map));
    // The rows are still void when the map has no array under that key, and the loop then yields
    // empty text.
    if (rows.is_void())
        return Value::string("");
    // The span is taken before the value moves into the loop entry. The move passes on the box
    // that holds the items, so the span still points at them.
    std::span<Value const> items = rows.array_view();
    // The folded index starts as null and is built only when a field name first misses the exact
    // key.
    rt.topic<InlineState>().record_loops.push_back(RecordLoop { std::move(rows), nullptr });
    // Declared after the result entry, so it is destroyed first and the stacks unwind in the
    // reverse order of the pushes.
    struct PopLoop {
        Runtime& rt;
        ~PopLoop()
        {
            if (auto* state = rt.topic_if_made<InlineState>(); state && !state->record_loops.empty())
                state->record_loops.pop_back();
        }
    } pop_loop { rt };
    return run_block_loop(
        rt, id, items.size(),
        [&](size_t i) {
            // An item that is not a map is skipped before a row is pushed, which matches
            // run_block_loop not calling undo for it.
            if (!items[i].is(ValueKind::Map))
                return false;
            rt.topic<InlineState>().rows.push_back(items[i]);
            return true;
        },
        [&](size_t) {
            if (auto* state = rt.topic_if_made<InlineState>(); state && !state->rows.empty())
                state->rows.pop_back();
        });
}

// Gives the row of the innermost records loop, or null outside such a loop.
Value const* current_row(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<InlineState>();
    return state && !state->rows.empty() ? &state->rows.back() : nullptr;
}

// Only A to Z change. Other bytes, including those of multi-byte characters, pass through as they
// are.
std::string fold_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Builds the index once per loop and keeps it in the loop entry. It covers all the rows, because
// rows need not share the same keys.
FoldedColumns const& folded_columns(RecordLoop& loop)
{
    if (!loop.folded) {
        auto folded = std::make_unique<FoldedColumns>();
        for (Value const& row : loop.rows.array_view()) {
            if (!row.is(ValueKind::Map))
                continue;
            for (auto const& [key, value] : row.map_entries()) {
                std::string f = fold_ascii(key);
                // Once a folded name is ambiguous it stays so, and a later row cannot put it back
                // among the unique ones.
                if (folded->ambiguous.contains(f))
                    continue;
                auto [it, added] = folded->unique.try_emplace(f, key);
                // The same spelling in another row changes nothing. With "Name" in one row and
                // "NAME" in another, both fold to "name", which then moves from the unique names
                // to the ambiguous ones.
                if (!added && it->second != key) {
                    folded->unique.erase(it);
                    folded->ambiguous.emplace(std::move(f), true);
                }
            }
        }
        loop.folded = std::move(folded);
    }
    return *loop.folded;
}

// `field` inside a record loop: the exact key, else the loop's folded index, which falls back to
// the scan only for a name that the rows spell in more than one way.
Value loop_field_value(Runtime& rt, EvaluatedArgs args)
{
    // There must be a current row, since the last one is read without a test. call_global checks
    // that before it calls.
    auto& state = rt.topic<InlineState>();
    Value const& row = state.rows.back();
    std::string rendered;
    std::string_view name = field_arg_name(args, rendered);
    if (Value const* exact = row.map_find(name))
        return *exact;
    // Loops and rows pair up one to one while a block runs. If the counts differ, the last index
    // may belong to other rows, so the row itself is scanned.
    if (state.record_loops.empty() || state.record_loops.size() != state.rows.size())
        return inline_row_field_value(row, name);
    FoldedColumns const& folded = folded_columns(state.record_loops.back());
    std::string f = fold_ascii(name);
    if (auto it = folded.unique.find(f); it != folded.unique.end()) {
        // The index knows the spelling used somewhere in the loop, but this row may lack that
        // column, and the value is then void.
        Value const* found = row.map_find(it->second);
        return found ? *found : Value();
    }
    if (folded.ambiguous.contains(f))
        return inline_row_field_value(row, name);
    // No row of the loop has the name in any letter case, so a scan could not find it either.
    return Value();
}

Result<Value> call_records_map(CallContext& cx)
{
    Value const* chosen = chosen_result(cx.runtime(), cx.args());
    // A missing result gives an empty map here, where call_records gives void.
    if (!chosen)
        return Value::map();
    return records_map_from_inline_result(cx.args(), chosen);
}

Result<Value> call_field_names(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    std::optional<Value> block = cx.take_block();
    // Without a block the call returns the names as a value. With one it loops over them, as the
    // rest of the function does.
    if (!block)
        return current_inline_result_value(current_result(rt), "field_names");
    uint64_t id = TRY(capture_id(std::move(block), "field_names"));
    Value const* result = current_result(rt);
    if (!result)
        return Value();
    // The names, and the row below, are copied before the loop, so the block may change the state
    // without disturbing them.
    std::vector<std::string> names = inline_result_column_name_strings(result);
    std::optional<Value> row;
    // Inside a records loop each name comes with its value in the current row. Elsewhere the value
    // is void.
    if (Value const* top = current_row(rt))
        row = *top;
    ThreadVarSaves saves(rt);
    return run_block_loop(
        rt, id, names.size(),
        [&](size_t i) {
            Value value = row ? inline_row_field_value(*row, names[i]) : Value();
            saves.set("field_name", Value::string(names[i]));
            saves.set("fieldname", Value::string(names[i]));
            saves.set("field_value", value);
            // Both spellings get the same value. It is moved only in this last use, after the copy
            // above.
            saves.set("fieldvalue", std::move(value));
            return true;
        },
        [&](size_t) { saves.restore(); });
}

// Each entry is a list of (variable names, value) in the order they are set.
using VarNames = std::span<std::string_view const>;
using LoopEntry = std::vector<std::pair<VarNames, Value>>;

Result<Value> run_listing(Runtime& rt, std::optional<Value> block, std::string_view loop_name,
    std::vector<LoopEntry> const& entries, Value list)
{
    // Without a block the whole list is the answer and the entries go unused.
    if (!block)
        return list;
    uint64_t id = TRY(capture_id(std::move(block), loop_name));
    ThreadVarSaves saves(rt);
    return run_block_loop(
        rt, id, entries.size(),
        [&](size_t i) {
            // Each value is stored under every spelling in its group, and the saves put all of
            // them back after the run.
            for (auto const& [names, value] : entries[i])
                for (auto name : names)
                    saves.set(name, value);
            return true;
        },
        [&](size_t) { saves.restore(); });
}

// Tries the key as written and then in its normalized form. When neither is present the text is
// empty.
std::string map_string(Value const& map, std::string_view key)
{
    if (Value const* v = map.map_find(key))
        return render(*v);
    if (Value const* v = map.map_find(normalize_inline_arg_name(key)))
        return render(*v);
    return {};
}

// Anything but an array gives an empty list, and elements that are not maps are dropped.
std::vector<Value> map_elements(Value const& list)
{
    std::vector<Value> out;
    if (list.is(ValueKind::Array))
        for (Value const& item : list.array_view())
            if (item.is(ValueKind::Map))
                out.push_back(item);
    return out;
}

// Prefers the parameters that the result lists itself. Only when it has none are they rebuilt from
// the action parameters.
std::vector<Value> search_param_maps(Value const* map)
{
    std::vector<Value> found = map_elements(current_inline_result_value(map, "search_params"));
    if (!found.empty())
        return found;
    for (auto& [name, value] : action_param_candidates(map)) {
        // Leading white space is passed over just for the dash test; the field entry below keeps
        // the name as it was given.
        std::string_view lead = name;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t' || lead.front() == '\n' || lead.front() == '\r'))
            lead.remove_prefix(1);
        // Names that start with a dash are left out. Given "-table" and "city", only "city"
        // becomes an entry, with its value and the operator "bw".
        if (lead.starts_with("-"))
            continue;
        ValueMap entry;
        entry.emplace("field", Value::string(name));
        entry.emplace("value", std::move(value));
        entry.emplace("operator", Value::string("bw"));
        found.push_back(Value::map(std::move(entry)));
    }
    return found;
}

Result<Value> call_search_arguments(CallContext& cx)
{
    std::vector<Value> maps = search_param_maps(current_result(cx.runtime()));
    std::vector<LoopEntry> entries;
    for (Value const& m : maps) {
        // The value keeps its own type, while the field and operator are rendered as text. A
        // missing value is void.
        Value const* v = m.map_find("value");
        entries.push_back({ { SEARCH_FIELD, Value::string(map_string(m, "field")) },
            { SEARCH_VALUE, v ? *v : Value() },
            { SEARCH_OPERATOR, Value::string(map_string(m, "operator")) } });
    }
    // The entries hold their own values by now, so the maps can be moved into the list that a call
    // without a block returns.
    return run_listing(cx.runtime(), cx.take_block(), "search_arguments", entries, Value::array(std::move(maps)));
}

// Works like call_search_arguments, but there is no second source: a result without sort
// parameters gives an empty list.
Result<Value> call_sort_arguments(CallContext& cx)
{
    std::vector<Value> maps = map_elements(current_inline_result_value(current_result(cx.runtime()), "sort_params"));
    std::vector<LoopEntry> entries;
    for (Value const& m : maps)
        entries.push_back({ { SORT_FIELD, Value::string(map_string(m, "field")) },
            { SORT_ORDER, Value::string(map_string(m, "order")) } });
    return run_listing(cx.runtime(), cx.take_block(), "sort_arguments", entries, Value::array(std::move(maps)));
}

// Builds two forms of the same names: loop entries for a call with a block and a plain array for
// one without.
Result<Value> run_name_listing(CallContext& cx, std::string_view loop_name, VarNames vars, std::vector<std::string> const& names)
{
    std::vector<LoopEntry> entries;
    ValueList list;
    for (auto const& n : names) {
        entries.push_back({ { vars, Value::string(n) } });
        list.push_back(Value::string(n));
    }
    return run_listing(cx.runtime(), cx.take_block(), loop_name, entries, Value::array(std::move(list)));
}

// The names come from the configured data sources, so no current result is needed.
Result<Value> call_database_names(CallContext& cx)
{
    db::Dbal* dbal = TRY(db::dbal_of(cx.runtime().dbal));
    return run_name_listing(cx, "database_names", DATABASE_NAME,
        dbal->datasource_names());
}

bool equal_lowered(std::string_view a, std::string_view b)
{
    // Lengths are compared first, so only names of equal length are normalized.
    return a.size() == b.size() && names::normalize(a) == names::normalize(b);
}

// Takes the table names from the current result when it fits the wanted database, and otherwise
// asks the data source.
Result<Value> call_database_table_names(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    std::string wanted = first_arg(cx) ? render(*first_arg(cx)) : std::string();
    std::vector<std::string> tables;
    bool from_result = false;
    if (Value const* result = current_result(rt)) {
        std::string have = render(current_inline_result_value(result, "database_name"));
        // The result is used when it names no database, when the caller named none, or when the
        // two names match apart from normalization.
        if (have.empty() || wanted.empty() || equal_lowered(have, wanted)) {
            Value names = TRY(inline_result_reader_value(ResultReader::TableNames, {}, result, {}));
            for (Value const& n : names.array_view())
                tables.push_back(render(n));
            // A result without table names does not count as an answer, so the data source is
            // still asked below.
            from_result = !tables.empty();
        }
    }
    if (!from_result) {
        tables.clear();
        // With no fitting result and no name given, the list stays empty and the call does not
        // fail.
        if (!wanted.empty()) {
            db::Dbal* dbal = TRY(db::dbal_of(rt.dbal));
            tables = TRY(dbal->datasource_table_names(wanted));
        }
    }
    // Sets only the first two spellings. The third is still readable, because thread_item tries
    // the whole group whichever spelling is asked for.
    return run_name_listing(cx, "database_tableNames", VarNames(TABLE_NAME).first(2),
        tables);
}

// The first spelling that is set wins. Outside a listing loop there is normally none, and the
// answer is empty text.
Value thread_item(Runtime const& rt, std::span<std::string_view const> names)
{
    for (auto name : names)
        if (auto it = rt.thread_vars.find(name); it != rt.thread_vars.end())
            return it->second;
    return Value::string("");
}

// ==== Whole results ====

Result<Value> run_with_result(Runtime& rt, std::optional<Value> block, std::string_view name, Value map)
{
    // The block is captured before the push, so a failed capture leaves the stack untouched. The
    // entry then lasts until the block has run.
    uint64_t id = TRY(capture_id(std::move(block), name));
    StackEntry entry(rt, &InlineState::results, std::move(map));
    return invoke_capture(rt, id, {}, PROPAGATE_RETURN);
}

Result<Value> call_resultset(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    Value const* current = current_result(rt);
    if (!current)
        return Value();
    // Only the first unnamed argument matters. A number below 1 gives void, while 1, a larger
    // number or a non-integer selects the current result.
    for (auto const& arg : cx.args()) {
        if (arg.name)
            continue;
        if (auto n = as_integer(arg.value); n && *n < 1)
            return Value();
        break;
    }
    Value map = *current;
    std::optional<Value> block = cx.take_block();
    if (!block)
        return map;
    // The current result is pushed again as a copy, so it stays current throughout the block.
    return run_with_result(rt, std::move(block), "resultset", std::move(map));
}

Result<Value> call_inline_result_current(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    std::optional<std::string> name = inline_name_arg(cx.args());
    Value map;
    bool given = !cx.args().empty();
    // With arguments present the first one must be a map. The current result is used only when
    // there are none.
    if (given) {
        Value const& first = cx.args()[0].value;
        if (!first.is(ValueKind::Map))
            return TanvoError(
                fmt::format("inline_result_current requires an inline result map, got {}", first.type_name()));
        map = first;
    } else if (Value const* current = current_result(rt)) {
        map = *current;
    } else {
        return Value();
    }
    // Unlike the lookups above, this creates the state when there is none yet, since a name or a
    // last result may have to be stored.
    auto& state = rt.topic<InlineState>();
    register_named_result(state, name, map);
    std::optional<Value> block = cx.take_block();
    if (!block) {
        // Only a map passed in without a block becomes the last result. With a block it is current
        // just while the block runs.
        if (given)
            state.last_result = map;
        return map;
    }
    return run_with_result(rt, std::move(block), "inline_result_current", std::move(map));
}

// Both calls report the handle limit and whether pooling is on; the statistics add the numbers of
// data sources and idle connections.
Result<Value> pool_value(Runtime& rt, bool stats)
{
    db::Dbal* dbal = TRY(db::dbal_of(rt.dbal));
    if (!stats)
        return dbal_pool_config_value(dbal->max_handles(), dbal->pool_enabled());
    return dbal_pool_stats_value(dbal->max_handles(), dbal->datasource_count(), dbal->idle_connections(),
        dbal->pool_enabled());
}

// Both serializing and deserializing pass this limit on, so a result meets the same bound in each
// direction.
constexpr size_t RESULT_ROW_LIMIT = 1024;

// A rows list that a script grew with insert is a collection object: its items are the rows.
void plain_rows(Value& map)
{
    if (!map.is(ValueKind::Map))
        return;
    // Ordinary arrays yield no collection parts and stay as they are.
    if (Value const* rows = map.map_find("rows"))
        if (auto parts = collection_object_parts(*rows))
            map.map_insert_or_assign("rows", Value::array(std::move(parts->items)));
}

Result<Value> call_result_serialize(CallContext& cx, std::string_view name, std::string_view description)
{
    Value map;
    // An argument takes precedence over the current result. One of the wrong type is an error and
    // does not fall back.
    if (!cx.args().empty()) {
        Value const& first = cx.args()[0].value;
        if (!first.is(ValueKind::Map))
            return TanvoError(fmt::format("{} requires a {}, got {}", name, description, first.type_name()));
        map = first;
    } else if (Value const* current = current_result(cx.runtime())) {
        map = *current;
    } else {
        return TanvoError(fmt::format("{} requires a {}", name, description));
    }
    // This has to come before the conversion, so that a collection object's items arrive there as
    // a plain array.
    plain_rows(map);
    Value checked = TRY(db::db_result_map_from_value(std::move(map), RESULT_ROW_LIMIT));
    return value_graph::serialize(checked);
}

Result<Value> call_result_deserialize(CallContext& cx, std::string_view name)
{
    if (cx.args().empty())
        return TanvoError(fmt::format("{} requires a value graph", name));
    // The value read back goes through the same two steps as in call_result_serialize, so the
    // caller gets a result map and not just any value.
    Value read = TRY(value_graph::deserialize(cx.args()[0].value));
    plain_rows(read);
    return db::db_result_map_from_value(std::move(read), RESULT_ROW_LIMIT);
}

// ==== The rows ====

enum class Row : uint8_t {
    Inline, InlineContext, ResultKey, ActionParam, KeyfieldValue, RealName, DatasourceKind, PoolConfigure,
    Datasource, ResultsetCount, Records, RecordsMap, FieldNames, SearchArguments, SortArguments, DatabaseNames,
    DatabaseTableNames, Resultset, InlineResultCurrent, Serialize, Deserialize, ThreadItem, Field, FieldName,
    Reader, PoolConfig, PoolStats, ContextCurrent, TransactionAction, TransactionIs,
};

// The views and the span own nothing. Since the table lasts as long as the program, they must
// point at string literals or static arrays.
struct RowEntry {
    Row row;
    std::string_view detail = {};  // the result key, the data-source kind, a name for messages
    std::string_view extra = {};   // the serialization wording
    uint8_t code = 0;              // the reader, or the transaction action
    std::span<std::string_view const> items = {};  // the thread variables an item reads
};



using RowTable = std::unordered_map<std::string_view, RowEntry>;

// The reader's name with underscores, and again run together.
void add_reader(RowTable& t, std::string_view name, ResultReader reader)
{
    // Each string has its own allocation, because growing the vector would otherwise move short
    // strings together with their characters and leave the table's keys dangling.
    static std::vector<std::unique_ptr<std::string>> joined;  // keys outlive the table's build
    t.emplace(name, RowEntry { Row::Reader, {}, {}, uint8_t(reader) });
    std::string together;
    for (char c : name)
        if (c != '_')
            together += c;
    joined.push_back(std::make_unique<std::string>(std::move(together)));
    // For example, "inline_result_row_count" is also entered as "inlineresultrowcount". The key is
    // a view of the stored string, not of the local one.
    t.emplace(*joined.back(), RowEntry { Row::Reader, {}, {}, uint8_t(reader) });
}

RowTable const& row_table()
{
    // Built on the first call and constant afterwards. emplace keeps the existing entry, so the
    // first use of a name would win over a later one.
    static RowTable const table = [] {
        RowTable t;
        t.emplace("inline", RowEntry { Row::Inline });
        for (auto name : { "inline_context", "inlinecontext", "database_inline", "databaseinline" })
            t.emplace(name, RowEntry { Row::InlineContext });
        struct Key {
            std::initializer_list<std::string_view> names;
            std::string_view key;
        };
        // Each line pairs the accepted spellings with the one key that is read from the result, so
        // "layoutname" and "tablename" both read "table_name".
        for (Key const& key : std::initializer_list<Key> {
                 { { "found_count", "foundcount" }, "found_count" },
                 { { "shown_count", "showncount" }, "shown_count" },
                 { { "shown_first", "shownfirst" }, "shown_first" },
                 { { "shown_last", "shownlast" }, "shown_last" },
                 { { "affected_count", "affectedcount" }, "affected_count" },
                 { { "records_array", "recordsarray", "rows_array", "rowsarray" }, "records_array" },
                 { { "action_params", "actionparams" }, "action_params" },
                 { { "action_statement", "actionstatement" }, "action_statement" },
                 { { "database_name", "databasename" }, "database_name" },
                 { { "table_name", "tablename", "layout_name", "layoutname" }, "table_name" },
                 { { "keyfield_name", "keyfieldname", "keycolumn_name", "keycolumnname" }, "keyfield_name" },
                 { { "maxrecords_value", "maxrecordsvalue" }, "maxrecords_value" },
                 { { "skiprecords_value", "skiprecordsvalue" }, "skiprecords_value" },
             }) {
            for (auto name : key.names)
                t.emplace(name, RowEntry { Row::ResultKey, key.key });
        }
        for (auto name : { "action_param", "actionparam" })
            t.emplace(name, RowEntry { Row::ActionParam });
        for (auto name : { "keyfield_value", "keyfieldvalue", "keycolumn_value", "keycolumnvalue" })
            t.emplace(name, RowEntry { Row::KeyfieldValue });
        for (auto name : { "database_realname", "databaserealname" })
            t.emplace(name, RowEntry { Row::RealName });
        // The last field is the kind that call_global passes on to be compared with the data
        // source, so these six names share one handler.
        t.emplace("rorar_datasourceismysql", RowEntry { Row::DatasourceKind, "mysql" });
        t.emplace("rorar_datasourceispostgresql", RowEntry { Row::DatasourceKind, "postgres" });
        t.emplace("rorar_datasourceissqlite", RowEntry { Row::DatasourceKind, "sqlite" });
        t.emplace("rorar_datasourceissqlserver", RowEntry { Row::DatasourceKind, "sqlserver" });
        t.emplace("rorar_datasourceisoracle", RowEntry { Row::DatasourceKind, "oracle" });
        t.emplace("rorar_datasourceissybase", RowEntry { Row::DatasourceKind, "sybase" });
        for (auto name : { "db_pool_configure", "dbpoolconfigure" })
            t.emplace(name, RowEntry { Row::PoolConfigure });
        for (auto name : { "db_datasource", "dbdatasource", "db_datasource_metadata", "dbdatasourcemetadata" })
            t.emplace(name, RowEntry { Row::Datasource });
        for (auto name : { "resultset_count", "resultsetcount" })
            t.emplace(name, RowEntry { Row::ResultsetCount });
        struct Named {
            std::initializer_list<std::string_view> names;
            Row row;
        };
        // These names need only a handler. Spellings in one group behave alike, because the entry
        // records no trace of which was used.
        for (Named const& named : std::initializer_list<Named> {
                 { { "records", "record", "rows" }, Row::Records },
                 { { "records_map", "recordsmap" }, Row::RecordsMap },
                 { { "field_names", "fieldnames", "column_names", "columnnames" }, Row::FieldNames },
                 { { "search_arguments", "searcharguments" }, Row::SearchArguments },
                 { { "sort_arguments", "sortarguments" }, Row::SortArguments },
                 { { "database_names", "databasenames" }, Row::DatabaseNames },
                 { { "database_table_names", "database_tablenames", "databasetablenames" }, Row::DatabaseTableNames },
                 { { "resultset" }, Row::Resultset },
                 { { "inline_result_current", "inlineresultcurrent", "inline_current_result", "inlinecurrentresult" },
                     Row::InlineResultCurrent },
                 { { "field", "column" }, Row::Field },
                 { { "field_name", "fieldname", "column_name", "columnname" }, Row::FieldName },
                 { { "db_pool_config", "dbpoolconfig" }, Row::PoolConfig },
                 { { "db_pool_stats", "dbpoolstats" }, Row::PoolStats },
                 { { "inline_context_current", "inlinecontextcurrent" }, Row::ContextCurrent },
                 { { "inline_transaction_action", "inlinetransactionaction" }, Row::TransactionAction },
             }) {
            for (auto name : named.names)
                t.emplace(name, RowEntry { named.row });
        }
        // The underscore spelling is stored for error messages, so they read the same whichever
        // spelling the script used.
        for (auto name : { "db_result_serialize", "dbresultserialize" })
            t.emplace(name, RowEntry { Row::Serialize, "db_result_serialize", "DB result map" });
        for (auto name : { "inline_result_serialize", "inlineresultserialize" })
            t.emplace(name, RowEntry { Row::Serialize, "inline_result_serialize", "inline result map" });
        for (auto name : { "db_result_deserialize", "dbresultdeserialize" })
            t.emplace(name, RowEntry { Row::Deserialize, "db_result_deserialize" });
        for (auto name : { "inline_result_deserialize", "inlineresultdeserialize" })
            t.emplace(name, RowEntry { Row::Deserialize, "inline_result_deserialize" });
        // Every spelling carries its whole group. Reading "databasetable_nameitem" therefore finds
        // a value that the loop set as "database_tablenameitem".
        for (auto vars : { std::span<std::string_view const>(SEARCH_FIELD), std::span<std::string_view const>(SEARCH_VALUE),
                 std::span<std::string_view const>(SEARCH_OPERATOR), std::span<std::string_view const>(SORT_FIELD),
                 std::span<std::string_view const>(SORT_ORDER), std::span<std::string_view const>(DATABASE_NAME),
                 std::span<std::string_view const>(TABLE_NAME) })
            for (auto name : vars)
                t.emplace(name, RowEntry { Row::ThreadItem, {}, {}, 0, vars });
        using R = ResultReader;
        // Several names may share a reader. Only underscore forms are listed, as add_reader
        // derives the joined ones.
        for (auto [name, reader] : std::initializer_list<std::pair<std::string_view, R>> {
                 { "inline_result_row_count", R::RowCount }, { "inline_result_found_count", R::FoundCount },
                 { "inline_result_affected_rows", R::AffectedRows }, { "inline_result_affected_count", R::AffectedCount },
                 { "inline_result_last_insert_id", R::LastInsertId }, { "inline_result_warning_count", R::WarningCount },
                 { "inline_result_status_flags", R::StatusFlags }, { "inline_result_info", R::Info },
                 { "inline_result_rows", R::Rows }, { "inline_result_first_row", R::FirstRow },
                 { "inline_result_row", R::Row }, { "inline_result_cell", R::Cell },
                 { "inline_result_cell_value", R::Cell }, { "inline_result_column", R::ColumnValues },
                 { "inline_result_column_values", R::ColumnValues }, { "inline_result_column_names", R::ColumnNames },
                 { "inline_result_schema_names", R::SchemaNames }, { "inline_result_table_names", R::TableNames },
                 { "inline_result_layout_names", R::LayoutNames },
                 { "inline_result_qualified_column_names", R::QualifiedColumnNames },
                 { "inline_result_columns_by_table", R::ColumnsByTable },
                 { "inline_result_columns_by_layout", R::ColumnsByLayout },
                 { "inline_result_columns_by_schema_table", R::ColumnsBySchemaTable },
                 { "inline_result_columns_by_schema_layout", R::ColumnsBySchemaLayout },
                 { "inline_result_transaction_status", R::TransactionStatus },
                 { "inline_result_in_transaction", R::InTransaction },
                 { "inline_result_transaction_active", R::InTransaction },
                 { "inline_result_transaction_open", R::InTransaction },
                 { "inline_result_autocommit_enabled", R::AutocommitEnabled },
                 { "inline_result_autocommit_disabled", R::AutocommitDisabled },
                 { "inline_result_transaction_autocommit_disabled", R::AutocommitDisabled },
                 { "inline_result_transaction_is_autocommit_disabled", R::AutocommitDisabled },
                 { "inline_result_session_reusable", R::SessionReusable },
                 { "inline_result_allows_reuse", R::SessionReusable },
                 { "db_result_session_reusable", R::SessionReusable },
                 { "db_result_allows_reuse", R::SessionReusable },
                 { "inline_result_column_count", R::ColumnCount },
             })
            add_reader(t, name, reader);
        struct Predicate {
            std::initializer_list<std::string_view> names;
            db::TransactionAction action;
        };
        // The action goes into the entry's code byte, and the first spelling, the one with
        // underscores, into its detail.
        for (Predicate const& p : std::initializer_list<Predicate> {
                 { { "inline_transaction_is_begin", "inlinetransactionisbegin" }, db::TransactionAction::Begin },
                 { { "inline_transaction_is_commit", "inlinetransactioniscommit" }, db::TransactionAction::Commit },
                 { { "inline_transaction_is_rollback", "inlinetransactionisrollback" },
                     db::TransactionAction::Rollback },
             })
            for (auto name : p.names)
                t.emplace(name, RowEntry { Row::TransactionIs, *p.names.begin(), {}, uint8_t(p.action) });
        return t;
    }();
    return table;
}

// The names besides the "db" and "inline" prefixes, sorted.
constexpr std::array<std::string_view, 90> CLAIMED = {
    "action_param", "action_params", "action_statement", "actionparam", "actionparams", "actionstatement",
    "affected_count", "affectedcount", "column", "column_name", "column_names", "columnname", "columnnames",
    "database_inline", "database_name", "database_nameitem", "database_names", "database_realname",
    "database_table_names", "database_tablenameitem", "database_tablenames", "databaseinline", "databasename",
    "databasenameitem", "databasenames", "databaserealname", "databasetable_nameitem", "databasetablenameitem",
    "databasetablenames", "field", "field_name", "field_names", "fieldname", "fieldnames", "found_count",
    "foundcount", "keycolumn_name", "keycolumn_value", "keycolumnname", "keycolumnvalue", "keyfield_name",
    "keyfield_value", "keyfieldname", "keyfieldvalue", "layout_name", "layoutname", "maxrecords_value",
    "maxrecordsvalue", "record", "records", "records_array", "records_map", "recordsarray", "recordsmap",
    "resultset", "resultset_count", "resultsetcount", "rorar_datasourceismysql", "rorar_datasourceisoracle",
    "rorar_datasourceispostgresql", "rorar_datasourceissqlite", "rorar_datasourceissqlserver",
    "rorar_datasourceissybase", "rows", "rows_array", "rowsarray", "search_arguments", "search_fielditem",
    "search_operatoritem", "search_valueitem", "searcharguments", "searchfielditem", "searchoperatoritem",
    "searchvalueitem", "shown_count", "shown_first", "shown_last", "showncount", "shownfirst", "shownlast",
    "skiprecords_value", "skiprecordsvalue", "sort_arguments", "sort_fielditem", "sort_orderitem",
    "sortarguments", "sortfielditem", "sortorderitem", "table_name", "tablename",
};
// The binary search below needs this order, so a name put in the wrong place stops the build. So
// does a list shorter than the array's size, because the empty entries left at the end would break
// the order.
static_assert(std::ranges::is_sorted(CLAIMED));

}

// A name in the table is reached only if this accepts it. A new one without either prefix must
// therefore be added to the sorted list too.
bool handles_global(std::string_view name)
{
    return name.starts_with("db") || name.starts_with("inline") || std::ranges::binary_search(CLAIMED, name);
}

// An empty optional means that the name does not belong here, whereas a claimed name missing from
// the table is an error. "dbfoo" is claimed by its prefix and so gives the error.
std::optional<Result<Value>> call_global(CallContext& cx)
{
    std::string_view name = cx.normalized_name();
    if (!handles_global(name))
        return std::nullopt;
    auto const& table = row_table();
    auto it = table.find(name);
    if (it == table.end())
        return Result<Value>(TanvoError(fmt::format("unknown method `{}`", name)));
    Runtime& rt = cx.runtime();
    switch (it->second.row) {
    case Row::Inline:
        return call_inline(cx);
    case Row::InlineContext:
        return call_inline_context(cx);
    case Row::ResultKey:
        return Result<Value>(current_inline_result_value(current_result(rt), it->second.detail));
    case Row::ActionParam:
        return Result<Value>(inline_action_param_value(cx.args(), current_result(rt)));
    case Row::KeyfieldValue:
        return Result<Value>(current_inline_keyfield_value(current_result(rt)));
    case Row::RealName:
        return Result<Value>(database_real_name_value(dbal_if_any(rt), first_arg(cx)));
    case Row::DatasourceKind:
        return Result<Value>(rorar_datasource_kind_value(dbal_if_any(rt), first_arg(cx), it->second.detail));
    case Row::PoolConfigure:
        return pool_configure(cx);
    case Row::Datasource:
        return datasource_metadata(cx);
    case Row::ResultsetCount:
        // There is either one current result or none, so the count is 1 or 0.
        return Result<Value>(Value::small_integer(current_result(rt) ? 1 : 0));
    case Row::Records:
        return call_records(cx);
    case Row::RecordsMap:
        return call_records_map(cx);
    case Row::FieldNames:
        return call_field_names(cx);
    case Row::SearchArguments:
        return call_search_arguments(cx);
    case Row::SortArguments:
        return call_sort_arguments(cx);
    case Row::DatabaseNames:
        return call_database_names(cx);
    case Row::DatabaseTableNames:
        return call_database_table_names(cx);
    case Row::Resultset:
        return call_resultset(cx);
    case Row::InlineResultCurrent:
        return call_inline_result_current(cx);
    case Row::Serialize:
        return call_result_serialize(cx, it->second.detail, it->second.extra);
    case Row::Deserialize:
        return call_result_deserialize(cx, it->second.detail);
    case Row::ThreadItem:
        return Result<Value>(thread_item(rt, it->second.items));
    case Row::Field:
        // Inside a records loop the field comes from the current row; elsewhere it is read from
        // the current result.
        if (current_row(rt))
            return Result<Value>(loop_field_value(rt, cx.args()));
        return Result<Value>(inline_field_value(cx.args(), current_result(rt), nullptr));
    case Row::FieldName:
        return Result<Value>(inline_field_name_value(cx.args(), current_result(rt)));
    case Row::Reader:
        // The code byte turns back into the reader that add_reader stored, and the name is passed
        // on as the script's normalized spelling.
        return inline_result_reader_value(ResultReader(it->second.code), cx.args(), current_result(rt), name);
    case Row::PoolConfig:
    case Row::PoolStats:
        return pool_value(rt, it->second.row == Row::PoolStats);
    case Row::ContextCurrent:
        // Outside an inline block this describes a default request.
        return Result<Value>(inline_request_value(inherited_request(rt)));
    case Row::TransactionAction:
        return inline_transaction_action_value(cx.args(), inherited_request(rt));
    case Row::TransactionIs:
        // The code byte holds the action to test for, and the detail the name with underscores.
        return inline_transaction_predicate_value(cx.args(), inherited_request(rt),
            db::TransactionAction(it->second.code), it->second.detail);
    }
    // Each enumerator has a case that returns, so this is reached only with a value outside the
    // enumeration.
    return std::nullopt;
}

}
