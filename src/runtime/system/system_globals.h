// What the router needs of the system globals beyond their table.
#pragma once

#include "forward.h"

#include <optional>
#include <string_view>

namespace tanvo {

// A name of the curlopt_ family that no built-in took answers itself in capitals.
std::optional<Value> curl_option_name(std::string_view normalised);

}
