// The value constructors that a call answers on the spot: collections, map, pair, array,
// string, the numbers, boolean and the math rounding names.
#pragma once

#include "evaluated_arg.h"
#include "forward.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo {

// Nothing for any other name, and for a math name while a type of that name exists.
std::optional<Value> construct_builtin_value(Runtime&, std::string_view normalised, std::vector<EvaluatedArg>& args);

}
