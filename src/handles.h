// Weak look-ups of live handles by their number, for code that still names a handle that way
// (a running capture, a regexp argument). A handle leaves its table when it is destroyed.
#pragma once

#include "value.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tanvo {

// Not locked: the handles kept in a table (captures, regexps) never leave the thread of the
// interpreter state that made them.
class HandleTable {
public:
    NativeHandle* find(uint64_t number) const
    {
        auto it = m_live.find(number);
        return it == m_live.end() ? nullptr : it->second;
    }
    size_t size() const { return m_live.size(); }
    std::vector<uint64_t> numbers() const
    {
        std::vector<uint64_t> out;
        out.reserve(m_live.size());
        for (auto const& entry : m_live)
            out.push_back(entry.first);
        return out;
    }

private:
    friend class TabledHandle;
    std::unordered_map<uint64_t, NativeHandle*> m_live;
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
        m_table->m_live.insert_or_assign(number, this);
    }
    ~TabledHandle() override
    {
        auto it = m_table->m_live.find(number());
        if (it != m_table->m_live.end() && it->second == this)
            m_table->m_live.erase(it);
    }

private:
    std::shared_ptr<HandleTable> m_table;
};

}
