// Captures: the registry of blocks, their invocation with both return policies, and the
// running capture as scripts ask for it.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string_view>

namespace tanvo {

// The map that `currentcapture` gives outside a running capture: the called-name keys when a
// name is given, the four file keys when a path is given.
Value current_capture_context_value(std::optional<std::string_view> called_name,
    std::optional<std::string_view> source_path);

std::span<Builtin const> capture_globals();

}
