/*
 * Answers a script's questions about a query result that is held as a plain map: counts, rows,
 * cells, names, types and transaction state. inline_result_reader_value is the main entry. It
 * picks the map through inline_result_map_arg, then hands it to one small helper per question.
 * Most helpers trust a ready-made entry such as `column_names` first and otherwise work the answer
 * out from `rows` or the `columns` maps. A default `Value()` stands for no answer, while
 * `Value::null()` marks a field that has no value in its row. The later functions build keyed
 * records, turn a request into a map, and read transaction actions from either form. Nothing here
 * keeps state between calls.
 */
#include "runtime/dbal/inline_readers.h"

#include "db/request.h"
#include "runtime/dbal/inline_args.h"
#include "runtime/dbal/inline_values.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace tanvo::runtime::dbal {

namespace {

// One past the largest uint64_t, so range checks refuse with `>=`. It needs i128 because 2^64
// itself does not fit in 64 bits.
constexpr i128 U64_LIMIT = i128(1) << 64;

// Folds only ASCII letters, so bytes of accented characters must match exactly. The length test
// comes first, which keeps the index valid for both views.
bool equal_folded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

Value const* entry(Value const& map, std::string_view key) { return map.map_find(key); }

// A value of another kind under the key reads as missing, which sends callers on to their derived
// answer instead of failing.
Value const* array_entry(Value const& map, std::string_view key)
{
    Value const* v = map.map_find(key);
    return v && v->is(ValueKind::Array) ? v : nullptr;
}

// An integer reading from 0 to 2^64 - 1.
std::optional<uint64_t> count_entry(Value const& map, std::string_view key)
{
    Value const* v = map.map_find(key);
    // Only a true integer counts. Anything else is reported as missing, so the caller's fallback
    // applies rather than a zero.
    if (!v || !v->is_integer())
        return std::nullopt;
    auto n = as_integer(*v);
    if (!n || *n < 0 || *n >= U64_LIMIT)
        return std::nullopt;
    return uint64_t(*n);
}

// Looser than count_entry: the kind is not tested first, so whatever as_integer can read is
// accepted. Missing, unreadable, negative and too large values all become 0, and the caller cannot
// tell them from a real 0.
uint64_t non_negative(Value const* v)
{
    if (!v)
        return 0;
    auto n = as_integer(*v);
    return n && *n >= 0 && *n < U64_LIMIT ? uint64_t(*n) : 0;
}

// Reads a one-based position. Zero is refused along with negatives, so a caller may subtract 1
// from the result without wrapping.
std::optional<uint64_t> position(Value const& v)
{
    if (!v.is_integer())
        return std::nullopt;
    auto n = as_integer(v);
    if (!n || *n < 1 || *n >= U64_LIMIT)
        return std::nullopt;
    return uint64_t(*n);
}

// Takes a one-based number: with three rows, 3 gives index 2 and 4 gives nullptr. Zero must be
// refused before `n - 1`, which would wrap. The pointer leads into the map and lives no longer
// than it, and the row it names need not be a map.
Value const* nth_row(Value const& map, uint64_t n)
{
    Value const* rows = array_entry(map, "rows");
    if (!rows || n == 0 || n > rows->array_size())
        return nullptr;
    return &rows->array_view()[n - 1];
}

// A stated `row_count` wins even when it differs from the rows held: a map saying 10 with two rows
// in it answers 10.
uint64_t row_count(Value const& map)
{
    if (auto n = count_entry(map, "row_count"))
        return *n;
    if (Value const* rows = array_entry(map, "rows"))
        return rows->array_size();
    return 0;
}

// The first key present settles the answer, readable or not. With `affected_count` at -1 and
// `affected_rows` at 5 the result is 0, not 5.
uint64_t affected_count(Value const& map)
{
    if (Value const* v = map.map_find("affected_count"))
        return non_negative(v);
    return non_negative(map.map_find("affected_rows"));
}

// Entries that are not maps are passed over and do not count towards any position a callback
// keeps. There is no early stop, so a callback that searches must cope with being called again
// after its match.
template<class Each>
void each_column_map(Value const& map, Each each)
{
    if (Value const* columns = array_entry(map, "columns"))
        for (Value const& column : columns->array_view())
            if (column.is(ValueKind::Map))
                each(column);
}

std::optional<std::string> string_entry(Value const& map, std::string_view key)
{
    Value const* v = map.map_find(key);
    if (v && v->is(ValueKind::String))
        return v->text();
    return std::nullopt;
}

// An empty `table` gives way to `original_table`, as happens with a missing one. The fallback may
// be empty too, which is why callers test the text again.
std::optional<std::string> effective_table(Value const& column)
{
    if (auto table = string_entry(column, "table"); table && !table->empty())
        return table;
    return string_entry(column, "original_table");
}

// Tries all three forms in which a result can carry its column names, and a miss in one moves on
// to the next. This differs from column_names, which stops at the first array it finds.
bool metadata_has_name(Value const& map, std::string_view name)
{
    if (Value const* names = array_entry(map, "column_names"))
        for (Value const& n : names->array_view())
            if (equal_folded(render(n), name))
                return true;
    if (Value const* by_name = map.map_find("columns_by_name"); by_name && by_name->is(ValueKind::Map)) {
        if (inline_row_field_find(*by_name, name))
            return true;
    }
    bool found = false;
    each_column_map(map, [&](Value const& column) {
        if (auto n = string_entry(column, "name"); n && equal_folded(*n, name))
            found = true;
    });
    return found;
}

// Metadata is asked first because it spares a walk over the rows. The walk still lets a result
// with no column metadata answer by name, as long as one row has the field.
bool column_known(Value const& map, std::string_view name)
{
    if (metadata_has_name(map, name))
        return true;
    if (Value const* rows = array_entry(map, "rows"))
        for (Value const& row : rows->array_view())
            if (row.is(ValueKind::Map) && inline_row_field_find(row, name))
                return true;
    return false;
}

Value strings_value(std::vector<std::string> const& names)
{
    ValueList out;
    out.reserve(names.size());
    for (auto const& n : names)
        out.push_back(Value::string(n));
    return Value::array(std::move(out));
}

// A ready array is returned as it stands, even when empty. The derived list comes out of a set, so
// each table appears once and in sorted order, not in column order.
Value table_names(Value const& map)
{
    if (Value const* names = array_entry(map, "table_names"))
        return *names;
    std::set<std::string> tables;
    each_column_map(map, [&](Value const& column) {
        if (auto t = effective_table(column); t && !t->empty())
            tables.insert(*t);
    });
    return strings_value({ tables.begin(), tables.end() });
}

// Follows the same path as table_names, but the `schema` key has no second key to fall back on.
Value schema_names(Value const& map)
{
    if (Value const* names = array_entry(map, "schema_names"))
        return *names;
    std::set<std::string> schemas;
    each_column_map(map, [&](Value const& column) {
        if (auto s = string_entry(column, "schema"); s && !s->empty())
            schemas.insert(*s);
    });
    return strings_value({ schemas.begin(), schemas.end() });
}

// Keeps column order and repeats: a join of two tables that both have `id` lists it twice. A
// column without a string name is dropped, so places in this derived list can differ from the
// positions inline_result_column_name_at counts.
Value column_names(Value const& map)
{
    if (Value const* names = array_entry(map, "column_names"))
        return *names;
    std::vector<std::string> names;
    each_column_map(map, [&](Value const& column) {
        if (auto n = string_entry(column, "name"))
            names.push_back(*n);
    });
    return strings_value(names);
}

// With schema `shop`, table `orders` and name `id` the entry is `shop.orders.id`. Without a schema
// it is `orders.id`, and without a table just `id`, even if a schema is known.
Value qualified_column_names(Value const& map)
{
    if (Value const* names = array_entry(map, "qualified_column_names"))
        return *names;
    std::vector<std::string> names;
    each_column_map(map, [&](Value const& column) {
        auto n = string_entry(column, "name");
        if (!n)
            return;
        auto schema = string_entry(column, "schema");
        auto table = effective_table(column);
        if (table && !table->empty())
            names.push_back(schema && !schema->empty() ? *schema + "." + *table + "." + *n : *table + "." + *n);
        else
            names.push_back(*n);
    });
    return strings_value(names);
}

// Columns lacking a name or a table are left out. Within a table the names keep their column order
// and may repeat.
Value columns_by_table(Value const& map)
{
    if (Value const* v = map.map_find("columns_by_table"); v && v->is(ValueKind::Map))
        return *v;
    std::map<std::string, std::vector<std::string>, std::less<>> groups;
    each_column_map(map, [&](Value const& column) {
        auto n = string_entry(column, "name");
        auto t = effective_table(column);
        if (n && t && !t->empty())
            groups[*t].push_back(*n);
    });
    ValueMap out;
    for (auto const& [table, names] : groups)
        out.emplace(table, strings_value(names));
    return Value::map(std::move(out));
}

// Stricter than columns_by_table: a column with a table but no schema shows up there and is
// missing here.
Value columns_by_schema_table(Value const& map)
{
    if (Value const* v = map.map_find("columns_by_schema_table"); v && v->is(ValueKind::Map))
        return *v;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> groups;
    each_column_map(map, [&](Value const& column) {
        auto n = string_entry(column, "name");
        auto s = string_entry(column, "schema");
        auto t = effective_table(column);
        if (n && s && !s->empty() && t && !t->empty())
            groups[*s][*t].push_back(*n);
    });
    ValueMap out;
    for (auto const& [schema, tables] : groups) {
        ValueMap inner;
        for (auto const& [table, names] : tables)
            inner.emplace(table, strings_value(names));
        out.emplace(schema, Value::map(std::move(inner)));
    }
    return Value::map(std::move(out));
}

// transaction_status casts the number of the db enum straight into this one, so the order of the
// first values must stay in step with that enum. Unknown has to remain apart from the values it
// can yield.
enum class Status : uint8_t { Autocommit, InTransaction, AutocommitDisabled, Unknown };

std::optional<uint16_t> status_flags(Value const& map)
{
    Value const* v = map.map_find("status_flags");
    if (!v || !v->is_integer())
        return std::nullopt;
    auto n = as_integer(*v);
    // Anything wider than 16 bits is refused rather than cut down. Cast blindly, 65536 would
    // become 0 and read as autocommit disabled.
    if (!n || *n < 0 || *n > 65535)
        return std::nullopt;
    return uint16_t(*n);
}

std::optional<bool> bool_entry(Value const& map, std::string_view key)
{
    Value const* v = map.map_find(key);
    if (v && v->is(ValueKind::Bool))
        return v->as_bool();
    return std::nullopt;
}

// Weighs the evidence in a fixed order: the status word, then the two booleans, then the raw
// flags. Moving a step changes the answer for maps whose entries disagree.
Status transaction_status(Value const& map)
{
    if (map.map_entries().empty())
        return Status::Unknown;
    // A status word is final. If it is not recognised the answer is Unknown, and the booleans and
    // flags are not consulted.
    if (auto word = string_entry(map, "transaction_status")) {
        auto status = db::transaction_status_from_result_alias(*word);
        return status ? Status(uint8_t(*status)) : Status::Unknown;
    }
    // Only a true value decides. False leaves open whether autocommit is on, so the search goes on
    // to the next entries.
    if (bool_entry(map, "in_transaction").value_or(false))
        return Status::InTransaction;
    if (auto on = bool_entry(map, "autocommit_enabled"))
        return *on ? Status::Autocommit : Status::AutocommitDisabled;
    // Bit 1 is tested before bit 2, so flags 3 mean in transaction, 2 means autocommit, and 0
    // means autocommit disabled.
    if (auto flags = status_flags(map))
        return (*flags & 1) ? Status::InTransaction : (*flags & 2) ? Status::Autocommit : Status::AutocommitDisabled;
    return Status::Unknown;
}

// Answers for one flag on its own, where transaction_status has to choose a single state. With
// only flags 3 in the map, the in-transaction and the autocommit reader both say true. A status
// word overrides this, since it names one state, and the final comparison serves maps that hold
// neither the asked key nor flags.
bool status_reader(Value const& map, std::string_view flag_key, uint16_t bit, Status status)
{
    if (string_entry(map, "transaction_status"))
        return transaction_status(map) == status;
    if (auto v = bool_entry(map, flag_key))
        return *v;
    if (auto flags = status_flags(map))
        return (*flags & bit) != 0;
    return transaction_status(map) == status;
}

// `at` is the index of the first argument after the map. One argument names a column of row 1; two
// are a row number and a column. A default `Value()` means the row or column could not be found,
// while null means the row is there but holds no such value.
Value cell(Value const& map, EvaluatedArgs args, size_t at)
{
    if (at >= args.size())
        return Value();
    uint64_t n = 1;
    Value const* column = &args[at].value;
    if (args.size() - at >= 2) {
        // With two arguments the first must be a valid row number. It is not retried as a column
        // name.
        auto p = position(args[at].value);
        if (!p)
            return Value();
        n = *p;
        column = &args[at + 1].value;
    }
    Value const* row = nth_row(map, n);
    if (!row)
        return Value();
    if (!row->is(ValueKind::Map))
        return Value::null();
    std::string name;
    // An integer column is a one-based position that is turned into a name first; everything else
    // is rendered and used as the name.
    if (column->is_integer()) {
        auto p = position(*column);
        auto found = p ? inline_result_column_name_at(map, *p) : std::nullopt;
        if (!found)
            return Value();
        name = std::move(*found);
    } else {
        name = render(*column);
        if (name.empty())
            return Value();
        // A name found in neither this row nor the metadata is unknown here, even if another row
        // has it. column_values is wider: it accepts such a name and gives null for the rows
        // without it.
        if (!inline_row_field_find(*row, name) && !metadata_has_name(map, name))
            return Value();
    }
    if (!column_known(map, name))
        return Value();
    Value const* found = inline_row_field_find(*row, name);
    return found ? *found : Value::null();
}

// An unknown column gives an empty array, not a list of nulls. An integer argument is rendered and
// looked up as a name, so positions do not work here as they do in cell.
Value column_values(Value const& map, EvaluatedArgs args, size_t at)
{
    if (at >= args.size())
        return Value::array();
    std::string name = render(args[at].value);
    Value const* rows = array_entry(map, "rows");
    if (name.empty() || !rows || rows->array_size() == 0 || !column_known(map, name))
        return Value::array();
    ValueList out;
    out.reserve(rows->array_size());
    for (Value const& row : rows->array_view()) {
        // Each row yields exactly one entry, null where the row is not a map or lacks the field,
        // so index i of the result still belongs to row i.
        Value const* found = row.is(ValueKind::Map) ? inline_row_field_find(row, name) : nullptr;
        out.push_back(found ? *found : Value::null());
    }
    return Value::array(std::move(out));
}

std::string_view status_text(Status status)
{
    switch (status) {
    case Status::Autocommit:
        return "autocommit";
    case Status::InTransaction:
        return "in_transaction";
    case Status::AutocommitDisabled:
        return "autocommit_disabled";
    // Unknown has no word of its own; the TransactionStatus reader turns it into a default
    // `Value()` before it would ask for one.
    case Status::Unknown:
        break;
    }
    return {};
}

// The type is trimmed and lowered before the test, so ` INT ` is a Number. Only whole words match:
// `varchar(20)` is Unknown because the length stays in the text.
std::string type_family(std::string_view type)
{
    std::string t = normalize_inline_arg_name(type);
    auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), t) != names.end();
    };
    if (is({ "int", "uint", "float", "double", "number", "integer", "decimal", "numeric", "unsigned" }))
        return "Number";
    if (is({ "bit", "bool", "boolean" }))
        return "Boolean";
    if (is({ "date", "time", "year", "datetime", "timestamp" }))
        return "Date/Time";
    if (is({ "set", "text", "char", "blob", "enum", "bytes", "string", "binary", "varchar" }))
        return "Text";
    return "Unknown";
}

