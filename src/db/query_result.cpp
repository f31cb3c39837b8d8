// Query results and the result and column maps that scripts see.
#include "db/query_result.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace tanvo::db {

namespace {

// Pairs each bit of the 16-bit column flags with its script name. QueryColumn::into_value walks
// the table in order, so flag_names come out from the lowest bit up: flags of 33 give not_null,
// then unsigned.
constexpr std::pair<uint16_t, char const*> FLAG_NAMES[] = {
    { 1, "not_null" },
    { 2, "primary_key" },
    { 4, "unique_key" },
    { 8, "multiple_key" },
    { 16, "blob" },
    { 32, "unsigned" },
    { 64, "zerofill" },
    { 128, "binary" },
    { 256, "enum" },
    { 512, "auto_increment" },
    { 1024, "timestamp" },
    { 2048, "set" },
    { 4096, "no_default" },
    { 8192, "on_update_now" },
    { 16384, "part_key" },
    { 32768, "numeric" },
};

Value string_array(std::vector<std::string> const& texts)
{
    ValueList items;
    items.reserve(texts.size());
    for (auto const& text : texts)
        items.push_back(Value::string(text));
    return Value::array(std::move(items));
}

// Widening to i128 keeps values in the upper half of uint64_t positive.
Value integer(uint64_t n) { return Value::small_integer(i128(n)); }

}

// Maps the protocol's type byte to a name. Codes 0 and 246 share "decimal", and a code without a
// case, such as 14, becomes "unknown" instead of an error.
std::string_view mysql_column_type_name(uint8_t type)
{
    switch (type) {
    case 0: return "decimal";
    case 1: return "tinyint";
    case 2: return "smallint";
    case 3: return "int";
    case 4: return "float";
    case 5: return "double";
    case 6: return "null";
    case 7: return "timestamp";
    case 8: return "bigint";
    case 9: return "mediumint";
    case 10: return "date";
    case 11: return "time";
    case 12: return "datetime";
    case 13: return "year";
    case 15: return "varchar";
    case 245: return "json";
    case 246: return "decimal";
    case 247: return "enum";
    case 248: return "set";
    case 249: return "tiny_blob";
    case 250: return "medium_blob";
    case 251: return "long_blob";
    case 252: return "blob";
    case 253: return "var_string";
    case 254: return "string";
    case 255: return "geometry";
    default: return "unknown";
    }
}

// Groups the types more coarsely than mysql_column_type_name: float and double count as decimal,
// and year as integer.
std::string_view mysql_type_family(QueryColumn const& column)
{
    switch (column.column_type) {
    case 0: case 4: case 5: case 246: return "decimal";
    case 1: case 2: case 3: case 8: case 9: case 13: return "integer";
    case 6: return "null";
    case 7: case 10: case 11: case 12: return "temporal";
    // String and blob types share codes, so the code alone cannot tell text from bytes. Type 252
    // with charset 63 or the binary flag is "binary"; with another charset and no such flag it is
    // "text".
    case 15: case 249: case 250: case 251: case 252: case 253: case 254:
        return column.is_binary() ? "binary" : "text";
    case 245: return "json";
    case 247: return "enum";
    case 248: return "set";
    case 255: return "geometry";
    default: return "unknown";
    }
}

// Joins whichever parts are known, such as shop.orders.id, orders.id or id. A schema without a
// table is left out, because schema.id would read as a table name.
std::string QueryColumn::qualified_name() const
{
    auto table_name = effective_table();
    if (table_name.empty())
        return name;
    if (schema.empty())
        return fmt::format("{}.{}", table_name, name);
    return fmt::format("{}.{}.{}", schema, table_name, name);
}

