// The math globals, the integer bit operations and the numeric sums.
#include "runtime/numbers/numeric.h"

#include "eval.h"
#include "runtime/text/text.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tanvo::runtime {

namespace {

// A result of more bits than this would pass the one-call memory bound.
constexpr uint64_t MAX_RESULT_BITS = MAX_RESULT_BYTES * 8;

// Takes whatever comes first, even a keyword argument, whereas positional skips those that carry a
// name.
Value const* first_argument(EvaluatedArgs arguments) { return arguments.empty() ? nullptr : &arguments[0].value; }

// Counts only unnamed arguments, so for (lower = 5, 10) position 0 is 10. The result points into
// the caller's arguments and is null when there are too few.
Value const* positional(EvaluatedArgs arguments, size_t n)
{
    for (auto const& argument : arguments) {
        // The order of the test matters: n goes down only for unnamed arguments, because && stops
        // before the decrement for the others.
        if (!argument.name && n-- == 0)
            return &argument.value;
    }
    return nullptr;
}

// Names must match exactly, and the first of two equal names wins.
Value const* keyword(EvaluatedArgs arguments, std::string_view name)
{
    for (auto const& argument : arguments) {
        if (argument.name && *argument.name == name)
            return &argument.value;
    }
    return nullptr;
}

bool has_keyword(EvaluatedArgs arguments, std::string_view name) { return keyword(arguments, name) != nullptr; }

// Missing and unreadable values both count as 0, so the functions built on this return a number
// where others would report an error.
double decimal_or_zero(Value const* value)
{
    if (!value)
        return 0.0;
    return as_decimal(*value).value_or(0.0);
}

// Integers stay exact while no argument is a decimal and every one reads as an integer.
std::optional<std::vector<BigInt>> integer_readings(EvaluatedArgs arguments)
{
    // No arguments give an empty list and not nullopt, so callers that index the readings check
    // for that case first.
    std::vector<BigInt> readings;
    readings.reserve(arguments.size());
    for (auto const& argument : arguments) {
        // Decimals are refused by kind before any conversion, so 2.0 makes the whole call decimal
        // even though its value is whole.
        if (argument.value.is(ValueKind::Decimal))
            return std::nullopt;
        auto reading = as_bigint(argument.value);
        if (!reading)
            return std::nullopt;
        readings.push_back(std::move(*reading));
    }
    return readings;
}

// Supplies the name for error text. Multiplication is reported as math_mult even when the script
// called math_mul.
std::string_view fold_name(MathFold op)
{
    switch (op) {
    case MathFold::Add: return "math_add";
    case MathFold::Subtract: return "math_sub";
    case MathFold::Multiply: return "math_mult";
    case MathFold::Divide: return "math_div";
    }
    return {};
}

TanvoError divide_by_zero() { return TanvoError("math_div cannot divide by zero"); }

// Folds from the left, so subtracting 10, 2, 3 gives 5. A single reading is returned unchanged,
// also for subtraction and division. The list must not be empty, and its first entry is moved out.
Result<Value> integer_fold(MathFold op, std::vector<BigInt>& readings)
{
    BigInt total = std::move(readings[0]);
    for (size_t i = 1; i < readings.size(); ++i) {
        BigInt const& next = readings[i];
        switch (op) {
        case MathFold::Add: total = total + next; break;
        case MathFold::Subtract: total = total - next; break;
        case MathFold::Multiply: total = total * next; break;
        case MathFold::Divide:
            // The divisor is tested at each step, because any reading after the first may be zero.
            if (next.is_zero())
                return divide_by_zero();
            total = total / next;
            break;
        }
    }
    return integer_bigint(std::move(total));
}

// Used as soon as one argument is a decimal or has no integer reading, so 1 and 2.5 add up to 3.5.
// All arguments are converted before the arithmetic starts, so a value that is not numeric is
// reported ahead of a division by zero.
Result<Value> decimal_fold(MathFold op, EvaluatedArgs arguments)
{
    std::vector<double> readings;
    readings.reserve(arguments.size());
    for (auto const& argument : arguments) {
        auto reading = as_decimal(argument.value);
        if (!reading)
            return TanvoError(std::string(fold_name(op)) + " requires numeric parameters");
        readings.push_back(*reading);
    }
    double total = readings[0];
    for (size_t i = 1; i < readings.size(); ++i) {
        switch (op) {
        case MathFold::Add: total += readings[i]; break;
        case MathFold::Subtract: total -= readings[i]; break;
        case MathFold::Multiply: total *= readings[i]; break;
        case MathFold::Divide:
            // This also catches -0.0. Without the test, floating-point division would give
            // infinity or NaN instead of an error.
            if (readings[i] == 0.0)
                return divide_by_zero();
            total /= readings[i];
            break;
        }
    }
    return Value::decimal(total);
}

// Halves away from zero.
double round_half_away(double x) { return std::round(x); }

// Shifting 128 bits right by 75 leaves 53, as many as a double holds exactly. Scaling by 2^-53
// puts the result between 0 and 1 - 2^-53, so 1 is not reached.
double decimal_draw(u128 bits) { return double(uint64_t(bits >> 75)) * 0x1p-53; }

TanvoError random_bounds_reversed()
{
    return TanvoError("math_random upper bound must be greater than or equal to lower bound");
}

// The rate is the number of units of that currency in one euro: converting from euro multiplies by
// it and converting to euro divides.
struct EuroRate {
    std::string_view code;
    double rate;
};

// Codes are in upper case because the lookup compares them exactly. The two euro rows at 1.0 let a
// combined code such as EURTOEUR resolve like any other.
constexpr EuroRate EURO_RATES[] = {
    { "ATS", 13.7603 }, { "BEF", 40.3399 }, { "CYP", 0.585274 }, { "DEM", 1.95583 }, { "EEK", 15.6466 },
    { "ESP", 166.386 }, { "FIM", 5.94573 }, { "FRF", 6.55957 }, { "GRD", 340.75 }, { "IEP", 0.787564 },
    { "ITL", 1936.27 }, { "LUF", 40.3399 }, { "MTL", 0.4293 }, { "NLG", 2.20371 }, { "PTE", 200.482 },
    { "SIT", 239.64 }, { "SKK", 30.126 }, { "EUR", 1.0 }, { "EURO", 1.0 },
};

// ==== Integer bit operations ====

constexpr std::string_view bit_op_name(IntegerBitOp op)
{
    switch (op) {
// The cases come from the shared list of operations, so an operation added there gets its name
// here without another edit.
#define M(op, name) \
    case IntegerBitOp::op: return name;
        TANVO_ENUMERATE_INTEGER_BIT_OPS(M)
#undef M
    }
    return {};
}

// The shared helpers take a finished label, so an error names the form the script used, the global
// or the member.
std::string global_label(IntegerBitOp op) { return "integer_" + std::string(bit_op_name(op)); }
std::string member_label(IntegerBitOp op) { return "integer->" + std::string(bit_op_name(op)); }

TanvoError labelled(std::string_view label, std::string_view message)
{
    return TanvoError(std::string(label) + std::string(message));
}

// The index counts every argument, named or not, unlike the positional lookup used for counts and
// positions.
Result<BigInt> integer_global_arg(std::string_view label, EvaluatedArgs arguments, size_t index)
{
    if (index < arguments.size()) {
        if (auto reading = as_bigint(arguments[index].value))
            return std::move(*reading);
    }
    return labelled(label, " requires an integer parameter");
}

Result<BigInt> integer_member_target(std::string_view label, Value const& receiver)
{
    if (auto reading = as_integer_bigint(receiver))
        return std::move(*reading);
    return labelled(label, " is not defined for " + std::string(receiver.type_name()));
}

// Zero is a valid count and means no shift. n is 1 for the globals, where the value comes first,
// and 0 for the members, where the receiver is the value.
Result<uint64_t> integer_bit_count(std::string_view label, EvaluatedArgs arguments, size_t n)
{
    Value const* argument = positional(arguments, n);
    auto count = argument ? as_integer(*argument) : std::nullopt;
    if (!count)
        return labelled(label, " requires an integer parameter");
    if (*count < 0)
        return labelled(label, " bit count must be non-negative");
    if (*count > i128(UINT64_MAX))
        return labelled(label, " bit count is too large");
    return uint64_t(*count);
}

// The zero-based index of the one-based position p, so the mask 2^(p - 1) is never built.
Result<uint64_t> integer_bit_index(std::string_view label, EvaluatedArgs arguments, size_t n)
{
    Value const* argument = positional(arguments, n);
    auto position = argument ? as_integer(*argument) : std::nullopt;
    if (!position)
        return labelled(label, " requires a bit position");
    if (*position < 1)
        return labelled(label, " bit position is one-based and must be positive");
    // One more than UINT64_MAX is still accepted, because the index is one lower: position 2^64
    // gives index 2^64 - 1. The comparison is made in i128, where that sum can't overflow.
    if (*position > i128(UINT64_MAX) + 1)
        return labelled(label, " bit position is too large");
    return uint64_t(*position - 1);
}

// The result overwrites target, which GMP allows even when it is also an input. The default stands
// for XOr, since callers pass only the three combining operations.
void combine_bits(IntegerBitOp op, BigInt& target, BigInt const& operand)
{
    switch (op) {
    case IntegerBitOp::And: mpz_and(target.raw(), target.raw(), operand.raw()); break;
    case IntegerBitOp::Or: mpz_ior(target.raw(), target.raw(), operand.raw()); break;
    default: mpz_xor(target.raw(), target.raw(), operand.raw()); break;
    }
}

// A right shift can't make the number longer, so it runs without a size check. Only the left shift
// has to be limited.
Result<Value> shift(std::string_view label, IntegerBitOp op, BigInt a, uint64_t count)
{
    BigInt result;
    if (op == IntegerBitOp::ShiftRight) {
        // With -7 and a count of 1 the result is -4. A count beyond the number's length leaves 0,
        // or -1 for a negative value.
        mpz_fdiv_q_2exp(result.raw(), a.raw(), count);  // floor: an arithmetic shift
        return integer_bigint(std::move(result));
    }
    // Zero comes back as it is for any count, which the limit below would otherwise refuse.
    if (a.is_zero())
        return integer_bigint(std::move(a));
    // The count is tested by itself first, because adding the bit length to a count near
    // UINT64_MAX would wrap to a small number and pass.
    if (count > MAX_RESULT_BITS || a.bit_length() + count > MAX_RESULT_BITS)
        return labelled(label, " bit count is too large");
    mpz_mul_2exp(result.raw(), a.raw(), count);
    return integer_bigint(std::move(result));
}

// GMP's single-bit functions already read negative numbers as infinite two's complement.
Result<Value> single_bit(std::string_view label, IntegerBitOp op, BigInt a, uint64_t index)
{
    // Reading is allowed at any index: past the stored bits GMP answers with the sign, so nothing
    // has to be allocated.
    bool set = mpz_tstbit(a.raw(), index) != 0;
    if (op == IntegerBitOp::Test)
        return Value::boolean(set);
    // Flip changes the bit every time, Set only when it is clear and Clear only when it is set.
    // Clearing position 3 of 8 looks at index 2, finds 0 and returns 8 untouched.
    bool changes = op == IntegerBitOp::Flip || (op == IntegerBitOp::Set) != set;
    if (!changes)
        return integer_bigint(std::move(a));
    // The limit applies only when a bit really changes. Setting a far position of -1 succeeds,
    // since that bit is already 1, while clearing it would need a number that long and is refused.
    if (index >= MAX_RESULT_BITS)
        return labelled(label, " bit position is too large");
    switch (op) {
    case IntegerBitOp::Clear: mpz_clrbit(a.raw(), index); break;
    case IntegerBitOp::Flip: mpz_combit(a.raw(), index); break;
    // Only Set can arrive here, because Test has already returned and the other two have their own
    // cases.
    default: mpz_setbit(a.raw(), index); break;
    }
    return integer_bigint(std::move(a));
}

// Takes the number by value and works in place, so the caller's copy is kept unless it was moved
// in. Zero becomes -1.
BigInt bitwise_not(BigInt a)
{
    mpz_com(a.raw(), a.raw());
    return a;
}

}

