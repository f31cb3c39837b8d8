/*
 * Exercises the ICU-based Regex wrapper with UTF-8 subjects. A test compiles a pattern, then hands
 * a subject either to a one-call operation such as find_all, split or replace, or to set_input
 * followed by find_next steps. The helpers compile and ok turn an unexpected error into a test
 * failure, while the tests about errors look into the result directly. Match positions are byte
 * offsets into the subject; character_index turns such an offset into a count of characters.
 */
#include "regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tanvo;

namespace {

Regex compile(std::string_view pattern, int32_t flags = 0)
{
    auto r = Regex::with_flags(pattern, flags);
    if (r.is_error())
        ADD_FAILURE() << pattern << ": " << r.error().text();
    return r.release_value();
}

// A failure is recorded but does not end the test, because the caller gets a default T. For bool
// that is false, so a loop such as `while (ok(regex.find_next()))` stops on an error instead of
// spinning.
template<typename T>
T ok(RegexResult<T> r)
{
    if (r.is_error()) {
        ADD_FAILURE() << r.error().text();
        return T {};
    }
    return r.release_value();
}

using Texts = std::vector<std::string>;

TEST(Regex, EmptyPatternFailsToCompileAtLineZero)
{
    auto r = Regex::with_flags("", 0);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().text(), "failed to compile ICU regex: U_ILLEGAL_ARGUMENT_ERROR at line 0, offset 0");
    EXPECT_GT(r.error().status(), 0);
}

TEST(Regex, SyntaxErrorCarriesIcuNameAndPosition)
{
    auto r = Regex::with_flags("a(b", 0);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "failed to compile ICU regex");
    EXPECT_EQ(r.error().code(), "U_REGEX_MISMATCHED_PAREN");
    ASSERT_TRUE(r.error().line() && r.error().offset());
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos);
}

TEST(Regex, WrapperErrorsHaveTheirOwnCode)
{
    EXPECT_EQ(RegexError::make("boom").text(), "boom: RORAR_REGEX_ERROR");
}

// ICU indexes text in UTF-16 units, so offsets have to be mapped back to UTF-8 bytes. In the first
// case `a` is at UTF-16 index 2, behind a surrogate pair, but at byte 4.
TEST(Regex, PositionsAreByteOffsets)
{
    struct Case {
        std::string_view pattern, subject;
        size_t start, end;
    };
    constexpr Case cases[] = {
        { "a", "\xF0\x9F\x98\x80" "a", 4, 5 },    // after a character outside the BMP
        { ".", "\xF0\x9F\x98\x80", 0, 4 },        // one surrogate pair, one match
        { "b", "\xC3\xA4" "b", 2, 3 },
        { "a", "\xFF" "a", 1, 2 },                // an invalid byte stays one byte wide
    };
    for (auto const& c : cases) {
        Regex regex = compile(c.pattern);
        auto match = ok(regex.find(c.subject));
        ASSERT_TRUE(match) << c.pattern;
        EXPECT_EQ(match->start, c.start) << c.pattern;
        EXPECT_EQ(match->end, c.end) << c.pattern;
        EXPECT_EQ(match->text, c.subject.substr(c.start, c.end - c.start));
    }
}

TEST(Regex, FindWithoutMatch)
{
    Regex regex = compile("z");
    EXPECT_FALSE(ok(regex.find("abc")));
    EXPECT_FALSE(regex.has_match());
    EXPECT_TRUE(ok(regex.find_all("abc")).empty());
}

// `ab a` gives `ab` at bytes 0 to 2 and `a` at 3 to 4. A capture list holds the whole match first
// and then both groups, so its size is 3 even where `(b)?` matched nothing.
TEST(Regex, FindAllAndCaptures)
{
    Regex regex = compile("(a)(b)?");
    auto matches = ok(regex.find_all("ab a"));
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1], (RegexMatch { "a", 3, 4 }));
    auto all = ok(regex.captures_all("ab a"));
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[1].size(), 3u);
    EXPECT_EQ(all[0][2], (RegexGroup { 1, 2, "b" }));
    EXPECT_EQ(all[1][2], RegexGroup {});  // took no part
}

TEST(Regex, SteppingThroughMatches)
{
    Regex regex = compile("[0-9]+");
    ASSERT_FALSE(regex.set_input("a1b22").is_error());
    Texts seen;
    while (ok(regex.find_next()))
        seen.push_back(ok(regex.current_group_match()).text);
    EXPECT_EQ(seen, (Texts { "1", "22" }));
    EXPECT_FALSE(regex.has_match());
    // A search that runs out leaves no current match. Going back to the start keeps the subject,
    // so `1` is found again without another set_input.
    ASSERT_FALSE(regex.reset_input().is_error());
    EXPECT_TRUE(ok(regex.find_next()));
    EXPECT_EQ(ok(regex.current_group_match()).text, "1");
}

// A match ends one piece, then its groups are added, and the text after the last match closes the
// list. For `(x?)` over `a` that is an empty piece, an empty group, `a`, an empty group and an
// empty tail. Without a match the whole subject is the one piece.
TEST(Regex, SplitPieces)
{
    struct Case {
        std::string_view pattern, subject;
        Texts pieces;
    };
    Case const cases[] = {
        { ",", "a,b", { "a", "b" } },
        { ",", ",a,", { "", "a", "" } },
        { "(\\d)", "a1b", { "a", "1", "b" } },
        { "(x)|,", "a,b", { "a", "b" } },           // a group that took no part adds nothing
        { "x*", "ab", { "", "a", "b", "" } },
        { "x*", "\xF0\x9F\x98\x80" "b", { "", "\xF0\x9F\x98\x80", "b", "" } },
        { "(x?)", "a", { "", "", "a", "" , "" } },  // an empty group adds an empty piece
        { "x", "", { "" } },
        { "x*", "", { "", "" } },
    };
    for (auto const& c : cases) {
        Regex regex = compile(c.pattern);
        EXPECT_EQ(ok(regex.split(c.subject)), c.pieces) << c.pattern << " over " << c.subject;
    }
}

