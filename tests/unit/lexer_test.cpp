/*
 * Checks the tokens, source positions and errors of lexer::lex, and the UTF-8 decoder. For the
 * token table, lexed() runs the lexer and describe() turns the result into one string with a
 * letter per kind, so a whole source line is compared at once. The position and error tables look
 * at the raw fields instead: start and end are byte offsets with end exclusive, while columns
 * count code points from 1.
 */
#include "lexer.h"

#include <array>

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. Such a kind would print as "?".
std::string_view kind_letter(TokenKind kind)
{
    switch (kind) {
    case TokenKind::Ident: return "I";
    case TokenKind::LocalVariable: return "L";
    case TokenKind::ThreadVariable: return "T";
    case TokenKind::Number: return "N";
    case TokenKind::String: return "S";
    case TokenKind::DocComment: return "D";
    case TokenKind::Symbol: return "Y";
    case TokenKind::Eof: return "E";
    }
    return "?";
}

// "I(a) Y(->) I(b)", leaving out the final end-of-input token.
std::string describe(std::vector<Token> const& tokens)
{
    std::string text;
    for (auto const& token : tokens) {
        // Stopping here means a missing end token would go unnoticed in this form;
        // EndsWithOneEndOfInputToken checks it separately.
        if (token.kind == TokenKind::Eof)
            break;
        if (!text.empty())
            text += ' ';
        text += kind_letter(token.kind);
        text += '(' + token.text + ')';
    }
    return text;
}

// A lexer error becomes text as well, so an unexpected failure shows as a mismatch with its
// message.
std::string lexed(std::string_view source)
{
    auto tokens = lexer::lex(source);
    if (tokens.is_error())
        return "error: " + tokens.error().text();
    return describe(tokens.value());
}

}

