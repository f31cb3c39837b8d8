// The member-router stages that later subsystems fill in: each declines until its owner lands.
#include "runtime/member_router.h"

#include "ast.h"
#include "runtime/collections/member_collection.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/names.h"
#include "runtime/mail/mail.h"
#include "runtime/net/net.h"
#include "runtime/net/dns_lookup.h"
#include "runtime/net/ldap_object.h"
#include "runtime/objects/member_sites.h"
#include "runtime/objects/object_fields.h"
#include "runtime/objects/reflection.h"
#include "runtime/collections/sequences.h"
#include "runtime/objects/spec_runner.h"
#include "runtime/security/registry_members.h"
#include "runtime/serialization/reader.h"
#include "runtime/state.h"
#include "runtime/system/threads.h"
#include "runtime/transfer/curl.h"
#include "runtime/web/session_globals.h"
#include "runtime/web/web_objects.h"
#include "runtime/methods/user_methods.h"
#include "runtime/media/pdf.h"
#include "runtime/media/image.h"
#include "runtime/xml/xml.h"
#include "value_items.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo {

namespace {

bool is_object_type(Value const& receiver, std::string_view normalised_type)
{
    return receiver.object().with_type_name(
        [&](std::string_view type) { return names::normalized_eq(type, normalised_type); });
}

// Inside a method `name` of a type, `self->name` on an object of that type reads the data
// member instead of calling the method again.
std::optional<Result<Value>> read_own_name(Runtime& rt, Value const& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg> const& args)
{
    if (!args.empty() || rt.frames.members.empty() || !receiver.is(ValueKind::Object))
        return std::nullopt;
    MemberFrame const& frame = rt.frames.members.back();
    if (!names::normalized_eq(frame.method, name) || !is_object_type(receiver, names::normalize(frame.receiver)))
        return std::nullopt;
    auto declared = declared_data_field_folded(rt, receiver.object(), name);
    if (!declared)
        return std::nullopt;
    auto field = read_object_data_field(rt, receiver.object(), *declared, written);
    if (field.is_error())
        return Result<Value>(field.release_error());
    return Result<Value>(field.value() ? std::move(*field.value()) : Value::null());
}

// A method found for a zero-argument call of its own name, from inside itself, on an object
// whose type declares that data member, leaves the call to the data member.
bool guards_recursion(Runtime& rt, Value const& receiver, ast::MethodDef const& method,
    std::vector<EvaluatedArg> const& args)
{
    if (!args.empty() || rt.frames.members.empty() || !method.receiver || !receiver.is(ValueKind::Object))
        return false;
    MemberFrame const& frame = rt.frames.members.back();
    return names::normalized_eq(method.name, frame.method) && names::normalized_eq(*method.receiver, frame.receiver)
        && declared_data_field_for_object(rt, receiver.object(), method.name);
}

// `x(v)` on an object whose type declares data `x` runs an accessible script setter `x=` that
// takes the value.
std::optional<Result<Value>> call_script_setter(Runtime& rt, Value const& receiver, std::string_view written,
    std::vector<EvaluatedArg> const& args)
{
    if (written.ends_with('=') || args.size() != 1 || args[0].name || !receiver.is(ValueKind::Object)
        || rt.methods.members.empty() || !declared_data_field_for_object(rt, receiver.object(), written))
        return std::nullopt;
    return call_user_member_method_if_accessible_match(rt, receiver, std::string(written) + "=", args);
}

}

std::optional<Result<Value>> call_object_system_member(Runtime& rt, Value& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg>& args, std::optional<Value>& block,
    std::optional<std::string_view> self_type)
{
    if (auto answer = read_own_name(rt, receiver, name, written, args))
        return answer;
    bool had_candidates = false;
    if (!rt.methods.members.empty() && name != "type" && name != "isa" && name != "isnota") {
        auto selection = select_user_member_method_folded(rt, receiver, name, args, true, self_type);
        if (selection.is_error())
            return Result<Value>(selection.release_error());
        had_candidates = selection.value().had_candidates;
        // The method's body may redefine it; the handle keeps this definition alive.
        MethodHandle method = std::move(selection.value().selected);
        if (method && !guards_recursion(rt, receiver, *method, args)) {
            auto invocation = invoke_member_method(rt, receiver, *method, std::move(args), std::move(block));
            if (invocation.is_error())
                return Result<Value>(invocation.release_error());
            return Result<Value>(std::move(invocation.value().value));
        }
    }
    if (auto answer = call_script_setter(rt, receiver, written, args))
        return answer;
    if (auto answer = call_generated_data_member_folded(rt, receiver, name, written, args))
        return answer;
    if (had_candidates)
        return Result<Value>(TanvoError::make(ErrorKind::NoAccessibleOverload, written));
    return std::nullopt;
}

