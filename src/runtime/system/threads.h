// split_thread and its pipes: a worker's shape, run at once on the calling thread.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo {

// An end of a pipe; `queue` is the queue object both ends share, void for a pipe with none.
Value thread_pipe_object(uint64_t id, std::string_view mode, Value queue = Value());

// read and write on a thread_pipe object; declines other receivers and other member names.
std::optional<Result<Value>> call_thread_pipe_member(Value const& receiver, std::string_view normalised,
    EvaluatedArgs args);

// Keeps a `handle` block met inside a running split_thread block, to run after that block;
// false when none runs.
bool defer_to_thread_block(Runtime&, uint64_t capture);

}