// The names passed in must already be normalised, since only the argument side is: `-KeyField`
// matches `keyfield`. The first matching argument in call order wins, whatever the order of the
// names. An argument that renders to nothing gives an empty string, not nullopt.
std::optional<std::string> rendered_arg(EvaluatedArgs args, std::initializer_list<std::string_view> names)
{
    for (auto const& arg : args)
        if (arg.name)
            for (auto n : names)
                if (normalize_inline_arg_name(*arg.name) == n)
                    return render(arg.value);
    return std::nullopt;
}

}

std::string_view result_reader_name(ResultReader reader)
{
    // The enum value is the index, so this table must follow ResultReader entry for entry. A name
    // put in the wrong place would make the readers after it report errors under the wrong name.
    static constexpr std::string_view NAMES[] = {
        "inline_result_row_count", "inline_result_found_count", "inline_result_affected_rows",
        "inline_result_affected_count", "inline_result_last_insert_id", "inline_result_warning_count",
        "inline_result_status_flags", "inline_result_info", "inline_result_rows", "inline_result_first_row",
        "inline_result_row", "inline_result_cell", "inline_result_column_values", "inline_result_column_names",
        "inline_result_schema_names", "inline_result_table_names", "inline_result_layout_names",
        "inline_result_qualified_column_names", "inline_result_columns_by_table",
        "inline_result_columns_by_layout", "inline_result_columns_by_schema_table",
        "inline_result_columns_by_schema_layout", "inline_result_transaction_status",
        "inline_result_in_transaction", "inline_result_autocommit_enabled", "inline_result_autocommit_disabled",
        "inline_result_session_reusable", "inline_result_column_count",
    };
    return NAMES[size_t(reader)];
}