std::optional<Result<Value>> call_generated_data_member(Runtime& rt, Value const& receiver, std::string_view written,
    std::vector<EvaluatedArg> const& args)
{
    if (!receiver.is(ValueKind::Object) || rt.registry.types.empty())
        return std::nullopt;
    std::string storage;
    return call_generated_data_member_folded(rt, receiver, names::normalize_member_cow(written, storage), written, args);
}

std::optional<Result<Value>> call_generated_data_member_folded(Runtime& rt, Value const& receiver,
    std::string_view name, std::string_view written, std::vector<EvaluatedArg> const& args)
{
    if (!receiver.is(ValueKind::Object) || rt.registry.types.empty())
        return std::nullopt;
    ObjectValue const& object = receiver.object();
    bool setter = written.size() > 1 && written.ends_with('=');
    std::string_view field_name = setter ? written.substr(0, written.size() - 1) : written;
    std::string_view field_key = setter ? name.substr(0, name.size() - 1) : name;
    auto declared = declared_data_field_folded(rt, object, field_key);
    if (!declared)
        return std::nullopt;
    if (args.size() >= 2)
        return Result<Value>(TanvoError(fmt::format("data `{}` accepts zero or one value", declared->name)));
    if (args.empty()) {
        if (setter)
            return Result<Value>(TanvoError(fmt::format("data `{}` setter requires one value", declared->name)));
        auto field = read_object_data_field(rt, object, *declared, field_name);
        if (field.is_error())
            return Result<Value>(field.release_error());
        return Result<Value>(field.value() ? std::move(*field.value()) : Value::null());
    }
    if (auto written_field = write_object_data_field(rt, object, *declared, args[0].value); written_field.is_error())
        return Result<Value>(written_field.release_error());
    return Result<Value>(args[0].value);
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
        else if (type == "staticarray" && name == "join")
            return Result<Value>(TanvoError("staticarray join count is too large"));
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

bool names_xml_type(std::string_view type)
{
    return type.size() >= 3 && names::lower_ascii(type[0]) == 'x' && names::lower_ascii(type[1]) == 'm'
        && names::lower_ascii(type[2]) == 'l';
}

// Every object whose type name begins with "xml", behind the xml module's switch.
std::optional<Result<Value>> xml_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    // The receiver's handle is lent: a counted copy dropped here would queue every node a walk
    // calls members on for the cycle collector.
    return receiver.with_object([&](ObjectValue const& object) -> std::optional<Result<Value>> {
        if (!object.with_type_name(names_xml_type))
            return std::nullopt;
        if (auto gate = ensure_module_enabled(rt.disabled_modules, RuntimeModule::Xml, name); gate.is_error())
            return Result<Value>(gate.release_error());
        return runtime::xml::call_member(rt, object, name, args, block);
    });
}

// Every object whose type name begins with "pdf", behind the pdf module's switch.
std::optional<Result<Value>> pdf_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    if (auto gate = ensure_module_enabled(rt.disabled_modules, RuntimeModule::Pdf, name); gate.is_error())
        return Result<Value>(gate.release_error());
    return runtime::pdf::call_member(rt, receiver.object(), name, args, block);
}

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

std::optional<Result<Value>> dns_response_owner(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>&, std::optional<Value>&)
{
    return runtime::dns::call_dns_response_object_member(receiver, name);
}

std::optional<Result<Value>> thread_pipe_owner(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    return call_thread_pipe_member(receiver, name, args);
}

