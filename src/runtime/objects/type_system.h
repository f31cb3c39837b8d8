// The registries of script-defined types and traits, and what is derived from them: ancestry,
// trait closures, member receivers and type matching.
#pragma once

#include "error.h"
#include "runtime/names.h"
#include "value.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
struct MethodDef;
struct Param;
enum class MethodAccess : uint8_t;
}

using MethodHandle = std::shared_ptr<ast::MethodDef const>;
struct ObjectPrototype;

struct DataDef {
    std::string name;  // normalised
    ast::MethodAccess access {};
    std::optional<std::string> type_constraint;
    std::optional<Value> default_value;
    std::string owner;
};

struct TypeDef {
    std::string name;  // as last written
    std::vector<std::string> traits;
    std::vector<std::string> parents;
    std::vector<DataDef> data;
    std::optional<std::string> doc_comment;
    bool is_thread = false;
};

struct TraitRequirement {
    std::string name;
    // Shared with the statement's copy, so that a requirement costs no deep copy of defaults.
    std::shared_ptr<std::vector<ast::Param> const> params;
    std::optional<std::string> return_type;
    std::optional<std::string> doc_comment;
};

struct TraitDef {
    std::string name;
    std::vector<std::string> imports;
    std::vector<TraitRequirement> requirements;
    std::optional<std::string> doc_comment;
};

// What member calls on values of one type need, built once per registry generation: the
// receiver names in look-up order, the declared data members, and per method name the script
// methods that could take the call. Held through a shared handle, so a call that runs script
// code (which may redefine anything) keeps the facts it started with alive.
struct MemberCandidate {
    MethodHandle method;
    uint32_t receiver_index;
};

class ReceiverFacts {
public:
    std::vector<std::string> receivers;  // as written, deduplicated ignoring ASCII case, kind name last
    std::vector<std::string> keys;       // the same, normalised
    // The traits an object of the type is made with; an object carrying others is looked up apart.
    std::vector<std::string> traits;
    std::vector<DataDef> data;           // inherited members included, by name
    names::NameMap<uint32_t> data_index; // normalised name to its place in `data`
    // The field layout of objects made of the type with its traits: their fields are the
    // declared members, the one at a member's place in `data` being its slot (objects keep fields
    // in name order, which listings show). 0 for a value without a type. A number stands for one
    // type of one registry, one list of names and one list of traits.
    uint64_t layout = 0;
    // What making an object of the type starts from, made by the first creation under these
    // facts (objects.cpp); none while the type fails its trait checks or is a thread type.
    mutable std::shared_ptr<ObjectPrototype const> prototype;

    // The candidates under each receiver in turn, looked up on first use of the name.
    std::span<MemberCandidate const> candidates(Runtime&, std::string_view normalised_method) const;
    DataDef const* data_field(std::string_view name) const;
    DataDef const* data_field_folded(std::string_view normalised_name) const;

private:
    mutable names::NameMap<std::vector<MemberCandidate>> m_methods;
};

using ReceiverFactsHandle = std::shared_ptr<ReceiverFacts const>;

// A number no other registry, and no other state of this one, has had: drawn anew whenever a
// generation moves, and for a copy and for the source of a move, so that one compare tells a
// member site's entry that it was decided in this state under the definitions now in force.
class RegistryStamp {
public:
    RegistryStamp() : m_value(draw()) {}
    RegistryStamp(RegistryStamp const&) : m_value(draw()) {}
    RegistryStamp(RegistryStamp&& from) noexcept : m_value(from.m_value) { from.m_value = draw(); }
    RegistryStamp& operator=(RegistryStamp const&)
    {
        m_value = draw();
        return *this;
    }
    RegistryStamp& operator=(RegistryStamp&& from) noexcept
    {
        if (this != &from) {
            m_value = from.m_value;
            from.m_value = draw();
        }
        return *this;
    }
    void move_on() { m_value = draw(); }
    uint64_t value() const { return m_value; }

private:
    static uint64_t draw();
    uint64_t m_value;
};

