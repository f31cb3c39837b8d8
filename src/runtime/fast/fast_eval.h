// Integer and truth evaluators that answer small expressions without building values, or
// decline so that the general evaluator runs the same expression.
#pragma once

#include "error.h"
#include "forward.h"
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

// `integer_arithmetic` for operands that do not both fit in 64 bits.
std::optional<i128> wide_integer_arithmetic(char op, i128 left, i128 right);

// `left op right` for op one of + - * / %, truncating toward zero; nothing on overflow, on a
// zero divisor and for any other operator.
inline std::optional<i128> integer_arithmetic(char op, i128 left, i128 right)
{
    // Most operands fit in 64 bits, where the machine's own instructions cannot overflow the
    // 128-bit result and the divisions need no library call.
    if (left != i128(int64_t(left)) || right != i128(int64_t(right)))
        return wide_integer_arithmetic(op, left, right);
    int64_t a = int64_t(left), b = int64_t(right);
    switch (op) {
    case '+': return i128(a) + b;
    case '-': return i128(a) - b;
    case '*': return i128(a) * b;
    case '/':
    case '%':
        if (b == 0)
            return std::nullopt;
        if (b == -1)  // INT64_MIN / -1 leaves 64 bits
            return op == '/' ? -i128(a) : i128(0);
        return op == '/' ? i128(a / b) : i128(a % b);
    }
    return std::nullopt;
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
Result<std::optional<Value>> eval_plain_integer_binary_value(Runtime const&, std::string_view op,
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

// The integer operators of the fast evaluators, by their written form.
enum class IntegerOp : uint8_t { None, Add, Sub, Mul, Div, Rem, Lt, Gt, Le, Ge, Eq, Ne };

inline IntegerOp integer_op_of(std::string_view op)
{
    switch (op.size()) {
    case 1:
        switch (op[0]) {
        case '+': return IntegerOp::Add;
        case '-': return IntegerOp::Sub;
        case '*': return IntegerOp::Mul;
        case '/': return IntegerOp::Div;
        case '%': return IntegerOp::Rem;
        case '<': return IntegerOp::Lt;
        case '>': return IntegerOp::Gt;
        }
        return IntegerOp::None;
    case 2:
        if (op == "<=")
            return IntegerOp::Le;
        if (op == ">=")
            return IntegerOp::Ge;
        if (op == "==")
            return IntegerOp::Eq;
        if (op == "!=")
            return IntegerOp::Ne;
        return IntegerOp::None;
    case 3:
        if (op == "===")
            return IntegerOp::Eq;
        if (op == "!==")
            return IntegerOp::Ne;
        return IntegerOp::None;
    }
    return IntegerOp::None;
}

inline bool is_arithmetic(IntegerOp op) { return op >= IntegerOp::Add && op <= IntegerOp::Rem; }
inline bool is_comparison(IntegerOp op) { return op >= IntegerOp::Lt; }

// The character `integer_arithmetic` and `narrow_arithmetic` take; 0 for a comparison.
inline char arithmetic_char(IntegerOp op)
{
    switch (op) {
    case IntegerOp::Add: return '+';
    case IntegerOp::Sub: return '-';
    case IntegerOp::Mul: return '*';
    case IntegerOp::Div: return '/';
    case IntegerOp::Rem: return '%';
    default: return 0;
    }
}

template<typename Integer>
[[gnu::always_inline]] inline bool integer_comparison(IntegerOp op, Integer left, Integer right)
{
    switch (op) {
    case IntegerOp::Lt: return left < right;
    case IntegerOp::Gt: return left > right;
    case IntegerOp::Le: return left <= right;
    case IntegerOp::Ge: return left >= right;
    case IntegerOp::Eq: return left == right;
    default: return left != right;
    }
}

// `a op b` in 64 bits; false where the 128-bit arithmetic or the general operator decides.
[[gnu::always_inline]] inline bool narrow_arithmetic(char op, int64_t a, int64_t b, int64_t& out)
{
    switch (op) {
    case '+': return !__builtin_add_overflow(a, b, &out);
    case '-': return !__builtin_sub_overflow(a, b, &out);
    case '*': return !__builtin_mul_overflow(a, b, &out);
    case '/':
    case '%':
        if (b == 0 || (b == -1 && a == INT64_MIN))
            return false;
        out = op == '/' ? a / b : a % b;
        return true;
    }
    return false;
}

// An integer expression flattened once for a loop that evaluates it many times. It answers what
// `eval_plain_i128_expr` answers while `still_valid` holds: no script operator member, no global
// method and no step budget appeared since it was compiled.
class IntegerProgram {
public:
    // Locals with numbered slots in `frame` are read from their slot without a name check while
    // `frame` is the innermost frame; the caller holds `frame` for as long as it runs the program.
    // Null `frame` reads every variable as a plain read does.
    static std::optional<IntegerProgram> compile(Runtime const&, ast::Expr const&, ScopeFrame* frame);
    bool still_valid(Runtime const&) const;
    // Nothing once it is no longer valid.
    std::optional<i128> run(Runtime const&) const;

private:
    // `ArithmeticConstant` takes its right operand from the step, the common `x % 7`.
    enum class StepKind : uint8_t { Constant, Slot, Variable, LoopCount, Size, Negate, Arithmetic, ArithmeticConstant };
    struct Step {
        StepKind kind;
        char op = 0;
        uint32_t slot = 0;
        ast::Variable const* variable = nullptr;
        int64_t constant = 0;
        ast::TargetCall const* size = nullptr;
    };
    bool add(Runtime const&, ast::Expr const&, int depth);
    // False when a value or a result leaves 64 bits, or a divisor is zero: the expression
    // itself decides then.
    bool run_narrow(Runtime const&, int64_t& result) const;

    std::vector<Step> m_steps;
    ast::Expr const* m_expr = nullptr;
    ScopeFrame* m_frame = nullptr;
    uint64_t m_generation = 0;
};

// Whether the operator is an integer operator that no script method redefines.
bool integer_binary_operator_unshadowed(Runtime const&, std::string_view op);
// Whether evaluating the expression early can change nothing.
bool hot_member_expr_side_effect_free(ast::Expr const&);

}