std::optional<Result<Value>> image_owner(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    return runtime::image_media::call_member(rt, receiver, name, args);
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
    { "curl", false, transfer::call_curl_object_member },
    { "ldap", false, runtime::ldap::call_member },
    { "sourcefile", false, files::call_sourcefile_member },
    { "source_file", false, files::call_sourcefile_member },
    { "web_request", false, web::call_web_request_object_member },
    { "webrequest", false, web::call_web_request_object_member },
    { "web_response", false, web::call_web_response_object_member },
    { "webresponse", false, web::call_web_response_object_member },
    { "net_tcp", false, net::call_net_tcp_object_member },
    { "nettcp", false, net::call_net_tcp_object_member },
    { "net_tcp_ssl", false, net::call_net_tcp_object_member },
    { "nettcpssl", false, net::call_net_tcp_object_member },
    { "net_udp", false, net::call_net_udp_object_member },
    { "netudp", false, net::call_net_udp_object_member },
    { "net_named_pipe", false, net::call_net_named_pipe_object_member },
    { "netnamedpipe", false, net::call_net_named_pipe_object_member },
    { "net_udp_packet", false, net::call_net_udp_packet_object_member },
    { "netudppacket", false, net::call_net_udp_packet_object_member },
    { "dns_response", false, dns_response_owner },
    { "dnsresponse", false, dns_response_owner },
    { "security_registry", false, runtime::security::call_security_registry_member },
    { "securityregistry", false, runtime::security::call_security_registry_member },
    { "email", true, mail::call_member },
    { "xml", true, xml_owner },
    { "image", false, image_owner },
    { "pdf", true, pdf_owner },
    { "serialization_reader", false, runtime::serialization::call_member },
    { "serializationreader", false, runtime::serialization::call_member },
    { "serialization_element", false, runtime::serialization::call_member },
    { "serializationelement", false, runtime::serialization::call_member },
    { "file_stdin", false, files::call_stdio_object_member },
    { "filestdin", false, files::call_stdio_object_member },
    { "file_stdout", false, files::call_stdio_object_member },
    { "filestdout", false, files::call_stdio_object_member },
    { "file_stderr", false, files::call_stdio_object_member },
    { "filestderr", false, files::call_stdio_object_member },
    { "memory_session_driver", false, session_driver_owner },
    { "memorysessiondriver", false, session_driver_owner },
    { "http_server_web_connection", false, web::call_http_server_web_connection_member },
    { "httpserverwebconnection", false, web::call_http_server_web_connection_member },
    { "thread_pipe", false, thread_pipe_owner },
    { "threadpipe", false, thread_pipe_owner },
    { "sys_process", false, sys_process_owner },
    { "sysprocess", false, sys_process_owner },
    { "os_process", false, sys_process_owner },
    { "osprocess", false, sys_process_owner },
    { "expect", false, expect_owner },
    { "reflection_type", false, reflection_owner },
};

// The type name in any case: a field write on every object asks, and folding it would cost more
// than these comparisons, which mostly stop at the length.
ObjectOwner object_owner(std::string_view type)
{
    for (auto const& row : OBJECT_ROWS) {
        std::string_view key = row.prefix ? type.substr(0, row.key.size()) : type;
        if (names::normalized_eq(key, row.key))
            return row.owner;
    }
    return nullptr;
}

}

bool runtime_object_type_owned(std::string_view type) { return object_owner(type) != nullptr; }

std::optional<Result<void>> assign_runtime_object_member(Runtime& rt, ObjectValue const& object,
    std::string_view member, EvaluatedArgs args, Value value)
{
    // Every object assignment passes here: the type name is read in place, copied only when it
    // is not in its stored form already.
    bool registry = false;
    ObjectOwner owner = object.with_type_name([&](std::string_view type) {
        registry = names::normalized_eq(type, "security_registry") || names::normalized_eq(type, "securityregistry");
        return object_owner(type);
    });
    if (!owner)
        return std::nullopt;
    if (registry) {
        auto answer = runtime::security::assign_security_registry_member(rt, member, args, std::move(value));
        if (!answer)
            return std::nullopt;
        if (answer->is_error())
            return Result<void>(answer->release_error());
        return Result<void>();
    }
    // A runtime object's own setter (`url=` of a curl object) keeps its fields in step.
    if (!args.empty())
        return std::nullopt;
    Value receiver = Value::object(object);
    std::vector<EvaluatedArg> setter_args { EvaluatedArg { std::move(value), std::nullopt } };
    std::optional<Value> no_block;
    auto answer = owner(rt, receiver, std::string(member) + "=", setter_args, no_block);
    if (!answer)
        return std::nullopt;
    if (answer->is_error())
        return Result<void>(answer->release_error());
    return Result<void>();
}

std::optional<Result<Value>> call_runtime_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    if (receiver.is(ValueKind::Map)) {
        if (auto answer = web::call_web_request_file_param_map_member(receiver, name))
            return answer;
        return files::call_file_map_member(rt, receiver, name, args, block);
    }
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    // XML nodes, which a tree walk calls members on most, match no row before theirs.
    if (receiver.with_object([](ObjectValue const& object) { return object.with_type_name(names_xml_type); }))
        return xml_owner(rt, receiver, name, args, block);
    std::string key = receiver.object().type_name();
    names::normalize_in_place(key);
    ObjectOwner owner = object_owner(key);
    if (!owner)
        return std::nullopt;
    return owner(rt, receiver, name, args, block);
}

}
