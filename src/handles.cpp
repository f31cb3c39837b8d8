// The handle table's open addressing: linear probing, and deletion that moves later entries of a
// run back, so no tombstones build up however many handles come and go.
#include "handles.h"

#include <algorithm>
#include <bit>

namespace tanvo {

namespace {

constexpr size_t FIRST_CAPACITY = 16;
// Smaller tables keep their room: a table that fills and empties with each collection would
// otherwise allocate twice a round, and a large block makes malloc sort its small free ones.
constexpr size_t KEPT_CAPACITY = 4096;

}

std::vector<uint64_t> HandleTable::numbers() const
{
    std::vector<uint64_t> out;
    out.reserve(m_size);
    for (size_t i = 0; m_size && i <= m_mask; ++i) {
        if (m_slots[i].handle)
            out.push_back(m_slots[i].number);
    }
    std::sort(out.begin(), out.end(), [](uint64_t a, uint64_t b) { return a > b; });
    return out;
}

void HandleTable::resize(size_t capacity)
{
    std::unique_ptr<Slot[]> old = std::move(m_slots);
    size_t old_capacity = old ? m_mask + 1 : 0;
    m_slots = std::make_unique<Slot[]>(capacity);
    m_mask = capacity - 1;
    m_shift = unsigned(64 - std::countr_zero(capacity));
    for (size_t i = 0; i < old_capacity; ++i) {
        if (!old[i].handle)
            continue;
        size_t j = home(old[i].number);
        while (m_slots[j].handle)
            j = (j + 1) & m_mask;
        m_slots[j] = old[i];
    }
}

// A number met again takes the later handle, as a map's assignment would.
void HandleTable::insert(uint64_t number, NativeHandle* handle)
{
    // At most half full, so runs stay short.
    if (!m_slots || (m_size + 1) * 2 > m_mask + 1)
        resize(m_slots ? (m_mask + 1) * 2 : FIRST_CAPACITY);
    size_t i = home(number);
    while (m_slots[i].handle && m_slots[i].number != number)
        i = (i + 1) & m_mask;
    if (!m_slots[i].handle)
        ++m_size;
    m_slots[i] = { number, handle };
}

// Only while the number still names this handle: a later one of the same number stays.
void HandleTable::erase(uint64_t number, NativeHandle const* handle)
{
    if (!m_size)
        return;
    size_t i = home(number);
    while (m_slots[i].handle && m_slots[i].number != number)
        i = (i + 1) & m_mask;
    if (m_slots[i].handle != handle)
        return;
    // Each later entry of the run whose home is not between the hole and itself moves back into
    // the hole, so every entry stays reachable from its home without a gap.
    for (size_t j = (i + 1) & m_mask; m_slots[j].handle; j = (j + 1) & m_mask) {
        size_t k = home(m_slots[j].number);
        bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays)
            continue;
        m_slots[i] = m_slots[j];
        i = j;
    }
    m_slots[i] = Slot();
    --m_size;
    // A table that held many handles once gives most of its room back.
    if (m_mask + 1 > KEPT_CAPACITY && m_size * 8 < m_mask + 1)
        resize((m_mask + 1) / 2);
}

}
