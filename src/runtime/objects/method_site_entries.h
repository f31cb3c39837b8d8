// A member site's method entries, and the inline search for the entry that answers a call, for
// the site's own calls and for compiled code that runs a hit's body itself.
#pragma once

#include "ast.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/objects/member_sites.h"
#include "runtime/state.h"
#include "runtime/variables/slot_lowering.h"
#include "value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tanvo::method_sites {

constexpr uint8_t FIELD_FORM = 0;
constexpr uint8_t METHOD_FORM = 1;

// Where an entry's facts lay in the look-up cache's ring of layouts when the entry was made. While
// the ring's slot still holds them under the cache's generations, an object at that layout has
// those facts: a layout stands for one list of facts, so the cache's own search of the ring finds
// the same, and the slot spares the search.
struct RingPlace {
    static constexpr uint32_t NONE = UINT32_MAX;
    uint64_t layout = 0;
    uint32_t slot = NONE;

    // The place of the current facts, or none when the ring does not hold them.
    static RingPlace of(Runtime const& rt, ReceiverFacts const& facts)
    {
        auto const& ring = rt.registry.lookups.by_layout;
        for (uint32_t i = 0; i < ring.size(); ++i) {
            if (ring[i].layout && ring[i].facts == &facts)
                return { ring[i].layout, i };
        }
        return {};
    }

    // Whether an object at `layout` has `facts`, judged by this place alone; the caller has checked
    // that the cache was filled under the registry's generations.
    // A place without a slot has layout 0, which no object at a layout has.
    bool holds(Runtime const& rt, uint64_t layout, ReceiverFacts const* facts) const
    {
        if (this->layout != layout)
            return false;
        auto const& known = rt.registry.lookups.by_layout[slot];
        return known.layout == layout && known.facts == facts;
    }
};

inline bool lookups_current(Runtime const& rt)
{
    auto const& registry = rt.registry;
    return registry.lookups.method_generation == registry.method_generation
        && registry.lookups.shape_generation == registry.shape_generation;
}

// The data of the object `value` holds, under the object's lock, through a lent handle: the value
// holds the object throughout, and a counted copy costs more than a field read.
template<typename F>
auto with_lent_data(Value const& value, F&& f)
{
    return value.with_object([&](ObjectValue const& object) { return object.with_data(f); });
}

// The object's field layout; an object local to its thread is read without its guard, as the
// read hit reads it.
[[gnu::always_inline]] inline uint64_t layout_of(Value const& receiver)
{
    if (ObjectData const* data = receiver.unguarded_object_data(false)) [[likely]]
        return data->fields.layout();
    return with_lent_data(receiver, [](ObjectData const& data) { return data.fields.layout(); });
}

// What one call shape on one type resolved to. The choice of a script method depends on the
// receiver's facts, on the caller where a candidate is not public or the call is on `self`, on
// the number of arguments (fixed by the site) and, where a candidate's parameters are typed, on
// their kinds; the entry is used only where all of them are what it was decided under.
struct MethodSiteEntry final : ast::MemberSiteEntry {
    // The site's name is one the general path treats apart: no entry counts here, for any type.
    bool never = false;
    // As a field entry's: compared, never followed unless current.
    ReceiverFacts const* facts = nullptr;
    std::weak_ptr<ReceiverFacts const> reserved;
    bool keyed_on_caller = false;
    bool had_caller = false;
    std::string caller;  // the caller's self type, as the frame holds it
    bool keyed_on_kinds = false;
    std::array<ValueKind, MOST_SITE_ARGS> kinds {};
    // Null: the general path takes the call. The method table holds the definition for as long as
    // the facts are current, and calls borrow it (BorrowedMethod) past that.
    ast::MethodDef const* method = nullptr;
    bool by_position = false;
    PositionalBinding binding;  // made once by_position is known
    // Its method, binding and body's code where the binding is kept whole and numbered and the
    // body's code has a place; else its method is null.
    BoundMethodHit bound;
    RingPlace place;
    // The registry's stamp the entry was decided under: while it is the registry's, an object at
    // the place's layout still has the entry's facts (a layout stands for one type's names in one
    // registry), as it does for a field entry.
    uint64_t stamp = 0;
    // An entry behind this one reads a field straight. Entries only go in front, so the ones
    // behind never change: asked once, not at each bare call.
    bool reads_behind = false;
};

inline bool caller_matches(Runtime const& rt, MethodSiteEntry const& entry)
{
    if (!entry.keyed_on_caller)
        return true;
    auto const& members = rt.frames.members;
    if (members.empty())
        return !entry.had_caller;
    return entry.had_caller && names::same_bytes(members.back().receiver, entry.caller);
}

inline ValueKind site_arg_kind(EvaluatedArg const& arg) { return arg.value.kind(); }
inline ValueKind site_arg_kind(Value const& value) { return value.kind(); }

