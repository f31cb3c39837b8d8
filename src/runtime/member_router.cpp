// The member-call router: its stages in order, and the built-in member tables per value kind.
#include "runtime/member_router.h"

#include "modules.h"
#include "runtime/control/captures.h"
#include "runtime/objects/memberstream.h"
#include "runtime/names.h"
#include "runtime/serialization/writer.h"
#include "runtime/text/regexp.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"

#include <array>
#include <deque>
#include <fmt/format.h>
#include <string>

namespace tanvo {

// ==== The families ====
//
// One line per family, in the order in which they are asked.
#define TANVO_ENUMERATE_MEMBER_FAMILIES(M) \
    M(date_member_family)                  \
    M(bytes_member_family)                 \
    M(text_member_family)                  \
    M(invocation_member_family)            \
    M(collection_member_family)            \
    M(conversion_member_family)            \
    M(bit_member_family)                   \
    M(reflection_member_family)            \
    M(text_generic_member_family)          \
    M(iteration_member_family)             \
    M(web_compat_member_family)

namespace {

// Rests on `EachHandler` being the last enumerator: a kind added after it would index past the end
// of `by_kind`, and `ANY_KIND` in the header would miss it. Kinds must also number at most 32 to
// fit a `KindSet`.
constexpr size_t KIND_COUNT = size_t(ValueKind::EachHandler) + 1;

// ==== The tables ====

// One entry per name, holding the row of every kind: the tables are built with one node per
// name rather than per kind and name, and a lookup is one hash and an index.
struct NameEntry {
    // Indexed by the kind's number; null where no family has a row of this name for that kind.
    std::array<MemberRow const*, KIND_COUNT> by_kind {};
    MemberEffect effect = MemberEffect::None;  // the reached rows' effects, joined
};

// Open addressing over the names, at most half full. Member names are short, and every member
// call that reaches a row asks here, so the hash is a byte loop rather than the library's.
class Tables {
public:
    // Doubles from 16 to at least twice `names`: 100 names need 200 slots and get 256. A power of
    // two lets `m_mask` stand in for a modulo.
    explicit Tables(size_t names)
    {
        size_t size = 16;
        while (size < names * 2)
            size *= 2;
        m_slots.resize(size);
        m_mask = size - 1;
    }

    NameEntry const* find(std::string_view name) const
    {
        // Probing stops at the name or at a free slot. A free slot must exist, or an unknown name
        // would loop forever; the half-full limit ensures one.
        for (size_t i = hash(name) & m_mask;; i = (i + 1) & m_mask) {
            Slot const& slot = m_slots[i];
            if (!slot.entry)
                return nullptr;
            if (slot.name.size() == name.size() && slot.name == name)
                return slot.entry;
        }
    }

    // The name's entry, made empty on first sight. Entries never move once made.
    NameEntry& entry(std::string_view name)
    {
        // Must probe exactly as `find` does. The table doesn't grow, so callers may add no more
        // distinct names than the constructor was told.
        size_t i = hash(name) & m_mask;
        for (; m_slots[i].entry; i = (i + 1) & m_mask) {
            if (m_slots[i].name == name)
                return *m_slots[i].entry;
        }
        m_entries.emplace_back();
        // The slot borrows the name's text, which must outlive the table. The entry's address
        // stays good because a deque's `emplace_back` leaves existing elements in place.
        m_slots[i] = { name, &m_entries.back() };
        return m_entries.back();
    }

private:
    struct Slot {
        std::string_view name;
        // Null marks a free slot, and is what ends a probe.
        NameEntry* entry = nullptr;
    };

    static size_t hash(std::string_view name)
    {
        // The unsigned cast keeps bytes above 127 from being sign-extended into the upper bits of
        // the hash.
        uint64_t h = 0xcbf29ce484222325ull ^ name.size();
        for (char c : name)
            h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        // The mask keeps just the low bits, so the high ones are folded down to take part in
        // choosing the slot.
        return size_t(h ^ (h >> 29));
    }

