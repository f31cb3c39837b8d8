/*
 * Checks the text members that scripts call on values, from character tests and slicing to
 * searching and regular expressions, by comparing rendered results with expected strings. Rows of
 * receiver, member name, arguments and expected text go through check() to shown(), which calls
 * the member and renders its value or error. Underneath, call() picks between the generic members
 * and the text builtins by name. All calls share one Runtime, which also holds the regexps built
 * for the tests. Results that rendering would blur, such as void, sequences and lone empty pieces,
 * are examined directly on the value.
 */
#include "runtime/text/member_string.h"

#include "runtime/text/regexp.h"
#include "runtime/state.h"
#include "runtime/text/text_index.h"
#include "value.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime;

namespace {

using Args = std::vector<EvaluatedArg>;

EvaluatedArg pos(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg kw(std::string name, Value value) { return { std::move(value), std::move(name) }; }
// Lets rows pass a bare literal. The inner call holds a Value, so it resolves to the Value
// overload and does not recurse.
EvaluatedArg pos(char const* text) { return pos(Value::string(text)); }
// Being an exact match for int, this keeps pos(0) from being taken as a null char pointer. It also
// accepts bool, so pos(true) would make the integer 1; rows that need a real boolean write
// pos(Value::boolean(true)).
template<typename T>
    requires std::is_integral_v<T>
EvaluatedArg pos(T n)
{
    return pos(Value::small_integer(i128(n)));
}

Runtime& runtime()
{
    // Built on first use and then kept for the whole run, so whatever one test leaves in it is
    // visible to the tests after it.
    static Runtime state;
    return state;
}

Value regexp(char const* pattern, Args options = {})
{
    // The constructor takes the pattern as its first argument, so it must come before any options
    // the caller gave.
    options.insert(options.begin(), pos(pattern));
    // Registers with the same runtime that call() later uses, so a regexp value made here can be
    // passed to any member under test.
    auto r = call_regexp_constructor(runtime().regexps, "regexp", options);
    EXPECT_FALSE(r.is_error()) << r.error().message();
    return r.release_value();
}

Result<Value> call(Value const& receiver, std::string_view name, Args const& args = {})
{
    // Generic names are tried first, without looking at the receiver: contains on a map or an
    // array is answered here. A name that is not generic must be claimed by the text builtins for
    // this receiver; if it is not, the expectation names it in the failure and the call still goes
    // ahead.
    if (text_generic_member_applies(name))
        return call_text_generic_member(runtime(), receiver, name, args);
    EXPECT_TRUE(text_member_builtin_applies(receiver, name)) << name;
    return call_text_member_builtin(runtime(), receiver, name, args);
}

// The result as a script prints it, or the error's message after "error: ".
std::string shown(Value const& receiver, std::string_view name, Args const& args = {})
{
    auto r = call(receiver, name, args);
    if (r.is_error())
        return "error: " + std::string(r.error().message());
    // Only arrays are joined below. Sequence objects are rendered whole, so tests that need their
    // items read them from the object.
    if (!r.value().is(ValueKind::Array))
        return render(r.value());
    std::string joined = "[";
    // A separator goes in once something follows the bracket. The pieces a, empty, b, empty give
    // "[a", "[a|", "[a||b", "[a||b|" and finally "[a||b|]". An empty first item adds nothing, so
    // an array holding one empty text shows as "[]", just like an empty array.
    for (auto const& item : r.value().array_items())
        joined += (joined.size() > 1 ? "|" : "") + render(item);
    return joined + "]";
}

std::string shown(char const* receiver, std::string_view name, Args const& args = {})
{
    return shown(Value::string(receiver), name, args);
}

// One row of a table. The expected text is in the form shown() gives, so numbers and booleans are
// written as strings and failures start with "error: ". The name is only a view, so it must point
// at storage that outlives the row, as a literal does.
struct Case {
    Value receiver;
    std::string_view name;
    Args args;
    std::string expected;
};

// Uses EXPECT, so one failing row does not hide the rest. Every failure reports the same source
// position, which is why the message carries the receiver and member name.
void check(std::vector<Case> const& cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(shown(c.receiver, c.name, c.args), c.expected) << render(c.receiver) << "->" << c.name;
}

Value s(char const* text) { return Value::string(text); }
Value n(i128 number) { return Value::small_integer(number); }

}

// Without a position the whole text must pass, and an empty text fails. A position counts from 1,
// and one outside the text gives false: for "abc" both 0 and 4 do.
TEST(MemberString, CharacterTests)
{
    check({
        { s("abc"), "isalpha", {}, "true" },
        { s("abc"), "isalpha", { pos(0) }, "false" },
        { s("abc"), "is_alpha", { pos(4) }, "false" },
        { s("a1"), "isdigit", { pos(2) }, "true" },
        { s("a1"), "isxdigit", {}, "true" },
        { s("A"), "isupper", {}, "true" },
        { s("A"), "iscontrol", {}, "false" },
        { s(""), "iswhitespace", {}, "false" },
        { s("  "), "iswhitespace", {}, "true" },
        { s(" x"), "iswhitespace", { pos(1) }, "true" },
        { s(" x"), "iswhitespace", { pos(2) }, "false" },
        { s(" x"), "iswhitespace", { pos(0) }, "false" },
        { s(" x"), "iswhitespace", { pos("y") }, "false" },  // no integer: the whole text
        { n(5), "isdigit", {}, "true" },                     // any receiver as its rendering
    });
}

// Positions count characters, not bytes: position 2 of "x\xC3\xA9" is 233, the code point of the
// accented e. An empty text has its own answer per member: 0 for integer, Cn for chartype, -1 for
// chardigitvalue. The second argument of digit is the radix, so f is 15 in base 16, while 37 is
// out of range and gives -1.
TEST(MemberString, CharacterInformation)
{
    check({
        { s("A"), "integer", {}, "65" },
        { s(""), "integer", {}, "0" },
        { s("\xC3\xA9"), "integer", {}, "233" },
        { s("x\xC3\xA9"), "integer", { pos(2) }, "233" },
        { s("A"), "charname", {}, "LATIN CAPITAL LETTER A" },
        { s("a"), "chartype", {}, "Ll" },
        { s(""), "chartype", {}, "Cn" },
        { s("7"), "chardigitvalue", {}, "7" },
        { s("x"), "char_digit_value", {}, "-1" },
        { s(""), "chardigitvalue", {}, "-1" },
        { s("f"), "digit", { pos(1), pos(16) }, "15" },
        { s("f"), "digit", {}, "-1" },
        { s("f"), "digit", { pos(1), pos(37) }, "-1" },
        { s("\xC2\xBD"), "getnumericvalue", {}, "0.5" },
        { s(""), "getnumericvalue", {}, "-123456789" },
        { s("a"), "getpropertyvalue", { pos(1) }, "0" },        // no property: 0
        { s("a"), "hasbinaryproperty", { pos(1), pos(0) }, "true" },  // 0 is Alphabetic
        { s("1"), "hasbinaryproperty", { pos(1), pos(0) }, "false" },
    });
    // Void is tested on the value itself, since a table row compares only rendered text.
    auto name = call(s(""), "charname");
    ASSERT_FALSE(name.is_error());
    EXPECT_TRUE(name.value().is_void());
}

// The position is honoured by toupper, tolower and totitle but ignored by upper: with 2, "abc"
// becomes "aBc" under toupper and "ABC" under upper. Folding turns the last capital sigma into the
// word-final form, and capitalize may lengthen the text, as sharp s becomes SS. That literal is
// split in two because a following a would otherwise be read as part of the hex escape.
TEST(MemberString, CaseAndNormalisation)
{
    check({
        { s("HELLO wORLD"), "titlecase", {}, "Hello World" },
        { s("O'NEIL"), "title_case", {}, "O'Neil" },
        { s("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "foldcase", {}, "\xCE\xBF\xce\xb4\xCE\xBF\xCF\x82" },
        { s("e\xCC\x81"), "normalize", {}, "\xC3\xA9" },
        { s("\xC3\xA9"), "decompose", {}, "e\xCC\x81" },
        { n(5), "upper", {}, "5" },
        { s("abc"), "toupper", { pos(2) }, "aBc" },
        { s("abc"), "upper", { pos(2) }, "ABC" },
        { s("ABC"), "tolower", { pos(3) }, "ABc" },
        { s("ABC"), "lowercase", {}, "abc" },
        { s("hello world"), "totitle", {}, "Hello world" },
        { s("hello world"), "to_title", { pos(7) }, "hello World" },
        { s("\xC3\x9F" "a"), "capitalize", {}, "SSa" },
    });
}

// A pad width is the total length: "abc" to 6 needs three more, so "xy" is repeated and cut to
// "xyx". A width already reached changes nothing, and an empty fill means spaces. In substring a
// start of 0 acts as 1 without shortening the length, so (0, 2) on "abcd" gives "ab". Arrays are
// sliced by item and give arrays.
TEST(MemberString, TrimPadRepeatAndSlices)
{
    check({
        { s("\xE2\x80\x83 a b \t"), "trim", {}, "a b" },
        { s("  a "), "ltrim", {}, "a " },
        { s("  a "), "trimright", {}, "  a" },
        { s("abc"), "padleading", { pos(6), pos("xy") }, "xyxabc" },
        { s("abc"), "padleft", { pos(2), pos("xy") }, "abc" },
        { s("abc"), "padtrailing", { pos(5) }, "abc  " },
        { s("abc"), "padright", { pos(5), pos("") }, "abc  " },
        { s("ab"), "repeat", { pos(3) }, "ababab" },
        { s("ab"), "repeat", { pos(-1) }, "" },
        { s("ab"), "repeat", { pos("x") }, "" },
        { s("a\xC3\xA9" "c"), "left", { pos(2) }, "a\xC3\xA9" },
        { s("abc"), "right", { pos(10) }, "abc" },
        { n(12345), "left", { pos(2) }, "12" },
        { s("abcd"), "substring", { pos(0), pos(2) }, "ab" },
        { s("abcd"), "substring", { pos(2) }, "bcd" },
        { s("abcd"), "sub", { pos(9) }, "" },
        { s("abcd"), "substring", {}, "abcd" },
        { s("abcd"), "substring", { pos(2), pos(-1) }, "" },
        { Value::array({ n(1), n(2), n(3), n(4) }), "substring", { pos(2), pos(2) }, "[2|3]" },
        { Value::array({ n(1), n(2), n(3) }), "sub", { pos(0) }, "[1|2|3]" },
    });
    // The width is 2 to the 40th, shifted as i128 because an int could not hold it. The member has
    // to refuse such a size with an error.
    auto huge = call(s("abc"), "padleading", { pos(i128(1) << 40) });
    ASSERT_TRUE(huge.is_error());
    EXPECT_EQ(huge.error().message(), "padLeading result is too large");
}

TEST(MemberString, LinesAndPaths)
{
    auto lines = call(s("a\r\nb\n"), "eachline");
    ASSERT_FALSE(lines.is_error());
    ASSERT_TRUE(lines.value().is(ValueKind::Array));
    // The pair \r\n counts as one break, and the final newline does not open a third, empty line.
    // Splitting on a separator differs: "a,,b," keeps its empty last piece.
    ASSERT_EQ(lines.value().array_items().size(), 2u);
    EXPECT_EQ(lines.value().array_items()[1].text(), "b");
    // Unlike trim or left, eachline does not fall back on the rendering of a receiver that is not
    // text.
    EXPECT_EQ(shown(n(5), "eachline"), "error: eachLine is not defined for integer");
    EXPECT_EQ(shown(Value::array(), "eachline"), "error: eachLine is not defined for array");
    EXPECT_EQ(shown("a/b/c/", "lastcomponent"), "c");
    EXPECT_EQ(shown("a/b/c", "striplastcomponent"), "a/b");
    EXPECT_EQ(shown("/", "strip_last_component"), "");
}

// Positions start at 1 and 0 means not found. An empty needle is found at 1 from the front and one
// past the end from the back, hence 7 for "abcabc". Case rules differ: findposition is exact,
// while findlast and beginswith ignore case by default. A second positional true makes startswith
// exact, but findlast listens only to the case keyword. On arrays the second argument is where to
// start, so 1 sought from position 2 in 1, 2, 1 is found at 3.
TEST(MemberString, SearchSplitAndReplace)
{
    check({
        { s("hello"), "findposition", { pos("ll") }, "3" },
        { s("hello"), "indexof", { pos("xyz") }, "0" },
        { s("hello"), "position", {}, "1" },
        { s("hello"), "findposition", { pos("") }, "1" },
        { s("hello"), "findposition", { pos("LL") }, "0" },
        { s("\xC3\xA9t\xC3\xA9"), "findposition", { pos("t") }, "2" },
        { Value::array({ n(1), n(2), n(1) }), "findposition", { pos(1), pos(2) }, "3" },
        { Value::array({ n(1) }), "findposition", { pos(5) }, "0" },
        { s("abcabc"), "findlast", { pos("BC") }, "5" },
        { s("abcabc"), "findlast", { pos("BC"), kw("case", Value::boolean(true)) }, "0" },
        { s("abcabc"), "lastindexof", { pos("BC"), pos(Value::boolean(true)) }, "5" },  // no positional switch
        { s("abcabc"), "find_last", {}, "7" },
        { s("Hello"), "beginswith", { pos("he") }, "true" },
        { s("Hello"), "startswith", { pos("he"), pos(Value::boolean(true)) }, "false" },
        { s("Hello"), "endswith", { pos("") }, "true" },
        { s("He"), "endswith", { pos("xHe") }, "false" },
        { s("a,,b,"), "split", { pos(",") }, "[a||b|]" },
        { s("abc"), "split", {}, "[a|b|c]" },
        { s("aXbX"), "replace", { pos("X"), pos("y") }, "ayby" },
        { s("ab"), "replace", { pos(""), pos("-") }, "-a-b-" },
        { s("aXbX"), "replacefirst", { pos("X"), pos("y") }, "aybX" },
        { s("aXbX"), "replace_first", {}, "aXbX" },
        { s("ab"), "replacefirst", { pos(""), pos("z") }, "zab" },
        { s("xxxabc"), "removeleading", { pos("x") }, "abc" },
        { s("abcyy"), "removetrailing", { pos("y") }, "abc" },
        { s("abc"), "removeprefix", { pos("") }, "abc" },
        { s("abc"), "removesuffix", {}, "abc" },
    });
    // An empty text splits into one empty piece.
    auto pieces = call(s(""), "split", { pos(",") });
    ASSERT_FALSE(pieces.is_error());
    // Counted directly, because shown() prints "[]" both for one empty piece and for none.
    ASSERT_EQ(pieces.value().array_items().size(), 1u);
    EXPECT_EQ(pieces.value().array_items()[0].text(), "");
}

TEST(MemberString, GenericTextMembers)
{
    auto map = Value::map({ { "name", n(1) } });
    // Paired with the map above to pin down key lookup: "NAME" finds the key "name" but not
    // "Name", so the two sides are not simply compared without case.
    auto capital = Value::map({ { "Name", n(1) } });
    // With no argument, contains is true for text and false for an integer. The case switch of
    // contains and equal may be the second positional argument, but compare takes it only as a
    // keyword. Then "ABC" sorts before "abc" and gives -1, because capitals have the lower code
    // points.
    check({
        { s("abc"), "contains", { pos("B") }, "true" },
        { s("abc"), "contains", { pos("B"), pos(Value::boolean(true)) }, "false" },
        { s("abc"), "contains", { pos("B"), kw("case", Value::boolean(true)) }, "false" },
        { s("abc"), "contains", { pos("") }, "true" },
        { s("abc"), "contains", {}, "true" },
        { n(5), "contains", {}, "false" },
        { map, "contains", { pos("name") }, "true" },
        { map, "contains", { pos("NAME") }, "true" },
        { capital, "contains", { pos("Name") }, "true" },
        { capital, "contains", { pos("NAME") }, "false" },
        { Value::array({ n(1), n(2) }), "contains", { pos(2) }, "true" },
        { s("ABC"), "equals", { pos("abc") }, "true" },
        { s("ABC"), "equal", { pos("abc"), pos(Value::boolean(true)) }, "false" },
        { s("abc"), "compare", { pos("abd") }, "-1" },
        { s("abd"), "compare", { pos("ABC") }, "1" },
        { s("ABC"), "compare", { pos("abc") }, "0" },
        { s("ABC"), "compare", { pos("abc"), pos(Value::boolean(true)) }, "0" },  // positional ignored
        { s("ABC"), "compare", { pos("abc"), kw("case", Value::boolean(true)) }, "-1" },
    });
    auto object = Value::object(ObjectValue::make("point", {}, {}, { { "x", n(1) } }));
    EXPECT_EQ(shown(object, "contains", { pos("x") }), "true");
    EXPECT_EQ(shown(object, "contains", { pos("y") }), "false");
}

TEST(MemberString, SegmentationGivesSequences)
{
    // The members tested here return an object whose items sit as an array in its __values field,
    // which shown() would not unpack, so the texts are collected from that field.
    auto items = [](Value const& receiver, std::string_view name) {
        auto r = call(receiver, name);
        EXPECT_FALSE(r.is_error());
        std::vector<std::string> texts;
        auto field = r.value().object().get_field("__values");
        EXPECT_TRUE(field && field->is(ValueKind::Array));
        for (auto const& item : field->array_items())
            texts.push_back(item.text());
        return texts;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(items(s("a  b"), "eachword"), (Texts { "a", "b" }));
    EXPECT_EQ(items(s("a\xC3\xA9"), "eachcharacter"), (Texts { "a", "\xC3\xA9" }));
    EXPECT_EQ(items(s(""), "each_character"), Texts {});
    // Both \r\n and a lone \r end a line, each as a single break.
    EXPECT_EQ(items(s("a\r\nb\rc"), "eachlinebreak"), (Texts { "a", "b", "c" }));
}

// Walking a long non-ASCII text by position goes through the thread's index; every answer must
// match the answer without one.
TEST(MemberString, PositionLoopsOverLongTextsAgreeWithScans)
{
    // Every third step adds two characters of two and three bytes, the others a single a. That
    // makes 534 characters in 936 bytes, so byte offsets and positions drift apart steadily.
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += i % 3 ? "a" : "\xC3\xA9\xE2\x82\xAC";
    Value receiver = Value::string(text);
    text::Chars scanned(text);
    // Members count from 1 and Chars from 0, hence i - 1 below. The text repeats every 4
    // characters, and a step of 7 lands on each of those four places in turn. The last i is 533,
    // where only two characters remain, so the slice of three is cut short.
    for (size_t i = 1; i <= scanned.count(); i += 7) {
        EXPECT_EQ(shown(receiver, "substring", { pos(i128(i)), pos(3) }), std::string(scanned.slice(i - 1, 3)));
        EXPECT_EQ(shown(receiver, "integer", { pos(i128(i)) }), std::to_string(uint32_t(*scanned.at(i - 1))));
    }
    // Changing the text gives a new box, not a stale index.
    Value longer = receiver;
    longer.text_mut() += "z";
    EXPECT_EQ(shown(longer, "right", { pos(1) }), "z");
    // The original must still end in the euro sign, which the last step, i = 399, appended as a
    // multiple of 3.
    EXPECT_EQ(shown(receiver, "right", { pos(1) }), "\xE2\x82\xAC");
}

// containsregexp accepts a match anywhere, matchesregexp only one that covers the whole text. With
// groups, findregexp lists each match followed by its groups, and a group that took no part is
// empty: "(a)(b)?" on "ab a" gives ab, a, b, then a, a and an empty text. The first keyword limits
// removal or replacement to one match.
TEST(MemberString, PatternsGivenAsText)
{
    check({
        { s("a1b22c"), "removeall", { pos("[0-9]") }, "abc" },
        { s("a1b22c"), "remove_all", { pos("[0-9]"), kw("first", Value::boolean(true)) }, "ab22c" },
        { Value::tag("x1"), "removeall", { kw("find", Value::string("\\d")) }, "x" },
        { s("abc"), "removeall", {}, "error: string removeAll requires a regex pattern" },
        { s("abc"), "containsregexp", { pos("b") }, "true" },
        { s("abc"), "contains_regexp", { pos("B") }, "false" },
        { s("abc"), "containsregexp", { pos("B"), kw("ignorecase", Value::boolean(true)) }, "true" },
        { s("abc"), "matchesregexp", { pos("b") }, "false" },
        { s("abc"), "matches_regexp", { pos("a.c") }, "true" },
        { s("abc"), "containsregexp", {}, "error: string containsRegExp requires a regex pattern" },
        { s("abc"), "matchesregexp", {}, "error: string matchesRegExp requires a regex pattern" },
        { s("a"), "containsregexp", { pos("a"), kw("global", Value::boolean(true)) },
            "error: string containsRegExp does not support regex option `-global`" },
        { s("ab a"), "findregexp", { pos("(a)(b)?") }, "[ab|a|b|a|a|]" },
        { s("ab"), "findpattern", {}, "error: findpattern requires a regex pattern" },
        { s("a1b2c"), "splitregexp", { pos("[0-9]") }, "[a|b|c]" },
        { s("a1b2c"), "string_splitregexp", { kw("delimiter", Value::string("[0-9]")) }, "[a|b|c]" },
        { s("a1b2"), "replaceregexp", { pos("([0-9])"), pos("<$1>") }, "a<1>b<2>" },
        { s("a1b2"), "replacepattern", { pos("[0-9]"), pos("#"), kw("first", Value::boolean(true)) }, "a#b2" },
        { s("a1"), "replaceregexp", { pos("[0-9]") }, "error: replaceregexp requires a replacement string" },
        { s("a,b"), "split", { pos("[,]") }, "[a,b]" },  // plain split: the text is no pattern
    });
    auto broken = call(s("x"), "containsregexp", { pos("(") });
    ASSERT_TRUE(broken.is_error());
    // Only the fixed start of the message is compared; the reason after the colon is left open.
    EXPECT_TRUE(broken.error().message().starts_with("string containsRegExp invalid regex pattern `(`: "))
        << broken.error().message();
    // For removeall the receiver matters: a tag qualifies but an integer does not, although trim
    // accepts the same integer.
    EXPECT_FALSE(text_member_builtin_applies(n(5), "removeall"));
    EXPECT_TRUE(text_member_builtin_applies(Value::tag("x"), "removeall"));

    auto matches = call(s("a1b22"), "eachmatch", { pos("[0-9]+") });
    ASSERT_FALSE(matches.is_error()) << matches.error().message();
    auto items = matches.value().object().get_field("__values");
    // Asserted, not just expected, because the lines below read through the field and index into
    // its array.
    ASSERT_TRUE(items && items->is(ValueKind::Array));
    ASSERT_EQ(items->array_items().size(), 2u);
    EXPECT_EQ(items->array_items()[1].text(), "22");
}

TEST(MemberString, PatternsGivenAsRegexpValues)
{
    // The plus makes "22" a single match, so replacing in "a1b22c" gives "a#b#c" with one mark for
    // both digits.
    auto digits = regexp("[0-9]+");
    // A regexp value turns contains, split and replace into pattern operations, which the same
    // pattern given as text does not. A missing replacement means removal for replace but is an
    // error for replaceregexp. Positional arguments are counted apart from keywords, so the regexp
    // may come after with. For removeleading and removeprefix the match must sit at the start:
    // "ab3" stays as it is although 3 matches later on.
    check({
        { s("a1b22c"), "contains", { pos(digits) }, "true" },
        { s("abc"), "contains", { kw("needle", digits) }, "false" },
        { s("a1b22c"), "containsregexp", { pos(digits) }, "true" },
        { s("22"), "matchesregexp", { pos(digits) }, "true" },
        { s("a1b22c"), "split", { pos(digits) }, "[a|b|c]" },
        { s("a1b22c"), "splitregexp", { pos(digits) }, "[a|b|c]" },
        { s("a1b22c"), "replace", { pos(digits), pos("#") }, "a#b#c" },
        { s("a1b22c"), "replace", { pos(digits) }, "abc" },
        { s("a1b22c"), "replace", { kw("with", Value::string("-")), pos(digits) }, "a-b-c" },
        { s("a1b22c"), "replacefirst", { pos(digits), pos("#") }, "a#b22c" },
        { s("a1b22c"), "replaceregexp", { pos(digits), pos("#"), kw("first", Value::boolean(true)) }, "a#b22c" },
        { s("a1b22c"), "replaceregexp", { pos(digits) }, "error: replaceregexp requires a replacement string" },
        { s("a1b22c"), "removeall", { pos(digits) }, "abc" },
        { s("12ab3"), "removeleading", { pos(digits) }, "ab3" },
        { s("ab3"), "removeprefix", { pos(digits) }, "ab3" },
        { s("a1b22c"), "findregexp", { pos(digits) }, "[1|22]" },
        { s("a1"), "replace", { pos(digits), kw("foo", Value::string("x")) },
            "error: string replace does not support regex option `-foo`" },
        { s("a1"), "split", { pos(digits), kw("foo", Value::string("x")) },
            "error: string split does not support regex option `-foo`" },
        // A keyword that holds text chooses the plain form: the regexp is then a (blank) replacement.
        { s("a1b"), "replace", { kw("find", Value::string("1")), pos(digits) }, "ab" },
    });
}

// These two predicates decide where call() sends a name, so a name both refuse is not handled as a
// text member. The name trim is claimed by the builtins, even for an integer, and not by the
// generic members.
TEST(MemberString, NamesOutsideTheListsAreLeftToOthers)
{
    EXPECT_FALSE(text_member_builtin_applies(s("a"), "size"));
    EXPECT_FALSE(text_member_builtin_applies(s("a"), "round"));
    EXPECT_FALSE(text_generic_member_applies("trim"));
    EXPECT_TRUE(text_member_builtin_applies(n(5), "trim"));
}
