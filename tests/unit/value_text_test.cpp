/*
 * Checks how values turn into integers, big integers, decimals and text, and how texts are stored,
 * hashed and joined. Most tests walk a table of input, expected result and a short description,
 * and pass the description to the failure message. The conversion tables gather around the edges:
 * the limits of i128, halfway cases in rounding, malformed signs and UTF-8. The later tests build
 * state by hand, such as text boxes handed between threads, objects that contain themselves and
 * nesting 100,000 levels deep. Objects in a cycle have to be emptied before their test ends, since
 * they keep each other alive.
 */
#include "bytes_hash.h"
#include "value.h"
#include "value_text_hash.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// The shift is done in u128 because 2^127 does not fit in i128; taking 1 away brings it back into
// range before the cast.
constexpr i128 I128_MAX = static_cast<i128>((u128(1) << 127) - 1);
// Written as -MAX - 1 because the magnitude 2^127 cannot be held as a positive i128 and then
// negated.
constexpr i128 I128_MIN = -I128_MAX - 1;

// Shifts 1 left in place through GMP, so exponents of 127 and above give numbers that i128 cannot
// hold: power_of_two(130) is eight times 2^127.
BigInt power_of_two(unsigned exponent)
{
    BigInt n(1);
    mpz_mul_2exp(n.raw(), n.raw(), exponent);
    return n;
}


// Only the seconds are set; the other three members stay empty, so the results depend on the
// seconds alone.
Value duration_of(BigInt seconds) { return Value::duration({ std::move(seconds), {}, {}, {} }); }

Value object_value(std::string type, ValueMap fields = {})
{
    return Value::object(ObjectValue::make(std::move(type), {}, {}, std::move(fields)));
}

Value integers(std::initializer_list<int> numbers)
{
    ValueList items;
    for (int n : numbers)
        items.push_back(Value::small_integer(n));
    return Value::array(std::move(items));
}

std::string repeat(char c, size_t count) { return std::string(count, c); }

}

// ==== Coercions ====

TEST(Coercion, AsInteger)
{
    struct Case {
        Value value;
        std::optional<i128> expected;
        char const* what;
    };
    // nullopt stands for a value that has no integer. Text has to fit exactly, so the digits of
    // 2^127 are refused, while a decimal of 2^127 is clamped to the largest i128. Decimals drop
    // their fraction toward zero (-2.9 gives -2) and NaN gives 0. Integers and durations beyond
    // the range are refused like text, not clamped.
    Case const cases[] = {
        { Value::string(" 42 "), 42, "blanks around" },
        { Value::string("\t+7\n"), 7, "plus sign" },
        { Value::string("-0"), 0, "minus zero" },
        { Value::string("007"), 7, "leading zeros" },
        { Value::string("\xC2\xA0" "42\xE3\x80\x80"), 42, "no-break and ideographic spaces" },
        { Value::string("\xE2\x80\xA8" "5\xE2\x80\xAF"), 5, "line separator, narrow no-break space" },
        { Value::string("4.0"), std::nullopt, "point" },
        { Value::string("1e3"), std::nullopt, "exponent" },
        { Value::string("0x10"), std::nullopt, "hexadecimal" },
        { Value::string("1 000"), std::nullopt, "blank inside" },
        { Value::string("1_000"), std::nullopt, "underscore" },
        { Value::string(""), std::nullopt, "empty" },
        { Value::string("  "), std::nullopt, "blanks only" },
        { Value::string("-"), std::nullopt, "sign alone" },
        { Value::string("--5"), std::nullopt, "two signs" },
        { Value::string("\xE2\x80\x8B" "5"), std::nullopt, "zero width space is not white space" },
        { Value::string("170141183460469231731687303715884105727"), I128_MAX, "2^127 - 1" },
        { Value::string("170141183460469231731687303715884105728"), std::nullopt, "2^127" },
        { Value::string("-170141183460469231731687303715884105728"), I128_MIN, "-2^127" },
        { Value::string("-170141183460469231731687303715884105729"), std::nullopt, "-2^127 - 1" },
        { Value::decimal(NAN), 0, "NaN" },
        { Value::decimal(1e300), I128_MAX, "1e300" },
        { Value::decimal(-1e300), I128_MIN, "-1e300" },
        { Value::decimal(0x1p127), I128_MAX, "2^127 as decimal" },
        { Value::decimal(-0x1p127), I128_MIN, "-2^127 as decimal" },
        { Value::decimal(-0.5), 0, "-0.5" },
        { Value::decimal(2.9), 2, "2.9" },
        { Value::decimal(-2.9), -2, "-2.9" },
        { Value::integer(power_of_two(130)), std::nullopt, "2^130" },
        { Value::boolean(true), 1, "true" },
        { Value::boolean(false), 0, "false" },
        { Value::tag("12"), std::nullopt, "tag" },
        { Value::bytes("12"), 12, "bytes" },
        { Value::bytes("12\xFF"), std::nullopt, "bytes ending in an invalid byte" },
        { Value::date({ 86400, DateTimeZone::offset(3600), {} }), 86400, "date" },
        { duration_of(BigInt(-90)), -90, "duration" },
        { duration_of(power_of_two(130)), std::nullopt, "huge duration" },
        { Value(), std::nullopt, "void" },
        { Value::null(), std::nullopt, "null" },
        { integers({ 1 }), std::nullopt, "array" },
        { Value::capture(3), std::nullopt, "capture" },
    };
    // The description goes into the message because it tells apart inputs that look alike when
    // printed, such as the different kinds of blanks.
    for (auto const& c : cases)
        EXPECT_EQ(as_integer(c.value), c.expected) << c.what;
}

