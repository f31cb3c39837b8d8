/*
 * Checks the numeric operations through tables of cases, each a label, a deferred call and the
 * expected answer as one string. The string holds the value's kind as well as its text, so a right
 * number of the wrong kind fails, and an error is compared by its message. The arg helpers build
 * positional and keyword arguments, and small lambda makers bind them to an operation for check to
 * run. The last tests go through the table of global functions instead, looking up rows by name
 * and calling them with a CallContext.
 */
#include "runtime/numbers/numeric.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime;

namespace {

// 2^127 is one more than a signed 128-bit integer can hold, so it is the smallest positive result
// expected as Integer instead of SmallInteger. 2^128 is the sum of two of them.
constexpr char const* TWO_127 = "170141183460469231731687303715884105728";
constexpr char const* TWO_128 = "340282366920938463463374607431768211456";

// The parse result is dereferenced unchecked, so digits must be a valid number.
Value big(std::string_view digits) { return Value::integer(*BigInt::parse(digits)); }

EvaluatedArg arg(Value value) { return EvaluatedArg { std::move(value), std::nullopt }; }
// A name makes it a keyword argument; the other overloads leave the name empty and so build
// positional ones.
EvaluatedArg arg(std::string_view name, Value value) { return EvaluatedArg { std::move(value), std::string(name) }; }
EvaluatedArg arg(i128 n) { return arg(Value::small_integer(n)); }
// Without this overload arg(5) would be ambiguous, as int converts equally well to i128 and to
// double.
EvaluatedArg arg(int n) { return arg(i128(n)); }
EvaluatedArg arg(double d) { return arg(Value::decimal(d)); }
EvaluatedArg arg(char const* text) { return arg(Value::string(text)); }

using Args = std::vector<EvaluatedArg>;

// The kind and the rendering, or the error's message: one string to compare.
std::string describe(Result<Value> result)
{
    // The error has to be ruled out first, as release_value is for a result that holds a value.
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    Value value = result.release_value();
    return std::string(kind_name(value.kind())) + ":" + render(value);
}
// Lets functions that return a plain Value be compared with the same strings as those that can
// fail.
std::string describe(Value value) { return describe(Result<Value>(std::move(value))); }

struct Case {
    std::string name;
    // The call is stored, not made, while the table is built; check makes it just before
    // comparing.
    std::function<Result<Value>()> run;
    std::string expected;
};

// Uses EXPECT, so one wrong case does not keep the later ones from running; the label tells which
// one failed.
void check(std::vector<Case> const& cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(describe(c.run()), c.expected) << c.name;
}

auto fold(MathFold op, Args args)
{
    // Captured by value because the lambda runs in check, long after the parameters of fold are
    // gone.
    return [op, args] { return math_fold_value(op, args); };
}

TEST(Math, Folds)
{
    // One decimal operand makes the result a Decimal, and text that reads as a number counts as
    // that number, so '2' + 3 stays a SmallInteger. Integer division drops the fraction toward
    // zero: -7 / 2 is -3, not -4. A single argument comes back as it is, even for Subtract, and no
    // arguments give 0. A product past 128 bits grows into an Integer instead of wrapping.
    check({
        { "1 + 2 + 3", fold(MathFold::Add, { arg(1), arg(2), arg(3) }), "SmallInteger:6" },
        { "1 + 2.5", fold(MathFold::Add, { arg(1), arg(2.5) }), "Decimal:3.5" },
        { "'2' + 3", fold(MathFold::Add, { arg("2"), arg(3) }), "SmallInteger:5" },
        { "'1.5' + 1", fold(MathFold::Add, { arg("1.5"), arg(1) }), "Decimal:2.5" },
        { "'x' + 1", fold(MathFold::Add, { arg("x"), arg(1) }), "error: math_add requires numeric parameters" },
        { "'x' * 2", fold(MathFold::Multiply, { arg("x"), arg(2) }), "error: math_mult requires numeric parameters" },
        { "2^100 * 2^100", fold(MathFold::Multiply, { arg(i128(1) << 100), arg(i128(1) << 100) }),
            "Integer:1606938044258990275541962092341162602522202993782792835301376" },
        { "1 / 0", fold(MathFold::Divide, { arg(1), arg(0) }), "error: math_div cannot divide by zero" },
        { "1.0 / 0", fold(MathFold::Divide, { arg(1.0), arg(0) }), "error: math_div cannot divide by zero" },
        { "7 / 2", fold(MathFold::Divide, { arg(7), arg(2) }), "SmallInteger:3" },
        { "-7 / 2", fold(MathFold::Divide, { arg(-7), arg(2) }), "SmallInteger:-3" },
        { "7.0 / 2", fold(MathFold::Divide, { arg(7.0), arg(2) }), "Decimal:3.5" },
        { "5 alone", fold(MathFold::Subtract, { arg(5) }), "SmallInteger:5" },
        { "nothing", fold(MathFold::Add, {}), "SmallInteger:0" },
        { "keywords count", fold(MathFold::Subtract, { arg("a", Value::small_integer(10)), arg(4) }), "SmallInteger:6" },
    });
}

TEST(Math, Remainder)
{
    auto mod = [](Args args) { return [args] { return math_mod_value(args); }; };
    // The remainder takes the sign of the left operand: -7 is 3 * -2 - 1, so the answer is -1,
    // while 7 % -3 is 1. A zero factor is an error for decimals too, where plain floating point
    // would give NaN. Arguments after the second are not looked at, so even text passes there.
    check({
        { "-7 % 3", mod({ arg(-7), arg(3) }), "SmallInteger:-1" },
        { "7 % -3", mod({ arg(7), arg(-3) }), "SmallInteger:1" },
        { "7.5 % 2", mod({ arg(7.5), arg(2) }), "Decimal:1.5" },
        { "5 % 0", mod({ arg(5), arg(0) }), "error: math_mod cannot divide by zero" },
        { "5.0 % 0", mod({ arg(5.0), arg(0) }), "error: math_mod cannot divide by zero" },
        { "nothing", mod({}), "error: math_mod requires a value" },
        { "one", mod({ arg(5) }), "error: math_mod requires a factor" },
        { "text", mod({ arg("x"), arg(2) }), "error: math_mod requires numeric parameters" },
        { "third ignored", mod({ arg(7), arg(4), arg("x") }), "SmallInteger:3" },
    });
}

TEST(Math, MinimumAndMaximum)
{
    EXPECT_EQ(describe(math_min_max_value(Args { arg(3), arg(1), arg(2) }, Extremum::Minimum)), "SmallInteger:1");
    // Text that is no number counts as decimal 0 here instead of being refused, so it wins over 3
    // and 2 and the answer is a Decimal.
    EXPECT_EQ(describe(math_min_max_value(Args { arg(3), arg("x"), arg(2) }, Extremum::Minimum)), "Decimal:0");
    // The winner is the integer 2, yet it comes back as a Decimal because another argument is one.
    EXPECT_EQ(describe(math_min_max_value(Args { arg(1.5), arg(2) }, Extremum::Maximum)), "Decimal:2");
    // A NaN in first place is kept, though 2.0 follows it.
    EXPECT_EQ(describe(math_min_max_value(Args { arg(std::nan("")), arg(2.0) }, Extremum::Maximum)), "Decimal:NaN");
    EXPECT_EQ(describe(math_min_max_value(Args {}, Extremum::Maximum)), "SmallInteger:0");
}

TEST(Math, DecimalFunctions)
{
    // The call is wrapped in a Result so that the lambda returns what Case::run expects.
    auto unary = [](MathUnary op, Args args) { return [op, args] { return Result<Value>(math_unary_value(op, args)); }; };
    // Floor and ceil give integers and stop at the 128-bit limit, so 1e300 becomes 2^127 - 1. Rint
    // takes halves away from zero: 2.5 gives 3, where rounding to even would give 2. Text that is
    // no number and a missing argument both count as 0, which is why the cosine of nothing is 1.
    // The square root refuses -1 but accepts 0.
    check({
        { "floor -1.5", unary(MathUnary::Floor, { arg(-1.5) }), "SmallInteger:-2" },
        { "ceil 1e300", unary(MathUnary::Ceil, { arg(1e300) }), "SmallInteger:170141183460469231731687303715884105727" },
        { "floor 'x'", unary(MathUnary::Floor, { arg("x") }), "SmallInteger:0" },
        { "rint 2.5", unary(MathUnary::Rint, { arg(2.5) }), "Decimal:3" },
        { "rint -2.5", unary(MathUnary::Rint, { arg(-2.5) }), "Decimal:-3" },
        { "ln 1", unary(MathUnary::Ln, { arg(1) }), "Decimal:0" },
        { "log10 1000", unary(MathUnary::Log10, { arg(1000) }), "Decimal:3" },
        { "cos nothing", unary(MathUnary::Cos, {}), "Decimal:1" },
        { "sqrt -1", [] { return math_sqrt_value(Args { arg(-1) }); }, "error: math_sqrt requires a positive parameter" },
        { "sqrt 0", [] { return math_sqrt_value(Args { arg(0) }); }, "Decimal:0" },
        { "sqrt 'abc'", [] { return math_sqrt_value(Args { arg("abc") }); }, "Decimal:0" },
        { "pow 2 10", [] { return Result<Value>(math_binary_value(MathBinary::Pow, Args { arg(2), arg(10) })); }, "Decimal:1024" },
        { "atan2 1 0", [] { return Result<Value>(math_binary_value(MathBinary::Atan2, Args { arg(0), arg(1) })); }, "Decimal:0" },
    });
}

TEST(Math, Rounding)
{
    auto round = [](Args args) { return [args] { return math_round_value(args); }; };
    // With a factor the answer is the nearest multiple of it: 17 / 5 is 3.4, which rounds to 3 and
    // gives 15, and 7.3 / 0.5 is 14.6, which gives 15 * 0.5 = 7.5. A text factor acts as if none
    // were given, but a numeric zero is an error. The result is a Decimal even for an integer
    // input.
    check({
        { "2.5", round({ arg(2.5) }), "Decimal:3" },
        { "-2.5", round({ arg(-2.5) }), "Decimal:-3" },
        { "5", round({ arg(5) }), "Decimal:5" },
        { "7.3 by 0.5", round({ arg(7.3), arg(0.5) }), "Decimal:7.5" },
        { "17 by 5", round({ arg(17), arg(5) }), "Decimal:15" },
        { "by 0", round({ arg(7), arg(0) }), "error: math_round factor cannot be zero" },
        { "by text", round({ arg(2.5), arg("x") }), "Decimal:3" },
    });
}

TEST(Math, AbsoluteValue)
{
    EXPECT_EQ(describe(math_abs_value(Args { arg(-5) })), "SmallInteger:5");
    EXPECT_EQ(describe(math_abs_value(Args { arg(-5.5) })), "Decimal:5.5");
    EXPECT_EQ(describe(math_abs_value(Args { arg("x") })), "Decimal:0");
    // The shifted bit is the sign bit, so this is the lowest 128-bit integer, -2^127. Its absolute
    // value does not fit the same type and must move to Integer.
    EXPECT_EQ(describe(math_abs_value(Args { arg(Value::small_integer(i128(1) << 127)) })), std::string("Integer:") + TWO_127);
    EXPECT_EQ(describe(math_abs_value(Args {})), "SmallInteger:0");
}

TEST(Math, RomanNumerals)
{
    auto roman = [](Args args) { return [args] { return math_roman_value(args); }; };
    // Zero, negative numbers and text give an empty string, and a fraction is dropped, so 3.9
    // reads as 3. Thousands are written as repeated M, so the length grows with the number; 2^100
    // is therefore refused instead of built.
    check({
        { "1994", roman({ arg(1994) }), "String:MCMXCIV" },
        { "0", roman({ arg(0) }), "String:" },
        { "-3", roman({ arg(-3) }), "String:" },
        { "x", roman({ arg("x") }), "String:" },
        { "3.9", roman({ arg(3.9) }), "String:III" },
        { "4000", roman({ arg(4000) }), "String:MMMM" },
        { "2^100", roman({ arg(i128(1) << 100) }), "error: math_roman result is too large" },
    });
}

// The draws are random; each case checks the kind and the range over many draws.
TEST(Math, RandomNumbers)
{
    struct Range {
        std::string name;
        Args args;
        ValueKind kind;
        double low, high;  // inclusive for integers, [low, high) for decimals
    };
    // Positional bounds come as upper, then lower. Two bounds draw an integer, with both ends
    // possible. A single positional 2.5 draws a decimal below 2.5, but the keyword upper with the
    // same value draws an integer from 0 to 2. A lower bound alone has no effect and gives the
    // plain draw from 0 to 1.
    std::vector<Range> const ranges = {
        { "nothing", {}, ValueKind::Decimal, 0, 1 },
        { "10 and 1", { arg(10), arg(1) }, ValueKind::SmallInteger, 1, 10 },
        { "upper 6 lower 1", { arg("upper", Value::small_integer(6)), arg("lower", Value::small_integer(1)) },
            ValueKind::SmallInteger, 1, 6 },
        { "keyword upper 2.5", { arg("upper", Value::decimal(2.5)) }, ValueKind::SmallInteger, 0, 2 },
        { "2.5", { arg(2.5) }, ValueKind::Decimal, 0, 2.5 },
        { "3 and 3", { arg(3), arg(3) }, ValueKind::SmallInteger, 3, 3 },
        { "only lower 5", { arg("lower", Value::small_integer(5)) }, ValueKind::Decimal, 0, 1 },
        { "-2^31", { arg(-1), arg(i128(INT32_MIN)) }, ValueKind::SmallInteger, INT32_MIN, -1 },
    };
    for (auto const& range : ranges) {
        bool saw_low = false;
        for (int i = 0; i < 300; ++i) {
            auto r = math_random_value(range.args);
            // ASSERT leaves the test here, since a failed draw has no value to release below.
            ASSERT_FALSE(r.is_error()) << range.name << ": " << r.error().message();
            Value v = r.release_value();
            ASSERT_EQ(v.kind(), range.kind) << range.name;
            double x = *as_decimal(v);
            EXPECT_GE(x, range.low) << range.name;
            if (range.kind == ValueKind::Decimal)
                EXPECT_LT(x, range.high) << range.name;
            else
                EXPECT_LE(x, range.high) << range.name;
            saw_low |= x == range.low;
        }
        // Wide ranges and decimals are left out because they may well never hit the lower bound.
        // With at most ten values and even draws, the chance of missing it 300 times is at most
        // 0.9^300, about 2 in 10^14.
        if (range.kind == ValueKind::SmallInteger && range.high - range.low < 10) {
            EXPECT_TRUE(saw_low) << range.name << " never drew its lower bound";
        }
    }
    // The upper bound comes first, so this asks for numbers from 10 up to 1.
    EXPECT_EQ(describe(math_random_value(Args { arg(1), arg(10) })),
        "error: math_random upper bound must be greater than or equal to lower bound");
    // 2^31 is one past the largest 32-bit integer, while -2^31 is accepted in the table above.
    EXPECT_EQ(describe(math_random_value(Args { arg(i128(1) << 31) })),
        "error: math_random integer bounds must be within 32-bit range");
    EXPECT_EQ(describe(math_random_value(Args { arg("upper", Value::string("x")) })),
        "error: math_random upper bound requires a number");
}

TEST(Math, EuroConversion)
{
    auto euro = [](Args args) { return [args] { return math_convert_euro_value(args); }; };
    // A bare code, TO plus a code and EURTO plus a code all multiply by the rate: 100 * 1.95583 is
    // 195.583 for DEM. A code followed by TOEUR divides instead. TOEUR by itself leaves an empty
    // currency, as the message shows. Where the decimal result may not be exact, the expected text
    // comes from describe, so the case does not depend on how many digits render prints.
    check({
        { "DEM", euro({ arg(100), arg("DEM") }), "Decimal:195.583" },
        { "demtoeur", euro({ arg(100), arg("demtoeur") }), describe(Value::decimal(100 / 1.95583)) },
        { "EURTOFRF", euro({ arg(100), arg("EURTOFRF") }), "Decimal:655.957" },
        { "TOITL", euro({ arg(100), arg("TOITL") }), "Decimal:193627" },
        { "keyword", euro({ arg(100), arg("currency", Value::string("ats")) }), describe(Value::decimal(100 * 13.7603)) },
        { "alone", euro({ arg(100) }), "Decimal:100" },
        { "USD", euro({ arg(100), arg("USD") }), "error: math_convertEuro does not know currency `USD`" },
        { "TOEUR", euro({ arg(100), arg("TOEUR") }), "error: math_convertEuro does not know currency ``" },
        // Full upper-casing: dotless i becomes I, sharp s becomes SS.
        { "dotless i", euro({ arg(100), arg("\xC4\xB1tl") }), "Decimal:193627" },
        { "sharp s", euro({ arg(100), arg("\xC3\x9F") }), "error: math_convertEuro does not know currency `SS`" },
    });
}

auto bits(IntegerBitOp op, Args args)
{
    return [op, args] { return integer_bit_global(op, args); };
}

auto member(IntegerBitOp op, Value receiver, Args args)
{
    // The receiver is kept apart from the arguments, as the member form checks it by other rules
    // than the global form uses for its first operand.
    return [op, receiver, args] { return integer_bit_member(op, receiver, args); };
}

TEST(IntegerBits, Globals)
{
    using enum IntegerBitOp;
    // A number with 2^40 bits would take 2^37 bytes, or 128 GiB, so a result of that size must be
    // refused before any memory is taken.
    i128 const two_40 = i128(1) << 40;
    // No operands give the neutral value: -1, all bits set, for And, and 0 for Or and XOr.
    // Positions count from one, so setting 65 gives 2^64 and setting 128 gives 2^127. Negative
    // numbers act as if their sign bit ran on for ever: bit 1000 of -1 is set, and -5 >> 1 is -3,
    // rounding down. The operand is checked before the position. A far position is refused just
    // when the result would have to grow, so setting a bit of -1 or clearing one of 5 still works.
    check({
        { "and of nothing", bits(And, {}), "SmallInteger:-1" },
        { "or of nothing", bits(Or, {}), "SmallInteger:0" },
        { "xor of nothing", bits(XOr, {}), "SmallInteger:0" },
        { "and of one", bits(And, { arg(5) }), "SmallInteger:5" },
        { "-8 or 3", bits(Or, { arg(-8), arg(3) }), "SmallInteger:-5" },
        { "-1 xor 0", bits(XOr, { arg(-1), arg(0) }), "SmallInteger:-1" },
        { "not 5", bits(Not, { arg(5) }), "SmallInteger:-6" },
        { "'12' and 10", bits(And, { arg("12"), arg(10) }), "SmallInteger:8" },
        { "'x'", bits(And, { arg(1), arg("x") }), "error: integer_bitAnd requires an integer parameter" },
        { "not nothing", bits(Not, {}), "error: integer_bitNot requires an integer parameter" },
        { "set 65", bits(Set, { arg(0), arg(65) }), "SmallInteger:18446744073709551616" },
        { "set 128", bits(Set, { arg(0), arg(128) }), std::string("Integer:") + TWO_127 },
        { "test -1 at 1000", bits(Test, { arg(-1), arg(1000) }), "Bool:true" },
        { "clear -1 at 1", bits(Clear, { arg(-1), arg(1) }), "SmallInteger:-2" },
        { "flip 5 at 1", bits(Flip, { arg(5), arg(1) }), "SmallInteger:4" },
        { "position 0", bits(Set, { arg(0), arg(0) }), "error: integer_bitSet bit position is one-based and must be positive" },
        { "position '2'", bits(Set, { arg(0), arg("2") }), "SmallInteger:2" },
        { "no position", bits(Test, { arg(1) }), "error: integer_bitTest requires a bit position" },
        { "operand first", bits(Set, { arg("x"), arg(0) }), "error: integer_bitSet requires an integer parameter" },
        { "position 2^64 + 1", bits(Test, { arg(1), arg((i128(1) << 64) + 1) }), "error: integer_bitTest bit position is too large" },
        { "5 >> 3", bits(ShiftRight, { arg(5), arg(3) }), "SmallInteger:0" },
        { "-5 >> 3", bits(ShiftRight, { arg(-5), arg(3) }), "SmallInteger:-1" },
        { "-5 >> 1", bits(ShiftRight, { arg(-5), arg(1) }), "SmallInteger:-3" },
        { "-1 >> 2^64 - 1", bits(ShiftRight, { arg(-1), arg(i128(UINT64_MAX)) }), "SmallInteger:-1" },
        { "1 << 130", bits(ShiftLeft, { arg(1), arg(130) }), "Integer:1361129467683753853853498429727072845824" },
        { "-3 << 2", bits(ShiftLeft, { arg(-3), arg(2) }), "SmallInteger:-12" },
        { "0 << 2^63", bits(ShiftLeft, { arg(0), arg(i128(1) << 63) }), "SmallInteger:0" },
        { "count -1", bits(ShiftLeft, { arg(1), arg(-1) }), "error: integer_bitShiftLeft bit count must be non-negative" },
        { "count 2^64", bits(ShiftRight, { arg(1), arg(i128(1) << 64) }), "error: integer_bitShiftRight bit count is too large" },
        // Results that would pass the one-call memory bound are refused; others cost nothing.
        { "1 << 2^40", bits(ShiftLeft, { arg(1), arg(two_40) }), "error: integer_bitShiftLeft bit count is too large" },
        { "set 0 at 2^40", bits(Set, { arg(0), arg(two_40) }), "error: integer_bitSet bit position is too large" },
        { "set -1 at 2^64", bits(Set, { arg(-1), arg(i128(1) << 64) }), "SmallInteger:-1" },
        { "clear 5 at 2^64", bits(Clear, { arg(5), arg(i128(1) << 64) }), "SmallInteger:5" },
        { "test 0 at 2^64", bits(Test, { arg(0), arg(i128(1) << 64) }), "Bool:false" },
    });
}

TEST(IntegerBits, Members)
{
    using enum IntegerBitOp;
    Value five = Value::small_integer(5);
    // The receiver must already be an integer: the text "5" and the decimal 1.0 are refused,
    // though the global form reads '12' as 12. A keyword argument does not count as an operand.
    // Positions count from one here too: 5 is 101 in binary, so the bit at position 3 is set.
    check({
        { "on a text", member(And, Value::string("5"), { arg(1) }), "error: integer->bitAnd is not defined for string" },
        { "keyword only", member(And, five, { arg("x", Value::small_integer(1)) }),
            "error: integer->bitAnd requires an integer parameter" },
        { "and", member(And, Value::small_integer(12), { arg(10) }), "SmallInteger:8" },
        { "not ignores arguments", member(Not, five, { arg("x") }), "SmallInteger:-6" },
        { "shift left", member(ShiftLeft, five, { arg(3) }), "SmallInteger:40" },
        { "test", member(Test, five, { arg(3) }), "Bool:true" },
        { "set on 2^127", member(Set, big(TWO_127), { arg(1) }), "Integer:170141183460469231731687303715884105729" },
        { "decimal receiver", member(Not, Value::decimal(1.0), {}), "error: integer->bitNot is not defined for decimal" },
    });
}

TEST(Sums, ArraySumAndAverage)
{
    auto sum = [](ValueList items) { return [items] { return array_sum(items); }; };
    auto average = [](ValueList items) { return [items] { return array_average(items); }; };
    Value one = Value::small_integer(1);
    // All bits but the sign bit, which is 2^127 - 1; adding one must carry the sum into Integer.
    i128 max = ~(i128(1) << 127);
    // Texts are read as numbers here, so "1" and "2" sum to the Decimal 3, and true counts as 1.
    // An average is a Decimal even when it comes out whole, as with 2 and 4. For an empty array
    // the sum is 0 but the average is null, so nothing is divided by zero. A bad item gives the
    // same message from both functions.
    check({
        { "1 2 3", sum({ one, Value::small_integer(2), Value::small_integer(3) }), "SmallInteger:6" },
        { "1 2.5", sum({ one, Value::decimal(2.5) }), "Decimal:3.5" },
        { "2^127 twice", sum({ big(TWO_127), big(TWO_127) }), std::string("Integer:") + TWO_128 },
        { "past 128 bits", sum({ Value::small_integer(max), one }), std::string("Integer:") + TWO_127 },
        { "texts", sum({ Value::string("1"), Value::string("2") }), "Decimal:3" },
        { "true and 1", sum({ Value::boolean(true), one }), "Decimal:2" },
        { "1 and x", sum({ one, Value::string("x") }), "error: sum is only defined for arrays containing numeric values" },
        { "empty", sum({}), "SmallInteger:0" },
        { "average of empty", average({}), "Null:" },
        { "average 1 2", average({ one, Value::small_integer(2) }), "Decimal:1.5" },
        { "average 2 4", average({ Value::small_integer(2), Value::small_integer(4) }), "Decimal:3" },
        { "average 1 x", average({ one, Value::string("x") }), "error: sum is only defined for arrays containing numeric values" },
    });
}

TEST(Sums, QuerySumUsesThePlusOperator)
{
    // Unlike array_sum, which turns texts into numbers, this one joins them, so "a" and "b" give
    // "ab".
    EXPECT_EQ(describe(query_sum_values({ Value::string("a"), Value::string("b") })), "String:ab");
    EXPECT_EQ(describe(query_sum_values({})), "SmallInteger:0");
    EXPECT_EQ(describe(query_sum_values({ Value::small_integer(1), Value::decimal(0.5) })), "Decimal:1.5");
}

}

