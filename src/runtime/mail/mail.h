// The email module's entries: its link in the global router's chain, the members of its
// objects, and the delivery of mail still queued when an interpreter state ends.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo::mail {

bool global_serves(std::string_view normalised);
std::optional<Result<Value>> call_global(CallContext&);
std::optional<Result<Value>> call_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

// Sends every message still queued in the state, as an immediate send would; failures are
// logged as warnings. The queue is empty afterwards.
void deliver_queued(Runtime&);

}