class MemberLookupCache {
public:
    // Valid while both generations are the ones it was filled under.
    uint64_t method_generation = 0;
    uint64_t shape_generation = 0;
    names::NameMap<ReceiverFactsHandle> entries;
    // The last answers, by the type name as the object spells it (and the calling context), so
    // that a loop of calls on objects of one type skips the normalising and hashing.
    struct Memo {
        std::string type;
        std::string context;
        ReceiverFactsHandle facts;
    };
    Memo last_plain;
    Memo last_in_context;
    Memo last_type;
    // The types asked for before the last one: objects of a few types made in turn skip the fold
    // and the hash too.
    std::array<Memo, 3> earlier_types;
    uint32_t earlier_types_next = 0;
    // The facts of the types whose objects have field layouts, by layout number, as filled under
    // these generations: an object at its type's layout finds its facts without its type name.
    struct ByLayout {
        uint64_t layout = 0;
        ReceiverFacts const* facts = nullptr;  // held by `entries`
    };
    std::array<ByLayout, 8> by_layout {};
    uint32_t by_layout_next = 0;
    // Whether a script method named `get` or `at` may take an element read of an array, a text
    // or an `array` object (one that carries no traits and whose type gives none), as asked under
    // these generations: 0 not yet, 1 none may, 2 one may.
    std::array<uint8_t, 3> element_shadowing {};
    // Whether a script method named as a sequence adapter (`asSequence`, `asArray`, `each`) may
    // be looked up for an `array` object carrying no traits, as asked under these generations:
    // 0 not yet, 1 none may, 2 one may.
    uint8_t array_object_adapters = 0;
    // How many receiver lists were built: the test hook that shows repeated calls reuse them.
    uint64_t receiver_lists_built = 0;
};

// Types and traits of one state, by normalised name, with their orders of first registration.
// Derived lists (ancestors, receivers) are memoised here; every writer of `types` or `traits`
// calls `changed()`, so a memo never outlives the definitions it was computed from.
class TypeRegistry {
public:
    names::NameMap<TypeDef> types;
    std::vector<std::string> type_order;
    names::NameMap<TraitDef> traits;
    names::NameMap<std::string> trait_display_names;
    std::vector<std::string> trait_order;
    // Grows with every method definition, so a call can tell that its look-up still holds; moved
    // by methods_changed() alone, which moves the stamp with it.
    uint64_t method_generation = 0;
    // Set by the first member method named like an operator; until then operators skip the
    // script-method look-up entirely.
    bool has_operator_members = false;

    // Whether a type's traits provide conflicting methods, by normalised type name; valid while
    // `method_generation` equals `provider_conflicts_generation`.
    names::NameMap<bool> provider_conflicts;
    uint64_t provider_conflicts_generation = 0;

    // The type bodies running, innermost last, each with the data members it has declared so
    // far: a body run again may declare a member of an earlier run once more, which then takes
    // the new declaration, while a member repeated within one run is still refused.
    struct BodyRun {
        std::string type;  // normalised
        names::NameSet declared;
    };
    std::vector<BodyRun> body_runs;

    // Grows with every change of a type or trait record that `changed()` reports.
    uint64_t shape_generation = 0;
    MemberLookupCache lookups;
    // The field layout each type was last given, by normalised type name: facts built again
    // for the same names and traits keep the number, so objects made before a definition keep
    // their slots.
    struct FieldLayout {
        std::vector<std::string> names;
        uint64_t number = 0;
    };
    names::NameMap<FieldLayout> field_layouts;

    // Moves with either generation.
    RegistryStamp stamp;

    void methods_changed()
    {
        ++method_generation;
        stamp.move_on();
    }

    void changed()
    {
        ++shape_generation;
        stamp.move_on();
        m_ancestors.clear();
        m_receivers.clear();
        provider_conflicts.clear();
    }

    TypeDef const* type(std::string_view name) const;
    TraitDef const* trait(std::string_view name) const;
    bool is_trait(std::string_view normalised) const;

    void ensure_type(std::string_view name);
    void ensure_trait(std::string_view name);
    void update_trait_display_name(std::string_view name);