Value QueryColumn::into_value() const
{
    ValueList flag_names;
    for (auto [bit, flag_name] : FLAG_NAMES)
        if (flags & bit)
            flag_names.push_back(Value::string(flag_name));
    ValueMap map;
    map["name"] = Value::string(name);
    map["schema"] = Value::string(schema);
    map["table"] = Value::string(table);
    map["original_table"] = Value::string(original_table);
    map["original_name"] = Value::string(original_name);
    map["column_type"] = integer(column_type);
    map["column_type_name"] = Value::string(mysql_column_type_name(column_type));
    map["type_family"] = Value::string(mysql_type_family(*this));
    map["flags"] = integer(flags);
    map["flag_names"] = Value::array(std::move(flag_names));
    // The flag set is "not null", so nullable is its inverse: a column with flags of 0 is reported
    // as nullable. The booleans here repeat what flag_names holds, sparing scripts a search
    // through the list.
    map["nullable"] = Value::boolean((flags & 1) == 0);
    map["unsigned"] = Value::boolean((flags & 32) != 0);
    map["primary_key"] = Value::boolean((flags & 2) != 0);
    map["auto_increment"] = Value::boolean((flags & 512) != 0);
    map["binary"] = Value::boolean(is_binary());
    map["charset"] = integer(charset);
    map["column_length"] = integer(column_length);
    map["decimals"] = integer(decimals);
    return Value::map(std::move(map));
}

// When a join yields two columns of the same name, the later one replaces the earlier. Both remain
// in the columns vector, so this map can be smaller than the column count.
std::map<std::string, QueryColumn> QueryResult::columns_by_name() const
{
    std::map<std::string, QueryColumn> by_name;
    for (auto const& column : columns)
        by_name.insert_or_assign(column.name, column);
    return by_name;
}

// Lists keep the result's column order, repeats included. Columns with no table name are left out,
// and tables of the same name in different schemas share one list; columns_by_schema_table keeps
// those apart.
std::map<std::string, std::vector<std::string>> QueryResult::columns_by_table() const
{
    std::map<std::string, std::vector<std::string>> by_table;
    for (auto const& column : columns)
        if (auto table_name = column.effective_table(); !table_name.empty())
            by_table[std::string(table_name)].push_back(column.name);
    return by_table;
}

// A column needs both a schema and a table name to appear here.
std::map<std::string, std::map<std::string, std::vector<std::string>>> QueryResult::columns_by_schema_table() const
{
    std::map<std::string, std::map<std::string, std::vector<std::string>>> by_schema;
    for (auto const& column : columns) {
        auto table_name = column.effective_table();
        if (!column.schema.empty() && !table_name.empty())
            by_schema[column.schema][std::string(table_name)].push_back(column.name);
    }
    return by_schema;
}

