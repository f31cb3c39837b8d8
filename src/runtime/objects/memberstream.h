// Memberstream objects: a target value bound to a member name, invoked later like a method.
// A void target stands for the global function of that name.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo {

struct Builtin;

namespace runtime::memberstream {

Value memberstream_value(Value target, std::string method);
Result<std::pair<Value, std::string>> memberstream_parts(ObjectValue const&);

}

Result<Value> call_memberstream_constructor(std::vector<EvaluatedArg> const& args);
// The router's stage for memberstream objects: name, method, receiver, target and invoke;
// declines every other receiver and member. The key is the normalised member name.
std::optional<Result<Value>> call_memberstream_member(Runtime&, Value const& receiver, std::string_view key,
    std::vector<EvaluatedArg> const& args, std::optional<Value> const& block);

std::span<Builtin const> memberstream_globals();

}