TEST(Lexer, TokenKindsAndTexts)
{
    struct Case {
        std::string_view source;
        std::string_view tokens;
    };
    // A dot belongs to a number when a digit follows: "1..5" is 1, "..", 5, and "1.5.3" is 1.5 and
    // .3, but "5.e3" falls into three tokens. Hex numbers take no fraction. "#" may be followed by
    // digits as a name, "$" may not, and blanks may stand between either sign and its name. "#!"
    // drops the first line at the very start of the source; one blank before it makes it two
    // symbols.
    Case const cases[] = {
        { "", "" },
        { "  // line\n /* block */ \t", "" },
        { "a.b x->y", "I(a.b) I(x) Y(->) I(y)" },
        { "1..5 1...5", "N(1) Y(..) N(5) N(1) Y(...) N(5)" },
        { ".5 1.5.3", "N(.5) N(1.5) N(.3)" },
        { "5.e3", "N(5) Y(.) I(e3)" },
        { "1e5 1E+5 2.5e-3", "N(1e5) N(1E+5) N(2.5e-3)" },
        { "0xFFg 0x", "N(0xFF) I(g) N(0x)" },
        { "0X1f.5", "N(0X1f) N(.5)" },
        { "#1a", "L(1) I(a)" },
        { "# name", "L(name)" },
        { "$1", "Y($) N(1)" },
        { "#", "Y(#)" },
        { "$ \t x", "T(x)" },
        { "#my.var", "L(my.var)" },
        // A name ends before `..`: ranges over variables and names.
        { "#i..10", "L(i) Y(..) N(10)" },
        { "a..b", "I(a) Y(..) I(b)" },
        { "$t...x", "T(t) Y(...) I(x)" },
        { "a.b..c", "I(a.b) Y(..) I(c)" },
        { R"('a\'b' "a\"b" 'a\"b')", R"(S(a'b) S(a"b) S(a"b))" },
        { R"('\\ \n\r\t')", "S(\\ \n\r\t)" },
        { R"('\q')", R"(S(\q))" },
        { "'a\\\nb'", "S(a\\\nb)" },
        { "`a\\n\\`", "S(a\\n\\)" },
        { "\"it's\"", "S(it's)" },
        { "!== != !> << >>= <>", "Y(!==) Y(!=) Y(!) Y(>) Y(<) Y(<) Y(>>) Y(=) Y(<) Y(>)" },
        { "=>==:=::->", "Y(=>) Y(==) Y(:=) Y(::) Y(->)" },
        { "+= -= *= /= %= ++ -- && ||", "Y(+=) Y(-=) Y(*=) Y(/=) Y(%=) Y(++) Y(--) Y(&&) Y(||)" },
        { "#!/usr/bin/tanvo run\nx", "I(x)" },
        { "#!only", "" },
        { " #!x", "Y(#) Y(!) I(x)" },
        { "/**! doc */ x", "D(/**! doc */) I(x)" },
        { "/** plain */ x /**/ y", "I(x) I(y)" },
        { "a\xC2\xA0" "b\xE3\x80\x80" "c", "I(a) I(b) I(c)" },  // no-break and ideographic spaces
        { "\xEF\xBB\xBF" "x", "Y(\xEF\xBB\xBF) I(x)" },         // a byte-order mark is no white space
        { "\xFF" "a", "Y(\xFF) I(a)" },                         // a stray byte is one character
    };
    // PrintToString escapes control and non-ASCII bytes, which keeps the failure message readable
    // for sources with stray bytes.
    for (auto const& c : cases)
        EXPECT_EQ(lexed(c.source), c.tokens) << testing::PrintToString(c.source);
}

TEST(Lexer, Positions)
{
    struct Case {
        std::string_view source;
        size_t index;
        Token expected;
    };
    Case const cases[] = {
        { "", 0, { TokenKind::Eof, "", 1, 1, 0, 0 } },
        { "  \n ", 0, { TokenKind::Eof, "", 2, 2, 4, 4 } },
        { "\xC3\xA9x", 0, { TokenKind::Symbol, "\xC3\xA9", 1, 1, 0, 2 } },
        { "\xC3\xA9x", 1, { TokenKind::Ident, "x", 1, 2, 2, 3 } },
        { "\xF0\x9F\x98\x80 x", 1, { TokenKind::Ident, "x", 1, 3, 5, 6 } },
        { "a\r\nb", 1, { TokenKind::Ident, "b", 2, 1, 3, 4 } },
        { "\tb", 0, { TokenKind::Ident, "b", 1, 2, 1, 2 } },
        // Only a line feed starts a line.
        { "a\xE2\x80\xA8" "b", 1, { TokenKind::Ident, "b", 1, 3, 4, 5 } },
        { "a\xC2\x85" "b", 1, { TokenKind::Ident, "b", 1, 3, 3, 4 } },
        { "'a\nbc' x", 1, { TokenKind::Ident, "x", 2, 5, 7, 8 } },
        { "/* \xC3\xA9\n\xC3\xA9 */x", 0, { TokenKind::Ident, "x", 2, 5, 11, 12 } },
        { "# name", 0, { TokenKind::LocalVariable, "name", 1, 1, 0, 6 } },
        { "$ ;", 0, { TokenKind::Symbol, "$", 1, 1, 0, 2 } },
        { "$ ;", 1, { TokenKind::Symbol, ";", 1, 3, 2, 3 } },
        { "x /**! d */", 1, { TokenKind::DocComment, "/**! d */", 1, 3, 2, 11 } },
        { "'\xC3\xA9'", 0, { TokenKind::String, "\xC3\xA9", 1, 1, 0, 4 } },
        { "ab", 1, { TokenKind::Eof, "", 1, 3, 2, 2 } },
    };
    for (auto const& c : cases) {
        auto tokens = lexer::lex(c.source);
        ASSERT_FALSE(tokens.is_error()) << testing::PrintToString(c.source);
        // Without this stop, a lexer that returns too few tokens would make the next line read
        // past the end of the list.
        ASSERT_LT(c.index, tokens.value().size()) << testing::PrintToString(c.source);
        auto const& t = tokens.value()[c.index];
        auto const& e = c.expected;
        EXPECT_EQ(t.kind, e.kind) << testing::PrintToString(c.source);
        EXPECT_EQ(t.text, e.text) << testing::PrintToString(c.source);
        // Comparing arrays checks all four numbers at once and prints them together. The element
        // type is deduced, so line, column, start and end must share one type.
        EXPECT_EQ((std::array { t.line, t.column, t.start, t.end }), (std::array { e.line, e.column, e.start, e.end }))
            << testing::PrintToString(c.source);
    }
}

TEST(Lexer, EndsWithOneEndOfInputToken)
{
    // The trailing comment yields no token, yet the end token sits behind it, at byte 8, with
    // start and end equal.
    auto tokens = MUST(lexer::lex("a b // c"));
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens.back().kind, TokenKind::Eof);
    EXPECT_EQ(tokens.back().start, 8u);
    EXPECT_EQ(tokens.back().end, 8u);
}

TEST(Lexer, Errors)
{
    struct Case {
        std::string_view source;
        std::string_view text;
        uint64_t start;
        uint64_t end;
    };
    Case const cases[] = {
        { "1 + 'abc", "unterminated string literal at 1:5", 4, 8 },
        { "'", "unterminated string literal at 1:1", 0, 1 },
        { "x\n  \"a\nb", "unterminated string literal at 2:3", 4, 8 },
        { "'abc\\", "unterminated string escape at 1:1", 0, 5 },
        { "`abc", "unterminated ticked string literal at 1:1", 0, 4 },
        { "`", "unterminated ticked string literal at 1:1", 0, 1 },
        { "2em", "invalid decimal exponent at 1:1", 0, 2 },
        { "x 1e+", "invalid decimal exponent at 1:3", 2, 5 },
        { "1.5E-x", "invalid decimal exponent at 1:1", 0, 5 },
        { "/*/", "unterminated block comment at 1:1", 0, 3 },
        { "a /* b", "unterminated block comment at 1:3", 2, 6 },
        { "/**! doc", "unterminated block comment at 1:1", 0, 8 },
        { "\xC3\xA9 '", "unterminated string literal at 1:3", 3, 4 },
    };
    for (auto const& c : cases) {
        auto tokens = lexer::lex(c.source);
        ASSERT_TRUE(tokens.is_error()) << testing::PrintToString(c.source);
        auto const& e = tokens.error();
        EXPECT_EQ(e.text(), c.text) << testing::PrintToString(c.source);
        EXPECT_EQ(e.start(), c.start) << testing::PrintToString(c.source);
        EXPECT_EQ(e.end(), c.end) << testing::PrintToString(c.source);
        // Lexer errors carry a text and a span; code and type stay unset.
        EXPECT_FALSE(e.code().has_value());
        EXPECT_FALSE(e.error_type().has_value());
    }
}

TEST(Lexer, DecodesUtf8)
{
    struct Case {
        std::string_view bytes;
        char32_t code_point;
        uint8_t length;
    };
    // Bytes that do not decode yield the first byte as the code point with length 1, so a caller
    // can always step on by one byte. Valid code points from 0x80 up take at least two bytes,
    // which lets the length tell the two apart.
    Case const cases[] = {
        { "A", U'A', 1 },
        { "\xC3\xA9", U'\u00E9', 2 },
        { "\xE2\x80\xA8", U'\u2028', 3 },
        { "\xF0\x9F\x98\x80", U'\U0001F600', 4 },
        { "\xC0\xAF", 0xC0, 1 },          // overlong '/'
        { "\xED\xA0\x80", 0xED, 1 },      // lone surrogate
        { "\xE2\x80", 0xE2, 1 },          // cut short
        { "\x80", 0x80, 1 },              // continuation byte alone
    };
    for (auto const& c : cases) {
        auto decoded = decode_utf8(c.bytes);
        EXPECT_EQ(decoded.code_point, c.code_point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.bytes);
    }
}

}
