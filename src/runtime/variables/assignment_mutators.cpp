// The collection mutators that assignment runs where a collection lies. Plain arrays and maps go
// through the collection member family and collection objects through their item mutators, so
// a member has one body whether it is called on a variable or on a value.
#include "runtime/variables/assignment_detail.h"

#include "runtime/collections/member_collection.h"
#include "runtime/member_router.h"
#include "value_items.h"

namespace tanvo::assignment_detail {

namespace {

// The member rows say which members change which receivers where they lie.
bool changes_in_place(ValueKind kind, std::string_view member)
{
    return has_effect(member_effect(kind, member), MemberEffect::InPlace);
}

Result<std::optional<Value>> mutate_value(Runtime& rt, Value& target, std::string_view member, EvaluatedArgs args,
    bool discard)
{
    if (!changes_in_place(target.kind(), member))
        return std::optional<Value> {};
    Value answer = TRY(runtime::call_collection_mutator(rt, target, member, args));
    return std::optional(discard ? Value() : std::move(answer));
}

Result<std::optional<Value>> mutate_collection_object(Value& target, std::string_view member, EvaluatedArgs args,
    bool discard)
{
    if (!changes_in_place(ValueKind::Object, member))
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
