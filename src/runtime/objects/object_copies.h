// Deep copies of values, the map view of objects with its cycle check, and tie.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tanvo {

// Copies of objects already made, by the original's identity, so sharing and cycles survive.
using CopiedObjects = std::unordered_map<void const*, ObjectValue>;

// Every field of every object is copied, hidden and private ones too.
Result<Value> deep_copy_value(Value const&, CopiedObjects&);

// The fields the current context may see: no hidden ones, and declared data members only
// where their access allows. A collection object shows its items under their 1-based positions.
std::vector<std::pair<std::string, Value>> accessible_object_field_pairs(Runtime&, ObjectValue const&);

// The accessible fields as a map; fails when a value below them leads back to an object on its
// own path. The values stay shared with the object.
Result<Value> object_as_map(Runtime&, ObjectValue const&);

// Array items one level deep, a pair per map entry and per accessible object field, nothing
// for void and null, and any other value as itself.
Value tie_args_to_array(Runtime&, EvaluatedArgs);

}