// ==== Math globals ====

Result<Value> math_fold_value(MathFold op, EvaluatedArgs arguments)
{
    // With no arguments every operation gives 0, even multiplication. Both folds read their first
    // element unchecked and depend on this return.
    if (arguments.empty())
        return Value::small_integer(0);
    if (auto readings = integer_readings(arguments))
        return integer_fold(op, *readings);
    return decimal_fold(op, arguments);
}

Result<Value> math_mod_value(EvaluatedArgs arguments)
{
    if (arguments.empty())
        return TanvoError("math_mod requires a value");
    if (arguments.size() < 2)
        return TanvoError("math_mod requires a factor");
    // Only the first two arguments count, so a decimal in third place does not turn an integer
    // remainder into a decimal one.
    auto pair = arguments.first(2);
    if (auto readings = integer_readings(pair)) {
        if ((*readings)[1].is_zero())
            return TanvoError("math_mod cannot divide by zero");
        return integer_bigint((*readings)[0] % (*readings)[1]);
    }
    auto value = as_decimal(pair[0].value);
    auto factor = as_decimal(pair[1].value);
    if (!value || !factor)
        return TanvoError("math_mod requires numeric parameters");
    // fmod would return NaN for a zero factor, so zero is reported as an error, as on the integer
    // path.
    if (*factor == 0.0)
        return TanvoError("math_mod cannot divide by zero");
    // The result takes the sign of the value: -7.5 with factor 2 gives -1.5.
    return Value::decimal(std::fmod(*value, *factor));
}

