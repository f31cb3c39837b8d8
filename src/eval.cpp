// The binary and unary operators: arithmetic with exact integers, date shifts, concatenation,
// repetition and ranges; comparisons route to eval_compare.cpp.
#include "eval.h"

#include "runtime/dates/time_helpers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tanvo {

// Evaluates an operator on operands that are already computed. binary_op answers two small
// integers at once where it can, and otherwise picks a helper by operator; the arithmetic helpers
// try particular pairs of operand kinds first and fall back to decimal arithmetic last. Integers
// move from 128 bits to BigInt when a result overflows, and the sizes of repeated texts and ranges
// are tested before their memory is taken. Failures come back as errors in the Result, except
// here, where an empty optional means that the repeated text would be too large.
std::optional<std::string> repeated_text(std::string_view text, uint64_t count)
{
    if (count == 0 || text.empty())
        return std::string();
    // Dividing the limit avoids a product that could wrap for a huge count; the early return above
    // has already ruled out a zero size.
    if (count > MAX_RESULT_BYTES / text.size())
        return std::nullopt;
    size_t total = text.size() * count;
    std::string out;
    out.reserve(total);
    out.append(text);
    // Doubling copies each byte once more at most; the reserve keeps the source in place.
    while (out.size() <= total / 2)
        out.append(out.data(), out.size());
    // The rest is a whole number of copies, so it can be taken from the front. For "abc" times 5
    // the total is 15: the loop grows the text from 3 to 6 to 12 bytes, and the last 3 come from
    // here.
    out.append(out.data(), total - out.size());
    return out;
}

