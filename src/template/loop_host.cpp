// Loop frames and the items of iterated values, for the template loops.
#include "template/loop_host.h"

#include "runtime/collections/sequences.h"
#include "runtime/state.h"


namespace tanvo::templates {

// FIXME: push and pop through the runtime's loop-frame calls once the control globals have them.
LoopFrame::LoopFrame(Runtime& rt, i128 iteration)
    : m_rt(rt)
{
    rt.loop_counts.push_back(iteration);
    rt.loop_values.push_back(Value());
    rt.loop_keys.push_back(Value());
}

LoopFrame::~LoopFrame()
{
    // Code in the body may have unwound frames of its own; never pop past empty.
    if (!m_rt.loop_counts.empty())
        m_rt.loop_counts.pop_back();
    if (!m_rt.loop_values.empty())
        m_rt.loop_values.pop_back();
    if (!m_rt.loop_keys.empty())
        m_rt.loop_keys.pop_back();
}

Result<ValueList> template_loop_items(Value value) { return builtin_iterable_items(std::move(value)); }

}