// Picks the map and tells the caller where its own arguments begin. For arguments (map, 2, `id`)
// `next` is 1; for (2, `id`) with a current result it is 0. The map is borrowed from the arguments
// or from `current`, so both must outlive the returned MapArg.
Result<MapArg> inline_result_map_arg(EvaluatedArgs args, std::string_view name, Value const* current)
{
    // A map given as the first argument wins over the current result, so an older result can be
    // read while another is current.
    if (!args.empty() && args[0].value.is(ValueKind::Map))
        return MapArg { &args[0].value, 1 };
    if (current && current->is(ValueKind::Map))
        return MapArg { current, 0 };
    if (!args.empty())
        return TanvoError(fmt::format("{} requires an inline result map, got {}", name, args[0].value.type_name()));
    return TanvoError(fmt::format("{} requires an inline result map", name));
}

// No reader runs unless a map was found; otherwise the error returns from the TRY. Inside the
// switch nothing fails: missing or malformed entries become a zero, an empty array, false or a
// default `Value()`.
Result<Value> inline_result_reader_value(ResultReader reader, EvaluatedArgs args, Value const* current,
    std::string_view called_name)
{
    // SessionReusable reports errors under the name the caller passes in; the others use their
    // entry in the name table.
    std::string_view name = reader == ResultReader::SessionReusable ? called_name : result_reader_name(reader);
    MapArg chosen = TRY(inline_result_map_arg(args, name, current));
    Value const& map = *chosen.map;
    // Widening to i128 keeps counts above 2^63 positive.
    auto count = [](uint64_t n) { return Value::small_integer(i128(n)); };
    switch (reader) {
    case ResultReader::RowCount:
        return count(row_count(map));
    case ResultReader::FoundCount:
        // Falls back in two steps: without `found_count` the stated `row_count` is used, and
        // without that the number of rows held.
        return count(count_entry(map, "found_count").value_or(row_count(map)));
    case ResultReader::AffectedRows:
    case ResultReader::AffectedCount:
        return count(affected_count(map));
    case ResultReader::LastInsertId:
    case ResultReader::Info: {
        // The entry is handed on as it is, with no test of its kind.
        Value const* v = entry(map, reader == ResultReader::Info ? "info" : "last_insert_id");
        return v ? *v : Value();
    }
    case ResultReader::WarningCount:
        return count(non_negative(map.map_find("warning_count")));
    case ResultReader::StatusFlags:
        return count(non_negative(map.map_find("status_flags")));
    case ResultReader::Rows: {
        Value const* rows = array_entry(map, "rows");
        // An absent list becomes an empty array, so a caller can loop over it without a test; the
        // single-row readers give a default `Value()` instead.
        return rows ? *rows : Value::array();
    }
    case ResultReader::FirstRow: {
        Value const* row = nth_row(map, 1);
        return row ? *row : Value();
    }
    case ResultReader::Row: {
        if (chosen.next >= args.size())
            return Value();
        auto p = position(args[chosen.next].value);
        Value const* row = p ? nth_row(map, *p) : nullptr;
        return row ? *row : Value();
    }
    case ResultReader::Cell:
        return cell(map, args, chosen.next);
    case ResultReader::ColumnValues:
        return column_values(map, args, chosen.next);
    case ResultReader::ColumnNames:
        return column_names(map);
    case ResultReader::SchemaNames:
        return schema_names(map);
    case ResultReader::TableNames:
    case ResultReader::LayoutNames:
        return table_names(map);
    case ResultReader::QualifiedColumnNames:
        return qualified_column_names(map);
    case ResultReader::ColumnsByTable:
    case ResultReader::ColumnsByLayout:
        return columns_by_table(map);
    case ResultReader::ColumnsBySchemaTable:
    case ResultReader::ColumnsBySchemaLayout:
        return columns_by_schema_table(map);
    case ResultReader::TransactionStatus: {
        Status status = transaction_status(map);
        return status == Status::Unknown ? Value() : Value::string(status_text(status));
    }
    case ResultReader::InTransaction:
        return Value::boolean(status_reader(map, "in_transaction", 1, Status::InTransaction));
    case ResultReader::AutocommitEnabled:
        return Value::boolean(status_reader(map, "autocommit_enabled", 2, Status::Autocommit));
    case ResultReader::AutocommitDisabled:
        // Compares the overall state rather than the single flag. With flags 1, bit 2 is clear,
        // yet the answer is false because the state is in transaction.
        return Value::boolean(transaction_status(map) == Status::AutocommitDisabled);
    case ResultReader::SessionReusable:
        // Only plain autocommit counts as reusable. Flags 3 give false because the open
        // transaction decides the state, and an unknown state gives false too.
        return Value::boolean(transaction_status(map) == Status::Autocommit);
    case ResultReader::ColumnCount:
        return count(inline_result_column_count(map));
    }
    return Value();
}

