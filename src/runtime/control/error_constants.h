// The legacy error constants, a handler in the router's chain.
#pragma once

#include "error.h"
#include "forward.h"

#include <optional>
#include <string_view>

namespace tanvo {

// The constant's value for one of the 36 legacy names; nothing for any other name.
std::optional<Value> legacy_error_constant(std::string_view normalised);

bool legacy_error_constant_serves(std::string_view normalised);
// Answers the legacy names whatever the arguments; declines every other name.
std::optional<Result<Value>> call_legacy_error_constant(CallContext&);

}
