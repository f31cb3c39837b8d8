// The type and trait registries: registration, ancestry, trait closures and member receivers.
#include "runtime/objects/type_system.h"

#include "ast.h"
#include "runtime/state.h"

#include <fmt/format.h>
#include <map>
#include <utility>

namespace tanvo {

namespace {

// Depth first from `start`, each name entered once per walk: `enter` sees every name reached
// (the start first), `next` lists the names one step on. A name met again adds nothing its first
// visit did not, so a diamond costs one visit per name, and the seen set also ends cycles.
// With a stack of its own, so a chain of any length cannot exhaust the machine's; a name is
// entered when it is first taken off, which gives the recursive walk's order.
template<typename Next, typename Enter>
void walk_once(std::string_view start, Next const& next, Enter const& enter)
{
    names::NameSet seen;
    // Holds views, not copies, so the strings that `next` hands out must stay in place until the
    // walk ends. The registry must not be edited meanwhile.
    std::vector<std::string_view> pending { start };
    while (!pending.empty()) {
        std::string_view name = pending.back();
        pending.pop_back();
        if (!seen.insert(names::normalize(name)).second)
            continue;
        enter(name);
        auto steps = next(name);
        // Pushed in reverse because the last one in is taken first. For steps A, B this enters A
        // and all that lies beyond A before B.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            pending.push_back(*it);
    }
}

// An unregistered type has no parents, so a walk simply ends there. The span points into the
// record itself.
std::span<std::string const> parents_of(TypeRegistry const& registry, std::string_view type)
{
    TypeDef const* record = registry.type(type);
    return record ? std::span<std::string const>(record->parents) : std::span<std::string const>();
}

std::span<std::string const> imports_of(TypeRegistry const& registry, std::string_view trait)
{
    TraitDef const* record = registry.trait(trait);
    return record ? std::span<std::string const>(record->imports) : std::span<std::string const>();
}

using NextNames = std::span<std::string const> (*)(TypeRegistry const&, std::string_view);

// Every name the walk reaches except the start, in the walk's order.
std::vector<std::string> names_beyond(TypeRegistry const& registry, std::string_view start, NextNames next)
{
    std::vector<std::string> out;
    bool at_start = true;
    walk_once(start, [&](std::string_view name) { return next(registry, name); },
        [&](std::string_view name) {
            // The first call is for the start: exchange returns true once and leaves false behind,
            // so every later name is kept. A cycle back to the start cannot add it, as the walk
            // enters it only once.
            if (!std::exchange(at_start, false))
                out.emplace_back(name);
        });
    return out;
}

bool is_pair_map(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return false;
    auto const& entries = value.map_entries();
    return entries.contains("first") && entries.contains("second");
}

// A string or tag split at commas into trimmed pieces, an array as its rendered elements,
// anything else as its one rendered text.
std::vector<std::string> names_of(Value const& value)
{
    std::vector<std::string> out;
    // Array elements are kept as rendered, without trimming, splitting at commas or dropping empty
    // ones.
    if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items())
            out.push_back(render(item));
        return out;
    }
    if (!value.is_text()) {
        out.push_back(render(value));
        return out;
    }
    std::string_view text = value.text();
    // For "a, ,b" the pieces are "a", an empty one that is dropped, and "b". The last piece has no
    // comma after it, so substr takes the whole rest and the loop ends. An empty text gives no
    // names.
    while (true) {
        size_t comma = text.find(',');
        std::string piece(trim_white_space(text.substr(0, comma)));
        if (!piece.empty())
            out.push_back(std::move(piece));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// The value must be a map. A missing key gives an empty list, the same as an empty text under that
// key.
std::vector<std::string> map_names(Value const& value, std::string_view key)
{
    auto const& entries = value.map_entries();
    auto it = entries.find(key);
    return it == entries.end() ? std::vector<std::string> {} : names_of(it->second);
}

}

// ==== Registration ====

TypeDef const* TypeRegistry::type(std::string_view name) const
{
    if (types.empty())
        return nullptr;
    // Declared outside the call because the normalized name may refer to it, so it must live
    // through the lookup.
    std::string storage;
    auto it = types.find(names::normalize_cow(name, storage));
    return it == types.end() ? nullptr : &it->second;
}

TraitDef const* TypeRegistry::trait(std::string_view name) const
{
    if (traits.empty())
        return nullptr;
    std::string storage;
    auto it = traits.find(names::normalize_cow(name, storage));
    return it == traits.end() ? nullptr : &it->second;
}

// Takes a name that is already normalized, unlike type() and trait(), which normalize for
// themselves. A name with only a display spelling counts as a trait too.
bool TypeRegistry::is_trait(std::string_view normalised) const
{
    return traits.contains(normalised) || trait_display_names.contains(normalised);
}

// Does nothing for a known type, so the first spelling stays until type_define sets another. A new
// record starts without parents, traits or data.
void TypeRegistry::ensure_type(std::string_view name)
{
    std::string key = names::normalize(name);
    if (types.contains(key))
        return;
    // The order list copies the key here, before it is moved into the map below.
    type_order.push_back(key);
    TypeDef record;
    record.name = name;
    types.emplace(std::move(key), std::move(record));
    changed();
}

void TypeRegistry::ensure_trait(std::string_view name)
{
    std::string key = names::normalize(name);
    // A name may already have a display spelling but no record. It then has its place in the
    // order, and adding it again would list the trait twice.
    if (!traits.contains(key) && !trait_display_names.contains(key))
        trait_order.push_back(key);
    // Keeps an existing spelling; only update_trait_display_name replaces one.
    trait_display_names.try_emplace(key, name);
    if (!traits.contains(key)) {
        TraitDef record;
        record.name = name;
        traits.emplace(std::move(key), std::move(record));
        changed();
    }
}

// Changes the spelling in both tables but creates nothing, so an unknown trait must go through
// ensure_trait first.
void TypeRegistry::update_trait_display_name(std::string_view name)
{
    std::string key = names::normalize(name);
    if (auto it = trait_display_names.find(key); it != trait_display_names.end())
        it->second = name;
    if (auto it = traits.find(key); it != traits.end())
        it->second.name = name;
}

// ==== Ancestry and trait closures ====

std::vector<std::string> dedupe_case_insensitive(std::vector<std::string> list)
{
    names::NameSet seen;
    std::vector<std::string> kept;
    kept.reserve(list.size());
    for (auto& name : list) {
        // The first of several equal names wins, with its spelling and its place. The set stores a
        // normalized copy, so the original is still whole when it is moved.
        if (seen.insert(names::normalize(name)).second)
            kept.push_back(std::move(name));
    }
    return kept;
}

// Lists all ancestors without the type itself, in depth-first order, nearest along the first
// parent first. The list is computed once per normalized name and then served from m_ancestors.
// The reference points into that memo, so it must not be kept after the entry is dropped.
std::vector<std::string> const& TypeRegistry::type_ancestors(std::string_view type)
{
    std::string key = names::normalize(type);
    if (auto it = m_ancestors.find(key); it != m_ancestors.end())
        return it->second;
    auto out = names_beyond(*this, type, parents_of);
    return m_ancestors.emplace(std::move(key), std::move(out)).first->second;
}

// A type is not its own descendant, which is why the cycle check compares the two names
// separately.
bool TypeRegistry::type_is_descendant(std::string_view type, std::string_view ancestor)
{
    for (auto const& name : type_ancestors(type)) {
        if (names::normalized_eq(name, ancestor))
            return true;
    }
    return false;
}

// Only a type that is some type's parent can be an ancestor of `parent`: a chain defined from
// its root down asks nothing of the chain.
Result<void> TypeRegistry::ensure_type_parent_is_acyclic(std::string_view type, std::string_view parent)
{
    bool may_be_ancestor = m_parent_names.contains(names::normalize(type));
    // With B inheriting A, asking whether A may inherit B finds A among the noted parents and
    // among the ancestors of B, so it is refused.
    if (names::normalized_eq(type, parent) || (may_be_ancestor && type_is_descendant(parent, type)))
        return TanvoError(fmt::format("type parent cycle: `{}` cannot inherit from `{}`", type, parent));
    // Records the link the caller is about to make. The shortcut above relies on every parent
    // being noted: one name too many costs only a walk, but a parent left out would let a cycle
    // pass unseen.
    note_type_parent(parent);
    return {};
}

void TypeRegistry::note_type_parent(std::string_view type) { m_parent_names.insert(names::normalize(type)); }

bool TypeRegistry::trait_is_imported(std::string_view trait) const
{
    return m_imported_names.contains(names::normalize(trait));
}

// Only marks the name as imported by some trait; the import list in the importing trait's record
// is kept separately.
void TypeRegistry::note_trait_import(std::string_view trait) { m_imported_names.insert(names::normalize(trait)); }

// Follows imports of imports to the end and leaves out the trait itself, also when its imports
// lead back to it.
std::vector<std::string> TypeRegistry::trait_imports(std::string_view trait) const
{
    return names_beyond(*this, trait, imports_of);
}

// Measures how far each trait is from the type's own list: 0 for a listed trait, 1 for its
// imports, and so on. Traits of parent types are not included. With traits A and C, where A
// imports B and B imports C, the result is A 0, B 1, C 0.
std::map<std::string, TypeRegistry::TraitDepth> TypeRegistry::own_trait_depths(std::string_view type) const
{
    std::map<std::string, TraitDepth> depths;
    TypeDef const* record = this->type(type);
    if (!record)
        return depths;
    // Breadth first, so the first depth recorded for a trait is its smallest.
    std::vector<std::string> level(record->traits.begin(), record->traits.end());
    for (uint32_t depth = 0; !level.empty(); ++depth) {
        std::vector<std::string> next;
        for (auto const& name : level) {
            // A trait already recorded is not expanded again, which also ends import cycles.
            if (!depths.try_emplace(names::normalize(name), TraitDepth { name, depth }).second)
                continue;
            auto imports = imports_of(*this, name);
            next.insert(next.end(), imports.begin(), imports.end());
        }
        level = std::move(next);
    }
    return depths;
}

// Gathers the traits of the type and of all its ancestors, with everything these import. The
// type's own come first, so their spelling survives the final deduplication. The result is built
// anew on each call.
std::vector<std::string> TypeRegistry::type_traits(std::string_view type) const
{
    std::vector<std::string> out;
    walk_once(type, [&](std::string_view name) { return parents_of(*this, name); },
        [&](std::string_view name) {
            TypeDef const* record = this->type(name);
            if (!record)
                return;
            out.insert(out.end(), record->traits.begin(), record->traits.end());
            for (auto const& trait : record->traits) {
                auto imports = trait_imports(trait);
                out.insert(out.end(), imports.begin(), imports.end());
            }
        });
    return dedupe_case_insensitive(std::move(out));
}

// Covers one type without its ancestors and puts each trait's imports right behind it. With traits
// A and B, where A imports C, the order is A, C, B, whereas type_traits lists A, B, C. Duplicates
// are left for the caller to remove.
std::vector<std::string> TypeRegistry::direct_trait_receivers_for_type(std::string_view type) const
{
    std::vector<std::string> out;
    TypeDef const* record = this->type(type);
    if (!record)
        return out;
    for (auto const& trait : record->traits) {
        out.push_back(trait);
        auto imports = trait_imports(trait);
        out.insert(out.end(), imports.begin(), imports.end());
    }
    return out;
}

// Lists the names under which a member may be found, closest first. If Dog has trait Loud and
// parent Animal, which has trait Alive, the list is Dog, Loud, Animal, Alive. Deduplication keeps
// the earliest place of a name that is reached twice. The result is memoized like the ancestor
// list.
std::vector<std::string> const& TypeRegistry::member_receivers_for_type(std::string_view type)
{
    std::string key = names::normalize(type);
    if (auto it = m_receivers.find(key); it != m_receivers.end())
        return it->second;
    std::vector<std::string> out { std::string(type) };
    auto own = direct_trait_receivers_for_type(type);
    out.insert(out.end(), own.begin(), own.end());
    // Iterates over a reference into the ancestor memo, so the loop body must not edit the
    // registry or add to that memo.
    for (auto const& ancestor : type_ancestors(type)) {
        out.push_back(ancestor);
        auto inherited = direct_trait_receivers_for_type(ancestor);
        out.insert(out.end(), inherited.begin(), inherited.end());
    }
    return m_receivers.emplace(std::move(key), dedupe_case_insensitive(std::move(out))).first->second;
}

// Returns the fields of the type and its ancestors, one per normalized name, sorted by that name
// and not by declaration.
std::vector<DataDef> TypeRegistry::type_data_fields(std::string_view type) const
{
    std::map<std::string, DataDef, std::less<>> merged;
    auto add = [&](DataDef field) {
        std::string key = names::normalize(field.name);
        // Replaces an earlier field of the same name, so the order of the merge decides which
        // declaration wins.
        merged.insert_or_assign(std::move(key), std::move(field));
    };
    // Ancestors first, each once, so a type's own member overrides every ancestor's, also when
    // an ancestor is reached again through a second parent; a diamond costs one visit a type.
    names::NameSet seen;
    // Takes itself as an argument because a lambda cannot call itself by name.
    auto merge = [&](auto const& self, std::string_view name) -> void {
        if (!seen.insert(names::normalize(name)).second)
            return;
        // These fields exist even if the type has no record, so they are added before the lookup.
        // Fields declared on a record of that name come later and replace them.
        if (names::normalized_eq(name, "security_policy")) {
            for (auto field : { "name", "allowed", "type" }) {
                add(DataDef { .name = field, .access = ast::MethodAccess::Public,
                    .type_constraint = std::string(field == std::string_view("allowed") ? "boolean" : "string"),
                    .default_value = std::nullopt, .owner = "security_policy" });
            }
        }
        TypeDef const* record = this->type(name);
        if (!record)
            return;
        // Of two parents with the same field, the later one wins, unless it was already merged as
        // an ancestor of the earlier one.
        for (auto const& parent : record->parents)
            self(self, parent);
        for (auto const& field : record->data)
            add(field);
    };
    merge(merge, type);
    std::vector<DataDef> out;
    out.reserve(merged.size());
    for (auto& [key, field] : merged)
        out.push_back(std::move(field));
    return out;
}

// ==== Names a value carries ====

std::optional<std::string> custom_type_name(Value const& value)
{
    if (value.is(ValueKind::Map)) {
        // The shape decides before the stored name: a map with both `first` and `second` is a
        // "pair" even if it also has `__type`.
        if (is_pair_map(value))
            return std::string("pair");
        auto const& entries = value.map_entries();
        auto it = entries.find("__type");
        if (it == entries.end())
            return std::nullopt;
        std::string text = render(it->second);
        // An empty name counts as none, so callers can take any result as a usable name.
        return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    }
    if (value.is(ValueKind::Object)) {
        std::string name = value.object().type_name();
        return name.empty() ? std::nullopt : std::optional<std::string>(std::move(name));
    }
    return std::nullopt;
}

// Reads the traits the value itself carries, without asking the registry. For a map they come from
// the `__traits` entry, so "A, B" and an array of both give the same two names.
std::vector<std::string> custom_trait_names(Value const& value)
{
    if (value.is(ValueKind::Map))
        return map_names(value, "__traits");
    if (value.is(ValueKind::Object))
        return value.object().traits();
    return {};
}

std::vector<std::string> custom_parent_names(Value const& value)
{
    if (value.is(ValueKind::Map))
        return map_names(value, "__parents");
    if (value.is(ValueKind::Object))
        return value.object().parents();
    return {};
}

// Orders the receivers from the type's own list, through traits the value carries, to the built-in
// type name as the last resort. For a value without a custom type name the built-in name is the
// only one, and a `__traits` entry is then not read.
std::vector<std::string> member_receivers_for_value(Runtime& rt, Value const& value)
{
    std::vector<std::string> out;
    if (auto type = custom_type_name(value)) {
        // Copies the memoized list, so the names appended below stay out of the registry's memo.
        out = rt.registry.member_receivers_for_type(*type);
        auto traits = custom_trait_names(value);
        out.insert(out.end(), traits.begin(), traits.end());
    }
    out.emplace_back(value.type_name());
    return dedupe_case_insensitive(std::move(out));
}

}
