/*
 * Checks the text conversions one direction at a time: escaping for HTML, XML and SQL, then
 * decoding entities and the backslash escapes of string literals. Most cases are pairs of input
 * and exact expected bytes, kept in tables where there are many. Malformed entities stay as they
 * were written, while malformed hex escapes give an error whose message is compared in full.
 */
#include "runtime/text/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace tanvo;
using namespace tanvo::text;

TEST(TextEscape, Html)
{
    EXPECT_EQ(encode_html_string("a<b & \"c\" 'd'>", LineBreaks::Keep, Markup::Escape),
        "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;");
    // A carriage return and line feed count as one break, so CRLF gives a single br tag, not two.
    EXPECT_EQ(encode_html_string("x\r\ny\nz", LineBreaks::Convert, Markup::Escape), "x<br />\ny<br />\nz");
    EXPECT_EQ(encode_html_string("x\r\ny", LineBreaks::Keep, Markup::Escape), "x\r\ny");
    EXPECT_EQ(encode_html_string("<b>\n", LineBreaks::Convert, Markup::Keep), "<b><br />\n");
    EXPECT_EQ(encode_html_string("caf\xC3\xA9 &", LineBreaks::Keep, Markup::Escape), "caf\xC3\xA9 &amp;");
}

TEST(TextEscape, Xml)
{
    EXPECT_EQ(escape_xml("<a href=\"x\">'&'</a>\n\t"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;\n\t");
}

TEST(TextEscape, DecodesEntitiesInOnePass)
{
    struct Case {
        std::string_view text, expected;
    };
    // Decoded output is not scanned again: &amp;amp; gives &amp; and stops there. Numbers may have
    // leading zeros or a plus sign, but surrogates and values above 0x10FFFF stay as text.
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits and pass for a valid number.
    constexpr Case cases[] = {
        { "&lt;b&gt; &amp;amp;", "<b> &amp;" },
        { "&#x41;&#66;&#X43;", "ABC" },
        { "&#+65;&#x+41;", "AA" },
        { "&quot;&apos;&#39;", "\"''" },
        { "AT&T; x", "AT&T; x" },
        { "tail &", "tail &" },
        { "&&lt;", "&<" },
        { "& no semicolon &lt", "& no semicolon &lt" },
        { "&#xD800;", "&#xD800;" },
        { "&#x110000;", "&#x110000;" },
        { "&#4294967296;", "&#4294967296;" },
        { "&#;&#x;&#+;", "&#;&#x;&#+;" },
        { "&LT;&nbsp;&;", "&LT;&nbsp;&;" },
        { "&#xe9;", "\xC3\xA9" },
        { "&#0000065;", "A" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_entities(c.text), c.expected) << c.text;
    // Kept out of the table because a view made from a literal would end at the zero byte.
    EXPECT_EQ(decode_entities("&#0;"), std::string(1, '\0'));
}

TEST(TextEscape, DecodingStaysLinearOnManyAmpersands)
{
    // Each '&' would otherwise look for the one far ';' again.
    std::string text(200000, '&');
    // A fresh search from each ampersand would cost about 200000 * 200000 / 2, or 20 billion
    // steps. The final "&;" names no entity, so the text comes back unchanged.
    text += ";";
    EXPECT_EQ(decode_entities(text), text);
}

TEST(TextEscape, SqlLiterals)
{
    EXPECT_EQ(encode_mysql_sql("O'Neil\\"), "O\\'Neil\\\\");
    // The length of 7 is given because the zero byte would otherwise end the string after the
    // first letter.
    EXPECT_EQ(encode_mysql_sql(std::string("a\0b\n\r\x1A\"", 7)), "a\\0b\\n\\r\\Z\\\"");
    // Here only quotes are doubled; a backslash is an ordinary character and stays single.
    EXPECT_EQ(encode_sql92("O'Neil\\"), "O''Neil\\");
    EXPECT_EQ(encode_sql92("''"), "''''");
}

TEST(TextEscape, UnescapesStringLiterals)
{
    struct Case {
        std::string_view text, expected;
    };
    // An unknown escape just loses its backslash, so \0 gives the digit 0 and not a zero byte. A
    // backslash at the very end has nothing to escape and is kept.
    constexpr Case cases[] = {
        { "\\x41", "A" },
        { "\\u00e9", "\xC3\xA9" },
        { "\\U0001F600", "\xF0\x9F\x98\x80" },
        { "a\\tb\\nc\\r\\f\\v", "a\tb\nc\r\f\v" },
        { "\\\"\\'\\\\", "\"'\\" },
        { "\\q\\0", "q0" },
        { "\\\xC3\xA9", "\xC3\xA9" },
        { "end\\", "end\\" },
        { "plain", "plain" },
    };
    for (auto const& c : cases) {
        auto r = unescape_rorar_string(c.text);
        ASSERT_FALSE(r.is_error()) << c.text << ": " << r.error().message();
        EXPECT_EQ(r.value(), c.expected) << c.text;
    }
}

TEST(TextEscape, HexEscapeFailures)
{
    struct Case {
        std::string_view text, message;
    };
    // The split literal stops the compiler from reading the zeros as more digits of \xA9. The
    // message must quote the whole two-byte character, not its first byte.
    constexpr Case cases[] = {
        { "\\x4", "\\x escape is incomplete" },
        { "ab\\u12", "\\u escape is incomplete" },
        { "\\xg1", "\\x escape contains non-hex digit `g`" },
        { "\\u0\xC3\xA9" "00", "\\u escape contains non-hex digit `\xC3\xA9`" },
        { "\\uD800", "\\u escape is outside Unicode range" },
        { "\\U00110000", "\\U escape is outside Unicode range" },
    };
    for (auto const& c : cases) {
        auto r = unescape_rorar_string(c.text);
        ASSERT_TRUE(r.is_error()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(TextEscape, ReadHexEscapeMovesPastItsDigits)
{
    // Offset 1 is the first digit after the x; two digits are read, so it ends at 3, on the z.
    size_t offset = 1;
    auto r = read_hex_escape("x41z", offset, 2, 'x');
    ASSERT_FALSE(r.is_error());
    EXPECT_EQ(r.value(), U'A');
    EXPECT_EQ(offset, 3u);
}