// Arguments evaluated by the general path, or values where compiled code's registers hold them.
template<typename Arg>
bool kinds_match(MethodSiteEntry const& entry, std::span<Arg> args)
{
    if (!entry.keyed_on_kinds)
        return true;
    for (size_t i = 0; i < args.size(); ++i) {
        if (site_arg_kind(args[i]) != entry.kinds[i])
            return false;
    }
    return true;
}

// Whether a bare call runs inside a method of its own name, where it may read the data member
// instead (the router's own-name rule and its recursion guard); no other bare call depends on
// the running method past the caller an entry is keyed on.
[[gnu::always_inline]] inline bool bare_call_of_own_name(Runtime const& rt, ast::TargetCall const& call)
{
    return !rt.frames.members.empty() && names::normalized_eq(rt.frames.members.back().method, member_call_name(call));
}

// The entry of the site that answers for this receiver and caller, where its facts lie at the
// object's layout: its method was chosen past every check of the call's form, so what is left is
// the layout, the caller and the kinds. An entry decided under the object's facts, its caller and
// its kinds answers as any other so decided, so the first found serves. A bare call inside a
// method of its own name is left to the general path.
template<typename Arg>
[[gnu::always_inline]] inline MethodSiteEntry const* method_hit_of(Runtime const& rt, ast::TargetCall const& call,
    Value const& receiver, std::span<Arg const> args)
{
    ast::MemberSiteEntry const* first = call.site.first();
    if (!first || first->form != METHOD_FORM || (args.empty() && bare_call_of_own_name(rt, call)))
        return nullptr;
    uint64_t layout = layout_of(receiver);
    if (!layout)
        return nullptr;
    // An entry decided under the registry's stamp now has the object's facts (bare_hit_stamped's
    // rule), so one compare spares the ring; an older entry is asked the ring's slot.
    uint64_t stamp = rt.registry.stamp.value();
    for (auto const* entry = first; entry; entry = entry->next) {
        if (entry->form != METHOD_FORM)
            continue;
        auto const* method_entry = static_cast<MethodSiteEntry const*>(entry);
        if (method_entry->method
            && (method_entry->stamp == stamp ? method_entry->place.layout == layout
                                             : lookups_current(rt) && method_entry->place.holds(rt, layout, method_entry->facts))
            && (!method_entry->keyed_on_caller || caller_matches(rt, *method_entry))
            && (!method_entry->keyed_on_kinds || kinds_match(*method_entry, args)))
            return method_entry;
    }
    return nullptr;
}

// The entry method_hit_of finds for a bare call, by the stamp: an entry decided under the
// registry's stamp now for the object's layout has the object's facts, as a field entry does (the
// stamp moves with every change of the registry), so one compare serves all the entries where
// method_hit_of asks the ring's slot of each. `front`: the site's first entry, a method entry.
// Out of line, so that the hit saves few registers: a bare call inside a method, and a receiver
// published or grouped.
[[gnu::noinline]] inline bool bare_call_of_own_name_apart(Runtime const& rt, ast::TargetCall const& call)
{
    return bare_call_of_own_name(rt, call);
}

[[gnu::noinline]] inline uint64_t guarded_layout_of(Value const& receiver)
{
    return with_lent_data(receiver, [](ObjectData const& data) { return data.fields.layout(); });
}

[[gnu::always_inline]] inline MethodSiteEntry const* bare_hit_stamped(Runtime const& rt, ast::TargetCall const& call,
    MethodSiteEntry const& front, Value const& receiver)
{
    if (!rt.frames.members.empty() && bare_call_of_own_name_apart(rt, call))
        return nullptr;
    ObjectData const* data = receiver.unguarded_object_data(false);
    uint64_t layout = data ? data->fields.layout() : guarded_layout_of(receiver);
    if (!layout)
        return nullptr;
    uint64_t stamp = rt.registry.stamp.value();
    for (ast::MemberSiteEntry const* entry = &front; entry; entry = entry->next) {
        if (entry->form != METHOD_FORM)
            continue;
        auto const* method_entry = static_cast<MethodSiteEntry const*>(entry);
        if (method_entry->method && method_entry->place.layout == layout && method_entry->stamp == stamp
            && (!method_entry->keyed_on_caller || caller_matches(rt, *method_entry)))
            return method_entry;
    }
    return nullptr;
}

// The hit of method_hit_of whose entry a caller may run itself.
[[gnu::always_inline]] inline BoundMethodHit const* bound_hit(Runtime const& rt, ast::TargetCall const& call,
    Value const& receiver, std::span<Value const> args)
{
    MethodSiteEntry const* hit = method_hit_of(rt, call, receiver, args);
    return hit && hit->bound.method ? &hit->bound : nullptr;
}

}
