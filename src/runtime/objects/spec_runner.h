// The describe/it test runner: what the member router asks of expect objects.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

struct Builtin;

namespace runtime::spec {

// Texts compare byte for byte; other values by "==", else structurally when "==" fails.
bool spec_values_equal(Value const&, Value const&);

}

// The matchers null, error, errorMsg of expect objects; declines other receivers and members.
std::optional<Result<Value>> call_spec_expect_member(Runtime&, Value const& receiver, std::string_view member,
    std::vector<EvaluatedArg> const& args, std::optional<Value> const& block);

std::span<Builtin const> spec_globals();

}
