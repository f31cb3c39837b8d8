// Inline requests as MySQL statements: identifiers quoted, values as bound parameters.
#pragma once

#include "db/request.h"
#include "error.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::db {

// The statement text with a `?` for each value, in order.
struct BoundSql {
    std::string text;
    std::vector<Value> values;
};

Result<BoundSql> build_mysql_sql(InlineRequest const&);
// The search condition, possibly empty; its values are appended to `values`.
Result<std::string> where_clause(InlineRequest const&, std::vector<Value>& values);
Result<std::string> search_clause(std::string_view field, Value const& value, std::string_view op,
    std::vector<Value>& values);
std::string apply_sorting(std::string statement, std::span<SortParam const>);
std::string apply_pagination(std::string statement, std::optional<uint64_t> max_records,
    std::optional<uint64_t> skip_records);
Result<std::string> key_clause(InlineRequest const&, std::vector<Value>& values);

std::string quote_ident(std::string_view name);
// A value as the server should receive it bound: null, integer, finite decimal or text.
Result<Value> bind_value(Value const&);
// A literal for text that comes from configuration, never from a script's values.
std::string sql_literal(Value const&);
// The LIKE pattern for a value, `!` escaping `!`, `%` and `_`, to pair with ESCAPE '!'.
std::string like_pattern(Value const&, std::string_view prefix, std::string_view suffix);

}
