// Loop frames and the items of iterated values, for the template loops.
#include "template/loop_host.h"

#include "runtime/collections/sequences.h"
#include "runtime/control/loops.h"
#include "runtime/state.h"


namespace tanvo::templates {

LoopFrame::LoopFrame(Runtime& rt, i128 iteration)
    : m_rt(rt)
{
    push_loop_frame(rt, iteration, Value(), Value());
}

// Code in the body may have unwound frames of its own; the pop never goes past empty.
LoopFrame::~LoopFrame() { pop_loop_count(m_rt); }

Result<ValueList> template_loop_items(Value value) { return builtin_iterable_items(std::move(value)); }

}
