/*
 * Covers the regexp values of the script runtime, whose state lives in a RegexpTable while a Value
 * refers to it by number. Tests build EvaluatedArg lists, pass them to the constructor, to a
 * member chosen by name or to a free function, and compare the text that show makes of the
 * outcome, so results and errors are checked alike. Calls on one regexp share its pattern,
 * replacement, input, current match and output, so the order of calls within a test matters. The
 * last test reaches the same operations through the Builtin rows and the table owned by a Runtime.
 */
#include "runtime/text/regexp.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime;

namespace {

// An argument without a name is positional; kw below fills in the name and so makes a keyword
// argument. The overloads for char const* save wrapping each text in a Value.
EvaluatedArg arg(Value value) { return EvaluatedArg { std::move(value), std::nullopt }; }
EvaluatedArg arg(char const* text) { return arg(Value::string(text)); }
EvaluatedArg kw(std::string_view name, Value value) { return EvaluatedArg { std::move(value), std::string(name) }; }
EvaluatedArg kw(std::string_view name, char const* text) { return kw(name, Value::string(text)); }

using Args = std::vector<EvaluatedArg>;

// A compact text for any result: arrays in brackets, pairs in parentheses, null as "null".
std::string show(Value const& value)
{
    // An empty string shows as nothing, so `[,a,b,]` stands for four strings, the first and last
    // of them empty. A null and the string "null" look the same here.
    switch (value.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return value.as_bool() ? "true" : "false";
    // The number is the identity of the regexp. Comparing a member's result with show(r) therefore
    // checks that the member handed back its own receiver.
    case ValueKind::Regexp: return "regexp#" + std::to_string(value.number());
    case ValueKind::Array: {
        std::string out = "[";
        auto const& items = value.array_items();
        for (size_t i = 0; i < items.size(); ++i)
            out += (i ? "," : "") + show(items[i]);
        return out + "]";
    }
    // Maps are taken to be pairs, as matchposition returns them; a map without both of these keys
    // does not fit this helper.
    case ValueKind::Map: {
        auto const& entries = value.map_entries();
        return "(" + show(entries.at("first")) + "," + show(entries.at("second")) + ")";
    }
    default: return render(value);
    }
}

// Error messages get the prefix `error: `, which lets a failing call be compared in the same way
// as a successful one.
std::string show(Result<Value> result)
{
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    return show(result.value());
}

// Gives each test its own table, so ids and state never carry over from one test to the next. A
// failed make is recorded as a test failure and yields null, and call turns the result of a member
// straight into text.
class RegexpTest : public testing::Test {
protected:
    Value make(Args args, std::string_view called = "regexp")
    {
        auto r = call_regexp_constructor(table, called, args);
        if (r.is_error()) {
            ADD_FAILURE() << r.error().message();
            return Value::null();
        }
        return r.release_value();
    }
    std::string call(Value const& regexp, std::string_view member, Args args = {})
    {
        return show(call_regexp_member(table, regexp, member, args));
    }
    RegexpTable table;
};

// Positions are pairs of a start counted from 1 and a length. In `a1b22` the `1` is the second
// character, giving (2,1), and `22` starts at the fourth, giving (4,2). The find that fails clears
// the match, so matchstring goes back to null.
TEST_F(RegexpTest, StepwiseFindWithMatchStringAndPosition)
{
    Value r = make({ kw("find", "[0-9]+"), kw("input", "a1b22") });
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchstring"), "1");
    EXPECT_EQ(call(r, "matchposition"), "(2,1)");
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "match_string"), "22");
    EXPECT_EQ(call(r, "matchposition"), "(4,2)");
    EXPECT_EQ(call(r, "find"), "false");
    EXPECT_EQ(call(r, "matchstring"), "null");
}

