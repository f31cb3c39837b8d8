// Integer and truth evaluators that answer small expressions without building values, or
// decline so that the general evaluator runs the same expression.
#pragma once

#include "error.h"
#include "forward.h"
#include "operators.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tanvo {

class ScopeFrame;

namespace ast {
class Expr;
struct Call;
struct TargetCall;
struct Variable;
}

// Off when the environment says TANVO_FAST_PATHS=0 (or "off", "false", "no"); read once.
bool fast_paths_enabled_by_environment();
// `fast_paths_on` lives in state.h, beside the fields it reads.

// The value a plain read of the variable finds, without copying it; null when nothing holds it.
Value const* read_variable_in_place(Runtime const&, ast::Variable const&);
// The same where the innermost frame's slots missed it: `#1` to `#9`, a round's count or a
// capture's argument, asked of the innermost frame's positional values first, as the search asks.
Value const* read_variable_past_innermost(Runtime const&, ast::Variable const&);

// `integer_arithmetic` for operands that do not both fit in 64 bits.
std::optional<i128> wide_integer_arithmetic(BinaryOperator op, i128 left, i128 right);

// Whether an integer fits in 64 bits, as most do: `out` then holds it.
[[gnu::always_inline]] inline bool fits_64(i128 value, int64_t& out)
{
    out = int64_t(value);
    return value == i128(out);
}

[[gnu::always_inline]] inline bool fits_64(i128 value)
{
    int64_t narrow;
    return fits_64(value, narrow);
}

// `left op right` for an arithmetic op, truncating toward zero; nothing on overflow, on a zero
// divisor and for any other operator.
[[gnu::always_inline]] inline std::optional<i128> integer_arithmetic(BinaryOperator op, i128 left, i128 right)
{
    // Most operands fit in 64 bits, where the machine's own instructions cannot overflow the
    // 128-bit result and the divisions need no library call.
    int64_t a, b;
    if (!fits_64(left, a) || !fits_64(right, b))
        return wide_integer_arithmetic(op, left, right);
    switch (op) {
    case BinaryOperator::Add: return i128(a) + b;
    case BinaryOperator::Subtract: return i128(a) - b;
    case BinaryOperator::Multiply: return i128(a) * b;
    case BinaryOperator::Divide:
    case BinaryOperator::Remainder:
        if (b == 0)
            return std::nullopt;
        if (b == -1)  // INT64_MIN / -1 leaves 64 bits
            return op == BinaryOperator::Divide ? -i128(a) : i128(0);
        return op == BinaryOperator::Divide ? i128(a / b) : i128(a % b);
    default: return std::nullopt;
    }
}

// Whether the call is the bare word `loop_count` as written, whoever answers it.
bool is_loop_count_word(ast::Call const&);
// The innermost loop's count for a bare `loop_count` that no script method takes; else nothing.
std::optional<i128> eval_loop_count_call(Runtime const&, ast::Call const&);
// Whether a script method named loop_count exists; cached per method generation.
bool loop_count_defined_by_script(Runtime const&);

// Answers only when every value met already is an integer that fits in 128 bits.
std::optional<i128> eval_plain_i128_expr(Runtime const&, ast::Expr const&);
// The same, except that a literal or a variable standing alone is converted as `as_integer` does.
std::optional<i128> eval_i128_expr(Runtime const&, ast::Expr const&);
// An integer or boolean result of `left op right` over plain integers; fails only on a zero
// divisor, as the general operator does.
Result<std::optional<Value>> eval_plain_integer_binary_value(Runtime const&, BinaryOperator op,
    ast::Expr const& left, ast::Expr const& right);
std::optional<bool> eval_plain_truthy_expr(Runtime const&, ast::Expr const&);
// Negations of what `eval_plain_truthy_expr` declines, and the truth of an element of a
// collection held in a variable (`#a->get(i)`, `#a->at(i)`).
Result<std::optional<bool>> eval_truthy_past_plain(Runtime&, ast::Expr const&);
// Inline, so that a condition the plain evaluator answers costs one call.
inline Result<std::optional<bool>> eval_hot_truthy_expr(Runtime& rt, ast::Expr const& expr)
{
    if (auto answer = eval_plain_truthy_expr(rt, expr))
        return answer;
    return eval_truthy_past_plain(rt, expr);
}

// < > <= >= == !=: the comparisons that only an operator method, and so the mark it sets, can
// hide; a script may define the identity tests without setting it. Always inline: the hot runs
// that ask it are large enough for the compiler to call it out of line otherwise.
[[gnu::always_inline]] constexpr bool is_ordering_or_equality(BinaryOperator op)
{
    return is_integer_comparison(op) && op != BinaryOperator::Identical && op != BinaryOperator::NotIdentical;
}

// For an op that is_integer_comparison.
template<typename Integer>
[[gnu::always_inline]] inline bool integer_comparison(BinaryOperator op, Integer left, Integer right)
{
    switch (op) {
    case BinaryOperator::Less: return left < right;
    case BinaryOperator::Greater: return left > right;
    case BinaryOperator::LessOrEqual: return left <= right;
    case BinaryOperator::GreaterOrEqual: return left >= right;
    case BinaryOperator::Equal:
    case BinaryOperator::Identical: return left == right;
    default: return left != right;
    }
}

// `a op b` in 64 bits; false where the 128-bit arithmetic or the general operator decides.
// `TestDivisor` false: the caller knows the divisor is neither 0 nor -1.
template<bool TestDivisor = true>
[[gnu::always_inline]] inline bool narrow_arithmetic(BinaryOperator op, int64_t a, int64_t b, int64_t& out)
{
    // The usual one first: no walk of the operator's cases.
    if (op == BinaryOperator::Add) [[likely]]
        return !__builtin_add_overflow(a, b, &out);
    switch (op) {
    case BinaryOperator::Subtract: return !__builtin_sub_overflow(a, b, &out);
    case BinaryOperator::Multiply: return !__builtin_mul_overflow(a, b, &out);
    case BinaryOperator::Divide:
        if (TestDivisor && (b == 0 || (b == -1 && a == INT64_MIN)))
            return false;
        out = a / b;
        return true;
    case BinaryOperator::Remainder:
        if (TestDivisor && (b == 0 || (b == -1 && a == INT64_MIN)))
            return false;
        out = a % b;
        return true;
    default: return false;
    }
}

[[gnu::always_inline]] inline bool narrow_arithmetic_by(BinaryOperator op, int64_t a, int64_t b, int64_t& out)
{
    return narrow_arithmetic<false>(op, a, b, out);
}

// Whether the operator is an integer operator that no script method redefines.
bool integer_binary_operator_unshadowed(Runtime const&, BinaryOperator op);
// Whether evaluating the expression early can change nothing.
bool hot_member_expr_side_effect_free(ast::Expr const&);

}