// The comparison is exact while every argument reads as an integer. Otherwise everything is
// compared as a double and the answer is a decimal, so the maximum of 1, 2.5 and 7 is 7.0. On that
// path a value that can't be read counts as 0 and can win.
Value math_min_max_value(EvaluatedArgs arguments, Extremum extremum)
{
    if (arguments.empty())
        return Value::small_integer(0);
    bool minimum = extremum == Extremum::Minimum;
    if (auto readings = integer_readings(arguments)) {
        size_t best = 0;
        for (size_t i = 1; i < readings->size(); ++i) {
            // The comparison is strict, so the first of several equal values is kept. Tracking the
            // index avoids copying big integers on each change.
            if (minimum ? (*readings)[i] < (*readings)[best] : (*readings)[i] > (*readings)[best])
                best = i;
        }
        return integer_bigint(std::move((*readings)[best]));
    }
    // A NaN never replaces anything, and a NaN first stays.
    double best = decimal_or_zero(&arguments[0].value);
    for (size_t i = 1; i < arguments.size(); ++i) {
        double next = decimal_or_zero(&arguments[i].value);
        if (minimum ? next < best : next > best)
            best = next;
    }
    return Value::decimal(best);
}

// Integers go through BigInt, because the lowest 128-bit integer has no positive counterpart in
// that type. Other values become doubles, with unreadable ones counting as 0.
Value math_abs_value(EvaluatedArgs arguments)
{
    Value const* first = first_argument(arguments);
    if (!first)
        return Value::small_integer(0);
    if (auto integer = as_integer_bigint(*first))
        return integer_bigint(integer->abs());
    return Value::decimal(std::fabs(decimal_or_zero(first)));
}