// Three different checks can refuse a call: the member name, the kind of the receiver, and the
// number itself. A Value can be built with any number, so 99 has to be looked up in the table and
// rejected there.
TEST_F(RegexpTest, UnknownMemberAndWrongReceiver)
{
    Value r = make({ arg("x") });
    EXPECT_EQ(call(r, "bogus"), "error: unknown regexp member method `bogus`");
    EXPECT_EQ(call(Value::string("x"), "find"), "error: find is not defined for string");
    EXPECT_EQ(call(Value::regexp(99), "find"), "error: unknown regexp handle 99");
}

TEST_F(RegexpTest, ConstructorDefaults)
{
    Value only = make({ arg("a(b)") });
    EXPECT_EQ(call(only, "replacepattern"), "");
    EXPECT_EQ(call(only, "input"), "");
    EXPECT_EQ(call(only, "find"), "false");
    EXPECT_EQ(call(only, "groupcount"), "1");

    Value one_more = make({ arg("b"), arg("abc") });  // both replacement and input
    EXPECT_EQ(call(one_more, "replacepattern"), "abc");
    EXPECT_EQ(call(one_more, "input"), "abc");

    // With three positional arguments the order is pattern, replacement, input, so the sharing
    // seen with two arguments ends.
    Value two_more = make({ arg("b"), arg("X"), arg("abc") });
    EXPECT_EQ(call(two_more, "replacepattern"), "X");
    EXPECT_EQ(call(two_more, "input"), "abc");

    // The keyword has already filled the replacement, so the second positional goes to the input
    // alone instead of serving as both.
    Value keyed = make({ kw("with", "Y"), arg("z"), arg("b") });  // the pattern is the first positional
    EXPECT_EQ(call(keyed, "findpattern"), "z");
    EXPECT_EQ(call(keyed, "replacepattern"), "Y");
    EXPECT_EQ(call(keyed, "input"), "b");
}

// The name used for the call starts the message, so `regex` and `regexp` are told apart.
TEST_F(RegexpTest, ConstructorFailures)
{
    EXPECT_EQ(show(call_regexp_constructor(table, "regex", Args { kw("input", "a") })),
        "error: regex requires a regex pattern");
    EXPECT_EQ(show(call_regexp_constructor(table, "regexp", Args { arg("") })),
        "error: regexp invalid regex pattern ``: failed to compile ICU regex: U_ILLEGAL_ARGUMENT_ERROR at line 0, offset 0");
    EXPECT_EQ(show(call_regexp_constructor(table, "regexp", Args { arg("a"), kw("global", Value::boolean(true)) })),
        "error: regexp does not support regex option `-global`");
    // None of the failed constructions may leave an entry behind in the table.
    EXPECT_EQ(table.size(), 0u);
}

// Given an argument, input stores it and returns the regexp; given none, it returns the stored
// text. The change made through the copy shows in the original, while the second regexp keeps its
// own empty input despite the equal pattern.
TEST_F(RegexpTest, IdsAreNewAndCopiesShareState)
{
    Value first = make({ arg("a") });
    Value second = make({ arg("a") });
    EXPECT_NE(first.number(), second.number());
    Value copy = first;
    EXPECT_EQ(call(copy, "input", { arg("banana") }), show(first));
    EXPECT_EQ(call(first, "input"), "banana");
    EXPECT_EQ(call(second, "input"), "");
}

// A group that exists but took no part and a group number past the last both give null, while a
// negative number is an error. A decimal loses its fraction, so 2.9 selects group 2.
TEST_F(RegexpTest, MatchStringEdgeCases)
{
    Value r = make({ arg("(a)|(b)"), arg("b") });
    EXPECT_EQ(call(r, "matchstring"), "null");  // before any find
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchstring", { arg(Value::small_integer(1)) }), "null");  // took no part
    EXPECT_EQ(call(r, "matchstring", { arg(Value::small_integer(2)) }), "b");
    EXPECT_EQ(call(r, "matchstring", { arg(Value::decimal(2.9)) }), "b");
    EXPECT_EQ(call(r, "matchstring", { kw("group", Value::small_integer(3)) }), "null");  // beyond the last
    EXPECT_EQ(call(r, "matchstring", { arg(Value::small_integer(-1)) }), "error: regexp group must be non-negative");
    EXPECT_EQ(call(r, "matchposition", { arg(Value::small_integer(1)) }), "null");
}

