// The member-router stages that later subsystems fill in: each declines until its owner lands.
#include "runtime/member_router.h"

#include "runtime/collections/member_collection.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/names.h"
#include "runtime/objects/reflection.h"
#include "runtime/collections/sequences.h"
#include "runtime/objects/spec_runner.h"
#include "runtime/state.h"
#include "runtime/system/threads.h"
#include "runtime/web/session_globals.h"
#include "runtime/methods/user_methods.h"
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

using ObjectOwner = std::optional<Result<Value>> (*)(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

std::optional<Result<Value>> reflection_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>&, std::optional<Value>&)
{
    if (auto answer = call_reflection_type_member(rt, receiver, name))
        return Result<Value>(std::move(*answer));
    return std::nullopt;
}

std::optional<Result<Value>> expect_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    return call_spec_expect_member(rt, receiver, name, args, block);
}

std::optional<Result<Value>> session_driver_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>&, std::optional<Value>&)
{
    return sessions::call_memory_session_driver_member(rt, receiver, name);
}

std::optional<Result<Value>> sys_process_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    return files::call_sys_process_member(rt, receiver, name, args);
}

std::optional<Result<Value>> thread_pipe_owner(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    return call_thread_pipe_member(receiver, name, args);
}

struct ObjectRow {
    std::string_view key;
    bool prefix;        // every type key that begins with `key`
    ObjectOwner owner;  // null: the owner is not built yet, so the row declines
};

// One row per type key; keys of different rows never collide, so the order is only the order
// of the tests.
constexpr ObjectRow OBJECT_ROWS[] = {
    { "dir", false, files::call_dir_object_member },
    { "directory", false, files::call_dir_object_member },
    { "file", false, files::call_file_object_member },
    { "curl", false, nullptr },
    { "ldap", false, nullptr },
    { "sourcefile", false, files::call_sourcefile_member },
    { "source_file", false, files::call_sourcefile_member },
    { "web_request", false, nullptr },
    { "webrequest", false, nullptr },
    { "web_response", false, nullptr },
    { "webresponse", false, nullptr },
    { "net_tcp", false, nullptr },
    { "nettcp", false, nullptr },
    { "net_tcp_ssl", false, nullptr },
    { "nettcpssl", false, nullptr },
    { "net_udp", false, nullptr },
    { "netudp", false, nullptr },
    { "net_named_pipe", false, nullptr },
    { "netnamedpipe", false, nullptr },
    { "net_udp_packet", false, nullptr },
    { "netudppacket", false, nullptr },
    { "dns_response", false, nullptr },
    { "dnsresponse", false, nullptr },
    { "security_registry", false, nullptr },
    { "securityregistry", false, nullptr },
    { "email", true, nullptr },
    { "xml", true, nullptr },
    { "image", false, nullptr },
    { "pdf", true, nullptr },
    { "serialization_reader", false, nullptr },
    { "serializationreader", false, nullptr },
    { "serialization_element", false, nullptr },
    { "serializationelement", false, nullptr },
    { "file_stdin", false, files::call_stdio_object_member },
    { "filestdin", false, files::call_stdio_object_member },
    { "file_stdout", false, files::call_stdio_object_member },
    { "filestdout", false, files::call_stdio_object_member },
    { "file_stderr", false, files::call_stdio_object_member },
    { "filestderr", false, files::call_stdio_object_member },
    { "memory_session_driver", false, session_driver_owner },
    { "memorysessiondriver", false, session_driver_owner },
    { "http_server_web_connection", false, nullptr },
    { "httpserverwebconnection", false, nullptr },
    { "thread_pipe", false, thread_pipe_owner },
    { "threadpipe", false, thread_pipe_owner },
    { "sys_process", false, sys_process_owner },
    { "sysprocess", false, sys_process_owner },
    { "os_process", false, sys_process_owner },
    { "osprocess", false, sys_process_owner },
    { "expect", false, expect_owner },
    { "reflection_type", false, reflection_owner },
};

ObjectOwner object_owner(std::string_view key)
{
    for (auto const& row : OBJECT_ROWS) {
        if (row.prefix ? key.starts_with(row.key) : key == row.key)
            return row.owner;
    }
    return nullptr;
}

}

std::optional<Result<Value>> call_runtime_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    if (receiver.is(ValueKind::Map))
        return files::call_file_map_member(rt, receiver, name, args, block);
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    std::string key = receiver.object().type_name();
    names::normalize_in_place(key);
    ObjectOwner owner = object_owner(key);
    if (!owner)
        return std::nullopt;
    return owner(rt, receiver, name, args, block);
}

// Without declared data members every field is readable; the object system adds their access
// rules here.
Result<std::optional<Value>> read_object_field(Runtime&, ObjectValue const& object, std::string_view name)
{
    return object.get_field(name);
}

}
