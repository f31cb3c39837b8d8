#include "runtime/fast/concatenation.h"

#include "eval.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/state.h"

#include <cstring>

namespace tanvo {

using namespace ast;

namespace {

// Integer arithmetic runs nothing and leaves nothing behind; a zero divisor declines, and the
// general path then raises the error at its position. Out of line, so that the reads below stay
// small enough to inline.
[[gnu::noinline]] Value const* quiet_integer_binary(Runtime const& rt, Binary const& binary, Value& count)
{
    // A text or a call with arguments on the left is no integer operand.
    Expr const& left = binary.left->unwrapped();
    auto const* literal = left.get_if<Literal>();
    auto const* call = left.get_if<Call>();
    if ((literal && !literal->value.is_integer()) || (call && !call->args.empty()))
        return nullptr;
    if (!integer_binary_operator_unshadowed(rt, binary.op))
        return nullptr;
    auto answer = eval_plain_integer_binary_value(rt, binary.op, *binary.left, *binary.right);
    if (answer.is_error() || !answer.value())
        return nullptr;
    count = std::move(*answer.value());
    return &count;
}

[[gnu::always_inline]] inline Value const* quiet_operand(Runtime const& rt, Expr const& operand, Value& count)
{
    Expr const& node = operand.unwrapped();
    switch (node.kind()) {
    case ExprKind::Literal: return &node.as<Literal>().value;
    case ExprKind::Variable: {
        auto const& variable = node.as<Variable>();
        return variable.scope == VarScope::Local ? read_variable_in_place_inline(rt, variable) : nullptr;
    }
    case ExprKind::Binary: return quiet_integer_binary(rt, node.as<Binary>(), count);
    case ExprKind::Call:
        if (auto answer = eval_loop_count_call(rt, node.as<Call>())) {
            count = Value::small_integer(*answer);
            return &count;
        }
        return nullptr;
    default: return nullptr;
    }
}

}

Value const* quiet_operand_value(Runtime const& rt, Expr const& operand, Value& scratch)
{
    return quiet_operand(rt, operand, scratch);
}

namespace {

// The decimal digits of n, as to_chars writes them, laid out two at a time back from the end of
// `digits`: a key's number is short, and to_chars first counts its digits.
[[gnu::always_inline]] inline std::string_view decimal_digits(int64_t n, char (&digits)[24])
{
    static constexpr char PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    char* end = digits + sizeof digits;
    char* at = end;
    uint64_t rest = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    while (rest >= 100) {
        at -= 2;
        std::memcpy(at, PAIRS + (rest % 100) * 2, 2);
        rest /= 100;
    }
    if (rest >= 10) {
        at -= 2;
        std::memcpy(at, PAIRS + rest * 2, 2);
    } else {
        *--at = char('0' + rest);
    }
    if (n < 0)
        *--at = '-';
    return std::string_view(at, size_t(end - at));
}

// The rendering of a text or a 64-bit integer, without building a string; false for anything else.
[[gnu::always_inline]] inline bool rendered_briefly(Value const& value, char (&digits)[24], std::string_view& rendering)
{
    if (value.is_text()) {
        rendering = value.text();
        return true;
    }
    if (!value.is(ValueKind::SmallInteger) || value.small_integer() != i128(int64_t(value.small_integer())))
        return false;
    rendering = decimal_digits(int64_t(value.small_integer()), digits);
    return true;
}

bool concatenation_text(Runtime const& rt, Binary const& node, Literal const* literal, std::string& text)
{
    if (rt.registry.has_operator_members)
        return false;
    Value count;
    Value const* right = quiet_operand(rt, *node.right, count);
    if (!right)
        return false;
    std::string const& prefix = literal->value.text();
    char digits[24];
    std::string_view suffix;
    if (!rendered_briefly(*right, digits, suffix)) {
        text = prefix;
        render_into(text, *right);
        return true;
    }
    size_t size = prefix.size() + suffix.size();
    // The general operator refuses it.
    if (size > MAX_RESULT_BYTES) [[unlikely]]
        return false;
    // Laid out once in one piece, so that a short result is copied straight into the string's
    // own buffer.
    if (size <= 64) {
        char joined[64];
        std::memcpy(joined, prefix.data(), prefix.size());
        std::memcpy(joined + prefix.size(), suffix.data(), suffix.size());
        text.assign(joined, size);
        return true;
    }
    text.reserve(size);
    text.append(prefix).append(suffix);
    return true;
}

}

std::optional<Value> concatenation_value(Runtime const& rt, Binary const& node, Literal const* prefix)
{
    std::string text;
    if (!concatenation_text(rt, node, prefix, text))
        return std::nullopt;
    return Value::string(std::move(text));
}

namespace {

// The operators other than the equality tests, out of line: a scan comparing characters asks
// only those, and pays for no more than they need.
[[gnu::noinline]] std::optional<Value> text_binary_other(BinaryOperator op, Value& left, Value const& right)
{
    std::string const& text = left.text();
    switch (op) {
    case BinaryOperator::Add: {
        // The general operator refuses it.
        if (right.is_text() && text.size() + right.text().size() > MAX_RESULT_BYTES) [[unlikely]]
            return std::nullopt;
        if (!left.is_shared()) {
            std::string& grown = left.text_mut();
            if (right.is_text())
                grown.append(right.text());
            else
                render_into(grown, right);
            return std::move(left);
        }
        char digits[24];
        std::string_view suffix;
        if (!rendered_briefly(right, digits, suffix)) {
            std::string joined = text;
            render_into(joined, right);
            return Value::string(std::move(joined));
        }
        return Value::string_joined(text, suffix);
    }
    case BinaryOperator::Less:
    case BinaryOperator::LessOrEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterOrEqual: {
        if (!right.is(ValueKind::String))
            return std::nullopt;
        int order = text.compare(right.text());
        bool answer = op == BinaryOperator::Less ? order < 0
            : op == BinaryOperator::LessOrEqual  ? order <= 0
            : op == BinaryOperator::Greater      ? order > 0
                                                 : order >= 0;
        return Value::boolean(answer);
    }
    default: return std::nullopt;
    }
}

}

std::optional<Value> quick_text_binary_value(Runtime const& rt, BinaryOperator op, Value& left, Value const& right)
{
    if (rt.registry.has_operator_members || !fast_paths_on(rt))
        return std::nullopt;
    if (op == BinaryOperator::Equal || op == BinaryOperator::NotEqual) {
        if (!right.is_text())
            return std::nullopt;
        return Value::boolean(left.same_text(right) == (op == BinaryOperator::Equal));
    }
    return text_binary_other(op, left, right);
}

bool eval_quick_concatenation_text(Runtime const& rt, Expr const& expr, std::string& text)
{
    auto const* binary = expr.unwrapped().get_if<Binary>();
    Literal const* literal = binary ? concatenation_prefix(*binary) : nullptr;
    return literal && quick_concatenation_text(rt, *binary, literal, text);
}

bool quick_concatenation_text(Runtime const& rt, Binary const& binary, Literal const* prefix, std::string& text)
{
    return fast_paths_on(rt) && concatenation_text(rt, binary, prefix, text);
}

}