// A string as the group argument is looked up as a group name, by position or under `group`. In
// `on 2024-05` the year begins at the fourth character and is four long, hence (4,4).
TEST_F(RegexpTest, NamedGroups)
{
    Value r = make({ arg("(?<year>\\d{4})-(?<month>\\d\\d)"), arg("on 2024-05") });
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchstring", { arg("month") }), "05");
    EXPECT_EQ(call(r, "matchposition", { kw("group", "year") }), "(4,4)");
    EXPECT_EQ(call(r, "matchstring", { arg("day") }),
        "error: regexp group `day` failed: failed to resolve ICU regex capture group name: "
        "U_REGEX_INVALID_CAPTURE_GROUP_NAME");
}

// The characters are one accented letter, `b`, an emoji, `b` and `b`, so the second match starts
// at 4. Counting bytes from 1 would give 3 and 8 for the two matches instead of 2 and 4.
TEST_F(RegexpTest, PositionsCountCharacters)
{
    Value r = make({ arg("b+"), arg("\xC3\xA4" "b\xF0\x9F\x98\x80" "bb") });
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchposition"), "(2,1)");
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchposition"), "(4,2)");
    EXPECT_EQ(call(r, "matchstring"), "bb");
}

// Each appendreplacement copies the text since the previous match and then the expanded
// replacement: first `a[1]`, then `b[2]`. appendtail adds the remaining `c`. A find has to succeed
// first, since without a current match there is nothing to replace.
TEST_F(RegexpTest, AppendReplacementLoop)
{
    Value r = make({ arg("([0-9])"), kw("input", "a1b2c") });
    EXPECT_EQ(call(r, "appendreplacement", { arg("x") }), "error: regexp appendReplacement requires a current match");
    while (call(r, "find") == "true")
        EXPECT_EQ(call(r, "appendreplacement", { arg("[$1]") }), show(r));
    EXPECT_EQ(call(r, "appendtail"), show(r));
    EXPECT_EQ(call(r, "output"), "a[1]b[2]c");
    EXPECT_EQ(call(r, "appendtail"), show(r));  // nothing more to append
    EXPECT_EQ(call(r, "output"), "a[1]b[2]c");
}

// The match `42` covers offsets 1 to 3. Once it has been appended, the copied part of the input
// already reaches offset 3, so starting again from the match at 1 is refused. The output stays as
// it was, and appendtail can still add `y`.
TEST_F(RegexpTest, AppendReplacementTwiceForOneMatch)
{
    Value r = make({ arg("(\\d+)"), arg("[$1]"), arg("x42y") });
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "appendreplacement"), show(r));  // the stored replacement
    EXPECT_EQ(call(r, "output"), "x[42]");
    EXPECT_EQ(call(r, "appendreplacement"), "error: regexp appendReplacement match span is invalid");
    EXPECT_EQ(call(r, "appendtail"), show(r));
    EXPECT_EQ(call(r, "output"), "x[42]y");
}