// The stated count wins, then the length of `column_names`, and last the number of column maps. An
// empty `column_names` array therefore answers 0 even if `columns` has entries.
uint64_t inline_result_column_count(Value const& map)
{
    if (auto n = count_entry(map, "column_count"))
        return *n;
    if (Value const* names = array_entry(map, "column_names"))
        return names->array_size();
    uint64_t n = 0;
    each_column_map(map, [&](Value const&) { ++n; });
    return n;
}

// Positions start at 1. A `column_names` array settles the matter by itself: a number past its end
// gives none and `columns` is not tried. A blank name also gives none.
std::optional<std::string> inline_result_column_name_at(Value const& map, uint64_t n)
{
    if (Value const* names = array_entry(map, "column_names")) {
        if (n == 0 || n > names->array_size())
            return std::nullopt;
        std::string text = render(names->array_view()[n - 1]);
        return text.empty() ? std::nullopt : std::optional(std::move(text));
    }
    uint64_t at = 0;
    std::optional<std::string> found;
    each_column_map(map, [&](Value const& column) {
        // The counter moves for each column map, named or not, so a nameless first column still
        // takes position 1 and does not shift the second. Position 0 matches nothing because the
        // count is raised before the test.
        if (++at == n)
            if (auto name = string_entry(column, "name"); name && !name->empty())
                found = std::move(name);
    });
    return found;
}

