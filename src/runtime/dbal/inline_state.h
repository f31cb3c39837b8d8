// The inline context of one interpreter state: the running requests and results, the last
// result and the named ones. A result map is one Map value that every holder shares.
#pragma once

#include "db/request.h"
#include "runtime/state.h"
#include "runtime/topics.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tanvo {

struct InlineState : TopicState {
    static constexpr Topic slot = Topic::Inline;

    std::vector<db::InlineRequest> requests;  // innermost last
    std::vector<Value> results;               // innermost last
    std::optional<Value> last_result;
    std::map<std::string, Value, std::less<>> named_results;  // names compare byte for byte
    std::vector<Value> rows;                  // the rows of the running record loops

    // The top of the result stack, else the last result, else null.
    Value const* current_result() const
    {
        if (!results.empty())
            return &results.back();
        return last_result ? &*last_result : nullptr;
    }
};

}
