// The database globals: `inline`, `inline_context` and the readers of the current result.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <string_view>

namespace tanvo::runtime::dbal {

// Every name that begins with "db" or "inline", and the readers' names.
bool handles_global(std::string_view normalised);
// Final for every name handles_global claims: a claimed name without a row is unknown.
std::optional<Result<Value>> call_global(CallContext&);

}