TEST(Coercion, AsBigint)
{
    struct Case {
        Value value;
        std::optional<BigInt> expected;
        char const* what;
    };
    // Underscores are accepted once a digit has been read, so "1_" is 1 but "_1" and "-_1" are
    // refused, and at most one sign may lead. Text and integers keep their full size here, yet
    // decimals still pass through the i128 range: 1e40 is above 2^127, about 1.7e38, and comes out
    // as the largest i128.
    Case const cases[] = {
        { Value::string("1_000_000"), BigInt(1000000), "underscores" },
        { Value::string("1_"), BigInt(1), "trailing underscore" },
        { Value::string(" -5 "), BigInt(-5), "negative" },
        { Value::string("+5"), BigInt(5), "plus" },
        { Value::string("-0"), BigInt(0), "minus zero" },
        { Value::string("-_1"), std::nullopt, "underscore after minus" },
        { Value::string("_1"), std::nullopt, "leading underscore" },
        { Value::string("-+5"), std::nullopt, "minus plus" },
        { Value::string("+-5"), std::nullopt, "plus minus" },
        { Value::string("--5"), std::nullopt, "two minus" },
        { Value::string("++5"), std::nullopt, "two plus" },
        { Value::string("-"), std::nullopt, "minus alone" },
        { Value::string("+"), std::nullopt, "plus alone" },
        { Value::string(""), std::nullopt, "empty" },
        { Value::string("1.5"), std::nullopt, "point" },
        { Value::string("170141183460469231731687303715884105728"), power_of_two(127), "2^127" },
        { Value::string("-1_361_129_467_683_753_853_853_498_429_727_072_845_824"), -power_of_two(130), "-2^130" },
        { Value::decimal(1e40), BigInt::from_i128(I128_MAX), "1e40 saturates" },
        { Value::decimal(-1e40), BigInt::from_i128(I128_MIN), "-1e40 saturates" },
        { Value::decimal(-7.9), BigInt(-7), "truncates" },
        { Value::boolean(false), BigInt(0), "false" },
        { Value::integer(power_of_two(200)), power_of_two(200), "2^200" },
        { duration_of(power_of_two(130)), power_of_two(130), "duration" },
        { Value::bytes("1_0"), BigInt(10), "bytes" },
        { Value::tag("1"), std::nullopt, "tag" },
        { Value::map(), std::nullopt, "map" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(as_bigint(c.value), c.expected) << c.what;
}

TEST(Coercion, AsDecimal)
{
    struct Case {
        Value value;
        std::optional<double> expected;
        char const* what;
    };
    double const inf = INFINITY;
    // The large integers test rounding to 53 significant bits. 2^53 + 1 lies halfway between 2^53
    // and 2^53 + 2 and goes to the even one, 2^53. Near 2^200 the step is 2^148, so adding 2^147
    // is an exact tie and rounds down to 2^200; one more unit puts it above half and it rounds up
    // to 2^200 + 2^148. A conversion that drops the low bits without remembering them would miss
    // that last unit.
    Case const cases[] = {
        { Value::string(" 2.5e3 "), 2500.0, "exponent with blanks" },
        { Value::string("-Infinity"), -inf, "-Infinity" },
        { Value::string("iNF"), inf, "inf in mixed case" },
        { Value::string("1e999"), inf, "too large" },
        { Value::string("-1e999"), -inf, "too large, negative" },
        { Value::string("10e308"), inf, "just too large" },
        { Value::string("1e-999"), 0.0, "too small" },
        { Value::string("0.0000001e-330"), 0.0, "too small with a fraction" },
        { Value::string("123456789e-340"), 0.0, "too small with many digits" },
        { Value::string("1e99999999999999999999"), inf, "exponent beyond 64 bits" },
        { Value::string(".5"), 0.5, "no integer digits" },
        { Value::string("5."), 5.0, "no fraction digits" },
        { Value::string("+.5e-1"), 0.05, "plus and negative exponent" },
        { Value::string("1E+2"), 100.0, "capital exponent" },
        { Value::string("0.1"), 0.1, "nearest float" },
        { Value::string("."), std::nullopt, "point alone" },
        { Value::string("1e"), std::nullopt, "exponent without digits" },
        { Value::string("e5"), std::nullopt, "exponent without mantissa" },
        { Value::string("0x10"), std::nullopt, "hexadecimal" },
        { Value::string("1_0"), std::nullopt, "underscore" },
        { Value::string("1 0"), std::nullopt, "blank inside" },
        { Value::string("infinit"), std::nullopt, "partial word" },
        { Value::string("abc"), std::nullopt, "letters" },
        { Value::string(""), std::nullopt, "empty" },
        { Value::small_integer((i128(1) << 53) + 1), 0x1p53, "tie rounds to even" },
        { Value::small_integer((i128(1) << 100) + (i128(1) << 47) + 1), 0x1p100 + 0x1p48, "above half rounds up" },
        { Value::integer(power_of_two(130)), 0x1p130, "2^130" },
        { Value::integer(power_of_two(200) + power_of_two(147) + BigInt(1)), 0x1p200 + 0x1p148, "sticky bit rounds up" },
        { Value::integer(power_of_two(200) + power_of_two(147)), 0x1p200, "exact tie rounds to even" },
        { Value::integer(-(power_of_two(200) + power_of_two(147) + BigInt(1))), -(0x1p200 + 0x1p148), "negative" },
        { Value::integer(power_of_two(1024)), inf, "beyond the float range" },
        { duration_of(power_of_two(130)), 0x1p130, "duration" },
        { Value::boolean(true), 1.0, "true" },
        { Value::date({ -5, DateTimeZone::utc(), {} }), -5.0, "date" },
        { Value::bytes("2.5"), 2.5, "bytes" },
        { Value::tag("2.5"), std::nullopt, "tag" },
        { Value::null(), std::nullopt, "null" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(as_decimal(c.value), c.expected) << c.what;
    // NaN is unequal to itself, so EXPECT_EQ in the table above could not pass for it. The ASSERT
    // comes first because dereferencing an empty optional is undefined.
    for (char const* text : { "NaN", "-nan", " nan " }) {
        auto result = as_decimal(Value::string(text));
        ASSERT_TRUE(result.has_value()) << text;
        EXPECT_TRUE(std::isnan(*result)) << text;
    }
    // -0.0 == 0.0 holds, so an equality check would not notice a lost sign; signbit does.
    EXPECT_TRUE(std::signbit(*as_decimal(Value::string("-0.0"))));
}

TEST(Coercion, AsIntegerBigintTakesOnlyIntegers)
{
    EXPECT_EQ(as_integer_bigint(Value::small_integer(-5)), BigInt(-5));
    EXPECT_EQ(as_integer_bigint(Value::integer(power_of_two(300))), power_of_two(300));
    // as_bigint would turn these three into 5, 5 and 1. Here the kind decides, not whether the
    // value happens to be whole.
    EXPECT_EQ(as_integer_bigint(Value::decimal(5.0)), std::nullopt);
    EXPECT_EQ(as_integer_bigint(Value::string("5")), std::nullopt);
    EXPECT_EQ(as_integer_bigint(Value::boolean(true)), std::nullopt);
}

TEST(Unicode, LossyDecodingReplacesMaximalSubparts)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // One U+FFFD (EF BF BD) replaces the longest piece that could still have begun a valid
    // sequence. F0 9F 98 is such a beginning and yields a single mark. ED cannot be followed by
    // A0, so the surrogate breaks up at once and each of its three bytes gets a mark of its own.
    constexpr Case cases[] = {
        { "plain", "plain" },
        { "\xC3\xA9", "\xC3\xA9" },
        { "\xFF", "\xEF\xBF\xBD" },
        { "a\xC3(b", "a\xEF\xBF\xBD(b" },
        { "\xF0\x9F\x98", "\xEF\xBF\xBD" },                                     // truncated sequence
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },             // surrogate
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },                             // overlong
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },  // above U+10FFFF
        { "\xE2\x82" "x", "\xEF\xBF\xBD" "x" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
        // Valid input is exactly the input that decoding leaves unchanged, so the table needs no
        // separate column for validity.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(Unicode, TrimsWhiteSpaceOnly)
{
    // The tail holds U+0085, U+1680, U+205F and U+200A, whose encodings take two or three bytes.
    // Trimming from the end has to step back over whole characters, or it would leave stray bytes
    // after the x.
    EXPECT_EQ(trim_white_space("\x0B\x0C\r\n x \xC2\x85\xE1\x9A\x80\xE2\x81\x9F\xE2\x80\x8A"), "x");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B has no White_Space
    EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
    EXPECT_TRUE(is_white_space(U'\u3000'));
    EXPECT_FALSE(is_white_space(U'\u200B'));
}

// ==== Rendering ====

TEST(Render, EveryKind)
{
    struct Case {
        Value value;
        std::string text;
        char const* what;
    };
    // Neither the zone nor the format may show in the result: a date renders as its plain seconds,
    // 86400.
    DateValue labelled { 86400, DateTimeZone::offset(-18000, "EST"), "%Y" };
    // Void and null render as nothing but keep their place in a list, so void, 1, null gives ", 1,
    // ". Nested arrays run together with the same separator, and the empty array at the end of
    // [[1, 2], [3], []] still leaves its ", " behind. Map entries come out in key order, whatever
    // order they were given in. The integers step over the ends of the 64-bit ranges as well as
    // the i128 limits.
    Case const cases[] = {
        { Value(), "", "void" },
        { Value::null(), "", "null" },
        { Value::boolean(true), "true", "true" },
        { Value::boolean(false), "false", "false" },
        { Value::small_integer(-42), "-42", "small integer" },
        { Value::small_integer(I128_MIN), "-170141183460469231731687303715884105728", "-2^127" },
        { Value::small_integer(I128_MAX), "170141183460469231731687303715884105727", "2^127 - 1" },
        { Value::small_integer(0), "0", "zero" },
        { Value::small_integer(INT64_MAX), "9223372036854775807", "2^63 - 1" },
        { Value::small_integer(i128(INT64_MAX) + 1), "9223372036854775808", "2^63" },
        { Value::small_integer(INT64_MIN), "-9223372036854775808", "-2^63" },
        { Value::small_integer(i128(INT64_MIN) - 1), "-9223372036854775809", "-2^63 - 1" },
        { Value::small_integer(i128(UINT64_MAX) + 1), "18446744073709551616", "2^64" },
        { Value::integer(power_of_two(130)), "1361129467683753853853498429727072845824", "2^130" },
        { Value::integer(-power_of_two(130)), "-1361129467683753853853498429727072845824", "-2^130" },
        { Value::date(labelled), "86400", "date in another zone" },
        { Value::date({ -1, DateTimeZone::local(), {} }), "-1", "date before 1970" },
        { Value::string("a\"b"), "a\"b", "string" },
        { Value::tag("t"), "t", "tag" },
        { Value::bytes("\xFF"), "\xEF\xBF\xBD", "bytes" },
        { Value::array({ Value(), Value::small_integer(1), Value::null() }), ", 1, ", "array with void and null" },
        { Value::array({ integers({ 1, 2 }), integers({ 3 }), Value::array() }), "1, 2, 3, ", "nested arrays" },
        { Value::array(), "", "empty array" },
        { Value::map({ { "b", Value::small_integer(2) }, { "a", Value::small_integer(1) } }), "a=1, b=2", "map" },
        { Value::map({ { "k", integers({ 1, 2 }) }, { "m", Value::map({ { "x", Value::string("y") } }) } }),
            "k=1, 2, m=x=y", "map of collections" },
        { Value::capture(7), "", "capture" },
        { Value::continuation(7), "", "continuation" },
        { Value::regexp(7), "", "regexp" },
        { Value::each_handler(7), "", "each handler" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(render(c.value), c.text) << c.what;
        // Starting from "x" shows that render_into appends and leaves what the caller already had
        // in the string.
        std::string appended = "x";
        render_into(appended, c.value);
        EXPECT_EQ(appended, "x" + c.text) << c.what;
    }
}

TEST(Render, Decimals)
{
    // volatile makes the program read both operands and add them when it runs, instead of letting
    // the compiler fold the sum.
    volatile double tenth = 0.1, fifth = 0.2;
    struct Case {
        double value;
        std::string text;
    };
    // Decimals are written out in full without an exponent, using the fewest digits that read back
    // as the same double, and whole numbers get no ".0". So -DBL_MAX is its 17 significant digits
    // followed by 292 zeros, 309 digits in all, and 5e-324 has 323 zeros between the point and the
    // 5.
    Case const cases[] = {
        { 100.0, "100" },
        { 0.5, "0.5" },
        { 2.50, "2.5" },
        { 3.0, "3" },
        { 1e-7, "0.0000001" },
        { tenth + fifth, "0.30000000000000004" },
        { 1.0 / 3.0, "0." + repeat('3', 16) },
        { 1e21, "1" + repeat('0', 21) },
        { 1e300, "1" + repeat('0', 300) },
        { 1e-300, "0." + repeat('0', 299) + "1" },
        { 5e-324, "0." + repeat('0', 323) + "5" },
        { -DBL_MAX, "-17976931348623157" + repeat('0', 292) },
        { -0.0, "-0" },
        { -2.5, "-2.5" },
        { NAN, "NaN" },
        { INFINITY, "inf" },
        { -INFINITY, "-inf" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(render(Value::decimal(c.value)), c.text) << c.value;
}

TEST(Render, DecimalDebugForm)
{
    struct Case {
        double value;
        char const* text;
    };
    // Unlike render, this form keeps ".0" on whole numbers and switches to an exponent from 1e16
    // upward and below 0.0001. Doubles are 2 apart just under 1e16, so 9999999999999998.0 is the
    // last one written in full.
    Case const cases[] = {
        { 1e16, "1e16" },
        { 9999999999999998.0, "9999999999999998.0" },
        { 0.0001, "0.0001" },
        { 0.00001, "1e-5" },
        { 1.5e-5, "1.5e-5" },
        { 100.0, "100.0" },
        { 1.0, "1.0" },
        { 0.1, "0.1" },
        { -2.5, "-2.5" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { -2e100, "-2e100" },
        { 1e-300, "1e-300" },
        { 5e-324, "5e-324" },
        { DBL_MAX, "1.7976931348623157e308" },
        { NAN, "NaN" },
        { INFINITY, "inf" },
        { -INFINITY, "-inf" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decimal_debug_text(c.value), c.text) << c.value;
}

TEST(Render, Durations)
{
    struct Case {
        BigInt seconds;
        std::string text;
    };
    // Hours are padded to two digits but may grow past them, and days are not split off: 90061 is
    // 25 * 3600 + 61, hence 25:01:01. The magnitude is capped at 2^127 - 1 seconds, whose
    // remainder after whole hours is 127 seconds, or 02:07. That is why -2^127, one second past
    // the cap, also ends in 02:07 and not in 02:08.
    Case const cases[] = {
        { BigInt(0), "00:00:00" },
        { BigInt(3661), "01:01:01" },
        { BigInt(90061), "25:01:01" },
        { BigInt(-61), "-00:01:01" },
        { BigInt(359999), "99:59:59" },
        { BigInt(360000), "100:00:00" },
        { power_of_two(200), "47261439850130342147690917698856696:02:07" },                       // capped
        { -power_of_two(127), "-47261439850130342147690917698856696:02:07" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(render(duration_of(c.seconds)), c.text) << c.seconds.to_string();
}

TEST(Render, Objects)
{
    struct Case {
        Value value;
        std::string text;
        char const* what;
    };
    // An object renders like an array only if its type names a collection, in either case of
    // letters, and its __values field holds an array. If one of the two fails, the fields are
    // listed as key=value in key order. The skipped prefix is "__tanvo_" with its final
    // underscore, so "__tanvo" and "__other" are still shown.
    Case const cases[] = {
        { object_value("Array", { { "__values", integers({ 1, 2 }) } }), "1, 2", "collection items" },
        { object_value("STACK", { { "__values", integers({ 3 }) }, { "other", Value::small_integer(9) } }), "3",
            "collection name in capitals" },
        { object_value("Array", { { "__values", Value::small_integer(5) } }), "__values=5", "items not an array" },
        { object_value("Thing", { { "__values", integers({ 1, 2 }) } }), "__values=1, 2", "not a collection" },
        { object_value("list"), "", "collection without items" },
        { object_value("Thing",
              { { "__tanvo_x", Value::small_integer(1) }, { "__other", Value::small_integer(2) },
                  { "name", Value::string("n") }, { "__tanvo", Value::small_integer(3) } }),
            "__other=2, __tanvo=3, name=n", "internal fields skipped" },
        { object_value("Thing", { { "__tanvo_only", Value::small_integer(1) } }), "", "nothing left" },
        { Value::array({ object_value("P", { { "x", Value::small_integer(1) } }), Value::small_integer(2) }),
            "x=1, 2", "object in an array" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(render(c.value), c.text) << c.what;
}

// Text boxes freed on one thread are made again on others: each new text starts with its own
// bytes, no kept hash or facts of the box's last text, and copies that part on a write.
TEST(TextBoxes, BoxesFreedOnAnotherThreadStartClean)
{
    constexpr int COUNT = 3000;
    std::vector<Value> made;
    // Each thread is joined before the next one starts, so the vector passes from one to the other
    // without a lock.
    std::thread([&] {
        for (int i = 0; i < COUNT; ++i) {
            // Every third text is 20 characters longer, which mixes boxes of short and longer
            // texts among those freed.
            made.push_back(Value::string("old text " + std::to_string(i) + std::string(i % 3 == 0 ? 20 : 0, 'x')));
            // Hashing every old text gives a reused box something stale to betray: a hash left in
            // it would answer wrongly for the new text below.
            text_value_hash(made.back());
        }
    }).join();
    // Freed on a thread that then ends with them in its list.
    std::thread([&] { made.clear(); }).join();
    // The first round's texts are freed on the main thread when fresh goes out of scope, so the
    // second round follows frees made by a different thread than the first did.
    for (int round = 0; round < 2; ++round) {
        std::vector<Value> fresh;
        std::thread([&] {
            // Odd and even positions use the two ways of making a text, since each has to start
            // clean: position 1 is joined into "n1", position 2 is plain "new".
            for (int i = 0; i < COUNT; ++i)
                fresh.push_back(i % 2 ? Value::string_joined("n", std::to_string(i)) : Value::string(std::string_view("new")));
        }).join();
        for (int i = 0; i < COUNT; ++i) {
            std::string expected = i % 2 ? "n" + std::to_string(i) : "new";
            ASSERT_EQ(fresh[size_t(i)].text(), expected);
            // Facts are checked before the text is hashed, while the box has only just been made.
            ASSERT_EQ(fresh[size_t(i)].text_facts(), nullptr);
            ASSERT_EQ(text_value_hash(fresh[size_t(i)]), std::hash<std::string_view> {}(expected));
        }
        // The loop above has already hashed fresh[1], so this copy starts from a text whose hash
        // was taken. After the write the copy must answer for "n1!" and not for "n1", and the
        // original must keep its own bytes.
        Value copy = fresh[1];
        copy.text_mut() += "!";
        EXPECT_EQ(fresh[1].text(), "n1");
        EXPECT_EQ(copy.text(), "n1!");
        EXPECT_EQ(text_value_hash(copy), std::hash<std::string_view> {}("n1!"));
    }
}

// The inline hash reads a text's tail with whole, overlapping loads: at every length around the
// word boundaries, with zero bytes, bytes past 0x7f and a text that starts inside a larger
// buffer, it answers what std::hash answers, which the kept hashes and the indexes rely on.
TEST(TextBoxes, InlineBytesHashIsTheLibraryHash)
{
    std::string buffer;
    // 37 is odd, so the 80 bytes all differ modulo 256. A load from the wrong offset therefore
    // reads different bytes, and the hashes part.
    for (int i = 0; i < 80; ++i)
        buffer += char(i * 37 + 11);
    std::string const zeros(40, '\0');
    std::string const high(40, '\xff');
    // as_const gives all three pointers the type std::string const*; a braced list of mixed
    // pointer types would not compile in a range-based for.
    for (std::string const* source : { &std::as_const(buffer), &zeros, &high }) {
        for (size_t start : { 0, 1, 3, 7 }) {
            // Two of the sources are 40 bytes long, so start and size together must stay within 40
            // to keep the view inside them.
            for (size_t size = 0; size + start <= 40; ++size) {
                std::string_view text(source->data() + start, size);
                ASSERT_EQ(bytes_hash(text), std::hash<std::string_view> {}(text)) << size << " from " << start;
            }
        }
    }
    // The keys grow from one to nine bytes, through every tail length of an eight-byte word and
    // one byte past it.
    for (std::string_view key : { "k", "k1", "k12", "k123", "k1234", "k12345", "k123456", "k1234567", "k12345678" })
        EXPECT_EQ(bytes_hash(key), std::hash<std::string_view> {}(key)) << key;
    // A key that differs in its last byte only lands elsewhere.
    EXPECT_NE(bytes_hash("k1234567"), bytes_hash("k1234568"));
    // The same check for a key shorter than a word, where the differing byte lies in the tail.
    EXPECT_NE(bytes_hash("k12"), bytes_hash("k13"));
}

TEST(Render, ValueLists)
{
    ValueList values { Value(), Value::small_integer(1), Value::null() };
    EXPECT_EQ(render_values(values), ", 1, ");
    // The given separator goes between the outer values only. The inner array is rendered on its
    // own and keeps ", ", hence "2, 3" between the bars.
    EXPECT_EQ(render_values_join({ Value::small_integer(1), integers({ 2, 3 }), Value::string("x") }, " | "),
        "1 | 2, 3 | x");
    EXPECT_EQ(render_values_join({}, "-"), "");
    std::string out = "keep:";
    render_into(out, integers({ 4, 5 }));
    EXPECT_EQ(out, "keep:4, 5");
}

// Texts are joined by placing each piece where its size puts it: the same text as appending
// them one by one, for any separator and empty pieces; anything else is left to the renderer.
TEST(Render, TextsJoinAsAppendedOneByOne)
{
    struct Case {
        std::vector<std::string> pieces;
        std::string separator;
        std::string joined;
    };
    std::vector<Case> cases {
        { {}, " ", "" },
        { { "only" }, ", ", "only" },
        { { "a", "bc", "def" }, " ", "a bc def" },
        { { "", "x", "" }, "-", "-x-" },
        { { "one", "two" }, "", "onetwo" },
        { { "w1", "w22", "w333" }, " \u2192 ", "w1 \u2192 w22 \u2192 w333" },
        { { std::string(40, 'l'), "s" }, "::", std::string(40, 'l') + "::s" },
    };
    for (auto const& c : cases) {
        ValueList values;
        for (auto const& piece : c.pieces)
            values.push_back(Value::string(piece));
        std::string out;
        ASSERT_TRUE(join_texts(values, c.separator, out)) << c.joined;
        EXPECT_EQ(out, c.joined);
        // The general entry point has to give the same text, whichever way it takes to build it.
        EXPECT_EQ(render_values_join(values, c.separator), c.joined);
    }
    std::string out;
    EXPECT_TRUE(join_texts(ValueList { Value::tag("t"), Value::string("s") }, "/", out));
    EXPECT_EQ(out, "t/s");
    // The value that cannot be joined comes second, after a text that can. The output must still
    // be empty, so a refusal may not leave "a" behind for the caller to append to.
    for (Value other : { Value::small_integer(7), Value::bytes("b"), Value::null() }) {
        std::string declined;
        EXPECT_FALSE(join_texts(ValueList { Value::string("a"), other }, " ", declined));
        EXPECT_TRUE(declined.empty());
    }
    EXPECT_EQ(render_values_join({ Value::string("a"), Value::small_integer(7), Value::string("b") }, " "), "a 7 b");
}

TEST(Render, CyclesEndAtTheRepeatedObject)
{
    auto node = ObjectValue::make("node");
    node.insert_field("name", Value::string("a"));
    // The field holds a handle to the same object, not a snapshot of it, which is what closes the
    // cycle. Rendering stops when it meets node again and writes nothing after "self=".
    node.insert_field("self", Value::object(node));
    EXPECT_EQ(render(Value::object(node)), "name=a, self=");

    auto list = ObjectValue::make("array");
    // The same cycle through a collection's items: the inner list renders as nothing, but its
    // separator has already been written.
    list.insert_field("__values", Value::array({ Value::small_integer(1), Value::object(list) }));
    EXPECT_EQ(render(Value::object(list)), "1, ");

    // A shared object that is not its own ancestor renders in full each time.
    Value shared = object_value("P", { { "a", Value::small_integer(1) } });
    EXPECT_EQ(render(Value::array({ shared, shared })), "a=1, a=1");

    // A ring longer than the linear path check.
    std::vector<ObjectValue> ring;
    for (int i = 0; i < 40; ++i)
        ring.push_back(ObjectValue::make("ring"));
    // The modulo links the last object back to the first, so the ring is closed after 40 steps.
    for (int i = 0; i < 40; ++i)
        ring[i].insert_field("n", Value::object(ring[(i + 1) % 40]));
    std::string expected;
    // Each of the 40 objects writes its key once; the last then meets ring[0], which is already
    // being rendered, and adds nothing.
    for (int i = 0; i < 40; ++i)
        expected += "n=";
    EXPECT_EQ(render(Value::object(ring[0])), expected);
    for (auto& object : ring)
        object.clear_fields();  // break the ring so the test leaks nothing
    // These two contain themselves, so they need the same emptying as the ring.
    node.clear_fields();
    list.clear_fields();
}

TEST(Render, DeepNestingDoesNotRecurse)
{
    // Deep enough that a renderer using one stack frame per level would risk running out of stack.
    // The values are also destroyed at this depth when the test ends.
    constexpr int depth = 100'000;
    Value array = Value::small_integer(1);
    // Each step wraps the array so far as the first item of a new one, so the innermost 1 comes
    // out first and every level adds ", 2" behind it. Moving the old array in avoids a copy at
    // each level.
    for (int i = 0; i < depth; ++i)
        array = Value::array({ std::move(array), Value::small_integer(2) });
    std::string expected = "1";
    for (int i = 0; i < depth; ++i)
        expected += ", 2";
    EXPECT_EQ(render(array), expected);

    // The same depth through object fields instead of array items: every level writes "next="
    // before going down, and only the innermost value adds text of its own.
    Value chain = Value::string("end");
    for (int i = 0; i < depth; ++i)
        chain = object_value("node", { { "next", std::move(chain) } });
    std::string chain_text;
    for (int i = 0; i < depth; ++i)
        chain_text += "next=";
    EXPECT_EQ(render(chain), chain_text + "end");
}

}