namespace {

// This value has no positive counterpart in i128, so negation and division by -1 must test for it
// before they run.
constexpr i128 I128_MIN = static_cast<i128>(u128(1) << 127);

TanvoError requires_numbers(BinaryOperator op)
{
    return TanvoError("operator `" + std::string(binary_operator_text(op)) + "` requires numbers");
}

TanvoError date_offset_out_of_range() { return TanvoError("date duration offset is out of range"); }

// Gives small and big integers one form, so that mixed pairs can share the BigInt path. Callers
// test is_integer first, because any kind but SmallInteger is read as a big integer.
BigInt big_reading(Value const& integer)
{
    return integer.is(ValueKind::SmallInteger) ? BigInt::from_i128(integer.small_integer()) : integer.big_integer();
}

BigInt big_apply(BinaryOperator op, BigInt const& a, BigInt const& b)
{
    switch (op) {
    case BinaryOperator::Add: return a + b;
    case BinaryOperator::Subtract: return a - b;
    // Multiply is the only other operator that callers pass.
    default: return a * b;
    }
}

// An integer holds at most 2^33 bits (1 GiB), so one operation cannot exhaust memory.
constexpr uint64_t MAX_INTEGER_BITS = MAX_RESULT_BYTES * 8;

Result<BigInt> big_apply_bounded(BinaryOperator op, BigInt const& a, BigInt const& b)
{
    // An upper bound on the result's length, found before any work is done. A product needs at
    // most the sum of both lengths (7 * 3 = 21 takes 5 bits, from 3 + 2), a sum or difference at
    // most one bit more than the longer operand (7 + 7 = 14 takes 4). The cast widens the addition
    // itself to 64 bits.
    uint64_t bits = op == BinaryOperator::Multiply ? uint64_t(a.bit_length()) + b.bit_length()
                                                   : std::max(a.bit_length(), b.bit_length()) + 1;
    if (bits > MAX_INTEGER_BITS) [[unlikely]]
        return TanvoError("operator `" + std::string(binary_operator_text(op)) + "` integer result is too large");
    return big_apply(op, a, b);
}

double decimal_apply(BinaryOperator op, double a, double b)
{
    switch (op) {
    case BinaryOperator::Add: return a + b;
    case BinaryOperator::Subtract: return a - b;
    case BinaryOperator::Multiply: return a * b;
    case BinaryOperator::Divide: return a / b;
    // Remainder lands here. fmod gives the result the sign of the dividend, so 5.5 and -2 leave
    // 1.5. A zero divisor raises no error on this decimal path.
    default: return std::fmod(a, b);
    }
}

// The last resort of arithmetic and divide: an operand without a decimal reading, on either side,
// ends in the error that names the operator.
Result<Value> decimal_arithmetic(BinaryOperator op, Value const& left, Value const& right)
{
    auto a = as_decimal(left);
    if (!a)
        return requires_numbers(op);
    auto b = as_decimal(right);
    if (!b)
        return requires_numbers(op);
    return Value::decimal(decimal_apply(op, *a, *b));
}

// "+", "-" and "*" once the operator's own rows have not matched.
Result<Value> arithmetic(BinaryOperator op, Value const& left, Value const& right)
{
    if (left.is(ValueKind::SmallInteger) && right.is(ValueKind::SmallInteger)) {
        i128 a = left.small_integer(), b = right.small_integer(), result;
        // The builtins report overflow instead of running into the undefined behaviour of a plain
        // signed operation.
        bool overflow = op == BinaryOperator::Add ? __builtin_add_overflow(a, b, &result)
            : op == BinaryOperator::Subtract      ? __builtin_sub_overflow(a, b, &result)
                                                  : __builtin_mul_overflow(a, b, &result);
        if (!overflow) [[likely]]
            return Value::small_integer(result);
        // No size test is needed here: two 128-bit operands give at most 256 bits.
        return Value::integer(big_apply(op, BigInt::from_i128(a), BigInt::from_i128(b)));
    }
    if (left.is_integer() && right.is_integer())
        return Value::integer(TRY(big_apply_bounded(op, big_reading(left), big_reading(right))));
    // Only "*" brings two durations this far, as add and subtract answer that pair themselves. The
    // seconds are multiplied as integers under the same size limit, so 2 and 3 seconds give 6.
    if (left.is(ValueKind::Duration) && right.is(ValueKind::Duration))
        return Value::duration(runtime::duration_of_seconds(
            TRY(big_apply_bounded(op, left.duration().seconds, right.duration().seconds))));
    return decimal_arithmetic(op, left, right);
}

// "/" and "%": integers divide exactly and refuse a zero divisor; anything else is decimal.
Result<Value> divide(BinaryOperator op, Value const& left, Value const& right)
{
    bool quotient = op == BinaryOperator::Divide;
    auto by_zero = [&] {
        return TanvoError(quotient ? "operator `/` cannot divide by zero" : "operator `%` cannot divide by zero");
    };
    if (left.is(ValueKind::SmallInteger) && right.is(ValueKind::SmallInteger)) {
        i128 a = left.small_integer(), b = right.small_integer();
        // This test must precede both branches below, since neither the remainder helper nor the
        // native division checks for zero.
        if (b == 0)
            return by_zero();
        if (!quotient)
            return Value::small_integer(remainder(a, b));
        // -2^127 / -1 is the one quotient that leaves 128 bits.
        if (a == I128_MIN && b == -1)
            return Value::integer(-BigInt::from_i128(a));
        // Native division truncates toward zero: -7 / 2 is -3, and the matching remainder is -1,
        // so quotient times divisor plus remainder gives the dividend back.
        return Value::small_integer(a / b);
    }
    // At least one operand is big by now, so both are widened and the zero test is repeated on the
    // BigInt form.
    if (left.is_integer() && right.is_integer()) {
        BigInt a = big_reading(left), b = big_reading(right);
        if (b.is_zero())
            return by_zero();
        return Value::integer(quotient ? a / b : a % b);
    }
    return decimal_arithmetic(op, left, right);
}

Value concatenate(Value left, Value const& right)
{
    // The left operand is ours: its buffer is extended in place unless another value shares it.
    if (left.is(ValueKind::String)) {
        std::string& text = left.text_mut();
        if (right.is_text())
            text.append(right.text());
        else
            render_into(text, right);
        return left;
    }
    // A text of another kind gives up its buffer, and anything else is rendered first; either way
    // the result is a String.
    std::string text = left.is_text() ? std::move(left.text_mut()) : render(left);
    if (right.is_text())
        text.append(right.text());
    else
        render_into(text, right);
    return Value::string(std::move(text));
}

Result<Value> add(Value left, Value right)
{
    // Date and duration pairs come first, in either operand order. A pair without a row breaks out
    // to the text test and then to plain arithmetic, so a date plus a text is a concatenation and
    // 1 + "2" gives "12".
    switch (left.kind()) {
    case ValueKind::SmallInteger:
        if (right.is(ValueKind::Date))
            return date_with_i128_offset(right.date(), left.small_integer());
        if (right.is(ValueKind::Duration))
            return Value::duration(runtime::plus_seconds(right.duration(), BigInt::from_i128(left.small_integer())));
        break;
    case ValueKind::Integer:
        if (right.is(ValueKind::Date))
            return date_with_offset(right.date(), left.big_integer());
        if (right.is(ValueKind::Duration))
            return Value::duration(runtime::plus_seconds(right.duration(), left.big_integer()));
        break;
    case ValueKind::Date:
        if (right.is(ValueKind::SmallInteger))
            return date_with_i128_offset(left.date(), right.small_integer());
        if (right.is(ValueKind::Integer))
            return date_with_offset(left.date(), right.big_integer());
        if (right.is(ValueKind::Duration))
            return date_with_duration(left.date(), right.duration(), 1);
        break;
    case ValueKind::Duration:
        if (right.is_integer())
            return Value::duration(runtime::plus_seconds(left.duration(), big_reading(right)));
        if (right.is(ValueKind::Date))
            return date_with_duration(right.date(), left.duration(), 1);
        if (right.is(ValueKind::Duration))
            return Value::duration(runtime::plus(left.duration(), right.duration()));
        break;
    default:
        break;
    }
    if (left.is_text() || right.is_text()) {
        // A rendered operand is bounded by rendering itself.
        if (left.is_text() && right.is_text() && left.text().size() + right.text().size() > MAX_RESULT_BYTES)
            return TanvoError("operator `+` concatenation result is too large");
        // Moving left hands its buffer on, which lets concatenate extend it rather than start a
        // new one.
        return concatenate(std::move(left), right);
    }
    return arithmetic(BinaryOperator::Add, left, right);
}

Result<Value> subtract(Value const& left, Value const& right)
{
    // Unlike in add, the order of operands matters: dates and durations have rows only on the
    // left, and a number minus a date falls through to arithmetic.
    if (left.is(ValueKind::Date)) {
        auto const& date = left.date();
        switch (right.kind()) {
        case ValueKind::SmallInteger:
            // -(-2^127) has no 128-bit form; it is far beyond any date offset anyway.
            if (right.small_integer() == I128_MIN)
                return date_offset_out_of_range();
            return date_with_i128_offset(date, -right.small_integer());
        // BigInt has no lower limit, so this negation needs no test like the one above.
        case ValueKind::Integer: return date_with_offset(date, -right.big_integer());
        case ValueKind::Date: return Value::duration(runtime::duration_between(right.date(), date));
        // The factor -1 applies the duration backwards, so the range check in date_with_duration
        // serves both directions.
        case ValueKind::Duration: return date_with_duration(date, right.duration(), -1);
        default: break;
        }
    }
    if (left.is(ValueKind::Duration)) {
        // Widening to BigInt before the negation makes -2^127 an ordinary case here.
        if (right.is_integer())
            return Value::duration(runtime::plus_seconds(left.duration(), -big_reading(right)));
        if (right.is(ValueKind::Duration))
            return Value::duration(runtime::plus(left.duration(), runtime::negated(right.duration())));
    }
    return arithmetic(BinaryOperator::Subtract, left, right);
}

Result<Value> multiply(Value const& left, Value const& right)
{
    // Text and count may stand in either order: "ab" * 3 and 3 * "ab" both give "ababab". Two
    // texts, or a text and a decimal, match no row and go on to arithmetic.
    if (right.is_text()) {
        if (left.is(ValueKind::SmallInteger))
            return repeat_string_i128(right.text(), left.small_integer());
        if (left.is(ValueKind::Integer))
            return repeat_string(right.text(), left.big_integer());
    }
    if (left.is_text()) {
        if (right.is(ValueKind::SmallInteger))
            return repeat_string_i128(left.text(), right.small_integer());
        if (right.is(ValueKind::Integer))
            return repeat_string(left.text(), right.big_integer());
    }
    return arithmetic(BinaryOperator::Multiply, left, right);
}

// Both repeat_string forms end here once the count fits in 64 unsigned bits; the size of the
// result is judged separately, by repeated_text.
Result<Value> repeat(std::string_view text, uint64_t count)
{
    auto out = repeated_text(text, count);
    if (!out)
        return TanvoError("operator `*` string repeat result is too large");
    return Value::string(std::move(*out));
}

// The common case, answered without touching anything but the two numbers; nothing when the
// result needs more than 128 bits or the operator is not one of these.
std::optional<Value> small_integer_op(BinaryOperator op, i128 a, i128 b)
{
    i128 result;
    switch (op) {
    case BinaryOperator::Add:
        // An empty answer sends binary_op on to arithmetic, which repeats the operation with
        // BigInt: 2^127 - 1 plus 1 takes that way.
        if (__builtin_add_overflow(a, b, &result))
            return std::nullopt;
        return Value::small_integer(result);
    case BinaryOperator::Subtract:
        if (__builtin_sub_overflow(a, b, &result))
            return std::nullopt;
        return Value::small_integer(result);
    case BinaryOperator::Multiply:
        if (__builtin_mul_overflow(a, b, &result))
            return std::nullopt;
        return Value::small_integer(result);
    case BinaryOperator::Equal:
    // Two small integers are identical exactly when they are equal, so both operators share one
    // test.
    case BinaryOperator::Identical: return Value::boolean(a == b);
    case BinaryOperator::NotEqual:
    case BinaryOperator::NotIdentical: return Value::boolean(a != b);
    case BinaryOperator::Less: return Value::boolean(a < b);
    case BinaryOperator::LessOrEqual: return Value::boolean(a <= b);
    case BinaryOperator::Greater: return Value::boolean(a > b);
    case BinaryOperator::GreaterOrEqual: return Value::boolean(a >= b);
    // Division and remainder are left out because they can fail, and an optional could not carry
    // their error.
    default: return std::nullopt;
    }
}

// compare takes one of these as its test, so the four ordering operators differ only in the
// predicate they pass.
bool is_less(Ordering o) { return o == Ordering::Less; }
bool is_less_or_equal(Ordering o) { return o != Ordering::Greater; }
bool is_greater(Ordering o) { return o == Ordering::Greater; }
bool is_greater_or_equal(Ordering o) { return o != Ordering::Less; }

}

