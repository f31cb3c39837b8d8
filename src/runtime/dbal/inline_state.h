// The results of the running inline database blocks, innermost last.
#pragma once

#include "runtime/state.h"
#include "runtime/topics.h"

#include <vector>

namespace tanvo {

struct InlineState : TopicState {
    static constexpr Topic slot = Topic::Inline;

    std::vector<ValueMap> results;
};

}
