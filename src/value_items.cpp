// Collection object items: list helpers, read-only members and in-place mutators.
#include "value_items.h"

#include "eval.h"
#include "runtime/names.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace tanvo {

namespace {

using Items = std::span<Value const>;

// The live items, without closing a queue's front gap.
Items items_or_empty(Value const* items)
{
    // A missing field or a value that is not an array reads as an empty list, so the read members
    // below need no check of their own. The span borrows the array's storage and must not be kept
    // across a change to the array.
    return items && items->is(ValueKind::Array) ? items->array_view() : Items();
}

// An element matches a value when the two are structurally equal, or when the element is a
// map whose name entry (else its first entry) renders to the value's text. The value's text
// is rendered once, on first need.
class ItemMatcher {
public:
    // Keeps a reference, so the value must outlive the matcher. The members here build one over an
    // argument and use it for a single pass.
    explicit ItemMatcher(Value const& value) : m_value(value) {}

    bool matches(Value const& item)
    {
        // Equality is tried first, so that text is rendered only for a map that is not equal to
        // the value as a whole.
        if (structurally_equal(item, m_value))
            return true;
        if (!item.is(ValueKind::Map))
            return false;
        auto const& entries = item.map_entries();
        // `first` is looked up only where `name` is absent, and a map with neither entry cannot
        // match by text. Rendered texts are compared, so a key and a value of different kinds
        // match when they render alike.
        auto name = entries.find("name");
        if (name == entries.end())
            name = entries.find("first");
        return name != entries.end() && render(name->second) == rendered();
    }

private:
    std::string const& rendered()
    {
        // The optional tells "not rendered yet" from a value whose text is empty, so an empty text
        // is not rendered again for each map.
        if (!m_rendered)
            m_rendered = render(m_value);
        return *m_rendered;
    }

    Value const& m_value;
    std::optional<std::string> m_rendered;
};

// A position argument: p of 2 or more is index p - 1; anything smaller, or no number, the first.
size_t index_from_position(std::optional<i128> position)
{
    if (!position || *position < 2)
        return 0;
    u128 index = static_cast<u128>(*position - 1);
    // Saturates instead of wrapping. With a 64-bit size_t, position 2^64 + 1 gives index 2^64,
    // which a bare cast would turn into 0, the first item; SIZE_MAX fails the callers' bounds
    // checks instead.
    return index > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(index);
}

Value count_value(size_t n) { return Value::small_integer(static_cast<i128>(n)); }

// ==== Read-only members ====

Value read_at(Items items, EvaluatedArgs args)
{
    // No argument, or one that is no integer, gives null here instead of the first item that
    // index_from_position would choose. Position 0 or a negative one still reads the first item.
    auto position = args.empty() ? std::nullopt : as_integer(args[0].value);
    if (!position)
        return Value::null();
    size_t index = index_from_position(position);
    return index < items.size() ? items[index] : Value::null();
}

Value read_size(Items items, EvaluatedArgs) { return count_value(items.size()); }

Value read_count(Items items, EvaluatedArgs args)
{
    // Without an argument there is nothing to match, so the count is that of all items; with one,
    // it counts the items ItemMatcher accepts.
    if (args.empty())
        return count_value(items.size());
    ItemMatcher matcher(args[0].value);
    auto matches = [&](Value const& item) { return matcher.matches(item); };
    return count_value(std::count_if(items.begin(), items.end(), matches));
}

Value read_contains(Items items, EvaluatedArgs args)
{
    if (args.empty())
        return Value::boolean(false);
    ItemMatcher matcher(args[0].value);
    auto matches = [&](Value const& item) { return matcher.matches(item); };
    return Value::boolean(std::any_of(items.begin(), items.end(), matches));
}

Value read_find(Items items, EvaluatedArgs args)
{
    // Collects every match, not just the first. No match and no argument both give an empty array,
    // not null; a set has its own `find` that differs.
    ValueList found;
    if (!args.empty()) {
        ItemMatcher matcher(args[0].value);
        std::copy_if(items.begin(), items.end(), std::back_inserter(found),
            [&](Value const& item) { return matcher.matches(item); });
    }
    return Value::array(std::move(found));
}

Value read_join(Items items, EvaluatedArgs args)
{
    std::string separator = args.empty() ? std::string() : render(args[0].value);
    std::string out;
    // When join_texts returns true the result is complete; otherwise the items are joined one by
    // one below.
    if (join_texts(items, separator, out))
        return Value::string(std::move(out));
    // Texts render as themselves: measured first, the result grows once.
    size_t size = items.empty() ? 0 : separator.size() * (items.size() - 1);
    // Items that are not text are left out of the sum, so size is a lower bound. For "a", 5, "b"
    // and the separator ", " it is 4 + 2 = 6, and the text of 5 comes on top.
    for (Value const& item : items) {
        if (item.is_text())
            size += item.text().size();
    }
    // The reservation only saves regrowth, so a sum past the limit skips it and does not ask for
    // that much memory at once.
    if (size <= MAX_RESULT_BYTES)
        out.reserve(size);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        if (items[i].is_text())
            out += items[i].text();
        else
            render_into(out, items[i]);
    }
    return Value::string(std::move(out));
}

