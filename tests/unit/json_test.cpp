// The JSON reader and writer under the session files.
#include "bigint.h"
#include "runtime/json/json.h"
#include "eval.h"
#include "runtime/objects/value_graph.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace tanvo;

namespace {

// Gives the type name, a space and the rendered value. Null and empty containers render as
// nothing, which is why some expected texts end in a space.
std::string decoded(std::string_view text)
{
    auto value = json::decode_value(text);
    if (value.is_error())
        return "error: " + std::string(value.error().message());
    return std::string(value.value().type_name()) + " " + render(value.value());
}

std::string encoded(Value const& value)
{
    auto text = json::encode_value(value);
    return text.is_error() ? "error: " + std::string(text.error().message()) : text.value();
}

// The innermost pair is empty, so the depth equals the number of opening characters.
std::string nested(size_t depth, char open, char close)
{
    return std::string(depth, open) + std::string(depth, close);
}

}

TEST(Json, ReadsEachKind)
{
    struct Case {
        char const* text;
        char const* expected;
    };
    // The two long integers lie outside the signed 128-bit range; the negative one is just one
    // below its minimum. A fraction or exponent makes a decimal even when the value is whole, as
    // with 2E3. A number too small becomes 0, a lone surrogate turns into U+FFFD, and the last of
    // two equal keys wins.
    Case const cases[] = {
        { "null", "null " },
        { " true ", "boolean true" },
        { "false", "boolean false" },
        { "-0", "integer 0" },
        { "12345678901234567890123456789012345678901234567890", "integer 12345678901234567890123456789012345678901234567890" },
        { "-170141183460469231731687303715884105729", "integer -170141183460469231731687303715884105729" },
        { "1.5", "decimal 1.5" },
        { "2E3", "decimal 2000" },
        { "1e-400", "decimal 0" },
        { "\"a\\\"b\\\\c\\/\\n\\u00e9\\ud83d\\ude00\"", "string a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80" },
        { "\"\\ud800x\"", "string \xEF\xBF\xBDx" },
        { "[1, [], {}]", "array 1, , " },
        { "{\"b\": 1, \"a\": 2, \"b\": 3}", "map a=2, b=3" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

TEST(Json, RefusesWhatIsNotJson)
{
    // The text with "tab" holds a real tab byte, since C++ resolves that escape, while the doubled
    // backslash before x reaches the reader as an unknown escape. 1e400 is refused for overflow,
    // although 1e-400 is read as 0.
    char const* const refused[] = { "", " ", "nul", "01", "1.", ".5", "-", "1e", "+1", "1e400", "[1,]", "[1 2]",
        "{\"a\" 1}", "{a:1}", "{\"a\":1,}", "\"open", "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "[] []", "NaN",
        "Infinity", "'a'" };
    for (auto const* text : refused)
        EXPECT_TRUE(json::decode_value(text).is_error()) << text;
}

TEST(Json, BoundsOfTheReader)
{
    // 128 levels read, 129 do not, for arrays and objects alike; the stack never sees more.
    EXPECT_FALSE(json::decode_value(nested(128, '[', ']')).is_error());
    EXPECT_TRUE(json::decode_value(nested(129, '[', ']')).is_error());
    // The 129 objects are closed properly around a scalar, so depth is the sole reason for the
    // refusal.
    std::string objects;
    for (int i = 0; i < 129; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_TRUE(json::decode_value(objects).is_error());
    EXPECT_TRUE(json::decode_value(nested(100000, '[', ']')).is_error());

    // 1 MiB of text is read, one byte more is refused before it is parsed.
    std::string big = "\"" + std::string(json::MAX_INPUT_BYTES - 2, 'x') + "\"";
    // The two quotes account for the 2 taken off, which makes the text exactly MAX_INPUT_BYTES
    // long.
    EXPECT_FALSE(json::decode_value(big).is_error());
    // A trailing blank is otherwise allowed, so this refusal can come from the length alone.
    auto over = json::decode_value(big + " ");
    ASSERT_TRUE(over.is_error());
    EXPECT_EQ(over.error().message(), "JSON text is longer than 1048576 bytes");
}

TEST(Json, WritesCompactTextThatReadsBack)
{
    // Entries are added in no particular order; the expected text has them sorted by key.
    ValueMap entries;
    entries.emplace("s", Value::string("q\"\\\x01\x7f\n"));
    entries.emplace("d", Value::decimal(0.1));
    // A whole decimal is written with ".0", because a plain 3 would read back as an integer.
    entries.emplace("whole", Value::decimal(3.0));
    // The sign of zero survives for the same reason: "-0" would be read as integer 0, while "-0.0"
    // stays a decimal.
    entries.emplace("neg", Value::decimal(-0.0));
    entries.emplace("big", Value::decimal(1e300));
    entries.emplace("i", Value::small_integer(-42));
    entries.emplace("list", Value::array({ Value::null(), Value::boolean(true) }));
    Value value = Value::map(std::move(entries));
    std::string text = encoded(value);
    EXPECT_EQ(text,
        "{\"big\":1e+300,\"d\":0.1,\"i\":-42,\"list\":[null,true],\"neg\":-0.0,\"s\":\"q\\\"\\\\\\u0001\x7f\\n\","
        "\"whole\":3.0}");
    auto back = json::decode_value(text);
    ASSERT_FALSE(back.is_error());
    EXPECT_EQ(render(back.value()), render(value));
    EXPECT_TRUE(back.value().map_find("whole")->is(ValueKind::Decimal));
    // signbit is needed here, as -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(back.value().map_find("neg")->decimal()));
}

TEST(Json, WriterRefusals)
{
    EXPECT_EQ(encoded(Value::decimal(NAN)), "error: JSON has no form for a non-finite decimal");
    EXPECT_EQ(encoded(Value::bytes("x")), "error: JSON has no form for a value of type bytes");
    // One empty array wrapped 128 times makes 129 levels, one too many. Taking the first item
    // strips a level, and the remaining 128 are written, the same limit the reader has.
    Value deep = Value::array();
    for (int i = 0; i < 128; ++i)
        deep = Value::array({ deep });
    EXPECT_EQ(encoded(deep), "error: JSON nesting deeper than 128");
    EXPECT_FALSE(json::encode_value(deep.array_items().front()).is_error());
}

TEST(Json, ValueGraphsSurviveTheRoundTrip)
{
    // The JSON writer refuses bytes, so the value first goes through value_graph::serialize into a
    // form JSON can carry. Reading back undoes the steps in reverse order.
    ValueMap entries;
    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    entries.emplace("when", Value::bytes(std::string("\0\xff", 2)));
    entries.emplace("n", Value::integer(*BigInt::parse("99999999999999999999999999999999999999999")));
    entries.emplace("tag", Value::tag("t"));
    Value value = Value::map(std::move(entries));
    auto graph = value_graph::serialize(value);
    ASSERT_FALSE(graph.is_error());
    auto text = json::encode_value(graph.value());
    ASSERT_FALSE(text.is_error());
    auto read = json::decode_value(text.value());
    ASSERT_FALSE(read.is_error());
    auto back = value_graph::deserialize(read.value());
    ASSERT_FALSE(back.is_error()) << back.error().message();
    EXPECT_TRUE(structurally_equal(back.value(), value));
}