// A missing or unreadable argument is taken as 0, so the cosine of nothing is 1. Inputs outside a
// function's domain are not errors here: the logarithm of 0 gives minus infinity and the arc sine
// of 2 gives NaN. Floor and Ceil return integers and the others decimals.
Value math_unary_value(MathUnary op, EvaluatedArgs arguments)
{
    double x = decimal_or_zero(first_argument(arguments));
    switch (op) {
    case MathUnary::Sin: return Value::decimal(std::sin(x));
    case MathUnary::Cos: return Value::decimal(std::cos(x));
    case MathUnary::Tan: return Value::decimal(std::tan(x));
    case MathUnary::Asin: return Value::decimal(std::asin(x));
    case MathUnary::Acos: return Value::decimal(std::acos(x));
    case MathUnary::Atan: return Value::decimal(std::atan(x));
    case MathUnary::Exp: return Value::decimal(std::exp(x));
    case MathUnary::Ln: return Value::decimal(std::log(x));
    case MathUnary::Log10: return Value::decimal(std::log10(x));
    case MathUnary::Rint: return Value::decimal(round_half_away(x));
    // decimal_to_i128 saturates at the 128-bit ends and reads NaN as 0.
    case MathUnary::Floor: return Value::small_integer(decimal_to_i128(std::floor(x)));
    case MathUnary::Ceil: return Value::small_integer(decimal_to_i128(std::ceil(x)));
    }
    return Value::decimal(x);
}

// A missing second argument is 0, so a power with only a base gives 1. For atan2 the first
// argument is the vertical coordinate, as in the C function.
Value math_binary_value(MathBinary op, EvaluatedArgs arguments)
{
    double x = arguments.size() > 0 ? decimal_or_zero(&arguments[0].value) : 0.0;
    double y = arguments.size() > 1 ? decimal_or_zero(&arguments[1].value) : 0.0;
    return Value::decimal(op == MathBinary::Pow ? std::pow(x, y) : std::atan2(x, y));
}

Result<Value> math_sqrt_value(EvaluatedArgs arguments)
{
    double x = decimal_or_zero(first_argument(arguments));
    // Zero passes, and so does NaN, since it compares false with everything; its square root is
    // NaN again.
    if (x < 0)
        return TanvoError("math_sqrt requires a positive parameter");
    return Value::decimal(std::sqrt(x));
}

// Rounds to the nearest multiple of the factor: 7.3 with 0.5 is 14.6 steps, which rounds to 15 and
// gives 7.5, and 1234 with 100 gives 1200. A factor that can't be read is treated as absent, which
// rounds to a whole number.
Result<Value> math_round_value(EvaluatedArgs arguments)
{
    double x = decimal_or_zero(first_argument(arguments));
    auto factor = arguments.size() > 1 ? as_decimal(arguments[1].value) : std::nullopt;
    if (!factor)
        return Value::decimal(round_half_away(x));
    if (*factor == 0.0)
        return TanvoError("math_round factor cannot be zero");
    return Value::decimal(round_half_away(x / *factor) * *factor);
}