Value read_position(Items items, EvaluatedArgs args)
{
    // Without an argument the search is for null, which may well be an item, so the answer need
    // not be 0.
    Value sought = args.empty() ? Value::null() : args[0].value;
    auto start = args.size() >= 2 ? as_integer(args[1].value) : std::nullopt;
    // A start that is absent, not a number or below 1 becomes 1. The answer counts from 1, and 0
    // means not found.
    return count_value(array_find_position(items, sought, start && *start > 1 ? *start : 1));
}

// A set holds each item once, so reading it by value gives that item or nothing: null for
// `get` and `at`, void for `find`.
Value read_set_equal(Items items, EvaluatedArgs args, Value none)
{
    if (args.empty())
        return none;
    // Plain equality, unlike ItemMatcher: a pair in a set is not found by its name alone, only by
    // an equal pair.
    auto equal = [&](Value const& item) { return structurally_equal(item, args[0].value); };
    auto it = std::find_if(items.begin(), items.end(), equal);
    return it == items.end() ? none : *it;
}

Value read_set_get(Items items, EvaluatedArgs args) { return read_set_equal(items, args, Value::null()); }

Value read_set_find(Items items, EvaluatedArgs args) { return read_set_equal(items, args, Value()); }

// One row of a member table. Names are compared exactly as written, so a lookup must arrive in
// lower case.
struct ReadMember {
    std::string_view name;
    Value (*fn)(Items items, EvaluatedArgs args);
};

// Searched before READ_MEMBERS when the type is a set. Names missing here, such as `size` or
// `contains`, fall through to the common table.
constexpr ReadMember SET_READ_MEMBERS[] = {
    { "at", read_set_get },
    { "get", read_set_get },
    { "find", read_set_find },
};

constexpr ReadMember READ_MEMBERS[] = {
    { "at", read_at },
    { "get", read_at },
    { "size", read_size },
    { "length", read_size },
    { "count", read_count },
    { "contains", read_contains },
    { "find", read_find },
    { "join", read_join },
    { "indexof", read_position },
    { "position", read_position },
    { "findposition", read_position },
};

// ==== Mutators ====
// They work on the `__values` array itself, so that a queue or stack uses the cheap front
// operations and a set its hash index.

struct MutateCall {
    // The arguments, the type name and the receiver are all borrowed for the length of one mutator
    // call. The inserting mutators answer with the receiver, which lets calls be chained.
    std::string_view type;
    EvaluatedArgs args;
    ObjectValue const& receiver;
};

// An empty array gives null, so a caller cannot tell it from a null item that was taken off.
Value take_last(Value& items) { return items.array_size() ? items.array_take_back() : Value::null(); }

Value take_first(Value& items) { return items.array_size() ? items.array_take_front() : Value::null(); }

// The type is not consulted: `pop` takes the last item even from a queue or a stack, whose
// `remove` without arguments takes the first.
Result<Value> mutate_pop(Value& items, MutateCall const&) { return take_last(items); }

Result<Value> mutate_shift(Value& items, MutateCall const&) { return take_first(items); }

// A set takes new items as insert does wherever they were asked for, so it stays free of
// duplicates; a staticarray refuses them.
Result<std::optional<ValueList>> insertion_values(Value& items, MutateCall const& call, std::string_view message)
{
    // The message is just the member's name; the rest of the error text is added here. The check
    // comes before anything is inserted, so a refused call leaves the items as they were.
    if (call.type == "staticarray")
        return TanvoError(std::string(message) + " is not defined for staticarray");
    ValueList values = collection_insert_values_from_args(call.args);
    if (call.type != "set")
        return std::optional(std::move(values));
    // The values of a set are inserted here, one by one, so that duplicates within the same call
    // are dropped too.
    for (auto& value : values)
        collection_insert_unique(items, std::move(value));
    // An empty optional tells the caller that the insertion is already done, as opposed to a list
    // it still has to place.
    return std::optional<ValueList>();
}

Result<Value> mutate_insert_first(Value& items, MutateCall const& call)
{
    if (auto values = TRY(insertion_values(items, call, "insertFirst"))) {
        // Goes backwards so that the values keep their order at the front. For values a, b before
        // x, pushing b and then a gives a, b, x; going forwards would give b, a, x.
        for (size_t i = values->size(); i-- > 0;)
            items.array_push_front(std::move((*values)[i]));
    }
    return Value::object(call.receiver);
}

