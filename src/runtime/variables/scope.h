// Scope frames: one variable scope with named slots (numbered by slot lowering) and positional
// arguments, held through a shared handle.
#pragma once

#include "runtime/flow.h"
#include "cycles.h"
#include "runtime/names.h"
#include "value.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

// `value` let go, left a fresh void. Moved out rather than swapped with a new void: the swap would
// read the new void's two words back as one 16-byte block just after storing them, a load that
// waits for the stores to land.
[[gnu::always_inline]] inline void let_go_void(Value& value)
{
    Value gone(std::move(value));
    new (&value) Value();
}

namespace ast {
struct Param;
}

struct NamedSlot {
    NamedSlot() = default;
    NamedSlot(std::string name, Value value, bool indexed) : name(std::move(name)), value(std::move(value)), indexed(indexed) {}
    // A slot made where it lies, its name copied once and its value void.
    NamedSlot(std::string_view name, bool indexed) : name(name), indexed(indexed) {}

    std::string name;   // normalised
    Value value;
    bool indexed = false;  // appended by insert_named or insert_lowered_named_slot
    // The compiled `local` (its declared_site) whose name the slot last took, 0 for none: a slot
    // written any other way drops it, so that the same `local` binding the slot again, as every
    // round of a loop body or every call of a pooled frame does, need not compare the name.
    uint32_t declared_by = 0;
};

// A frame's named slots. Slots past the count stay made, name and all, holding no box: a body
// that declares its locals again on every run finds them there and makes nothing again, and
// nothing is freed but their values. Past the count a slot is no slot: every read sees the count.
class SlotList {
public:
    SlotList() = default;
    SlotList(SlotList const&) = delete;
    SlotList& operator=(SlotList const&) = delete;
    ~SlotList();
    void swap(SlotList& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_made, other.m_made);
        std::swap(m_capacity, other.m_capacity);
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const { return m_capacity; }
    NamedSlot* data() { return m_data; }
    NamedSlot const* data() const { return m_data; }
    NamedSlot* begin() { return m_data; }
    NamedSlot* end() { return m_data + m_size; }
    NamedSlot const* begin() const { return m_data; }
    NamedSlot const* end() const { return m_data + m_size; }
    NamedSlot& operator[](size_t i) { return m_data[i]; }
    NamedSlot const& operator[](size_t i) const { return m_data[i]; }
    NamedSlot& back() { return m_data[m_size - 1]; }