std::vector<std::string> inline_result_column_name_strings(Value const* map)
{
    std::vector<std::string> out;
    Value names = current_inline_result_value(map, "column_names");
    if (names.is(ValueKind::Array))
        for (Value const& n : names.array_view())
            out.push_back(render(n));
    return out;
}

// The row must be a map; callers test that first. An exact key wins, so a row with both `ID` and
// `id` answers each by its own spelling. Otherwise the first key in the map's order that matches
// without regard to case is taken. The pointer leads into the row.
Value const* inline_row_field_find(Value const& row, std::string_view name)
{
    if (Value const* exact = row.map_find(name))
        return exact;
    // Rare: only a name written in another case gets here.
    for (auto const& [key, value] : row.map_entries())
        if (equal_folded(key, name))
            return &value;
    return nullptr;
}

// Adds the kind test that inline_row_field_find leaves to its callers, so a row of any kind may be
// passed.
Value inline_row_field_value(Value const& row, std::string_view name)
{
    if (!row.is(ValueKind::Map))
        return Value();
    Value const* found = inline_row_field_find(row, name);
    return found ? *found : Value();
}

// Takes the first argument that is unnamed or named exactly `field` or `name`; names are not
// normalised here. The view points into the arguments or into `storage`, so both must stay alive
// and unchanged while it is used. Without a match it is empty.
std::string_view field_arg_name(EvaluatedArgs args, std::string& storage)
{
    for (auto const& arg : args) {
        if (!arg.name || *arg.name == "field" || *arg.name == "name") {
            if (arg.value.is(ValueKind::String))
                return arg.value.text();  // the common case renders nothing
            storage = render(arg.value);
            return storage;
        }
    }
    return {};
}

