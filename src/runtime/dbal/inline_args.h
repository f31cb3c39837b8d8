// The loose argument list of `inline`: keywords, dashed names with their values, flags, maps
// and arrays of the same, and plain name and value pairs that become search fields.
#pragma once

#include "db/request.h"
#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::runtime::dbal {

// Trimmed, every leading "-" removed, ASCII A-Z lowered.
std::string normalize_inline_arg_name(std::string_view name);
bool is_search_operator_name(std::string_view normalised);

Result<void> apply_inline_args(db::InlineRequest&, EvaluatedArgs);
Result<bool> apply_inline_positional_value(db::InlineRequest&, Value const&);
Result<void> apply_inline_positional_values(db::InlineRequest&, std::span<Value const>);
bool inline_value_can_start_pair(Value const&);
Result<void> apply_inline_pair(db::InlineRequest&, std::string_view name, Value value);

Result<uint64_t> inline_non_negative_u64(Value const&, std::string_view label);
Result<uint16_t> inline_port(Value const&);
// The inline name a reader asks for, untrimmed; none when every candidate is blank.
std::optional<std::string> inline_name_arg(EvaluatedArgs);

}
