// The cryptographic globals: their family table and their link in the router's chain.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string_view>

namespace tanvo {

std::span<Builtin const> crypto_globals();

bool crypto_handler_serves(std::string_view normalised);
// Declines every name outside the family's table.
std::optional<Result<Value>> call_crypto_global(CallContext&);

}
