// The value graph: object graphs, with their sharing and cycles, as plain maps and back.
#pragma once

#include "error.h"
#include "forward.h"

#include <cstddef>
#include <string_view>

namespace tanvo::value_graph {

// Deepest node nesting inside the root or inside one object's fields. Both directions stop
// there, so whatever is written can be read back and neither overflows the machine stack.
// Objects do not add to it: each object is written as an entry of its own.
inline constexpr size_t MAX_DEPTH = 1000;

// Object fields under this prefix hold secrets (passwords, keys): rendering skips them as hidden
// fields, and no serialized form carries them.
inline constexpr std::string_view SECRET_FIELD_PREFIX = "__tanvo_secret_";

// The graph map of a value; fails for void, captures, continuations, regexps, eacher handlers
// and non-finite decimals anywhere inside it.
Result<Value> serialize(Value const& value);

// Rebuilds a value from a graph map. Accepts any value and reports the first malformation;
// never returns a partly rebuilt value.
Result<Value> deserialize(Value const& graph);

}
