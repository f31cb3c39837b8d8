// The inline context of one interpreter state: the running requests and results, the last
// result and the named ones. A result map is one Map value that every holder shares.
#pragma once

#include "db/request.h"
#include "runtime/state.h"
#include "runtime/topics.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tanvo {

// The row keys of one record loop by their ASCII-folded form, made on the first name that misses
// its exact key: a folded name that meets one key over all rows answers with a single lookup.
struct FoldedColumns {
    std::unordered_map<std::string, std::string> unique;  // folded name -> the only key
    std::unordered_map<std::string, bool> ambiguous;      // folded names spelt more than one way
};

struct RecordLoop {
    Value rows;  // the loop's own count on the rows list, read where it lies
    std::unique_ptr<FoldedColumns> folded;
};

struct InlineState : TopicState {
    static constexpr Topic slot = Topic::Inline;

    std::vector<db::InlineRequest> requests;  // innermost last
    std::vector<Value> results;               // innermost last
    std::optional<Value> last_result;
    std::map<std::string, Value, std::less<>> named_results;  // names compare byte for byte
    std::vector<Value> rows;                  // the rows of the running record loops
    std::vector<RecordLoop> record_loops;     // one per running record loop, beside `rows`

    // The top of the result stack, else the last result, else null.
    Value const* current_result() const
    {
        if (!results.empty())
            return &results.back();
        return last_result ? &*last_result : nullptr;
    }
};

}
