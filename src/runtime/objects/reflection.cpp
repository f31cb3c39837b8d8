// Reflection: listings of the registries, method and requirement descriptors, and the
// reflection_type objects that stand for a type or trait name.
#include "runtime/objects/reflection.h"

#include "ast.h"
#include "runtime/builtin.h"
#include "runtime/member_router.h"
#include "runtime/names.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"
#include "runtime/value_helpers.h"
#include "runtime/text/text.h"
#include "runtime/objects/type_system.h"

#include <algorithm>

namespace tanvo {

namespace {

// Views into the caller's text, so the result must not outlive it.
std::string_view trimmed(std::string_view text)
{
    return text::trim_trailing_white_space(text::trim_leading_white_space(text));
}

// Turns an empty part into nothing, so a descriptor such as `->run` has no type name instead of an
// empty one. The text is copied, because the view it came from belongs to the caller.
std::optional<std::string> non_empty(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

// A missing field reads as empty text, not as an error, so the member answers built on this need
// no failure path.
std::string field_text(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field ? render(*field) : std::string();
}

// Normalises the name itself, so callers pass it as written. The pointer refers into the
// registry's own table and is null when no trait has that name; use it at once and don't keep it.
TraitDef const* registered_trait(Runtime const& rt, std::string_view name)
{
    auto it = rt.registry.traits.find(names::normalize(name));
    return it == rt.registry.traits.end() ? nullptr : &it->second;
}

// The owner shown in each descriptor is the name as passed in, not the spelling in the registry. A
// name that is no registered trait, a type's included, gives an array with no entries.
Value requirement_descriptors(Runtime const& rt, std::string_view name)
{
    std::vector<std::string> descriptors;
    if (TraitDef const* trait = registered_trait(rt, name)) {
        for (auto const& requirement : trait->requirements)
            descriptors.push_back(runtime::reflection::reflection_requirement_descriptor(name, requirement));
    }
    return runtime::string_array(std::move(descriptors));
}

// Lists only the trait's own imports; those that an imported trait has in turn are not followed.
Value sub_traits(Runtime const& rt, std::string_view name)
{
    TraitDef const* trait = registered_trait(rt, name);
    return runtime::string_array(trait ? trait->imports : std::vector<std::string>());
}

// The descriptor of the global method that a normalised descriptor stands for; of several with
// that descriptor, the last defined.
std::optional<std::string> unbound_descriptor(Runtime const& rt, std::string_view normalised)
{
    // The table is keyed by bare method name, so `greet(x)` is looked up under `greet`. Without a
    // parenthesis, find gives npos and substr keeps the whole text.
    auto it = rt.methods.unbound.find(normalised.substr(0, normalised.find('(')));
    if (it == rt.methods.unbound.end())
        return std::nullopt;
    std::optional<std::string> found;
    for (auto const& method : it->second) {
        std::string descriptor = runtime::reflection::reflection_method_descriptor(*method);
        // Each candidate is normalised only for the comparison; what is returned keeps the
        // spelling of its definition.
        if (names::normalize(descriptor) == normalised)
            found = std::move(descriptor);
    }
    return found;
}

std::string_view access_word(ast::MethodAccess access)
{
    switch (access) {
    case ast::MethodAccess::Public: return "public";
    case ast::MethodAccess::Protected: return "protected";
    case ast::MethodAccess::Private: return "private";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can still warn about a newly added one.
    return "public";
}

// The type and default entries are always present, with null standing for an absent one. A field
// whose default is null therefore looks the same as a field without a default.
Value data_def_value(DataDef const& field)
{
    ValueMap entries;
    entries.emplace("name", Value::string(field.name));
    entries.emplace("access", Value::string(access_word(field.access)));
    entries.emplace("type", field.type_constraint ? Value::string(*field.type_constraint) : Value::null());
    entries.emplace("default", field.default_value ? *field.default_value : Value::null());
    return Value::map(std::move(entries));
}

// These three adapt the listings, which take a Runtime, to the signature the table of globals
// needs.
Result<Value> list_types(CallContext& cx) { return reflection_list_types(cx.runtime()); }
Result<Value> list_traits(CallContext& cx) { return reflection_list_traits(cx.runtime()); }
Result<Value> list_unbound_methods(CallContext& cx) { return reflection_list_unbound_methods(cx.runtime()); }

constexpr Builtin REFLECTION_GLOBALS[] = {
    { "sys_listtypes", list_types },
    { "syslisttypes", list_types },
    { "sys_list_types", list_types },
    { "sys_listtraits", list_traits },
    { "syslisttraits", list_traits },
    { "sys_list_traits", list_traits },
    { "sys_listunboundmethods", list_unbound_methods },
    { "syslistunboundmethods", list_unbound_methods },
    { "sys_list_unbound_methods", list_unbound_methods },
};
// Stops the build when a key in the table is not in normalised form.
static_assert(all_normalised(REFLECTION_GLOBALS));

}

namespace runtime::reflection {

// Takes receiver and names as the method holds them, without normalising, so callers that compare
// descriptors must normalise first.
std::string reflection_method_descriptor(ast::MethodDef const& method)
{
    std::string summary = method_signature_summary(method);
    if (!method.receiver)
        return summary;
    return *method.receiver + "->" + summary;
}

// The requirement's params pointer is dereferenced unchecked and must be set. The shape matches
// that of a member method's descriptor, so the two can be compared as text.
std::string reflection_requirement_descriptor(std::string_view owner, TraitRequirement const& requirement)
{
    return std::string(owner) + "->" + signature_summary(requirement.name, *requirement.params, requirement.return_type);
}

std::optional<std::string> reflection_descriptor_type_name(std::string_view descriptor)
{
    // Searching from the end keeps earlier arrows in the type part: `a->b->run` gives `a->b`.
    auto arrow = descriptor.rfind("->");
    if (arrow == std::string_view::npos)
        return std::nullopt;
    return non_empty(trimmed(descriptor.substr(0, arrow)));
}

// For `Dog->bark(loud)` the part after the arrow is `bark(loud)`, which is cut to `bark`.
// `Dog->(loud)` leaves nothing before the parenthesis and so gives no name.
std::optional<std::string> reflection_descriptor_method_name(std::string_view descriptor)
{
    auto arrow = descriptor.rfind("->");
    std::string_view method = arrow == std::string_view::npos ? descriptor : descriptor.substr(arrow + 2);
    return non_empty(trimmed(method.substr(0, method.find('('))));
}

}

// Follows type_order, skips keys that have no entry in the table of types, and shows the name each
// definition holds, not its key.
Value reflection_list_types(Runtime& rt)
{
    std::vector<std::string> names;
    for (auto const& key : rt.registry.type_order) {
        if (auto it = rt.registry.types.find(key); it != rt.registry.types.end())
            names.push_back(it->second.name);
    }
    return runtime::string_array(std::move(names));
}

Value reflection_list_traits(Runtime& rt)
{
    auto const& registry = rt.registry;
    std::vector<std::string> names;
    // A trait can be in the order without a definition; it is then listed under its recorded
    // display name. A key found in neither table is skipped.
    for (auto const& key : registry.trait_order) {
        if (auto it = registry.traits.find(key); it != registry.traits.end())
            names.push_back(it->second.name);
        else if (auto shown = registry.trait_display_names.find(key); shown != registry.trait_display_names.end())
            names.push_back(shown->second);
    }
    return runtime::string_array(std::move(names));
}

// The order table holds normalised descriptors, so each is turned back into its written form; one
// that matches no global method is left out.
Value reflection_list_unbound_methods(Runtime& rt)
{
    std::vector<std::string> descriptors;
    for (auto const& normalised : rt.methods.order) {
        if (auto descriptor = unbound_descriptor(rt, normalised))
            descriptors.push_back(std::move(*descriptor));
    }
    return runtime::string_array(std::move(descriptors));
}

Value reflection_type_value(Runtime& rt, std::string_view name)
{
    // A name that is not a trait is labelled a type, even when no such type is registered; callers
    // that care must check first.
    bool trait = rt.registry.is_trait(names::normalize(name));
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("__reflection_kind", Value::string(trait ? "trait" : "type"));
    fields.emplace("__reflection_name", Value::string(name));
    return Value::object(ObjectValue::make("reflection_type", {}, {}, std::move(fields)));
}

// Rebuilds the whole index when the table's size differs from the size last indexed. With 3 keys
// indexed and 4 in the table, all 4 are filed again. The returned span points into the index, so a
// later rebuild invalidates it.
std::span<std::string const> member_method_keys_for(Runtime& rt, std::string_view receiver)
{
    if (rt.methods.member_keys_indexed != rt.methods.members.size()) {
        // Without clearing, a rebuild would append the old keys a second time.
        rt.methods.member_keys.clear();
        for (auto const& [key, methods] : rt.methods.members) {
            // The key `dog->bark` is filed under `dog`; a key with no arrow belongs to no receiver
            // and is passed over.
            auto arrow = key.find("->");
            if (arrow != std::string::npos)
                rt.methods.member_keys[key.substr(0, arrow)].push_back(key);
        }
        rt.methods.member_keys_indexed = rt.methods.members.size();
    }
    // Uses find, not the subscript, so asking about an unknown receiver adds no empty entry.
    auto it = rt.methods.member_keys.find(receiver);
    if (it == rt.methods.member_keys.end())
        return {};
    return it->second;
}

// The key is compared exactly with lower-case spellings, so it must arrive normalised. Answers
// come from the registries at the time of the call; the object itself holds only a name and a
// kind.
std::optional<Value> call_reflection_type_member(Runtime& rt, Value const& receiver, std::string_view key)
{
    if (!receiver.is(ValueKind::Object) || !receiver.object().type_name_eq_ignore_ascii_case("reflection_type"))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (key == "name" || key == "asstring")
        return Value::string(field_text(object, "__reflection_name"));
    if (key == "type")
        return Value::string(field_text(object, "__reflection_kind"));
    if (key == "requires")
        return requirement_descriptors(rt, field_text(object, "__reflection_name"));
    if (key == "subtraits" || key == "sub_traits")
        return sub_traits(rt, field_text(object, "__reflection_name"));
    if (key == "methods" || key == "provides" || key == "listmethods" || key == "list_methods")
        return runtime::string_array(reflection_member_methods_for(rt, field_text(object, "__reflection_name")));
    return std::nullopt;
}

// One key can hold several methods, each giving its own descriptor.
std::vector<std::string> reflection_member_methods_for(Runtime& rt, std::string_view name)
{
    std::vector<std::string> descriptors;
    for (auto const& key : member_method_keys_for(rt, names::normalize(name))) {
        auto methods = rt.methods.members.find(key);
        if (methods == rt.methods.members.end())
            continue;
        for (auto const& method : methods->second)
            descriptors.push_back(runtime::reflection::reflection_method_descriptor(*method));
    }
    // The sort must come first, because std::unique drops only neighbouring duplicates.
    std::ranges::sort(descriptors);
    descriptors.erase(std::unique(descriptors.begin(), descriptors.end()), descriptors.end());
    return descriptors;
}

// Keeps the order in which the registry gives the fields, one map per field.
Result<Value> type_data_field_values(Runtime& rt, std::string_view type_name)
{
    ValueList fields;
    for (auto const& field : rt.registry.type_data_fields(type_name))
        fields.push_back(data_def_value(field));
    return Value::array(std::move(fields));
}

// The table is a constant with static lifetime, so the span stays valid for the whole run.
std::span<Builtin const> reflection_globals() { return REFLECTION_GLOBALS; }

}
