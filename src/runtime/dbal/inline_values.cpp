/*
 * Builds the Map value that describes one inline database request and answers named lookups on it.
 * inline_result_map starts from the query result's own entries and fills in what the request and
 * the error add. The lookups take such a map or null; they try the stored entries first, then
 * derive a value from related entries, and end in an empty value of a fitting type instead of an
 * error. The parameter reader goes through action_param_candidates, which flattens the stored list
 * into name and value pairs. The last two functions ask a Dbal about a datasource by its name.
 */
#include "runtime/dbal/inline_values.h"

#include "runtime/dbal/inline_args.h"
#include "runtime/names.h"
#include "value_items.h"

#include <limits>

namespace tanvo::runtime::dbal {

namespace {

Value text_value(std::string const& text) { return Value::string(text); }

// One search of the map: the position found is where a new entry goes.
template<class Make>
void add_if_absent_with(ValueMap& map, std::string_view key, Make make)
{
    auto it = map.lower_bound(key);
    if (it != map.end() && it->first == key)
        return;
    // make() runs only on this path, so a costly default such as the records array is not built
    // when the entry exists. It may read the same map, as its result is ready before the entry
    // goes in.
    map.emplace_hint(it, std::string(key), make());
}

void add_if_absent(ValueMap& map, std::string_view key, Value value)
{
    // The caller has already built this value, so this form suits cheap defaults; the move happens
    // once at most, when the key is missing.
    add_if_absent_with(map, key, [&] { return std::move(value); });
}

bool in(std::string_view name, std::initializer_list<std::string_view> names)
{
    for (auto n : names)
        if (n == name)
            return true;
    return false;
}

// Turns row maps into arrays of cells in the order of column_names: with the names id and city, a
// row { city: "Rome", id: 4 } becomes [4, "Rome"]. A column that the row lacks becomes null, so
// positions stay aligned with the names.
Value records_array_of(ValueMap const& map)
{
    std::vector<std::string> columns;
    // Without an array of names the list stays empty, and each row map then yields an empty array:
    // the record count survives, the cells do not.
    if (auto names = map.find("column_names"); names != map.end() && names->second.is(ValueKind::Array))
        for (Value const& name : names->second.array_view())
            columns.push_back(render(name));
    auto rows = map.find("rows");
    if (rows == map.end() || !rows->second.is(ValueKind::Array))
        return Value::array();
    ValueList out;
    out.reserve(rows->second.array_size());
    for (Value const& row : rows->second.array_view()) {
        // An element that is not a map is dropped, so the output can be shorter than `rows` and
        // later positions shift.
        if (!row.is(ValueKind::Map))
            continue;
        ValueList cells;
        cells.reserve(columns.size());
        for (auto const& column : columns) {
            Value const* cell = row.map_find(column);
            cells.push_back(cell ? *cell : Value::null());
        }
        out.push_back(Value::array(std::move(cells)));
    }
    return Value::array(std::move(out));
}

}

// A null map or a missing entry gives an empty list. Order and duplicates are kept, since
// inline_action_param_value counts and indexes the matches; an element without any of the known
// keys still yields an empty name with null.
std::vector<std::pair<std::string, Value>> action_param_candidates(Value const* map)
{
    std::vector<std::pair<std::string, Value>> out;
    Value params = current_inline_result_value(map, "action_params");
    if (!params.is(ValueKind::Array))
        return out;
    for (Value const& item : params.array_view()) {
        if (!item.is(ValueKind::Map))
            continue;
        std::string name;
        if (Value const* n = item.map_find("name"))
            name = render(*n);
        else if (Value const* f = item.map_find("first"))
            name = render(*f);
        Value value = Value::null();
        if (Value const* v = item.map_find("value"))
            value = *v;
        else if (Value const* s = item.map_find("second"))
            value = *s;
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// The SQL text wins over everything else. Without it, a request with the table "people" and no
// action reads "findall people".
std::string inline_action_statement(db::InlineRequest const& request)
{
    if (request.sql)
        return *request.sql;
    std::string action = request.action.value_or("findall");
    if (request.table)
        return action + " " + *request.table;
    return action;
}

// An explicit parameter list is given back alone and nothing is mixed into it. Otherwise the
// request's fields are written as dashed pairs: action "findall", table "people" and a limit of 10
// give (-findall, true), (-table, people), (-maxRecords, 10), followed by the request's other
// params.
Value inline_action_params_value(db::InlineRequest const& request)
{
    ValueList pairs;
    if (!request.action_params.empty()) {
        for (auto const& [name, value] : request.action_params)
            pairs.push_back(pair_value(Value::string(name), value));
        return Value::array(std::move(pairs));
    }
    auto add = [&](std::string_view name, Value value) { pairs.push_back(pair_value(Value::string(name), std::move(value))); };
    if (request.action)
        add("-" + *request.action, Value::boolean(true));
    if (request.database)
        add("-database", text_value(*request.database));
    if (request.table)
        add("-table", text_value(*request.table));
    if (request.sql)
        add("-sql", text_value(*request.sql));
    if (request.key_field)
        add("-keyField", text_value(*request.key_field));
    if (request.key_value)
        add("-keyValue", text_value(*request.key_value));
    if (request.max_records)
        add("-maxRecords", Value::small_integer(i128(*request.max_records)));
    if (request.skip_records)
        add("-skipRecords", Value::small_integer(i128(*request.skip_records)));
    for (auto const& [key, value] : request.params)
        add(key, value);
    return Value::array(std::move(pairs));
}

// Entries that the result brought along win over those derived here, except for the two paging
// values and, when `error` is set, the error entries. A null `error` means success.
Value inline_result_map(db::QueryResult result, db::InlineRequest const& request, TanvoError const* error)
{
    Value base = std::move(result).into_value();
    ValueMap map;
    if (base.is(ValueKind::Map))
        map = std::move(base.map_entries_mut());  // the box is this value's alone: no copy
    base = Value();

    // A missing, non-integer or negative row_count counts as 0. With 25 rows the shown values are
    // count 25, first 1 and last 25; with none all three are 0, as shown_first counts from 1.
    i128 rows = 0;
    if (auto it = map.find("row_count"); it != map.end())
        rows = std::max<i128>(0, as_integer(it->second).value_or(0));
    add_if_absent(map, "shown_count", Value::small_integer(rows));
    add_if_absent(map, "shown_first", Value::small_integer(rows > 0 ? 1 : 0));
    add_if_absent(map, "shown_last", Value::small_integer(rows));

    // What the readers would give for the map built so far, read from its entries in place.
    add_if_absent_with(map, "field_names", [&] {
        auto names = map.find("column_names");
        return names != map.end() ? names->second : Value::array();
    });
    add_if_absent_with(map, "records_array", [&] { return records_array_of(map); });

    // Whichever of the two spellings exists fills in the other. If neither does, none is added and
    // the readers answer 0.
    std::optional<Value> affected;
    if (auto it = map.find("affected_count"); it != map.end())
        affected = it->second;
    else if (auto rows_it = map.find("affected_rows"); rows_it != map.end())
        affected = rows_it->second;
    if (affected) {
        add_if_absent(map, "affected_count", *affected);
        add_if_absent(map, "affected_rows", *affected);
    }

    add_if_absent(map, "action_statement", Value::string(inline_action_statement(request)));
    // The stored action is normalised, while action_statement above keeps it as the request spelt
    // it.
    add_if_absent(map, "action", Value::string(names::normalize(request.action.value_or("findall"))));
    add_if_absent_with(map, "action_params", [&] { return inline_action_params_value(request); });
    // A request without search parameters still gets an empty array, and the same goes for the
    // sort parameters below.
    add_if_absent_with(map, "search_params", [&] {
        ValueList list;
        for (auto const& param : request.search_params) {
            ValueMap entry;
            entry["field"] = Value::string(param.field);
            entry["value"] = param.value;
            entry["operator"] = Value::string(param.op);
            list.push_back(Value::map(std::move(entry)));
        }
        return Value::array(std::move(list));
    });
    add_if_absent_with(map, "sort_params", [&] {
        ValueList list;
        for (auto const& param : request.sort_params) {
            ValueMap entry;
            entry["field"] = Value::string(param.field);
            entry["order"] = Value::string(param.order);
            list.push_back(Value::map(std::move(entry)));
        }
        return Value::array(std::move(list));
    });

    if (request.database)
        add_if_absent(map, "database_name", text_value(*request.database));
    if (request.table) {
        add_if_absent(map, "table_name", text_value(*request.table));
        add_if_absent(map, "layout_name", text_value(*request.table));
    }
    if (request.key_field) {
        add_if_absent(map, "keyfield_name", text_value(*request.key_field));
        add_if_absent(map, "keycolumn_name", text_value(*request.key_field));
    }
    // Left out when the request has no key value, so that current_inline_keyfield_value can move
    // on to the last insert id.
    if (request.key_value) {
        add_if_absent(map, "key_value", text_value(*request.key_value));
        add_if_absent(map, "keyfield_value", text_value(*request.key_value));
        add_if_absent(map, "keycolumn_value", text_value(*request.key_value));
    }
    // Overwritten even if the result has them: the request's own limits count, with 0 for a limit
    // that was not given.
    map.insert_or_assign("maxrecords_value", Value::small_integer(i128(request.max_records.value_or(0))));
    map.insert_or_assign("skiprecords_value", Value::small_integer(i128(request.skip_records.value_or(0))));

    if (error) {
        map.insert_or_assign("error_msg", Value::string(error->message()));
        // An error without a code is stored as -1, which keeps it apart from the 0 of success.
        map.insert_or_assign("error_code", Value::small_integer(error->code().value_or(-1)));
    } else {
        add_if_absent(map, "error_msg", Value::string(""));
        add_if_absent(map, "error_code", Value::small_integer(0));
    }
    return Value::map(std::move(map));
}

// Lists default to an empty array, names and texts to an empty string, and the rest, unknown names
// included, to 0. The match is exact after normalising, hence both spellings in the lists.
Value inline_default_value(std::string_view name)
{
    std::string n = normalize_inline_arg_name(name);
    if (in(n, { "rowsarray", "rows_array", "recordsarray", "records_array", "fieldnames", "field_names",
                  "columnnames", "column_names", "sortparams", "sort_params", "searchparams", "search_params",
                  "actionparams", "action_params" }))
        return Value::array();
    if (in(n, { "errormsg", "error_msg", "tablename", "table_name", "layoutname", "layout_name", "databasename",
                  "database_name", "keyfieldname", "keyfield_name", "keycolumnname", "keycolumn_name",
                  "actionstatement", "action_statement" }))
        return Value::string("");
    return Value::small_integer(0);
}

// The name is tried as given, then normalised, and only then as an alias. A records_array stored
// by inline_result_map is thus returned as it is, without a rebuild from the rows.
Value current_inline_result_value(Value const* map, std::string_view name)
{
    if (!map || !map->is(ValueKind::Map))
        return inline_default_value(name);
    if (Value const* found = map->map_find(name))
        return *found;
    std::string n = normalize_inline_arg_name(name);
    if (Value const* found = map->map_find(n))
        return *found;
    if (in(n, { "rowsarray", "rows_array", "recordsarray", "records_array" }))
        return records_array_from_inline_result(map);
    // The list leaves out column_names, the name that the call itself asks for; with it, a map
    // lacking that entry would recurse without end.
    if (in(n, { "fieldnames", "field_names", "columnnames" }))
        return current_inline_result_value(map, "column_names");
    if (in(n, { "affectedrows", "affected_rows", "affectedcount", "affected_count" }))
        return current_inline_affected_count_value(*map);
    return inline_default_value(name);
}

Value current_inline_affected_count_value(Value const& map)
{
    if (Value const* v = map.map_find("affected_count"))
        return *v;
    if (Value const* v = map.map_find("affected_rows"))
        return *v;
    return Value::small_integer(0);
}

// The request's key value comes before the last insert id, so an insert that named no key answers
// with the new id. An entry that is present but null still ends the search.
Value current_inline_keyfield_value(Value const* map)
{
    if (!map || !map->is(ValueKind::Map))
        return Value();
    for (std::string_view name :
        { "keyfield_value", "keyfieldvalue", "key_value", "keyvalue", "last_insert_id", "lastinsertid" }) {
        if (Value const* v = map->map_find(name))
            return *v;
        if (Value const* v = map->map_find(normalize_inline_arg_name(name)))
            return *v;
    }
    return Value();
}

// Rebuilds the arrays from `rows` on each call and does not look at a stored records_array.
Value records_array_from_inline_result(Value const* map)
{
    if (!map || !map->is(ValueKind::Map))
        return Value::array();
    return records_array_of(map->map_entries());
}

bool inline_value_is_flag(Value const& value, std::string_view flag)
{
    return value.is_text() && normalize_inline_arg_name(value.text()) == normalize_inline_arg_name(flag);
}

// The flag counts as a keyword's name or as the text value of an argument, named or not. A keyword
// matches by its name alone, whatever its value.
bool inline_arg_flag_present(EvaluatedArgs args, std::string_view flag)
{
    std::string wanted = normalize_inline_arg_name(flag);
    for (auto const& arg : args) {
        if (arg.name && normalize_inline_arg_name(*arg.name) == wanted)
            return true;
        if (inline_value_is_flag(arg.value, flag))
            return true;
    }
    return false;
}

// The first positional argument names the parameter; the second is an index, the count flag or a
// separator. With a=1, b=2, a=3, asking for "a" joins 1 and 3 with CRLF, ("a", 2) gives 3, ("a",
// "count") gives 2 and ("a", ",") gives "1,3".
Value inline_action_param_value(EvaluatedArgs args, Value const* map)
{
    std::vector<Value const*> positional;
    for (auto const& arg : args)
        if (!arg.name)
            positional.push_back(&arg.value);
    if (positional.empty())
        return Value::string("");
    std::string wanted = render(*positional[0]);
    if (wanted.empty())
        return Value::string("");
    wanted = normalize_inline_arg_name(wanted);

    ValueList kept;
    for (auto& [name, value] : action_param_candidates(map))
        if (normalize_inline_arg_name(name) == wanted)
            kept.push_back(std::move(value));

    if (inline_arg_flag_present(args, "count"))
        return Value::small_integer(i128(kept.size()));
    Value const* second = positional.size() > 1 ? positional[1] : nullptr;
    if (second) {
        // The bound keeps the cast below from wrapping; a larger number falls through and its text
        // becomes the separator. Indexes count from 1, so 3 reads kept[2], while 0 and negative
        // ones read the first match.
        if (auto index = as_integer(*second); index && *index < (i128(1) << 64)) {
            size_t at = *index <= 1 ? 0 : size_t(*index - 1);
            return at < kept.size() ? kept[at] : Value();
        }
    }
    std::string separator = "\r\n";
    if (second && !inline_value_is_flag(*second, "count"))
        separator = render(*second);
    return Value::string(render_values_join(kept, separator));
}

// A known datasource answers with its default schema, or its own name if it has none. An unknown
// name, or a null `dbal`, gives the text back unchanged.
Value database_real_name_value(db::Dbal const* dbal, Value const* name)
{
    if (!name)
        return Value::string("");
    std::string text = render(*name);
    if (text.empty())
        return Value::string("");
    if (db::DataSource const* source = dbal ? dbal->datasource(text) : nullptr)
        return Value::string(source->options.default_schema.value_or(source->name));
    return Value::string(text);
}

Value rorar_datasource_kind_value(db::Dbal const* dbal, Value const* name, std::string_view kind)
{
    std::string text = name ? render(*name) : std::string();
    db::DataSource const* source = dbal ? dbal->datasource(text) : nullptr;
    if (!source)
        return Value::boolean(false);
    Value metadata = source->metadata_value();
    Value const* found = metadata.is(ValueKind::Map) ? metadata.map_find("kind") : nullptr;
    if (!found)
        return Value::boolean(false);
    std::string have = normalize_inline_arg_name(render(*found));
    std::string want = normalize_inline_arg_name(kind);
    // A source whose kind is "postgres" also answers to "postgresql"; the reverse is not matched.
    return Value::boolean(have == want || (have == "postgres" && want == "postgresql"));
}

}
