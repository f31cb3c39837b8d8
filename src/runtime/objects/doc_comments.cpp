// Doc comments: assigned at run time to a name, or brought along by definitions, and looked
// up by a type, trait, method or requirement name.
#include "runtime/objects/reflection.h"

#include "ast.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"

namespace tanvo {

namespace {

using runtime::reflection::reflection_method_descriptor;
using runtime::reflection::reflection_requirement_descriptor;

constexpr std::string_view THREAD_SUFFIX = "_thread$";

// The method list that every method with this normalised descriptor lives in: descriptors hold
// their receiver and method name before the first "(", and those make the list's key.
MethodList const* methods_for_descriptor(Runtime const& rt, std::string_view key)
{
    auto paren = key.find('(');
    if (paren == std::string_view::npos)
        return nullptr;
    std::string_view head = key.substr(0, paren);
    auto const& map = head.find("->") == std::string_view::npos ? rt.methods.unbound : rt.methods.members;
    auto it = map.find(head);
    return it == map.end() ? nullptr : &it->second;
}

MethodList* methods_for_descriptor(Runtime& rt, std::string_view key)
{
    return const_cast<MethodList*>(methods_for_descriptor(std::as_const(rt), key));
}

// Definitions are shared with the trees they came from and with running calls, so a method
// gets a comment in a copy that replaces it in its list.
void set_method_comments(Runtime& rt, std::string_view key, std::string const& doc)
{
    MethodList* methods = methods_for_descriptor(rt, key);
    if (!methods)
        return;
    bool changed = false;
    for (auto& method : *methods) {
        if (names::normalize(reflection_method_descriptor(*method)) != key)
            continue;
        auto copy = std::make_shared<ast::MethodDef>(*method);
        copy->doc_comment = doc;
        if (rt.methods.borrowed_depth > 0)
            rt.methods.retired.push_back(std::move(method));
        method = std::move(copy);
        changed = true;
    }
    if (!changed)
        return;
    // Resolved call sites hold the replaced handles.
    rt.registry.methods_changed();
}

// The key of the type that a name ending in "_thread$" also stands for, when that type is a
// thread type. The suffix is compared byte for byte.
std::optional<std::string> thread_type_key(Runtime const& rt, std::string_view name)
{
    if (name.size() < THREAD_SUFFIX.size() || !name.ends_with(THREAD_SUFFIX))
        return std::nullopt;
    std::string key = names::normalize(name.substr(0, name.size() - THREAD_SUFFIX.size()));
    auto it = rt.registry.types.find(key);
    if (it == rt.registry.types.end() || !it->second.is_thread)
        return std::nullopt;
    return key;
}

std::optional<std::string> target_name(Value const& target)
{
    if (target.is(ValueKind::String) || target.is(ValueKind::Tag))
        return target.text();
    if (!target.is(ValueKind::Object) || !target.object().type_name_eq_ignore_ascii_case("reflection_type"))
        return std::nullopt;
    auto field = target.object().get_field("__reflection_name");
    return field ? render(*field) : std::string();
}

// The first requirement whose descriptor, owned by its trait's written name, is the key.
std::optional<std::optional<std::string>> requirement_comment(Runtime const& rt, std::string_view key)
{
    auto paren = key.find('(');
    std::string_view head = key.substr(0, paren);
    auto arrow = head.rfind("->");
    if (paren == std::string_view::npos || arrow == std::string_view::npos)
        return std::nullopt;
    auto trait = rt.registry.traits.find(head.substr(0, arrow));
    if (trait == rt.registry.traits.end())
        return std::nullopt;
    for (auto const& requirement : trait->second.requirements) {
        if (names::normalize(reflection_requirement_descriptor(trait->second.name, requirement)) == key)
            return requirement.doc_comment;
    }
    return std::nullopt;
}

// The comment of the first method whose descriptor is the key; a method without one, like no
// method at all, leaves the question to the requirements.
std::optional<std::string> method_comment(Runtime const& rt, std::string_view key)
{
    MethodList const* methods = methods_for_descriptor(rt, key);
    if (!methods)
        return std::nullopt;
    for (auto const& method : *methods) {
        if (names::normalize(reflection_method_descriptor(*method)) == key)
            return method->doc_comment;
    }
    return std::nullopt;
}

}

bool assign_reflection_doc_comment(Runtime& rt, Value const& target, Value const& doc_value)
{
    auto name = target_name(target);
    if (!name)
        return false;
    std::string doc = render(doc_value);
    std::string key = names::normalize(*name);
    rt.methods.doc_comments[key] = doc;
    if (auto type = rt.registry.types.find(key); type != rt.registry.types.end())
        type->second.doc_comment = doc;
    if (auto trait = rt.registry.traits.find(key); trait != rt.registry.traits.end())
        trait->second.doc_comment = doc;
    if (auto thread_key = thread_type_key(rt, *name)) {
        rt.registry.types.find(*thread_key)->second.doc_comment = doc;
        rt.methods.doc_comments[*thread_key] = doc;
    }
    set_method_comments(rt, key, doc);
    return true;
}

std::optional<std::string> reflection_doc_comment_for_name(Runtime const& rt, std::string_view name)
{
    std::string key = names::normalize(name);
    if (auto it = rt.methods.doc_comments.find(key); it != rt.methods.doc_comments.end())
        return it->second;
    if (auto comment = method_comment(rt, key))
        return comment;
    if (auto comment = requirement_comment(rt, key); comment && *comment)
        return *comment;
    if (TypeDef const* type = rt.registry.type(key); type && type->doc_comment)
        return type->doc_comment;
    if (TraitDef const* trait = rt.registry.trait(key); trait && trait->doc_comment)
        return trait->doc_comment;
    if (auto thread_key = thread_type_key(rt, name))
        return rt.registry.types.find(*thread_key)->second.doc_comment;
    return std::nullopt;
}

}
