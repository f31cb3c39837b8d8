// The type-test and reflection members: what a value is, and what a text names as a type or
// method descriptor.
#include "runtime/member_router.h"

#include "runtime/control/captures.h"
#include "runtime/dispatch.h"
#include "runtime/names.h"
#include "runtime/objects/reflection.h"
#include "runtime/state.h"
#include "runtime/value_helpers.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"
#include "ast.h"

#include <algorithm>
#include <set>

namespace tanvo {

namespace {

Value optional_text(std::optional<std::string> text) { return text ? Value::string(std::move(*text)) : Value::null(); }

// A missing argument and an empty text both come back as an empty string, so a caller that must
// tell them apart asks `call.arg(0)` first, as `isa` and `isnota` do.
std::string rendered_arg(MemberCall& call)
{
    Value const* arg = call.arg(0);
    return arg ? render(*arg) : std::string();
}

// An object's own list, or the texts of a map's entry under `key`.
std::vector<std::string> custom_names(Value const& value, std::string_view key, bool parents)
{
    // For an object `key` is ignored and `parents` picks the list; for a map it is the other way
    // round, so a caller has to pass a matching pair.
    if (value.is(ValueKind::Object))
        return parents ? value.object().parents() : value.object().traits();
    std::vector<std::string> names;
    if (!value.is(ValueKind::Map))
        return names;
    auto const& entries = value.map_entries();
    auto it = entries.find(key);
    if (it == entries.end())
        return names;
    // A lone value counts as a list of one: a map with the text "Shape" under `key` gives one
    // name, just as an array holding only "Shape" does.
    if (it->second.is(ValueKind::Array)) {
        for (auto const& item : it->second.array_items())
            names.push_back(render(item));
    } else {
        names.push_back(render(it->second));
    }
    return names;
}

// Script methods reachable from the current context and accessible data members with their
// setters, normalised, each once, in byte order.
std::vector<std::string> member_method_names(Runtime& rt, Value const& value)
{
    // The set drops a name found under several receivers and yields the byte order the result
    // promises.
    std::set<std::string> found;
    if (!rt.methods.members.empty()) {
        ReceiverFactsHandle facts = receiver_facts_for_value(rt, value);
        for (auto const& receiver : facts->keys) {
            for (auto const& key : member_method_keys_for(rt, receiver)) {
                auto methods = rt.methods.members.find(key);
                if (methods == rt.methods.members.end())
                    continue;
                // One accessible overload is enough to list the name. Keys read receiver, "->",
                // method, so the receiver's length plus 2 skips the arrow: for "point->area" the
                // cut is at 5 + 2 and leaves "area".
                if (std::ranges::any_of(methods->second, [&](MethodHandle const& m) { return member_accessible(rt, *m); }))
                    found.insert(key.substr(receiver.size() + 2));
            }
        }
    }
    // Data members are looked for apart from the script methods, so a type without a single method
    // still lists its fields.
    if (auto type = custom_type_name(value); type && !rt.registry.types.empty()) {
        for (DataDef const& field : rt.registry.type_data_fields(*type)) {
            if (!data_slot_accessible(rt, field))
                continue;
            found.insert(field.name);
            found.insert(field.name + "=");
        }
    }
    return { found.begin(), found.end() };
}

// An accessible script method of that name, or an accessible data member's getter or setter.
bool has_introspectable_member_method(Runtime& rt, Value const& value, std::string_view name)
{
    if (has_accessible_member_method(rt, value, name))
        return true;
    auto type = custom_type_name(value);
    if (!type || rt.registry.types.empty())
        return false;
    // The normalised name is compared byte for byte with `field.name`, so the two must be folded
    // alike for a match.
    std::string wanted = names::normalize(name);
    for (DataDef const& field : rt.registry.type_data_fields(*type)) {
        // Asking for "x=" matches field "x": the length is 1 + 1, it ends in '=' and starts with
        // "x". The length test keeps "xy=" from matching "x".
        bool names_it = wanted == field.name || (wanted.size() == field.name.size() + 1 && wanted.ends_with('=')
            && wanted.starts_with(field.name));
        // A matching field that cannot be reached does not end the search; a later one of the same
        // name may still answer.
        if (names_it && data_slot_accessible(rt, field))
            return true;
    }
    return false;
}

// ==== The members ====

Result<Value> type(MemberCall& call) { return Value::string(value_type_name(call.receiver)); }

Result<Value> type_name(MemberCall& call)
{
    // A text is read as a descriptor, and the answer is null when no type name is found in it. The
    // type of the text itself comes from `type`.
    if (call.receiver.is_text())
        return optional_text(runtime::reflection::reflection_descriptor_type_name(call.receiver.text()));
    return Value::string(value_type_name(call.receiver));
}

Result<Value> is_type(MemberCall& call)
{
    // A text receiver names the type to look up; any other value is asked about by the name of its
    // own type.
    std::string name = call.receiver.is_text() ? call.receiver.text() : value_type_name(call.receiver);
    return Value::boolean(type_name_is_known(call.runtime(), name));
}

Result<Value> get_type(MemberCall& call)
{
    if (!call.receiver.is_text())
        return member_not_defined("getType", call.receiver);
    return reflection_type_value(call.runtime(), call.receiver.text());
}

Result<Value> isa(MemberCall& call)
{
    // Without an argument there is no type to test, so the answer is false here and true in
    // `isnota`, which keeps the two opposite.
    if (!call.arg(0))
        return Value::boolean(false);
    return Value::boolean(value_is_type_for_isa(call.runtime(), call.receiver, names::normalize(rendered_arg(call))));
}

Result<Value> isnota(MemberCall& call)
{
    if (!call.arg(0))
        return Value::boolean(true);
    return Value::boolean(!value_is_type_for_isa(call.runtime(), call.receiver, names::normalize(rendered_arg(call))));
}

Result<Value> method_name(MemberCall& call)
{
    auto const& receiver = call.receiver;
    if (receiver.is(ValueKind::Capture) || receiver.is(ValueKind::Continuation)) {
        // The receiver's number is the key to its capture record. Where the record is not found or
        // has no home frame, the answer is null and not an error.
        auto const* record = find_capture(call.runtime(), receiver.number());
        if (!record || !record->home_frame)
            return Value::null();
        return Value::string(record->home_frame->method);
    }
    if (receiver.is_text())
        return optional_text(runtime::reflection::reflection_descriptor_method_name(receiver.text()));
    return member_not_defined("methodName", receiver);
}

Result<Value> doc_comment(MemberCall& call)
{
    std::string name;
    if (call.receiver.is_text()) {
        // A reflection object carries the name it describes in a field; without that field the
        // look-up goes on with an empty name.
        name = call.receiver.text();
    } else if (call.receiver.is(ValueKind::Object) && call.receiver.object().type_name_eq_ignore_ascii_case("reflection_type")) {
        auto field = call.receiver.object().get_field("__reflection_name");
        name = field ? render(*field) : std::string();
    } else {
        return Value::string("");
    }
    // A name without a doc comment gives an empty text, the same answer as a receiver that cannot
    // have one, so scripts cannot tell the two cases apart.
    return Value::string(reflection_doc_comment_for_name(call.runtime(), name).value_or(std::string()));
}

Result<Value> traits(MemberCall& call) { return runtime::string_array(custom_names(call.receiver, "__traits", false)); }
Result<Value> parents(MemberCall& call) { return runtime::string_array(custom_names(call.receiver, "__parents", true)); }

Result<Value> parent(MemberCall& call)
{
    // The first name in the list is the answer, and null stands for no parents. `custom_names`
    // returns its list by value, so moving the name out leaves the receiver unchanged.
    auto names = custom_names(call.receiver, "__parents", true);
    return names.empty() ? Value::null() : Value::string(std::move(names.front()));
}

Result<Value> methods(MemberCall& call) { return runtime::string_array(member_method_names(call.runtime(), call.receiver)); }

Result<Value> has_method(MemberCall& call)
{
    std::string name = rendered_arg(call);
    // This covers a call without an argument as well as one with an empty text.
    if (name.empty())
        return Value::boolean(false);
    return Value::boolean(has_introspectable_member_method(call.runtime(), call.receiver, name));
}

Result<Value> data_fields(MemberCall& call)
{
    // Only a value with a custom type has declared fields to show; for others the member counts as
    // undefined, where `traits` and `parents` would answer with an empty list.
    auto custom = custom_type_name(call.receiver);
    if (!custom)
        return member_not_defined("dataFields", call.receiver);
    return type_data_field_values(call.runtime(), *custom);
}

// Names are written in lower case, and each accepted spelling needs its own row. "trait" returns
// the whole list as "traits" does, while "parent" returns only the first of "parents".
constexpr MemberRow REFLECTION_MEMBERS[] = {
    { "type", type },
    { "typename", type_name },
    { "type_name", type_name },
    { "istype", is_type },
    { "is_type", is_type },
    { "gettype", get_type },
    { "get_type", get_type },
    { "isa", isa },
    { "isnota", isnota },
    { "methodname", method_name },
    { "method_name", method_name },
    { "doccomment", doc_comment },
    { "doc_comment", doc_comment },
    { "trait", traits },
    { "traits", traits },
    { "parent", parent },
    { "parents", parents },
    { "methods", methods },
    { "listmethods", methods },
    { "list_methods", methods },
    { "hasmethod", has_method },
    { "has_method", has_method },
    { "datafields", data_fields },
    { "data_fields", data_fields },
};

}

// The table has static storage, so the span stays valid for the whole run.
std::span<MemberRow const> reflection_member_family() { return REFLECTION_MEMBERS; }

}
