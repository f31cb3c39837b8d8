// Scope frames: slots found by number or name, positional arguments, and the constructors.
#include "runtime/variables/scope.h"

#include "ast.h"
#include "runtime/names.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

namespace tanvo {

namespace {

Value array_collection_object(Value array)
{
    ValueMap fields;
    fields.emplace("__values", std::move(array));
    return Value::object(ObjectValue::make("array", {}, {}, std::move(fields)));
}

}

SlotList::~SlotList()
{
    std::destroy_n(m_data, m_made);
    std::allocator<NamedSlot>().deallocate(m_data, m_capacity);
}

void SlotList::grow(size_t capacity)
{
    NamedSlot* data = std::allocator<NamedSlot>().allocate(capacity);
    std::uninitialized_move_n(m_data, m_made, data);
    std::destroy_n(m_data, m_made);
    std::allocator<NamedSlot>().deallocate(m_data, m_capacity);
    m_data = data;
    m_capacity = uint32_t(capacity);
}

NamedSlot& SlotList::make_back(std::string_view name, bool indexed)
{
    if (m_made == m_capacity) {
        // The new slot is made before the old ones move: its name may lie in one of them.
        size_t capacity = m_capacity ? size_t(m_capacity) * 2 : 1;
        NamedSlot* data = std::allocator<NamedSlot>().allocate(capacity);
        new (data + m_made) NamedSlot(name, indexed);
        std::uninitialized_move_n(m_data, m_made, data);
        std::destroy_n(m_data, m_made);
        std::allocator<NamedSlot>().deallocate(m_data, m_capacity);
        m_data = data;
        m_capacity = uint32_t(capacity);
    } else {
        new (m_data + m_made) NamedSlot(name, indexed);
    }
    ++m_made;
    return m_data[m_size++];
}

ScopeRef::ScopeRef(ScopeRef const& other) : m_frame(other.m_frame)
{
    if (m_frame)
        ++m_frame->m_refs;
}

namespace {

// Every call and block takes a frame, so released frames wait here for the next one instead of
// going back to the allocator. Frames with large slot arrays are not kept, to bound the memory
// a thread holds on to.
constexpr uint32_t POOL_CAPACITY = 64;
constexpr size_t POOLED_SLOT_CAPACITY = 32;
constexpr size_t MOST_NAMED_SLOTS = 6;

struct FramePool {
    std::array<ScopeFrame*, POOL_CAPACITY> frames;
    uint32_t count = 0;
    // Frames of one named slot keep that slot, name and all, holding void: a call of a
    // one-parameter method takes one back and usually finds its parameter's name already there.
    std::array<ScopeFrame*, POOL_CAPACITY> single;
    uint32_t single_count = 0;
    // Frames of a few indexed slots (a method's `self` and parameters) keep their names, holding
    // void, for the next call of the same method.
    std::array<ScopeFrame*, POOL_CAPACITY> named;
    uint32_t named_count = 0;
    bool closed = false;
    ~FramePool();
};

thread_local FramePool t_pool;

}

FramePool::~FramePool()
{
    // Frames released later in thread exit (by other thread-local objects) are deleted directly.
    closed = true;
    while (count > 0)
        delete frames[--count];
    while (single_count > 0)
        delete single[--single_count];
    while (named_count > 0)
        delete named[--named_count];
}

ScopeFrame* ScopeFrame::acquire()
{
    FramePool& pool = t_pool;
    if (pool.count == 0) {
        if (pool.single_count == 0 && pool.named_count > 0) {
            ScopeFrame* frame = pool.named[--pool.named_count];
            frame->m_slots.clear();
            frame->m_indexed_count = 0;
            frame->m_name_bits = 0;
            frame->m_shape = 0;
            frame->m_refs = 1;
            return frame;
        }
        if (pool.single_count == 0)
            return new ScopeFrame;
        ScopeFrame* frame = pool.single[--pool.single_count];
        frame->m_slots.clear();
        frame->m_name_bits = 0;
        frame->m_shape = 0;
        frame->m_refs = 1;
        return frame;
    }
    ScopeFrame* frame = pool.frames[--pool.count];
    frame->m_name_bits = 0;
    frame->m_refs = 1;
    return frame;
}

void ScopeFrame::release(ScopeFrame* frame)
{
    if (frame->m_gc_marks) [[unlikely]] {
        // Queued as a cycle candidate: the collector frees it when it reaches it.
        if ((frame->m_gc_marks & cycles::QUEUED) && cycles::detail::defer_free(frame))
            return;
        frame->m_gc_marks = 0;
    }
    FramePool& pool = t_pool;
    // A frame of one parameter and the locals its body declared goes back as one of the
    // parameter alone, its name kept: the next call of the method declares them again.
    if (size_t held = frame->m_slots.size(); held - 2 <= MOST_NAMED_SLOTS - 2 && frame->m_indexed_count == held - 1
        && !frame->m_slots[0].indexed && frame->m_positional.empty() && !frame->m_index && !pool.closed
        && pool.single_count < POOL_CAPACITY) {
        // Nothing reaches the frame while a value's end runs.
        frame->drop_slots_past(1, name_bit(frame->m_slots[0].name));
        frame->m_shape = 0;
    }
    if (frame->m_slots.size() == 1 && frame->m_positional.empty() && !frame->m_index && !pool.closed
        && pool.single_count < POOL_CAPACITY && frame->m_slots.capacity() <= POOLED_SLOT_CAPACITY
        && frame->m_positional.capacity() <= POOLED_SLOT_CAPACITY) {
        // Emptied before it is pooled, as below; the value leaves the slot first so that the
        // frame is consistent whatever its destruction releases.
        {
            let_go_void(frame->m_slots[0].value);
            frame->m_slots[0].indexed = false;
        }
        frame->m_indexed_count = 0;
        // The value's destruction may have released frames into this pool and filled it.
        if (pool.single_count < POOL_CAPACITY) {
            pool.single[pool.single_count++] = frame;
            return;
        }
    }
    size_t size = frame->m_slots.size();
    // Every slot is indexed when the count of indexed slots is the count of slots; the size
    // bounds are one unsigned compare.
    if (size - 2 <= MOST_NAMED_SLOTS - 2 && frame->m_indexed_count == size && frame->m_positional.empty()
        && !frame->m_index && pool.named_count < POOL_CAPACITY && !pool.closed
        && frame->m_slots.capacity() <= POOLED_SLOT_CAPACITY && frame->m_positional.capacity() <= POOLED_SLOT_CAPACITY) {
        // A slot that holds no box has nothing to let go: void in its place is enough.
        for (auto& slot : frame->m_slots) {
            if (Value::is_heap_kind(slot.value.kind())) {
                let_go_void(slot.value);
            } else {
                slot.value = Value();
            }
        }
        // As for single slots: what the values released may have filled the pool.
        if (pool.named_count < POOL_CAPACITY && frame->m_slots.size() == size) {
            pool.named[pool.named_count++] = frame;
            return;
        }
    }
    // Emptied before it is pooled: destroying a value may release other frames, which then
    // find the pool in a consistent state.
    frame->m_slots.clear();
    frame->m_positional.clear();
    frame->m_index.reset();
    frame->m_indexed_count = 0;
    frame->m_shape = 0;
    if (pool.closed || pool.count == POOL_CAPACITY || frame->m_slots.capacity() > POOLED_SLOT_CAPACITY
        || frame->m_positional.capacity() > POOLED_SLOT_CAPACITY) {
        delete frame;
        return;
    }
    pool.frames[pool.count++] = frame;
}

ScopeRef ScopeFrame::new_scope() { return ScopeRef(acquire()); }

bool ScopeFrame::empty_for_reuse()
{
    if (m_gc_marks || m_refs != 1)
        return false;
    // In the order release empties a frame; nothing a value's end releases can reach this one.
    m_slots.clear();
    m_positional.clear();
    m_index.reset();
    m_indexed_count = 0;
    m_name_bits = 0;
    m_shape = 0;
    return true;
}

ScopeRef ScopeFrame::new_scope_with_normalized_local(std::string_view name, Value value)
{
    return new_scope_with_normalized_local_from(name, value);
}

ScopeRef ScopeFrame::new_scope_with_normalized_local_from(std::string_view name, Value& value)
{
    FramePool& pool = t_pool;
    ScopeFrame* frame;
    if (pool.single_count > 0) {
        frame = pool.single[--pool.single_count];
        frame->m_refs = 1;
        // A frame that kept this name kept its bit: it never held a second slot.
        NamedSlot& slot = frame->m_slots[0];
        if (!names::same_bytes(slot.name, name)) {
            slot.name.assign(name);
            slot.declared_by = 0;
            frame->m_name_bits = name_bit(name);
            frame->m_shape = 0;
        }
    } else {
        frame = acquire();
        frame->m_slots.emplace_back(name, false);
        frame->m_name_bits = name_bit(name);
    }
    NamedSlot& slot = frame->m_slots[0];
    // bound_value's rule, by a swap: a move into a returned value costs about 25 instructions a call.
    if (value.is(ValueKind::Array)) [[unlikely]]
        slot.value = array_collection_object(std::move(value));
    else
        slot.value.swap(value);
    return ScopeRef(frame);
}

uint64_t ScopeFrame::new_shape()
{
    static std::atomic<uint64_t> s_next { 1 };
    return s_next.fetch_add(1, std::memory_order_relaxed);
}

ScopeRef ScopeFrame::new_indexed_scope(std::span<std::string_view const> names, uint64_t bits, uint64_t shape)
{
    // The pool's frames are all indexed slots holding void: one of this size that kept these
    // names is ready as it is, bits and all. The rest is out of line, so that this check saves
    // no registers it does not use.
    FramePool& pool = t_pool;
    if (pool.named_count > 0) [[likely]] {
        ScopeFrame* frame = pool.named[pool.named_count - 1];
        size_t count = names.size();
        size_t held = frame->m_slots.size();
        // A frame with more slots held the body's own locals after these names: they go, and the
        // body declares them again.
        if (held >= count) [[likely]] {
            NamedSlot const* slots = frame->m_slots.data();
            size_t i = shape != 0 && frame->m_shape == shape ? count : 0;
            while (i < count && names::same_bytes(slots[i].name, names[i]))
                ++i;
            if (i == count) [[likely]] {
                frame->m_shape = shape;
                --pool.named_count;
                frame->m_refs = 1;
                if (held != count)
                    frame->drop_declared_locals(count, bits);
                return ScopeRef(frame);
            }
        }
    }
    // A member's lambda, so that it reaches the frame's insides without a declaration of its own.
    auto renamed_frame = [](std::span<std::string_view const> names, uint64_t bits, uint64_t shape) __attribute__((noinline)) -> ScopeRef {
        FramePool& pool = t_pool;
        ScopeFrame* frame;
        if (pool.named_count > 0) {
            frame = pool.named[--pool.named_count];
            frame->m_refs = 1;
            frame->m_slots.resize(names.size());
        } else {
            frame = acquire();
            frame->m_slots.resize(names.size());
        }
        bool renamed = false;
        for (size_t i = 0; i < names.size(); ++i) {
            NamedSlot& slot = frame->m_slots[i];
            if (!names::same_bytes(slot.name, names[i])) {
                slot.name.assign(names[i]);
                slot.declared_by = 0;
                renamed = true;
            }
            slot.indexed = true;
        }
        // A pooled frame that kept these very names kept their bits too; the bits of a frame that
        // held more names before are more, which is harmless.
        if (renamed || frame->m_indexed_count != names.size())
            frame->m_name_bits = bits;
        frame->m_indexed_count = uint32_t(names.size());
        frame->m_shape = shape;
        return ScopeRef(frame);
    };
    return renamed_frame(names, bits, shape);
}

bool ScopeFrame::drop_body_locals(size_t kept, uint64_t& kept_bits)
{
    size_t size = m_slots.size();
    if (size <= kept || m_indexed_count != size - kept)
        return false;
    NamedSlot const* slots = m_slots.data();
    for (size_t i = kept; i < size; ++i) {
        if (!slots[i].indexed || Value::is_heap_kind(slots[i].value.kind()))
            return false;
    }
    if (kept_bits == 0) [[unlikely]]
        return drop_body_locals_hashing(kept, kept_bits);
    // No slot past `kept` holds a box, so they go in one step, as pop_back would leave them.
    m_slots.truncate(kept);
    m_indexed_count = 0;
    m_name_bits = kept_bits;
    return true;
}

bool ScopeFrame::drop_body_locals_hashing(size_t kept, uint64_t& kept_bits)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < kept; ++i)
        bits |= name_bit(m_slots[i].name);
    kept_bits = bits;
    m_slots.truncate(kept);
    m_indexed_count = 0;
    m_name_bits = bits;
    return true;
}