// ==== Binary operators ====

Result<Value> binary_op(BinaryOperator op, Value left, Value right)
{
    // The fast path only reads the two numbers, so when it has no answer the switch below starts
    // from untouched operands.
    if (left.is(ValueKind::SmallInteger) && right.is(ValueKind::SmallInteger)) [[likely]] {
        if (auto result = small_integer_op(op, left.small_integer(), right.small_integer()))
            return std::move(*result);
    }
    switch (op) {
    case BinaryOperator::Identical: return Value::boolean(values_identical(left, right));
    case BinaryOperator::NotIdentical: return Value::boolean(!values_identical(left, right));
    case BinaryOperator::Equal: return Value::boolean(values_equal(left, right));
    case BinaryOperator::NotEqual: return Value::boolean(!values_equal(left, right));
    case BinaryOperator::Contains: return Value::boolean(contains(left, right));
    case BinaryOperator::NotContains: return Value::boolean(!contains(left, right));
    case BinaryOperator::Less: return compare(std::move(left), std::move(right), is_less);
    case BinaryOperator::LessOrEqual: return compare(std::move(left), std::move(right), is_less_or_equal);
    case BinaryOperator::Greater: return compare(std::move(left), std::move(right), is_greater);
    case BinaryOperator::GreaterOrEqual: return compare(std::move(left), std::move(right), is_greater_or_equal);
    case BinaryOperator::Range: return range(left, right);
    case BinaryOperator::Add: return add(std::move(left), std::move(right));
    case BinaryOperator::Subtract: return subtract(left, right);
    case BinaryOperator::Multiply: return multiply(left, right);
    case BinaryOperator::Divide:
    case BinaryOperator::Remainder: return divide(op, left, right);
    // Both look at their right operand only as the evaluator decides.
    case BinaryOperator::And:
    case BinaryOperator::Or: break;
    }
    // And and Or break out of the switch to here: with both operands already computed there is
    // nothing left to skip, so asking for them is an error.
    return TanvoError("unknown binary operator `" + std::string(binary_operator_text(op)) + "`");
}

