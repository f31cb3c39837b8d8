// Loop frames and the items of iterated values, for the template loops.
#include "template/loop_host.h"

#include "runtime/collections/sequences.h"
#include "runtime/state.h"


namespace tanvo::templates {

// FIXME: push and pop through the runtime's loop-frame calls once the control globals have them.
LoopFrame::LoopFrame(Runtime& rt, i128 iteration)
    : m_rt(rt)
{
    rt.loops.counts.push_back(iteration);
    rt.loops.values.push_back(Value());
    rt.loops.keys.push_back(Value());
}

LoopFrame::~LoopFrame()
{
    // Code in the body may have unwound frames of its own; never pop past empty.
    if (!m_rt.loops.counts.empty())
        m_rt.loops.counts.pop_back();
    if (!m_rt.loops.values.empty())
        m_rt.loops.values.pop_back();
    if (!m_rt.loops.keys.empty())
        m_rt.loops.keys.pop_back();
}

Result<ValueList> template_loop_items(Value value) { return builtin_iterable_items(std::move(value)); }

}