// Pairs parameters with arguments by position; defaults and checks are the caller's. The
// frame is left without an index: lookups scan its few slots.
ScopeRef ScopeFrame::new_scope_with_simple_params(std::span<ast::Param const> params, std::vector<EvaluatedArg> args)
{
    ScopeRef frame = new_scope();
    size_t count = std::min(params.size(), args.size());
    frame->m_slots.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        frame->m_slots.emplace_back(params[i].key.get(params[i].name), false).value = bound_value(std::move(args[i].value));
        frame->m_name_bits |= name_bit(frame->m_slots.back().name);
    }
    return frame;
}

ScopeRef ScopeFrame::new_scope_with_simple_params_from(std::span<ast::Param const> params, std::span<Value> values)
{
    ScopeRef frame = new_scope();
    size_t count = std::min(params.size(), values.size());
    frame->m_slots.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        frame->m_slots.emplace_back(params[i].key.get(params[i].name), false);
        frame->m_slots.back().value = bound_value(std::move(values[i]));
        frame->m_name_bits |= name_bit(frame->m_slots.back().name);
    }
    return frame;
}

Value ScopeFrame::bound_value(Value value)
{
    if (value.is(ValueKind::Array))
        return array_collection_object(std::move(value));
    return value;
}

std::optional<size_t> ScopeFrame::indexed_slot(std::string_view name) const
{
    if (m_index) {
        auto it = m_index->find(name);
        if (it == m_index->end())
            return std::nullopt;
        return it->second;
    }
    // Names are short: word loads compare them where a call to memcmp would cost more.
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].indexed && names::same_bytes(m_slots[i].name, name))
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> ScopeFrame::named_slot(std::string_view name) const
{
    if (m_indexed_count > 0) {
        if (auto position = indexed_slot(name))
            return position;
        // Every slot is indexed: the scan below cannot find what the index did not.
        if (m_indexed_count == m_slots.size())
            return std::nullopt;
    }
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (names::same_bytes(m_slots[i].name, name))
            return i;
    }
    return std::nullopt;
}

