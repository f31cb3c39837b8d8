// split_thread and its pipes: a worker's shape, run at once on the calling thread.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo {

Value thread_pipe_object(uint64_t id, std::string_view mode);

// read and write on a thread_pipe object; declines other receivers and other member names.
std::optional<Result<Value>> call_thread_pipe_member(Runtime&, Value const& receiver, std::string_view normalised,
    EvaluatedArgs args);

}
