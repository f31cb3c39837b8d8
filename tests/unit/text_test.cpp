/*
 * Unit tests that pin down the runtime's text helpers, from case mapping and character lookup
 * through padding, slicing, splitting, searching and replacing to paths, value sizes and sort
 * order. Test data sits in local case tables or in direct expectations, and the small builders
 * below make the values and argument lists the helpers take. Text outside ASCII is written as
 * UTF-8 byte escapes, so a test can tell a count of characters from a count of bytes. Character
 * positions start at 1, while the ASCII search returns byte offsets from 0. Helpers that can fail
 * return a Result, which is either unwrapped through ok() or checked for its exact message.
 */
#include "runtime/text/text.h"

#include "icu_regex_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::text;

namespace {

using Args = std::vector<EvaluatedArg>;
using Pieces = std::vector<std::string_view>;

// An argument without a name is positional; keyword() fills the second field instead, and the case
// switch tests depend on that difference.
EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }
Value integer(i128 n) { return Value::small_integer(n); }

// Unwraps a Result and reports its error message as a test failure. ADD_FAILURE does not stop the
// test, so a default T is handed back and the caller's comparison still runs; T must therefore be
// default constructible.
template<typename T>
T ok(Result<T> r)
{
    if (r.is_error()) {
        ADD_FAILURE() << r.error().message();
        return T {};
    }
    return r.release_value();
}

}

// ==== Case ====

TEST(Text, WholeTextCaseMappings)
{
    EXPECT_EQ(to_upper("abc XYZ 1"), "ABC XYZ 1");
    EXPECT_EQ(to_lower("ABC xyz 1"), "abc xyz 1");
    // One character can grow into two: ß becomes SS, so 6 characters turn into 7. The literal is
    // split after \x9F because the hex escape would otherwise take in the following e as one more
    // hex digit.
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
    // A capital sigma at the end of a word lowers to the final sigma.
    EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xce\xb4\xCE\xBF\xCF\x82");
}

TEST(Text, Normalisation)
{
    std::string composed = "\xC3\xA9";     // é
    std::string decomposed = "e\xCC\x81";  // e + combining acute
    // Composing joins the three bytes of e plus accent into the two bytes of é, and decomposing
    // undoes exactly that. ASCII text has nothing to join and comes back unchanged.
    EXPECT_EQ(normalize_nfc(decomposed), composed);
    EXPECT_EQ(normalize_nfd(composed), decomposed);
    EXPECT_EQ(normalize_nfc("plain"), "plain");
}