TEST(Regex, ReplacementSyntax)
{
    struct Case {
        std::string_view replacement;
        ReplaceScope scope;
        std::string_view result;
    };
    constexpr Case cases[] = {
        { "[\\1]", ReplaceScope::All, "a[b]c[b]" },
        { "[$1]", ReplaceScope::All, "a[b]c[b]" },
        { "\\\\1", ReplaceScope::All, "a\\1c\\1" },     // an escaped backslash, then the digit
        { "\\\\\\1", ReplaceScope::All, "a\\bc\\b" },   // an escaped backslash, then group 1
        { "x", ReplaceScope::First, "axcb" },
        { "", ReplaceScope::All, "ac" },
    };
    Regex regex = compile("(b)");
    for (auto const& c : cases)
        EXPECT_EQ(ok(regex.replace("abcb", c.replacement, c.scope)), c.result) << c.replacement;
    EXPECT_EQ(ok(compile("abc").replace("abc", "", ReplaceScope::All)), "");
    EXPECT_EQ(ok(compile("\xC3\xA4").replace("x\xC3\xA4y", "\xF0\x9F\x98\x80", ReplaceScope::All)),
        "x\xF0\x9F\x98\x80y");
}

TEST(Regex, ReplacementWithUnknownGroupFails)
{
    Regex regex = compile("(b)");
    auto r = regex.replace("abc", "$2", ReplaceScope::All);
    ASSERT_TRUE(r.is_error());
    // The pattern has a single group, so `$2` is refused while the length of the result is being
    // worked out, and the code is one from ICU rather than the wrapper's own.
    EXPECT_EQ(r.error().message(), "failed to calculate ICU regex replacement length");
    EXPECT_NE(r.error().code(), "RORAR_REGEX_ERROR");
}

TEST(Regex, GroupNames)
{
    Regex regex = compile("(?<year>\\d{4})-(?<month>\\d\\d)");
    EXPECT_EQ(ok(regex.group_number_from_name("month")), 2);
    EXPECT_EQ(ok(regex.group_count()), 2u);
    auto r = regex.group_number_from_name("day");
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().text(), "failed to resolve ICU regex capture group name: U_REGEX_INVALID_CAPTURE_GROUP_NAME");
}

TEST(Regex, WholeAndPrefixMatches)
{
    Regex regex = compile("[0-9]+");
    EXPECT_TRUE(ok(regex.matches("123")));
    EXPECT_TRUE(regex.has_match());
    EXPECT_FALSE(ok(regex.matches("123a")));
    EXPECT_TRUE(ok(regex.matches_start("123a")));
    EXPECT_FALSE(ok(regex.matches_start("a123")));
}

TEST(Regex, FlagsReachIcu)
{
    EXPECT_TRUE(ok(compile("ABC", REGEX_CASE_INSENSITIVE).matches("abc")));
    EXPECT_TRUE(ok(compile("a.c", REGEX_LITERAL).matches("a.c")));
    EXPECT_FALSE(ok(compile("a.c", REGEX_LITERAL).matches("abc")));
    EXPECT_TRUE(ok(compile("^b", REGEX_MULTILINE).find("a\nb")).has_value());
}

// The characters start at bytes 0, 2, 3, 7 and 8, and the end at byte 9 counts as 5. Asking for
// byte 3 after byte 9 checks that a remembered position does not spoil an earlier offset.
TEST(Regex, CharacterIndexCountsOnFromTheLastAnswer)
{
    Regex regex = compile("b");
    ASSERT_FALSE(regex.set_input("\xC3\xA4" "b\xF0\x9F\x98\x80" "bb").is_error());
    EXPECT_EQ(regex.character_index(2), 1u);
    EXPECT_EQ(regex.character_index(7), 3u);
    EXPECT_EQ(regex.character_index(9), 5u);
    EXPECT_EQ(regex.character_index(3), 2u);   // backwards
    EXPECT_EQ(regex.character_index(0), 0u);
    ASSERT_FALSE(regex.set_input("bbb").is_error());
    EXPECT_EQ(regex.character_index(2), 2u);   // a new subject starts the count again
}

// Setting equal text must not be skipped as unchanged: two finds have moved on to the second `a`,
// and the new call has to drop that match and start from offset 0.
TEST(Regex, SameSubjectAgainRewinds)
{
    Regex regex = compile("a");
    ASSERT_FALSE(regex.set_input("aa").is_error());
    EXPECT_TRUE(ok(regex.find_next()));
    EXPECT_TRUE(ok(regex.find_next()));
    ASSERT_FALSE(regex.set_input("aa").is_error());
    EXPECT_FALSE(regex.has_match());
    EXPECT_TRUE(ok(regex.find_next()));
    EXPECT_EQ(ok(regex.current_group_match()).start, 0u);
}

TEST(Regex, EncodesUtf16)
{
    EXPECT_EQ(ok(encode_utf16_checked("a\xC3\xA4\xF0\x9F\x98\x80")), u"a\u00E4\U0001F600");
}

}
