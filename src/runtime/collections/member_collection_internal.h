// What the files of the collection member family share: the operations, the call record and
// the small list helpers.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"
#include "value_items.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tanvo::runtime::collection {

#define TANVO_ENUMERATE_COLLECTION_OPS(M) \
    M(Get, "get")                         \
    M(First, "first")                     \
    M(Second, "second")                   \
    M(Name, "name")                       \
    M(ValueOf, "value")                   \
    M(Last, "last")                       \
    M(Keys, "keys")                       \
    M(Values, "values")                   \
    M(EachPair, "eachPair")               \
    M(ContainsKey, "containsKey")         \
    M(FindIndex, "findIndex")             \
    M(GroupKey, "groupKey")               \
    M(GroupCount, "groupCount")           \
    M(GroupValues, "groupValues")         \
    M(Join, "join")                       \
    M(Set, "set")                         \
    M(Insert, "insert")                   \
    M(InsertFirst, "insertFirst")         \
    M(InsertFrom, "insertFrom")           \
    M(Merge, "merge")                     \
    M(Remove, "remove")                   \
    M(RemoveAll, "removeAll")             \
    M(Pop, "pop")                         \
    M(Shift, "shift")                     \
    M(AppendChar, "appendChar")           \
    M(Sort, "sort")                       \
    M(Reverse, "reverse")                 \
    M(Skip, "skip")                       \
    M(Min, "min")                         \
    M(Max, "max")                         \
    M(Sum, "sum")                         \
    M(Average, "average")                 \
    M(Union, "union")                     \
    M(Intersect, "intersect")             \
    M(Difference, "difference")

enum class Op : uint8_t {
#define M(op, message) op,
    TANVO_ENUMERATE_COLLECTION_OPS(M)
#undef M
};

// One member call: the receiver is the call's own value, changed in place by the mutators.
struct Call {
    Runtime& runtime;
    Value receiver;
    std::string_view name;          // normalised
    std::string_view display_name;  // as written
    EvaluatedArgs args;
    Op op;

    Value const* arg(size_t index) const { return index < args.size() ? &args[index].value : nullptr; }
    bool any_named() const;
};

// "<message name> is not defined for <kind>".
TanvoError not_defined(Call const&);

// Each answers the operations of its own file.
Result<Value> call_reading(Call&);
Result<Value> call_storing(Call&);
Result<Value> call_removing(Call&);
Result<Value> call_ordering(Call&);

// ==== List helpers ====

// A position argument read as an integer: index p - 1, position 1 and below the first. Inline:
// every element read asks it.
inline size_t index_from_position(i128 position)
{
    // Most positions are loop counts, which fit a word.
    if (int64_t narrow = int64_t(position); narrow == position)
        return narrow < 2 ? 0 : size_t(narrow - 1);
    if (position < 2)
        return 0;
    u128 index = static_cast<u128>(position - 1);
    return index > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(index);
}
// The key text of a map argument: a text's own, bytes read as UTF-8, anything else rendered.
std::string key_text(Value const&);
// The items of any value that the sequence adapter reads, or its error.
Result<ValueList> sequence_values(Runtime&, Value);

}