Result<std::string> roman_numeral(i128 n)
{
    // The values must stay in falling order with pairs such as 900 and 4 in their places, or the
    // greedy loop would write 9 as VIIII.
    static constexpr std::pair<int, std::string_view> numerals[] = {
        { 1000, "M" }, { 900, "CM" }, { 500, "D" }, { 400, "CD" }, { 100, "C" }, { 90, "XC" }, { 50, "L" },
        { 40, "XL" }, { 10, "X" }, { 9, "IX" }, { 5, "V" }, { 4, "IV" }, { 1, "I" },
    };
    std::string out;
    if (n < 1)
        return out;
    // Each thousand costs one character, so the length is bounded before the string is built and
    // before the quotient is narrowed to size_t.
    if (n / 1000 >= i128(MAX_RESULT_BYTES))
        return TanvoError("math_roman result is too large");
    // The thousands are written in one step and the loop handles what is left. For 1994 that is M,
    // then 994 as CM, XC and IV, giving MCMXCIV.
    out.append(size_t(n / 1000), 'M');
    n %= 1000;
    for (auto const& [value, symbol] : numerals) {
        for (; n >= value; n -= value)
            out += symbol;
    }
    return out;
}

// A missing or unreadable number becomes 0, and numbers below 1 give an empty string and not an
// error.
Result<Value> math_roman_value(EvaluatedArgs arguments)
{
    Value const* first = first_argument(arguments);
    auto n = first ? as_integer(*first) : std::nullopt;
    return Value::string(TRY(roman_numeral(n.value_or(0))));
}

Result<u128> random_u128()
{
    unsigned char bytes[16];
    // RAND_bytes returns 1 only on success. For any other result the bytes must not be used, so
    // the OpenSSL reason is returned as an error.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return TanvoError(std::string("math_random failed: ") + text);
    }
    u128 number = 0;
    for (int i = 15; i >= 0; --i)
        number = (number << 8) | bytes[i];
    return number;
}

// Works in three modes: without an upper bound it draws a decimal from 0 up to but not including
// 1, with a positional decimal bound it draws a decimal in the range, and otherwise it draws an
// integer with both ends included.
Result<Value> math_random_value(EvaluatedArgs arguments)
{
    Value const* upper = keyword(arguments, "upper");
    if (!upper)
        upper = positional(arguments, 0);
    if (!upper)
        return Value::decimal(decimal_draw(TRY(random_u128())));
    // Each bound is looked up by name first, then by position with the upper bound leading. For
    // (lower = 5, 10) the upper bound is therefore 10.
    Value const* lower = keyword(arguments, "lower");
    if (!lower)
        lower = positional(arguments, 1);

    // Naming either bound selects the integer mode, even when the upper value is a decimal.
    if (!has_keyword(arguments, "upper") && !has_keyword(arguments, "lower") && upper->is(ValueKind::Decimal)) {
        double high = upper->decimal();
        double low = decimal_or_zero(lower);
        if (low > high)
            return random_bounds_reversed();
        double span = high - low;
        if (std::fabs(span) <= 0x1p-52)
            return Value::decimal(low);
        // A low of 2, a high of 5 and a draw of 0.5 give 3.5.
        return Value::decimal(low + span * decimal_draw(TRY(random_u128())));
    }

    auto high = as_integer(*upper);
    if (!high)
        return TanvoError("math_random upper bound requires a number");
    // A missing or unreadable lower bound is 0, so a lone negative upper bound such as -5 counts
    // as reversed.
    i128 low = lower ? as_integer(*lower).value_or(0) : 0;
    if (*high < low)
        return random_bounds_reversed();
    // One test for each bound is enough: low is already known not to exceed high, so both lie
    // within 32 bits.
    if (*high > INT32_MAX || low < INT32_MIN)
        return TanvoError("math_random integer bounds must be within 32-bit range");
    if (*high == low)
        return Value::small_integer(low);
    // Adding 1 makes the upper bound reachable: for 1 to 6 the span is 6, the remainder runs from
    // 0 to 5 and the result from 1 to 6. The span is at most 2^32 against a 128-bit draw, so the
    // unevenness left by the remainder is negligible.
    u128 span = u128(*high - low) + 1;
    return Value::small_integer(low + i128(TRY(random_u128()) % span));
}

// Expects the code in upper case, as its caller prepares it, and reports any code that is not in
// the table.
Result<double> euro_conversion_rate(std::string_view code)
{
    for (auto const& entry : EURO_RATES) {
        if (entry.code == code)
            return entry.rate;
    }
    return TanvoError("math_convertEuro does not know currency `" + std::string(code) + "`");
}

