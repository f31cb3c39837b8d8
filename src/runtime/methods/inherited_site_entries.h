// An inherited call's site entries and the inline search for the one that answers a call, for
// the site's own calls and for compiled code that runs a hit's body itself.
#pragma once

#include "ast.h"
#include "evaluated_arg.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/objects/member_sites.h"
#include "runtime/state.h"
#include "value.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tanvo::inherited_sites {

// What an inherited call resolved to from one calling type on one receiver's facts. The
// ancestors' overloads depend on that type alone, their access on the caller (the same type),
// and where a parameter is typed on the arguments' kinds. The entry counts while the facts of
// `self`'s type are current: every change of the registry makes new facts for every type, the
// calling type's ancestors and methods included (member_sites.cpp).
struct InheritedSiteEntry final : ast::MemberSiteEntry {
    ReceiverFacts const* facts = nullptr;
    std::weak_ptr<ReceiverFacts const> reserved;
    std::string caller;
    bool keyed_on_kinds = false;
    std::array<ValueKind, MOST_SITE_ARGS> kinds {};
    ast::MethodDef const* method = nullptr;  // null: the general path takes the call
    bool by_position = false;
    PositionalBinding binding;  // made once by_position is known
    // Its method, binding and body's code where compiled code may run the body itself (as a
    // member site's method entry keeps them); else its method is null.
    BoundMethodHit bound;
    // The layout of objects that have the facts (0: none), and the slot of the look-up cache's
    // ring of layouts that held them when the entry was made: while it still holds them, an
    // object at that layout has these facts without the look-up.
    uint64_t layout = 0;
    uint32_t layout_slot = 0;
    // The registry's stamp the entry was decided under: while it is the registry's, the facts
    // are still the current ones of the type whose objects carry `layout`.
    uint64_t stamp = 0;
};

[[gnu::always_inline]] inline ValueKind arg_kind(EvaluatedArg const& arg) { return arg.value.kind(); }
[[gnu::always_inline]] inline ValueKind arg_kind(Value const& value) { return value.kind(); }

// Whether the entry was decided for this caller and, where it is keyed on them, these kinds: of
// arguments evaluated by the general path, or of values where compiled code's registers hold them.
template<typename Arg>
[[gnu::always_inline]] inline bool answers_caller(InheritedSiteEntry const& entry, std::string_view type,
    std::span<Arg const> args)
{
    if (!names::same_bytes(entry.caller, type))
        return false;
    bool kinds = true;
    for (size_t i = 0; entry.keyed_on_kinds && i < args.size(); ++i)
        kinds &= arg_kind(args[i]) == entry.kinds[i];
    return kinds;
}

// The entry entry_at_site finds, where one decided under the registry's stamp now lies at
// `self`'s layout, under this caller and these kinds: the stamp says that the registry has not
// changed since, so its facts are still those of the type whose objects have that layout, the
// facts of `self`, and any entry so decided answers as the first that find_entry meets. One scan
// and one compare per entry; null sends the call there.
template<typename Arg>
[[gnu::always_inline]] inline InheritedSiteEntry const* entry_hit(Runtime const& rt, ast::MemberSite const& site,
    std::string_view type, Value const& self, std::span<Arg const> args)
{
    ast::MemberSiteEntry const* first = site.first();
    if (!first || !fast_paths_on(rt) || !self.is(ValueKind::Object) || args.size() > MOST_SITE_ARGS)
        return nullptr;
    if constexpr (std::is_same_v<Arg, EvaluatedArg>) {
        if (!std::ranges::none_of(args, [](EvaluatedArg const& arg) { return arg.name.has_value(); }))
            return nullptr;
    }
    ObjectData const* data = self.unguarded_object_data(false);
    if (!data || data->type_name.empty())
        return nullptr;
    uint64_t layout = data->fields.layout();
    if (!layout)
        return nullptr;
    uint64_t stamp = rt.registry.stamp.value();
    for (auto const* entry = first; entry; entry = entry->next) {
        auto const* inherited = static_cast<InheritedSiteEntry const*>(entry);
        if (inherited->layout == layout && inherited->stamp == stamp && inherited->method
            && answers_caller<Arg>(*inherited, type, args))
            return inherited;
    }
    return nullptr;
}

// The hit for a call without arguments from a method of `caller` whose frame is not made yet,
// `self` where that method's caller holds it: the entry the call in the frame would take (the
// frame's push of the calling method would make frames.members hold `caller`); else null.
[[gnu::always_inline]] inline BoundMethodHit const* bound_hit_unframed(Runtime const& rt, ast::InheritedCall const& call,
    std::string_view caller, Value const& self)
{
    if (!call.args.empty())
        return nullptr;
    auto const* entry = entry_hit<Value>(rt, call.site, caller, self, {});
    return entry && entry->bound.method ? &entry->bound : nullptr;
}

}