// Must be called on an rvalue because it moves the rows out; the columns are copied. Afterwards
// the object's row maps should not be read.
Value QueryResult::into_value() &&
{
    std::vector<std::string> names, qualified;
    // The vectors keep one entry per column, so column_names, qualified_column_names and columns
    // line up by index. The sets drop repeats and sort, so schema_names and table_names do not
    // follow column order.
    std::set<std::string> schemas, tables;
    ValueList column_maps;
    for (auto const& column : columns) {
        names.push_back(column.name);
        qualified.push_back(column.qualified_name());
        column_maps.push_back(column.into_value());
        if (!column.schema.empty())
            schemas.insert(column.schema);
        if (auto table_name = column.effective_table(); !table_name.empty())
            tables.insert(std::string(table_name));
    }
    ValueMap by_name;
    for (auto const& [name, column] : columns_by_name())
        by_name[name] = column.into_value();
    ValueMap by_table;
    for (auto const& [table_name, list] : columns_by_table())
        by_table[table_name] = string_array(list);
    ValueMap by_schema;
    for (auto const& [schema, table_map] : columns_by_schema_table()) {
        ValueMap inner;
        for (auto const& [table_name, list] : table_map)
            inner[table_name] = string_array(list);
        by_schema[schema] = Value::map(std::move(inner));
    }
    size_t row_count = rows.size();
    ValueList row_values;
    row_values.reserve(row_count);
    // Moving each row avoids copying the whole result set; row_count was taken from the vector
    // beforehand.
    for (auto& row : rows)
        row_values.push_back(Value::map(std::move(row)));

    ValueMap map;
    map["affected_count"] = integer(affected_rows);
    // Carries the same number as affected_count, just as found_count and row_count below both hold
    // the number of rows in this result. Scripts may use either name, so a change to one has to be
    // made to its twin.
    map["affected_rows"] = integer(affected_rows);
    map["autocommit_enabled"] = Value::boolean((status_flags & 0x0002) != 0);
    map["column_count"] = integer(columns.size());
    map["column_names"] = string_array(names);
    map["columns"] = Value::array(std::move(column_maps));
    map["columns_by_name"] = Value::map(std::move(by_name));
    map["columns_by_schema_table"] = Value::map(std::move(by_schema));
    map["columns_by_table"] = Value::map(std::move(by_table));
    map["found_count"] = integer(row_count);
    map["in_transaction"] = Value::boolean((status_flags & 0x0001) != 0);
    // When there is no info text the key is absent, not null, and the same holds for
    // last_insert_id. Scripts have to check that the key exists.
    if (info)
        map["info"] = Value::string(*info);
    if (last_insert_id)
        map["last_insert_id"] = Value::string(*last_insert_id);
    map["qualified_column_names"] = string_array(qualified);
    map["row_count"] = integer(row_count);
    map["rows"] = Value::array(std::move(row_values));
    map["schema_names"] = string_array({ schemas.begin(), schemas.end() });
    map["status_flags"] = integer(status_flags);
    map["table_names"] = string_array({ tables.begin(), tables.end() });
    // An open transaction takes precedence over autocommit: status flags of 3 give
    // "in_transaction" while autocommit_enabled is still true. Flags of 2 give "autocommit", and 0
    // gives "autocommit_disabled".
    map["transaction_status"] = Value::string((status_flags & 0x0001) ? "in_transaction"
            : (status_flags & 0x0002)                                   ? "autocommit"
                                                                        : "autocommit_disabled");
    map["warning_count"] = integer(warning_count);
    return Value::map(std::move(map));
}

// Checks the shape before returning the entries: an array, no longer than row_limit, holding
// nothing but maps. The limit is inclusive, so 100 rows pass a limit of 100 and 101 fail. Too many
// rows is an error, not a cut-off list, and an empty array is accepted.
Result<std::vector<Value>> db_result_row_maps_from_value(Value value, size_t row_limit)
{
    if (!value.is(ValueKind::Array))
        return TanvoError(fmt::format("DB result row value graph must deserialize to an array, got {}", value.type_name()));
    auto const& items = value.array_items();
    // The length is compared before the entries are looked at, so an oversized array is refused
    // without walking through it.
    if (row_limit < items.size())
        return TanvoError(
            fmt::format("DB result row value graph slice is limited to {} rows, got {}", row_limit, items.size()));
    for (auto const& item : items)
        if (!item.is(ValueKind::Map))
            return TanvoError(
                fmt::format("DB result row value graph entries must deserialize to maps, got {}", item.type_name()));
    return std::vector<Value>(items.begin(), items.end());
}

// Validates the outer map and its rows, then returns the given value unchanged. Keys other than
// rows are not examined, so callers cannot rely on the counters or column maps being present.
Result<Value> db_result_map_from_value(Value value, size_t row_limit)
{
    if (!value.is(ValueKind::Map))
        return TanvoError(fmt::format("DB result value graph must deserialize to a map, got {}", value.type_name()));
    auto const* rows = value.map_find("rows");
    if (!rows)
        return TanvoError("DB result value graph map missing rows array");
    // Called for its checks alone: the row list it builds is dropped, and an error ends the
    // function here.
    TRY(db_result_row_maps_from_value(*rows, row_limit));
    return value;
}

}
