// The operators of the language over values: equality, identity, ordering and containment, and
// the binary and unary operators. Pure functions: no interpreter state, no output, no script code.
// Their errors carry only a message; the evaluator attaches the position.
#pragma once

#include "error.h"
#include "operators.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo {

// One call never builds a result beyond these: a longer repetition or range fails instead.
constexpr uint64_t MAX_RESULT_ELEMENTS = uint64_t(1) << 31;
constexpr uint64_t MAX_RESULT_BYTES = uint64_t(1) << 30;
// What one item of a list result costs at least: a value's slot, and a text's slot and box.
constexpr uint64_t VALUE_ITEM_BYTES = 24;
constexpr uint64_t TEXT_ITEM_BYTES = 24 + 64;

// Whether a list of `count` items passes either bound; asked before the list is built.
constexpr bool list_result_too_large(uint64_t count, uint64_t item_bytes = VALUE_ITEM_BYTES)
{
    return count >= MAX_RESULT_ELEMENTS || count > MAX_RESULT_BYTES / item_bytes;
}

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

// ==== Equality, identity, ordering, containment (eval_compare.cpp) ====

// Same kind (the two integer kinds excepted) and the same contents; objects by identity, so a
// self-containing object graph compares without following its cycle. Nesting depth costs heap,
// not stack.
bool structurally_equal(Value const&, Value const&);
inline bool operator==(Value const& a, Value const& b) { return structurally_equal(a, b); }

// "==": structural equality widened by void = null, integer = integral decimal,
// text = boolean by emptiness and string = tag.
bool values_equal(Value const&, Value const&);
bool integer_decimal_equal(BigInt const&, double);
// "===": the same type name and structurally equal.
bool values_identical(Value const&, Value const&);

// Total and never failing: numeric where it can be, by timestamp for dates, bytewise for texts
// of one kind, and by rendered text as the last resort. NaN compares equal to everything.
Ordering compare_order(Value const& left, Value const& right);
using OrderingTest = bool (*)(Ordering);
Value compare(Value left, Value right, OrderingTest test);

// ">>": the container's kind decides what "contains" means.
bool contains(Value const& container, Value const& sought);
// The name entry of a map that stands for a pair ("name"/"value" or "first"/"second"); points
// into the map, nullptr when the value is no such map.
Value const* pair_name_value(Value const&);

// ==== Binary and unary operators (eval.cpp) ====

// The text overloads are for callers that hold no parsed operator; an unknown text fails.
Result<Value> binary_op(BinaryOperator, Value left, Value right);
Result<Value> binary_op(std::string_view op, Value left, Value right);
Result<Value> unary_op(UnaryOperator, Value operand);
Result<Value> unary_op(std::string_view op, Value operand);

// Steps of the operators that other built-ins reuse.
Result<Value> date_with_offset(DateValue const&, BigInt const& seconds);
Result<Value> date_with_i128_offset(DateValue const&, i128 seconds);
Result<Value> date_with_duration(DateValue const&, DurationValue const&, int64_t factor);
// The text `count` times; none when the result would pass MAX_RESULT_BYTES.
std::optional<std::string> repeated_text(std::string_view text, uint64_t count);
Result<Value> repeat_string(std::string_view text, BigInt const& count);
Result<Value> repeat_string_i128(std::string_view text, i128 count);
Result<Value> range(Value const& from, Value const& to);
// Truncated, with the dividend's sign; -2^127 % -1 is 0. The divisor must not be zero.
i128 remainder(i128 dividend, i128 divisor);

}
