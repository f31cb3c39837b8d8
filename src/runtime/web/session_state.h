// The session a script has joined: its values and the thread variables bound to them.
#pragma once

#include "runtime/state.h"
#include "runtime/topics.h"

namespace tanvo {

struct SessionState : TopicState {
    static constexpr Topic slot = Topic::Sessions;

    ValueMap values;
    // Thread variables whose assignment writes through to `values`.
    names::NameSet var_names;
    bool dirty = false;
};

}
