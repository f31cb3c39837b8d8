// The readers of inline results: free functions over a result map given as the first argument
// or the current result (`current` is a Map value or null).
#pragma once

#include "db/request.h"
#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::runtime::dbal {

struct MapArg {
    Value const* map;
    size_t next;  // the index of the first argument after the map
};
Result<MapArg> inline_result_map_arg(EvaluatedArgs, std::string_view name, Value const* current);

enum class ResultReader : uint8_t {
    RowCount, FoundCount, AffectedRows, AffectedCount, LastInsertId, WarningCount, StatusFlags, Info, Rows,
    FirstRow, Row, Cell, ColumnValues, ColumnNames, SchemaNames, TableNames, LayoutNames,
    QualifiedColumnNames, ColumnsByTable, ColumnsByLayout, ColumnsBySchemaTable, ColumnsBySchemaLayout,
    TransactionStatus, InTransaction, AutocommitEnabled, AutocommitDisabled, SessionReusable, ColumnCount,
};
// The name in messages; the session-reusable reader takes the name it was called by.
std::string_view result_reader_name(ResultReader);
Result<Value> inline_result_reader_value(ResultReader, EvaluatedArgs, Value const* current,
    std::string_view called_name);

uint64_t inline_result_column_count(Value const& map);
std::optional<std::string> inline_result_column_name_at(Value const& map, uint64_t position);
std::vector<std::string> inline_result_column_name_strings(Value const* map);

// A row's value under the exact key, else the first key equal to it ignoring ASCII case.
Value const* inline_row_field_find(Value const& row, std::string_view name);
Value inline_row_field_value(Value const& row, std::string_view name);
// The column that `field` names: the first positional argument or the one named field or name.
std::string_view field_arg_name(EvaluatedArgs, std::string& storage);
Value inline_field_value(EvaluatedArgs, Value const* map, Value const* row);
Value inline_field_name_value(EvaluatedArgs, Value const* map);
Value records_map_from_inline_result(EvaluatedArgs, Value const* map);

Value inline_request_value(db::InlineRequest const&);
Result<Value> inline_transaction_action_value(EvaluatedArgs, db::InlineRequest const&);
Result<Value> inline_transaction_predicate_value(EvaluatedArgs, db::InlineRequest const&, db::TransactionAction wanted,
    std::string_view name);

Value dbal_pool_config_value(uint64_t max_handles, bool enabled);
Value dbal_pool_stats_value(uint64_t max_handles, uint64_t datasource_count, uint64_t pooled, bool enabled);

}