// The currency text also sets the direction. DEM, TODEM and EURTODEM convert from euro, while
// DEMTOEUR converts to euro. With 10 the first three give 19.5583.
Result<Value> math_convert_euro_value(EvaluatedArgs arguments)
{
    double amount = decimal_or_zero(first_argument(arguments));
    Value const* currency = nullptr;
    for (auto const& argument : arguments) {
        if (argument.name && (*argument.name == "currency" || *argument.name == "euro_to" || *argument.name == "euroto")) {
            currency = &argument.value;
            break;
        }
    }
    // A matching keyword beats the second positional argument. With neither, the currency is EUR
    // and the amount comes back unchanged.
    if (!currency)
        currency = positional(arguments, 1);
    std::string upper = text::to_upper(currency ? render(*currency) : std::string("EUR"));
    // code is only a view into upper, so upper has to stay alive and unchanged until the last
    // lookup.
    std::string_view code = upper;
    if (code == "EUR" || code == "EURO")
        return Value::decimal(amount);
    // Cuts off the last five characters, so DEMTOEUR looks up DEM and 19.5583 becomes 10. EURTOEUR
    // also ends here, with a rate of 1.
    if (code.size() >= 5 && code.ends_with("TOEUR"))
        return Value::decimal(amount / TRY(euro_conversion_rate(code.substr(0, code.size() - 5))));
    if (code.size() >= 5 && code.starts_with("EURTO"))
        return Value::decimal(amount * TRY(euro_conversion_rate(code.substr(5))));
    // No code in the table starts with TO, so dropping that prefix can't damage a plain code.
    if (code.starts_with("TO"))
        code.remove_prefix(2);
    return Value::decimal(amount * TRY(euro_conversion_rate(code)));
}

// ==== Integer bit operations ====

Result<Value> integer_bit_global(IntegerBitOp op, EvaluatedArgs arguments)
{
    std::string label = global_label(op);
    switch (op) {
    case IntegerBitOp::And:
    case IntegerBitOp::Or:
    case IntegerBitOp::XOr: {
        // Without arguments the result is the value that changes nothing in the fold: all ones,
        // which is -1, for And, and 0 for Or and XOr.
        if (arguments.empty())
            return Value::small_integer(op == IntegerBitOp::And ? -1 : 0);
        BigInt total = TRY(integer_global_arg(label, arguments, 0));
        // Each argument is read just before it is combined, so the first bad one ends the call.
        // And over 12 and 10 gives 8, and XOr gives 6.
        for (size_t i = 1; i < arguments.size(); ++i)
            combine_bits(op, total, TRY(integer_global_arg(label, arguments, i)));
        return integer_bigint(std::move(total));
    }
    case IntegerBitOp::Not: return integer_bigint(bitwise_not(TRY(integer_global_arg(label, arguments, 0))));
    case IntegerBitOp::ShiftLeft:
    case IntegerBitOp::ShiftRight: {
        // The value is read in its own statement, so a bad value is reported before a bad count.
        // Inside the call below, C++ would not fix that order.
        BigInt a = TRY(integer_global_arg(label, arguments, 0));
        return shift(label, op, std::move(a), TRY(integer_bit_count(label, arguments, 1)));
    }
    default: {
        BigInt a = TRY(integer_global_arg(label, arguments, 0));
        return single_bit(label, op, std::move(a), TRY(integer_bit_index(label, arguments, 1)));
    }
    }
}

// The receiver takes the place of the globals' first argument, so counts and positions are read
// from position 0. The combining operations use exactly one operand and report an error without
// it, where the globals accept any number.
Result<Value> integer_bit_member(IntegerBitOp op, Value const& receiver, EvaluatedArgs arguments)
{
    std::string label = member_label(op);
    BigInt a = TRY(integer_member_target(label, receiver));
    switch (op) {
    case IntegerBitOp::And:
    case IntegerBitOp::Or:
    case IntegerBitOp::XOr: {
        Value const* operand = positional(arguments, 0);
        auto reading = operand ? as_bigint(*operand) : std::nullopt;
        if (!reading)
            return labelled(label, " requires an integer parameter");
        combine_bits(op, a, *reading);
        return integer_bigint(std::move(a));
    }
    case IntegerBitOp::Not: return integer_bigint(bitwise_not(std::move(a)));
    case IntegerBitOp::ShiftLeft:
    case IntegerBitOp::ShiftRight: return shift(label, op, std::move(a), TRY(integer_bit_count(label, arguments, 0)));
    default: return single_bit(label, op, std::move(a), TRY(integer_bit_index(label, arguments, 0)));
    }
}

// ==== Sums and averages ====