Result<Value> mutate_insert_last(Value& items, MutateCall const& call)
{
    if (auto values = TRY(insertion_values(items, call, "insertLast"))) {
        for (auto& value : *values)
            items.array_push_back(std::move(value));
    }
    return Value::object(call.receiver);
}

Result<Value> mutate_insert(Value& items, MutateCall const& call)
{
    // insertion_values would refuse a staticarray as well, but with a message naming insertLast;
    // checking here makes the error name `insert`.
    if (call.type == "staticarray")
        return TanvoError("insert is not defined for staticarray");
    // A stack has its top at the front: pushes go there, and `remove` without arguments takes from
    // there. Changing one end without the other would turn the stack into a queue.
    return call.type == "stack" ? mutate_insert_first(items, call) : mutate_insert_last(items, call);
}

// What is removed depends on type and arguments: a set removes by value, a list without arguments
// takes its last item, a queue or stack without arguments its first. All other calls go by
// position and count.
Result<Value> mutate_remove(Value& items, MutateCall const& call)
{
    if (call.type == "set") {
        // A set has no positions to fall back on, so without a value nothing is removed.
        if (call.args.empty())
            return Value::null();
        return remove_equal_value(items.array_items_mut(), call.args[0].value).value_or(Value::null());
    }
    if (call.args.empty() && call.type == "list")
        return take_last(items);
    if (call.args.empty() && (call.type == "queue" || call.type == "stack"))
        return take_first(items);
    // Also reached by an array without arguments, where the defaults of array_remove_range take
    // off the first item alone.
    return array_remove_range(items.array_items_mut(), call.args);
}

// The first n items of a queue, taken off as a staticarray; no count, or one that is not a
// number, takes them all.
Result<Value> mutate_unspool(Value& items, MutateCall const& call)
{
    auto count = call.args.empty() ? std::nullopt : as_integer(call.args[0].value);
    size_t n = items.array_size();
    // The count is clamped as an i128 before it is narrowed, so a huge one cannot wrap. With 3
    // items, a count of 5 takes 3 and a count of -1 takes none.
    if (count)
        n = *count < 0 ? 0 : static_cast<size_t>(std::min<i128>(*count, static_cast<i128>(n)));
    ValueList taken;
    taken.reserve(n);
    // n was fixed before the loop, since the array shrinks with each item taken; the clamp ensures
    // there is an item for every round.
    while (taken.size() < n)
        taken.push_back(items.array_take_front());
    return collection_object("staticarray", std::move(taken));
}

// A row maps one spelling of a member to its function, so several spellings may share a function.
struct Mutator {
    std::string_view name;
    Result<Value> (*fn)(Value& items, MutateCall const& call);
    // A declined name is answered like an unknown one: `unspool` on a list makes collection_mutate
    // return an empty optional, not an error.
    std::string_view only_type = {};  // when set, other types decline the name
};

constexpr Mutator MUTATORS[] = {
    { "pop", mutate_pop },
    { "removelast", mutate_pop },
    { "remove_last", mutate_pop },
    { "shift", mutate_shift },
    { "removefirst", mutate_shift },
    { "remove_first", mutate_shift },
    { "push", mutate_insert },
    { "insert", mutate_insert },
    { "append", mutate_insert },
    { "insertlast", mutate_insert_last },
    { "insert_last", mutate_insert_last },
    { "insertfirst", mutate_insert_first },
    { "insert_first", mutate_insert_first },
    { "unshift", mutate_insert_first },
    { "prepend", mutate_insert_first },
    { "remove", mutate_remove },
    { "delete", mutate_remove },
    { "unspool", mutate_unspool, "queue" },
};

}

// ==== List helpers ====

namespace {

// The numbers index COLLECTION_TYPE_NAMES and are also stored as an object's collection tag, so
// the order here and in that table must change together.
enum class CollectionType : uint8_t { None, Set, List, Array, Queue, Stack, StaticArray };

constexpr std::string_view COLLECTION_TYPE_NAMES[] = { "", "set", "list", "array", "queue", "stack", "staticarray" };

// Every collection member asks, so the length and first letter pick the one name to compare.
CollectionType collection_type(std::string_view type_name)
{
    auto candidate = CollectionType::None;
    switch (type_name.size()) {
    case 3: candidate = CollectionType::Set; break;
    case 4: candidate = CollectionType::List; break;
    case 5:
        // Setting bit 0x20 folds ASCII upper case to lower: 'Q' is 0x51 and becomes 0x71, 'q'.
        // This only picks a candidate: "stock" picks Stack and is refused at its third letter by
        // the loop below.
        switch (type_name[0] | 0x20) {
        case 'a': candidate = CollectionType::Array; break;
        case 'q': candidate = CollectionType::Queue; break;
        case 's': candidate = CollectionType::Stack; break;
        default: break;
        }
        break;
    case 11: candidate = CollectionType::StaticArray; break;
    default: break;
    }
    if (candidate == CollectionType::None)
        return candidate;
    // The candidate is lower-case ASCII letters of the same length, so a byte matches it
    // exactly when it is that letter in either case.
    std::string_view name = COLLECTION_TYPE_NAMES[size_t(candidate)];
    // The switch accepted the name for its length, so type_name has a byte at each index of the
    // candidate.
    for (size_t i = 0; i < name.size(); ++i) {
        if ((type_name[i] | 0x20) != name[i])
            return CollectionType::None;
    }
    return candidate;
}

// A bare cast without a range check: the tag must be a number made by collection_type_tag, because
// callers use the result to index the name table.
CollectionType collection_type(ObjectData const& data) { return CollectionType(data.collection_tag); }

}