    void reserve(size_t count)
    {
        if (count > m_capacity)
            grow(count);
    }
    // A slot of this name holding void; a kept slot is taken, its name written only where it differs.
    [[gnu::always_inline]] NamedSlot& emplace_back(std::string_view name, bool indexed)
    {
        if (m_size == m_made) [[unlikely]]
            return make_back(name, indexed);
        NamedSlot& slot = m_data[m_size++];
        if (!names::same_bytes(slot.name, name)) [[unlikely]] {
            slot.name.assign(name);
            slot.declared_by = 0;
        }
        slot.indexed = indexed;
        new (&slot.value) Value();
        return slot;
    }
    // emplace_back of an indexed slot that takes `value`, moved out, leaving it void.
    [[gnu::always_inline]] void emplace_back_from(std::string_view name, Value& value)
    {
        if (m_size == m_made) [[unlikely]] {
            make_back(name, true).value.swap(value);
            return;
        }
        NamedSlot& slot = m_data[m_size++];
        if (!names::same_bytes(slot.name, name)) [[unlikely]] {
            slot.name.assign(name);
            slot.declared_by = 0;
        }
        slot.indexed = true;
        new (&slot.value) Value(std::move(value));
    }
    // emplace_back_from for the compiled `local` `site` (never 0), whose name `name_of()` gives:
    // a kept slot that site named last is taken without looking at the name. False, with nothing
    // changed, where the list is full: growing it would move the slots.
    template<typename NameOf>
    [[gnu::always_inline]] bool emplace_back_declared(uint32_t site, NameOf const& name_of, Value& value)
    {
        if (m_size == m_made) [[unlikely]] {
            if (m_made == m_capacity)
                return false;
            NamedSlot& made = make_back(name_of(), true);
            made.value.swap(value);
            made.declared_by = site;
            return true;
        }
        NamedSlot& slot = m_data[m_size++];
        if (slot.declared_by != site) [[unlikely]] {
            std::string_view name = name_of();
            if (!names::same_bytes(slot.name, name))
                slot.name.assign(name);
            slot.declared_by = site;
        }
        slot.indexed = true;
        new (&slot.value) Value(std::move(value));
        return true;
    }
    // The count goes down before a box is let go, so that the list is whole while its end runs;
    // any other value stays where it lies, as nothing reads it there.
    void pop_back()
    {
        Value& value = m_data[--m_size].value;
        // Moved out, not swapped with a void made just before, whose words the swap would read
        // back at once.
        if (Value::is_heap_kind(value.kind())) [[unlikely]] {
            Value gone(std::move(value));
        }
    }
    void clear()
    {
        while (m_size != 0)
            pop_back();
    }
    // The slots past `count` gone at once, for a caller that knows none of them holds a box.
    void truncate(size_t count) { m_size = uint32_t(count); }
    // Slots added are nameless, as a new slot is.
    void resize(size_t count)
    {
        while (m_size > count)
            pop_back();
        while (m_size < count)
            emplace_back(std::string_view(), false);
    }

private:
    [[gnu::noinline]] NamedSlot& make_back(std::string_view name, bool indexed);
    void grow(size_t capacity);

    NamedSlot* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_made = 0;  // slots constructed, the kept ones past the count among them
    uint32_t m_capacity = 0;
};

class ScopeFrame;

// A frame lives as long as its last holder: the scope stack and the captures that closed over
// it. The count is not atomic: a frame never leaves the thread of its interpreter state. A
// frame and a capture that hold each other go to the cycle collector (cycles.h).
class ScopeRef {
public:
    ScopeRef() = default;
    explicit ScopeRef(ScopeFrame* frame) : m_frame(frame) {}
    ScopeRef(ScopeRef const& other);
    ScopeRef(ScopeRef&& other) noexcept : m_frame(other.m_frame) { other.m_frame = nullptr; }
    ScopeRef& operator=(ScopeRef other) noexcept
    {
        std::swap(m_frame, other.m_frame);
        return *this;
    }
    // Inline everywhere: every call pops a frame, and out of line it cost a call even for a
    // handle moved from.
    [[gnu::always_inline]] inline ~ScopeRef();
    void swap(ScopeRef& other) noexcept { std::swap(m_frame, other.m_frame); }

    ScopeFrame* operator->() const { return m_frame; }
    ScopeFrame& operator*() const { return *m_frame; }
    ScopeFrame* get() const { return m_frame; }
    explicit operator bool() const { return m_frame != nullptr; }
    bool operator==(ScopeRef const& other) const { return m_frame == other.m_frame; }
    // Inline: every `with` round asks it of its frames.
    [[gnu::always_inline]] inline bool unique() const;

private:
    ScopeFrame* m_frame = nullptr;
};

class ScopeFrame {
public:
    static ScopeRef new_scope();
    static ScopeRef new_scope_with_normalized_local(std::string_view name, Value value);
    // The same, moving the value straight out of `value`; for the per-call path, where every
    // temporary Value is a move and a destructor check.
    static ScopeRef new_scope_with_normalized_local_from(std::string_view name, Value& value);
    static ScopeRef new_scope_with_simple_params(std::span<ast::Param const> params, std::vector<EvaluatedArg> args);
    // The same, each value moved out of its place (a compiled call's registers).
    static ScopeRef new_scope_with_simple_params_from(std::span<ast::Param const> params, std::span<Value> values);
    // A frame of one indexed slot per name, in order, holding void: the frame that appending each
    // name in turn makes. A frame released in that shape keeps its names for the next call.
    // `bits` are the names' bits (name_bit of each, or-ed); where the names are a kept binding's,
    // `shape` is its tag (new_shape; 0 for none): a pooled frame last given that shape still has
    // those names, and they are not compared again.
    static ScopeRef new_indexed_scope(std::span<std::string_view const> names, uint64_t bits, uint64_t shape = 0);
    // A tag no other list of names has, for a binding kept past its call.
    static uint64_t new_shape();

