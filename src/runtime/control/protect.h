// protect, handle and fail: the parts that other built-ins share.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>

namespace tanvo {

struct ProtectHandler;

// A handler without filters matches; with filters, only an error map whose type equals the
// type filter (ASCII case ignored) and whose message contains the message filter.
bool handler_matches_error(ProtectHandler const&, std::optional<Value> const& error);
// The error that `fail` raises: from a map, else from -code, -msg, -type and the positional
// code and message; "failure" and -9945 when they are missing.
TanvoError error_from_fail_args(EvaluatedArgs args);

std::span<Builtin const> protect_globals();

}
