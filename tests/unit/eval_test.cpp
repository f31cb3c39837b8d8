/*
 * Pins down what the operators do with each kind of value: equality, ordering, arithmetic,
 * containment and the unary forms. Short builders make the operands, a table pairs them with an
 * expected result, and a loop runs the rows through binary_op, unary_op or the helper functions
 * for comparison and containment. Results are turned into one text that holds both the kind and
 * the contents, so a right value of the wrong kind fails as well. A few tests leave the tables to
 * look at buffers, deep nesting and objects that contain themselves.
 */
#include "eval.h"

#include "runtime/dates/time_helpers.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace tanvo {

namespace {

// The shift is done unsigned because 2^127 does not fit a signed 128-bit integer; subtracting 1
// first makes the value fit before the cast.
constexpr i128 I128_MAX = static_cast<i128>((u128(1) << 127) - 1);
// Built from the maximum because the magnitude of the minimum, 2^127, has no positive signed
// counterpart to negate.
constexpr i128 I128_MIN = -I128_MAX - 1;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// One-letter builders keep the tables readable. This one takes the full 128-bit range, so it can
// also produce the two limits.
Value I(i128 n) { return Value::small_integer(n); }
Value D(double d) { return Value::decimal(d); }
Value S(char const* text) { return Value::string(text); }
Value T(char const* text) { return Value::tag(text); }

// An integer of any size from its decimal digits.
Value N(std::string_view digits)
{
    // The sign is taken off before parsing and put back by negating, so "-12" is parsed as 12. The
    // parse result is dereferenced without a check, so the argument must be a valid decimal
    // number.
    bool negative = digits.starts_with('-');
    BigInt n = *BigInt::parse(negative ? digits.substr(1) : digits);
    return Value::integer(negative ? -n : n);
}

// Doubles 1 exponent times, so pow2(3) is 8 and pow2(3, -1) is -8. It works in BigInt throughout,
// which lets the tables go far beyond 128 bits.
Value pow2(int exponent, int sign = 1)
{
    BigInt n = BigInt::from_i128(1);
    for (int i = 0; i < exponent; ++i)
        n = n * BigInt(2);
    return Value::integer(sign < 0 ? -n : n);
}

// Defaults to UTC without a format, so a row names a zone or format only when it matters to the
// result.
Value date(int64_t timestamp, DateTimeZone zone = DateTimeZone::utc(), std::optional<std::string> format = {})
{
    return Value::date({ timestamp, std::move(zone), std::move(format) });
}

// A duration with a length only: no calendar parts and no start or end.
Value seconds(int64_t n) { return Value::duration(runtime::duration_of_seconds(BigInt(n))); }

// Stores the calendar month count together with an approximate length of 2628000 seconds per
// month. Date arithmetic can then use the month, while ordering and plain sums use the seconds.
Value months(int64_t n)
{
    DurationParts parts { .months = n };
    return Value::duration(runtime::duration_with_seconds_and_parts(runtime::approximate_seconds(parts), parts));
}

// A duration measured between two UTC dates.
Value measured(int64_t start, int64_t end)
{
    // Measuring between two dates leaves the start and end in the duration, which sets it apart
    // from seconds() of the same length.
    return Value::duration(runtime::duration_between(
        { start, DateTimeZone::utc(), std::nullopt }, { end, DateTimeZone::utc(), std::nullopt }));
}

// The timestamp of midnight UTC on the given day.
int64_t utc(int64_t year, int month, int day) { return runtime::seconds_from_civil({ { year, month, day }, 0, 0, 0 }); }

// Prints the offset in seconds but not the zone's name, so offsets of 60 named "A" and "B" look
// alike in failure messages although they compare unequal.
std::string zone_text(DateTimeZone const& zone)
{
    switch (zone.kind) {
    case DateTimeZone::Kind::Local: return "local";
    case DateTimeZone::Kind::Utc: return "utc";
    default: return "offset " + std::to_string(zone.seconds);
    }
}

// The kind and the contents, so a table can say both in one text.
std::string describe(Value const& v)
{
    std::string kind(kind_name(v.kind()));
    switch (v.kind()) {
    case ValueKind::Date: {
        // The fields come from the timestamp alone and are not shifted by the zone, which is
        // printed separately after them.
        auto t = runtime::civil_from_seconds(v.date().timestamp);
        // The widest year in these tables, 292277026596, gives 27 characters, so 48 bytes leave
        // room to spare.
        char text[48];
        std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.date.year),
            t.date.month, t.date.day, t.hour, t.minute, t.second);
        return kind + ":" + text + " " + zone_text(v.date().timezone) + (v.date().format ? " " + *v.date().format : "");
    }
    case ValueKind::Duration: {
        auto const& d = v.duration();
        // Seconds always come first; months, start and end follow only when present. One month
        // reads "Duration:2628000 months 1" and a measured minute "Duration:60 from 0 to 60".
        std::string text = kind + ":" + d.seconds.to_string();
        if (!d.parts.is_zero())
            text += " months " + std::to_string(d.parts.months);
        if (d.start)
            text += " from " + std::to_string(d.start->timestamp);
        if (d.end)
            text += " to " + std::to_string(d.end->timestamp);
        return text;
    }
    default: {
        // Keeps a failure message readable when a result is huge.
        std::string text = render(v);
        // The cut text still states its full size, so two long results with the same beginning can
        // be told apart by length.
        if (text.size() > 200)
            text = text.substr(0, 200) + "... (" + std::to_string(text.size()) + " bytes)";
        return kind + ":" + text;
    }
    }
}