    SlotList const& slots() const { return m_slots; }
    // For moving values out of a frame that nobody else holds; names must stay as they are.
    SlotList& slots_mut() { return m_slots; }
    std::vector<Value> const& positional() const { return m_positional; }
    size_t slot_count() const { return m_slots.size(); }

    std::optional<size_t> named_slot(std::string_view name) const;
    // One bit per name by a cheap hash: a frame without a name's bit does not hold the name.
    static uint64_t name_bit(std::string_view name)
    {
        if (name.empty())
            return 1;
        // Multiplied, not summed: a sum of the end characters gave every one-letter name one of
        // four bits, so `#k` looked through the frame of `#o`.
        uint32_t mixed = uint32_t(name.size()) * 0x9E3779B1u ^ uint8_t(name.front()) * 0x85EBCA77u
            ^ uint8_t(name.back()) * 0xC2B2AE3Du;
        return uint64_t(1) << (mixed >> 26);
    }
    bool may_hold(uint64_t bit) const { return (m_name_bits & bit) != 0; }
    NamedSlot const* get_named_slot(size_t position, std::string_view name) const;
    NamedSlot* get_named_slot_mut(size_t position, std::string_view name);
    Value const* get_normalized(NormalizedName const& name) const;
    Value* get_normalized_mut(NormalizedName const& name);
    NamedSlot const* slot_at(size_t position) const { return position < m_slots.size() ? &m_slots[position] : nullptr; }
    [[gnu::always_inline]] NamedSlot* slot_at(size_t position) { return position < m_slots.size() ? &m_slots[position] : nullptr; }

    bool insert_slot(size_t position, Value value);
    bool insert_lowered_named_slot(size_t position, std::string_view name, Value value)
    {
        return try_insert_lowered_named_slot(position, name, value);
    }
    // The same, moving from `value` only when it is stored, so that the caller can fall back.
    bool try_insert_lowered_named_slot(size_t position, std::string_view name, Value& value);
    // Whether the inline appends below take the slot at `position` for a name of `bit`, and
    // what they owe the frame's bookkeeping once they did.
    [[gnu::always_inline]] bool appends_inline(size_t position, uint64_t bit) const
    {
        return position == m_slots.size() && !may_hold(bit) && !m_index && m_indexed_count < HASH_INDEX_THRESHOLD
            && m_slots.size() != m_slots.capacity();
    }
    [[gnu::always_inline]] void appended(uint64_t bit)
    {
        m_name_bits |= bit;
        ++m_indexed_count;
    }
    // Its append, inline: the slot is the next one and no name the frame took left this one's
    // bit, as a method body's `local` finds a pooled frame on every call. False, with nothing
    // changed, where the general step must decide.
    // `bit` is name_bit(name), which the compiler keeps.
    [[gnu::always_inline]] bool append_lowered_named_slot(size_t position, std::string_view name, uint64_t bit, Value& value)
    {
        if (!appends_inline(position, bit))
            return false;
        m_slots.emplace_back_from(name, value);
        appended(bit);
        return true;
    }
    // The same for a compiled `local` (SlotList::emplace_back_declared).
    template<typename NameOf>
    [[gnu::always_inline]] bool append_declared_slot(size_t position, uint32_t site, NameOf const& name_of, uint64_t bit,
        Value& value)
    {
        // A slot past the count is made already, so only a made one asks for room.
        if (position != m_slots.size() || may_hold(bit) || m_index || m_indexed_count >= HASH_INDEX_THRESHOLD
            || !m_slots.emplace_back_declared(site, name_of, value))
            return false;
        appended(bit);
        return true;
    }
    void insert(std::string_view name, Value value);
    void insert_normalized(NormalizedName const& name, Value value);
    void insert_named(std::string_view name, Value value);
    // insert_named for a name the frame does not hold yet, without the search.
    void append_new_named(std::string_view name, Value value) { append_indexed(name, std::move(value)); }
    void bind_positional(std::vector<Value> values);
    // The same for one value, keeping the storage a pooled frame had.
    void bind_one_positional(Value value)
    {
        m_positional.clear();
        m_positional.push_back(std::move(value));
    }

