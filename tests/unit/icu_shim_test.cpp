/*
 * Exercises a C interface over ICU regular expressions and character data, as a caller across a
 * language boundary would use it. Text goes in as a pointer to UTF-16 units with a length, and
 * results come back as integers, with details in an optional error record. A regex test opens a
 * pattern, sets the text and searches before it asks for groups, since those calls work on the
 * state kept in the handle. The character functions need no handle. In the error record a positive
 * status is a failure, zero is success and a negative one is a warning, as in ICU.
 */
#include "icu_regex_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <unicode/uchar.h>

namespace {

// Turns a literal into a std::u16string for comparison. The reference may point to a temporary,
// which lives to the end of the full expression, so don't store it.
std::u16string const& u16(std::u16string const& s) { return s; }
// The pointer is borrowed from the string, which must outlive its use and stay unchanged
// meanwhile.
uint16_t const* units(std::u16string const& s) { return reinterpret_cast<uint16_t const*>(s.data()); }
// Counts UTF-16 units, not characters: a code point above U+FFFF counts as two.
int32_t length(std::u16string const& s) { return int32_t(s.size()); }

// Line and offset start at -1, so a test can tell a reported position, which is 0 or more, from
// one that was not filled in.
RorarIcuError blank() { return RorarIcuError { 0, -1, -1, { 0 } }; }

struct Handle {
    // A pattern that fails to open leaves regex null and the error is dropped here. The destructor
    // needs no check, because closing null is allowed.
    explicit Handle(std::u16string const& pattern, uint32_t flags = 0)
    {
        RorarIcuError err = blank();
        regex = rorar_icu_regex_open(units(pattern), length(pattern), flags, &err);
    }
    ~Handle() { rorar_icu_regex_close(regex); }
    RorarIcuRegex* regex;
};

TEST(IcuShim, OpenReportsSyntaxErrorsWithPosition)
{
    std::u16string pattern = u"ab(c";
    RorarIcuError err = blank();
    EXPECT_EQ(rorar_icu_regex_open(units(pattern), length(pattern), 0, &err), nullptr);
    // The position is checked only as present, not as an exact place, while the error name is
    // pinned.
    EXPECT_GT(err.status, 0);
    EXPECT_STREQ(err.name, "U_REGEX_MISMATCHED_PAREN");
    EXPECT_GE(err.line, 0);
    EXPECT_GE(err.offset, 0);
}

TEST(IcuShim, EmptyPatternIsRefusedBeforeParsing)
{
    RorarIcuError err = blank();
    EXPECT_EQ(rorar_icu_regex_open(nullptr, 0, 0, &err), nullptr);
    EXPECT_STREQ(err.name, "U_ILLEGAL_ARGUMENT_ERROR");
    EXPECT_EQ(err.line, 0);
    EXPECT_EQ(err.offset, 0);
}

TEST(IcuShim, SuccessFillsTheRecordToo)
{
    Handle h(u"a");
    ASSERT_NE(h.regex, nullptr);
    std::u16string text = u"xa";
    // The record starts with junk in its fields, so the checks below pass only if a successful
    // call overwrites them.
    RorarIcuError err = { 99, 5, 5, { 'x', 0 } };
    EXPECT_EQ(rorar_icu_regex_set_text(h.regex, units(text), length(text), &err), 0);
    EXPECT_EQ(err.status, 0);
    EXPECT_EQ(err.line, -1);
    EXPECT_EQ(err.offset, -1);
    EXPECT_STREQ(err.name, "U_ZERO_ERROR");
}

TEST(IcuShim, SearchesAnswerOneZeroOrMinusOne)
{
    Handle h(u"[0-9]+");
    std::u16string text = u"a1b22";
    ASSERT_EQ(rorar_icu_regex_set_text(h.regex, units(text), length(text), nullptr), 0);
    // In "a1b22" the first match is the 1, span 1 to 2 with the end exclusive; the next is "22",
    // and then there are no more. matches fails at 0 because it must cover the whole text, whereas
    // looking_at from 1 needs only a prefix. Start 99 lies past the 5 units, which is an error and
    // not a plain miss.
    EXPECT_EQ(rorar_icu_regex_find(h.regex, 0, nullptr), 1);
    int32_t start = 0, end = 0;
    ASSERT_EQ(rorar_icu_regex_group_span(h.regex, 0, &start, &end, nullptr), 0);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 2);
    EXPECT_EQ(rorar_icu_regex_find_next(h.regex, nullptr), 1);
    EXPECT_EQ(rorar_icu_regex_find_next(h.regex, nullptr), 0);
    EXPECT_EQ(rorar_icu_regex_matches(h.regex, 0, nullptr), 0);
    EXPECT_EQ(rorar_icu_regex_looking_at(h.regex, 1, nullptr), 1);
    RorarIcuError err = blank();
    EXPECT_EQ(rorar_icu_regex_find(h.regex, 99, &err), -1);
    EXPECT_STREQ(err.name, "U_INDEX_OUTOFBOUNDS_ERROR");
}

