// The collection member family: its names, the dispatch to the operations, the shared list
// helpers and the reading members.
#include "runtime/collections/member_collection.h"
#include "runtime/member_router.h"

#include "eval.h"
#include "runtime/dates/date.h"
#include "runtime/collections/member_collection_internal.h"
#include "runtime/methods/user_methods.h"
#include "runtime/objects/object_copies.h"
#include "runtime/objects/object_fields.h"
#include "runtime/text/text.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tanvo::runtime {

namespace collection {

namespace {

// Ties every accepted member name to an operation and runs the operations that read a receiver:
// items by position or key, keys and values, lookup, joining. A call comes in through a row of
// COLLECTION_ROWS, whose function packs receiver and arguments into a Call for the reading,
// storing, removing or ordering dispatcher. call_collection_mutator is the other way in: it finds
// the operation by name and puts the collection back into the caller's variable. The tables are
// indexed by Op and the groups are ranges of Op, so the order of the enumeration decides where a
// call goes.
constexpr std::string_view MESSAGE_NAMES[] = {
#define M(op, message) message,
    TANVO_ENUMERATE_COLLECTION_OPS(M)
#undef M
};

// Several rows may share one Op: `push`, `append` and `insert` all run Insert. An operation that
// must tell its spellings apart looks at the name in the Call, as get does.
struct NameRow {
    std::string_view name;
    Op op;
};

// Sorted by name, for the binary search.
constexpr NameRow NAMES[] = {
    { "append", Op::Insert },
    { "append_char", Op::AppendChar },
    { "appendchar", Op::AppendChar },
    { "at", Op::Get },
    { "average", Op::Average },
    { "avg", Op::Average },
    { "clear", Op::RemoveAll },
    { "contains_key", Op::ContainsKey },
    { "containskey", Op::ContainsKey },
    { "delete", Op::Remove },
    { "difference", Op::Difference },
    { "each_key", Op::Keys },
    { "each_pair", Op::EachPair },
    { "eachkey", Op::Keys },
    { "eachpair", Op::EachPair },
    { "find", Op::Get },
    { "find_index", Op::FindIndex },
    { "findindex", Op::FindIndex },
    { "first", Op::First },
    { "get", Op::Get },
    { "group_count", Op::GroupCount },
    { "group_key", Op::GroupKey },
    { "group_values", Op::GroupValues },
    { "groupcount", Op::GroupCount },
    { "groupkey", Op::GroupKey },
    { "groupvalues", Op::GroupValues },
    { "has_key", Op::ContainsKey },
    { "haskey", Op::ContainsKey },
    { "insert", Op::Insert },
    { "insert_first", Op::InsertFirst },
    { "insert_from", Op::InsertFrom },
    { "insertfirst", Op::InsertFirst },
    { "insertfrom", Op::InsertFrom },
    { "intersect", Op::Intersect },
    { "intersection", Op::Intersect },
    { "join", Op::Join },
    { "keys", Op::Keys },
    { "last", Op::Last },
    { "max", Op::Max },
    { "merge", Op::Merge },
    { "min", Op::Min },
    { "name", Op::Name },
    { "pop", Op::Pop },
    { "prepend", Op::InsertFirst },
    { "push", Op::Insert },
    { "remove", Op::Remove },
    { "remove_first", Op::Shift },
    { "remove_last", Op::Pop },
    { "removeall", Op::RemoveAll },
    { "removefirst", Op::Shift },
    { "removelast", Op::Pop },
    { "reverse", Op::Reverse },
    { "second", Op::Second },
    { "set", Op::Set },
    { "shift", Op::Shift },
    { "skip", Op::Skip },
    { "sort", Op::Sort },
    { "sum", Op::Sum },
    { "union", Op::Union },
    { "unshift", Op::InsertFirst },
    { "value", Op::ValueOf },
    { "values", Op::Values },
    { "with", Op::Set },
    { "without", Op::Difference },
};

// The comparison is strict, so a name entered twice fails the build as well as one out of place.
// The order is by byte, where an underscore comes before the lowercase letters: `append_char`
// stands ahead of `appendchar`.
consteval bool names_sorted()
{
    for (size_t i = 1; i < std::size(NAMES); ++i) {
        if (!(NAMES[i - 1].name < NAMES[i].name))
            return false;
    }
    return true;
}
static_assert(names_sorted());
// Pins the number of names, so adding or dropping a row has to be matched here before the file
// builds.
static_assert(std::size(NAMES) == 64);

std::optional<Op> find_op(std::string_view name)
{
    // The search gives the first row that is not less than the name, which need not be the name
    // itself: `sorted` lands on the row of `sum`. The equality test after it turns such a near
    // miss into no operation.
    auto it = std::lower_bound(std::begin(NAMES), std::end(NAMES), name,
        [](NameRow const& row, std::string_view wanted) { return row.name < wanted; });
    if (it == std::end(NAMES) || it->name != name)
        return std::nullopt;
    return it->op;
}

Value integer_value(size_t n) { return Value::small_integer(static_cast<i128>(n)); }

Value string_of_char(std::string_view character) { return text::char_value(character); }

Value const* map_entry(Value const& map, std::string_view key) { return map.map_find(key); }

// The entry under the first key, else under the second; null when there is neither.
Value map_entry_either(Value const& map, std::string_view key, std::string_view fallback)
{
    // Presence decides, not content: an entry that holds null under the first key is the answer,
    // and the second key is not tried.
    if (auto const* value = map_entry(map, key))
        return *value;
    if (auto const* value = map_entry(map, fallback))
        return *value;
    return Value::null();
}

// A field through the access rules of the object's declared data members; null when absent.
Result<Value> object_field(Runtime& rt, Value const& object, std::string_view name)
{
    // A failed read is passed on as the error, while a field that is not there becomes null.
    auto field = TRY(read_object_field(rt, object.object(), name));
    return field ? std::move(*field) : Value::null();
}

// ==== get, at, find ====

Value string_at(Call const& call)
{
    // A missing argument and one that does not read as an integer both give null, not an error.
    // Position 1 is the first character, and 0 or a negative position reads that one too, because
    // index_from_position does not go below index 0.
    auto position = call.arg(0) ? as_integer(*call.arg(0)) : std::nullopt;
    if (!position)
        return Value::null();
    std::string_view character = text::value_chars(call.receiver).char_text(index_from_position(*position));
    return character.empty() ? Value::null() : string_of_char(character);
}

Value string_find(Call const& call)
{
    // Unlike `find` on an array, which collects items, this answers a number, the position that
    // the text search reports.
    std::string needle = call.arg(0) ? render(*call.arg(0)) : std::string();
    bool case_sensitive = text::string_case_sensitive(call.args, text::PositionalSwitch::No, 0);
    return integer_value(text::string_find_position(text::value_chars(call.receiver), needle, case_sensitive, text::Search::First));
}

Value array_at(Call const& call)
{
    auto position = call.arg(0) ? as_integer(*call.arg(0)) : std::nullopt;
    if (!position)
        return Value::null();
    auto const& items = call.receiver.array_items();
    // A position too large for an index is capped at SIZE_MAX, so the bounds test below also turns
    // it into null. With three items, position 3 gives index 2 and the last item, position 4 gives
    // index 3 and null.
    size_t index = index_from_position(*position);
    return index < items.size() ? items[index] : Value::null();
}

Value array_find(Call const& call)
{
    // All matching items are collected in their order, not just the first. With no match or no
    // argument the answer is an empty array, never null.
    ValueList found;
    if (call.arg(0)) {
        for (auto const& item : call.receiver.array_items()) {
            if (array_value_matches(item, *call.arg(0)))
                found.push_back(item);
        }
    }
    return Value::array(std::move(found));
}

Result<Value> get(Call& call)
{
    // `at`, `get` and `find` share one operation, so the normalised name is what selects
    // searching. It matters for strings and arrays only; on a map or an object `find` reads by key
    // just as `get` does.
    bool search = call.name == "find";
    switch (call.receiver.kind()) {
    case ValueKind::String:
        return search ? string_find(call) : string_at(call);
    case ValueKind::Array:
        return search ? array_find(call) : array_at(call);
    case ValueKind::Map: {
        if (!call.arg(0))
            return Value::null();
        // Null stands both for an absent key and for an entry that holds null; a caller that needs
        // the difference has to ask contains_key.
        auto const* value = map_entry(call.receiver, key_text(*call.arg(0)));
        return value ? *value : Value::null();
    }
    case ValueKind::Object:
        return call.arg(0) ? object_field(call.runtime, call.receiver, render(*call.arg(0))) : Value::null();
    default:
        return not_defined(call);
    }
}

// ==== first, second, name, value, last ====

Result<Value> first(Call& call)
{
    Value const& receiver = call.receiver;
    // Null and void answer null here, so a chain of reads can pass over a missing value. last
    // makes no such allowance and reports an error for them.
    switch (receiver.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return Value::null();
    case ValueKind::String: {
        std::string_view character = text::value_chars(receiver).char_text(0);
        return character.empty() ? Value::null() : string_of_char(character);
    }
    case ValueKind::Array:
        return receiver.array_items().empty() ? Value::null() : receiver.array_items().front();
    case ValueKind::Map:
        // A map is read as a pair: `first` takes the entry of that name, or `name` when there is
        // none. name_or_value tries the same two keys the other way round, so either spelling of a
        // pair can be read by either member.
        return map_entry_either(receiver, "first", "name");
    default:
        return not_defined(call);
    }
}

Result<Value> second(Call& call)
{
    Value const& receiver = call.receiver;
    // The member has two senses: for a date or a duration it is the time unit, for an array or a
    // map it is the item after the first.
    switch (receiver.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return Value::null();
    case ValueKind::Date:
        return integer_value(date::date_parts(receiver.date()).second);
    case ValueKind::Duration:
        return Value::integer(receiver.duration().seconds);
    case ValueKind::Array:
        // The size is tested first because index 1 exists only from two items up; a shorter array
        // answers null.
        return receiver.array_items().size() < 2 ? Value::null() : receiver.array_items()[1];
    case ValueKind::Map:
        return map_entry_either(receiver, "second", "value");
    default:
        return not_defined(call);
    }
}

// An object without the field asks its type's unknown-member handler, by the name as called.
Result<Value> name_or_value(Call& call, std::string_view key, std::string_view fallback)
{
    switch (call.receiver.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return Value::null();
    case ValueKind::Map:
        return map_entry_either(call.receiver, key, fallback);
    case ValueKind::Object: {
        // The fallback key serves maps only. An object is asked for the main key, then its type's
        // handler gets the name as written, and null is left when neither has an answer.
        if (auto field = TRY(read_object_field(call.runtime, call.receiver.object(), key)))
            return std::move(*field);
        auto answer = TRY(call_unknown_member_method(call.runtime, call.receiver, call.display_name));
        return answer ? std::move(*answer) : Value::null();
    }
    default:
        return not_defined(call);
    }
}

Result<Value> last(Call& call)
{
    Value const& receiver = call.receiver;
    if (receiver.is(ValueKind::String)) {
        text::Chars chars = text::value_chars(receiver);
        size_t count = chars.count();
        // Zero has to be caught before the subtraction: the count is unsigned, so count - 1 would
        // wrap to the largest index.
        return count == 0 ? Value::null() : string_of_char(chars.char_text(count - 1));
    }
    if (receiver.is(ValueKind::Array))
        return receiver.array_items().empty() ? Value::null() : receiver.array_items().back();
    return not_defined(call);
}

// ==== keys, values, eachPair ====

Result<Value> keys(Call& call)
{
    Value const& receiver = call.receiver;
    ValueList keys;
    if (receiver.is_text()) {
        // The keys of a text are its character positions, counted from 1 and in characters, not
        // bytes: a text of three characters gives 1, 2, 3. These are the positions that `at`
        // takes.
        size_t count = text::char_count(receiver.text());
        keys.reserve(count);
        for (size_t i = 1; i <= count; ++i)
            keys.push_back(integer_value(i));
    } else if (receiver.is(ValueKind::Map)) {
        keys.reserve(receiver.map_entries().size());
        for (auto const& [key, value] : receiver.map_entries())
            keys.push_back(Value::string(key));
    } else if (receiver.is(ValueKind::Object)) {
        // Only the fields that the runtime lists as accessible are named, so the answer can differ
        // from the object's full set. values and each_pair walk the same list.
        for (auto& [name, value] : accessible_object_field_pairs(call.runtime, receiver.object()))
            keys.push_back(Value::string(std::move(name)));
    } else {
        return not_defined(call);
    }
    return Value::array(std::move(keys));
}

Result<Value> values(Call& call)
{
    Value const& receiver = call.receiver;
    ValueList values;
    if (receiver.is_text()) {
        // One single-character value per position, in the order of the positions that keys gives
        // for the same text.
        for (auto character : text::split_chars(receiver.text()))
            values.push_back(string_of_char(character));
    } else if (receiver.is(ValueKind::Map)) {
        values.reserve(receiver.map_entries().size());
        for (auto const& [key, value] : receiver.map_entries())
            values.push_back(value);
    } else if (receiver.is(ValueKind::Object)) {
        for (auto& [name, value] : accessible_object_field_pairs(call.runtime, receiver.object()))
            values.push_back(std::move(value));
    } else {
        return not_defined(call);
    }
    return Value::array(std::move(values));
}

Result<Value> each_pair(Call& call)
{
    Value const& receiver = call.receiver;
    ValueList pairs;
    // An array is handed back unchanged, whatever its items are. The move goes through
    // call.receiver because the local name is a const reference, which could only be copied from.
    if (receiver.is(ValueKind::Array))
        return std::move(call.receiver);
    if (receiver.is(ValueKind::Map)) {
        pairs.reserve(receiver.map_entries().size());
        for (auto const& [key, value] : receiver.map_entries())
            pairs.push_back(pair_value(Value::string(key), value));
    } else if (receiver.is(ValueKind::Object)) {
        for (auto& [name, value] : accessible_object_field_pairs(call.runtime, receiver.object()))
            pairs.push_back(pair_value(Value::string(std::move(name)), std::move(value)));
    } else {
        return not_defined(call);
    }
    return Value::array(std::move(pairs));
}

// ==== containsKey, findIndex, groups, join ====

Result<Value> contains_key(Call& call)
{
    // The kind is checked before the argument, so a wrong receiver is an error even in a call
    // without arguments, while a map or object asked without a key answers false.
    if (!call.receiver.is(ValueKind::Map) && !call.receiver.is(ValueKind::Object))
        return not_defined(call);
    if (!call.arg(0))
        return Value::boolean(false);
    std::string key = render(*call.arg(0));
    // The test is for the entry, not its value: a key that holds null is contained.
    if (call.receiver.is(ValueKind::Map))
        return Value::boolean(map_entry(call.receiver, key) != nullptr);
    return Value::boolean(TRY(object_contains_field(call.runtime, call.receiver.object(), key)));
}

// A map item with a name entry (else first) matches by text only; any other item by equality.
bool find_index_matches(Value const& item, Value const& probe, std::string const& probe_text)
{
    if (item.is(ValueKind::Map)) {
        // `first` is looked up only when the map has no `name` at all. Once either is found its
        // text settles the match, so a map with a `name` is not found by passing an equal map
        // unless the texts agree.
        Value const* key = map_entry(item, "name");
        if (!key)
            key = map_entry(item, "first");
        if (key)
            return render(*key) == probe_text;
    }
    return structurally_equal(item, probe);
}

Result<Value> find_index(Call& call)
{
    // Both kinds answer an array of 1-based positions: an array gives one for each matching item,
    // a map at most one, and no match gives an empty array.
    ValueList positions;
    if (call.receiver.is(ValueKind::Array)) {
        if (!call.arg(0))
            return Value::array();
        // Rendered once ahead of the loop, since every map item with a name compares against the
        // same text.
        std::string probe_text = render(*call.arg(0));
        auto const& items = call.receiver.array_items();
        for (size_t i = 0; i < items.size(); ++i) {
            if (find_index_matches(items[i], *call.arg(0), probe_text))
                positions.push_back(integer_value(i + 1));
        }
    } else if (call.receiver.is(ValueKind::Map)) {
        std::string needle = call.arg(0) ? render(*call.arg(0)) : std::string();
        auto const& entries = call.receiver.map_entries();
        // A map key's position is its place in the iteration order of the entries: a key with two
        // entries before it has distance 2 and answers 3.
        auto it = entries.find(needle);
        if (it != entries.end())
            positions.push_back(integer_value(static_cast<size_t>(std::distance(entries.begin(), it)) + 1));
    } else {
        return not_defined(call);
    }
    return Value::array(std::move(positions));
}

Result<Value> group_entry(Call& call, std::string_view key)
{
    if (!call.receiver.is(ValueKind::Map))
        return not_defined(call);
    // A group is an ordinary map with `key`, `count` and `values` entries, so a map without the
    // wanted entry answers null and is not rejected.
    auto const* value = map_entry(call.receiver, key);
    return value ? *value : Value::null();
}

Result<Value> join(Call& call)
{
    std::string separator = call.arg(0) ? render(*call.arg(0)) : std::string();
    if (call.receiver.is(ValueKind::Array))
        return Value::string(render_values_join(call.receiver.array_items(), separator));
    if (!call.receiver.is(ValueKind::Bytes))
        return not_defined(call);
    std::string joined;
    bool first = true;
    // Bytes are joined as decimal numbers. The cast to unsigned char makes the formatter write a
    // number from 0 to 255 where a plain char would be written as a character: the bytes 1 and 255
    // with a comma give `1,255`.
    for (char byte : call.receiver.text()) {
        if (!first)
            joined += separator;
        first = false;
        fmt::format_to(std::back_inserter(joined), "{}", static_cast<unsigned char>(byte));
    }
    return Value::string(std::move(joined));
}

}

// ==== Shared helpers ====

bool Call::any_named() const
{
    return std::any_of(args.begin(), args.end(), [](EvaluatedArg const& arg) { return arg.name.has_value(); });
}

TanvoError not_defined(Call const& call)
{
    // The text names the operation, not the spelling used: `push` on a kind it does not serve is
    // reported as `insert`. The lookup by number holds because names and Op are expanded from the
    // same list.
    return TanvoError(fmt::format("{} is not defined for {}", MESSAGE_NAMES[size_t(call.op)], call.receiver.type_name()));
}

std::string key_text(Value const& value)
{
    // Since other kinds go by their rendered text, two values that render alike address the same
    // map entry.
    if (value.is_text())
        return value.text();
    if (value.is(ValueKind::Bytes))
        return utf8_lossy(value.text());
    return render(value);
}

Result<Value> call_reading(Call& call)
{
    // Serves the operations from Get to Join, the range that collection_row sends here. A new
    // reading operation needs a case and a place in that range, or the call ends in the internal
    // error.
    switch (call.op) {
    case Op::Get: return get(call);
    case Op::First: return first(call);
    case Op::Second: return second(call);
    case Op::Name: return name_or_value(call, "name", "first");
    case Op::ValueOf: return name_or_value(call, "value", "second");
    case Op::Last: return last(call);
    case Op::Keys: return keys(call);
    case Op::Values: return values(call);
    case Op::EachPair: return each_pair(call);
    case Op::ContainsKey: return contains_key(call);
    case Op::FindIndex: return find_index(call);
    case Op::GroupKey: return group_entry(call, "key");
    case Op::GroupCount: return group_entry(call, "count");
    case Op::GroupValues: return group_entry(call, "values");
    case Op::Join: return join(call);
    default: return TanvoError(fmt::format("internal: `{}` is not a reading member", call.name));
    }
}

}