    // Depth first, parents in declared order, each ancestor once at its first place.
    std::vector<std::string> const& type_ancestors(std::string_view type);
    bool type_is_descendant(std::string_view type, std::string_view ancestor);
    Result<void> ensure_type_parent_is_acyclic(std::string_view type, std::string_view parent);
    std::vector<std::string> trait_imports(std::string_view trait) const;
    // Only a type that is some type's parent, or a trait that some trait imports, can close a
    // cycle, so defining a chain from its root down asks nothing of the chain. Whoever writes
    // `parents` or `imports` notes the names (the parent check notes its parent itself); kept
    // for the life of the registry, where a stale entry only costs a walk.
    void note_type_parent(std::string_view type);
    bool trait_is_imported(std::string_view trait) const;
    void note_trait_import(std::string_view trait);
    struct TraitDepth {
        std::string name;  // as first met
        uint32_t depth;    // import steps from the type's own traits
    };
    // The type's own traits (not its parents') and what they import, by normalised name; a
    // trait reached along several paths keeps its smallest depth.
    std::map<std::string, TraitDepth> own_trait_depths(std::string_view type) const;
    std::vector<std::string> type_traits(std::string_view type) const;
    std::vector<std::string> direct_trait_receivers_for_type(std::string_view type) const;
    std::vector<std::string> const& member_receivers_for_type(std::string_view type);
    std::vector<DataDef> type_data_fields(std::string_view type) const;

private:
    // Every name given as a parent or imported so far; see note_type_parent.
    names::NameSet m_parent_names;
    names::NameSet m_imported_names;
    names::NameMap<std::vector<std::string>> m_ancestors;
    names::NameMap<std::vector<std::string>> m_receivers;
};

// Keeps the first written form of every name that repeats ignoring ASCII case.
std::vector<std::string> dedupe_case_insensitive(std::vector<std::string> names);

// The name, traits and parents that a value carries: an object's own, a map's `__type`,
// `__traits` and `__parents` entries ("pair" for a pair map).
std::optional<std::string> custom_type_name(Value const&);
std::vector<std::string> custom_trait_names(Value const&);
std::vector<std::string> custom_parent_names(Value const&);

// The receivers under which member methods of the value are looked up: its type, traits and
// ancestors, its own trait names, and last its kind name.
std::vector<std::string> member_receivers_for_value(Runtime&, Value const&);

// The receiver facts of a value, cached per type (or kind) and registry generation; `context` is
// the calling method's type for a call on `self`, which looks the call up from that type.
// Maps with a type entry, and objects that carry other traits than their type gives, get facts
// built for the call alone.
ReceiverFactsHandle receiver_facts_for_value(Runtime&, Value const&,
    std::optional<std::string_view> context = std::nullopt);
// The declared data members of a type, cached as above; null for a type with none registered.
ReceiverFactsHandle receiver_facts_for_type(Runtime&, std::string_view type);
// Whether no script method named `get` or `at` is looked up for the value, as
// has_member_method_folded answers for both names; asked once per kind and generation for
// arrays, texts and plain `array` objects.
bool element_members_unshadowed(Runtime&, Value const&);
// Its answer for `array` objects carrying no traits, as the cache keeps it: 0 not yet asked, 1
// none may, 2 one may.
uint8_t array_object_element_shadowing(Runtime&);
// Whether a script method of one of the sequence adapters' folded names is looked up for the
// value, its facts asked once; kept per generation for plain `array` objects, which every `with`
// over one asks.
bool has_sequence_adapter_member(Runtime&, Value const&);

// ==== Type matching ====

// A larger score is a closer fit; none means the value is not of that type.
std::optional<uint64_t> value_type_match_score(Runtime&, Value const&, std::string_view type);
std::optional<uint64_t> value_type_match_score_for_dispatch(Runtime&, Value const&, std::string_view type);
std::string value_type_name(Value const&);
bool value_is_type_for_isa(Runtime&, Value const&, std::string_view type);
bool type_name_is_known(Runtime const&, std::string_view type);
bool value_is_serializable_trait(Runtime&, Value const&);
bool declared_type_satisfies(Runtime&, std::string_view declared, std::string_view required);

}
