/*
 * Turns the arguments of an `inline` call into a db::InlineRequest. apply_inline_args walks the
 * call and hands names with their values to apply_inline_pair, which looks the normalised name up
 * in a sorted table and sets a request field or, for an unknown name, adds a search field. Arrays,
 * maps and collection objects are unpacked recursively and end in the same function. Order
 * matters, because an operator or a sort order can wait in the request until a later field takes
 * it. The first error stops the walk, and what was applied before it stays in the request.
 * inline_name_arg works apart from this and reads the inline name straight from the arguments.
 */
#include "runtime/dbal/inline_args.h"

#include "runtime/names.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <utility>

namespace tanvo::runtime::dbal {

namespace {

// What a known argument does to the request. Several spellings can share one effect; for Action,
// TransactionFlag and SearchOperator the spelling itself is the data, so apply_inline_pair passes
// the normalised name on.
enum class Effect : uint8_t {
    Database, Table, InlineName, Host, Port, Socket, Username, Password, Sql, KeyField, KeyValue,
    MaxRecords, SkipRecords, Transaction, Operator, OperatorLogical, ParamOnly, SortField, SortOrder,
    BindValues, Prepared, Action, TransactionFlag, SearchOperator,
};

struct ArgName {
    std::string_view name;
    Effect effect;
};

// Sorted by name, so a lookup is a binary search.
constexpr auto ARG_NAMES = [] {
    // The size must equal the number of rows. A spare row would be zero-filled, giving an empty
    // name with Effect::Database, and an argument of dashes alone would then match it. Names must
    // be lower case and without leading dashes, as normalize_inline_arg_name leaves them;
    // underscores survive it, so both spellings need a row.
    std::array<ArgName, 87> rows { {
        { "add", Effect::Action }, { "begin", Effect::TransactionFlag }, { "bind_value", Effect::BindValues },
        { "bind_values", Effect::BindValues }, { "bindvalue", Effect::BindValues },
        { "bindvalues", Effect::BindValues }, { "bw", Effect::SearchOperator }, { "cn", Effect::SearchOperator },
        { "commit", Effect::TransactionFlag }, { "database", Effect::Database }, { "db", Effect::Database },
        { "delete", Effect::Action }, { "eq", Effect::SearchOperator }, { "ew", Effect::SearchOperator },
        { "find_all", Effect::Action }, { "findall", Effect::Action }, { "ft", Effect::SearchOperator },
        { "gt", Effect::SearchOperator }, { "gte", Effect::SearchOperator }, { "host", Effect::Host },
        { "inline_name", Effect::InlineName }, { "inlinename", Effect::InlineName },
        { "key_field", Effect::KeyField }, { "key_value", Effect::KeyValue }, { "keyfield", Effect::KeyField },
        { "keyvalue", Effect::KeyValue }, { "layout", Effect::Table }, { "lt", Effect::SearchOperator },
        { "lte", Effect::SearchOperator }, { "max_records", Effect::MaxRecords },
        { "maxrecords", Effect::MaxRecords }, { "nbw", Effect::SearchOperator }, { "ncn", Effect::SearchOperator },
        { "neq", Effect::SearchOperator }, { "new", Effect::SearchOperator }, { "nothing", Effect::Action },
        { "nrx", Effect::SearchOperator }, { "op", Effect::Operator }, { "op_begin", Effect::ParamOnly },
        { "op_end", Effect::ParamOnly }, { "op_logical", Effect::OperatorLogical },
        { "opbegin", Effect::ParamOnly }, { "opend", Effect::ParamOnly }, { "operator", Effect::Operator },
        { "operator_begin", Effect::ParamOnly }, { "operator_end", Effect::ParamOnly },
        { "operator_logical", Effect::OperatorLogical }, { "operatorbegin", Effect::ParamOnly },
        { "operatorend", Effect::ParamOnly }, { "operatorlogical", Effect::OperatorLogical },
        { "oplogical", Effect::OperatorLogical }, { "parameters", Effect::BindValues },
        { "params", Effect::BindValues }, { "pass", Effect::Password }, { "password", Effect::Password },
        { "port", Effect::Port }, { "prepare", Effect::Prepared }, { "prepared", Effect::Prepared },
        { "random", Effect::Action }, { "roll_back", Effect::TransactionFlag },
        { "rollback", Effect::TransactionFlag }, { "rollback_transaction", Effect::TransactionFlag },
        { "rollbacktransaction", Effect::TransactionFlag }, { "rx", Effect::SearchOperator },
        { "search", Effect::Action }, { "show", Effect::Action }, { "skip_records", Effect::SkipRecords },
        { "skiprecords", Effect::SkipRecords }, { "socket", Effect::Socket }, { "sort_column", Effect::SortField },
        { "sort_field", Effect::SortField }, { "sort_order", Effect::SortOrder },
        { "sortcolumn", Effect::SortField }, { "sortfield", Effect::SortField }, { "sortorder", Effect::SortOrder },
        { "sql", Effect::Sql }, { "start", Effect::TransactionFlag },
        { "start_transaction", Effect::TransactionFlag }, { "starttransaction", Effect::TransactionFlag },
        { "table", Effect::Table }, { "transaction", Effect::Transaction }, { "txn", Effect::Transaction },
        { "unix_socket", Effect::Socket }, { "unixsocket", Effect::Socket }, { "update", Effect::Action },
        { "user", Effect::Username }, { "username", Effect::Username },
    } };
    // Runs at compile time, so a new row may be written anywhere in the list.
    std::ranges::sort(rows, {}, &ArgName::name);
    return rows;
}();

std::optional<Effect> effect_of(std::string_view normalised)
{
    // lower_bound gives the first name not less than the key, so a miss can still land on a row:
    // "tabl" lands on "table". The equality test below rejects that.
    auto it = std::ranges::lower_bound(ARG_NAMES, normalised, {}, &ArgName::name);
    if (it == ARG_NAMES.end() || it->name != normalised)
        return std::nullopt;
    return it->effect;
}

// False for effects that work as bare flags in a positional list. This keeps `-search, -table,
// 'people'` from reading "-table" as the value of "-search". A named flag still has its value
// tested for truth in apply_inline_pair.
bool takes_value(Effect effect)
{
    switch (effect) {
    case Effect::Prepared:
    case Effect::Action:
    case Effect::TransactionFlag:
    case Effect::SearchOperator:
        return false;
    default:
        return true;
    }
}

// Only text counts: the text "-5" is dashed, the integer -5 is not.
bool dashed_text(Value const& value)
{
    return value.is_text() && trim_white_space(value.text()).starts_with('-');
}

bool is_inline_name(std::string_view normalised) { return normalised == "inline_name" || normalised == "inlinename"; }

// Callers check is_pair_shaped first, so a name and a value are found. "name" and "value" win over
// "first" and "second" when a map holds both sets.
std::pair<std::string, Value> pair_entry(ValueMap const& entries)
{
    std::string name;
    if (auto it = entries.find("name"); it != entries.end())
        name = render(it->second);
    else if (auto first = entries.find("first"); first != entries.end())
        name = render(first->second);
    Value value = Value::null();
    if (auto it = entries.find("value"); it != entries.end())
        value = it->second;
    else if (auto second = entries.find("second"); second != entries.end())
        value = second->second;
    return { std::move(name), std::move(value) };
}

bool is_pair_shaped(ValueMap const& entries)
{
    return (entries.contains("name") && entries.contains("value"))
        || (entries.contains("first") && entries.contains("second"));
}

// A single scalar is an error, not a list of one. The normalised name is passed in so that the
// message shows the spelling the caller used.
Result<std::vector<Value>> bind_values_of(Value value, std::string_view normalised)
{
    if (value.is(ValueKind::Array))
        return value.array_items();
    if (auto parts = collection_object_parts(value))
        return std::move(parts->items);
    return TanvoError(fmt::format("inline -{} requires array, got {}", normalised, value.type_name()));
}

// The params map keeps the last value for a repeated name, while search_params keeps every
// occurrence in order. A pending operator is used up by one field: after `-gt, 'age', 30, 'name',
// 'A'`, age is searched with "gt" and name falls back to "bw".
void add_search_field(db::InlineRequest& request, std::string const& normalised, Value value)
{
    // Copies the value, because the push_back below moves it away.
    request.params.insert_or_assign(normalised, value);
    std::string op = request.pending_operator ? std::exchange(request.pending_operator, std::nullopt).value() : "bw";
    request.search_params.push_back({ normalised, std::move(value), std::move(op) });
}

}

// Trims, drops all leading dashes and lowers ASCII letters, so " --Max_Records " becomes
// "max_records". Text made only of dashes gives an empty string.
std::string normalize_inline_arg_name(std::string_view name)
{
    std::string_view trimmed = trim_white_space(name);
    size_t dashes = trimmed.find_first_not_of('-');
    trimmed.remove_prefix(dashes == std::string_view::npos ? trimmed.size() : dashes);
    std::string out(trimmed);
    for (char& c : out)
        c = names::lower_ascii(c);
    return out;
}

bool is_search_operator_name(std::string_view normalised)
{
    auto effect = effect_of(normalised);
    return effect && *effect == Effect::SearchOperator;
}

// Accepts 0 to 18446744073709551615. The error shows the type name for a value that is no integer,
// and the number itself for one out of range.
Result<uint64_t> inline_non_negative_u64(Value const& value, std::string_view label)
{
    auto number = as_integer(value);
    if (!number) {
        if (value.is(ValueKind::Integer))  // beyond 128 bits, so beyond 64
            return TanvoError(fmt::format("inline -{} requires a non-negative integer, got {}", label, render(value)));
        return TanvoError(fmt::format("inline -{} requires a non-negative integer, got {}", label, value.type_name()));
    }
    // The check is done in 128 bits before the cast, which would otherwise wrap -1 to the largest
    // 64-bit value.
    if (*number < 0 || *number > i128(std::numeric_limits<uint64_t>::max()))
        return TanvoError(fmt::format("inline -{} requires a non-negative integer, got {}", label, render(value)));
    return uint64_t(*number);
}

Result<uint16_t> inline_port(Value const& value)
{
    uint64_t port = TRY(inline_non_negative_u64(value, "port"));
    // Tested before narrowing, since 65536 would become port 0. Zero itself is accepted.
    if (port > 65535)
        return TanvoError(fmt::format("inline -port requires a TCP port between 0 and 65535, got {}", render(value)));
    return uint16_t(port);
}

// Tells the positional walkers whether a value may take its successor as its value. Dashed text
// may do so only for a known name that takes a value; undashed text and other scalars may always.
bool inline_value_can_start_pair(Value const& value)
{
    if (value.is(ValueKind::Array) || value.is(ValueKind::Map))
        return false;
    if (dashed_text(value)) {
        auto effect = effect_of(normalize_inline_arg_name(value.text()));
        return effect && takes_value(*effect);
    }
    return true;
}

// Applies one argument to the request. For most settings a repeated name overwrites the earlier
// value, while search and sort fields accumulate. The value is recorded in action_params before it
// is checked, so a pair that fails, such as a bad port, has already left its entry there.
Result<void> apply_inline_pair(db::InlineRequest& request, std::string_view name, Value value)
{
    std::string_view trimmed = trim_white_space(name);
    std::string normalised = normalize_inline_arg_name(trimmed);
    auto effect = effect_of(normalised);

    // A password is a secret: it never lands in the parameters that result maps show.
    if (!effect || *effect != Effect::Password) {
        // A dashed name keeps its spelling, a known name without a dash gains one, and an unknown
        // name stays as written: "-MaxRecords" is kept, "MaxRecords" becomes "-maxrecords", and
        // "City" stays "City" although its search field is "city".
        std::string key;
        if (trimmed.starts_with('-'))
            key = trimmed;
        else if (effect)
            key = "-" + normalised;
        else
            key = trimmed;
        request.action_params.emplace_back(std::move(key), value);
    }

    if (!effect) {
        add_search_field(request, normalised, std::move(value));
        return {};
    }
    switch (*effect) {
    case Effect::Database:
        request.database = render(value);
        break;
    case Effect::Table:
        request.table = render(value);
        break;
    case Effect::InlineName:
        request.inline_name = render(value);
        break;
    case Effect::Host:
        request.host = render(value);
        break;
    case Effect::Port:
        request.port = TRY(inline_port(value));
        break;
    case Effect::Socket:
        request.socket = render(value);
        break;
    case Effect::Username:
        request.username = render(value);
        break;
    case Effect::Password:
        request.password = render(value);
        break;
    case Effect::Sql:
        request.sql = render(value);
        break;
    case Effect::KeyField:
        request.key_field = render(value);
        break;
    case Effect::KeyValue:
        request.key_value = render(value);
        break;
    case Effect::MaxRecords:
        request.max_records = TRY(inline_non_negative_u64(value, "maxRecords"));
        break;
    case Effect::SkipRecords:
        request.skip_records = TRY(inline_non_negative_u64(value, "skipRecords"));
        break;
    case Effect::Transaction: {
        std::string word = render(value);
        // Unlike a flag such as `-commit`, the word here comes from the caller, so an unknown one
        // must be reported.
        auto action = db::transaction_action_from_inline_alias(word);
        if (!action)
            return TanvoError(fmt::format("inline -transaction requires begin, commit, or rollback, got `{}`", word));
        request.transaction = *action;
        break;
    }
    case Effect::Operator:
        // Waits for the next search field. A second operator before that field replaces the first,
        // and the text is not checked here.
        request.pending_operator = render(value);
        break;
    case Effect::OperatorLogical:
        request.operator_logical = render(value);
        break;
    case Effect::ParamOnly:
        // Nothing more to do: the entry in action_params made above is the whole effect.
        break;
    case Effect::SortField: {
        // An order given before the first sort field was parked and is used once; otherwise the
        // field starts as ascending and a later order may rewrite it.
        std::string order = request.pending_sort_order
            ? std::exchange(request.pending_sort_order, std::nullopt).value()
            : "ascending";
        request.sort_params.push_back({ render(value), std::move(order) });
        break;
    }
    case Effect::SortOrder:
        // Once a sort field exists, an order belongs to the latest one and never to the next. Sort
        // field a, order descending, sort field b gives a descending and b ascending.
        if (!request.sort_params.empty())
            request.sort_params.back().order = render(value);
        else
            request.pending_sort_order = render(value);
        break;
    case Effect::BindValues:
        // Bind values imply a prepared statement. Arguments apply in order, so a later
        // `-prepared=false` turns this off again while the values stay.
        request.prepared = true;
        request.bind_values = TRY(bind_values_of(std::move(value), normalised));
        break;
    case Effect::Prepared:
        // Assigns false as well as true, unlike the flags below, which ignore a false value.
        request.prepared = value.is_truthy();
        break;
    case Effect::Action:
        // A false value leaves an earlier action in place: `-search, -show=false` still searches.
        if (value.is_truthy())
            request.action = normalised;
        break;
    case Effect::TransactionFlag:
        // The parser's result is stored without a check, so each TransactionFlag name in the table
        // must be one that transaction_action_from_inline_alias knows.
        if (value.is_truthy())
            request.transaction = db::transaction_action_from_inline_alias(normalised);
        break;
    case Effect::SearchOperator:
        if (value.is_truthy())
            request.pending_operator = normalised;
        break;
    }
    return {};
}

// Returns true when the value was consumed whole, even if it was an empty array, and false for a
// scalar, which the caller must pair with its successor or treat as a flag.
Result<bool> apply_inline_positional_value(db::InlineRequest& request, Value const& value)
{
    if (value.is(ValueKind::Array)) {
        TRY(apply_inline_positional_values(request, value.array_view()));
        return true;
    }
    if (value.is(ValueKind::Map)) {
        // A copy keeps the entries alive while their values are handed on.
        Value held = value;
        ValueMap const& entries = held.map_entries();
        // This test comes first because such a map is one pair, not several fields: name "city"
        // with value "Rome" gives city = Rome. A map with the keys name and town gives two search
        // fields.
        if (is_pair_shaped(entries)) {
            auto [name, item] = pair_entry(entries);
            TRY(apply_inline_pair(request, name, std::move(item)));
            return true;
        }
        for (auto const& [key, item] : entries)
            TRY(apply_inline_pair(request, key, item));
        return true;
    }
    if (auto parts = collection_object_parts(value)) {
        TRY(apply_inline_positional_values(request, parts->items));
        return true;
    }
    return false;
}

// Walks a list without argument names, calling back into apply_inline_positional_value for nested
// collections. For example, `-search, -table, 'people', 'age', 30` sets the action, then the
// table, then a search field age.
Result<void> apply_inline_positional_values(db::InlineRequest& request, std::span<Value const> values)
{
    for (size_t i = 0; i < values.size();) {
        Value const& value = values[i];
        if (TRY(apply_inline_positional_value(request, value))) {
            ++i;
        } else if (i + 1 < values.size() && inline_value_can_start_pair(value)) {
            // The successor is taken as it is, without being unpacked, which is how `-params`
            // followed by an array receives the whole array as its bind values.
            TRY(apply_inline_pair(request, render(value), values[i + 1]));
            i += 2;
        } else {
            // A dashed word that cannot start a pair, or has nothing after it, is applied as true.
            // Any other leftover scalar is dropped without an error.
            if (dashed_text(value))
                TRY(apply_inline_pair(request, value.text(), Value::boolean(true)));
            ++i;
        }
    }
    return {};
}

// Follows the same steps as apply_inline_positional_values, with named arguments taken first as
// complete pairs.
Result<void> apply_inline_args(db::InlineRequest& request, EvaluatedArgs args)
{
    for (size_t i = 0; i < args.size();) {
        EvaluatedArg const& arg = args[i];
        if (arg.name) {
            TRY(apply_inline_pair(request, *arg.name, arg.value));
            ++i;
        } else if (TRY(apply_inline_positional_value(request, arg.value))) {
            // A named argument is never taken as the value of the positional one before it, so
            // `'-search', -table='people'` keeps both.
            ++i;
        } else if (i + 1 < args.size() && !args[i + 1].name && inline_value_can_start_pair(arg.value)) {
            TRY(apply_inline_pair(request, render(arg.value), args[i + 1].value));
            i += 2;
        } else {
            if (dashed_text(arg.value))
                TRY(apply_inline_pair(request, arg.value.text(), Value::boolean(true)));
            ++i;
        }
    }
    return {};
}

// Named arguments are searched before positional ones, whatever their order in the call, and the
// first name that is not blank wins. The text is returned untrimmed. Arrays and collection objects
// are not searched.
std::optional<std::string> inline_name_arg(EvaluatedArgs args)
{
    auto not_blank = [](std::string const& text) { return !trim_white_space(text).empty(); };
    for (auto const& arg : args) {
        if (arg.name && is_inline_name(normalize_inline_arg_name(*arg.name))) {
            std::string text = render(arg.value);
            if (not_blank(text))
                return text;
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        Value const& value = args[i].value;
        if (value.is_text()) {
            // A name in last place, or one followed by a named argument, has no value to read and
            // is passed over.
            if (is_inline_name(normalize_inline_arg_name(value.text())) && i + 1 < args.size()
                && !args[i + 1].name) {
                std::string text = render(args[i + 1].value);
                if (not_blank(text))
                    return text;
                ++i;
            }
        } else if (value.is(ValueKind::Map)) {
            ValueMap const& entries = value.map_entries();
            if (is_pair_shaped(entries)) {
                auto [name, item] = pair_entry(entries);
                if (is_inline_name(normalize_inline_arg_name(name))) {
                    std::string text = render(item);
                    if (not_blank(text))
                        return text;
                }
                // A pair-shaped map counts as that one pair, as in apply_inline_positional_value,
                // so its other keys are not searched.
                continue;
            }
            for (auto const& [key, item] : entries) {
                if (!is_inline_name(normalize_inline_arg_name(key)))
                    continue;
                std::string text = render(item);
                if (not_blank(text))
                    return text;
            }
        }
    }
    return std::nullopt;
}

}
