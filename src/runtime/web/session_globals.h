// The session built-ins: they work on the state's SessionState only; the servers load it before
// a page and store it after (runtime/web/sessions.h).
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tanvo {

std::span<Builtin const> session_globals();

bool session_handler_serves(std::string_view normalised);
// Declines every name outside the family's table.
std::optional<Result<Value>> call_session_global(CallContext&);

namespace sessions {

// A fresh session as the store would load it: `id` from the request's cookie, if any.
void seed_session(Runtime&, std::optional<std::string> id, ValueMap values);
// The id of the running session, made when there is none; marks the session started.
std::string const& ensure_session(Runtime&);
// "tanvo-session-", milliseconds since 1970, "-", a process-wide counter, "-", 32 random hex digits.
std::string session_default_id();
// The values with the current values of the session variables written over them.
ValueMap session_values_snapshot(Runtime const&);
void remove_session_var_binding(Runtime&, std::string_view name);

// The object of the global memory_session_driver; its one member is sessions_dump.
Value memory_session_driver_object();
std::optional<Result<Value>> call_memory_session_driver_member(Runtime&, Value const& receiver, std::string_view name);

}

}
