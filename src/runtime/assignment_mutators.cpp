// The collection mutators that assignment runs where a collection lies: plain arrays, plain maps
// and collection objects changed without a copy, and the pair and item rules they rely on.
#include "runtime/assignment_detail.h"

#include "eval.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo::assignment_detail {

namespace {

// Runs a mutator on the collection held in target, picking the handler by the kind of value:
// array, map, or an object that keeps its items in the field "__values". An empty optional tells
// the caller that the member is not handled here, which differs from an engaged one holding null.
// Otherwise the answer is the removed item or the updated target, and with discard set it is a
// bare Value() that only signals success. Member names are compared as given, so they must arrive
// in lower case. Keyed items travel through lists as maps that pair_value builds and pair_entry
// reads back.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

Value arg_or_null(EvaluatedArgs args, size_t index) { return index < args.size() ? args[index].value : Value::null(); }

Value take_back(ValueList& items)
{
    if (items.empty())
        return Value::null();
    Value item = std::move(items.back());
    items.pop_back();
    return item;
}

// Erasing at the front shifts every remaining item, so the cost grows with the length of the list.
Value take_front(ValueList& items)
{
    if (items.empty())
        return Value::null();
    Value item = std::move(items.front());
    items.erase(items.begin());
    return item;
}

// Start defaults to 1 and count to 1; one removed item is answered as itself.
Value remove_range(ValueList& items, EvaluatedArgs args)
{
    // The wide type lets any start and count be compared with the size before they are narrowed to
    // size_t. An argument that is not an integer leaves its default of 1 in place.
    i128 start = 1;
    i128 count = 1;
    if (!args.empty()) {
        if (auto n = as_integer(args[0].value))
            start = *n;
    }
    if (args.size() > 1) {
        if (auto n = as_integer(args[1].value))
            count = std::max<i128>(*n, 0);
    }
    // Positions count from 1 and smaller ones are raised to 1. For [a, b, c, d] with start 3 and
    // count 5, from is 2, length is cut to 2, and [c, d] is removed and returned.
    start = std::max<i128>(start, 1);
    // An empty list ends here as well, since start is at least 1, so length below is never 0.
    if (count == 0 || start > i128(items.size()))
        return Value::null();
    size_t from = size_t(start - 1);
    size_t length = size_t(std::min<i128>(count, i128(items.size() - from)));
    auto first = items.begin() + ptrdiff_t(from);
    auto last = first + ptrdiff_t(length);
    // The length after cutting decides: a count of 5 that starts at the last item returns that
    // item itself, not an array of one.
    if (length == 1) {
        Value item = std::move(*first);
        items.erase(first);
        return item;
    }
    // The items are moved out first, because erase destroys what is left in their slots.
    ValueList removed(std::make_move_iterator(first), std::make_move_iterator(last));
    items.erase(first, last);
    return Value::array(std::move(removed));
}

// Without arguments everything goes; else every item whose match text is one of the texts.
void remove_all(ValueList& items, EvaluatedArgs args)
{
    if (args.empty()) {
        items.clear();
        return;
    }
    std::vector<std::string> texts;
    for (auto const& arg : args)
        texts.push_back(names::normalize(render(arg.value)));
    // Both sides are normalized, so letter case does not matter. A pair is matched by its key
    // alone, whatever its value is.
    std::erase_if(items, [&](Value const& item) {
        auto entry = pair_entry(item);
        std::string text = names::normalize(entry ? entry->first : render(item));
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    });
}

Result<void> set_position(ValueList& items, EvaluatedArgs args)
{
    auto index = args.empty() ? std::nullopt : as_integer(args[0].value);
    if (!index)
        return TanvoError("array set requires an integer index");
    // Positions below 1 mean the first item. The upper limit is tested before the resize, so a
    // huge index is refused instead of allocating that much padding.
    i128 position = std::max<i128>(*index, 1);
    if (position > i128(MAX_PADDED_ARRAY_LENGTH))
        return TanvoError(fmt::format("array set position {} is too large", i128_text(position)));
    // Setting position 5 in a list of 2 grows it to 5: items 3 and 4 become null and the value
    // lands at index 4. A missing second argument stores null.
    if (size_t(position) > items.size())
        items.resize(size_t(position), Value::null());
    items[size_t(position - 1)] = arg_or_null(args, 1);
    return {};
}

// An array, map or collection object argument of insertfrom: the items it contributes.
std::optional<ValueList> items_of(Value const& value)
{
    // The list returned is a copy, so the caller can append it to the very array it came from. No
    // list at all means that the value is not a collection, and the caller then decides what to do
    // with it as a single value.
    if (value.is(ValueKind::Array))
        return value.array_items();
    if (value.is(ValueKind::Map)) {
        ValueList pairs;
        for (auto const& [key, entry] : value.map_entries())
            pairs.push_back(pair_value(Value::string(key), entry));
        return pairs;
    }
    if (value.is(ValueKind::Object)) {
        ObjectValue object = value.object();
        bool collection = object.with_type_name([](std::string_view type) {
            std::string lower = names::normalize(type);
            return is_one_of(lower, { "array", "list", "queue", "set", "stack", "staticarray" });
        });
        if (!collection)
            return std::nullopt;
        auto items = object.get_field("__values");
        // A collection object without an array in this field still counts as a collection, one
        // that contributes no items.
        return items && items->is(ValueKind::Array) ? items->array_items() : ValueList {};
    }
    return std::nullopt;
}

Result<std::optional<Value>> mutate_array(Value& target, std::string_view member, EvaluatedArgs args, bool discard)
{
    // The removal has already run when this is called, since it is the argument; discard only
    // drops the removed item.
    auto answer = [&](Value removed) -> std::optional<Value> {
        return discard ? Value() : std::move(removed);
    };
    // Has to be called after the change, because it copies target as it stands at that moment.
    auto updated = [&]() -> std::optional<Value> { return discard ? Value() : target; };
    if (is_one_of(member, { "pop", "removelast", "remove_last" }))
        return answer(take_back(target.array_items_mut()));
    if (is_one_of(member, { "shift", "removefirst", "remove_first" }))
        return answer(take_front(target.array_items_mut()));
    if (is_one_of(member, { "remove", "delete" }))
        return answer(remove_range(target.array_items_mut(), args));
    if (is_one_of(member, { "set", "with" })) {
        TRY(set_position(target.array_items_mut(), args));
        return updated();
    }
    if (is_one_of(member, { "insert", "append", "push" })) {
        // Unnamed arguments make exactly one item: push(1, 2) appends a single pair of 1 and 2,
        // not two items.
        ValueList added = collection_insert_values_from_args(args);
        ValueList& items = target.array_items_mut();
        items.insert(items.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        return updated();
    }
    if (is_one_of(member, { "unshift", "prepend", "insertfirst", "insert_first" })) {
        ValueList added = collection_insert_values_from_args(args);
        ValueList& items = target.array_items_mut();
        // The added items keep their order in front: a: 1, b: 2 put before [x] gives the pair for
        // a, the pair for b, then x.
        items.insert(items.begin(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        return updated();
    }
    if (member == "merge" || member == "insertfrom" || member == "insert_from") {
        bool from = member != "merge";
        ValueList& items = target.array_items_mut();
        for (auto const& arg : args) {
            // merge unpacks arrays only and appends anything else whole, without its name.
            // insertfrom also unpacks maps, as pairs, and collection objects, and turns any other
            // named argument into a pair. For {a: 1}, merge appends the map itself and insertfrom
            // appends the pair a, 1.
            auto contributed = from || arg.value.is(ValueKind::Array) ? items_of(arg.value) : std::nullopt;
            if (contributed)
                items.insert(items.end(), contributed->begin(), contributed->end());
            else if (from && arg.name)
                items.push_back(pair_value(Value::string(*arg.name), arg.value));
            else
                items.push_back(arg.value);
        }
        return updated();
    }
    if (member == "clear" || member == "removeall") {
        remove_all(target.array_items_mut(), args);
        return updated();
    }
    return std::optional<Value> {};
}

void set_entries_from_pairs(ValueMap& entries, ValueList const& items)
{
    for (auto const& item : items) {
        // Items that are not pairs are skipped, and a later pair with the same key replaces the
        // earlier one.
        if (auto entry = pair_entry(item))
            entries.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
}

Result<std::optional<Value>> mutate_map(Value& target, std::string_view member, EvaluatedArgs args, bool discard)
{
    auto updated = [&]() -> std::optional<Value> { return discard ? Value() : target; };
    if (is_one_of(member, { "remove", "delete" })) {
        std::string key = args.empty() ? std::string() : render(args[0].value);
        ValueMap& entries = target.map_entries_mut();
        Value removed = Value::null();
        if (auto it = entries.find(key); it != entries.end()) {
            // The value is moved out before erase destroys the entry. A key that is not found
            // gives null, not an error.
            removed = std::move(it->second);
            entries.erase(it);
        }
        return discard ? Value() : std::move(removed);
    }
    if (is_one_of(member, { "set", "with" })) {
        if (args.empty())
            return TanvoError("set requires a key");
        target.map_entries_mut().insert_or_assign(render(args[0].value), arg_or_null(args, 1));
        return updated();
    }
    if (is_one_of(member, { "insert", "append", "push" })) {
        bool named = std::any_of(args.begin(), args.end(), [](auto const& arg) { return arg.name.has_value(); });
        if (args.empty())
            return updated();
        ValueMap& entries = target.map_entries_mut();
        // With any keyword present, only the keywords are stored and unnamed arguments are
        // ignored. Otherwise one entry is stored: the first argument if it is a pair, else the
        // first as key and the second, or null, as value.
        if (named) {
            for (auto const& arg : args) {
                if (arg.name)
                    entries.insert_or_assign(*arg.name, arg.value);
            }
        } else if (auto entry = pair_entry(args[0].value)) {
            entries.insert_or_assign(std::move(entry->first), std::move(entry->second));
        } else {
            entries.insert_or_assign(render(args[0].value), arg_or_null(args, 1));
        }
        return updated();
    }
    if (member == "merge" || member == "insertfrom" || member == "insert_from") {
        bool from = member != "merge";
        ValueMap& entries = target.map_entries_mut();
        for (auto const& arg : args) {
            // Maps are tried first, so a map passed under a keyword is merged and its keyword is
            // not used. Arrays and collection objects are read for pairs by insertfrom only. An
            // unnamed argument that fits no case is dropped without an error.
            if (arg.value.is(ValueKind::Map)) {
                for (auto const& [key, value] : arg.value.map_entries())
                    entries.insert_or_assign(key, value);
            } else if (auto items = from ? items_of(arg.value) : std::nullopt) {
                set_entries_from_pairs(entries, *items);
            } else if (arg.name) {
                entries.insert_or_assign(*arg.name, arg.value);
            }
        }
        return updated();
    }
    if (member == "clear" || member == "removeall") {
        ValueMap& entries = target.map_entries_mut();
        if (args.empty())
            entries.clear();
        for (auto const& arg : args) {
            std::string key = render(arg.value);
            entries.erase(key);
            // Both the given and the folded spelling go: "Key" erases "Key" and "key", but not
            // "KEY".
            entries.erase(names::normalize(key));
        }
        return updated();
    }
    return std::optional<Value> {};
}

// Compares with each item in turn and keeps the one already there, so adding many items to a large
// set costs a full scan for each.
void push_unique(ValueList& items, Value value)
{
    for (auto const& item : items) {
        if (values_equal(item, value))
            return;
    }
    items.push_back(std::move(value));
}

// The members that a collection object changes where it lies, under its write lock.
Result<std::optional<Value>> mutate_collection_object(Value& target, std::string_view member, EvaluatedArgs args,
    bool discard)
{
    bool inserting = is_one_of(member, { "push", "insert", "append" });
    bool removing = is_one_of(member, { "pop", "removelast", "remove_last", "shift", "removefirst", "remove_first",
        "remove", "delete" });
    if (!inserting && !removing)
        return std::optional<Value> {};
    ObjectValue object = target.object();
    std::string type = object.with_type_name([](std::string_view name) { return names::normalize(name); });
    if (!is_one_of(type, { "array", "list", "queue", "set", "stack", "staticarray" }))
        return std::optional<Value> {};
    // Refused with an error and not left as unhandled; the removing members still work on this
    // type.
    if (inserting && type == "staticarray")
        return TanvoError("insert is not defined for staticarray");
    // Prepared before the field is opened, so that inserting only has to move finished items into
    // place.
    ValueList added = inserting ? collection_insert_values_from_args(args) : ValueList {};
    auto result = object.with_field_mut("__values", [&](Value* field) -> std::optional<Value> {
        // Without an array in the field nothing changes, and the empty result is turned into null
        // further down.
        if (!field || !field->is(ValueKind::Array))
            return std::nullopt;
        ValueList& items = field->array_items_mut();
        if (inserting) {
            if (type == "set") {
                for (auto& item : added)
                    push_unique(items, std::move(item));
            } else if (type == "stack") {
                // A stack grows at the front, the end from which remove without arguments takes.
                items.insert(items.begin(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
            } else {
                items.insert(items.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
            }
            return Value();
        }
        if (is_one_of(member, { "pop", "removelast", "remove_last" }))
            return take_back(items);
        if (is_one_of(member, { "shift", "removefirst", "remove_first" }))
            return take_front(items);
        // Only remove and delete get this far. For a set the argument is the item and not a
        // position: remove(3) takes out the item equal to 3, and null is the answer if there is
        // none.
        if (type == "set") {
            if (args.empty())
                return Value::null();
            auto it = std::find_if(items.begin(), items.end(), [&](Value const& item) { return values_equal(item, args[0].value); });
            if (it == items.end())
                return Value::null();
            Value removed = std::move(*it);
            items.erase(it);
            return removed;
        }
        // Without arguments a list gives up its last item, a queue or stack its first. The other
        // types fall through to remove_range, whose defaults also take the first. With arguments
        // these types all remove by position and count.
        if (args.empty() && type == "list")
            return take_back(items);
        if (args.empty() && (type == "queue" || type == "stack"))
            return take_front(items);
        return remove_range(items, args);
    });
    if (discard)
        return std::optional<Value>(Value());
    if (!result)
        return std::optional<Value>(Value::null());
    // The callback's value after an insertion is a mere placeholder, so target is returned in its
    // place; a removal returns the item taken out.
    return inserting ? std::optional<Value>(target) : std::move(result);
}

}

Value pair_value(Value first, Value second)
{
    ValueMap entries;
    // Each value is stored under two keys, so that pair_entry and scripts can read either
    // spelling. The copy comes before the move; the other way round, a moved-from value would be
    // stored.
    entries.emplace("first", first);
    entries.emplace("name", std::move(first));
    entries.emplace("second", second);
    entries.emplace("value", std::move(second));
    return Value::map(std::move(entries));
}

std::optional<std::pair<std::string, Value>> pair_entry(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return std::nullopt;
    auto const& entries = value.map_entries();
    auto find = [&](std::string_view key) -> Value const* {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    };
    Value const* first = find("first");
    Value const* second = find("second");
    Value const* name = find("name");
    Value const* entry = find("value");
    // One complete couple is required, but the two may then mix, with name and value preferred:
    // {first: 1, second: 2, name: "n"} gives the key "n" and the value 2. The key is always
    // returned as rendered text, even if it was stored as another kind of value.
    if (!(first && second) && !(name && entry))
        return std::nullopt;
    Value const* key = name ? name : first;
    Value const* item = entry ? entry : second;
    return std::pair { render(*key), item ? *item : Value::null() };
}

ValueList collection_insert_values_from_args(EvaluatedArgs args)
{
    // One keyword changes the rule for the whole call: each argument then becomes an item of its
    // own, the named ones as pairs. Without keywords there is exactly one item: null for no
    // argument, the argument itself for one, and a pair of the first two for more, so push(1, 2,
    // 3) ignores the 3.
    bool named = std::any_of(args.begin(), args.end(), [](auto const& arg) { return arg.name.has_value(); });
    ValueList items;
    if (named) {
        for (auto const& arg : args)
            items.push_back(arg.name ? pair_value(Value::string(*arg.name), arg.value) : arg.value);
        return items;
    }
    if (args.empty())
        items.push_back(Value::null());
    else if (args.size() == 1)
        items.push_back(args[0].value);
    else
        items.push_back(pair_value(args[0].value, args[1].value));
    return items;
}

Result<std::optional<Value>> collection_mutator_in_place_interim(Value& target, std::string_view member,
    EvaluatedArgs args, bool discard)
{
    switch (target.kind()) {
    case ValueKind::Array:
        return mutate_array(target, member, args, discard);
    case ValueKind::Map:
        return mutate_map(target, member, args, discard);
    case ValueKind::Object:
        return mutate_collection_object(target, member, args, discard);
    // Any other kind of value is left untouched and reported as not handled.
    default:
        return std::optional<Value> {};
    }
}

}