Result<Value> array_sum(std::span<Value const> items)
{
    // The exact total stays in 128 bits until an addition would overflow them.
    i128 small = 0;
    // Once set, this holds the whole exact total and small is no longer updated.
    std::optional<BigInt> big;
    // The decimal total runs beside the exact one from the first item, so a decimal late in the
    // list needs no second pass. The list 1, 2.5, 3 gives 6.5.
    double decimal = 0.0;
    bool all_integers = true;
    for (auto const& item : items) {
        if (item.is(ValueKind::SmallInteger)) {
            i128 n = item.small_integer();
            decimal += static_cast<double>(n);
            // After the first decimal the exact total can't be the answer any more, so the work on
            // it stops.
            if (!all_integers)
                continue;
            // The sum goes into its own variable, so on overflow small still holds the old total
            // from which the BigInt is built.
            i128 sum;
            if (big)
                *big = *big + BigInt::from_i128(n);
            else if (__builtin_add_overflow(small, n, &sum))
                big = BigInt::from_i128(small) + BigInt::from_i128(n);
            else
                small = sum;
        } else if (item.is(ValueKind::Integer)) {
            decimal += item.big_integer().to_double();
            if (!all_integers)
                continue;
            // The first big integer carries the running small total over into the BigInt.
            big = (big ? *big : BigInt::from_i128(small)) + item.big_integer();
        } else if (auto reading = as_decimal(item)) {
            // Any other value that reads as a decimal makes the whole result decimal, even if its
            // value is whole.
            decimal += *reading;
            all_integers = false;
        } else {
            return TanvoError("sum is only defined for arrays containing numeric values");
        }
    }
    // An empty list passes this test and gives the integer 0.
    if (!all_integers)
        return Value::decimal(decimal);
    return big ? integer_bigint(std::move(*big)) : Value::small_integer(small);
}

Result<Value> array_average(std::span<Value const> items)
{
    // An empty list has no average, and returning null avoids dividing by a size of 0.
    if (items.empty())
        return Value::null();
    Value sum = TRY(array_sum(items));
    // The result is a decimal even for integers: 1 and 2 average to 1.5. The sum is exact until
    // this conversion when all items are integers.
    return Value::decimal(as_decimal(sum).value_or(0.0) / static_cast<double>(items.size()));
}

// Adds with the language's own + operator and not with array_sum, so the operand types decide what
// each step means, and its first error ends the sum. The values are moved out as they are used.
Result<Value> query_sum_values(ValueList values)
{
    if (values.empty())
        return Value::small_integer(0);
    Value total = std::move(values[0]);
    for (size_t i = 1; i < values.size(); ++i)
        total = TRY(binary_op(BinaryOperator::Add, std::move(total), std::move(values[i])));
    return total;
}

}

// ==== Built-in globals ====

