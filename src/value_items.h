// Item operations of collection objects, done in place on their `__values` array under the
// object's own lock, and the small list helpers they share with the collection built-ins.
//
// For the members: the `__values` array of a queue or stack keeps a gap before its first item,
// so removal and insertion at the front cost amortised O(1) (Value::array_take_front,
// array_push_front); read it with Value::array_view() / array_size(), which leave the gap open,
// where speed matters. A set's array carries a hash index (value_hash) that keeps insertion
// O(1) on average: insert through collection_insert_unique, never by scanning. Any write through
// array_items_mut() simply drops the index, which is rebuilt on the next insertion. So `get`
// without argument on a queue or stack is collection_object_mutate(object, "shift", ...), and
// `size` is collection_object_item_count: neither copies nor moves the items.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tanvo {

inline constexpr std::string_view COLLECTION_ITEMS_FIELD = "__values";

// ==== List helpers ====

// set, list, array, queue, stack or staticarray, ASCII letters compared without case.
bool is_collection_object_type(std::string_view type_name);
// The collection type's name in lower case, or empty for any other type.
std::string_view collection_type_name(std::string_view type_name);
// A new collection object of that type (kept as written) holding the items; a set keeps the
// first of equal items, in O(n) on average.
Value collection_object(std::string type_name, ValueList items);

struct CollectionParts {
    std::string type;      // lower case
    ObjectValue object;    // a second handle to the same object
    ValueList items;       // a copy (shares the array until written)
};
// None unless the value is an object whose type is a collection type.
std::optional<CollectionParts> collection_object_parts(Value const& value);

// A hash that agrees with structural equality: equal values hash alike (both integer kinds,
// 0.0 and -0.0 included). Nested arrays and maps count only to a bounded depth and breadth.
uint64_t value_hash(Value const& value);
// Appends the value to an array unless an equal item is present; keeps the array's hash index.
void collection_insert_unique(Value& array, Value value);
// An array of the first of each run of equal items, in order, carrying its hash index.
Value unique_items_array(ValueList items);

// The map with first and name holding the first value, second and value the second.
Value pair_value(Value first, Value second);
// Pair-like: first and second, or name and value.
bool is_pair_value(Value const& value);
bool is_pair_map(ValueMap const& map);
// The key (name, else first) rendered, and the value (value, else second, else null).
std::optional<std::pair<std::string, Value>> pair_entry(Value const& value);
// An array of one pair per entry, in key order.
Value pairs_from_map(ValueMap const& map);
// What the position-th (0-based) target of a destructuring assignment receives.
Value destructure_assignment_value(Value const& value, size_t position);
// The loop key and loop value of one iterated item.
std::pair<Value, Value> loop_key_value_for_iterated_value(Value const& item);
// One argument from one element of a spread value: a pair with a keyword-like key is named.
EvaluatedArg spread_value_to_arg(Value item);
// The same in place: a keyword pair becomes its value, and its name is answered.
std::optional<std::string> take_spread_keyword(Value& item);
// Whether an array method, forwarded to a parent array, changes it.
bool parent_array_method_mutates(std::string_view method);

ValueList collection_insert_values_from_args(EvaluatedArgs args);
// Both compare by structural equality.
void push_unique_value(ValueList& items, Value value);
std::optional<Value> remove_equal_value(ValueList& items, Value const& value);
// Removes the run that the position and count arguments name; null when nothing goes.
Value array_remove_range(ValueList& items, EvaluatedArgs args);
// The 1-based position of the first match at or after start (0 counts as 1), or 0.
size_t array_find_position(std::span<Value const> items, Value const& value, i128 start);
bool array_value_matches(Value const& item, Value const& value);

// ==== Functions run on the `__values` field ====
// `items` is the field's value, or nullptr when the object has no such field; anything but an
// array counts as no items. None of them touches the object that holds the field, so they may
// run under its write lock.

bool collection_item_truthy(Value const* items, size_t index);
Value collection_item_value(Value const* items, size_t index);  // null past the end
size_t collection_item_count(Value const* items);

// The read-only members (at, get, size, length, count, contains, find, join, indexof, position,
// findposition); empty for any other member name. `type` is the holder's type name, normalised:
// a set reads at, get and find by value. They may render items, which can read objects, the
// holder included, so they run under a read lock only.
std::optional<Value> collection_read_member(Value const* items, std::string_view member, std::string_view type,
    EvaluatedArgs args);

// The in-place mutators (pop, shift, push, remove and their other names); empty for any other
// name, and null for every name when there are no items to work on. `type` is the holder's
// type name, normalised. `receiver` is the holder, answered by the insertions; it is only copied.
Result<std::optional<Value>> collection_mutate(Value* items, std::string_view member, std::string_view type,
    EvaluatedArgs args, ObjectValue const& receiver);

// ==== The same on the object, under its lock ====

enum class ResultUse : uint8_t { Keep, Discard };

// The items field of a collection object's data, or null; the caller holds the object's lock.
// The items are usually the first field and the only one: that look is inline.
Value const* collection_data_items_found(ObjectData const& data);
inline Value const* collection_data_items(ObjectData const& data)
{
    if (!data.fields.empty()) {
        auto first = data.fields.begin();
        // A compare of known length, which the compiler makes a word's compare, not a call.
        std::string const& name = first->first;
        if (name.size() == COLLECTION_ITEMS_FIELD.size()
            && std::memcmp(name.data(), COLLECTION_ITEMS_FIELD.data(), COLLECTION_ITEMS_FIELD.size()) == 0)
            return &first->second;
    }
    return collection_data_items_found(data);
}
bool collection_object_item_truthy(ObjectValue const& object, size_t index);
Value collection_object_item_value(ObjectValue const& object, size_t index);
size_t collection_object_item_count(ObjectValue const& object);
std::optional<Value> collection_object_read_member(ObjectValue const& object, std::string_view member,
    std::string_view type, EvaluatedArgs args);
// With ResultUse::Discard a handled call answers void; what it removed is dropped after the
// lock is released.
Result<std::optional<Value>> collection_object_mutate(ObjectValue const& object, std::string_view member,
    std::string_view type, EvaluatedArgs args, ResultUse use = ResultUse::Keep);
// A read member of a collection object, or `get` without a position taking the front of a queue
// or the top of a stack, answered as the collection members answer it, under one lock. Nothing
// for any other object or member. A taken item is destroyed by the caller, outside the lock.
std::optional<Value> collection_object_hot_member(ObjectValue const& object, std::string_view member,
    EvaluatedArgs args);
// What size, length and count without arguments answer on a collection object, under one read
// lock; nothing for any other object.
std::optional<size_t> collection_object_size(ObjectValue const& object);
// `insert`, `append` or `push` of one unnamed item on a collection object, under one write lock,
// leaving the items as collection_object_mutate would. False, with the item untouched, when the
// value is no collection object holding an items array, or is a staticarray (which refuses).
bool collection_object_insert_one(Value const& holder, Value& item);
// Whether an insert into the collection object `holder` may run script code (a set compares
// its items so); false for any other value.
bool collection_object_insert_compares(Value const& holder);

}
