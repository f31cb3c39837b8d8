// The one sorting routine behind the sort members: natural order, a selector's keys, or a
// comparator that the script supplies.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

namespace tanvo::runtime {

// Positional arguments only: the first invokable one is the comparator, the first other one the
// selector (a member name, or the identity marker). The first error of a selector or comparator
// call ends the sort. The sort is stable and ends after O(n log n) comparisons whatever the
// comparator answers; each selector key is computed once.
Result<Value> sort_array_values(Runtime&, ValueList items, EvaluatedArgs args);
// The same for items that stay where they are: the sorted copy is built in one pass.
Result<Value> sort_shared_array_values(Runtime&, ValueList const& items, EvaluatedArgs args);

// The marker that stands for the item itself where a selector is expected.
Value identity_value();
bool is_identity_value(Value const&);
// Captures, continuations, each-handlers and memberstream objects.
bool is_invokable_sort_callable(Value const&);

}
