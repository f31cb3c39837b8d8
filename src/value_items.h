// Item operations of collection objects, done in place on their `__values` array under the
// object's own lock, and the small list helpers they share with the collection built-ins.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace tanvo {

inline constexpr std::string_view COLLECTION_ITEMS_FIELD = "__values";

// ==== List helpers ====

// set, list, array, queue, stack or staticarray, ASCII letters compared without case.
bool is_collection_object_type(std::string_view type_name);
// The map with first and name holding the first value, second and value the second.
Value pair_value(Value first, Value second);
ValueList collection_insert_values_from_args(EvaluatedArgs args);
// Both compare by structural equality.
void push_unique_value(ValueList& items, Value value);
std::optional<Value> remove_equal_value(ValueList& items, Value const& value);
// Removes the run that the position and count arguments name; null when nothing goes.
Value array_remove_range(ValueList& items, EvaluatedArgs args);
// The 1-based position of the first match at or after start (0 counts as 1), or 0.
size_t array_find_position(ValueList const& items, Value const& value, i128 start);
bool array_value_matches(Value const& item, Value const& value);

// ==== Functions run on the `__values` field ====
// `items` is the field's value, or nullptr when the object has no such field; anything but an
// array counts as no items. None of them touches the object that holds the field, so they may
// run under its write lock.

bool collection_item_truthy(Value const* items, size_t index);
Value collection_item_value(Value const* items, size_t index);  // null past the end
size_t collection_item_count(Value const* items);

// The read-only members (at, get, size, length, count, contains, find, join, indexof, position,
// findposition); empty for any other member name. They may render items, which can read
// objects, the holder included, so they run under a read lock only.
std::optional<Value> collection_read_member(Value const* items, std::string_view member, EvaluatedArgs args);

// The in-place mutators (pop, shift, push, remove and their other names); empty for any other
// name, and null for every name when there are no items to work on. `type` is the holder's
// type name, normalised. `receiver` is the holder, answered by the insertions; it is only copied.
Result<std::optional<Value>> collection_mutate(Value* items, std::string_view member, std::string_view type,
    EvaluatedArgs args, ObjectValue const& receiver);

// ==== The same on the object, under its lock ====

enum class ResultUse : uint8_t { Keep, Discard };

bool collection_object_item_truthy(ObjectValue const& object, size_t index);
Value collection_object_item_value(ObjectValue const& object, size_t index);
size_t collection_object_item_count(ObjectValue const& object);
std::optional<Value> collection_object_read_member(ObjectValue const& object, std::string_view member,
    EvaluatedArgs args);
// With ResultUse::Discard a handled call answers void; what it removed is dropped after the
// lock is released.
Result<std::optional<Value>> collection_object_mutate(ObjectValue const& object, std::string_view member,
    std::string_view type, EvaluatedArgs args, ResultUse use = ResultUse::Keep);

}