// ==== The entry ====

bool collection_member_builtin_applies(Value const& receiver, std::string_view name)
{
    // Depends on the receiver's kind and the name alone, not on the arguments. A yes does not
    // promise a value: the operation may still answer that it is not defined for that kind.
    return find_family_row(collection_member_family(), receiver.kind(), name) != nullptr;
}

Result<Value> call_collection_member_builtin(Runtime& runtime, Value receiver, std::string_view name,
    std::string_view display_name, EvaluatedArgs args)
{
    // The family's rows serve every kind but those left to earlier families; this entry is
    // asked for those too.
    for (auto const& row : collection_member_family()) {
        // Matches by name without looking at the row's kinds, where the function above asks for
        // both. The receiver is moved only on the way out of the loop, so it is given away once.
        if (row.name == name)
            return call_member_row(row, runtime, std::move(receiver), name, display_name, args);
    }
    return TanvoError(fmt::format("internal: `{}` is not a collection member", name));
}

Result<Value> call_collection_mutator(Runtime& runtime, Value& target, std::string_view name, EvaluatedArgs args)
{
    using collection::Op;
    auto op = collection::find_op(name);
    // These tests rest on the order of Op: Set to Merge store, Remove to Shift remove. AppendChar
    // lies after Shift, in neither range, and is refused here. An unknown name leaves both flags
    // false, so `*op` is read below only when there is one.
    bool storing = op && *op >= Op::Set && *op <= Op::Merge;
    bool removing = op && *op >= Op::Remove && *op <= Op::Shift;
    if (!storing && !removing)
        return TanvoError(fmt::format("internal: `{}` is not a collection mutator", name));
    // The receiver moves into the call so that an unshared collection is changed without a copy.
    collection::Call call { runtime, std::move(target), name, name, args, *op };
    auto answer = storing ? collection::call_storing(call) : collection::call_removing(call);
    // Storing members and removeAll answer the changed receiver itself; the others what they took.
    bool answers_receiver = storing || *op == Op::RemoveAll;
    // The target was emptied by the move into the call and must be filled again on every path.
    // After an error the receiver goes back; after `pop` the shortened collection goes back while
    // the caller gets the item; after a storing member the answer is itself the collection, so the
    // target takes its value from there.
    if (answer.is_error() || !answers_receiver)
        target = std::move(call.receiver);
    else
        target = answer.value();
    return answer;
}

}

