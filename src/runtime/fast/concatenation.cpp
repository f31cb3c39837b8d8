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
template<size_t N>
[[gnu::always_inline]] inline std::string_view decimal_digits(int64_t n, char (&digits)[N])
{
    static constexpr char PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    char* end = digits + sizeof digits;
    char* at = end;
    uint64_t wide = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    // The quotient once per pair, and in 32 bits as soon as the rest fits, which is cheaper to
    // divide.
    while (wide > UINT32_MAX) {
        uint64_t quotient = wide / 100;
        at -= 2;
        std::memcpy(at, PAIRS + (wide - quotient * 100) * 2, 2);
        wide = quotient;
    }
    auto rest = uint32_t(wide);
    while (rest >= 100) {
        uint32_t quotient = rest / 100;
        at -= 2;
        std::memcpy(at, PAIRS + (rest - quotient * 100) * 2, 2);
        rest = quotient;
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
template<size_t N>
[[gnu::always_inline]] inline bool rendered_briefly(Value const& value, char (&digits)[N], std::string_view& rendering)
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

// The right side of `'text' + x` where reading x can change nothing: `suffix` is the rendering of
// a text or a 64-bit integer (an integer's digits laid out at the end of `chars`), else `rest` is
// the value to render.
struct JoinedRight {
    std::string_view suffix;
    Value count;
    Value const* rest = nullptr;
};

[[gnu::always_inline]] inline bool joined_right(Runtime const& rt, Binary const& node, char (&chars)[JoinedKey::SHORT],
    JoinedRight& right)
{
    if (rt.registry.has_operator_members)
        return false;
    // loop_count, the usual right side of a key, read as its own instruction reads it.
    Expr const& operand = node.right->unwrapped();
    if (auto const* call = operand.get_if<Call>(); call && call->call_hint == CallHint::LoopCount && call->args.empty()) {
        auto const& known = rt.loops.count_definition;
        if (known.generation == rt.registry.method_generation && !known.defined) {
            i128 n = rt.loops.counts.empty() ? i128(0) : rt.loops.counts.back();
            if (n == i128(int64_t(n))) {
                right.suffix = decimal_digits(int64_t(n), chars);
                return true;
            }
        }
    }
    Value const* value = quiet_operand(rt, *node.right, right.count);
    if (!value)
        return false;
    if (!rendered_briefly(*value, chars, right.suffix))
        right.rest = value;
    return true;
}

// n bytes (at most 16) copied in fixed-size moves, which a short key's prefix pays less for
// than a call.
[[gnu::always_inline]] inline void copy_short(char* to, char const* from, size_t n)
{
    if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// `head` and then `tail` (which may lie at the end of `chars` already, as an integer's digits do)
// laid out in one piece at the end of `chars`; empty where they are too long for it.
[[gnu::always_inline]] inline std::string_view laid_out(std::string_view head, std::string_view tail,
    char (&chars)[JoinedKey::SHORT])
{
    size_t size = head.size() + tail.size();
    if (size > JoinedKey::SHORT || head.size() > 16)
        return {};
    char* end = chars + JoinedKey::SHORT;
    if (tail.data() != end - tail.size())
        std::memmove(end - tail.size(), tail.data(), tail.size());
    copy_short(end - size, head.data(), head.size());
    return std::string_view(end - size, size);
}

// The joined text laid out in `key`; the general operator's refusal of a text too long is a false.
[[gnu::always_inline]] inline bool joined_key_from(Literal const* literal, JoinedRight const& right, JoinedKey& key)
{
    std::string const& prefix = literal->value.text();
    if (right.rest) {
        std::string& spilled = key.spilled.emplace(prefix);
        render_into(spilled, *right.rest);
        key.text = spilled;
        return true;
    }
    size_t size = prefix.size() + right.suffix.size();
    // The general operator refuses it.
    if (size > MAX_RESULT_BYTES) [[unlikely]]
        return false;
    if (std::string_view laid = laid_out(prefix, right.suffix, key.chars); !laid.empty() || size == 0) {
        key.text = laid;
        return true;
    }
    std::string& spilled = key.spilled.emplace();
    spilled.reserve(size);
    spilled.append(prefix).append(right.suffix);
    key.text = spilled;
    return true;
}

[[gnu::always_inline]] inline bool joined_key(Runtime const& rt, Binary const& node, Literal const* literal, JoinedKey& key)
{
    JoinedRight right;
    return joined_right(rt, node, key.chars, right) && joined_key_from(literal, right, key);
}

bool concatenation_text(Runtime const& rt, Binary const& node, Literal const* literal, std::string& text)
{
    JoinedKey key;
    if (!joined_key(rt, node, literal, key))
        return false;
    if (key.spilled && !key.spilled->empty())
        text = std::move(*key.spilled);
    else
        text.assign(key.text);
    return true;
}

}

std::optional<Value> concatenation_value(Runtime const& rt, Binary const& node, Literal const* prefix)
{
    JoinedKey key;
    if (!joined_key(rt, node, prefix, key))
        return std::nullopt;
    return joined_key_value(key);
}

namespace {

// Any key but the lean one below, out of line: the reading and rendering it may need cost that
// one no saved registers.
[[gnu::noinline]] bool joined_key_at_large(Runtime const& rt, Binary const& binary, Literal const* prefix, JoinedKey& key)
{
    return joined_key(rt, binary, prefix, key);
}

// The same where the right side is a local read where it lies (null where it must be evaluated).
[[gnu::noinline]] bool joined_key_of_local(Value const* value, Literal const* prefix, JoinedKey& key)
{
    if (!value)
        return false;
    JoinedRight right;
    if (!rendered_briefly(*value, key.chars, right.suffix))
        right.rest = value;
    return joined_key_from(prefix, right, key);
}

// A 64-bit integer's key, a short prefix and the digits laid out at once.
[[gnu::always_inline]] inline bool integer_joined_key(Runtime const& rt, Binary const& binary, Literal const* prefix,
    std::string_view head, i128 n, JoinedKey& key)
{
    if (n != i128(int64_t(n)))
        return joined_key_at_large(rt, binary, prefix, key);
    std::string_view digits = decimal_digits(int64_t(n), key.chars);
    if (head.size() > 16 || head.size() + digits.size() > JoinedKey::SHORT)
        return joined_key_at_large(rt, binary, prefix, key);
    char* start = key.chars + JoinedKey::SHORT - head.size() - digits.size();
    copy_short(start, head.data(), head.size());
    key.text = std::string_view(start, head.size() + digits.size());
    return true;
}

// The same where the local is found past its slot (a round's `#1`, an enclosing body's local).
[[gnu::noinline]] bool joined_key_of_read(Runtime const& rt, Binary const& binary, Variable const& variable,
    Literal const* prefix, JoinedKey& key)
{
    Value const* value = read_variable_past_innermost(rt, variable);
    if (!value || !value->is(ValueKind::SmallInteger))
        return joined_key_of_local(value, prefix, key);
    return integer_joined_key(rt, binary, prefix, prefix->value.text(), value->small_integer(), key);
}

}

bool quick_joined_key(Runtime const& rt, Binary const& binary, Literal const* prefix, std::string_view head, JoinedKey& key)
{
    if (!fast_paths_on(rt))
        return false;
    if (rt.registry.has_operator_members)
        return joined_key_at_large(rt, binary, prefix, key);
    // loop_count or a local, the usual right sides of a key, read as joined_right reads them;
    // a short prefix and a 64-bit integer are laid out here, with no call to save registers for.
    Expr const* operand = binary.right.get();
    while (operand->kind() == ExprKind::Spanned && operand->as<Spanned>().expr)
        operand = operand->as<Spanned>().expr.get();
    i128 n;
    if (auto const* call = operand->get_if<Call>()) {
        auto const& known = rt.loops.count_definition;
        if (call->call_hint != CallHint::LoopCount || !call->args.empty() || known.generation != rt.registry.method_generation
            || known.defined)
            return joined_key_at_large(rt, binary, prefix, key);
        n = rt.loops.counts.empty() ? i128(0) : rt.loops.counts.back();
    } else if (auto const* variable = operand->get_if<Variable>(); variable && variable->scope == VarScope::Local) {
        NamedSlot const* slot = innermost_numbered_slot(rt, *variable);
        if (!slot)
            return joined_key_of_read(rt, binary, *variable, prefix, key);
        if (!slot->value.is(ValueKind::SmallInteger))
            return joined_key_of_local(&slot->value, prefix, key);
        n = slot->value.small_integer();
    } else {
        return joined_key_at_large(rt, binary, prefix, key);
    }
    return integer_joined_key(rt, binary, prefix, head, n, key);
}

bool quick_joined_key_of(Runtime const& rt, Binary const& binary, Literal const* prefix, std::string_view head, Value const& right,
    JoinedKey& key)
{
    if (!fast_paths_on(rt))
        return false;
    if (rt.registry.has_operator_members)
        return joined_key_at_large(rt, binary, prefix, key);
    if (!right.is(ValueKind::SmallInteger))
        return joined_key_of_local(&right, prefix, key);
    return integer_joined_key(rt, binary, prefix, head, right.small_integer(), key);
}

namespace {

// `text + right` as a new text, the left side left as it is.
[[gnu::always_inline]] inline Value joined_text(std::string const& text, Value const& right)
{
    char chars[JoinedKey::SHORT];
    std::string_view suffix;
    if (!rendered_briefly(right, chars, suffix)) {
        std::string joined = text;
        render_into(joined, right);
        return Value::string(std::move(joined));
    }
    if (std::string_view laid = laid_out(text, suffix, chars); !laid.empty())
        return Value::string(laid);
    return Value::string_joined(text, suffix);
}

// The general operator refuses a joined text past the size bound.
[[gnu::always_inline]] inline bool joined_too_long(std::string const& text, Value const& right)
{
    return right.is_text() && text.size() + right.text().size() > MAX_RESULT_BYTES;
}

// The operators other than the equality tests, out of line: a scan comparing characters asks
// only those, and pays for no more than they need.
[[gnu::noinline]] std::optional<Value> text_binary_other(BinaryOperator op, Value& left, Value const& right)
{
    std::string const& text = left.text();
    switch (op) {
    case BinaryOperator::Add: {
        if (joined_too_long(text, right)) [[unlikely]]
            return std::nullopt;
        if (!left.is_shared()) {
            std::string& grown = left.text_mut();
            if (right.is_text())
                grown.append(right.text());
            else
                render_into(grown, right);
            return std::move(left);
        }
        return joined_text(text, right);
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

bool quick_text_binary_into(Runtime const& rt, BinaryOperator op, Value& left, Value const& right, Value& dst)
{
    if (!left.is(ValueKind::String) || rt.registry.has_operator_members || !fast_paths_on(rt))
        return false;
    if (op == BinaryOperator::Equal || op == BinaryOperator::NotEqual) {
        if (!right.is_text())
            return false;
        bool answer = left.same_text(right) == (op == BinaryOperator::Equal);
        // A text let go runs nothing, so its register takes the answer with no turn through a
        // temporary.
        if (dst.is(ValueKind::String)) {
            dst.~Value();
            new (&dst) Value(Value::boolean(answer));
        } else if (Value::is_heap_kind(dst.kind())) {
            dst = Value::boolean(answer);
        } else {
            new (&dst) Value(Value::boolean(answer));
        }
        return true;
    }
    auto answer = text_binary_other(op, left, right);
    if (!answer)
        return false;
    dst = std::move(*answer);
    return true;
}

std::optional<Value> quick_text_join(Runtime const& rt, Value const& left, Value const& right)
{
    if (rt.registry.has_operator_members || !fast_paths_on(rt) || joined_too_long(left.text(), right)) [[unlikely]]
        return std::nullopt;
    return joined_text(left.text(), right);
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