// Uses message() and not text(), so these tables compare the wording alone. Whether a position was
// attached is checked separately in ErrorsCarryOnlyTheirMessage.
std::string outcome(Result<Value> result)
{
    if (result.is_error())
        return "error:" + std::string(result.error().message());
    return describe(result.value());
}

struct OperatorCase {
    char const* op;
    Value left, right;
    std::string expected;
};

// On a mismatch both operands are printed with their kinds, which separates an integer 1 from a
// decimal 1 in the report.
void check_all(std::vector<OperatorCase> const& cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(outcome(binary_op(c.op, c.left, c.right)), c.expected)
            << describe(c.left) << " " << c.op << " " << describe(c.right);
}

}

// ==== Equality and identity ====

TEST(Equality, LanguageEqualityAndIdentity)
{
    // Two objects with the same type name and fields. Only the same object equals itself, so
    // comparing object with twin must be false.
    auto object = ObjectValue::make("thing", {}, {}, { { "a", I(1) } });
    auto twin = ObjectValue::make("thing", {}, {}, { { "a", I(1) } });
    struct Case {
        Value left, right;
        bool equal, identical;
    };
    // Looser equality than identity: void equals null, a string equals a tag with the same text,
    // and a boolean matches the other side's truth, so "x" equals true and "0" does not equal
    // false. None of these pairs are identical. NaN differs from itself even inside an array, and
    // a duration of 2628000 seconds is not one month because the parts differ.
    std::vector<Case> const cases = {
        { I(1), D(1.0), true, false },
        { I(1), S("1"), false, false },
        { I(0), D(-0.0), true, false },
        { I(9007199254740992), D(9007199254740992.0), true, false },   // 2^53 itself
        { pow2(60), D(std::ldexp(1.0, 60)), false, false },            // beyond 2^53
        { I(1) , D(1.5), false, false },
        { I(1), D(NaN), false, false },
        { pow2(130), D(std::ldexp(1.0, 130)), false, false },
        { pow2(130), pow2(130), true, true },
        { pow2(130), pow2(130, -1), false, false },
        { D(NaN), D(NaN), false, false },
        { D(0.0), D(-0.0), true, true },
        { Value::void_value(), Value::null(), true, false },
        { Value::null(), Value::void_value(), true, false },
        { Value::null(), S(""), false, false },
        { S("x"), Value::boolean(true), true, false },
        { Value::boolean(false), S(""), true, false },
        { T("x"), Value::boolean(true), true, false },
        { S("0"), Value::boolean(false), false, false },
        { S("a"), T("a"), true, false },
        { T("a"), T("a"), true, true },
        { Value::bytes("a"), S("a"), false, false },
        { Value::bytes("a"), Value::bytes("a"), true, true },
        { Value::array({ I(1) }), Value::array({ D(1.0) }), false, false },  // no widening inside
        { Value::array({ I(1), Value::array({ S("x") }) }), Value::array({ I(1), Value::array({ S("x") }) }), true, true },
        { Value::array({ D(NaN) }), Value::array({ D(NaN) }), false, false },
        { Value::map({ { "a", I(1) } }), Value::map({ { "a", I(1) } }), true, true },
        { Value::map({ { "a", I(1) } }), Value::map({ { "b", I(1) } }), false, false },
        { Value::map({ { "a", I(1) } }), Value::map({ { "a", I(2) } }), false, false },
        { Value::object(object), Value::object(object), true, true },
        { Value::object(object), Value::object(twin), false, false },
        { Value::capture(1), Value::capture(1), true, true },
        { Value::capture(1), Value::continuation(1), false, false },
        { Value::regexp(2), Value::regexp(3), false, false },
        { date(5), date(5), true, true },
        { date(5), date(5, DateTimeZone::local()), false, false },
        { date(5, DateTimeZone::offset(60, "A")), date(5, DateTimeZone::offset(60, "B")), false, false },
        { date(5, DateTimeZone::offset(60)), date(5, DateTimeZone::offset(60)), true, true },
        { date(5, DateTimeZone::utc(), "%Y"), date(5), false, false },
        { seconds(60), seconds(60), true, true },
        { seconds(2628000), months(1), false, false },
        { measured(0, 60), seconds(60), false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(values_equal(c.left, c.right), c.equal) << describe(c.left) << " == " << describe(c.right);
        EXPECT_EQ(values_identical(c.left, c.right), c.identical) << describe(c.left) << " === " << describe(c.right);
        // The negated operators are checked against the same columns, so each must be the exact
        // opposite of its comparison, also for NaN, where != yields true.
        EXPECT_EQ(outcome(binary_op("!=", c.left, c.right)), c.equal ? "Bool:false" : "Bool:true");
        EXPECT_EQ(outcome(binary_op("!==", c.left, c.right)), c.identical ? "Bool:false" : "Bool:true");
    }
}

TEST(Equality, StructuralEqualityHasNoWidening)
{
    // Void against null and text against tag are equal under values_equal; here the kinds must
    // match as well.
    EXPECT_FALSE(structurally_equal(Value::void_value(), Value::null()));
    EXPECT_FALSE(structurally_equal(I(1), D(1.0)));
    EXPECT_FALSE(structurally_equal(S("a"), T("a")));
    EXPECT_TRUE(structurally_equal(S("a"), S("a")));
    // The C++ operators on Value are checked too, since other code may compare values directly
    // with them.
    EXPECT_TRUE(I(3) == I(3));
    EXPECT_TRUE(I(3) != I(4));
}

TEST(Equality, IntegerAgainstDecimal)
{
    EXPECT_TRUE(integer_decimal_equal(BigInt(0), -0.0));
    EXPECT_TRUE(integer_decimal_equal(BigInt(-42), -42.0));
    EXPECT_FALSE(integer_decimal_equal(BigInt(1), INF));
    EXPECT_FALSE(integer_decimal_equal(BigInt(1) , 1.0000001));
    // 2^54 is exactly representable as a double and still compares unequal: the integer must lie
    // within 2^53 to equal a decimal.
    EXPECT_FALSE(integer_decimal_equal(BigInt(int64_t(1) << 54), std::ldexp(1.0, 54)));
}

// Builds two chains of 100000 arrays, each holding the next, with a 0 at the bottom. A comparison
// that called itself once per level would risk running out of stack, and the answer depends on
// reaching the innermost value.
TEST(Equality, DeepNestingCostsNoStack)
{
    Value left = I(0), right = I(0);
    for (int i = 0; i < 100000; ++i) {
        // The previous chain is moved into the new array, so each pass adds one level on top.
        left = Value::array({ std::move(left) });
        right = Value::array({ std::move(right) });
    }
    EXPECT_TRUE(structurally_equal(left, right));
    EXPECT_TRUE(values_equal(left, right));
}

TEST(Equality, SelfContainingObjectsCompareByIdentity)
{
    auto a = ObjectValue::make("node");
    auto b = ObjectValue::make("node");
    // From here on the field of each node leads back to the node itself, so a walk through fields
    // would not end by itself.
    a.insert_field("self", Value::object(a));
    b.insert_field("self", Value::object(b));
    // Two separate lists that refer to the same object. They are structurally equal because the
    // comparison stops at the object's identity and does not enter its fields.
    Value list_a = Value::array({ Value::object(a), Value::map({ { "k", Value::object(a) } }) });
    Value list_b = Value::array({ Value::object(a), Value::map({ { "k", Value::object(a) } }) });
    EXPECT_TRUE(structurally_equal(list_a, list_b));
    EXPECT_FALSE(values_equal(Value::object(a), Value::object(b)));
    EXPECT_TRUE(contains(Value::array({ Value::object(a) }), Value::object(a)));
    EXPECT_FALSE(contains(Value::array({ Value::object(a) }), Value::object(b)));
    // Ordering falls back to rendered texts, which must end on a cycle too.
    EXPECT_EQ(compare_order(Value::object(a), Value::object(b)), Ordering::Equal);

    // A list whose items hold the list itself, inside a pair: containment renders that name.
    auto list = ObjectValue::make("list");
    list.insert_field("__values", Value::array({ Value::map({ { "name", Value::object(list) }, { "value", I(1) } }) }));
    EXPECT_FALSE(contains(Value::object(list), S("absent")));
    // The pair sought is a new map, found because its name is the same object and its value is the
    // same integer.
    EXPECT_TRUE(contains(Value::object(list), Value::map({ { "name", Value::object(list) }, { "value", I(1) } })));
    // The fields refer back to their own objects, so they are emptied to undo the cycles made
    // above.
    a.clear_fields();
    b.clear_fields();
    list.clear_fields();
}

// ==== Ordering ====

TEST(Ordering, ComparisonOperators)
{
    struct Case {
        Value left, right;
        Ordering expected;
    };
    // Two strings compare as text, but a string with digits against a number compares as a number:
    // "10" is less than "9" and greater than 9. Operands without a numeric reading fall back to
    // their rendered text, so an array holding 1 and 2 compares as "1, 2". Dates compare by
    // timestamp alone, so the zone makes no difference.
    std::vector<Case> const cases = {
        { S("10"), S("9"), Ordering::Less },               // bytewise
        { S("10"), I(9), Ordering::Greater },              // numeric
        { S("10"), T("9"), Ordering::Less },               // a tag has no decimal reading: bytewise
        { S("a"), T("b"), Ordering::Less },
        { T("b"), T("a"), Ordering::Greater },
        { S("abc"), S("ab"), Ordering::Greater },          // a prefix is less
        { S("\xC3\xA9"), S("z"), Ordering::Greater },      // bytes compare unsigned
        { I(-3), I(2), Ordering::Less },
        { I(I128_MIN), I(I128_MAX), Ordering::Less },
        { pow2(200), I(5), Ordering::Greater },
        { I(5), pow2(200, -1), Ordering::Greater },
        { pow2(200, -1), pow2(201, -1), Ordering::Greater },
        { pow2(200), pow2(200), Ordering::Equal },
        { I(1), D(1.0), Ordering::Equal },
        { D(0.5), I(1), Ordering::Less },
        { D(NaN), I(1), Ordering::Equal },
        { I(1), D(NaN), Ordering::Equal },
        { date(5, DateTimeZone::utc()), date(5, DateTimeZone::offset(3600)), Ordering::Equal },
        { date(4), date(5), Ordering::Less },
        { date(100), I(99), Ordering::Greater },
        { seconds(60), seconds(61), Ordering::Less },
        { Value::boolean(true), I(0), Ordering::Greater },
        { Value::array({ I(1), I(2) }), Value::array({ I(1), I(3) }), Ordering::Less },  // "1, 2" < "1, 3"
        { Value::void_value(), I(0), Ordering::Less },     // "" < "0"
        { T("12"), I(3), Ordering::Less },                 // a tag has no number: "12" < "3"
    };
    for (auto const& c : cases) {
        // Derives the four answers from one ordering. NaN orders as Equal, so <= and >= are true
        // and < and > false, unlike the same comparison on C++ doubles.
        auto expect = [&](char const* op, bool truth) {
            EXPECT_EQ(outcome(binary_op(op, c.left, c.right)), truth ? "Bool:true" : "Bool:false")
                << describe(c.left) << " " << op << " " << describe(c.right);
        };
        expect("<", c.expected == Ordering::Less);
        expect("<=", c.expected != Ordering::Greater);
        expect(">", c.expected == Ordering::Greater);
        expect(">=", c.expected != Ordering::Less);
    }
}

// ==== Arithmetic ====

TEST(Arithmetic, ExactIntegers)
{
    // The kind in each expected text follows the size of the result: whatever fits 128 bits comes
    // back as SmallInteger, even from larger operands, as 2^128 - 2^128 does. Negating or dividing
    // the minimum by -1 gives 2^127, one past the limit, and must widen. Division rounds toward
    // zero and the remainder takes the sign of the left operand: -7 / 2 is -3 with remainder -1.
    check_all({
        { "+", N("170141183460469231731687303715884105727"), I(1), "Integer:170141183460469231731687303715884105728" },
        { "-", N("170141183460469231731687303715884105728"), I(1), "SmallInteger:170141183460469231731687303715884105727" },
        { "-", I(I128_MIN), I(1), "Integer:-170141183460469231731687303715884105729" },
        { "*", I(int64_t(1) << 62), I(int64_t(1) << 62), "SmallInteger:21267647932558653966460912964485513216" },
        { "*", I(I128_MAX), I(-1), "SmallInteger:-170141183460469231731687303715884105727" },
        { "*", I(I128_MIN), I(-1), "Integer:170141183460469231731687303715884105728" },
        { "*", pow2(64), pow2(64), "Integer:340282366920938463463374607431768211456" },
        { "-", pow2(128), pow2(128), "SmallInteger:0" },
        { "+", pow2(130), pow2(130, -1), "SmallInteger:0" },
        { "/", I(I128_MIN), I(-1), "Integer:170141183460469231731687303715884105728" },
        { "%", I(I128_MIN), I(-1), "SmallInteger:0" },
        { "/", I(7), I(2), "SmallInteger:3" },
        { "/", I(-7), I(2), "SmallInteger:-3" },
        { "%", I(-7), I(2), "SmallInteger:-1" },
        { "%", I(7), I(-2), "SmallInteger:1" },
        { "/", pow2(130), pow2(129), "SmallInteger:2" },
        { "/", pow2(130), I(-4), "Integer:-340282366920938463463374607431768211456" },
        { "%", pow2(130, -1), I(7), "SmallInteger:-2" },
        { "/", I(7), I(0), "error:operator `/` cannot divide by zero" },
        { "%", I(7), I(0), "error:operator `%` cannot divide by zero" },
        { "/", pow2(130), I(0), "error:operator `/` cannot divide by zero" },
        { "%", pow2(130), I(0), "error:operator `%` cannot divide by zero" },
    });
}

TEST(Arithmetic, DecimalsAndReadings)
{
    // With a decimal on either side, dividing by zero gives inf or NaN where integers give an
    // error. Strings and booleans are read as decimals, so true + 1 is a decimal 2, while tags,
    // arrays and null have no numeric reading. Multiplying durations multiplies their seconds, 60
    // * 2628000 = 157680000, and drops months and endpoints.
    check_all({
        { "/", D(7.0), I(0), "Decimal:inf" },
        { "/", I(-7), D(0.0), "Decimal:-inf" },
        { "%", I(7), D(0.0), "Decimal:NaN" },
        { "%", D(-7.5), I(2), "Decimal:-1.5" },
        { "+", I(1), D(2.5), "Decimal:3.5" },
        { "+", D(0.1), D(0.2), "Decimal:0.30000000000000004" },
        { "*", D(INF), I(0), "Decimal:NaN" },
        { "+", Value::boolean(true), I(1), "Decimal:2" },
        { "-", S("5"), I(2), "Decimal:3" },
        { "-", S("a"), I(2), "error:operator `-` requires numbers" },
        { "*", S("3"), D(2.0), "Decimal:6" },
        { "*", S("ab"), D(2.0), "error:operator `*` requires numbers" },
        { "*", S("3"), S("4"), "Decimal:12" },
        { "/", S("9"), S("3"), "Decimal:3" },
        { "/", T("9"), I(3), "error:operator `/` requires numbers" },
        { "%", Value::array({}), I(3), "error:operator `%` requires numbers" },
        { "+", Value::array({ I(1) }), I(1), "error:operator `+` requires numbers" },
        { "+", Value::null(), I(1), "error:operator `+` requires numbers" },
        { "+", date(100), D(0.5), "Decimal:100.5" },
        { "+", date(100), date(1), "Decimal:101" },
        { "/", seconds(60), I(7), "Decimal:8.571428571428571" },
        { "*", seconds(60), seconds(3), "Duration:180" },
        { "*", measured(0, 60), months(1), "Duration:157680000" },
    });
}

TEST(Arithmetic, Texts)
{
    // With + a text on either side joins the rendered operands. With * an integer count repeats
    // the text, whereas a decimal asks for a numeric reading, so "ab" * 2.0 fails. The count may
    // reach 2^64 - 1, which the empty string accepts; 2^64 is out of range. Size is limited
    // separately: 2^29 + 1 copies of "ab" are 2^30 + 2 bytes and are refused.
    check_all({
        { "+", I(1), S("x"), "String:1x" },
        { "+", S("x"), I(1), "String:x1" },
        { "+", T("a"), T("b"), "String:ab" },
        { "+", T("a"), D(0.5), "String:a0.5" },
        { "+", Value::array({ I(1), I(2) }), S("!"), "String:1, 2!" },
        { "+", S("n="), Value::null(), "String:n=" },
        { "+", date(7), S("s"), "String:7s" },
        { "*", S("ab"), I(3), "String:ababab" },
        { "*", I(3), S("ab"), "String:ababab" },
        { "*", T("ab"), I(2), "String:abab" },
        { "*", S("ab"), I(0), "String:" },
        { "*", S("ab"), I(-1), "error:operator `*` string repeat count is out of range" },
        { "*", S("ab"), pow2(64), "error:operator `*` string repeat count is out of range" },
        { "*", pow2(200), S("ab"), "error:operator `*` string repeat count is out of range" },
        { "*", I((i128(1) << 64) - 1), S(""), "String:" },
        { "*", S("ab"), I((int64_t(1) << 29) + 1), "error:operator `*` string repeat result is too large" },
        { "*", S("abcde"), I(7), "String:abcdeabcdeabcdeabcdeabcdeabcdeabcde" },
    });
    // 2^20 copies of two bytes make 2^21 bytes.
    auto large = repeat_string_i128("ab", 1 << 20);
    ASSERT_FALSE(large.is_error());
    EXPECT_EQ(large.value().text().size(), size_t(2) << 20);
    // Correct repetition alternates the letters throughout, so a copy joined at an odd offset
    // would show up as "aa".
    EXPECT_EQ(large.value().text().find("aa"), std::string::npos);
}

TEST(Arithmetic, ConcatenationExtendsAnUnsharedLeftBufferInPlace)
{
    std::string buffer = "ab";
    // Room for 64 characters means that appending "cd" needs no new allocation, so a changed
    // address can only mean that the text was copied.
    buffer.reserve(64);
    Value left = Value::string(std::move(buffer));
    // The address is taken before the move because left must not be read afterwards.
    char const* before = left.text().data();
    auto joined = binary_op("+", std::move(left), S("cd"));
    ASSERT_FALSE(joined.is_error());
    EXPECT_EQ(joined.value().text(), "abcd");
    EXPECT_EQ(joined.value().text().data(), before);

    // A shared left operand is copied first: the other holder never sees the change.
    Value original = S("ab");
    // Both operands are the same value, so appending in place would change the right operand as
    // well as the caller's original.
    auto extended = binary_op("+", original, original);
    EXPECT_EQ(extended.value().text(), "abab");
    EXPECT_EQ(original.text(), "ab");
}

TEST(Arithmetic, DatesAndDurations)
{
    // Carries a named offset zone and a format, to show that adding or subtracting seconds keeps
    // both, on whichever side the date stands.
    Value shown = date(utc(2024, 1, 31), DateTimeZone::offset(0, "Z"), "%Y");
    // Adding a month keeps the day where it can and otherwise takes the month's last day: January
    // 31 becomes February 29 in 2024. Subtracting dates gives a duration from the right date to
    // the left, so 40 - 100 is -60 from 100 to 40. Timestamps must stay within 64 bits: 0 plus
    // INT64_MAX is the last valid second and 1 plus it is an error. In the 2^40 years row the
    // seconds are zero, so the calendar part alone must be caught.
    check_all({
        { "+", date(utc(2024, 1, 31)), months(1), "Date:2024-02-29 00:00:00 utc" },
        { "-", date(utc(2024, 3, 31)), months(1), "Date:2024-02-29 00:00:00 utc" },
        { "+", months(1), date(utc(2024, 1, 31)), "Date:2024-02-29 00:00:00 utc" },
        { "+", shown, I(60), "Date:2024-01-31 00:01:00 offset 0 %Y" },
        { "+", I(60), shown, "Date:2024-01-31 00:01:00 offset 0 %Y" },
        { "-", shown, I(60), "Date:2024-01-30 23:59:00 offset 0 %Y" },
        { "+", date(0), seconds(90), "Date:1970-01-01 00:01:30 utc" },
        { "-", date(100), date(40), "Duration:60 from 40 to 100" },
        { "-", date(40), date(100), "Duration:-60 from 100 to 40" },
        { "+", date(0), pow2(70), "error:date duration offset is out of range" },
        { "-", date(0), pow2(70, -1), "error:date duration offset is out of range" },
        { "+", date(0), I(i128(1) << 64), "error:date duration offset is out of range" },
        { "-", date(0), I(I128_MIN), "error:date duration offset is out of range" },
        { "+", date(INT64_MAX), I(1), "error:date duration offset is out of range" },
        { "-", date(INT64_MIN), I(1), "error:date duration offset is out of range" },
        { "+", date(0), seconds(INT64_MAX), "Date:292277026596-12-04 15:30:07 utc" },
        { "+", date(1), seconds(INT64_MAX), "error:date duration offset is out of range" },
        { "+", date(utc(2024, 1, 1)), Value::duration(runtime::duration_with_seconds_and_parts(BigInt(0), { .years = int64_t(1) << 40 })),
            "error:date duration offset is out of range" },
        { "+", seconds(60), I(5), "Duration:65" },
        { "+", I(5), seconds(60), "Duration:65" },
        { "+", pow2(130), seconds(0), "Duration:1361129467683753853853498429727072845824" },
        { "-", seconds(60), I(5), "Duration:55" },
        { "-", seconds(60), pow2(130), "Duration:-1361129467683753853853498429727072845764" },
        { "+", months(1), months(2), "Duration:7884000 months 3" },
        { "-", months(1), months(2), "Duration:-2628000 months -1" },
        { "-", measured(0, 60), seconds(10), "Duration:50 from 0 to 60" },
    });
}

TEST(Arithmetic, Ranges)
{
    // Both endpoints are included and the order of the operands sets the direction. Endpoints are
    // read as integers, so " 2 " loses its spaces and 4.9 becomes 4. The rows at the 128-bit
    // limits need a loop that stops without stepping past its last item. In the final row the
    // distance itself exceeds a signed 128-bit integer, so the size check must cope with that
    // before anything is built.
    check_all({
        { "..", I(3), I(1), "Array:3, 2, 1" },
        { "..", I(1), I(3), "Array:1, 2, 3" },
        { "..", I(5), I(5), "Array:5" },
        { "..", S(" 2 "), D(4.9), "Array:2, 3, 4" },
        { "..", Value::boolean(true), I(-1), "Array:1, 0, -1" },
        { "..", I(I128_MAX - 1), I(I128_MAX),
            "Array:170141183460469231731687303715884105726, 170141183460469231731687303715884105727" },
        { "..", I(I128_MIN + 1), I(I128_MIN),
            "Array:-170141183460469231731687303715884105727, -170141183460469231731687303715884105728" },
        { "..", S("a"), I(2), "error:operator `..` requires integer endpoints" },
        { "..", I(1), Value::null(), "error:operator `..` requires integer endpoints" },
        { "..", I(1), pow2(200), "error:operator `..` requires integer endpoints" },
        { "..", I(1), I(int64_t(1) << 40), "error:operator `..` range is too large" },
        { "..", I(I128_MIN), I(I128_MAX), "error:operator `..` range is too large" },
    });
}

TEST(Arithmetic, UnknownOperatorsQuoteTheirText)
{
    // The operands are valid integers, so only the operator can fail. "===x" shows that a known
    // operator with extra characters is not accepted, and the empty text is quoted like the rest.
    for (char const* op : { "^", "&&", "===x", "", "=", "<>", "AND" })
        EXPECT_EQ(outcome(binary_op(op, I(1), I(2))), "error:unknown binary operator `" + std::string(op) + "`");
}

TEST(Arithmetic, ErrorsCarryOnlyTheirMessage)
{
    // Gathers one failure from each of several routes, such as division, ranges, repetition, dates
    // and unknown operators, and holds them all to the same rule.
    std::vector<Result<Value>> failures;
    failures.push_back(binary_op("/", I(7), I(0)));
    failures.push_back(binary_op("-", S("a"), I(1)));
    failures.push_back(binary_op("..", S("a"), I(1)));
    failures.push_back(binary_op("*", S("a"), I(-1)));
    failures.push_back(binary_op("+", date(0), pow2(70)));
    failures.push_back(binary_op("^", I(1), I(1)));
    failures.push_back(unary_op("+", S("5")));
    failures.push_back(unary_op("~", I(1)));
    for (auto const& failure : failures) {
        ASSERT_TRUE(failure.is_error());
        auto const& error = failure.error();
        EXPECT_FALSE(error.code()) << error.message();
        EXPECT_FALSE(error.error_type()) << error.message();
        EXPECT_FALSE(error.start() || error.end()) << error.message();
        EXPECT_FALSE(error.has_position()) << error.message();
        // Had an operator attached a position, text() would end in " at line:column" and differ
        // from the message.
        EXPECT_EQ(error.text(), error.message());
    }
}

TEST(Arithmetic, OperatorTextsRoundTrip)
{
// Each operator is turned into its text and looked up again. The text parameter of the macro goes
// unused, since the text under test comes from binary_operator_text. Two operators sharing a text
// would fail here, as the lookup can return only one of them.
#define M(name, text) EXPECT_EQ(binary_operator(binary_operator_text(BinaryOperator::name)), BinaryOperator::name);
    TANVO_ENUMERATE_BINARY_OPERATORS(M)
#undef M
}

// ==== Containment ====

TEST(Containment, ByContainerKind)
{
    // The type name is matched without regard to case, so "LIST" is searched through its __values
    // array.
    auto list = ObjectValue::make("LIST", {}, {}, { { "__values", Value::array({ I(1), S("two") }) } });
    // A list whose __values is not an array has no items to search, so it is treated like any
    // other object and matched by field name.
    auto broken_list = ObjectValue::make("list", {}, {}, { { "__values", I(5) } });
    // Has a __values array but is not a list, so the 9 inside it must not be found, while its
    // field name x is.
    auto thing = ObjectValue::make("thing", {}, {}, { { "x", I(1) }, { "__values", Value::array({ I(9) }) } });
    Value pair = Value::map({ { "name", S("a") }, { "value", I(1) } });
    Value ordered_pair = Value::map({ { "first", I(7) }, { "second", I(8) } });
    Value named_first = Value::map({ { "name", S("n") }, { "first", S("f") }, { "second", S("s") } });
    struct Case {
        Value container, sought;
        bool expected;
    };
    // Strings search for the rendered text of the sought value, so null, which renders empty, is
    // found in "x". Arrays compare items structurally, and a pair item also matches by its name
    // but not by its value. Maps match a key or a value, also by rendered text, so "1" finds the
    // integer 1; a null value is not found by null. Bytes, numbers and null contain nothing.
    std::vector<Case> const cases = {
        { S("hello"), S("ell"), true },
        { S("hello"), S(""), true },
        { S("hello"), S("L"), false },
        { S("a1b"), I(1), true },
        { T("tagged"), S("gg"), true },
        { S("x"), Value::null(), true },                    // renders as the empty text
        { Value::array({ I(1), I(2) }), I(2), true },
        { Value::array({ I(1), I(2) }), D(2.0), false },     // structural, no widening
        { Value::array({ I(1), I(2) }), S("2"), false },
        { Value::array({ pair }), S("a"), true },
        { Value::array({ pair }), pair, true },
        { Value::array({ pair }), S("1"), false },
        { Value::array({ ordered_pair }), S("7"), true },
        { Value::array({ ordered_pair }), I(7), true },
        { Value::array({ named_first }), S("n"), true },
        { Value::array({ named_first }), S("f"), false },
        { Value::array({ Value::map({ { "first", I(7) }, { "value", I(8) } }) }), I(7), false },
        { Value::map({ { "k", Value::null() } }), Value::null(), false },
        { Value::map({ { "k", Value::null() } }), S("k"), true },
        { Value::map({ { "k", I(1) } }), I(1), true },
        { Value::map({ { "k", I(1) } }), S("1"), true },
        { Value::map({ { "k", Value::array({ I(1), I(2) }) } }), S("1, 2"), true },
        { Value::map({ { "k", I(1) } }), S("K"), false },
        { Value::object(list), S("two"), true },
        { Value::object(list), I(1), true },
        { Value::object(list), S("__values"), false },
        { Value::object(broken_list), S("__values"), true },
        { Value::object(thing), S("x"), true },
        { Value::object(thing), I(9), false },
        { Value::bytes("abc"), S("a"), false },
        { I(123), I(2), false },
        { Value::null(), Value::null(), false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(contains(c.container, c.sought), c.expected) << describe(c.container) << " >> " << describe(c.sought);
        EXPECT_EQ(outcome(binary_op(">>", c.container, c.sought)), c.expected ? "Bool:true" : "Bool:false");
        // The negated operator must be the exact opposite, also for left operands that cannot
        // contain anything.
        EXPECT_EQ(outcome(binary_op("!>>", c.container, c.sought)), c.expected ? "Bool:false" : "Bool:true");
    }
}

TEST(Containment, PairNameValue)
{
    Value named = Value::map({ { "name", S("a") }, { "value", I(1) } });
    Value ordered = Value::map({ { "first", S("b") }, { "second", I(2) } });
    // Has name, first and second but no value. It still counts as a pair, and its name comes from
    // name in preference to first.
    Value both = Value::map({ { "name", S("n") }, { "first", S("f") }, { "second", I(2) } });
    // The result is a pointer that is null for anything but a pair, so this is asserted before the
    // first dereference.
    ASSERT_NE(pair_name_value(named), nullptr);
    EXPECT_EQ(pair_name_value(named)->text(), "a");
    EXPECT_EQ(pair_name_value(ordered)->text(), "b");
    EXPECT_EQ(pair_name_value(both)->text(), "n");
    // A name without a value is not a pair. The next two checks show that keys are matched with
    // exact case and that a two-item array does not count.
    EXPECT_EQ(pair_name_value(Value::map({ { "name", S("a") } })), nullptr);
    EXPECT_EQ(pair_name_value(Value::map({ { "Name", S("a") }, { "Value", I(1) } })), nullptr);
    EXPECT_EQ(pair_name_value(Value::array({ S("a"), I(1) })), nullptr);
}

// ==== Unary operators ====

TEST(Unary, Operators)
{
    struct Case {
        char const* op;
        Value operand;
        std::string expected;
    };
    // The word not is accepted in any case, yet "NOTE" must not pass on its first three letters.
    // Zero, NaN, empty text, empty arrays, null and void count as false; an object without fields
    // counts as true. Negation moves between kinds at the limit: minus -2^127 widens to Integer,
    // and minus 2^127 comes back as SmallInteger. Negating a measured duration also swaps its
    // start and end.
    std::vector<Case> const cases = {
        { "not", I(0), "Bool:true" },
        { "!", D(0.0), "Bool:true" },
        { "NOT", S(""), "Bool:true" },
        { "Not", Value::array({}), "Bool:true" },
        { "!", Value::void_value(), "Bool:true" },
        { "!", Value::null(), "Bool:true" },
        { "!", D(NaN), "Bool:true" },
        { "not", S("x"), "Bool:false" },
        { "!", Value::object(ObjectValue::make("empty")), "Bool:false" },
        { "+", I(5), "SmallInteger:5" },
        { "+", pow2(200), "Integer:1606938044258990275541962092341162602522202993782792835301376" },
        { "+", D(-0.5), "Decimal:-0.5" },
        { "+", seconds(3), "Duration:3" },
        { "+", S("5"), "error:unary + is not defined for string" },
        { "+", date(0), "error:unary + is not defined for date" },
        { "+", Value::void_value(), "error:unary + is not defined for void" },
        { "+", Value::object(ObjectValue::make("Thing")), "error:unary + is not defined for object" },
        { "-", I(5), "SmallInteger:-5" },
        { "-", I(I128_MIN), "Integer:170141183460469231731687303715884105728" },
        { "-", N("170141183460469231731687303715884105728"), "SmallInteger:-170141183460469231731687303715884105728" },
        { "-", pow2(200), "Integer:-1606938044258990275541962092341162602522202993782792835301376" },
        { "-", D(0.0), "Decimal:-0" },
        { "-", D(-INF), "Decimal:inf" },
        { "-", D(NaN), "Decimal:NaN" },
        { "-", measured(0, 60), "Duration:-60 from 60 to 0" },
        { "-", S("5"), "error:unary - is not defined for string" },
        { "-", Value::boolean(true), "error:unary - is not defined for boolean" },
        { "~", I(1), "error:unknown unary operator `~`" },
        { "NOTE", I(1), "error:unknown unary operator `NOTE`" },
        { "", I(1), "error:unknown unary operator ``" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(outcome(unary_op(c.op, c.operand)), c.expected) << c.op << " " << describe(c.operand);
    // Negative zero compares equal to zero, so the sign bit is read directly to prove that
    // negation kept it.
    EXPECT_TRUE(std::signbit(unary_op("-", D(0.0)).value().decimal()));
}

}