    std::vector<Slot> m_slots;
    std::deque<NameEntry> m_entries;
    size_t m_mask = 0;
};

Tables build_tables()
{
    std::span<MemberRow const> const families[] = {
#define M(family) family(),
        TANVO_ENUMERATE_MEMBER_FAMILIES(M)
#undef M
    };
    // Counts rows, not distinct names, so a name shared by several families only leaves the table
    // emptier.
    size_t count = 0;
    for (auto const& family : families)
        count += family.size();
    Tables tables(count);
    for (auto const& family : families) {
        for (auto const& row : family) {
            NameEntry& entry = tables.entry(row.name);
            // Say a first row takes String with no effect and a later `ANY_KIND` row of that name
            // is `InPlace`: the later one fills every kind but String, and the name's effect
            // becomes `InPlace`. A third row for String alone fills nothing, and its effect is
            // dropped.
            bool reached = false;
            for (size_t index = 0; index < KIND_COUNT; ++index) {
                // An earlier family keeps the name.
                if ((row.kinds & kind_bit(ValueKind(index))) && !entry.by_kind[index]) {
                    entry.by_kind[index] = &row;
                    reached = true;
                }
            }
            // A row that no kind reaches says nothing about its name.
            if (reached)
                entry.effect = entry.effect | row.effect;
        }
    }
    // The slots point into the deque, so the table may be moved but not copied: a copy's slots
    // would still point at the source's entries.
    return tables;
}

Tables const& tables()
{
    // Built on the first lookup; C++ lets one thread initialise a local static while others wait.
    // Afterwards the table is only read.
    static Tables const built = build_tables();
    return built;
}

// ==== The fallback ====

Result<Value> unknown_member(std::string_view written)
{
    return TanvoError::make(ErrorKind::UnknownMemberMethod, written);
}

// A map without the entry answers null, and so does an object once field and unknown-member method
// have both declined. Other kinds get the error.
Result<Value> fallback_member(MemberCall& call)
{
    if (call.receiver.is(ValueKind::Map)) {
        auto const& entries = call.receiver.map_entries();
        auto it = entries.find(call.normalized_name());
        return it == entries.end() ? Value::null() : it->second;
    }
    if (call.receiver.is(ValueKind::Object)) {
        if (auto field = TRY(read_object_field(call.runtime(), call.receiver.object(), call.normalized_name())))
            return std::move(*field);
        // Gets the name as written, while the field lookup above uses the normalised one.
        if (auto answer = TRY(call_unknown_member_method(call.runtime(), call.receiver, call.name())))
            return std::move(*answer);
        return Value::null();
    }
    return unknown_member(call.name());
}

bool is_run_or_invoke(std::string_view name) { return name == "run" || name == "invoke"; }

// Stage 1: run or invoke a block directly, unless a script defined that member for its kind.
std::optional<Result<Value>> call_block_directly(Runtime& rt, Value const& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args)
{
    // Script methods are asked in a later stage, so this one has to check for shadowing itself.
    // The name test comes first and spares other calls that lookup.
    if (!is_run_or_invoke(name) || !direct_builtin_member_is_unshadowed(rt, receiver.kind(), name))
        return std::nullopt;
    if (receiver.is(ValueKind::Capture) || receiver.is(ValueKind::Continuation))
        return invoke_capture_local_evaluated_args(rt, receiver.number(), std::move(args));
    if (receiver.is(ValueKind::EachHandler)) {
        // The arguments are moved out only on paths that return an answer; when this stage
        // declines, the later ones find them untouched.
        std::vector<Value> values;
        values.reserve(args.size());
        for (auto& arg : args)
            values.push_back(std::move(arg.value));
        return invoke_runtime_callback(rt, receiver, std::move(values));
    }
    return std::nullopt;
}

}

TanvoError member_not_defined(std::string_view label, Value const& receiver)
{
    return TanvoError(fmt::format("{} is not defined for {}", label, receiver.type_name()));
}

MemberRow const* find_builtin_member(ValueKind kind, std::string_view name)
{
    NameEntry const* entry = tables().find(name);
    // Null covers both an unknown name and a name that has rows for other kinds only. Names are
    // compared byte by byte, so the caller must normalise first.
    return entry ? entry->by_kind[size_t(kind)] : nullptr;
}

MemberEffect member_name_effect(std::string_view name)
{
    NameEntry const* entry = tables().find(name);
    // May report an effect the actual receiver doesn't have, since it joins all kinds and ignores
    // `effect_kinds`; `member_effect` gives the exact answer for one kind.
    return entry ? entry->effect : MemberEffect::None;
}

MemberEffect member_effect(ValueKind kind, std::string_view name)
{
    MemberRow const* row = find_builtin_member(kind, name);
    // A row may serve more kinds than its effect holds for: one with `ANY_KIND` in `kinds` but
    // only Array in `effect_kinds` gives `None` for a String.
    return row && (row->effect_kinds & kind_bit(kind)) ? row->effect : MemberEffect::None;
}

MemberRow const* find_family_row(std::span<MemberRow const> rows, ValueKind kind, std::string_view name)
{
    // Family precedence plays no part here, so this can return a row that the router would pass
    // over for an earlier family's.
    for (auto const& row : rows) {
        if (row.name == name && (row.kinds & kind_bit(kind)))
            return &row;
    }
    return nullptr;
}

Result<Value> call_member_row(MemberRow const& row, Runtime& rt, Value receiver, std::string_view name,
    std::string_view written, EvaluatedArgs args)
{
    // A row may move arguments out, so it works on copies and the caller's stay whole.
    // `MemberCall` holds references, hence the named locals that outlive it.
    std::vector<EvaluatedArg> owned(args.begin(), args.end());
    std::optional<Value> no_block;
    MemberCall call { rt, receiver, name, written, owned, no_block };
    return row.fn(call);
}

Result<Value> call_builtin_member(MemberCall& call)
{
    // Every value has it; user members of that name came first.
    if (call.normalized_name() == "serialize")
        return runtime::serialization::serialize_to_xml_value(call.runtime(), call.receiver);
    // A row beats data: a map entry or object field with the same name is reached only when the
    // kind has no row for it.
    if (auto const* row = find_builtin_member(call.receiver.kind(), call.normalized_name()))
        return row->fn(call);
    return fallback_member(call);
}

bool direct_builtin_member_is_unshadowed(Runtime const& rt, ValueKind kind, std::string_view name)
{
    // Answers false for these two kinds whatever scripts have defined, which sends their calls
    // through the full route.
    if (kind == ValueKind::Map || kind == ValueKind::Object)
        return false;
    // Saves building the key string when no script has defined a member method.
    if (rt.methods.members.empty())
        return true;
    return !rt.methods.members.contains(names::member_method_key_from_normalized(kind_type_name(kind), name));
}

Result<Value> call_member_access(Runtime& rt, Value receiver, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block, bool quoted, std::optional<std::string_view> self_type)
{
    // A name ending in '=' is a setter call and takes the ordinary route.
    if (quoted && !block && args.empty() && !name.ends_with('=')) {
        if (auto answer = call_generated_data_member(rt, receiver, name, args))
            return std::move(*answer);
    }
    return call_member_with_block(rt, std::move(receiver), name, std::move(args), std::move(block), self_type);
}

Result<Value> call_member_access_folded(Runtime& rt, Value receiver, std::string_view name, std::string_view written,
    std::vector<EvaluatedArg> args, std::optional<Value> block, bool quoted, std::optional<std::string_view> self_type)
{
    if (quoted && !block && args.empty() && !name.ends_with('=')) {
        if (auto answer = call_generated_data_member_folded(rt, receiver, name, written, args))
            return std::move(*answer);
    }
    return call_member_folded(rt, std::move(receiver), name, written, std::move(args), std::move(block), self_type);
}

Result<Value> call_member_with_block(Runtime& rt, Value receiver, std::string_view written,
    std::vector<EvaluatedArg> args, std::optional<Value> block, std::optional<std::string_view> self_type)
{
    // `name` may be a view into `storage`, which therefore has to live until the call returns.
    std::string storage;
    std::string_view name = names::normalize_member_cow(written, storage);
    return call_member_folded(rt, std::move(receiver), name, written, std::move(args), std::move(block), self_type);
}

Result<Value> call_member_folded(Runtime& rt, Value receiver, std::string_view name, std::string_view written,
    std::vector<EvaluatedArg> args, std::optional<Value> block, std::optional<std::string_view> self_type)
{
    // In each stage a filled optional ends the call, even when it holds an error; only an empty
    // one passes on. Receiver, arguments and block go by reference, so a stage that declines must
    // leave them usable for the next.
    if (auto answer = call_block_directly(rt, receiver, name, args))
        return std::move(*answer);
    if (auto answer = call_memberstream_member(rt, receiver, name, args, block))
        return std::move(*answer);
    if (auto answer = call_object_system_member(rt, receiver, name, written, args, block, self_type))
        return std::move(*answer);
    if (auto answer = call_collection_object_member(rt, receiver, name, args, block))
        return std::move(*answer);
    // A regexp receiver ends here, behind the regex module switch.
    if (auto answer = runtime::call_regexp_member(rt, receiver, name, args))
        return std::move(*answer);
    // Chosen by name alone, whatever the receiver: a disabled module's member name fails here even
    // where a map entry would have answered. Script-defined members have already had their turn
    // and aren't gated.
    if (auto module = runtime_module::for_member_name(name))
        TRY(ensure_module_enabled(rt.disabled_modules, *module, written));
    if (auto answer = call_runtime_object_member(rt, receiver, name, args, block))
        return std::move(*answer);
    // Comes before the built-in stage, so an answer from the parent array wins over built-in rows
    // and over the object field read in the fallback.
    if (auto answer = call_parent_array_member(rt, receiver, name, args))
        return std::move(*answer);
    // Borrows this function's own parameters; the row may empty them, as nothing reads them
    // afterwards.
    MemberCall call { rt, receiver, name, written, args, block };
    return call_builtin_member(call);
}

}
