// The serialization XML format: one element per value kind inside <serialization version="1">.
#pragma once

#include "error.h"
#include "forward.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tanvo::runtime::serialization {

// Deeper values are refused rather than overflowing the stack.
inline constexpr size_t MAX_SERIALIZATION_DEPTH = 1000;

// The whole document as a String value.
Result<Value> serialize_to_xml_value(Runtime&, Value const&);
// `&`, `<`, `>` and `"` as references, nothing else.
void append_escaped(std::string& out, std::string_view text);

}
