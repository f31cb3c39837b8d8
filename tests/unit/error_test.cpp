/*
 * Checks how an error value builds its text, keeps its fields and records which kind of failure it
 * is, then how the runtime acts on that kind. The early tests build errors directly and read them
 * back through their accessors. The later ones evaluate scripts or call a method in a fresh
 * Runtime and compare a single outcome text. The thread through them is that decisions follow the
 * stored kind and subject, so a plain error carrying the same words must behave differently.
 */
#include "error.h"
#include "runtime/dispatch.h"
#include "runtime/evaluator.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <vector>

namespace tanvo {

namespace {

// Folds success and failure into one string, so a table needs a single expected column. It uses
// text() and not message(), so a known position becomes part of what is compared.
std::string outcome(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + result.error().text();
    return render(result.value());
}

}

// The text gains its " at line:column" tail from line and column alone. A byte offset does not
// count as a position here: start 10 with line and column both 0 still gives just "boom".
TEST(TanvoError, TextShowsPositionOnlyWhenKnown)
{
    struct Case {
        uint64_t line, column;
        std::optional<uint64_t> start;
        char const* text;
    };
    Case const cases[] = {
        { 3, 7, std::nullopt, "boom at 3:7" },
        { 0, 5, std::nullopt, "boom at 0:5" },
        { 0, 0, 10, "boom" },
    };
    for (auto const& c : cases) {
        // The fields are written through data() because at() takes a whole span and could not set
        // a start without the rest.
        TanvoError error("boom");
        error.data().line = c.line;
        error.data().column = c.column;
        error.data().start = c.start;
        EXPECT_EQ(error.text(), c.text);
    }
}

// Each with_ call returns an error that the next one extends. Setting the type twice keeps the
// second value, and the code set before it must survive both calls.
TEST(TanvoError, ErrorTypeIsReplacedAndFieldsKept)
{
    auto error = TanvoError("m").with_code(3).with_error_type("first").with_error_type("second");
    EXPECT_EQ(error.error_type(), "second");
    EXPECT_EQ(error.code(), i128(3));
    EXPECT_FALSE(error.has_position());
}

TEST(TanvoError, FromErrnoNamesTheNumber)
{
    // Only the end of the message is compared, since the wording in front of the number comes from
    // the system and can differ between platforms.
    auto error = TanvoError::from_errno(2);
    EXPECT_TRUE(error.message().ends_with(" (os error 2)")) << error.message();
    EXPECT_FALSE(error.has_position());
    EXPECT_FALSE(error.start().has_value());
}

TEST(TanvoError, FromIoKeepsOnlyTheMessage)
{
    // The condition no_such_file_or_directory has the POSIX value 2, which is why the suffix
    // matches the errno test. That number appears only inside the message: code() stays empty, so
    // callers cannot read it from there.
    auto error = TanvoError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(error.message().ends_with(" (os error 2)")) << error.message();
    EXPECT_FALSE(error.code().has_value());
    EXPECT_FALSE(error.error_type().has_value());
    EXPECT_FALSE(error.end().has_value());
}

// A span lists line, column, start and end in that order. An error that already has a position
// keeps it, so 2:3 with start 10 wins over 9:9 with start 90, while the bare error takes the new
// span whole and reads "m at 9:8".
TEST(TanvoError, AttachSpanFillsOnlyWhatIsMissing)
{
    auto error = TanvoError("m").at({ 2, 3, 10, 12 });
    // attach_span is called on the moved error and its result assigned back, so the variable holds
    // a usable error again before it is read.
    error = std::move(error).attach_span({ 9, 9, 90, 99 });
    EXPECT_EQ(error.line(), 2u);
    EXPECT_EQ(error.start(), 10u);
    auto bare = TanvoError("m").attach_span({ 9, 8, 90, 99 });
    EXPECT_EQ(bare.text(), "m at 9:8");
    EXPECT_EQ(bare.end(), 99u);
}

// ==== Kinds ====

TEST(ErrorKinds, FormatTheirMessagesExactly)
{
    struct Case {
        ErrorKind kind;
        std::vector<std::string_view> fields;
        std::string_view message;
    };
    // Fields fill the pattern in order. The pattern puts one pair of backquotes around the
    // candidate list, so a field with several candidates brings the inner quotes itself: f(a)`,
    // `f(b) becomes `f(a)`, `f(b)`.
    Case const cases[] = {
        { ErrorKind::Plain, { "boom" }, "boom" },
        { ErrorKind::UnknownMethod, { "foobar" }, "unknown method `foobar`" },
        { ErrorKind::UnknownMemberMethod, { "Shout" }, "unknown member method `Shout`" },
        { ErrorKind::NoOverload, { "Upper" }, "no overload of `Upper` accepts supplied arguments" },
        { ErrorKind::NoAccessibleOverload, { "+" }, "no accessible overload of `+` accepts supplied arguments" },
        { ErrorKind::AmbiguousOverload, { "f", "f(a)`, `f(b)" },
            "ambiguous overload of `f` accepts supplied arguments; candidates: `f(a)`, `f(b)`" },
        { ErrorKind::InMethod, { "f", "lib.rorar", "boom" }, "in method `f` defined in `lib.rorar`: boom" },
        { ErrorKind::InInclude, { "a.inc", "boom" }, "in include `a.inc`: boom" },
        // A field is text, never a directive: braces and percent signs pass through.
        { ErrorKind::UnknownMethod, { "{0}{}%s" }, "unknown method `{0}{}%s`" },
        { ErrorKind::UnknownMethod, { "" }, "unknown method ``" },
        // A missing field is left empty instead of failing.
        { ErrorKind::AmbiguousOverload, { "g" }, "ambiguous overload of `g` accepts supplied arguments; candidates: ``" },
    };
    for (auto const& c : cases) {
        auto error = TanvoError::make_from_fields(c.kind, c.fields);
        EXPECT_EQ(error.message(), c.message) << error_kind_name(c.kind);
        EXPECT_EQ(error.kind(), c.kind) << c.message;
        // The lead is the fixed text before the first field, so each message must begin with it.
        // For Plain the lead is empty and this check holds trivially.
        EXPECT_TRUE(error.message().starts_with(error_kind_lead(c.kind))) << c.message;
        EXPECT_FALSE(error.has_position()) << c.message;
    }
}

// Expands the kind list itself instead of a hand-written table, so a kind added to the list is
// covered without touching this test.
TEST(ErrorKinds, EveryKindHasANameAndALeadingText)
{
// The kind's identifier is turned into a string, so error_kind_name must return exactly the
// spelling used in the enum. The last check compares two truths: the lead is empty for Plain and
// for no other kind.
#define M(kind, pattern)                                                               \
    EXPECT_EQ(error_kind_name(ErrorKind::kind), #kind);                               \
    EXPECT_EQ(error_kind_pattern(ErrorKind::kind), pattern);                           \
    EXPECT_EQ(ErrorKind::kind == ErrorKind::Plain, error_kind_lead(ErrorKind::kind).empty()) << #kind;
    TANVO_ENUMERATE_ERROR_KINDS(M)
#undef M
}

// Copy construction and copy assignment must both carry kind, subject and position. The assigned
// error starts as a plain "other", so leftovers of its old state would show up in the checks.
TEST(ErrorKinds, KindAndSubjectTravelWithTheError)
{
    auto error = TanvoError::make(ErrorKind::UnknownMethod, std::string("nosuch")).with_code(4).at({ 1, 2, 3, 4 });
    TanvoError copy = error;
    TanvoError assigned("other");
    assigned = copy;
    // Pointers let the loop inspect the three objects themselves; a list of values would test
    // fresh copies instead.
    for (TanvoError const* e : { &error, &copy, &assigned }) {
        EXPECT_TRUE(e->is(ErrorKind::UnknownMethod, "nosuch"));
        EXPECT_FALSE(e->is(ErrorKind::UnknownMethod, "NoSuch"));   // subjects compare exactly
        EXPECT_FALSE(e->is(ErrorKind::UnknownMemberMethod, "nosuch"));
        EXPECT_EQ(e->text(), "unknown method `nosuch` at 1:2");
    }
    // The same words in a plain error are not the kind.
    EXPECT_FALSE(TanvoError("unknown method `nosuch`").is(ErrorKind::UnknownMethod, "nosuch"));
    EXPECT_EQ(TanvoError("unknown method `nosuch`").kind(), ErrorKind::Plain);
    // A plain error has no subject even when its message quotes a name, because the subject is not
    // parsed back out of the words.
    EXPECT_EQ(TanvoError("unknown method `nosuch`").subject(), "");
}

TEST(ErrorKinds, WrappingMakesTheWrapperTheKindAndKeepsThePosition)
{
    // The inner error has both a position and a type, so the test can see which properties pass
    // through a wrap.
    auto inner = TanvoError::make(ErrorKind::UnknownMethod, "x").at({ 3, 4, 10, 11 }).with_error_type("t");
    // Wraps a copy of the inner error. The position is stored apart from the message, so the text
    // shows 3:4 once at the very end and not in the middle, after the inner message.
    auto in_method = TanvoError(inner).wrap(ErrorKind::InMethod, "f", "lib.rorar");
    EXPECT_EQ(in_method.text(), "in method `f` defined in `lib.rorar`: unknown method `x` at 3:4");
    EXPECT_TRUE(in_method.is(ErrorKind::InMethod, "f"));
    EXPECT_FALSE(in_method.is(ErrorKind::UnknownMethod, "x"));
    EXPECT_EQ(in_method.error_type(), "t");
    EXPECT_EQ(in_method.start(), 10u);
    // Each wrap goes in front of the message so far, so the last one applied, a.inc, is outermost
    // and supplies the subject.
    auto twice = std::move(in_method).wrap(ErrorKind::InInclude, "b.inc").wrap(ErrorKind::InInclude, "a.inc");
    EXPECT_EQ(twice.message(), "in include `a.inc`: in include `b.inc`: in method `f` defined in `lib.rorar`: unknown method `x`");
    EXPECT_TRUE(twice.is(ErrorKind::InInclude, "a.inc"));
}

// ==== Decisions made by kind ====

TEST(ErrorKinds, OnlyTheRoutersUnknownMethodTakesTheNamesPosition)
{
    SourceSpan const name_span { 2, 5, 20, 26 };
    struct Case {
        TanvoError error;
        std::string_view name;
        bool positioned;
    };
    // The span is given only when the kind is UnknownMethod, the subject matches the called name
    // ignoring case, and no position is set yet. Each false row breaks one of these; the last has
    // the right kind and name but already sits at 1:1.
    Case const cases[] = {
        { TanvoError::make(ErrorKind::UnknownMethod, "nosuch"), "NoSuch", true },
        { TanvoError::make(ErrorKind::UnknownMethod, "other"), "NoSuch", false },
        { TanvoError::make(ErrorKind::UnknownMemberMethod, "nosuch"), "NoSuch", false },
        { TanvoError("unknown method `nosuch`"), "NoSuch", false },
        { TanvoError::make(ErrorKind::UnknownMethod, "nosuch").at({ 1, 1, 0, 3 }), "nosuch", false },
    };
    for (auto const& c : cases) {
        bool had_position = c.error.has_position();
        auto error = attach_unknown_call_name_span(c.error, c.name, name_span);
        // Counts a case as positioned only if the error had no position before and now shows the
        // line and offset of name_span.
        EXPECT_EQ(!had_position && error.line() == 2 && error.start() == 20u, c.positioned) << c.error.message();
    }
}

TEST(ErrorKinds, ScriptFailuresWithTheRoutersWordsAreNotItsDeclines)
{
    struct Case {
        std::string_view label;
        std::string_view source;
        std::string_view outcome;
    };
    // The columns show where an error is placed. In the third row column 83 is the final
    // integer(5), not the fail call at column 22; in the operator row column 93 is the + sign of
    // the last expression.
    Case const cases[] = {
        // An overriding method that does not match declines, and the built-in answers.
        { "override declines", "define integer(x::string) => 'mine'; integer(5)", "5" },
        { "override answers", "define integer(x::string) => 'mine'; integer('a')", "mine" },
        { "override fails with the decline's words",
            "define integer(x) => fail('no overload of `integer` accepts supplied arguments'); integer(5)",
            "error: no overload of `integer` accepts supplied arguments at 1:83" },
        // An operator member that no one may call leaves the built-in operator.
        { "private operator", "define private integer->+(x) => 'p'; 1 + 2", "3" },
        { "operator member fails with the decline's words",
            "define integer->+(x) => fail('no accessible overload of `+` accepts supplied arguments'); 1 + 2",
            "error: no accessible overload of `+` accepts supplied arguments at 1:93" },
        // An unknown bare word in an operand reads as an undefined variable.
        { "bare word", "1 + nosuch", "error: undefined variable `nosuch` at 1:5" },
        { "method not found", "nosuch(1)", "error: unknown method `nosuch` at 1:1" },
    };
    for (auto const& c : cases) {
        // A new Runtime for each case keeps one row's definition of integer from answering the
        // next row's call.
        Runtime rt;
        EXPECT_EQ(outcome(rt, c.source), c.outcome) << c.label;
    }
}

// Repeats the override checks through call_with_block, without a calling expression in a script.
// That is why the failing row expects no position, where the same failure in a script ends in "at
// 1:83".
TEST(ErrorKinds, TheRouterPassesOverAnOverrideOnlyOnItsOwnNoOverload)
{
    struct Case {
        std::string_view definition;
        std::string_view outcome;
    };
    Case const cases[] = {
        { "define integer(x::string) => 'mine'", "5" },
        { "define integer(x::integer) => 'mine'", "mine" },
        { "define integer(x) => fail('no overload of `integer` accepts supplied arguments')",
            "error: no overload of `integer` accepts supplied arguments" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        // The definition must load before the call means anything, so a failure here ends the test
        // at once.
        ASSERT_FALSE(rt.eval_source(c.definition).is_error()) << c.definition;
        std::vector<EvaluatedArg> args;
        // Passes the integer 5: the string override cannot take it and the built-in returns 5,
        // while the integer override matches and answers "mine".
        args.push_back({ Value::small_integer(5), std::nullopt });
        auto result = call_with_block(rt, "integer", std::move(args));
        EXPECT_EQ(result.is_error() ? "error: " + result.error().text() : render(result.value()), c.outcome)
            << c.definition;
    }
}

}