uint8_t collection_type_tag(std::string_view type_name) { return uint8_t(collection_type(type_name)); }
// The constant is declared apart from the enum, so renumbering the enum stops the build here
// instead of silently misreading tags.
static_assert(ARRAY_COLLECTION_TAG == uint8_t(CollectionType::Array));

bool is_collection_object_type(std::string_view type_name)
{
    return collection_type(type_name) != CollectionType::None;
}

// Gives the lower-case spelling, or an empty view for a type that is no collection. The view
// points into a static table, so it may outlive the argument.
std::string_view collection_type_name(std::string_view type_name)
{
    return COLLECTION_TYPE_NAMES[size_t(collection_type(type_name))];
}

Value collection_object(std::string type_name, ValueList items)
{
    // A set drops repeats here and gets its hash index along with the array; other types keep the
    // items as given. The name is compared before it is moved into the object below.
    Value array = names::normalized_eq(type_name, "set") ? unique_items_array(std::move(items))
                                                          : Value::array(std::move(items));
    ValueMap fields;
    fields.emplace(std::string(COLLECTION_ITEMS_FIELD), std::move(array));
    return Value::object(ObjectValue::make(std::move(type_name), {}, {}, std::move(fields)));
}

// Takes a snapshot: the items are copied while the object's data is held, so later changes to the
// collection do not show in the result. Use the functions on the object where a copy is not
// wanted.
std::optional<CollectionParts> collection_object_parts(Value const& value)
{
    if (!value.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = value.object();
    return object.with_data([&](ObjectData const& data) -> std::optional<CollectionParts> {
        if (!is_collection_object_type(data.type_name))
            return std::nullopt;
        CollectionParts parts { names::normalize(data.type_name), object, {} };
        auto it = data.fields.find(COLLECTION_ITEMS_FIELD);
        // A collection whose field is missing or not an array still gives parts, with no items;
        // nullopt is kept for values that are not collections.
        if (it != data.fields.end() && it->second.is(ValueKind::Array)) {
            auto items = it->second.array_view();
            parts.items.assign(items.begin(), items.end());
        }
        return parts;
    });
}

Value pair_value(Value first, Value second) { return Value::pair(std::move(first), std::move(second)); }

namespace {

// The four entries a pair may have; nullptr where absent.
struct PairParts {
    // These point into the map or the unexpanded pair they were read from and are valid only while
    // it lives unchanged.
    Value const* first = nullptr;
    Value const* name = nullptr;
    Value const* second = nullptr;
    Value const* value = nullptr;

    // The halves must come from the same naming: `first` with `second`, or `name` with `value`. A
    // map with just `first` and `value` is no pair.
    bool is_pair() const { return (first && second) || (name && value); }
    // Where both namings are present, `name` and `value` win. key() and item() are both non-null
    // once is_pair() holds, so callers test that before they dereference.
    Value const* key() const { return name ? name : first; }
    Value const* item() const { return value ? value : second; }
};

PairParts pair_parts(ValueMap const& map)
{
    PairParts parts;
    auto note = [&](std::string_view key, Value const& item) {
        if (key == "first")
            parts.first = &item;
        else if (key == "name")
            parts.name = &item;
        else if (key == "second")
            parts.second = &item;
        else if (key == "value")
            parts.value = &item;
    };
    // A pair has four entries: one pass over a small map beats four lookups.
    if (map.size() <= 8) {
        for (auto const& [key, item] : map)
            note(key, item);
        return parts;
    }
    // The entries of a larger map are looked up by name, so the cost does not grow with a pass
    // over all of them.
    for (std::string_view key : { "first", "name", "second", "value" }) {
        if (auto it = map.find(key); it != map.end())
            note(key, it->second);
    }
    return parts;
}

// An unexpanded pair answers without building its entries.
PairParts pair_parts(Value const& map)
{
    // The two stored values each answer to two names: the first as `first` and `name`, the second
    // as `second` and `value`. So is_pair() holds here without a lookup.
    if (Value const* parts = map.unexpanded_pair())
        return { &parts[0], &parts[0], &parts[1], &parts[1] };
    return pair_parts(map.map_entries());
}

}

bool is_pair_map(ValueMap const& map) { return pair_parts(map).is_pair(); }

bool is_pair_value(Value const& value) { return value.is(ValueKind::Map) && pair_parts(value).is_pair(); }

std::optional<std::pair<std::string, Value>> pair_entry(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return std::nullopt;
    PairParts parts = pair_parts(value);
    if (!parts.is_pair())
        return std::nullopt;
    Value const* item = parts.item();
    // The key is rendered to text and the item copied, so the result does not depend on the value
    // it came from.
    return std::pair { render(*parts.key()), item ? *item : Value::null() };
}

// The pairs follow the map's own iteration order, and their keys are strings.
Value pairs_from_map(ValueMap const& map)
{
    ValueList pairs;
    pairs.reserve(map.size());
    for (auto const& [key, item] : map)
        pairs.push_back(pair_value(Value::string(key), item));
    return Value::array(std::move(pairs));
}

// Gives the value for one target of a destructuring assignment, counted from 0. Too few items give
// null. A plain value goes whole to the first target: 5 into two targets gives 5 and null.
Value destructure_assignment_value(Value const& value, size_t position)
{
    if (value.is(ValueKind::Array)) {
        auto items = value.array_view();
        return position < items.size() ? items[position] : Value::null();
    }
    if (value.is(ValueKind::Map)) {
        if (position > 1)
            return Value::null();
        PairParts parts = pair_parts(value);
        // Here `first` and `second` win over `name` and `value`, the reverse of PairParts::key()
        // and item(). The map need not be a full pair: with `first` alone, position 0 gives it and
        // position 1 gives null.
        Value const* entry = position == 0 ? (parts.first ? parts.first : parts.name)
                                           : (parts.second ? parts.second : parts.value);
        return entry ? *entry : Value::null();
    }
    return position == 0 ? value : Value::null();
}

// A void key means that the item carries none, and the item itself is then the loop value. The key
// of a pair is passed on as a value, not rendered to text as pair_entry does.
std::pair<Value, Value> loop_key_value_for_iterated_value(Value const& item)
{
    if (!item.is(ValueKind::Map))
        return { Value(), item };
    PairParts parts = pair_parts(item);
    if (!parts.is_pair())
        return { Value(), item };
    Value const* value = parts.item();
    return { *parts.key(), value ? *value : Value() };
}

namespace {

bool is_keyword_name(std::string_view key)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    // The empty test must come first: both key[0] and begin() + 1 below need at least one
    // character.
    if (key.empty() || !letter(key[0]))
        return false;
    // Digits and dots are allowed after the first character only: "a.b1" passes, while "1a" and
    // "a-b" do not.
    return std::all_of(key.begin() + 1, key.end(),
        [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '.'; });
}

}