namespace tanvo {

namespace {

using namespace runtime;

// The operation is a template argument, so each instance is a plain function with the one
// signature that the table stores.
template<MathFold op>
Result<Value> math_fold(CallContext& cx) { return math_fold_value(op, cx.args()); }
Result<Value> math_mod(CallContext& cx) { return math_mod_value(cx.args()); }
template<Extremum extremum>
Result<Value> math_extremum(CallContext& cx) { return math_min_max_value(cx.args(), extremum); }
Result<Value> math_abs(CallContext& cx) { return math_abs_value(cx.args()); }
template<MathUnary op>
Result<Value> math_unary(CallContext& cx) { return math_unary_value(op, cx.args()); }
template<MathBinary op>
Result<Value> math_binary(CallContext& cx) { return math_binary_value(op, cx.args()); }
Result<Value> math_sqrt(CallContext& cx) { return math_sqrt_value(cx.args()); }
Result<Value> math_round(CallContext& cx) { return math_round_value(cx.args()); }
Result<Value> math_roman(CallContext& cx) { return math_roman_value(cx.args()); }
Result<Value> math_random(CallContext& cx) { return math_random_value(cx.args()); }
Result<Value> math_convert_euro(CallContext& cx) { return math_convert_euro_value(cx.args()); }
template<IntegerBitOp op>
Result<Value> integer_bit(CallContext& cx) { return integer_bit_global(op, cx.args()); }

// Every body reads what it needs and reports what is missing itself.
constexpr uint8_t ANY = ANY_ARGS;

// Alternative spellings are separate rows that share one function. math_log is the natural
// logarithm, the same as math_ln, and base 10 has its own row.
constexpr Builtin NUMERIC_GLOBALS[] = {
    { "math_add", math_fold<MathFold::Add>, 0, ANY, {} },
    { "math_sub", math_fold<MathFold::Subtract>, 0, ANY, {} },
    { "math_mul", math_fold<MathFold::Multiply>, 0, ANY, {} },
    { "math_mult", math_fold<MathFold::Multiply>, 0, ANY, {} },
    { "math_div", math_fold<MathFold::Divide>, 0, ANY, {} },
    { "math_mod", math_mod, 0, ANY, {} },
    { "math_min", math_extremum<Extremum::Minimum>, 0, ANY, {} },
    { "math_max", math_extremum<Extremum::Maximum>, 0, ANY, {} },
    { "math_abs", math_abs, 0, ANY, {}, {}, GlobalStep::BeforeGate },  // a value constructor too
    { "mathabs", math_abs, 0, ANY, {} },
    { "math_sqrt", math_sqrt, 0, ANY, {} },
    { "math_round", math_round, 0, ANY, {} },
    { "math_rint", math_unary<MathUnary::Rint>, 0, ANY, {} },
    { "math_floor", math_unary<MathUnary::Floor>, 0, ANY, {} },
    { "mathfloor", math_unary<MathUnary::Floor>, 0, ANY, {} },
    { "math_ceil", math_unary<MathUnary::Ceil>, 0, ANY, {} },
    { "mathceil", math_unary<MathUnary::Ceil>, 0, ANY, {} },
    { "math_ceiling", math_unary<MathUnary::Ceil>, 0, ANY, {} },
    { "mathceiling", math_unary<MathUnary::Ceil>, 0, ANY, {} },
    { "math_pow", math_binary<MathBinary::Pow>, 0, ANY, {} },
    { "math_sin", math_unary<MathUnary::Sin>, 0, ANY, {} },
    { "math_cos", math_unary<MathUnary::Cos>, 0, ANY, {} },
    { "math_tan", math_unary<MathUnary::Tan>, 0, ANY, {} },
    { "math_asin", math_unary<MathUnary::Asin>, 0, ANY, {} },
    { "math_acos", math_unary<MathUnary::Acos>, 0, ANY, {} },
    { "math_atan", math_unary<MathUnary::Atan>, 0, ANY, {} },
    { "math_atan2", math_binary<MathBinary::Atan2>, 0, ANY, {} },
    { "math_exp", math_unary<MathUnary::Exp>, 0, ANY, {} },
    { "math_ln", math_unary<MathUnary::Ln>, 0, ANY, {} },
    { "math_log", math_unary<MathUnary::Ln>, 0, ANY, {} },
    { "math_log10", math_unary<MathUnary::Log10>, 0, ANY, {} },
    { "math_roman", math_roman, 0, ANY, {} },
    { "math_random", math_random, 0, ANY, {} },
    { "mathrandom", math_random, 0, ANY, {} },
    { "math_convert_euro", math_convert_euro, 0, ANY, {} },
    { "math_converteuro", math_convert_euro, 0, ANY, {} },
    { "integer_bitand", integer_bit<IntegerBitOp::And>, 0, ANY, {} },
    { "integerbitand", integer_bit<IntegerBitOp::And>, 0, ANY, {} },
    { "integer_bitor", integer_bit<IntegerBitOp::Or>, 0, ANY, {} },
    { "integerbitor", integer_bit<IntegerBitOp::Or>, 0, ANY, {} },
    { "integer_bitxor", integer_bit<IntegerBitOp::XOr>, 0, ANY, {} },
    { "integerbitxor", integer_bit<IntegerBitOp::XOr>, 0, ANY, {} },
    { "integer_bitnot", integer_bit<IntegerBitOp::Not>, 0, ANY, {} },
    { "integerbitnot", integer_bit<IntegerBitOp::Not>, 0, ANY, {} },
    { "integer_bitshiftleft", integer_bit<IntegerBitOp::ShiftLeft>, 0, ANY, {} },
    { "integerbitshiftleft", integer_bit<IntegerBitOp::ShiftLeft>, 0, ANY, {} },
    { "integer_bitshiftright", integer_bit<IntegerBitOp::ShiftRight>, 0, ANY, {} },
    { "integerbitshiftright", integer_bit<IntegerBitOp::ShiftRight>, 0, ANY, {} },
    { "integer_bitclear", integer_bit<IntegerBitOp::Clear>, 0, ANY, {} },
    { "integerbitclear", integer_bit<IntegerBitOp::Clear>, 0, ANY, {} },
    { "integer_bitflip", integer_bit<IntegerBitOp::Flip>, 0, ANY, {} },
    { "integerbitflip", integer_bit<IntegerBitOp::Flip>, 0, ANY, {} },
    { "integer_bitset", integer_bit<IntegerBitOp::Set>, 0, ANY, {} },
    { "integerbitset", integer_bit<IntegerBitOp::Set>, 0, ANY, {} },
    { "integer_bittest", integer_bit<IntegerBitOp::Test>, 0, ANY, {} },
    { "integerbittest", integer_bit<IntegerBitOp::Test>, 0, ANY, {} },
};

// A name that is not in normalised form stops the build here, instead of becoming a row that a
// lookup might miss.
static_assert(all_normalised(NUMERIC_GLOBALS));

}

std::span<Builtin const> numeric_globals() { return NUMERIC_GLOBALS; }

}
