// The script-visible form of an error (a map with fixed keys), the current error of a state,
// and the conversions between maps and TanvoError.
#pragma once

#include "error.h"
#include "forward.h"
#include "value.h"

#include <optional>
#include <string_view>

namespace tanvo {

// as_string, code (when known), column and line (when not 0), message and type.
Value error_to_value(TanvoError const&);
// The current error while none has happened: "No error", code 0, an empty type.
Value empty_error_value();
// Reads message (else msg), type, code, line and column by exact key; as_string is ignored.
TanvoError error_map_to_error(ValueMap const& entries);
// A map as above; any other value gives an error with its rendering as the message.
TanvoError error_value_to_error(Value const&);
// Sets one key (a non-map target first becomes the empty error value) and rebuilds
// as_string as "<code>: <message>".
void set_error_value_field(Value& target, std::string_view key, Value value);

// The handled error's entry when a protect handler runs, else the current error's; void.
Value current_error_field_value(Runtime const&, std::string_view key);
void reset_current_error(Runtime&);
void set_current_error_field(Runtime&, std::string_view key, Value value);
// Assignment to error_code or error_msg (and their one-word forms) changes the current error;
// false when the caller should assign an ordinary variable instead.
bool assign_error_global(Runtime&, std::string_view normalized_name, Value const& value);
// The entry of the innermost running inline result, when there is one.
std::optional<Value> inline_result_error_value(Runtime const&, std::string_view key);

}