// Resolves the operator's text once and hands over to the enum form. The message quotes the text
// as given, since no enumerator exists to name it.
Result<Value> binary_op(std::string_view op, Value left, Value right)
{
    auto resolved = binary_operator(op);
    if (!resolved)
        return TanvoError("unknown binary operator `" + std::string(op) + "`");
    return binary_op(*resolved, std::move(left), std::move(right));
}

// The divisor must not be 0, which divide has already checked. The result takes the sign of the
// dividend: -7 and 3 leave -1.
i128 remainder(i128 dividend, i128 divisor)
{
    // The hardware traps on -2^127 % -1, whose remainder is 0 like every division by -1.
    if (divisor == -1)
        return 0;
    return dividend % divisor;
}

Result<Value> date_with_offset(DateValue const& date, BigInt const& seconds)
{
    // to_i64 is exact only after this test. A larger offset could not be applied in any case, as
    // the shared helper refuses offsets outside 64 bits.
    if (!seconds.fits_i64())
        return date_offset_out_of_range();
    return date_with_i128_offset(date, seconds.to_i64());
}

Result<Value> date_with_i128_offset(DateValue const& date, i128 seconds)
{
    i128 moved = i128(date.timestamp) + seconds;
    // The offset must fit in 64 bits by itself, not just the sum: 2^63 seconds added to timestamp
    // -1 would land on 2^63 - 1, yet it is refused, as date_with_offset does for a BigInt.
    if (seconds < INT64_MIN || seconds > INT64_MAX || moved < INT64_MIN || moved > INT64_MAX)
        return date_offset_out_of_range();
    return Value::date(runtime::with_timestamp(date, static_cast<int64_t>(moved)));
}

