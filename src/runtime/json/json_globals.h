// The scripts' JSON globals: json_encode and json_decode over the value-graph codec, with forms
// for durations, tags, bytes and objects, and json_serialize.
#pragma once

#include "error.h"
#include "forward.h"

#include <optional>
#include <string>
#include <string_view>

namespace tanvo::runtime::json {

bool global_serves(std::string_view normalised);
std::optional<Result<Value>> call_global(CallContext&);

bool serialize_global_serves(std::string_view normalised);
std::optional<Result<Value>> call_serialize_global(CallContext&);

// The scripts' JSON text of a value; object fields are those visible from the current context.
Result<std::string> encode_value(Runtime&, Value const&);
Result<Value> decode_value(std::string_view text);

}
