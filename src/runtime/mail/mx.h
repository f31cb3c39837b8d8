// The mail exchanger of a domain, as connection settings.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <string_view>

namespace tanvo::mail {

Result<Value> mx_lookup(Runtime&, EvaluatedArgs args);
// The settings map for an answer of dns_lookup: the lowest preference wins, the first on a tie;
// a failed or empty answer names the domain itself.
Value mx_choice(std::string_view domain, Result<Value> const& answer);

}