    // The same for values moved out of a span, keeping the storage a pooled frame had; one at a
    // time, which inlines where the general assignment was a call.
    void bind_positional_from(std::span<Value> values)
    {
        m_positional.clear();
        m_positional.reserve(values.size());
        for (Value& value : values)
            m_positional.push_back(std::move(value));
    }
    // bind_one_positional over the one value without a box that empty_for_rebinding left:
    // written over where it lies, with nothing to let go.
    [[gnu::always_inline]] void rebind_one_positional(Value& value)
    {
        if (m_positional.size() == 1 && !Value::is_heap_kind(m_positional[0].kind())) [[likely]]
            new (&m_positional[0]) Value(std::move(value));
        else
            bind_one_positional(std::move(value));
    }

    // Copies of two values, over the two a frame kept from its last binding where they hold no
    // box: a sort binds every comparison's pair in the one frame.
    [[gnu::always_inline]] void bind_two_positional(Value const& first, Value const& second)
    {
        if (m_positional.size() == 2 && !Value::is_heap_kind(m_positional[0].kind())
            && !Value::is_heap_kind(m_positional[1].kind())) [[likely]] {
            new (&m_positional[0]) Value(first);
            new (&m_positional[1]) Value(second);
            return;
        }
        m_positional.clear();
        m_positional.reserve(2);
        m_positional.push_back(first);
        m_positional.push_back(second);
    }

    // An array stored through a constructor becomes an `array` collection object.
    static Value bound_value(Value value);

    // A frame that took no name and that nobody else holds or has queued: its positional values
    // may be bound over for another run.
    bool positional_only() const { return m_slots.empty() && !m_index && !m_gc_marks && m_refs == 1; }

    // The frame emptied in place, as new as one the pool gives, for the caller that holds the
    // only reference; false, with nothing changed, while the collector has it queued.
    bool empty_for_reuse();
    // The same, inline, for a run that binds its positional values next (a capture run's frame,
    // a sort's pair): one or two values holding no box stay for rebind_one_positional or
    // bind_two_positional to write over, and the slots' names stay past the count for the next
    // run's `local`s.
    [[gnu::always_inline]] bool empty_for_rebinding()
    {
        if (m_gc_marks || m_refs != 1) [[unlikely]]
            return false;
        if (!m_slots.empty())
            m_slots.clear();
        if (m_index) [[unlikely]]
            m_index.reset();
        size_t kept = m_positional.size();
        if (kept > 2 || (kept != 0 && Value::is_heap_kind(m_positional[0].kind()))
            || (kept == 2 && Value::is_heap_kind(m_positional[1].kind())))
            m_positional.clear();
        m_indexed_count = 0;
        m_name_bits = 0;
        m_shape = 0;
        return true;
    }