TEST(Text, Capitalize)
{
    EXPECT_EQ(capitalize(""), "");
    // The rest of the text is left alone rather than lowered, so the W keeps its capital.
    EXPECT_EQ(capitalize("hello World"), "Hello World");
    // The first character gets the full upper-case mapping, which gives SS and not the title form
    // Ss.
    EXPECT_EQ(capitalize("\xC3\x9F" "x"), "SSx");
    EXPECT_EQ(capitalize("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(capitalize("\xFF" "a"), "\xFF" "a");  // a malformed byte is kept, not replaced
}

TEST(Text, TitlecaseWalksWords)
{
    struct Case {
        std::string_view text, expected;
    };
    // Letters after the first of a word are lowered. An apostrophe starts a new word, so O'NEIL
    // gives O'Neil, but a digit belongs to its word: in 2ND the 2 holds the first place and ND
    // becomes nd. Runs of spaces keep their length.
    constexpr Case cases[] = {
        { "HELLO wORLD", "Hello World" },
        { "HELLO world", "Hello World" },
        { "1st", "1st" },
        { "o'neil mcdonald 2ND", "O'Neil Mcdonald 2nd" },
        { "O'NEIL", "O'Neil" },
        { "  two  spaces ", "  Two  Spaces " },
        { "\xC3\xA9L\xC3\x89GANT", "\xC3\x89l\xC3\xA9gant" },
        { "x\xC2\xB2y", "X\xC2\xB2y" },  // superscript two is a number (No): still one word
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(titlecase_string(c.text), c.expected) << c.text;
}

TEST(Text, TransformCharAt)
{
    struct Case {
        // nullopt stands for a call without arguments, which is a different case from an argument
        // that cannot be read as a number.
        std::optional<Value> position;
        std::string_view expected;
    };
    // Without an argument the first character changes. Position 0, a negative position and one
    // past the end leave the text as it was instead of failing. Text is trimmed before it is read
    // as a number, and 2.9 is cut to 2; rounding it would have picked the c.
    Case const cases[] = {
        { std::nullopt, "Abc" },
        { integer(2), "aBc" },
        { integer(3), "abC" },
        { integer(0), "abc" },
        { integer(-3), "abc" },
        { integer(10), "abc" },
        { Value::string("x"), "Abc" },    // no integer reading: the first character
        { Value::string(" 2 "), "aBc" },
        { Value::decimal(2.9), "aBc" },
    };
    for (auto const& c : cases) {
        Args args;
        if (c.position)
            args.push_back(positional(*c.position));
        EXPECT_EQ(transform_char_at(Chars("abc"), args, CaseChange::Upper), c.expected) << c.expected;
    }
    // Position 2 means the second character, here the two-byte ß, and the result may be longer
    // than the input. The same argument with Lower touches just the B of ABC.
    Args second { positional(integer(2)) };
    EXPECT_EQ(transform_char_at(Chars("a\xC3\x9F" "c"), second, CaseChange::Upper), "aSSc");
    EXPECT_EQ(transform_char_at(Chars("ABC"), second, CaseChange::Lower), "AbC");
}

// ==== Character properties ====

TEST(Text, CharacterPredicatesByPosition)
{
    struct Case {
        std::string_view text;
        std::optional<i128> position;
        uint32_t predicate;
        bool expected;
    };
    // With no position the first character is tested. A position of 0, one past the end, or an
    // empty text answers false rather than raising an error. In the É row the character is found
    // by counting characters, since its bytes are the second and third of the text.
    constexpr Case cases[] = {
        { "a1", std::nullopt, RORAR_ICU_IS_ALPHA, true },
        { "a1", 2, RORAR_ICU_IS_ALPHA, false },
        { "a1", 2, RORAR_ICU_IS_DIGIT, true },
        { "a1", 5, RORAR_ICU_IS_ALPHA, false },
        { "a1", 0, RORAR_ICU_IS_ALPHA, false },
        { "abc", 4, RORAR_ICU_IS_ALPHA, false },
        { "", std::nullopt, RORAR_ICU_IS_ALPHA, false },
        { "x\xC3\x89", 2, RORAR_ICU_IS_UPPER, true },
        { "a", std::nullopt, 18, false },
    };
    for (auto const& c : cases) {
        Args args;
        if (c.position)
            args.push_back(positional(integer(*c.position)));
        auto answer = string_icu_predicate_value(Chars(c.text), args, c.predicate);
        // ASSERT ends the test here if the kind is wrong, so as_bool() is not asked of another
        // kind of value.
        ASSERT_TRUE(answer.is(ValueKind::Bool));
        EXPECT_EQ(answer.as_bool(), c.expected) << c.text << " predicate " << c.predicate;
    }
}

TEST(Text, CharacterNamesAndCategories)
{
    auto name = icu_char_name_value(U'A');
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "LATIN CAPITAL LETTER A");
    // An unassigned code point still yields a value, one that holds empty text; the optional
    // itself must not be empty.
    auto unassigned = icu_char_name_value(0x0378);
    ASSERT_TRUE(unassigned);
    EXPECT_EQ(unassigned->text(), "");

    EXPECT_EQ(icu_char_type_value(9).text(), "Nd");
    EXPECT_EQ(icu_char_type_value(1).text(), "Lu");
    EXPECT_EQ(icu_char_type_value(29).text(), "Pf");
    EXPECT_EQ(icu_char_type_value(0).text(), "Cn");
    // 30 lies just above the highest category tested, 29, and -1 lies below 0. Both fall back to
    // Cn, the answer for category 0, so an odd number cannot index outside the table of codes.
    EXPECT_EQ(icu_char_type_value(30).text(), "Cn");
    EXPECT_EQ(icu_char_type_value(-1).text(), "Cn");
    // Ties the two halves together: the number the wrapper reports for a character has to be one
    // this lookup turns into the right code.
    EXPECT_EQ(icu_char_type_value(rorar_icu_char_type('a')).text(), "Ll");
}

TEST(Text, DigitValuesInARadix)
{
    // Letters count from 10 in either case, so f is 15 and fits radix 16 but not 10. A digit must
    // be smaller than the radix, which rules out 8 in radix 8. Radix 36 works, whereas 37 and 1
    // give -1 for any digit tried here.
    EXPECT_EQ(digit_value('f', 16), 15);
    EXPECT_EQ(digit_value('F', 16), 15);
    EXPECT_EQ(digit_value('f', 10), -1);
    EXPECT_EQ(digit_value('7', 8), 7);
    EXPECT_EQ(digit_value('8', 8), -1);
    EXPECT_EQ(digit_value('z', 36), 35);
    EXPECT_EQ(digit_value('1', 37), -1);
    EXPECT_EQ(digit_value('1', 1), -1);
    EXPECT_EQ(digit_value(U'\u0663', 10), -1);  // Arabic-Indic three: ASCII digits only
}

// ==== Padding and repetition ====

TEST(Text, Padding)
{
    // The second argument is the wanted total length. Three characters are missing, so the pad is
    // repeated from its start and cut: xy gives xyx on either side.
    EXPECT_EQ(ok(pad_leading(Chars("abc"), 6, "xy")), "xyxabc");
    EXPECT_EQ(ok(pad_trailing(Chars("abc"), 6, "xy")), "abcxyx");
    // A target no longer than the text returns it whole; padding does not shorten.
    EXPECT_EQ(ok(pad_leading(Chars("abc"), 2, "xy")), "abc");
    EXPECT_EQ(ok(pad_leading(Chars("abc"), 3, "xy")), "abc");
    // An empty pad falls back to spaces, as repeated_pad does below, since nothing else could fill
    // the gap.
    EXPECT_EQ(ok(pad_trailing(Chars("abc"), 5, "")), "abc  ");
    // Length is counted in characters: é is one, so three more are needed. The two-character pad
    // is then cut between characters, giving €-€, and not inside the three bytes of €.
    EXPECT_EQ(ok(pad_leading(Chars("\xC3\xA9"), 4, "\xE2\x82\xAC" "-")), "\xE2\x82\xAC-\xE2\x82\xAC\xC3\xA9");
    EXPECT_EQ(repeated_pad("ab", 5), "ababa");
    EXPECT_EQ(repeated_pad("", 3), "   ");
    EXPECT_EQ(repeated_pad("ab", 0), "");
}

TEST(Text, HugeResultsFailInsteadOfExhaustingMemory)
{
    // The size has to be worked out and refused before memory is reserved; 2^40 characters would
    // ask for about a terabyte. Each message names the operation that was called, so the exact
    // text is checked.
    auto pad = pad_leading(Chars("abc"), uint64_t(1) << 40, "x");
    ASSERT_TRUE(pad.is_error());
    EXPECT_EQ(pad.error().message(), "padLeading result is too large");
    // The character count alone looks moderate, but 2^29 characters of this width come to about
    // 1.6 GB, so the size in bytes matters.
    auto wide = pad_trailing(Chars("a"), (uint64_t(1) << 29), "\xE2\x82\xAC");  // 3 bytes a character
    ASSERT_TRUE(wide.is_error());
    EXPECT_EQ(wide.error().message(), "padTrailing result is too large");
    auto repeat = repeat_text("abc", uint64_t(1) << 40);
    ASSERT_TRUE(repeat.is_error());
    EXPECT_EQ(repeat.error().message(), "repeat result is too large");
    EXPECT_EQ(ok(repeat_text("ab", 3)), "ababab");
    EXPECT_EQ(ok(repeat_text("ab", 0)), "");
}

// ==== Positions and slices ====

TEST(Text, CharAtArgument)
{
    // The third parameter picks which argument holds the position, and the fourth is the position
    // used when that argument is missing or cannot be read as a number. A readable position
    // outside the text gives nullopt and does not fall back to the default.
    Chars chars("a\xC3\xA9" "c");
    Args none;
    Args second { positional(integer(2)) };
    Args beyond { positional(integer(4)) };
    Args negative { positional(integer(-1)) };
    Args word { positional(Value::string("x")) };
    EXPECT_EQ(string_char_at_arg(chars, none, 0, 1), U'a');
    EXPECT_EQ(string_char_at_arg(chars, second, 0, 1), U'\u00E9');
    EXPECT_EQ(string_char_at_arg(chars, beyond, 0, 1), std::nullopt);
    EXPECT_EQ(string_char_at_arg(chars, negative, 0, 1), std::nullopt);
    EXPECT_EQ(string_char_at_arg(chars, word, 0, 3), U'c');
    // The list has one argument, so index 1 finds nothing and the default 3 selects c.
    EXPECT_EQ(string_char_at_arg(chars, second, 1, 3), U'c');
}

TEST(Text, LeftRightAndSubstring)
{
    // Four characters in five bytes, so a slice taken by bytes would cut é in half or end one
    // character short. Counts larger than the text are capped at its length.
    Chars chars("a\xC3\xA9" "cd");
    EXPECT_EQ(left_chars(chars, 2), "a\xC3\xA9");
    EXPECT_EQ(left_chars(chars, 0), "");
    EXPECT_EQ(left_chars(chars, 99), "a\xC3\xA9" "cd");
    EXPECT_EQ(right_chars(chars, 3), "\xC3\xA9" "cd");
    EXPECT_EQ(right_chars(chars, 99), "a\xC3\xA9" "cd");
    EXPECT_EQ(right_chars(chars, 0), "");
    // A start of 0 gives the same slice as a start of 1. Without a count the slice runs to the
    // end, and a start past the last character gives empty text.
    EXPECT_EQ(substring_chars(chars, 0, 2), "a\xC3\xA9");
    EXPECT_EQ(substring_chars(chars, 2, 2), "\xC3\xA9" "c");
    EXPECT_EQ(substring_chars(chars, 3, std::nullopt), "cd");
    EXPECT_EQ(substring_chars(chars, 5, 1), "");
    EXPECT_EQ(substring_chars(chars, 9, std::nullopt), "");
    EXPECT_EQ(substring_chars(chars, 2, 0), "");
}

// ==== Lines, words and lists ====

TEST(Text, SplittingIntoPieces)
{
    // CR LF, a lone CR and a lone LF each end a line, with CR LF counted once. A break at the very
    // end opens one more, empty line, and empty text is a single empty line. The views in Pieces
    // point into string literals, which outlive the comparison.
    EXPECT_EQ(split_rorar_lines("a\r\nb\rc\n"), (Pieces { "a", "b", "c", "" }));
    EXPECT_EQ(split_rorar_lines("a\n\nb"), (Pieces { "a", "", "b" }));
    EXPECT_EQ(split_rorar_lines("a\r"), (Pieces { "a", "" }));
    EXPECT_EQ(split_rorar_lines(""), (Pieces { "" }));

    // Here a final line feed closes the last line without opening another, and empty text has no
    // lines at all. The CR before a line feed is dropped from the piece.
    EXPECT_EQ(split_lines_at_line_feeds("a\r\nb\n"), (Pieces { "a", "b" }));
    EXPECT_EQ(split_lines_at_line_feeds("a\n\nb"), (Pieces { "a", "", "b" }));
    EXPECT_EQ(split_lines_at_line_feeds("\n"), (Pieces { "" }));
    EXPECT_EQ(split_lines_at_line_feeds(""), (Pieces {}));

    // A run of white space separates once, even at the edges, so no empty words appear. The em
    // space, three bytes long, counts as white space too.
    EXPECT_EQ(split_words("  two  words\xE2\x80\x83here\t"), (Pieces { "two", "words", "here" }));
    EXPECT_EQ(split_words("   "), (Pieces {}));
    EXPECT_EQ(split_chars("a\xC3\xA9"), (Pieces { "a", "\xC3\xA9" }));

    // Unlike words, empty pieces between and after separators are kept. An empty separator splits
    // into characters, which is why empty text gives one empty piece with a real separator but
    // none with an empty one.
    EXPECT_EQ(split_text("a,,b,", ","), (Pieces { "a", "", "b", "" }));
    EXPECT_EQ(split_text("abc", ""), (Pieces { "a", "b", "c" }));
    EXPECT_EQ(split_text("", ","), (Pieces { "" }));
    EXPECT_EQ(split_text("", ""), (Pieces {}));
    EXPECT_EQ(split_text("a::b", "::"), (Pieces { "a", "b" }));
}

TEST(Text, ValuesAsListsOfTexts)
{
    using Texts = std::vector<std::string>;
    // A lone string or tag is split at commas, its parts are trimmed and blank ones dropped. Array
    // elements are taken whole instead, so an empty element survives and a number is rendered as
    // text.
    EXPECT_EQ(value_to_string_vec(Value::string(" a, ,b ,")), (Texts { "a", "b" }));
    EXPECT_EQ(value_to_string_vec(Value::tag("x,y")), (Texts { "x", "y" }));
    EXPECT_EQ(value_to_string_vec(Value::array({ Value::string(""), integer(2) })), (Texts { "", "2" }));
    EXPECT_EQ(value_to_string_vec(integer(5)), (Texts { "5" }));

    // A single argument is treated as a list in itself and split. With two or more, the arguments
    // are the list, and the comma in a,b stays.
    Value one[] = { Value::string("a,b") };
    EXPECT_EQ(args_to_string_vec(one), (Texts { "a", "b" }));
    Value two[] = { Value::string("a,b"), integer(3) };
    EXPECT_EQ(args_to_string_vec(two), (Texts { "a,b", "3" }));
    EXPECT_EQ(args_to_string_vec({}), Texts {});

    // The pairs go in as b, a and are compared with a map built as a, b, so the order in which
    // they are given must not show in the rendered result.
    auto map = string_map_value({ { "b", "2" }, { "a", "1" } });
    ASSERT_TRUE(map.is(ValueKind::Map));
    EXPECT_EQ(render(map), render(Value::map({ { "a", Value::string("1") }, { "b", Value::string("2") } })));
}

// ==== The case switch, searching and comparing ====

TEST(Text, CaseSwitch)
{
    // The last parameter is the index of the positional argument that may hold the switch. It
    // counts only with PositionalSwitch::Yes, and with no switch found the comparison ignores
    // case.
    Args none;
    Args flag { positional(Value::string("x")), positional(Value::boolean(true)) };
    // The keyword case decides even against a positional true, and it is honoured under
    // PositionalSwitch::No as well. Integer 1 reads as true.
    Args keyword_wins { keyword("case", Value::boolean(false)), positional(Value::string("x")),
        positional(Value::boolean(true)) };
    Args keyword_only { positional(Value::string("x")), keyword("case", integer(1)) };
    EXPECT_FALSE(string_case_sensitive(none, PositionalSwitch::Yes, 1));
    EXPECT_TRUE(string_case_sensitive(flag, PositionalSwitch::Yes, 1));
    EXPECT_FALSE(string_case_sensitive(flag, PositionalSwitch::No, 1));
    EXPECT_FALSE(string_case_sensitive(flag, PositionalSwitch::Yes, 2));
    EXPECT_FALSE(string_case_sensitive(keyword_wins, PositionalSwitch::Yes, 1));
    EXPECT_TRUE(string_case_sensitive(keyword_only, PositionalSwitch::No, 1));
}

TEST(Text, ComparingWithAndWithoutCase)
{
    // The last argument asks for case to matter. Ignoring case also covers letters outside ASCII,
    // so ÉTÉ contains ét, and empty text is found in any text.
    EXPECT_TRUE(string_contains("abc", "B", false));
    EXPECT_FALSE(string_contains("abc", "B", true));
    EXPECT_TRUE(string_contains("abc", "", true));
    EXPECT_TRUE(string_contains("\xC3\x89T\xC3\x89", "\xC3\xA9t", false));
    EXPECT_FALSE(string_contains("ab", "abc", false));

    EXPECT_TRUE(string_starts_with("Hello", "he", false));
    EXPECT_FALSE(string_starts_with("Hello", "he", true));
    // The text is shorter than the prefix, so the test must answer false without reading past its
    // end.
    EXPECT_FALSE(string_starts_with("He", "hello", false));
    EXPECT_TRUE(string_ends_with("Hello", "", false));
    EXPECT_TRUE(string_ends_with("Hello", "LO", false));
    EXPECT_TRUE(string_ends_with("caf\xC3\x89", "\xC3\xA9", false));

    EXPECT_TRUE(string_equals("STRASSE", "strasse", false));
    EXPECT_FALSE(string_equals("Stra\xC3\x9F" "e", "STRASSE", false));  // lower-casing does not expand ß
    EXPECT_TRUE(string_equals("\xC3\x89", "\xC3\xA9", false));
    EXPECT_FALSE(string_equals("ABC", "abc", true));

    EXPECT_EQ(string_compare("abc", "abd", false), Ordering::Less);
    EXPECT_EQ(string_compare("abd", "ABC", false), Ordering::Greater);
    EXPECT_EQ(string_compare("ABC", "abc", false), Ordering::Equal);
    // With case, bytes decide: A is 65 and a is 97, so ABC comes first. When one text is the start
    // of the other, the shorter sorts first.
    EXPECT_EQ(string_compare("ABC", "abc", true), Ordering::Less);
    EXPECT_EQ(string_compare("ab", "abc", false), Ordering::Less);
    // The first byte of é is 195 against 122 for z; read as a signed char it would be -61 and sort
    // in front.
    EXPECT_EQ(string_compare("\xC3\xA9", "z", true), Ordering::Greater);  // bytes compare unsigned
}

TEST(Text, FindPositions)
{
    struct Case {
        std::string_view haystack, needle;
        bool case_sensitive;
        Search search;
        size_t expected;
    };
    // The result is a character position from 1, so 0 is free to mean not found. An empty needle
    // matches before the first character or after the last, giving 1 or length plus 1. In éaéa the
    // last a is character 4 although its byte offset is 5, so a byte match has to be turned back
    // into a character count.
    constexpr Case cases[] = {
        { "abcb", "b", true, Search::First, 2 },
        { "abcb", "b", true, Search::Last, 4 },
        { "abcb", "x", true, Search::First, 0 },
        { "abc", "", true, Search::First, 1 },
        { "abc", "", true, Search::Last, 4 },
        { "abcabc", "BC", false, Search::Last, 5 },
        { "abcabc", "BC", true, Search::Last, 0 },
        { "hello", "LL", false, Search::First, 3 },
        { "\xC3\xA9" "a\xC3\xA9" "a", "a", true, Search::Last, 4 },
        { "\xC3\x89" "A\xC3\x89" "A", "\xC3\xA9" "a", false, Search::Last, 3 },
        { "\xC3\xA9\xC3\xA9", "", false, Search::Last, 3 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(string_find_position(c.haystack, c.needle, c.case_sensitive, c.search), c.expected)
            << c.haystack << " / " << c.needle;

    // These are byte offsets from 0, and a miss is nullopt because 0 is a real match here.
    EXPECT_EQ(ascii_find_case_insensitive("xAbab", "AB", Search::First), 1u);
    EXPECT_EQ(ascii_find_case_insensitive("xAbab", "AB", Search::Last), 3u);
    EXPECT_EQ(ascii_find_case_insensitive("ab", "abc", Search::First), std::nullopt);
    EXPECT_EQ(ascii_find_case_insensitive("ab", "", Search::Last), 2u);
    EXPECT_EQ(ascii_find_case_insensitive("ab", "ab", Search::Last), 0u);
}

TEST(Text, RepeatedPrefixesAndSuffixes)
{
    // Whole copies are stripped until the text no longer starts with one: ababa loses ab twice and
    // keeps a. An empty prefix or suffix would match for ever, so it has to return the text
    // unchanged.
    EXPECT_EQ(remove_repeated_prefix("aaab", "a"), "b");
    EXPECT_EQ(remove_repeated_prefix("ababa", "ab"), "a");
    EXPECT_EQ(remove_repeated_prefix("aaaa", "aa"), "");
    EXPECT_EQ(remove_repeated_prefix("abc", ""), "abc");
    EXPECT_EQ(remove_repeated_suffix("abcyy", "y"), "abc");
    EXPECT_EQ(remove_repeated_suffix("abab", "ab"), "");
    EXPECT_EQ(remove_repeated_suffix("abc", ""), "abc");
}

TEST(Text, Replacing)
{
    EXPECT_EQ(ok(replace_text("aXbX", "X", "y")), "ayby");
    // An empty needle matches at every character boundary, ends included, so two characters
    // receive three insertions and é is not split.
    EXPECT_EQ(ok(replace_text("ab", "", "-")), "-a-b-");
    EXPECT_EQ(ok(replace_text("", "", "-")), "-");
    EXPECT_EQ(ok(replace_text("a\xC3\xA9", "", "|")), "|a|\xC3\xA9|");
    // The search goes on behind each match and does not look at its own output; otherwise the
    // resulting aa would shrink again to a.
    EXPECT_EQ(ok(replace_text("aaaa", "aa", "a")), "aa");
    EXPECT_EQ(ok(replace_text("abc", "x", "y")), "abc");
    EXPECT_EQ(replace_first_text("aXbX", "X", "y"), "aybX");
    EXPECT_EQ(replace_first_text("ab", "", "z"), "zab");
    EXPECT_EQ(replace_first_text("ab", "x", "z"), "ab");

    // 2^20 characters have 2^20 + 1 gaps, and 2^11 bytes go into each, so the result would pass
    // 2^31 bytes from an input of one megabyte.
    auto huge = replace_text(std::string(1 << 20, 'a'), "", std::string(1 << 11, 'b'));
    ASSERT_TRUE(huge.is_error());
    EXPECT_EQ(huge.error().message(), "string replace result is too large");
}

TEST(Text, PercentPatterns)
{
    struct Case {
        std::string_view pattern, name;
        bool expected;
    };
    // Matching ignores case, % stands for any run including an empty one, and an empty pattern
    // accepts any name. Text before the first % must start the name and text after the last must
    // end it, without sharing characters: a%a rejects a, and ab%b rejects ab because its b is
    // already used. For %ab against abab, stopping at the first ab would wrongly leave text over,
    // so the last part has to be matched at the end.
    constexpr Case cases[] = {
        { "", "anything", true },
        { "%", "anything", true },
        { "admin", "ADMIN", true },
        { "admin", "admins", false },
        { "a%a", "a", false },
        { "a%a", "aa", true },
        { "ab%", "ABC", true },
        { "%b%", "abc", true },
        { "%B%", "xyz", false },
        { "a%c", "abcd", false },
        { "a%c", "abc", true },
        { "a%b%c", "aXbYc", true },
        { "%ab", "abab", true },
        { "ab%b", "ab", false },
        { "x%", "ab", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(revir_idurevu_riridaz_ozirevu(c.pattern, c.name), c.expected) << c.pattern << " ~ " << c.name;
}

// ==== White space and paths ====

TEST(Text, WhiteSpace)
{
    EXPECT_EQ(trim_leading_white_space(" \t\xE2\x80\x83" "a b "), "a b ");
    // The no-break space, two bytes long, is trimmed as well, and the leading space stays because
    // this end is not touched.
    EXPECT_EQ(trim_trailing_white_space(" a b\xC2\xA0\n"), " a b");
    EXPECT_EQ(trim_trailing_white_space("\xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(trim_trailing_white_space("   "), "");
    EXPECT_TRUE(is_all_white_space("  "));
    // Empty text is not all white space, so a caller that also wants to catch empty input must
    // test for it separately.
    EXPECT_FALSE(is_all_white_space(""));
    EXPECT_FALSE(is_all_white_space(" x"));
}

TEST(Text, PathComponents)
{
    struct Case {
        std::string_view path, last, parent;
    };
    // A trailing or doubled slash adds no component, and a backslash separates like a slash and
    // comes back as one. A final . is dropped, so a/. reads as a, but a leading . is kept as the
    // parent. A final .. has no last component while its parent is still a. The root has neither
    // part.
    constexpr Case cases[] = {
        { "a/b/c", "c", "a/b" },
        { "a/b/c/", "c", "a/b" },
        { "/a", "a", "/" },
        { "/", "", "" },
        { "", "", "" },
        { "a", "a", "" },
        { "a/..", "", "a" },
        { "a/.", "a", "" },
        { "./a", "a", "." },
        { "a//b", "b", "a" },
        { "a\\b/c", "c", "a/b" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(path_last_component(c.path), c.last) << c.path;
        EXPECT_EQ(path_parent_component(c.path), c.parent) << c.path;
    }
}

// ==== Sizes, sort order and numeric lists ====

TEST(Text, ValueSizes)
{
    EXPECT_EQ(value_size(Value()), 0u);
    EXPECT_EQ(value_size(Value::null()), 0u);
    // Strings count characters while bytes values count bytes, so the same three bytes measure 2
    // here and 3 on the next line.
    EXPECT_EQ(value_size(Value::string("a\xC3\xA9")), 2u);
    EXPECT_EQ(value_size(Value::bytes("a\xC3\xA9")), 3u);
    EXPECT_EQ(value_size(Value::array({ integer(1), integer(2) })), 2u);
    EXPECT_EQ(value_size(Value::map({ { "a", integer(1) }, { "b", integer(2) }, { "c", integer(3) } })), 3u);
    EXPECT_EQ(value_size(Value::decimal(2.5)), 1u);
    EXPECT_EQ(value_size(Value::boolean(false)), 1u);
    // An ordinary object counts as one thing, however many fields it holds.
    EXPECT_EQ(value_size(Value::object(ObjectValue::make("point", {}, {}, { { "x", integer(1) } }))), 1u);
    auto sequence = ObjectValue::make("Sequence", {}, {},
        { { "__values", Value::array({ integer(1), integer(2), integer(3) }) }, { "other", integer(0) } });
    // The elements of __values are counted, giving 3; the object's two fields are not.
    EXPECT_EQ(value_size(Value::object(sequence)), 3u);

    // Long texts are counted through the index their text keeps; a changed copy is counted afresh.
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += "a\xC3\xA9";
    Value text = Value::string(long_text);
    EXPECT_EQ(value_size(text), 600u);
    EXPECT_EQ(value_size(text), 600u);
    // The copy gains one character of three bytes, so it must measure 601 and not 603. The
    // original is measured again afterwards to show that changing the copy left its count alone.
    Value longer = text;
    longer.text_mut() += "\xE2\x82\xAC";
    EXPECT_EQ(value_size(longer), 601u);
    EXPECT_EQ(value_size(text), 600u);
}

TEST(Text, SortOrder)
{
    struct Case {
        Value a, b;
        Ordering expected;
    };
    // When both sides read as numbers they compare as numbers, even if both are strings: 10 sorts
    // after 9, where text order would put it first. Otherwise a string and a tag compare by their
    // text. NaN has no order against a number, and the answer is then Equal.
    Case const cases[] = {
        { Value::string(" 7 "), integer(7), Ordering::Equal },
        { Value::boolean(true), integer(1), Ordering::Equal },
        { Value::string("abc"), Value::string("abd"), Ordering::Less },
        { Value::string("10"), Value::string("9"), Ordering::Greater },
        { Value::string("apple"), Value::tag("banana"), Ordering::Less },
        { integer(2), Value::string("x"), Ordering::Less },
        { Value::decimal(NAN), integer(1), Ordering::Equal },
        { Value::string("ab"), Value::string("abc"), Ordering::Less },
    };
    for (auto const& c : cases)
        EXPECT_EQ(compare_values_for_sort(c.a, c.b), c.expected) << render(c.a) << " vs " << render(c.b);
}

TEST(Text, DecimalLists)
{
    // Text is trimmed before it is read, and true counts as 1.
    Value good[] = { integer(1), Value::string(" 2.5 "), Value::boolean(true) };
    EXPECT_EQ(ok(decimal_list("math_add", good)), (std::vector<double> { 1, 2.5, 1 }));
    // One entry that is not numeric fails the whole list, and the name passed in opens the
    // message.
    Value bad[] = { integer(1), Value::string("x") };
    auto r = decimal_list("math_div", bad);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "math_div requires numeric parameters");
}

TEST(Text, MapKeysByRenderedText)
{
    // The key is rendered to text before the lookup, so integer 5 and a bytes value can find
    // string keys.
    auto map = Value::map({ { "name", integer(1) }, { "5", integer(2) } });
    EXPECT_TRUE(map_has_rendered_key(map, Value::string("name")));
    EXPECT_TRUE(map_has_rendered_key(map, Value::string("NAME")));
    EXPECT_TRUE(map_has_rendered_key(map, integer(5)));
    EXPECT_TRUE(map_has_rendered_key(map, Value::bytes("name")));
    EXPECT_FALSE(map_has_rendered_key(map, Value::string("other")));
    auto capital = Value::map({ { "Name", integer(1) } });
    EXPECT_TRUE(map_has_rendered_key(capital, Value::string("Name")));
    // The second try lowers the requested key and does not compare without case: NAME finds name
    // but not Name.
    EXPECT_FALSE(map_has_rendered_key(capital, Value::string("NAME")));
}
