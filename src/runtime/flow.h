// The outcome of one evaluation step; an evaluated call argument comes with it.
#pragma once

#include "evaluated_arg.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tanvo {

enum class FlowKind : uint8_t {
    Normal,
    Return,
    Yield,
    CallYield,   // a yield raised inside a nested call, delivered when that call returns
    YieldHome,
    ReturnHome,
    LoopAbort,
    LoopContinue,
};

class Flow {
public:
    Flow() = default;
    static Flow normal(Value value = {}) { return Flow(FlowKind::Normal, std::move(value)); }
    static Flow signal(FlowKind kind, Value value = {})
    {
        return Flow(kind, kind >= FlowKind::LoopAbort ? Value() : std::move(value));
    }

    FlowKind kind() const { return m_kind; }
    bool is_normal() const { return m_kind == FlowKind::Normal; }
    bool is_signal() const { return m_kind != FlowKind::Normal; }
    // Return to ReturnHome carry a value; the loop signals carry none.
    bool carries_value() const { return m_kind >= FlowKind::Return && m_kind <= FlowKind::ReturnHome; }

    Value const& value() const { return m_value; }
    Value& value() { return m_value; }
    // The loop signals always carry void.
    Value release_value() { return std::move(m_value); }
    // In place of rebuilding the flow around its own value: a call ends the return that ended
    // its body, and a return statement raises its operand's value.
    void end_signal() { m_kind = FlowKind::Normal; }
    void raise_return()
    {
        if (m_kind >= FlowKind::LoopAbort)
            m_value = Value();
        m_kind = FlowKind::Return;
    }

private:
    Flow(FlowKind kind, Value value) : m_value(std::move(value)), m_kind(kind) {}
    Value m_value;
    FlowKind m_kind = FlowKind::Normal;
};

}