    // A frame of as many named slots as `gone` holds values, that nobody else holds and that
    // took nothing more, its values moved into `gone` for the caller to let go; false, with
    // nothing changed, otherwise. A call site keeps such a frame, names and all, for its next call;
    // `kept_bits` is as drop_body_locals takes it.
    [[gnu::always_inline]] bool empty_params_for_reuse(std::span<Value> gone, uint64_t& kept_bits)
    {
        if (m_refs != 1 || m_gc_marks || !m_positional.empty() || m_index)
            return false;
        if ((m_slots.size() != gone.size() || m_indexed_count) && !drop_body_locals(gone.size(), kept_bits))
            return false;
        for (size_t i = 0; i < gone.size(); ++i)
            gone[i].swap(m_slots[i].value);
        return true;
    }
    // A frame of indexed slots a member call bound whole (`shape` its binding's) that nobody else
    // holds, emptied to its first `count` slots holding void, for the binding's next call; false,
    // with nothing changed, otherwise. Each value leaves its slot before it is let go.
    [[gnu::always_inline]] bool empty_bound_for_reuse(size_t count, uint64_t shape, uint64_t bits)
    {
        if (m_refs != 1 || m_gc_marks || m_shape != shape || m_slots.size() < count
            || m_indexed_count != m_slots.size() || !m_positional.empty() || m_index) [[unlikely]]
            return false;
        if (m_slots.size() != count)
            drop_declared_locals(count, bits);
        for (size_t i = 0; i < count; ++i) {
            Value& value = m_slots[i].value;
            if (Value::is_heap_kind(value.kind())) {
                let_go_void(value);
            } else {
                new (&value) Value();
            }
        }
        return true;
    }
    // A held round's frame (its count and `count` locals) that nobody else holds and that took
    // nothing more: its locals' values let go, names kept, for the round's next call to refill
    // (SlotList order); false, with nothing changed, otherwise.
    [[gnu::always_inline]] bool empty_held_for_reuse(size_t count)
    {
        if (m_refs != 1 || m_gc_marks || m_slots.size() != count || m_positional.size() != 1
            || Value::is_heap_kind(m_positional[0].kind())) [[unlikely]]
            return false;
        for (size_t i = 0; i < count; ++i) {
            let_go_void(m_slots[i].value);
        }
        return true;
    }
    // The values given to such a frame's slots, in order, by bound_value's rule.
    [[gnu::always_inline]] void refill_params(std::span<Value> values)
    {
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i].is(ValueKind::Array)) [[unlikely]]
                m_slots[i].value = bound_value(std::move(values[i]));
            else
                m_slots[i].value.swap(values[i]);
        }
    }
    // empty_for_reuse for a round's frame that stays up for the next round, which binds its
    // count next: one count without a box stays, for bind_round_count to overwrite.
    bool empty_for_next_round()
    {
        if (m_gc_marks || m_refs != 1)
            return false;
        if (!m_slots.empty())
            m_slots.clear();
        if (m_index || m_positional.size() != 1 || Value::is_heap_kind(m_positional[0].kind())) [[unlikely]]
            empty_round_rest();
        m_indexed_count = 0;
        m_name_bits = 0;
        m_shape = 0;
        return true;
    }
    [[gnu::always_inline]] void bind_round_count(i128 count)
    {
        if (m_positional.size() == 1) [[likely]]
            new (&m_positional[0]) Value(Value::small_integer(count));
        else
            bind_one_positional(Value::small_integer(count));
    }

