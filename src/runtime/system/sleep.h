// The sleep module's handler in the router's chain.
#pragma once

#include "error.h"
#include "forward.h"

#include <optional>
#include <string_view>

namespace tanvo {

bool sleep_handler_serves(std::string_view normalised);
// Declines every name but the three sleep spellings.
std::optional<Result<Value>> call_sleep_global(CallContext&);

}