Value inline_field_value(EvaluatedArgs args, Value const* map, Value const* row)
{
    std::string rendered;
    std::string_view name = field_arg_name(args, rendered);
    // A current row is final: if it lacks the field, the first row of the map is not tried in its
    // place.
    if (row)
        return inline_row_field_value(*row, name);
    if (map && map->is(ValueKind::Map))
        if (Value const* first = nth_row(*map, 1); first && first->is(ValueKind::Map))
            return inline_row_field_value(*first, name);
    return Value();
}

Value inline_field_name_value(EvaluatedArgs args, Value const* map)
{
    bool counting = inline_arg_flag_present(args, "count");
    // Without a result a count is still a number, 0, while a name or type has no answer.
    if (!map || !map->is(ValueKind::Map))
        return counting ? Value::small_integer(0) : Value();
    if (counting)
        return Value::small_integer(i128(inline_result_column_count(*map)));
    uint64_t n = 1;
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        if (auto p = as_integer(arg.value); p && *p >= 2 && *p < U64_LIMIT)
            n = uint64_t(*p);
        // Only the first unnamed argument may set the position. If it is 1, lower or unreadable,
        // `n` stays at 1, and later arguments are not looked at.
        break;
    }
    if (inline_arg_flag_present(args, "type")) {
        uint64_t at = 0;
        std::optional<std::string> type;
        each_column_map(*map, [&](Value const& column) {
            if (++at != n)
                return;
            // The keys are tried in this order and the first string found is kept. A position past
            // the last column leaves `type` unset and so answers `Unknown`, where the name lookup
            // gives a default `Value()`.
            for (auto key : { "type", "type_family", "column_type_name" })
                if (!type)
                    type = string_entry(column, key);
        });
        return Value::string(type ? type_family(*type) : "Unknown");
    }
    auto name = inline_result_column_name_at(*map, n);
    return name ? Value::string(std::move(*name)) : Value();
}

