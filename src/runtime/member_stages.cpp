// The member-router stages that later subsystems fill in: each declines until its owner lands.
#include "runtime/member_router.h"

#include "runtime/names.h"
#include "runtime/state.h"

#include <algorithm>

namespace tanvo {

// FIXME: the object system answers here: the own-name data read, memberstream objects, script
// methods with access checks, the "name=" setter, generated data accessors, and the
// no-accessible-overload error. It may move the arguments and the block out only when it answers.
std::optional<Result<Value>> call_object_system_member(Runtime&, Value& /* receiver */, std::string_view /* name */,
    std::string_view /* written */, std::vector<EvaluatedArg>& /* args */, std::optional<Value>& /* block */)
{
    return std::nullopt;
}

// FIXME: the object system answers for the declared data members of script types here.
std::optional<Result<Value>> call_generated_data_member(Runtime&, Value const& /* receiver */,
    std::string_view /* written */, std::vector<EvaluatedArg> const& /* args */)
{
    return std::nullopt;
}

// FIXME: the collection and sequence objects answer here once they exist.
std::optional<Result<Value>> call_collection_object_member(Runtime&, Value& /* receiver */,
    std::string_view /* name */, std::vector<EvaluatedArg>& /* args */, std::optional<Value>& /* block */)
{
    return std::nullopt;
}

// FIXME: the runtime-object router (files, sockets, web objects, file and directory maps).
std::optional<Result<Value>> call_runtime_object_member(Runtime&, Value& /* receiver */,
    std::string_view /* name */, std::vector<EvaluatedArg>& /* args */, std::optional<Value>& /* block */)
{
    return std::nullopt;
}

// FIXME: the object system forwards to an object's parent array here.
std::optional<Result<Value>> call_parent_array_member(Runtime&, Value& /* receiver */, std::string_view /* name */,
    std::vector<EvaluatedArg>& /* args */)
{
    return std::nullopt;
}

// Without declared data members every field is readable; the object system adds their access
// rules here.
Result<std::optional<Value>> read_object_field(Runtime&, ObjectValue const& object, std::string_view name)
{
    return object.get_field(name);
}

// FIXME: the object system runs `_unknowntag`, then `getstring`, here.
std::optional<Result<Value>> call_unknown_member_method(Runtime&, Value const& /* receiver */,
    std::string_view /* written */)
{
    return std::nullopt;
}

// FIXME: the object system's type-match score replaces this: it adds the ancestry of registered
// types, their declared traits and the special collection names.
bool value_is_type_for_isa(Runtime&, Value const& value, std::string_view type)
{
    if (value.is_void())
        return type == "void" || type == "any";
    if (value.is_null())
        return type == "null" || type == "any";
    if (type == "any" || type == value.type_name())
        return true;
    if (type == "pair" && custom_type_name(value) == "pair")
        return true;
    auto named = [&](std::vector<std::string> const& names) {
        return std::any_of(names.begin(), names.end(),
            [&](auto const& name) { return names::normalized_eq(name, type); });
    };
    if (auto custom = custom_type_name(value); custom && names::normalized_eq(*custom, type))
        return true;
    if (value.is(ValueKind::Object)) {
        auto object = value.object();
        return named(object.parents()) || named(object.traits());
    }
    return false;
}

// FIXME: the object system lists the declared data members of registered types here; a type
// that declares none has none.
Result<Value> type_data_field_values(Runtime&, std::string_view /* type_name */) { return Value::array(); }

}
