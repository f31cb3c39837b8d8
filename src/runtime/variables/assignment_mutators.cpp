// The collection mutators that assignment runs where a collection lies. Plain arrays and maps go
// through the collection member family and collection objects through their item mutators, so
// a member has one body whether it is called on a variable or on a value.
#include "runtime/variables/assignment_detail.h"

#include "runtime/collections/member_collection.h"
#include "value_items.h"

#include <algorithm>

namespace tanvo::assignment_detail {

namespace {

// Sorted, for the binary search.
constexpr std::string_view ARRAY_MUTATORS[] = { "append", "clear", "delete", "insert", "insert_first",
    "insert_from", "insertfirst", "insertfrom", "merge", "pop", "prepend", "push", "remove", "remove_first",
    "remove_last", "removeall", "removefirst", "removelast", "set", "shift", "unshift", "with" };
constexpr std::string_view MAP_MUTATORS[] = { "append", "clear", "delete", "insert", "insert_from", "insertfrom",
    "merge", "push", "remove", "removeall", "set", "with" };
// The other members of a collection object reach it through the ordinary member call.
constexpr std::string_view OBJECT_MUTATORS[] = { "append", "delete", "insert", "pop", "push", "remove",
    "remove_first", "remove_last", "removefirst", "removelast", "shift" };

template<size_t N>
bool is_listed(std::string_view const (&names)[N], std::string_view name)
{
    return std::binary_search(std::begin(names), std::end(names), name);
}

Result<std::optional<Value>> mutate_value(Runtime& rt, Value& target, std::string_view member, EvaluatedArgs args,
    bool discard)
{
    bool listed = target.is(ValueKind::Array) ? is_listed(ARRAY_MUTATORS, member) : is_listed(MAP_MUTATORS, member);
    if (!listed)
        return std::optional<Value> {};
    Value answer = TRY(runtime::call_collection_mutator(rt, target, member, args));
    return std::optional(discard ? Value() : std::move(answer));
}

Result<std::optional<Value>> mutate_collection_object(Value& target, std::string_view member, EvaluatedArgs args,
    bool discard)
{
    if (!is_listed(OBJECT_MUTATORS, member))
        return std::optional<Value> {};
    ObjectValue object = target.object();
    auto type = object.with_type_name([](std::string_view name) {
        return is_collection_object_type(name) ? names::normalize(name) : std::string();
    });
    if (type.empty())
        return std::optional<Value> {};
    return collection_object_mutate(object, member, type, args, discard ? ResultUse::Discard : ResultUse::Keep);
}

}

Result<std::optional<Value>> collection_mutator_in_place(Runtime& rt, Value& target, std::string_view member,
    EvaluatedArgs args, bool discard)
{
    switch (target.kind()) {
    case ValueKind::Array:
    case ValueKind::Map:
        return mutate_value(rt, target, member, args, discard);
    case ValueKind::Object:
        return mutate_collection_object(target, member, args, discard);
    default:
        return std::optional<Value> {};
    }
}

}
