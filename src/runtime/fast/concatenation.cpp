#include "runtime/fast/concatenation.h"

#include "eval.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/fast/joined_key.h"
#include "runtime/state.h"

#include <cstring>

namespace tanvo {

using namespace ast;
using joined_keys::copy_short;
using joined_keys::decimal_digits;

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

// Any key but the lean one, out of line: the reading and rendering it may need cost that one no
// saved registers.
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

// The same where the local is found past its slot (a round's `#1`, an enclosing body's local).
[[gnu::noinline]] bool joined_key_of_read(Runtime const& rt, Binary const& binary, Variable const& variable,
    Literal const* prefix, JoinedKey& key)
{
    Value const* value = read_variable_past_innermost(rt, variable);
    if (!value || !value->is(ValueKind::SmallInteger))
        return joined_key_of_local(value, prefix, key);
    return integer_joined_key(rt, binary, prefix, prefix->value.text(), value->small_integer(), key);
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

bool quick_text_join_into(Runtime const& rt, Value const& left, Value const& right, Value& out)
{
    if (rt.registry.has_operator_members || !fast_paths_on(rt)) [[unlikely]]
        return false;
    char chars[JoinedKey::SHORT];
    std::string const& head = left.text();
    // A short join of an integer is made whole in `chars` with one store, which the copy below
    // reads at once; digits laid out a pair at a time would keep its loads waiting.
    if (std::string_view whole; right.is(ValueKind::SmallInteger) && right.small_integer() == i128(int64_t(right.small_integer()))
        && joined_keys::short_key_in_one_store(head, int64_t(right.small_integer()), chars, whole)) {
        joined_keys::write_over(out.text_mut(), whole);
        return true;
    }
    std::string_view suffix;
    if (!rendered_briefly(right, chars, suffix))
        return false;
    size_t size = head.size() + suffix.size();
    if (size > JoinedKey::SHORT || head.size() > 16 || size == 0)
        return false;
    // Neither side is `out`, which its register holds alone: a text no longer than the one it
    // holds is written over it where it lies, with no call.
    std::string& text = out.text_mut();
    if (size <= text.size()) {
        char* at = text.data();
        copy_short(at, head.data(), head.size());
        if (suffix.size() <= 16)
            copy_short(at + head.size(), suffix.data(), suffix.size());
        else
            std::memcpy(at + head.size(), suffix.data(), suffix.size());
        text.resize(size);
        return true;
    }
    text.assign(laid_out(head, suffix, chars));
    return true;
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