TEST(IcuShim, GroupSpanBeyondTheCountLeavesTargetsUntouched)
{
    Handle h(u"(a)(b)?");
    std::u16string text = u"a";
    ASSERT_EQ(rorar_icu_regex_set_text(h.regex, units(text), length(text), nullptr), 0);
    ASSERT_EQ(rorar_icu_regex_find(h.regex, 0, nullptr), 1);
    EXPECT_EQ(rorar_icu_regex_group_count(h.regex, nullptr), 2);
    int32_t start = 7, end = 7;
    EXPECT_EQ(rorar_icu_regex_group_span(h.regex, 2, &start, &end, nullptr), 0);
    EXPECT_EQ(start, -1);  // took no part
    EXPECT_EQ(end, -1);
    // The call before wrote -1 to both, so they are set to 7 again to show that a failed call
    // writes nothing. Group 3 is past the count of 2, which leaves out group 0.
    start = end = 7;
    RorarIcuError err = blank();
    EXPECT_EQ(rorar_icu_regex_group_span(h.regex, 3, &start, &end, &err), -1);
    EXPECT_GT(err.status, 0);
    EXPECT_EQ(start, 7);
    EXPECT_EQ(end, 7);
}

TEST(IcuShim, GroupLengthPreflightIsNotAFailure)
{
    Handle h(u"b(c+)");
    std::u16string text = u"abccd";
    ASSERT_EQ(rorar_icu_regex_set_text(h.regex, units(text), length(text), nullptr), 0);
    ASSERT_EQ(rorar_icu_regex_find(h.regex, 0, nullptr), 1);
    RorarIcuError err = blank();
    // Asking for a length gives ICU no room to write, which it reports as an overflow; the caller
    // must see success here. Group 1 is "cc", 2 units, and fits exactly. Group 0 is "bcc", 3
    // units, and gives -2, distinct from the -1 of other failures.
    EXPECT_EQ(rorar_icu_regex_group_utf16_len(h.regex, 1, &err), 2);
    EXPECT_EQ(err.status, 0);
    EXPECT_STREQ(err.name, "U_ZERO_ERROR");
    uint16_t buffer[2] = {};
    EXPECT_EQ(rorar_icu_regex_group_utf16(h.regex, 1, buffer, 2, &err), 2);
    EXPECT_EQ(buffer[0], u'c');
    EXPECT_EQ(rorar_icu_regex_group_utf16(h.regex, 0, buffer, 2, &err), -2);  // too small
    EXPECT_STREQ(err.name, "U_BUFFER_OVERFLOW_ERROR");
}

TEST(IcuShim, ReplacementsRewindAndPreflight)
{
    Handle h(u"(b)");
    std::u16string text = u"abcb";
    ASSERT_EQ(rorar_icu_regex_set_text(h.regex, units(text), length(text), nullptr), 0);
    ASSERT_EQ(rorar_icu_regex_find(h.regex, 3, nullptr), 1);  // the replacements start over anyway
    std::u16string with = u"[$1]";
    RorarIcuError err = blank();
    // Both b's become "[b]": 4 units, less 2, plus 6, makes 8. Going on from the match at 3 would
    // replace just one and give 6. The buffer of exactly 8 has no room for a terminator, hence the
    // warning below.
    int32_t all = rorar_icu_regex_replace_all_utf16_len(h.regex, units(with), length(with), &err);
    EXPECT_EQ(all, 8);
    EXPECT_EQ(err.status, 0);
    std::u16string out(size_t(all), u'\0');
    EXPECT_EQ(rorar_icu_regex_replace_all_utf16(h.regex, units(with), length(with),
                  reinterpret_cast<uint16_t*>(out.data()), all, &err),
        all);
    EXPECT_EQ(out, u16(u"a[b]c[b]"));
    EXPECT_LT(err.status, 0);  // not terminated: a warning, not a failure
    int32_t first = rorar_icu_regex_replace_first_utf16_len(h.regex, units(with), length(with), nullptr);
    EXPECT_EQ(first, 6);

    // The pattern has one group, so a reference to a second must fail even when only the length is
    // asked for.
    std::u16string bad = u"$2";
    EXPECT_EQ(rorar_icu_regex_replace_all_utf16_len(h.regex, units(bad), length(bad), &err), -1);
    EXPECT_GT(err.status, 0);
}