namespace tanvo {

namespace {

using runtime::collection::Op;

template<Op op>
Result<Value> collection_row(MemberCall& call)
{
    // The receiver moves into the call, so that an unshared collection is changed without a copy.
    runtime::collection::Call member { call.runtime(), std::move(call.receiver), call.normalized_name(), call.name(),
        call.args(), op };
    // The tests are read in order, each relying on the ones before it having failed: Pop is past
    // Join and past Merge, then within Shift, and so goes to the removing members. AppendChar has
    // to be named because it stands after Shift and would otherwise reach the ordering members.
    if constexpr (op <= Op::Join)
        return runtime::collection::call_reading(member);
    else if constexpr (op <= Op::Merge || op == Op::AppendChar)
        return runtime::collection::call_storing(member);
    else if constexpr (op <= Op::Shift)
        return runtime::collection::call_removing(member);
    else
        return runtime::collection::call_ordering(member);
}

// One instance of collection_row for each operation, in the order of Op, so that row_for can pick
// it by number.
constexpr MemberFn OP_ROWS[] = {
#define M(op, message) collection_row<Op::op>,
    TANVO_ENUMERATE_COLLECTION_OPS(M)
#undef M
};

constexpr KindSet ARRAY = kind_bit(ValueKind::Array);
constexpr KindSet MAP = kind_bit(ValueKind::Map);
constexpr KindSet OBJECT = kind_bit(ValueKind::Object);

// The kinds for which a name is left to an earlier family: bytes, dates, the string family's
// removeall.
constexpr KindSet kinds_of(std::string_view name, Op op)
{
    // Starts from every kind and takes away, so a kind that an operation cannot serve still
    // reaches it and gets its not_defined error.
    KindSet kinds = ANY_KIND;
    // The names are tested one by one because spellings of one operation can differ: `append`
    // gives up bytes but `push` keeps them, and `get` gives up dates while `at` does not. Remove
    // is tested by operation, which covers both `remove` and `delete`.
    if (name == "at" || name == "get" || name == "find" || name == "append" || op == Op::Remove)
        kinds &= ~kind_bit(ValueKind::Bytes);
    if (name == "get" || name == "set" || name == "clear" || name == "difference")
        kinds &= ~kind_bit(ValueKind::Date);
    if (name == "removeall")
        kinds &= ~TEXT_KINDS;
    return kinds;
}

// The receivers that a storing or removing member changes where they lie: every one on an
// array, the keyed ones on a map, and on a collection object the ones its items answer.
constexpr KindSet in_place_kinds(Op op)
{
    // An empty set means that the operation changes nothing in place, and row_for reads it that
    // way.
    switch (op) {
    case Op::Set:
    case Op::InsertFrom:
    case Op::Merge:
    case Op::RemoveAll: return ARRAY | MAP;
    case Op::Insert:
    case Op::Remove: return ARRAY | MAP | OBJECT;
    case Op::InsertFirst: return ARRAY;
    case Op::Pop:
    case Op::Shift: return ARRAY | OBJECT;
    default: return 0;
    }
}

// Storing members and removeAll answer the changed receiver; pop and shift what they took.
constexpr bool answers_updated(Op op)
{
    return (op >= Op::Set && op <= Op::RemoveAll) || op == Op::AppendChar;
}

constexpr MemberRow row_for(runtime::collection::NameRow entry)
{
    // The two effects are independent bits: `pop` works in place but does not answer the
    // collection, and `append_char` is the reverse. Where no kind is changed in place, the last
    // field falls back to arrays and maps.
    KindSet in_place = in_place_kinds(entry.op);
    auto effect = MemberEffect(uint8_t(in_place ? MemberEffect::InPlace : MemberEffect::None)
        | uint8_t(answers_updated(entry.op) ? MemberEffect::AnswersUpdated : MemberEffect::None));
    return { entry.name, OP_ROWS[size_t(entry.op)], kinds_of(entry.name, entry.op), effect,
        in_place ? in_place : ARRAY | MAP };
}

// Built by the compiler from NAMES, one row for each name and in the same order, so a name added
// there appears here by itself.
constexpr auto COLLECTION_ROWS = [] {
    std::array<MemberRow, std::size(runtime::collection::NAMES)> rows {};
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = row_for(runtime::collection::NAMES[i]);
    return rows;
}();

}

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<MemberRow const> collection_member_family() { return COLLECTION_ROWS; }

}
