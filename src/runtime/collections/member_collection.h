// The collection member family: reading, storing, inserting, removing, ordering, set and
// aggregate members of arrays, maps, objects seen as field tables and, for some names, texts.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <string_view>
#include <vector>

namespace tanvo::runtime {

// The names arrive normalised. The family declines only the names that an earlier family takes
// for that receiver (bytes, dates, the string family's removeall), so the order of asking does
// not change an answer; every call it accepts ends in a value or an error.
bool collection_member_builtin_applies(Value const& receiver, std::string_view name);
// The receiver is taken over: a member that changes an array or a map changes this value and
// answers it. `display_name` is the name as written.
Result<Value> call_collection_member_builtin(Runtime&, Value receiver, std::string_view name,
    std::string_view display_name, EvaluatedArgs);
std::vector<std::string_view> collection_member_builtin_names();
// Runs a storing or removing member on the collection where it lies: the change stays in
// `target` and the member's own answer is given (what it removed, or the changed collection).
// An error leaves `target` as it was.
Result<Value> call_collection_mutator(Runtime&, Value& target, std::string_view name, EvaluatedArgs);
// The store of array `set`: position 1 or below is the first item, and a position past the end
// first fills the list with nulls. An error leaves `items` as it was.
Result<void> array_set_element(std::vector<Value>& items, i128 position, Value value);

}
