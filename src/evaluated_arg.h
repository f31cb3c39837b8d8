// One evaluated call argument, as built-ins and the value-level helpers receive it.
#pragma once

#include "value.h"

#include <optional>
#include <span>
#include <string>

namespace tanvo {

struct EvaluatedArg {
    Value value;
    std::optional<std::string> name;  // the keyword name, normalised; empty for a positional argument
};

using EvaluatedArgs = std::span<EvaluatedArg const>;

}