// Turns a spread pair into a keyword argument: the name is returned and item is replaced by the
// pair's value. When nullopt is returned, item is untouched and stays a positional argument, pair
// or not.
std::optional<std::string> take_spread_keyword(Value& item)
{
    if (!item.is(ValueKind::Map))
        return std::nullopt;
    auto entry = pair_entry(item);
    if (!entry)
        return std::nullopt;
    // The name is normalised before it is tested, and the caller receives the normalised form.
    std::string key = names::normalize(entry->first);
    if (!is_keyword_name(key))
        return std::nullopt;
    // The entry holds its own copy of the value, so overwriting the map it came from does not
    // invalidate it.
    item = std::move(entry->second);
    return key;
}

EvaluatedArg spread_value_to_arg(Value item)
{
    // This has to run before item is moved into the result, because it may replace item with the
    // pair's value.
    auto name = take_spread_keyword(item);
    return { std::move(item), std::move(name) };
}

bool parent_array_method_mutates(std::string_view method)
{
    // Must stay in byte order for the binary search. '_' (0x5F) sorts before the lower-case
    // letters, so "insert_first" comes before "insertfirst".
    static constexpr std::string_view NAMES[] = { "append", "insert", "insert_first", "insert_from", "insertfirst",
        "insertfrom", "prepend", "push", "unshift" };
    // Backing for the normalised name, declared outside the call so that it lives until the search
    // is over.
    std::string storage;
    return std::ranges::binary_search(NAMES, names::normalize_cow(method, storage));
}