namespace {

// Matches the name exactly, so callers pass it in lower case, and gives null when no row has it.
// The pointer leads into the table of numeric_globals, which must therefore outlive this call.
Builtin const* numeric_row(std::string_view name)
{
    for (auto const& row : numeric_globals()) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

TEST(NumericGlobals, EverySpellingIsServed)
{
    constexpr std::string_view names[] = {
        "math_add", "math_sub", "math_mul", "math_mult", "math_div", "math_mod", "math_min", "math_max",
        "math_abs", "mathabs", "math_sqrt", "math_round", "math_rint", "math_floor", "mathfloor", "math_ceil",
        "mathceil", "math_ceiling", "mathceiling", "math_pow", "math_sin", "math_cos", "math_tan", "math_asin",
        "math_acos", "math_atan", "math_atan2", "math_exp", "math_ln", "math_log", "math_log10", "math_roman",
        "math_random", "mathrandom", "math_convert_euro", "math_converteuro", "integer_bitand", "integerbitand",
        "integer_bitor", "integerbitor", "integer_bitxor", "integerbitxor", "integer_bitnot", "integerbitnot",
        "integer_bitshiftleft", "integerbitshiftleft", "integer_bitshiftright", "integerbitshiftright",
        "integer_bitclear", "integerbitclear", "integer_bitflip", "integerbitflip", "integer_bitset",
        "integerbitset", "integer_bittest", "integerbittest",
    };
    for (auto name : names)
        EXPECT_NE(numeric_row(name), nullptr) << name;
    // Equal sizes catch the opposite mistake, a row that the list above lacks, so a new global has
    // to be added to both.
    EXPECT_EQ(numeric_globals().size(), std::size(names));
}

TEST(NumericGlobals, RowsReachTheirOperations)
{
    // Hides the Case at the top within this test: it holds a name and arguments in place of a
    // ready call, as the row is found at run time.
    struct Case {
        std::string_view name;
        Args args;
        std::string expected;
    };
    // A row's spelling need not be the name in its errors: math_mul reports as math_mult. The
    // atan2 case fixes the order of arguments, y before x: (0, -1) gives pi, while the swapped
    // order would give -pi / 2.
    std::vector<Case> const cases = {
        { "math_mul", { arg("x"), arg(2) }, "error: math_mult requires numeric parameters" },
        { "math_round", { arg(2.5) }, "Decimal:3" },
        { "math_roman", { arg(1994) }, "String:MCMXCIV" },
        { "mathceiling", { arg(1.2) }, "SmallInteger:2" },
        { "math_log", { arg(1) }, "Decimal:0" },
        { "math_atan2", { arg(0), arg(-1) }, describe(Value::decimal(std::atan2(0.0, -1.0))) },
        { "integerbitset", { arg(0), arg(128) }, std::string("Integer:") + TWO_127 },
        { "integer_bitxor", { arg(6), arg(3) }, "SmallInteger:5" },
        { "math_converteuro", { arg(100), arg("DEM") }, "Decimal:195.583" },
    };
    Runtime runtime;
    for (auto const& c : cases) {
        Builtin const* row = numeric_row(c.name);
        // ASSERT, not EXPECT, because the row is dereferenced below.
        ASSERT_NE(row, nullptr) << c.name;
        // The table is const, so each call gets its own copy of the arguments, and a change made
        // by the call cannot reach the table.
        Args args = c.args;
        std::optional<Value> block;
        CallContext cx(runtime, c.name, c.name, args, block);
        EXPECT_EQ(describe(row->fn(cx)), c.expected) << c.name;
    }
}

}