// Works on a ready list of captures, without a Regex. One digit after `$` or a backslash selects a
// group, so `$12` is group 1 followed by the character 2. A missing group expands to nothing here,
// whereas replaceall reports an error for it. A `$` without a digit after it is copied as it
// stands.
TEST_F(RegexpTest, Interpolation)
{
    Captures captures = {
        { 0, 3, "abc" },
        { 0, 1, "a" },
        {},  // took no part
    };
    struct Case {
        std::string_view replacement, result;
    };
    constexpr Case cases[] = {
        { "<$1>", "<a>" },
        { "<\\1>", "<a>" },
        { "$12", "a2" },       // one digit only
        { "$0|\\0", "abc|abc" },
        { "$2$9", "" },        // a group that took no part, and one that does not exist
        { "$$ \\$ $a $", "$$ \\$ $a $" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(regexp_interpolate_replacement(c.replacement, captures), c.result) << c.replacement;
}

TEST_F(RegexpTest, ReplacingMembers)
{
    Value r = make({ arg("o"), kw("input", "foo") });
    // A single positional argument is the replacement, used on the stored input, and it is stored
    // in turn as the replace pattern.
    EXPECT_EQ(call(r, "replaceall", { arg("0") }), "f00");
    EXPECT_EQ(call(r, "replacepattern"), "0");
    // With two positional arguments the first is the input and the second the replacement, the
    // reverse of the constructor's order after the pattern.
    EXPECT_EQ(call(r, "replacefirst", { arg("boo"), arg("u") }), "buo");
    EXPECT_EQ(call(r, "input"), "boo");
    // Since the replacement comes by name, the first positional is the input and the second one is
    // not used.
    EXPECT_EQ(call(r, "replaceall", { kw("with", "-"), arg("zoo"), arg("ignored") }), "z--");
    // The stored replacement does not step in here, although earlier calls have set one;
    // appendreplacement does fall back on it.
    EXPECT_EQ(call(r, "replaceall"), "error: regexp replaceAll requires a replacement string");
    EXPECT_EQ(call(r, "replace_first", { kw("global", Value::boolean(true)) }),
        "error: regexp replaceFirst does not support named argument `-global`");
    // The pattern has no groups, so `$2` cannot be resolved. The text is cut after 56 characters,
    // just before the detail about the cause.
    EXPECT_EQ(call(r, "replaceall", { arg("$2") }).substr(0, 56), "error: regexp replaceAll invalid regex replacement `$2`:");
    EXPECT_EQ(call(r, "replaceall", { kw("input", "oo"), arg("x") }), "xx");
    // The replacements rewind, so a find starts from the first match again.
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchposition"), "(1,1)");
}

TEST_F(RegexpTest, CountsTestsAndSplit)
{
    // Over `ab` the pattern matches the empty text before `a`, before `b` and at the end. That
    // makes three matches, and so four pieces.
    Value r = make({ arg("x*"), arg("ab") });
    EXPECT_EQ(call(r, "split"), "[,a,b,]");
    EXPECT_EQ(call(r, "findcount"), "3");
    Value digits = make({ arg("[0-9]+") });
    EXPECT_EQ(call(digits, "matches", { arg("123") }), "true");
    EXPECT_EQ(call(digits, "matches", { arg("123a") }), "false");
    EXPECT_EQ(call(digits, "lookingat", { kw("subject", "12a") }), "true");
    EXPECT_EQ(call(digits, "find_count", { arg("1 22 333") }), "3");
    // No input is passed, so split works on `1 22 333` as find_count left it: an empty piece, two
    // blanks between the numbers, and an empty tail.
    EXPECT_EQ(call(digits, "split"), "[, , ,]");
    EXPECT_EQ(call(digits, "find"), "true");  // split rewound
    EXPECT_EQ(call(digits, "matchstring"), "1");
}

// A failed reset still changes what findpattern reports, but matching goes on with the expression
// compiled before, so `a` is found in `abc`. The message is compared only up to the middle of the
// ICU error name.
TEST_F(RegexpTest, ResetWithABadPatternKeepsTheOldExpression)
{
    Value r = make({ arg("a"), kw("input", "abc") });
    EXPECT_EQ(call(r, "reset", { kw("find", "(") }).substr(0, 74),
        "error: regexp invalid regex pattern `(`: failed to compile ICU regex: U_RE");
    EXPECT_EQ(call(r, "findpattern"), "(");
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchstring"), "a");
}

TEST_F(RegexpTest, ResetWithIgnoreCase)
{
    Value r = make({ arg("abc"), arg("xABC") });
    EXPECT_EQ(call(r, "ignorecase"), "false");
    EXPECT_EQ(call(r, "find"), "false");
    EXPECT_EQ(call(r, "reset", { kw("ignorecase", Value::boolean(true)) }), show(r));
    EXPECT_EQ(call(r, "ignore_case"), "true");
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchstring"), "ABC");
    // With pattern and replacement given by name, the positional `bob` becomes the input. The
    // argument `?` in the next call then takes the place of the stored `!`.
    EXPECT_EQ(call(r, "reset", { kw("pattern", "b"), kw("with", "!"), arg("bob") }), show(r));
    EXPECT_EQ(call(r, "replaceall", { arg("?") }), "?o?");  // the flag stays
    EXPECT_EQ(call(r, "reset", { kw("group", Value::small_integer(1)) }),
        "error: regexp reset does not support named argument `-group`");
}

// Some members are lenient and some strict about arguments: asboolean accepts an unknown keyword,
// findpattern rejects one. Without an argument isa is false and isnota true, so they remain
// opposites. hasmethod ignores case and knows the spellings with and without underscores.
TEST_F(RegexpTest, DescribingMembers)
{
    Value r = make({ arg("a") });
    EXPECT_EQ(call(r, "type"), "regexp");
    EXPECT_EQ(call(r, "asstring"), "");
    EXPECT_EQ(call(r, "asboolean", { kw("anything", "x") }), "true");
    EXPECT_EQ(call(r, "isa", { arg("Regexp") }), "true");
    EXPECT_EQ(call(r, "isa"), "false");
    EXPECT_EQ(call(r, "isnota"), "true");
    EXPECT_EQ(call(r, "hasmethod", { arg("FindCount") }), "true");
    EXPECT_EQ(call(r, "has_method", { arg("find_count") }), "true");
    EXPECT_EQ(call(r, "hasmethod", { arg("bogus") }), "false");
    auto listed = call_regexp_member(table, r, "methods", {});
    ASSERT_FALSE(listed.is_error());
    // The exact count means that adding or removing a listed member has to be matched by a change
    // here.
    EXPECT_EQ(listed.value().array_items().size(), 38u);
    EXPECT_EQ(call(r, "serialize"), "error: object_serialize is not defined for regexp");
    EXPECT_EQ(call(r, "findpattern", { kw("x", "y") }), "error: regexp findPattern does not support named argument `-x`");
}

// Options are combined as bits: dotall is 32 and uword 256 in ICU, which makes 288, while
// multiline and lineanchors name the same bit and stay at 8 together. Positional arguments and
// names such as `find` or `subject` are passed over. An unknown option is an error unless the
// caller lists it as ignored, as the check after the loop does with `separator`.
TEST(RegexpArguments, Flags)
{
    struct Case {
        Args args;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { { kw("ignorecase", Value::boolean(false)) }, "0" },
        { { kw("multiline", Value::boolean(true)), kw("lineanchors", Value::boolean(true)) }, "8" },
        { { kw("dotall", Value::boolean(true)), kw("uword", Value::small_integer(1)), arg("x") }, "288" },
        { { kw("find", "a"), kw("subject", "b"), kw("literal", Value::boolean(true)) }, "16" },
        { { kw("global", Value::boolean(true)) }, "error: m does not support regex option `-global`" },
        { { kw("separator", ",") }, "error: m does not support regex option `-separator`" },
    };
    for (auto const& c : cases) {
        auto r = regexp_flags_from_args_with_ignored("m", c.args, {});
        EXPECT_EQ(r.is_error() ? "error: " + std::string(r.error().message()) : std::to_string(r.value()), c.expected);
    }
    EXPECT_FALSE(regexp_flags_from_args_with_ignored("m", Args { kw("separator", ",") }, { "separator" }).is_error());
}

// Only the argument at the given position is examined. Position 0 holds a string, so there is no
// id, and the regexp behind it is not picked up in its place.
TEST(RegexpArguments, MemberArgIdPicksTheArgumentFirst)
{
    Args args = { arg("text"), arg(Value::regexp(4)) };
    EXPECT_FALSE(regexp_member_arg_id(args, { "regex" }, 0));
    EXPECT_EQ(regexp_member_arg_id(args, { "regex" }, 1), 4u);
}

// Runs the free functions on the fixture's table, so a regexp from make can be passed to them and
// its state inspected afterwards with call. The fixed names given here are the ones that open the
// error messages.
class RegexpGlobalsTest : public RegexpTest {
protected:
    std::string find(Args args) { return show(regexp_find_value(table, "regexp_find", args)); }
    std::string replace(Args args) { return show(regexp_replace_value(table, "regexp_replace", args)); }
    std::string split(Args args) { return show(regexp_split_value(table, "regexp_split", args)); }
};

// The result is one flat list. With groups, each match adds its whole text and then every group,
// null for one that took no part: `ab a` gives ab, a, b and then a, a, null. A pattern without
// groups adds just the whole text. Matches keep the spelling of the subject, so searching for `B`
// without regard to case returns `b`.
TEST_F(RegexpGlobalsTest, Find)
{
    EXPECT_EQ(find({ arg("a1b2"), arg("([0-9])") }), "[1,1,2,2]");
    EXPECT_EQ(find({ arg("a1b2"), arg("[0-9]") }), "[1,2]");
    EXPECT_EQ(find({ arg("ab a"), arg("(a)(b)?") }), "[ab,a,b,a,a,null]");
    EXPECT_EQ(find({ kw("find", "B"), arg("abc"), kw("ignorecase", Value::boolean(true)) }), "[b]");
    EXPECT_EQ(find({ arg("abc"), arg("") }),
        "error: regexp_find invalid regex pattern ``: failed to compile ICU regex: U_ILLEGAL_ARGUMENT_ERROR at line 0, offset 0");
    EXPECT_EQ(find({ arg("abc"), arg("b"), kw("separator", ",") }),
        "error: regexp_find does not support regex option `-separator`");
    EXPECT_EQ(find({ kw("find", "b") }), "error: regexp_find requires a subject string");
    EXPECT_EQ(find({ arg("abc") }), "error: regexp_find requires a regex pattern");
}

// After all matches are collected, the regexp is left on the first one with the subject as its
// input. The next find therefore moves to `345`, not to `12`. Options are refused next to a regexp
// value.
TEST_F(RegexpGlobalsTest, FindWithARegexpLeavesTheFirstMatchCurrent)
{
    Value r = make({ arg("[0-9]+") });
    EXPECT_EQ(find({ arg("x12y345"), arg(r) }), "[12,345]");
    EXPECT_EQ(call(r, "input"), "x12y345");
    EXPECT_EQ(call(r, "matchstring"), "12");
    EXPECT_EQ(call(r, "find"), "true");
    EXPECT_EQ(call(r, "matchstring"), "345");
    EXPECT_EQ(find({ arg("abc"), arg(r), kw("ignorecase", Value::boolean(true)) }),
        "error: regexp_find does not support regex option `-ignorecase`");
}

TEST_F(RegexpGlobalsTest, Replace)
{
    EXPECT_EQ(replace({ arg("a1b2"), arg("[0-9]"), arg("#") }), "a#b#");
    // The presence of `first` is what counts here, not its value: false still limits the
    // replacement to one match, and so does null under `replacefirst` below. The string member
    // tested in OneShotMembers reads the value instead.
    EXPECT_EQ(replace({ arg("a1b2"), arg("[0-9]"), arg("#"), kw("first", Value::boolean(false)) }), "a#b2");
    EXPECT_EQ(replace({ arg("aAa"), arg("a"), kw("with", "-"), kw("ignorecase", Value::boolean(true)) }), "---");
    EXPECT_EQ(replace({ arg("abc"), arg("(b)"), arg("[\\1]") }), "a[b]c");
    EXPECT_EQ(replace({ arg("abc"), arg("b") }), "error: regexp_replace requires a replacement string");
    Value r = make({ arg("a") });
    EXPECT_EQ(replace({ arg("aAa"), arg(r), arg("-") }), "-A-");
    EXPECT_EQ(replace({ arg("aAa"), arg(r), arg("-"), kw("replacefirst", Value::null()) }), "-Aa");
    EXPECT_EQ(replace({ arg("aAa"), arg(r), arg("-"), kw("ignorecase", Value::boolean(true)) }),
        "error: regexp_replace does not support regex option `-ignorecase`");
    EXPECT_EQ(call(r, "find"), "true");  // rewound after the replacement
}

// `separator` and `delimiter` both name the pattern, though regexp_find rejects the former as an
// option. Captured text becomes a piece of its own, so splitting `1-2` at `(-)` gives 1, - and 2.
TEST_F(RegexpGlobalsTest, Split)
{
    EXPECT_EQ(split({ arg("ab"), arg("x*") }), "[,a,b,]");
    EXPECT_EQ(split({ arg("a,b;c"), kw("separator", "[,;]") }), "[a,b,c]");
    EXPECT_EQ(split({ kw("delimiter", "(-)"), kw("string", "1-2") }), "[1,-,2]");
    Value r = make({ arg(",") });
    EXPECT_EQ(split({ arg("a,b"), arg(r) }), "[a,b]");
}

// These functions take no table: they build the expression from the arguments for a single call.
// In `a1b22` the first match `1` leaves the second group null, while `22` fills both groups. For
// replacement, `first` counts by its value, so false replaces every match.
TEST_F(RegexpTest, OneShotMembers)
{
    Value subject = Value::string("a1b22");
    EXPECT_EQ(show(regexp_find_member_value("string find", subject, Args { arg("([0-9])([0-9])?") })),
        "[1,1,null,22,2,2]");
    EXPECT_EQ(show(regexp_replace_member_value("string replace", subject, Args { arg("[0-9]"), arg("#") })), "a#b##");
    EXPECT_EQ(show(regexp_replace_member_value("string replace", subject,
                  Args { arg("[0-9]"), arg("#"), kw("first", Value::boolean(false)) })),
        "a#b##");
    EXPECT_EQ(show(regexp_replace_member_value("string replace", subject,
                  Args { arg("[0-9]"), arg("#"), kw("first", Value::boolean(true)) })),
        "a#b22");
    EXPECT_EQ(show(regexp_replace_member_value("string replace", subject, Args { arg("(1)"), arg("$2") })).substr(0, 56),
        "error: string replace invalid regex replacement `$2`: fa");
    EXPECT_EQ(show(regexp_split_member_value("string split", subject, Args { kw("separator", "[0-9]+") })), "[a,b,]");
    EXPECT_EQ(show(regexp_split_member_value("string split", subject, Args {})), "error: string split requires a regex pattern");
}

// These take the number of a regexp rather than its Value, and a call leaves the subject behind as
// that regexp's input, as the check for `x9` shows. The pattern `x*` is contained even in an empty
// string, because an empty match counts.
TEST_F(RegexpTest, StringOperationsWithARegexp)
{
    Value empty = make({ arg("x*") });
    EXPECT_EQ(show(string_regexp_contains(table, "string containsRegExp", Value::string(""), empty.number())), "true");
    Value digits = make({ arg("[0-9]+") });
    EXPECT_EQ(show(string_regexp_matches(table, Value::string("123"), digits.number())), "true");
    EXPECT_EQ(show(string_regexp_matches(table, Value::string("123a"), digits.number())), "false");
    EXPECT_EQ(show(string_regexp_contains(table, "string containsRegExp", Value::string("x9"), digits.number())), "true");
    EXPECT_EQ(call(digits, "input"), "x9");

    Value blanks = make({ arg(" +") });
    EXPECT_EQ(show(string_regexp_remove_leading(table, Value::string("  ab"), blanks.number())), "ab");
    EXPECT_EQ(show(string_regexp_remove_leading(table, Value::string("ab"), blanks.number())), "ab");
    Value a = make({ arg("a") });
    // Just one match is removed from the front, not as many as follow each other: `aab` keeps its
    // second `a`. The two blanks above go together because ` +` takes them in one match.
    EXPECT_EQ(show(string_regexp_remove_leading(table, Value::string("aab"), a.number())), "ab");

    Value groups = make({ arg("(a)(b)?") });
    // Only whole matches are returned, so the groups of `(a)(b)?` do not appear, unlike in the
    // lists from regexp_find.
    EXPECT_EQ(show(string_regexp_match_values(table, "forEachMatch", Value::string("ab a"), Args { arg(groups) })), "[ab,a]");
    EXPECT_EQ(show(string_regexp_match_values(table, "forEachMatch", Value::string("ab a"), Args { arg("a") })), "[a,a]");
    EXPECT_EQ(show(string_regexp_match_values(table, "forEachMatch", Value::string("ab"),
                  Args { arg(groups), kw("ignorecase", Value::boolean(true)) })),
        "error: forEachMatch does not support regex option `-ignorecase`");
    EXPECT_EQ(show(string_regexp_split(table, "string split", Value::string("1a2"), a.number())), "[1,2]");
    EXPECT_EQ(show(string_regexp_replace(table, "string replace", Value::string("banana"), a.number(), "o",
                  ReplaceScope::First)),
        "bonana");
}

}

namespace {

// Checks that the rows of regexp_globals are complete and that they work on the table of the
// Runtime in their CallContext. Every listed name must have a row, and the equal size then rules
// out further rows, so a new alias has to be added to the list too.
TEST(RegexpGlobals, RowsShareTheStateOfTheirRuntime)
{
    constexpr std::string_view names[] = {
        "regexp", "regex", "regexp_find", "regexpfind", "regex_find", "regexfind", "findpattern",
        "string_findregexp", "stringfindregexp", "regexp_replace", "regexpreplace", "regex_replace",
        "regexreplace", "replacepattern", "string_replaceregexp", "stringreplaceregexp", "regexp_split",
        "regexpsplit", "regex_split", "regexsplit", "string_splitregexp", "stringsplitregexp",
    };
    // The pointer leads into the container that regexp_globals returns, so that container must
    // outlive the lookup.
    auto row = [](std::string_view name) -> Builtin const* {
        for (auto const& r : regexp_globals()) {
            if (r.name == name)
                return &r;
        }
        return nullptr;
    };
    for (auto name : names)
        EXPECT_NE(row(name), nullptr) << name;
    EXPECT_EQ(regexp_globals().size(), std::size(names));

    Runtime runtime;
    auto call = [&](std::string_view name, Args args) {
        std::optional<Value> block;
        CallContext cx(runtime, name, name, args, block);
        return show(row(name)->fn(cx));
    };
    EXPECT_EQ(call("regexp_split", { arg("ab"), arg("x*") }), "[,a,b,]");
    EXPECT_EQ(call("regexp_find", { arg("abc"), arg("") }),
        "error: regexp_find invalid regex pattern ``: failed to compile ICU regex: U_ILLEGAL_ARGUMENT_ERROR at line 0, offset 0");
    // The regexp lives while a value holds it, so the one made here is kept.
    Args regex_args { kw("find", "[0-9]+"), kw("input", "a1b22") };
    std::optional<Value> no_block;
    CallContext regex_cx(runtime, "regex", "regex", regex_args, no_block);
    auto made = row("regex")->fn(regex_cx);
    // The copy has to be taken before `made` is moved into show below. Otherwise nothing would
    // hold the regexp after that line, and the next calls, which name it by the bare number 1,
    // could not find it.
    Value kept = made.is_error() ? Value() : made.value();
    EXPECT_EQ(show(std::move(made)), "regexp#1");
    EXPECT_EQ(call("stringreplaceregexp", { arg("a1"), arg(Value::regexp(1)), arg("#") }), "a#");
    // The replacement call has left its subject as the input, and the member call sees it there,
    // so both use the same table.
    EXPECT_EQ(show(call_regexp_member(runtime.regexps, Value::regexp(1), "input", {})), "a1");
    // Resetting empties the table even though `kept` still holds its value, and numbering begins
    // at 1 again, so an older value can carry the same number as a new regexp.
    runtime.reset();
    EXPECT_EQ(runtime.regexps.size(), 0u);
    EXPECT_EQ(call("regexp", { arg("a") }), "regexp#1");  // ids start again
}

}
