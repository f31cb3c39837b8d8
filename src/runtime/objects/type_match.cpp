// Type matching: whether a value is of a named type, and how closely it fits.
#include "runtime/dispatch.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "value_items.h"

#include <algorithm>

namespace tanvo {

namespace {

// Scores how well a value fits a named type, where a higher number is a closer fit and no number
// means no match. A check goes from cheap to costly: the value's built-in type name, then special
// names for collections and pairs, then the type name the value carries, with its ancestors and
// traits from the registry. Dispatch and isa tests wrap this scoring with stricter rules for null
// and void. The scores are compared with each other, so changing one can change which candidate
// ranks higher.
constexpr uint64_t EXACT = 10000;
// The weakest ordinary match, so any more specific type ranks above it.
constexpr uint64_t ANY = 1;

constexpr std::string_view ITERATION_TRAITS[] = {
    "trait_foreach", "trait_for_each", "trait_queriable", "trait_finiteforeach", "trait_finite_for_each",
    "trait_positionallykeyed", "trait_positionally_keyed",
};

bool has_first_and_second(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return false;
    auto const& entries = value.map_entries();
    return entries.contains("first") && entries.contains("second");
}

bool is_collection_value(Value const& value)
{
    if (value.is(ValueKind::Array) || value.is(ValueKind::Map))
        return true;
    return value.is(ValueKind::Object) && is_collection_object_type(value.object().type_name());
}

// Expects a normalized name. The specific names rank by closeness: an array scores 9500 as
// "staticarray", 9000 as "set" and 8000 as "generateseries". No result only means that no special
// rule applies, and the caller goes on to the registry.
std::optional<uint64_t> special_name_score(Runtime& rt, Value const& value, std::string_view name)
{
    bool array = value.is(ValueKind::Array);
    if (array && name == "staticarray")
        return 9500;
    if (array && name == "set")
        return 9000;
    if (array && name == "generateseries")
        return 8000;
    if (std::ranges::find(ITERATION_TRAITS, name) != std::end(ITERATION_TRAITS) && is_collection_value(value))
        return 4500;
    if (name == "trait_serializable" && value_is_serializable_trait(rt, value))
        return 4500;
    if (name == "pair" && has_first_and_second(value))
        return 9500;
    if (name == "keyword" && has_first_and_second(value))
        return 9400;
    return std::nullopt;
}

bool any_named(std::vector<std::string> const& list, std::string_view normalised)
{
    return std::ranges::any_of(list, [&](std::string const& item) { return names::normalized_eq(item, normalised); });
}

}

std::string value_type_name(Value const& value)
{
    if (auto custom = custom_type_name(value))
        return std::move(*custom);
    return std::string(value.type_name());
}

std::optional<uint64_t> value_type_match_score(Runtime& rt, Value const& value, std::string_view type)
{
    // The first two tests use the text as given, so common calls finish before a normalized string
    // is built.
    if (type == "any")
        return ANY;
    if (type == value.type_name())
        return EXACT;
    std::string name = names::normalize(type);
    // Null and void fit every type here, at the lowest score. Callers that need them kept apart
    // must use the dispatch or isa variant.
    if (value.is_void_or_null() || name == "any")
        return ANY;
    if (name == value.type_name())
        return EXACT;
    // Runs before the carried type name is tested, so a map with `first` and `second` scores 9500
    // for "pair", not 10000.
    if (auto score = special_name_score(rt, value, name))
        return score;
    auto custom = custom_type_name(value);
    if (!custom)
        return std::nullopt;
    if (names::normalized_eq(*custom, name))
        return EXACT;
    auto const& ancestors = rt.registry.type_ancestors(*custom);
    for (size_t i = 0; i < ancestors.size(); ++i) {
        // The index is the place in the depth-first walk, not the distance. With parents A and B,
        // where A inherits R, the order A, R, B scores 9000, 8999, 8998. The guard keeps the
        // unsigned subtraction from wrapping; 0 is still a match.
        if (names::normalized_eq(ancestors[i], name))
            return i > 9000 ? 0 : 9000 - i;
    }
    // Looks at the traits listed on the type's own record, without those its ancestors or imports
    // bring in.
    if (TypeDef const* record = rt.registry.type(*custom); record && any_named(record->traits, name))
        return 5000;
    if (any_named(custom_trait_names(value), name))
        return 5000;
    if (any_named(custom_parent_names(value), name))
        return 9000;
    return std::nullopt;
}

std::optional<uint64_t> value_type_match_score_for_dispatch(Runtime& rt, Value const& value, std::string_view type)
{
    if (type == value.type_name())
        return EXACT;
    if (type == "any")
        return ANY;
    std::string name = names::normalize(type);
    if (name == value.type_name())
        return EXACT;
    // A null passed for a user type is no match here, while one passed for a type with a built-in
    // constructor scores 1.
    if (value.is_void_or_null() && name != "null" && name != "void" && name != "any") {
        if (builtin_constructor_precedes_user_type(name))
            return ANY;
        return std::nullopt;
    }
    return value_type_match_score(rt, value, type);
}

// Null and void are only their own kind or "any", so null is not a "string" here although the
// general score accepts it.
bool value_is_type_for_isa(Runtime& rt, Value const& value, std::string_view type)
{
    std::string name = names::normalize(type);
    if (value.is(ValueKind::Void))
        return name == "void" || name == "any";
    if (value.is(ValueKind::Null))
        return name == "null" || name == "any";
    return value_type_match_score(rt, value, type).has_value();
}

// Expects nothing to be registered and registers nothing itself, so asking about an unknown name
// leaves it unknown.
bool type_name_is_known(Runtime const& rt, std::string_view type)
{
    std::string name = names::normalize(type);
    if (builtin_constructor_precedes_user_type(name) || name == "null" || name == "void" || name == "any"
        || name == "tag")
        return true;
    return rt.registry.types.contains(name) || rt.registry.is_trait(name);
}

// Containers are judged by their contents, down through nested ones: an empty array passes, and
// one regexp inside fails the whole. A map's own trait names play no part. Objects need the trait
// from their type, its ancestors and imports, or from the value itself.
bool value_is_serializable_trait(Runtime& rt, Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::Regexp:
    case ValueKind::EachHandler:
        return false;
    case ValueKind::Array:
        return std::ranges::all_of(value.array_items(), [&](Value const& item) { return value_is_serializable_trait(rt, item); });
    case ValueKind::Map:
        return std::ranges::all_of(value.map_entries(), [&](auto const& entry) { return value_is_serializable_trait(rt, entry.second); });
    case ValueKind::Object: {
        auto custom = custom_type_name(value);
        if (!custom)
            return false;
        return any_named(rt.registry.type_traits(*custom), "trait_serializable")
            || any_named(custom_trait_names(value), "trait_serializable");
    }
    default:
        return true;
    }
}

// Compares two type names without a value. It works in one direction: a type satisfies its
// ancestors and all traits it gains through them, but an ancestor does not satisfy its descendant.
bool declared_type_satisfies(Runtime& rt, std::string_view declared, std::string_view required)
{
    if (names::normalized_eq(declared, required))
        return true;
    std::string name = names::normalize(required);
    return any_named(rt.registry.type_ancestors(declared), name) || any_named(rt.registry.type_traits(declared), name);
}

}
