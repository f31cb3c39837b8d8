// Weak look-ups of live handles by their number, for code that still names a handle that way
// (a running capture, a regexp argument). A handle leaves its table when it is destroyed.
#pragma once

#include "value.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tanvo {

// Not locked: the handles kept in a table (captures, regexps) never leave the thread of the
// interpreter state that made them. Open addressing, so a handle costs no allocation of its own;
// numbers are never reused within a table, so a number that outlived its handle finds nothing.
class HandleTable {
public:
    NativeHandle* find(uint64_t number) const
    {
        if (!m_size)
            return nullptr;
        for (size_t i = home(number);; i = (i + 1) & m_mask) {
            Slot const& slot = m_slots[i];
            if (!slot.handle || slot.number == number)
                return slot.handle;
        }
    }
    size_t size() const { return m_size; }
    // Newest (highest) first: the order a state's end lets go of them in.
    std::vector<uint64_t> numbers() const;

private:
    friend class TabledHandle;
    struct Slot {
        uint64_t number = 0;
        NativeHandle* handle = nullptr;  // none: free
    };

    // Fibonacci hashing spreads consecutive numbers over the whole table.
    size_t home(uint64_t number) const { return size_t((number * 0x9E3779B97F4A7C15ull) >> m_shift); }
    void insert(uint64_t number, NativeHandle*);
    void erase(uint64_t number, NativeHandle const*);
    void resize(size_t capacity);

    std::unique_ptr<Slot[]> m_slots;
    size_t m_mask = 0;
    unsigned m_shift = 63;
    size_t m_size = 0;
};

// A capture's number that keeps the capture alive, where a state holds a block for later (a
// handler, a hook, a suspended loop). Reads as the number, so code that runs it is unchanged.
class HeldCapture {
public:
    HeldCapture() = default;
    explicit HeldCapture(Value capture) : m_capture(std::move(capture)) {}
    // Only the number, holding nothing: for tables of cases.
    HeldCapture(uint64_t number) : m_capture(number ? Value::capture(number) : Value()) {}
    operator uint64_t() const { return m_capture.is_void() ? 0 : m_capture.number(); }
    Value const& value() const { return m_capture; }

private:
    Value m_capture;
};

// A handle listed in a table while it lives. It shares the table, so a handle that outlives its
// state (a value returned to the host) still leaves a live table.
class TabledHandle : public NativeHandle {
public:
    TabledHandle(std::string_view type_name, uint64_t number, std::shared_ptr<HandleTable> table)
        : NativeHandle(type_name, number)
        , m_table(std::move(table))
    {
        m_table->insert(number, this);
    }
    ~TabledHandle() override { m_table->erase(number(), this); }

private:
    std::shared_ptr<HandleTable> m_table;
};

}
