// The member-router stages that later subsystems fill in: each declines until its owner lands.
#include "runtime/member_router.h"

#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/user_methods.h"

#include <algorithm>

namespace tanvo {

// FIXME: the own-name data read, memberstream objects, the "name=" setter, generated data
// accessors and the no-accessible-overload error come with object creation.
std::optional<Result<Value>> call_object_system_member(Runtime& rt, Value& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg>& args, std::optional<Value>& block,
    std::optional<std::string_view> self_type)
{
    if (rt.member_methods.empty() || name == "type" || name == "isa" || name == "isnota")
        return std::nullopt;
    auto invocation = call_user_member_method_with_access(rt, receiver, written, args, true, self_type, block);
    if (invocation.is_error())
        return Result<Value>(invocation.release_error());
    if (!invocation.value())
        return std::nullopt;
    return Result<Value>(std::move(invocation.value()->value));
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

// FIXME: the object system lists the declared data members of registered types here; a type
// that declares none has none.
Result<Value> type_data_field_values(Runtime&, std::string_view /* type_name */) { return Value::array(); }

}