TEST(IcuShim, GroupNumberFromName)
{
    Handle h(u"(?<year>\\d{4})-(?<month>\\d\\d)");
    // The name is passed with its length, without the terminator. Named groups are numbered by
    // their opening parenthesis, so month is 2.
    EXPECT_EQ(rorar_icu_regex_group_number_from_name(h.regex, "month", 5, nullptr), 2);
    RorarIcuError err = blank();
    EXPECT_EQ(rorar_icu_regex_group_number_from_name(h.regex, "day", 3, &err), -1);
    EXPECT_GT(err.status, 0);
}

TEST(IcuShim, CloseOfNullDoesNothing) { rorar_icu_regex_close(nullptr); }

TEST(IcuShim, CharacterNames)
{
    char buffer[100];
    int32_t n = rorar_icu_char_name(U'\u00E9', buffer, sizeof buffer);
    EXPECT_EQ(std::string_view(buffer, size_t(n)), "LATIN SMALL LETTER E WITH ACUTE");
    EXPECT_EQ(rorar_icu_char_name(0x0378, buffer, sizeof buffer), 0);  // unassigned: no name
}

TEST(IcuShim, CharacterProperties)
{
    EXPECT_EQ(rorar_icu_char_type('A'), U_UPPERCASE_LETTER);
    EXPECT_EQ(rorar_icu_char_digit_value('7'), 7);
    EXPECT_EQ(rorar_icu_char_digit_value(U'\u0663'), 3);  // ARABIC-INDIC DIGIT THREE
    EXPECT_EQ(rorar_icu_char_digit_value('x'), -1);
    EXPECT_DOUBLE_EQ(rorar_icu_get_numeric_value(U'\u00BD'), 0.5);
    // ICU returns this number for a character without a numeric value, so callers must test for it
    // before using the result.
    EXPECT_DOUBLE_EQ(rorar_icu_get_numeric_value('x'), -123456789.0);
    EXPECT_EQ(rorar_icu_get_int_property_value('A', UCHAR_GENERAL_CATEGORY), U_UPPERCASE_LETTER);
    EXPECT_EQ(rorar_icu_has_binary_property(U'\u00E9', UCHAR_ALPHABETIC), 1);
    EXPECT_EQ(rorar_icu_has_binary_property('1', UCHAR_ALPHABETIC), 0);
}

TEST(IcuShim, PredicatesByNumber)
{
    struct Case {
        uint32_t predicate;
        char32_t code_point;
        int32_t expected;
    };
    // The last two rows pass bare numbers and expect 0, although 'a' is a letter and '7' is a
    // digit: a number that selects no predicate is answered with no, not with an error.
    constexpr Case cases[] = {
        { RORAR_ICU_IS_ALNUM, U'7', 1 },
        { RORAR_ICU_IS_ALPHA, U'\u00E9', 1 },
        { RORAR_ICU_IS_DIGIT, U'a', 0 },
        { RORAR_ICU_IS_XDIGIT, U'f', 1 },
        { RORAR_ICU_IS_LOWER, U'\u00E9', 1 },
        { RORAR_ICU_IS_UPPER, U'\u00E9', 0 },
        { RORAR_ICU_IS_TITLE, U'\u01C5', 1 },  // Dž
        { RORAR_ICU_IS_PUNCT, U'!', 1 },
        { RORAR_ICU_IS_SPACE, U'\u00A0', 1 },
        { RORAR_ICU_IS_U_WHITE_SPACE, U'\u2003', 1 },
        { RORAR_ICU_IS_CNTRL, U'\n', 1 },
        { RORAR_ICU_IS_BLANK, U'\t', 1 },
        { 18, U'a', 0 },
        { 1000, U'7', 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rorar_icu_char_predicate(int32_t(c.code_point), c.predicate), c.expected)
            << c.predicate << " U+" << std::hex << uint32_t(c.code_point);
}

}