namespace {

// Every read and write of a slot local checks its name; names are short, so the bytes are
// compared here rather than by a library call.
bool same_slot_name(std::string const& held, std::string_view name)
{
    size_t size = held.size();
    if (size != name.size())
        return false;
    char const* a = held.data();
    char const* b = name.data();
    for (size_t i = 0; i < size; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

}

NamedSlot const* ScopeFrame::get_named_slot(size_t position, std::string_view name) const
{
    if (position < m_slots.size() && same_slot_name(m_slots[position].name, name))
        return &m_slots[position];
    return nullptr;
}

NamedSlot* ScopeFrame::get_named_slot_mut(size_t position, std::string_view name)
{
    if (position < m_slots.size() && same_slot_name(m_slots[position].name, name))
        return &m_slots[position];
    return nullptr;
}

Value const* ScopeFrame::get_normalized(NormalizedName const& name) const
{
    if (auto index = name.positional_index(); index && *index < m_positional.size())
        return &m_positional[*index];
    if (auto position = named_slot(name.text()))
        return &m_slots[*position].value;
    return nullptr;
}

Value* ScopeFrame::get_normalized_mut(NormalizedName const& name)
{
    return const_cast<Value*>(std::as_const(*this).get_normalized(name));
}

bool ScopeFrame::insert_slot(size_t position, Value value)
{
    if (position >= m_slots.size())
        return false;
    m_slots[position].value = std::move(value);
    return true;
}

void ScopeFrame::append_indexed(std::string_view name, Value value)
{
    uint32_t position = uint32_t(m_slots.size());
    // Made in place with its name: a slot moved in from a temporary costs about a third of the
    // append, and assigning into an empty name more than constructing it.
    m_slots.emplace_back(name, true).value.swap(value);
    m_name_bits |= name_bit(name);
    ++m_indexed_count;
    if (m_index) {
        m_index->emplace(std::string(name), position);
    } else if (m_indexed_count > HASH_INDEX_THRESHOLD) {
        m_index = std::make_unique<names::NameMap<uint32_t>>();
        for (uint32_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].indexed)
                m_index->emplace(m_slots[i].name, i);
        }
    }
}

