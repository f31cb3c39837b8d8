// What the renders of one template source learn about its planned tags, kept with the source so
// that every later render of it, on any thread, finds each tag's form and code ready.
#pragma once

#include "template/includes.h"
#include "template/plan.h"
#include "template/scanner.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tanvo::templates {

// A square tag's block form, as analysed for one range end.
struct TagFormSlot {
    uint64_t range_end = 0;
    std::shared_ptr<SquareTagForm const> form;
};

// A code tag: its code, which of the special code forms it is, and its parsed output program.
struct TagCodeSlot {
    TagText code;
    bool include = false;
    bool iterate = false;
    TagProgram program;  // set for plain code tags only
};

// Slots are published once by compare-and-swap and never change, so a render reads them with
// one load and no lock; the loser of a race drops its copy.
template<typename Slot>
class TagSlots {
public:
    explicit TagSlots(size_t count) : m_slots(count) { }
    ~TagSlots()
    {
        for (auto& slot : m_slots)
            delete slot.load(std::memory_order_relaxed);
    }
    TagSlots(TagSlots const&) = delete;
    TagSlots& operator=(TagSlots const&) = delete;

    Slot const* find(size_t index) const
    {
        return index < m_slots.size() ? m_slots[index].load(std::memory_order_acquire) : nullptr;
    }
    Slot const* publish(size_t index, std::unique_ptr<Slot> slot)
    {
        if (index >= m_slots.size())
            return nullptr;
        Slot const* expected = nullptr;
        if (m_slots[index].compare_exchange_strong(expected, slot.get(), std::memory_order_acq_rel))
            return slot.release();
        return expected;
    }

private:
    std::vector<std::atomic<Slot const*>> m_slots;
};

struct TagProgramMemo {
    explicit TagProgramMemo(size_t tags) : forms(tags), codes(tags) { }

    std::mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, TagProgram> programs;
    TagSlots<TagFormSlot> forms;
    TagSlots<TagCodeSlot> codes;

    TagProgram find(uint64_t offset, uint64_t length)
    {
        std::lock_guard guard(lock);
        auto it = programs.find({ offset, length });
        return it == programs.end() ? nullptr : it->second;
    }

    void store(uint64_t offset, uint64_t length, TagProgram const& program)
    {
        std::lock_guard guard(lock);
        programs.insert_or_assign({ offset, length }, program);
    }
};

// The number of the tag within its source's plan, or NOT_PLANNED when it is not one of the
// plan's own tags (no slot has that number).
constexpr size_t NOT_PLANNED = SIZE_MAX;
size_t planned_tag_index(TemplateSource const&, TemplateTag const&);

// How many tag forms and code tags this thread has worked out afresh rather than found kept.
uint64_t tag_facts_worked_out();
void note_tag_facts_worked_out();

}
