// A member site's field entries, and the quick hits on them that compiled code asks inline before
// the hits of member_sites.h, which answer everything these leave.
#pragma once

#include "ast.h"
#include "operators.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/objects/method_site_entries.h"
#include "runtime/state.h"
#include "stack_guard.h"
#include "value.h"

#include <cstdint>
#include <memory>

namespace tanvo {

class ReceiverFacts;
struct DataDef;

namespace field_sites {

struct FieldSiteEntry final : ast::MemberSiteEntry {
    // Compared, never followed unless current. The facts hold method definitions whose bodies
    // hold this site, so the entry holds them weakly; facts are made by make_shared, so the weak
    // handle keeps their block, and no other facts can take the address while the entry lives.
    ReceiverFacts const* facts = nullptr;
    std::weak_ptr<ReceiverFacts const> reserved;
    DataDef const* field = nullptr;  // in facts->data; null: the site leaves this type to the general path
    bool reads = false;              // a read ends in the field
    bool writes = false;             // a write ends in the field
    bool open = false;               // public: no caller is refused
    bool constrained = false;        // the member has a type constraint
    uint64_t layout = 0;             // the facts' field layout, and the field's slot in it
    uint32_t slot = 0;
    uint64_t stamp = 0;              // the registry's stamp the entry was decided under
    // What a hit may do with the field at its slot, all of the above judged once: a member at a
    // layout, read where no method takes the read (READ_HIT), written where no setter takes the
    // write and no type constraint checks it (WRITE_HIT), or where the value's kind is one of
    // `kinds` (KIND_WRITE_HIT), updated in place where it is read and written and an integer
    // passes its constraint (UPDATE_HIT).
    uint8_t hits = 0;
    // The kinds whose every value the member's type constraint takes, as bits by ValueKind: a
    // constraint judges a scalar by its kind alone.
    uint32_t kinds = 0;
};

constexpr uint8_t READ_HIT = 1;
constexpr uint8_t WRITE_HIT = 2;
// No script operator member was defined when the entry was decided: under the entry's stamp none is.
constexpr uint8_t PLAIN_OPERATORS = 4;
// A private or protected member: a hit asks whether the running method reaches it, as every
// access of the general path asks.
constexpr uint8_t ASKS_REACH = 8;
constexpr uint8_t KIND_WRITE_HIT = 16;
constexpr uint8_t UPDATE_HIT = 32;
// What an update in place needs of its entry.
constexpr uint8_t UPDATES = READ_HIT | UPDATE_HIT | PLAIN_OPERATORS;

constexpr uint32_t field_kind_bit(ValueKind kind) { return uint32_t(1) << unsigned(kind); }

// Whether an entry of these `hits` and `kinds` writes a value of this kind at the slot.
[[gnu::always_inline]] inline bool writes_kind(uint8_t hits, uint32_t kinds, ValueKind kind)
{
    return (hits & WRITE_HIT) || ((hits & KIND_WRITE_HIT) && (kinds & field_kind_bit(kind)));
}

[[gnu::always_inline]] inline bool writes_kind(FieldSiteEntry const& entry, ValueKind kind)
{
    return writes_kind(entry.hits, entry.kinds, kind);
}

// Field reads and writes at sites that found the field at its slot, on this thread.
inline thread_local uint64_t slot_accesses = 0;

// What stamped_entry answers of an entry it met, by the entry's `hits`.
[[gnu::always_inline]] inline bool hits_allow(uint8_t hits, uint8_t needs)
{
    return (hits & (needs | ASKS_REACH)) == needs;
}

// The entry stamped_entry meets first for `layout` under the stamp now, whatever it allows.
[[gnu::always_inline]] inline FieldSiteEntry const* entry_at_layout(Runtime const& rt, ast::TargetCall const& call,
    uint64_t layout)
{
    uint64_t stamp = rt.registry.stamp.value();
    for (auto const* entry = call.site.first(); entry; entry = entry->next) {
        if (entry->form != method_sites::FIELD_FORM)
            continue;
        auto const* field = static_cast<FieldSiteEntry const*>(entry);
        if (field->layout == layout && field->stamp == stamp)
            return field;
    }
    return nullptr;
}

// The entry decided under the registry's stamp now for an object at `layout`, where it allows
// `needs` to every caller: a layout stands for one type's names in one registry, and the stamp
// moves with every change of it, so that entry is the one the object's current facts would find
// (an entry allows nothing without a layout). Null leaves the object to the hits of
// member_sites.h, which also ask the reach of a member that is not public.
[[gnu::always_inline]] inline FieldSiteEntry const* stamped_entry(Runtime const& rt, ast::TargetCall const& call,
    uint64_t layout, uint8_t needs)
{
    FieldSiteEntry const* field = entry_at_layout(rt, call, layout);
    return field && hits_allow(field->hits, needs) ? field : nullptr;
}

// Whether some entry of the site reads its field straight: a site of method calls leaves the read
// hits before its receiver is looked for. A method entry in front knows this of the entries
// behind it, which never change.
[[gnu::always_inline]] inline bool reads_fields(ast::TargetCall const& call)
{
    ast::MemberSiteEntry const* first = call.site.first();
    if (first && first->form == method_sites::METHOD_FORM && !static_cast<method_sites::MethodSiteEntry const*>(first)->never)
        return static_cast<method_sites::MethodSiteEntry const*>(first)->reads_behind;
    for (auto const* entry = first; entry; entry = entry->next) {
        if (entry->form == method_sites::FIELD_FORM && static_cast<FieldSiteEntry const*>(entry)->reads)
            return true;
    }
    return false;
}

// The quick hits' steps once their entry's slot is found (below): the slot read, written or updated
// where the entry allows it, false having done nothing.
inline void read_slot(Value const& slot, Value& dst);
inline bool write_slot(Value& slot, uint8_t hits, uint32_t kinds, Value& value);
inline bool update_slot(Value& slot, BinaryOperator op, Value const& operand);

// The quick hits, for compiled code, which runs only while the fast paths are on: an object local
// to its thread, unpoisoned (and for a write or an update in no collector group) under a stamped
// entry. They run no other code; false has done nothing, and the hits of member_sites.h take the
// access from the start.
[[gnu::always_inline]] inline bool quick_read_unwaited(Runtime const& rt, ast::TargetCall const& call,
    Value const& receiver, Value& dst);

[[gnu::always_inline]] inline bool quick_read(Runtime const& rt, ast::TargetCall const& call, Value const& receiver,
    Value& dst)
{
    if (rt.pending_return || rt.pending_yield)
        return false;
    return quick_read_unwaited(rt, call, receiver, dst);
}

// quick_read where no return or yield can wait: in a run that started without one and leaves none.
[[gnu::always_inline]] inline bool quick_read_unwaited(Runtime const& rt, ast::TargetCall const& call,
    Value const& receiver, Value& dst)
{
    if (!receiver.is(ValueKind::Object))
        return false;
    ObjectData const* data = receiver.unguarded_object_data(false);
    if (!data) [[unlikely]]
        return false;
    FieldSiteEntry const* entry = stamped_entry(rt, call, data->fields.layout(), READ_HIT);
    if (!entry)
        return false;
    read_slot(data->fields.at_slot(entry->slot), dst);
    return true;
}

[[gnu::always_inline]] inline void read_slot(Value const& slot, Value& dst)
{
    ++slot_accesses;
    // A register without a counted value has nothing to let go; an integer field, the common
    // one, is copied inline.
    if (Value::is_heap_kind(dst.kind()))
        dst = slot;
    else if (slot.is(ValueKind::SmallInteger))
        new (&dst) Value(Value::small_integer(slot.small_integer()));
    else
        new (&dst) Value(slot);
}

// `value` is moved in; the old value goes once the store is done, as it may hold the last handle
// to other objects.
[[gnu::always_inline]] inline bool quick_write(Runtime const& rt, ast::TargetCall const& call, Value const& receiver,
    Value& value)
{
    if (!receiver.is(ValueKind::Object) || !call.args.empty() || stack_nearly_exhausted())
        return false;
    ObjectData* data = receiver.unguarded_object_data(true);
    if (!data) [[unlikely]]
        return false;
    FieldSiteEntry const* entry = stamped_entry(rt, call, data->fields.layout(), 0);
    return entry && write_slot(data->fields.at_slot(entry->slot), entry->hits, entry->kinds, value);
}

[[gnu::always_inline]] inline bool write_slot(Value& slot, uint8_t hits, uint32_t kinds, Value& value)
{
    if (!writes_kind(hits, kinds, value.kind()))
        return false;
    ++slot_accesses;
    slot.swap(value);
    Value old;
    old.swap(value);
    return true;
}

// An integer field and operand of 64 bits and a result that fits, where no script operator member
// may take them (the stamp moves with every definition, and so with the first such member).
[[gnu::always_inline]] inline bool quick_update(Runtime const& rt, ast::TargetCall const& call, Value const& receiver,
    BinaryOperator op, Value const& operand)
{
    if (!receiver.is(ValueKind::Object) || !operand.is(ValueKind::SmallInteger))
        return false;
    ObjectData* data = receiver.unguarded_object_data(true);
    if (!data) [[unlikely]]
        return false;
    FieldSiteEntry const* entry = stamped_entry(rt, call, data->fields.layout(), UPDATES);
    return entry && update_slot(data->fields.at_slot(entry->slot), op, operand);
}

[[gnu::always_inline]] inline bool update_slot(Value& field, BinaryOperator op, Value const& operand)
{
    if (!operand.is(ValueKind::SmallInteger))
        return false;
    int64_t a, b, narrow;
    if (!field.is(ValueKind::SmallInteger) || !fits_64(field.small_integer(), a) || !fits_64(operand.small_integer(), b)
        || !narrow_arithmetic(op, a, b, narrow))
        return false;
    ++slot_accesses;
    // An integer holds nothing to let go.
    new (&field) Value(Value::small_integer(narrow));
    return true;
}

}

}