// Builds one record per row map, held in a map under the row's key field or, with `type` set to
// `array`, in a list. Rows (id 1, name A) and (id 2, name B) keyed by `id` give entries `1` and
// `2`. The key field, the chosen fields and the exclusions are settled once before the rows are
// walked.
Value records_map_from_inline_result(EvaluatedArgs args, Value const* map)
{
    std::vector<std::string> columns = inline_result_column_name_strings(map);
    std::string key_field = rendered_arg(args, { "keyfield", "key_field" }).value_or("");
    // An absent or blank argument falls back to the result's own `keyfield_name`, then the first
    // column, then the literal `ID`.
    if (key_field.empty()) {
        Value named = current_inline_result_value(map, "keyfield_name");
        if (named.is(ValueKind::String) && !named.text().empty())
            key_field = named.text();
        else if (!columns.empty())
            key_field = columns.front();
        else
            key_field = "ID";
    }

    std::vector<std::string> selected;
    bool from_fields = false;
    for (auto const& arg : args) {
        if (arg.name && normalize_inline_arg_name(*arg.name) == "fields" && arg.value.is(ValueKind::Array)) {
            for (Value const& f : arg.value.array_view())
                if (std::string t = render(f); !t.empty())
                    selected.push_back(std::move(t));
            // The first `fields` array takes over completely: `returnfield` is then ignored, and
            // an empty array gives empty records instead of all columns.
            from_fields = true;
            break;
        }
    }
    if (!from_fields) {
        for (auto const& arg : args) {
            if (!arg.name)
                continue;
            std::string n = normalize_inline_arg_name(*arg.name);
            if (n == "returnfield" || n == "return_field")
                if (std::string t = render(arg.value); !t.empty())
                    selected.push_back(std::move(t));
        }
        if (selected.empty())
            selected = columns;
    }
    // Both sides of the comparison are normalised, so excluding `-ID` drops `id`. This affects
    // only what the records hold; an excluded field can still serve as the key, which is read from
    // the row.
    std::set<std::string> excluded;
    for (auto const& arg : args) {
        if (!arg.name)
            continue;
        std::string n = normalize_inline_arg_name(*arg.name);
        if (n == "excludefield" || n == "exclude_field")
            if (std::string t = render(arg.value); !t.empty())
                excluded.insert(normalize_inline_arg_name(t));
    }
    // These views point into `selected`, which must not change from here on.
    std::vector<std::string_view> kept;
    for (auto const& f : selected)
        if (!excluded.contains(normalize_inline_arg_name(f)))
            kept.push_back(f);
    auto type = rendered_arg(args, { "type" });
    bool as_array = type && normalize_inline_arg_name(*type) == "array";

    ValueList list;
    ValueMap keyed;
    Value const* rows = map && map->is(ValueKind::Map) ? array_entry(*map, "rows") : nullptr;
    if (rows) {
        for (Value const& row : rows->array_view()) {
            if (!row.is(ValueKind::Map))
                continue;
            ValueMap record;
            // A field the row lacks is stored as a default `Value()`, so all records have the same
            // keys. They are spelled as selected, not as the row spells them.
            for (auto f : kept)
                record.insert_or_assign(std::string(f), inline_row_field_value(row, f));
            if (as_array)
                list.push_back(Value::map(std::move(record)));
            else
                keyed.insert_or_assign(render(inline_row_field_value(row, key_field)), Value::map(std::move(record)));
        }
    }
    return as_array ? Value::array(std::move(list)) : Value::map(std::move(keyed));
}

// Turns the request into a map a script can read, and inline_transaction_action_value accepts that
// map back. Optional fields that are unset are left out rather than stored as null. The flags,
// parameter maps and lists are present even when empty.
Value inline_request_value(db::InlineRequest const& request)
{
    ValueMap map;
    auto text = [&](std::string_view key, std::optional<std::string> const& field) {
        if (field)
            map.insert_or_assign(std::string(key), Value::string(*field));
    };
    text("database", request.database);
    text("table", request.table);
    text("inlinename", request.inline_name);
    text("host", request.host);
    if (request.port)
        map.insert_or_assign("port", Value::small_integer(*request.port));
    if (request.socket)
        map.insert_or_assign("socket", Value::string(utf8_lossy(*request.socket)));
    text("username", request.username);
    // Only the presence of a password is told; the password itself must not enter this map, since
    // scripts can read it.
    map.insert_or_assign("has_password", Value::boolean(request.password.has_value()));
    text("action", request.action);
    // An explicit transaction fills both keys. A transaction word that came in through `action`
    // fills only `transaction_action`, and any other action fills neither. This is the same
    // precedence as request_action, so the map and the request agree.
    if (request.transaction) {
        map.insert_or_assign("transaction", Value::string(db::transaction_action_label(*request.transaction)));
        map.insert_or_assign("transaction_action", Value::string(db::transaction_action_label(*request.transaction)));
    } else if (request.action) {
        if (auto action = db::transaction_action_from_inline_alias(*request.action))
            map.insert_or_assign("transaction_action", Value::string(db::transaction_action_label(*action)));
    }
    text("sql", request.sql);
    if (request.max_records)
        map.insert_or_assign("maxRecords", Value::small_integer(i128(*request.max_records)));
    if (request.skip_records)
        map.insert_or_assign("skipRecords", Value::small_integer(i128(*request.skip_records)));
    map.insert_or_assign("prepared", Value::boolean(request.prepared));
    ValueMap params;
    for (auto const& [key, value] : request.params)
        params.insert_or_assign(key, value);
    map.insert_or_assign("params", Value::map(std::move(params)));
    map.insert_or_assign("action_params", inline_action_params_value(request));
    ValueList search;
    for (auto const& param : request.search_params) {
        ValueMap entry;
        entry.emplace("field", Value::string(param.field));
        entry.emplace("value", param.value);
        entry.emplace("operator", Value::string(param.op));
        search.push_back(Value::map(std::move(entry)));
    }
    map.insert_or_assign("search_params", Value::array(std::move(search)));
    ValueList sort;
    for (auto const& param : request.sort_params) {
        ValueMap entry;
        entry.emplace("field", Value::string(param.field));
        entry.emplace("order", Value::string(param.order));
        sort.push_back(Value::map(std::move(entry)));
    }
    map.insert_or_assign("sort_params", Value::array(std::move(sort)));
    text("operatorLogical", request.operator_logical);
    return Value::map(std::move(map));
}