private:
    // The index and the positionals of a round's frame that took more than its count; apart, so
    // that a round's end saves few registers.
    [[gnu::noinline, gnu::cold]] void empty_round_rest()
    {
        m_index.reset();
        if (m_positional.size() != 1 || Value::is_heap_kind(m_positional[0].kind()))
            m_positional.clear();
    }
    // Past this many indexed slots a frame keeps a hash index; below it a scan is cheaper.
    static constexpr uint32_t HASH_INDEX_THRESHOLD = 12;

    friend class ScopeRef;
    friend class CycleCollector;
    ScopeFrame() = default;
    ScopeFrame(ScopeFrame const&) = delete;
    // Frames come from a per-thread free list and go back to it empty, keeping their storage.
    static ScopeFrame* acquire();
    static void release(ScopeFrame*);
    void append_indexed(std::string_view name, Value value);
    // The slots past the first `kept` (the locals the last body declared) let go, their names
    // kept past the count for the next run; `bits` become the frame's name bits.
    void drop_slots_past(size_t kept, uint64_t bits)
    {
        while (m_slots.size() > kept) {
            m_indexed_count -= m_slots.back().indexed;
            m_slots.pop_back();
        }
        m_name_bits = bits;
    }
    [[gnu::noinline]] void drop_declared_locals(size_t kept, uint64_t bits) { drop_slots_past(kept, bits); }
    // The slots past the first `kept` gone where the body declared them all and none holds a
    // box, whose end could run code: false, with nothing changed, otherwise. `kept_bits` is the
    // name bits of the first `kept` slots, or 0 to have them hashed and put there: a caller whose
    // frames always start with the same names asks once.
    [[gnu::noinline]] bool drop_body_locals(size_t kept, uint64_t& kept_bits);
    // Its end where the bits are not known yet: a tail call, so that the usual way saves no
    // registers for the hashing.
    [[gnu::noinline, gnu::cold]] bool drop_body_locals_hashing(size_t kept, uint64_t& kept_bits);
    std::optional<size_t> indexed_slot(std::string_view name) const;

    // The bits of every name a slot was given since the frame was taken; more is harmless.
    uint64_t m_name_bits = 0;
    uint32_t m_refs = 1;
    uint32_t m_indexed_count = 0;
    uint32_t m_gc_index = 0;  // its place in the collector's list while queued (cycles.h)
    // The shape whose names the first slots hold, 0 for none; the names change only when the
    // slots are cleared, which clears it too.
    uint64_t m_shape = 0;
    uint8_t m_gc_marks = 0;
    SlotList m_slots;
    std::vector<Value> m_positional;
    // Hashed index of the indexed slots, built once a frame grows past a few of them; small
    // frames scan instead.
    std::unique_ptr<names::NameMap<uint32_t>> m_index;
};

// The stack search for a name that lowering numbered, so no positional name: each frame,
// innermost first, is tried at the slots where lowering expects the name (`slot` in the body's
// own table, `outer` in an enclosing one; UINT64_MAX and UINT32_MAX for none) before it is
// scanned. A frame holds a name once, so a name found at a slot is the one the scan finds.
NamedSlot* find_numbered_slot(std::vector<ScopeRef> const& scopes, std::string_view folded, uint64_t slot, uint32_t outer);

// Its scan of the frame below `depth` that may hold the name and does not at its slots, and the
// search of the frames under it.
NamedSlot* find_numbered_slot_named(std::vector<ScopeRef> const& scopes, size_t depth, std::string_view folded,
    uint64_t bit, uint64_t slot, uint32_t outer);

// The same through the frames below `depth`, with the name's bit at hand (ScopeFrame::name_bit
// of `folded`): inline for the reads lowering gave the bit to, and a leaf where a slot answers.
[[gnu::always_inline]] inline NamedSlot* find_numbered_slot_by_bit(std::vector<ScopeRef> const& scopes, size_t depth,
    std::string_view folded, uint64_t bit, uint64_t slot, uint32_t outer)
{
    ScopeRef const* base = scopes.data();
    for (ScopeRef const* it = base + depth; it != base;) {
        ScopeFrame& frame = *(--it)->get();
        // A block's frame is mostly empty, and a frame without the name's bit holds it at no
        // slot: neither is worth a comparison of names.
        if (!frame.may_hold(bit) || frame.slot_count() == 0)
            continue;
        SlotList& slots = frame.slots_mut();
        if (slot < slots.size() && names::same_bytes(slots[slot].name, folded))
            return &slots[slot];
        if (outer < slots.size() && names::same_bytes(slots[outer].name, folded))
            return &slots[outer];
        return find_numbered_slot_named(scopes, size_t(it - base), folded, bit, slot, outer);
    }
    return nullptr;
}

bool ScopeRef::unique() const { return m_frame && m_frame->m_refs == 1; }

ScopeRef::~ScopeRef()
{
    if (!m_frame)
        return;
    if (--m_frame->m_refs == 0)
        ScopeFrame::release(m_frame);
    else if (!m_frame->m_gc_marks)
        cycles::note_frame(m_frame);
}

}
