// The member-router stages that later subsystems fill in: each declines until its owner lands.
#include "runtime/member_router.h"

#include "runtime/collections/member_collection.h"
#include "runtime/names.h"
#include "runtime/objects/reflection.h"
#include "runtime/collections/sequences.h"
#include "runtime/objects/spec_runner.h"
#include "runtime/state.h"
#include "runtime/system/threads.h"
#include "runtime/methods/user_methods.h"
#include "runtime/xml/xml.h"
#include "value_items.h"

#include <algorithm>

namespace tanvo {

// FIXME: the own-name data read, memberstream objects, the "name=" setter, generated data
// accessors and the no-accessible-overload error come with object creation.
std::optional<Result<Value>> call_object_system_member(Runtime& rt, Value& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg>& args, std::optional<Value>& block,
    std::optional<std::string_view> self_type)
{
    if (rt.methods.members.empty() || name == "type" || name == "isa" || name == "isnota")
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

namespace {

// The family runs on a copy of the items with no lock held, since a sort comparator may call
// back into the object; a storing member writes the copy back and answers the object. The
// item mutators of the object have taken every other member that changes its receiver.
std::optional<Result<Value>> call_collection_family_on_items(Runtime& rt, ObjectValue const& object,
    std::string_view type, std::string_view name, std::vector<EvaluatedArg>& args)
{
    if (!runtime::collection_member_builtin_applies(Value::object(object), name))
        return std::nullopt;
    bool stores = has_effect(member_name_effect(name), MemberEffect::InPlace);
    if (type == "staticarray" && (name == "insertfrom" || name == "insert_from"))
        return Result<Value>(TanvoError("insertFrom is not defined for staticarray"));
    auto items = object.get_field(COLLECTION_ITEMS_FIELD);
    Value list = items && items->is(ValueKind::Array) ? *items : Value::array();
    auto answer = runtime::call_collection_member_builtin(rt, std::move(list), name, name, std::move(args));
    if (answer.is_error() || !stores)
        return answer;
    if (answer.value().is(ValueKind::Array)) {
        // An item stored by position or merged in may equal one the set already holds.
        Value stored = type == "set" ? unique_items_array(std::move(answer.value().array_items_mut()))
                                     : std::move(answer.value());
        object.insert_field(std::string(COLLECTION_ITEMS_FIELD), std::move(stored));
    }
    return Result<Value>(Value::object(object));
}

}

// Collection objects work on their `__values` where they lie, under the object's lock.
std::optional<Result<Value>> call_collection_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    std::string type = names::normalize(object.type_name());
    if (is_collection_object_type(type)) {
        // Without a position, `get` takes the front of a queue and the top of a stack.
        bool takes_front = (type == "queue" || type == "stack") && name == "get" && args.empty();
        if (takes_front)
            name = "shift";
        else if (auto answer = collection_object_read_member(object, name, type, args))
            return Result<Value>(std::move(*answer));
        auto mutated = collection_object_mutate(object, name, type, args);
        if (mutated.is_error())
            return Result<Value>(mutated.release_error());
        if (mutated.value())
            return Result<Value>(std::move(*mutated.value()));
        return call_collection_family_on_items(rt, object, type, name, args);
    }
    return call_sequence_object_member(rt, receiver, name, args, block ? &*block : nullptr);
}

namespace {

bool names_xml_type(std::string_view type)
{
    return type.size() >= 3 && names::lower_ascii(type[0]) == 'x' && names::lower_ascii(type[1]) == 'm'
        && names::lower_ascii(type[2]) == 'l';
}

// Every object whose type name begins with "xml", behind the xml module's switch.
std::optional<Result<Value>> call_xml_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (!object.with_type_name(names_xml_type))
        return std::nullopt;
    if (auto gate = ensure_module_enabled(rt.disabled_modules, RuntimeModule::Xml, name); gate.is_error())
        return Result<Value>(gate.release_error());
    return runtime::xml::call_member(rt, object, name, args, block);
}

}

// FIXME: the runtime-object router (files, sockets, web objects, file and directory maps); only
// thread pipes exist so far.
std::optional<Result<Value>> call_runtime_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    if (auto answer = call_xml_object_member(rt, receiver, name, args, block))
        return answer;
    if (auto answer = call_reflection_type_member(rt, receiver, name))
        return Result<Value>(std::move(*answer));
    if (auto answer = call_spec_expect_member(rt, receiver, name, args, block))
        return answer;
    return call_thread_pipe_member(receiver, name, args);
}

// Without declared data members every field is readable; the object system adds their access
// rules here.
Result<std::optional<Value>> read_object_field(Runtime&, ObjectValue const& object, std::string_view name)
{
    return object.get_field(name);
}

}