// The shape of the call decides what is inserted. One named argument is enough to make every
// argument an item of its own: (a: 1, 2) gives the pair a, 1 and then 2. Without names, ("k", 5)
// is a single pair.
ValueList collection_insert_values_from_args(EvaluatedArgs args)
{
    ValueList values;
    auto is_named = [](EvaluatedArg const& arg) { return arg.name.has_value(); };
    bool any_named = std::any_of(args.begin(), args.end(), is_named);
    if (any_named) {
        values.reserve(args.size());
        for (auto const& arg : args)
            values.push_back(arg.name ? pair_value(Value::string(*arg.name), arg.value) : arg.value);
    } else if (args.empty()) {
        // Inserting without arguments adds one null, so the collection still grows by an item.
        values.push_back(Value::null());
    } else if (args.size() == 1) {
        values.push_back(args[0].value);
    } else {
        values.push_back(pair_value(args[0].value, args[1].value));
    }
    return values;
}

// Compares against each item in turn, so filling a list this way takes quadratic time;
// collection_insert_unique does the same job through a hash index.
void push_unique_value(ValueList& items, Value value)
{
    for (auto const& item : items) {
        if (structurally_equal(item, value))
            return;
    }
    items.push_back(std::move(value));
}

std::optional<Value> remove_equal_value(ValueList& items, Value const& value)
{
    auto equal = [&](Value const& item) { return structurally_equal(item, value); };
    auto it = std::find_if(items.begin(), items.end(), equal);
    if (it == items.end())
        return std::nullopt;
    // The item is moved out first, since erase shifts the later items over its place. At most one
    // item is removed, the first that is equal.
    Value removed = std::move(*it);
    items.erase(it);
    return removed;
}

Value array_remove_range(ValueList& items, EvaluatedArgs args)
{
    size_t index = index_from_position(args.empty() ? std::nullopt : as_integer(args[0].value));
    auto count_arg = args.size() >= 2 ? as_integer(args[1].value) : std::nullopt;
    // A count that is absent or not a number means 1; a negative one becomes 0 and removes
    // nothing.
    i128 count = count_arg ? std::max<i128>(*count_arg, 0) : 1;
    if (count == 0 || index >= items.size())
        return Value::null();
    // Clamping to what is left avoids computing index + count, which could overflow. With 5 items,
    // position 4 and count 10, the index is 3 and 2 items go.
    size_t removed = static_cast<size_t>(std::min<i128>(count, static_cast<i128>(items.size() - index)));
    auto first = items.begin() + static_cast<ptrdiff_t>(index);
    auto last = first + static_cast<ptrdiff_t>(removed);
    // The result is shaped by how many items were removed, not by how many were asked for: a count
    // of 10 at the last item returns that item itself, not an array of one.
    if (removed == 1) {
        Value item = std::move(*first);
        items.erase(first);
        return item;
    }
    // The items are moved out before erase closes the gap, so they are not copied.
    ValueList taken(std::make_move_iterator(first), std::make_move_iterator(last));
    items.erase(first, last);
    return Value::array(std::move(taken));
}

size_t array_find_position(std::span<Value const> items, Value const& value, i128 start)
{
    if (start < 1)
        start = 1;
    ItemMatcher matcher(value);
    // The counter is as wide as start, so a start beyond SIZE_MAX ends the loop at once instead of
    // wrapping round to an early item.
    for (u128 i = static_cast<u128>(start - 1); i < items.size(); ++i) {
        if (matcher.matches(items[static_cast<size_t>(i)]))
            return static_cast<size_t>(i) + 1;
    }
    return 0;
}

// Renders the value anew on each call that needs its text; for a pass over many items, keep one
// ItemMatcher instead.
bool array_value_matches(Value const& item, Value const& value) { return ItemMatcher(value).matches(item); }

// ==== Functions run on the `__values` field ====

bool collection_item_truthy(Value const* items, size_t index)
{
    auto const& list = items_or_empty(items);
    return index < list.size() && list[index].is_truthy();
}

// The index counts from 0 here, unlike the positions that scripts pass to read_at.
Value collection_item_value(Value const* items, size_t index)
{
    auto const& list = items_or_empty(items);
    return index < list.size() ? list[index] : Value::null();
}

size_t collection_item_count(Value const* items) { return items_or_empty(items).size(); }