namespace {

// The explicit transaction wins over `action`. An action word that is no transaction alias gives
// none.
std::optional<db::TransactionAction> request_action(db::InlineRequest const& request)
{
    if (request.transaction)
        return request.transaction;
    if (request.action)
        return db::transaction_action_from_inline_alias(*request.action);
    return std::nullopt;
}

Value action_value(std::optional<db::TransactionAction> action)
{
    return action ? Value::string(db::transaction_action_label(*action)) : Value();
}

}

// Without arguments it reads the current request; with one it reads only the map given. The answer
// is the label of the action found, so an alias comes back in its standard form.
Result<Value> inline_transaction_action_value(EvaluatedArgs args, db::InlineRequest const& request)
{
    if (args.empty())
        return action_value(request_action(request));
    Value const& map = args[0].value;
    if (!map.is(ValueKind::Map))
        return TanvoError(fmt::format("inline_transaction_action requires an inline context map, got {}", map.type_name()));
    // The first key present decides. A wrong kind or an unrecognised word there is an error and
    // the later keys are not tried, which holds for `action` too, unlike in the predicate below.
    for (std::string_view key : { "transaction_action", "transaction", "action" }) {
        Value const* v = map.map_find(key);
        if (!v)
            continue;
        if (!v->is(ValueKind::String))
            return TanvoError(fmt::format("inline_transaction_action `{}` field must be string, got {}", key, v->type_name()));
        auto action = db::transaction_action_from_inline_alias(v->text());
        if (!action)
            return TanvoError(fmt::format("inline_transaction_action requires begin, commit, or rollback, got `{}`", v->text()));
        return action_value(action);
    }
    return Value();
}

// Tests for one wanted action, using the current request when there are no arguments. `name`
// appears only in the error for an argument that is not a map.
Result<Value> inline_transaction_predicate_value(EvaluatedArgs args, db::InlineRequest const& request,
    db::TransactionAction wanted, std::string_view name)
{
    std::optional<db::TransactionAction> action;
    if (args.empty()) {
        action = request_action(request);
    } else {
        Value const& map = args[0].value;
        if (!map.is(ValueKind::Map))
            return TanvoError(fmt::format("{} requires an inline context map, got {}", name, map.type_name()));
        bool found = false;
        // These two keys exist only to name a transaction, so an unrecognised word in them is an
        // error.
        for (std::string_view key : { "transaction_action", "transaction" }) {
            Value const* v = map.map_find(key);
            if (!v)
                continue;
            if (!v->is(ValueKind::String))
                return TanvoError(fmt::format("inline transaction `{}` field must be string, got {}", key, v->type_name()));
            action = db::transaction_action_from_inline_alias(v->text());
            if (!action)
                return TanvoError(fmt::format(
                    "inline transaction predicate requires begin, commit, or rollback, got `{}`", v->text()));
            found = true;
            break;
        }
        // `action` is read last and more gently: it may hold a word that has nothing to do with
        // transactions, which leaves the optional empty and answers false.
        if (!found) {
            if (Value const* v = map.map_find("action")) {
                if (!v->is(ValueKind::String))
                    return TanvoError(fmt::format("inline transaction `action` field must be string, got {}", v->type_name()));
                action = db::transaction_action_from_inline_alias(v->text());
            }
        }
    }
    // An empty optional equals no action, so a request or map without a transaction answers false.
    return Value::boolean(action == wanted);
}

// Built from the arguments alone, with no look at a live pool, so the map is only as current as
// the numbers passed in.
Value dbal_pool_config_value(uint64_t max_handles, bool enabled)
{
    ValueMap map;
    map.emplace("enabled", Value::boolean(enabled));
    map.emplace("max_handles", Value::small_integer(i128(max_handles)));
    return Value::map(std::move(map));
}

// Shares the `enabled` and `max_handles` keys with dbal_pool_config_value, so a key renamed in one
// must be renamed in the other for scripts to read both alike.
Value dbal_pool_stats_value(uint64_t max_handles, uint64_t datasource_count, uint64_t pooled, bool enabled)
{
    ValueMap map;
    map.emplace("enabled", Value::boolean(enabled));
    map.emplace("max_handles", Value::small_integer(i128(max_handles)));
    map.emplace("datasource_count", Value::small_integer(i128(datasource_count)));
    map.emplace("pooled_handles", Value::small_integer(i128(pooled)));
    return Value::map(std::move(map));
}

}
