// The loop frame of a count alone, pushed and popped inline where a frame comes and goes every
// round: the out-of-line push_loop_count_frame and pop_loop_count cost a round about 70
// instructions more.
#pragma once

#include "runtime/state.h"

namespace tanvo {

[[gnu::always_inline]] inline void push_count_frame(Runtime& rt, i128 count)
{
    rt.loops.counts.push_back(count);
    rt.loops.values.emplace_back();
    rt.loops.keys.emplace_back();
}

// Only for a frame push_count_frame made: the three stacks hold it.
[[gnu::always_inline]] inline void pop_count_frame(Runtime& rt)
{
    rt.loops.counts.pop_back();
    rt.loops.values.pop_back();
    rt.loops.keys.pop_back();
}

}