namespace {

// A GiB of values.
constexpr size_t STATIC_JOIN_LIMIT = (size_t(1) << 30) / sizeof(Value);

// Items from a 1-based start, as many as asked or all the rest.
Value read_sub(Items items, EvaluatedArgs args, bool static_array)
{
    auto start = args.empty() ? std::nullopt : as_integer(args[0].value);
    auto length = args.size() < 2 ? std::nullopt : as_integer(args[1].value);
    // The skip is clamped to the size before it is narrowed, so the subtraction below cannot go
    // under zero. With 5 items, start 3 skips 2 and leaves 3; start 10 skips 5 and leaves none.
    size_t skip = start && *start > 1 ? size_t(std::min<i128>(*start - 1, i128(items.size()))) : 0;
    size_t take = items.size() - skip;
    if (length)
        take = *length < 0 ? 0 : size_t(std::min<i128>(*length, i128(take)));
    // The result holds copies, and the source keeps its items.
    ValueList out(items.begin() + ptrdiff_t(skip), items.begin() + ptrdiff_t(skip + take));
    return static_array ? collection_object("staticarray", std::move(out)) : Value::array(std::move(out));
}

// A staticarray joins into a new staticarray: padded with copies of the second argument for a
// count, extended by an array's items; a text separator joins it into a string. A count past the
// padding bound declines, for the router to refuse.
std::optional<Value> read_static_join(Items items, EvaluatedArgs args)
{
    ValueList out(items.begin(), items.end());
    if (args.empty())
        return collection_object("staticarray", std::move(out));
    Value const& x = args[0].value;
    if (x.is(ValueKind::Array)) {
        auto more = x.array_view();
        out.insert(out.end(), more.begin(), more.end());
        return collection_object("staticarray", std::move(out));
    }
    // Text is ruled out before the conversion, so "3" is a separator and not a count of 3. Any
    // other value that gives no integer is handed to read_join and serves as the separator too.
    auto count = x.is_text() ? std::nullopt : as_integer(x);
    if (!count)
        return read_join(items, args);
    // Subtracting as signed i128 lets the room left go negative when the items alone exceed the
    // limit, where size_t would wrap to a huge allowance. Adding size to count is avoided, as a
    // large count could overflow.
    if (*count > i128(STATIC_JOIN_LIMIT) - i128(out.size()))
        return std::nullopt;
    // Without a second argument the padding is void. A count of zero or less adds nothing, and the
    // result is then a plain copy.
    Value fill = args.size() >= 2 ? args[1].value : Value();
    size_t n = *count > 0 ? size_t(*count) : 0;
    out.insert(out.end(), n, fill);
    return collection_object("staticarray", std::move(out));
}

}

// The special cases come before the tables, and the set table before the common one; in another
// order, `get` on a set would read by position. An empty optional means the member is unknown here
// or was declined, so the caller can try elsewhere.
std::optional<Value> collection_read_member(Value const* items, std::string_view member, std::string_view type,
    EvaluatedArgs args)
{
    if (member == "sub" || member == "substring")
        return read_sub(items_or_empty(items), args, type == "staticarray");
    if (member == "join" && type == "staticarray")
        return read_static_join(items_or_empty(items), args);
    if (type == "set") {
        for (auto const& entry : SET_READ_MEMBERS) {
            if (entry.name == member)
                return entry.fn(items_or_empty(items), args);
        }
    }
    for (auto const& entry : READ_MEMBERS) {
        if (entry.name == member)
            return entry.fn(items_or_empty(items), args);
    }
    return std::nullopt;
}

Result<std::optional<Value>> collection_mutate(Value* items, std::string_view member, std::string_view type,
    EvaluatedArgs args, ObjectValue const& receiver)
{
    // Without an array there is nothing to change, and the answer is null for any member name,
    // even one that is not in the table.
    if (!items || !items->is(ValueKind::Array))
        return std::optional(Value::null());
    auto entry = std::ranges::find(MUTATORS, member, &Mutator::name);
    // An empty optional marks a name that is no mutator of this type, which keeps it apart from an
    // error and from a null result.
    if (entry == std::end(MUTATORS) || (!entry->only_type.empty() && entry->only_type != type))
        return std::optional<Value>();
    return std::optional(TRY(entry->fn(*items, { type, args, receiver })));
    return std::optional<Value>();
}

// ==== The same on the object ====

namespace {

// collection_data_items on the data of a const object or of one whose items may change.
template<typename Data>
[[gnu::always_inline]] inline auto* items_field(Data& data)
{
    using Items = std::conditional_t<std::is_const_v<Data>, Value const, Value>;
    // Gives the pointer the same constness as the data, so items can be changed only through data
    // that may itself be changed.
    return const_cast<Items*>(collection_data_items(data));
}

}

// Finds the items by field name. The pointer leads into the object's fields, so it must not be
// used after the access that supplied the data has ended.
[[gnu::noinline]] Value const* collection_data_items_found(ObjectData const& data)
{
    auto it = data.fields.find(COLLECTION_ITEMS_FIELD);
    return it == data.fields.end() ? nullptr : &it->second;
}

bool collection_object_item_truthy(ObjectValue const& object, size_t index)
{
    return object.with_data([&](ObjectData const& data) { return collection_item_truthy(items_field(data), index); });
}

Value collection_object_item_value(ObjectValue const& object, size_t index)
{
    return object.with_data([&](ObjectData const& data) { return collection_item_value(items_field(data), index); });
}

