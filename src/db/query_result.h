// The result of a database request: rows, column descriptions and the OK packet's counters.
#pragma once

#include "error.h"
#include "value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::db {

// One column definition as MySQL sends it.
struct QueryColumn {
    std::string name;
    std::string schema;
    std::string table;
    std::string original_table;
    std::string original_name;
    uint32_t column_length = 0;
    uint16_t flags = 0;
    uint16_t charset = 0;  // 63 is binary
    uint8_t column_type = 0;
    uint8_t decimals = 0;

    std::string_view effective_table() const { return table.empty() ? original_table : table; }
    bool is_binary() const { return charset == 63 || (flags & 128) != 0; }
    std::string qualified_name() const;
    Value into_value() const;
};

std::string_view mysql_column_type_name(uint8_t column_type);
std::string_view mysql_type_family(QueryColumn const&);

struct QueryResult {
    std::vector<ValueMap> rows;
    std::vector<QueryColumn> columns;
    std::optional<std::string> last_insert_id;
    std::optional<std::string> info;
    uint64_t affected_rows = 0;
    uint16_t status_flags = 0;  // 0x0001 in transaction, 0x0002 autocommit
    uint16_t warning_count = 0;

    std::map<std::string, QueryColumn> columns_by_name() const;
    std::map<std::string, std::vector<std::string>> columns_by_table() const;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> columns_by_schema_table() const;
    Value into_value() &&;
};

// A stored result read back: the value's own map once it holds a rows array of at most
// `row_limit` maps.
Result<Value> db_result_map_from_value(Value value, size_t row_limit);
Result<std::vector<Value>> db_result_row_maps_from_value(Value value, size_t row_limit);

}
