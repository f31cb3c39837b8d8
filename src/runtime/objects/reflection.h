// Reflection: the listings of defined types, traits and global methods, the descriptors that
// name methods and trait requirements, reflection_type objects, and doc comments.
#pragma once

#include "forward.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

struct TraitRequirement;
namespace ast {
struct MethodDef;
}

namespace runtime::reflection {

// "receiver->name(params)::return", without the receiver part for a global method.
std::string reflection_method_descriptor(ast::MethodDef const&);
std::string reflection_requirement_descriptor(std::string_view owner, TraitRequirement const&);
// The trimmed text before the last "->"; none without one or when it is empty.
std::optional<std::string> reflection_descriptor_type_name(std::string_view descriptor);
// The trimmed text after the last "->" (or the whole text), cut before its first "(".
std::optional<std::string> reflection_descriptor_method_name(std::string_view descriptor);

}

Value reflection_list_types(Runtime&);
Value reflection_list_traits(Runtime&);
Value reflection_list_unbound_methods(Runtime&);

// A reflection_type object for a type or trait name, kept as written.
Value reflection_type_value(Runtime&, std::string_view name);
// The members of reflection_type objects; nothing for any other receiver or member.
std::optional<Value> call_reflection_type_member(Runtime&, Value const& object, std::string_view key);
// The descriptors of the member methods registered directly under a name, sorted, unique.
std::vector<std::string> reflection_member_methods_for(Runtime&, std::string_view name);
// The keys of methods.members registered under a normalised receiver name. Definitions only
// add keys, so a grown table is the one sign that the index is stale.
std::span<std::string const> member_method_keys_for(Runtime&, std::string_view receiver);

// A doc comment assigned to what a text or reflection_type object names; false for any other
// target, which then changes nothing.
bool assign_reflection_doc_comment(Runtime&, Value const& target, Value const& doc);
std::optional<std::string> reflection_doc_comment_for_name(Runtime const&, std::string_view name);

}