size_t collection_object_item_count(ObjectValue const& object)
{
    return object.with_data([](ObjectData const& data) { return collection_item_count(items_field(data)); });
}

std::optional<Value> collection_object_read_member(ObjectValue const& object, std::string_view member,
    std::string_view type, EvaluatedArgs args)
{
    return object.with_data(
        [&](ObjectData const& data) { return collection_read_member(items_field(data), member, type, args); });
}

std::optional<Value> collection_object_hot_member(ObjectValue const& object, std::string_view member,
    EvaluatedArgs args)
{
    // `get` without arguments takes the first item off a queue or stack, so it needs mutable
    // access even though it is named like a read. The other types still answer it as an ordinary
    // read.
    if (member == "get" && args.empty()) {
        return object.with_data_mut([&](ObjectData& data) -> std::optional<Value> {
            CollectionType type = collection_type(data);
            if (type == CollectionType::None)
                return std::nullopt;
            Value* items = items_field(data);
            if (type != CollectionType::Queue && type != CollectionType::Stack)
                return collection_read_member(items, member, COLLECTION_TYPE_NAMES[size_t(type)], args);
            return items && items->is(ValueKind::Array) ? take_first(*items) : Value::null();
        });
    }
    // Everything else only reads. The type comes from the object's tag, so the caller need not
    // pass it; an object that is no collection gives an empty optional.
    return object.with_data([&](ObjectData const& data) -> std::optional<Value> {
        CollectionType type = collection_type(data);
        if (type == CollectionType::None)
            return std::nullopt;
        return collection_read_member(items_field(data), member, COLLECTION_TYPE_NAMES[size_t(type)], args);
    });
}

// An empty optional means no collection at all; a collection without an items array has size 0.
std::optional<size_t> collection_object_size(ObjectValue const& object)
{
    return object.with_data([&](ObjectData const& data) -> std::optional<size_t> {
        if (collection_type(data) == CollectionType::None)
            return std::nullopt;
        return items_or_empty(items_field(data)).size();
    });
}

namespace {

// False is returned before item is moved from, so the caller still holds it and can insert it
// another way. True does not mean that a set grew: an equal item may have been there already.
[[gnu::always_inline]] inline bool insert_one_into(ObjectData& data, Value& item)
{
    CollectionType type = collection_type(data);
    if (type == CollectionType::None || type == CollectionType::StaticArray)
        return false;
    Value* found = items_field(data);
    if (!found || !found->is(ValueKind::Array))
        return false;
    Value& items = *found;
    // Each type keeps its own rule: a set checks for an equal item, a stack takes the new one at
    // the front, and queue, list and array at the back.
    if (type == CollectionType::Set)
        collection_insert_unique(items, std::move(item));
    else if (type == CollectionType::Stack)
        items.array_push_front(std::move(item));
    else
        items.array_push_back(std::move(item));
    return true;
}

}

bool collection_object_insert_one(Value const& holder, Value& item)
{
    if (!holder.is(ValueKind::Object))
        return false;
    // A push runs nothing else, so an object local to this thread takes it without a guard or a
    // handle; a set compares its items, which may run a script's comparison, under the guard.
    if (ObjectData* data = holder.unguarded_object_data(true); data && collection_type(*data) != CollectionType::Set) [[likely]]
        return insert_one_into(*data, item);
    // Reached by sets and by objects whose data was not handed out without a guard. The type is
    // checked again inside, on the data as it is under the guard.
    return holder.object().with_data_mut([&](ObjectData& data) { return insert_one_into(data, item); });
}

// Tells a caller beforehand whether an insert may have to compare items. When the data cannot be
// seen without a guard, the answer is yes, as the type is then unknown.
bool collection_object_insert_compares(Value const& holder)
{
    if (!holder.is(ValueKind::Object))
        return false;
    ObjectData* data = holder.unguarded_object_data(true);
    return !data || collection_type(*data) == CollectionType::Set;
}

// Runs a mutator on the items field while the object is locked and carries the removed item out in
// the answer. With Discard, a handled call answers void in place of its result, while an error or
// an unknown member passes through unchanged, so the caller can still tell them apart.
Result<std::optional<Value>> collection_object_mutate(ObjectValue const& object, std::string_view member,
    std::string_view type, EvaluatedArgs args, ResultUse use)
{
    auto answer = object.with_field_mut(COLLECTION_ITEMS_FIELD,
        [&](Value* items) { return collection_mutate(items, member, type, args, object); });
    // The lock is released here, so a removed item that held the last handle to an object
    // is destroyed outside it.
    if (use == ResultUse::Discard && !answer.is_error() && answer.value())
        return std::optional(Value());
    return answer;
}

}
