#include "runtime/dbal/dbal_globals.h"

#include "db/dbal.h"
#include "runtime/control/captures.h"
#include "runtime/dbal/inline_args.h"
#include "runtime/dbal/inline_state.h"
#include "runtime/dbal/inline_values.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unordered_map>

namespace tanvo::runtime::dbal {

namespace {

db::InlineRequest inherited_request(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<InlineState>();
    if (state && !state->requests.empty())
        return state->requests.back();
    return {};
}

Value const* current_result(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<InlineState>();
    return state ? state->current_result() : nullptr;
}

db::Dbal const* dbal_if_any(Runtime& rt)
{
    auto dbal = db::dbal_of(rt.dbal);
    return dbal.is_error() ? nullptr : dbal.value();
}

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

Result<Value> call_inline(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    db::InlineRequest request = inherited_request(rt);
    TRY(apply_inline_args(request, cx.args()));
    std::optional<Value> block = cx.take_block();

    db::Dbal* dbal = TRY(db::dbal_of(rt.dbal));
    auto outcome = dbal->execute_inline(request);
    Value map;
    if (outcome.is_error()) {
        if (!block)
            return outcome.release_error();
        TanvoError error = outcome.release_error();
        map = inline_result_map(db::QueryResult {}, request, &error);
    } else {
        map = inline_result_map(std::move(outcome.value()), request, nullptr);
    }

    rt.thread_vars.insert_or_assign("__updated_count__", current_inline_result_value(&map, "affected_count"));
    auto& state = rt.topic<InlineState>();
    register_named_result(state, request.inline_name, map);
    state.last_result = map;
    if (!block)
        return map;

    uint64_t id = TRY(capture_id(std::move(block), "inline"));
    InlineFrame frame(rt, std::move(request), std::move(map));
    return invoke_capture(rt, id, {}, PROPAGATE_RETURN);
}

Result<Value> call_inline_context(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    db::InlineRequest request = inherited_request(rt);
    TRY(apply_inline_args(request, cx.args()));
    uint64_t id = TRY(capture_id(cx.take_block(), "inline_context"));
    InlineFrame frame(rt, std::move(request), std::nullopt);
    return invoke_capture(rt, id, {}, PROPAGATE_RETURN);
}

Value const* first_arg(CallContext const& cx) { return cx.arg(0); }

Result<Value> pool_configure(CallContext& cx)
{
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
    Value const* first = first_arg(cx);
    if (!first)
        return TanvoError("db_datasource requires a datasource name");
    db::Dbal* dbal = TRY(db::dbal_of(cx.runtime().dbal));
    db::DataSource const* source = dbal->datasource(render(*first));
    if (!source)
        return Value::null();
    return source->metadata_value();
}

// ==== The rows ====

enum class Row : uint8_t {
    Inline, InlineContext, ResultKey, ActionParam, KeyfieldValue, RealName, DatasourceKind, PoolConfigure,
    Datasource, ResultsetCount,
};

struct RowEntry {
    Row row;
    std::string_view detail = {};  // the result key, or the data-source kind
};

using RowTable = std::unordered_map<std::string_view, RowEntry>;

RowTable const& row_table()
{
    static RowTable const table = [] {
        RowTable t;
        t.emplace("inline", RowEntry { Row::Inline });
        for (auto name : { "inline_context", "inlinecontext", "database_inline", "databaseinline" })
            t.emplace(name, RowEntry { Row::InlineContext });
        struct Key {
            std::initializer_list<std::string_view> names;
            std::string_view key;
        };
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
static_assert(std::ranges::is_sorted(CLAIMED));

}

bool handles_global(std::string_view name)
{
    return name.starts_with("db") || name.starts_with("inline") || std::ranges::binary_search(CLAIMED, name);
}

std::optional<Result<Value>> call_global(CallContext& cx)
{
    std::string_view name = cx.normalized_name();
    if (!handles_global(name))
        return std::nullopt;
    auto const& table = row_table();
    auto it = table.find(name);
    // The other readers of results, records and transactions are not built yet.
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
        return Result<Value>(Value::small_integer(current_result(rt) ? 1 : 0));
    }
    return std::nullopt;
}

}