bool ScopeFrame::try_insert_lowered_named_slot(size_t position, std::string_view name, Value& value)
{
    if (position < m_slots.size()) {
        if (m_slots[position].name != name)
            return false;
        m_slots[position].value = std::move(value);
        return true;
    }
    if (position != m_slots.size())
        return false;
    // Every indexed slot's name left its bit, so a name without one needs no search.
    if (m_indexed_count > 0 && may_hold(name_bit(name)) && indexed_slot(name))
        return false;
    append_indexed(name, std::move(value));
    return true;
}

void ScopeFrame::insert_named(std::string_view name, Value value)
{
    if (auto position = named_slot(name)) {
        m_slots[*position].value = std::move(value);
        return;
    }
    append_indexed(name, std::move(value));
}

void ScopeFrame::insert(std::string_view name, Value value)
{
    if (auto index = names::positional_arg_index(name); index && *index < m_positional.size()) {
        m_positional[*index] = std::move(value);
        return;
    }
    insert_named(name, std::move(value));
}

void ScopeFrame::insert_normalized(NormalizedName const& name, Value value)
{
    if (auto index = name.positional_index(); index && *index < m_positional.size()) {
        m_positional[*index] = std::move(value);
        return;
    }
    insert_named(name.text(), std::move(value));
}

void ScopeFrame::bind_positional(std::vector<Value> values) { m_positional = std::move(values); }

}