Result<Value> date_with_duration(DateValue const& date, DurationValue const& duration, int64_t factor)
{
    // The operators pass a factor of 1 to add the duration and -1 to subtract it; an empty result
    // means that the date cannot be reached.
    auto moved = runtime::add_duration(date, duration, factor);
    if (!moved)
        return date_offset_out_of_range();
    return Value::date(std::move(*moved));
}

Result<Value> repeat_string(std::string_view text, BigInt const& count)
{
    // Leaves 0 to 2^64 - 1. The upper half of that range does not fit in a signed 64-bit number,
    // which is why the conversion below goes through i128.
    if (count.sign() < 0 || count.bit_length() > 64)
        return TanvoError("operator `*` string repeat count is out of range");
    return repeat(text, static_cast<uint64_t>(count.to_i128()));
}

Result<Value> repeat_string_i128(std::string_view text, i128 count)
{
    // The same limits as for a BigInt count. They apply before the text is looked at, so even an
    // empty text refuses a count of -1.
    if (count < 0 || count >= (i128(1) << 64))
        return TanvoError("operator `*` string repeat count is out of range");
    return repeat(text, static_cast<uint64_t>(count));
}

Result<Value> range(Value const& from, Value const& to)
{
    auto first = as_integer(from);
    // The second endpoint is read only when the first is an integer; either failure leaves last
    // empty and gives the same error.
    auto last = first ? as_integer(to) : std::nullopt;
    if (!first || !last)
        return TanvoError("operator `..` requires integer endpoints");
    bool descending = *last < *first;
    // The distance of two 128-bit numbers always fits in 128 unsigned bits.
    u128 span = descending ? u128(*first) - u128(*last) : u128(*last) - u128(*first);
    // The element test must come first: for a span of 2^128 - 1 the addition would wrap to 0 and
    // slip under the byte limit.
    if (span >= MAX_RESULT_ELEMENTS || (span + 1) * sizeof(Value) > MAX_RESULT_BYTES)
        return TanvoError("operator `..` range is too large");
    // Both endpoints belong to the range, so 5..1 has a span of 4 and five elements, and equal
    // endpoints give one.
    size_t count = static_cast<size_t>(span) + 1;
    ValueList items;
    items.reserve(count);
    i128 step = descending ? -1 : 1;
    i128 current = *first;
    items.push_back(Value::small_integer(current));
    // Stepping only between elements keeps a range that ends at a 128-bit limit from overflowing.
    for (size_t i = 1; i < count; ++i) {
        current += step;
        items.push_back(Value::small_integer(current));
    }
    return Value::array(std::move(items));
}

// ==== Unary operators ====

Result<Value> unary_op(UnaryOperator op, Value operand)
{
    switch (op) {
    case UnaryOperator::Not:
        // Works on truthiness, so it accepts an operand of any kind and cannot fail.
        return Value::boolean(!operand.is_truthy());
    case UnaryOperator::Plus:
        // Plus changes nothing, but it still refuses kinds that have no sign to keep.
        if (operand.is_number() || operand.is(ValueKind::Duration))
            return operand;
        return TanvoError("unary + is not defined for " + std::string(operand.type_name()));
    case UnaryOperator::Minus:
        switch (operand.kind()) {
        case ValueKind::SmallInteger:
            // The result, 2^127, is one past the largest i128, so it is negated as a BigInt.
            if (operand.small_integer() == I128_MIN)
                return Value::integer(-BigInt::from_i128(I128_MIN));
            return Value::small_integer(-operand.small_integer());
        case ValueKind::Integer: return Value::integer(-operand.big_integer());
        case ValueKind::Decimal: return Value::decimal(-operand.decimal());
        case ValueKind::Duration: return Value::duration(runtime::negated(operand.duration()));
        default: return TanvoError("unary - is not defined for " + std::string(operand.type_name()));
        }
    }
    return TanvoError("unknown unary operator");
}

// The text form, with the same split as for binary operators: resolve first, then delegate with
// the operand moved along.
Result<Value> unary_op(std::string_view op, Value operand)
{
    auto resolved = unary_operator(op);
    if (!resolved)
        return TanvoError("unknown unary operator `" + std::string(op) + "`");
    return unary_op(*resolved, std::move(operand));
}

}
