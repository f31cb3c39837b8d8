// The scripts' JSON text: reader messages with their byte positions, numbers, escapes, and the
// writer's decimal and string forms.
#include "runtime/json/json_globals.h"
#include "runtime/state.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace tanvo;

namespace {

// The functions here are those of runtime::json, whose errors carry a byte position, unlike the
// reader of the same name in tanvo::json.
std::string decoded(std::string_view text)
{
    auto value = runtime::json::decode_value(text);
    if (value.is_error())
        return "error: " + std::string(value.error().message());
    return std::string(value.value().type_name()) + " " + render(value.value());
}

std::string encoded(Value const& value)
{
    // The writer needs a runtime; a new one for each call keeps the checks independent of each
    // other.
    Runtime rt;
    auto text = runtime::json::encode_value(rt, value);
    return text.is_error() ? "error: " + std::string(text.error().message()) : text.value();
}

struct Case {
    char const* text;
    // Holds either "error: " with the message or the type name, a space and the rendered value,
    // matching what decoded returns.
    char const* expected;
};

}

TEST(JsonText, ReaderErrorsNameTheirByte)
{
    // Positions count from 0, but what they point at varies. An unexpected character is named
    // where it stands, as is a wrong literal, by its first byte. A bad escape, control character
    // or surrogate pair is named just after it: the quote, backslash and x fill bytes 0 to 2,
    // giving 3, and a two-byte character gives 4 because it is consumed whole. An out-of-range
    // number is reported at its end. In "012" the 0 is a complete number, so the rest is trailing
    // data at byte 1.
    Case const cases[] = {
        { "", "error: unexpected end of JSON input at byte 0" },
        { "  ", "error: unexpected end of JSON input at byte 2" },
        { "[1,", "error: unexpected end of JSON input at byte 3" },
        { "x", "error: expected JSON value at byte 0" },
        { "[1,]", "error: expected JSON value at byte 3" },
        { "[1 2]", "error: expected `,` at byte 3" },
        { "[1", "error: expected `,` at byte 2" },
        { "{\"a\" 1}", "error: expected `:` at byte 5" },
        { "{\"a\": 1 \"b\": 2}", "error: expected `,` at byte 8" },
        { "{\"a\": 1,}", "error: expected JSON object key at byte 8" },
        { "{a: 1}", "error: expected JSON object key at byte 1" },
        { "{\"a\": 1, ", "error: expected JSON object key at byte 9" },
        { "\"open", "error: unterminated JSON string at byte 5" },
        { "\"a\\", "error: unterminated JSON escape at byte 3" },
        { "\"\\x\"", "error: invalid JSON string escape at byte 3" },
        { "\"\\\xC3\xA9\"", "error: invalid JSON string escape at byte 4" },
        { "\"a\tb\"", "error: control character in JSON string at byte 3" },
        { "\"\\udc00\"", "error: unexpected JSON unicode low surrogate at byte 7" },
        { "\"\\ud800x\"", "error: expected `\\` at byte 7" },
        { "\"\\ud800\\n\"", "error: expected `u` at byte 8" },
        { "\"\\ud800\\u0041\"", "error: invalid JSON unicode surrogate pair at byte 13" },
        { "\"\\u12", "error: incomplete JSON unicode escape at byte 5" },
        { "\"\\u12g4\"", "error: invalid JSON unicode escape at byte 6" },
        { "-", "error: invalid JSON number at byte 1" },
        { "-a", "error: invalid JSON number at byte 1" },
        { "1.", "error: invalid JSON number fraction at byte 2" },
        { "1.e5", "error: invalid JSON number fraction at byte 2" },
        { "1e", "error: invalid JSON number exponent at byte 2" },
        { "1e+", "error: invalid JSON number exponent at byte 3" },
        { "1e400", "error: JSON decimal is out of range at byte 5" },
        { "[1e400]", "error: JSON decimal is out of range at byte 6" },
        { "tru", "error: unexpected JSON literal at byte 0" },
        { "[nul]", "error: unexpected JSON literal at byte 1" },
        { "nullx", "error: trailing data after JSON value at byte 4" },
        { "012", "error: trailing data after JSON value at byte 1" },
        { "[] []", "error: trailing data after JSON value at byte 3" },
        { "\xEF\xBB\xBFnull", "error: expected JSON value at byte 0" },
        { "+1", "error: expected JSON value at byte 0" },
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
    // it was.
    for (auto const& c : cases)
        EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

TEST(JsonText, ReaderValues)
{
    // The long integers step over the signed 128-bit limits, from 2^127 - 1 to 2^127, and must
    // keep every digit. Byte 0x7f and the line separator U+2028 are accepted unescaped within a
    // string.
    Case const cases[] = {
        { " \t\r\nnull\n", "null " },
        { "-0", "integer 0" },
        { "170141183460469231731687303715884105727", "integer 170141183460469231731687303715884105727" },
        { "170141183460469231731687303715884105728", "integer 170141183460469231731687303715884105728" },
        { "-170141183460469231731687303715884105728", "integer -170141183460469231731687303715884105728" },
        { "99999999999999999999999999999999999999", "integer 99999999999999999999999999999999999999" },
        { "1E2", "decimal 100" },
        { "1e-400", "decimal 0" },
        { "-1.25e+1", "decimal -12.5" },
        { "\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "string \"/\\\b\f\n\r\t" },
        { "\"\x7f\xE2\x80\xA8\"", "string \x7f\xE2\x80\xA8" },
        { "{\"b\": 1, \"a\": 2, \"b\": 3}", "map a=2, b=3" },
        { "[ ]", "array " },
        { "{ }", "map " },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

TEST(JsonText, EscapesGiveTheirCharacters)
{
    // The zero byte is appended on its own because a string built from a C literal would stop
    // there. The same limit applies to the char pointers in Case, so this check cannot be a table
    // row.
    std::string expected = "string \xC3\xA9\xF0\x9F\x98\x80";
    expected += '\0';
    expected += '!';
    // Hex digits are accepted in both cases, and the two surrogate escapes combine into one
    // four-byte character.
    EXPECT_EQ(decoded("\"\\u00E9\\ud83d\\ude00\\u0000!\""), expected);
}

TEST(JsonText, DepthCountsEveryValue)
{
    // 129 nested arrays read: the innermost one sits at depth 128. A scalar there does not.
    std::string ok = std::string(129, '[') + std::string(129, ']');
    // Comparing the first five characters checks the type name alone and leaves out the rendered
    // content.
    EXPECT_EQ(decoded(ok).substr(0, 5), "array");
    // The outermost array has depth 0, so 129 arrays use depths 0 to 128 and the scalar inside
    // would be at 129. The position, byte 129, is the scalar itself.
    std::string scalar = std::string(129, '[') + "1" + std::string(129, ']');
    EXPECT_EQ(decoded(scalar), "error: json_decode exceeded maximum nesting depth at byte 129");
    // Each opening takes 5 bytes, so the scalar within 129 objects starts at byte 129 * 5 = 645.
    std::string objects;
    for (int i = 0; i < 129; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(decoded(objects), "error: json_decode exceeded maximum nesting depth at byte 645");
    // The reader gives up at the 130th bracket, long before it could notice that nothing is
    // closed.
    EXPECT_EQ(decoded(std::string(100000, '[')), "error: json_decode exceeded maximum nesting depth at byte 129");
}

TEST(JsonText, WriterDecimals)
{
    // This writer uses no exponent and adds no ".0" to a whole number, so 2 is written in a form
    // that reads back as an integer.
    Case const cases[] = {
        { "0.5", "0.5" },
        { "2", "2" },
        { "-0", "-0" },
        { "0.30000000000000004", "0.30000000000000004" },
        { "1e21", "1000000000000000000000" },
        { "1e-7", "0.0000001" },
        { "123456.789", "123456.789" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(encoded(Value::decimal(std::strtod(c.text, nullptr))), c.expected) << c.text;
    // The shortest digits that identify the number are padded with zeros, rather than the exact
    // binary value being spelled out.
    EXPECT_EQ(encoded(Value::decimal(1e300)), "1" + std::string(300, '0'));
    // The smallest positive double has its single digit in decimal place 324, after 323 zeros.
    EXPECT_EQ(encoded(Value::decimal(5e-324)), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(encoded(Value::decimal(NAN)), "error: json_encode cannot encode non-finite decimal");
    EXPECT_EQ(encoded(Value::decimal(-INFINITY)), "error: json_encode cannot encode non-finite decimal");
    // What is written reads back as the same number.
    for (double d : { 0.1, 1.0 / 3, 1e22, 2.2250738585072014e-308, 1.7976931348623157e308 }) {
        // Should encoding fail, its "error: " text is no JSON either, so the assertion below
        // catches that as well.
        auto back = runtime::json::decode_value(encoded(Value::decimal(d)));
        ASSERT_FALSE(back.is_error());
        // 1e22 and the largest double are written without a point and come back as integers, so
        // their digits are converted again. The comparison that follows is exact, with no
        // tolerance.
        double read = back.value().is(ValueKind::Decimal) ? back.value().decimal() : std::strtod(render(back.value()).c_str(), nullptr);
        EXPECT_EQ(read, d);
    }
}

TEST(JsonText, WriterStrings)
{
    // A control character without a short escape is written as four lowercase hex digits, while
    // valid UTF-8 passes through unchanged.
    EXPECT_EQ(encoded(Value::string("\x1f\t\xC3\xA9")), "\"\\u001f\\t\xC3\xA9\"");
    // The slash, 0x7f and U+2028 are left unescaped, though the reader would take an escaped slash
    // too.
    EXPECT_EQ(encoded(Value::string("\x1b\b\f\n\r\"\\/\x7f\xE2\x80\xA8")), "\"\\u001b\\b\\f\\n\\r\\\"\\\\/\x7f\xE2\x80\xA8\"");
    // Bytes are written as a string here. The invalid 0xff and the cut-off 0xC3 each become one
    // U+FFFD, so such data does not survive a round trip.
    EXPECT_EQ(encoded(Value::bytes(std::string("a\xff\xC3", 3))), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // A tag becomes a plain string, so its type is lost when the text is read back.
    EXPECT_EQ(encoded(Value::tag("t")), "\"t\"");
    EXPECT_EQ(encoded(Value::null()), "null");
    EXPECT_EQ(encoded(Value::array()), "[]");
    EXPECT_EQ(encoded(Value::map()), "{}");
    // Void is an error, unlike null, which has its own JSON form. The message names the type, as
    // it does for the two kinds below.
    EXPECT_EQ(encoded(Value::void_value()), "error: json_encode is not defined for void");
    EXPECT_EQ(encoded(Value::regexp(1)), "error: json_encode is not defined for regexp");
    EXPECT_EQ(encoded(Value::each_handler(1)), "error: json_encode is not defined for eacher_handler");
}
