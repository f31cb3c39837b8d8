// The email_parse object: a received message's text, read again by each member.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <optional>
#include <string_view>

namespace tanvo::mail {

// `text` is a text value, kept as it is (a message is not copied into its object).
Value parse_object(Value text);
bool is_parse_object(ObjectValue const&);
std::optional<Result<Value>> call_parse_member(ObjectValue const&, std::string_view name, EvaluatedArgs args);

// The header members' result: the values of every header of that name, shaped by the options.
Value header_result(std::string_view text, std::string_view name, EvaluatedArgs args);
Result<Value> body_value(std::string_view text, EvaluatedArgs args);

}
