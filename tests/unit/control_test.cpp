/*
 * Checks how the runtime turns errors into maps and back, builds errors from fail arguments,
 * matches protect handlers, routes script output and works out loop counts and bounds. The
 * conversion and loop checks are mostly tables of input and expected result that run through one
 * loop. Checks that depend on state build their own Runtime, set its fields directly and then call
 * the helper or evaluate a short script, so they can run in any order. Small local helpers flatten
 * a map to text and build named or unnamed arguments.
 */
#include "runtime/control/error_map.h"
#include "runtime/control/loops.h"
#include "runtime/control/protect.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// Joins the entries as key=value; in the map's iteration order. The expected strings below list
// keys alphabetically, so a map that iterated in another order would fail them even with the same
// contents.
std::string entries_text(Value const& map)
{
    std::string text;
    for (auto const& [key, value] : map.map_entries())
        text += key + "=" + render(value) + ";";
    return text;
}

// An argument without a name is what counts as positional; keyword fills in the name instead.
EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }

TEST(ErrorMap, ErrorBecomesMapWithOptionalKeys)
{
    TanvoError full("x");
    full.data().code = 5;
    full.data().line = 3;
    full.data().column = 7;
    // No type was set, yet the map carries type=failure. The position is appended to the text as
    // line:column, giving "x at 3:7".
    EXPECT_EQ(entries_text(error_to_value(full)), "as_string=x at 3:7;code=5;column=7;line=3;message=x;type=failure;");

    // Without a code or position, those keys are left out rather than stored as zero, and
    // as_string is the bare message.
    TanvoError bare("plain");
    bare.data().error_type = "t";
    EXPECT_EQ(entries_text(error_to_value(bare)), "as_string=plain;message=plain;type=t;");
}

TEST(ErrorMap, SettingAFieldRebuildsAsString)
{
    Value error = empty_error_value();
    set_error_value_field(error, "message", Value::string("oops"));
    // Once a field is set, as_string is rebuilt as code, colon, message. The empty error has no
    // code set here, so it shows as 0.
    EXPECT_EQ(render(error.map_entries().at("as_string")), "0: oops");

    // A map with no message still gets an as_string, with nothing after the colon.
    Value partial = Value::map({});
    set_error_value_field(partial, "code", Value::small_integer(12));
    EXPECT_EQ(render(partial.map_entries().at("as_string")), "12: ");

    // A value that isn't a map is replaced by a whole empty error before the field is stored,
    // which is where "No error" and the empty type come from.
    Value not_a_map = Value::small_integer(1);
    set_error_value_field(not_a_map, "code", Value::small_integer(3));
    EXPECT_EQ(entries_text(not_a_map), "as_string=3: No error;code=3;message=No error;type=;");
}

TEST(ErrorMap, MapBecomesError)
{
    struct Case {
        ValueMap entries;
        std::string message;
        std::optional<i128> code;
        uint64_t line;
    };
    Case const cases[] = {
        { { { "msg", Value::string("m") } }, "m", std::nullopt, 0 },
        { {}, "failure", std::nullopt, 0 },
        { { { "message", Value::string("a") }, { "msg", Value::string("b") } }, "a", std::nullopt, 0 },
        { { { "code", Value::string("12") }, { "line", Value::small_integer(-4) } }, "failure", 12, 0 },
        { { { "code", Value::string("abc") }, { "line", Value::string("9") } }, "failure", std::nullopt, 9 },
    };
    for (auto const& c : cases) {
        TanvoError error = error_map_to_error(c.entries);
        EXPECT_EQ(error.message(), c.message) << entries_text(Value::map(c.entries));
        EXPECT_EQ(error.code(), c.code) << entries_text(Value::map(c.entries));
        EXPECT_EQ(error.line(), c.line) << entries_text(Value::map(c.entries));
        EXPECT_FALSE(error.error_type().has_value());
    }
    TanvoError from_text = error_value_to_error(Value::string("said"));
    EXPECT_EQ(from_text.message(), "said");
    EXPECT_FALSE(from_text.code().has_value());
}

TEST(ErrorMap, AssignmentToErrorNames)
{
    Runtime rt;
    // The return value tells whether the assignment was accepted: a code that can't be read as a
    // number is refused, as is error_type further down.
    EXPECT_FALSE(assign_error_global(rt, "error_code", Value::string("abc")));
    EXPECT_TRUE(assign_error_global(rt, "errorcode", Value::string("42")));
    EXPECT_EQ(render(current_error_field_value(rt, "code")), "42");
    // With an error being handled, an assignment must reach both that error and the current one,
    // so the two are checked separately.
    rt.errors.handled.push_back(empty_error_value());
    EXPECT_TRUE(assign_error_global(rt, "error_msg", Value::small_integer(7)));
    EXPECT_EQ(render(rt.errors.handled.back().map_entries().at("message")), "7");
    EXPECT_EQ(render(rt.errors.current.map_entries().at("message")), "7");
    EXPECT_FALSE(assign_error_global(rt, "error_type", Value::string("x")));
}

TEST(ErrorMap, HandledErrorIsReadFirst)
{
    Runtime rt;
    rt.errors.current = error_to_value(std::move(TanvoError("current").with_code(1)));
    rt.errors.handled.push_back(error_to_value(std::move(TanvoError("handled").with_code(2))));
    EXPECT_EQ(render(current_error_field_value(rt, "code")), "2");
    // A field absent from the error reads as void, not as zero.
    EXPECT_TRUE(current_error_field_value(rt, "line").is_void());
}

TEST(Fail, ErrorFromArguments)
{
    struct Case {
        std::vector<EvaluatedArg> args;
        std::string message;
        i128 code;
        std::optional<std::string> type;
    };
    // An integer supplies the code and a string the message, so a lone string leaves the code at
    // its default of -9945. In the last case the keyword code "nan" can't be converted, and the
    // positional 3 is used instead.
    Case const cases[] = {
        { {}, "failure", -9945, std::nullopt },
        { { positional(Value::small_integer(-1)), positional(Value::string("bad")) }, "bad", -1, std::nullopt },
        { { positional(Value::string("bad")) }, "bad", -9945, std::nullopt },
        { { positional(Value::small_integer(4)) }, "failure", 4, std::nullopt },
        { { keyword("code", Value::small_integer(7)), keyword("msg", Value::string("x")),
              keyword("type", Value::string("t")) },
            "x", 7, "t" },
        { { keyword("code", Value::string("nan")), positional(Value::small_integer(3)) }, "failure", 3, std::nullopt },
    };
    for (auto const& c : cases) {
        TanvoError error = error_from_fail_args(c.args);
        EXPECT_EQ(error.message(), c.message) << c.message;
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.error_type(), c.type) << c.message;
        EXPECT_FALSE(error.has_position());
    }
}

TEST(Protect, HandlerFilters)
{
    // A missing type passes through error_to_value, which stores "failure"; that is why a handler
    // filtering on "failure" matches such an error.
    auto error_map = [](std::string message, std::optional<std::string> type) {
        TanvoError error(std::move(message));
        error.data().error_type = std::move(type);
        return std::optional<Value>(error_to_value(error));
    };
    struct Case {
        ProtectHandler handler;
        std::optional<Value> error;
        bool matches;
    };
    // Types compare without regard to case, while the text filter is a case-sensitive substring
    // search: "ab" is found in "xaby" but not in "xAby". Both filters must pass when both are
    // given. With no error at all, a handler with a type filter matches when its fourth member is
    // 0 and not when it is 1.
    Case const cases[] = {
        { { std::nullopt, std::nullopt, 1, 1, true }, std::nullopt, true },
        { { "mytype", std::nullopt, 1, 1, true }, error_map("m", "MyType"), true },
        { { "mytype", std::nullopt, 1, 1, true }, error_map("m", "other"), false },
        { { "failure", std::nullopt, 1, 1, true }, error_map("m", std::nullopt), true },
        { { std::nullopt, "ab", 1, 1, true }, error_map("xaby", std::nullopt), true },
        { { std::nullopt, "ab", 1, 1, true }, error_map("xAby", std::nullopt), false },
        { { "t", "ab", 1, 1, true }, error_map("ab", "u"), false },
        { { "t", std::nullopt, 1, 0, true }, std::nullopt, true },
        { { "t", std::nullopt, 1, 1, true }, std::nullopt, false },
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(handler_matches_error(cases[i].handler, cases[i].error), cases[i].matches) << "case " << i;
}

TEST(Fail, ErrorFromAMapArgument)
{
    ValueMap entries;
    entries.emplace("msg", Value::string("from map"));
    entries.emplace("code", Value::string("12"));
    entries.emplace("type", Value::string("mt"));
    // The map takes over even though a msg keyword comes before it, so "ignored" must not appear
    // in the result.
    std::vector<EvaluatedArg> args { keyword("msg", Value::string("ignored")), positional(Value::map(entries)) };
    TanvoError error = error_from_fail_args(args);
    EXPECT_EQ(error.message(), "from map");
    EXPECT_EQ(error.code(), 12);
    EXPECT_EQ(error.error_type(), "mt");
}

TEST(Output, ServerStateBuffersStdout)
{
    Runtime server;
    server.service = true;
    auto result = server.eval_source("stdout('a', 1); stdoutnl('b'); 'x'");
    ASSERT_FALSE(result.is_error()) << result.error().text();
    // Arguments of stdout are joined without a separator, and stdoutnl adds the newline. The
    // script's own result, 'x', stays out of the buffer.
    EXPECT_EQ(server.out.buffer, "a1b\n");
    EXPECT_EQ(render(result.value()), "x");
}

TEST(Output, StateCarryingARequestBuffersStdout)
{
    // A method, a path or a server variable is enough to make output go to the buffer; cookies
    // alone are not, and the text then goes to the process's stdout.
    enum class Carries { Method, Path, ServerVariables, CookieOnly };
    for (Carries carries : { Carries::Method, Carries::Path, Carries::ServerVariables, Carries::CookieOnly }) {
        // A fresh Runtime per round keeps request fields set in one round from deciding the next.
        Runtime rt;
        switch (carries) {
        case Carries::Method: rt.request.method = "GET"; break;
        case Carries::Path: rt.request.path = "/index.lp"; break;
        case Carries::ServerVariables: rt.request.server_vars.emplace("SERVER_NAME", "localhost"); break;
        case Carries::CookieOnly: rt.request.cookies.emplace("k", "v"); break;
        }
        bool buffers = carries != Carries::CookieOnly;
        testing::internal::CaptureStdout();
        auto result = rt.eval_source("stdoutnl('b'); 'x'");
        std::fflush(stdout);
        // Reading the captured text also ends the capture. It has to come before the ASSERT, which
        // returns from the test on failure and would otherwise leave stdout redirected.
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(result.is_error()) << result.error().text();
        EXPECT_EQ(rt.out.buffer, buffers ? "b\n" : "") << int(carries);
        EXPECT_EQ(printed, buffers ? "" : "b\n") << int(carries);
    }
}

TEST(Loops, IterationCount)
{
    struct Case {
        i128 from, to, by;
        std::optional<uint64_t> count;
    };
    constexpr i128 MAX = std::numeric_limits<i128>::max();
    constexpr i128 MIN = std::numeric_limits<i128>::min();
    // Both ends are included: 1 to 10 by 3 visits 1, 4, 7, 10, so 4 rounds. A zero step gives 0
    // rounds even when the ends are equal. No count is returned when it can't fit: 0 to UINT64_MAX
    // would need 2^64 rounds, one more than uint64_t holds. A step of MIN also gives none; its
    // magnitude has no i128 value.
    Case const cases[] = {
        { 1, 10, 3, 4 },
        { 10, 1, -4, 3 },
        { 1, 0, 1, 0 },
        { 5, 5, 0, 0 },
        { 1, 1, 1, 1 },
        { MIN, MAX, 1, std::nullopt },
        { 0, -5, MIN, std::nullopt },
        { 0, i128(UINT64_MAX) - 1, 1, UINT64_MAX },
        { 0, i128(UINT64_MAX), 1, std::nullopt },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(loop_iteration_count(c.from, c.to, c.by), c.count)
            << i128_text(c.from) << " " << i128_text(c.to) << " " << i128_text(c.by);
    }
}

TEST(Loops, BoundsFromArguments)
{
    struct Case {
        std::vector<EvaluatedArg> args;
        i128 from, to, by;
    };
    // With no arguments the bounds are 1 to 0, which is zero rounds. A single positional number is
    // the upper bound. In the last case the first "from" decides, and since "no" isn't a number
    // the default 1 stays and the later 9 is ignored; the keyword "to" of 6 beats the positional
    // 2.
    Case const cases[] = {
        { {}, 1, 0, 1 },
        { { positional(Value::small_integer(5)) }, 1, 5, 1 },
        { { positional(Value::string("x")), positional(Value::string("4")) }, 1, 4, 1 },
        { { keyword("from", Value::small_integer(3)), keyword("to", Value::small_integer(1)),
              keyword("by", Value::small_integer(-1)) },
            3, 1, -1 },
        { { keyword("from", Value::string("no")), keyword("from", Value::small_integer(9)),
              positional(Value::small_integer(2)), keyword("to", Value::small_integer(6)) },
            1, 6, 1 },
    };
    for (auto const& c : cases) {
        LoopBounds bounds = loop_bounds_from_args(c.args);
        EXPECT_EQ(bounds.from, c.from) << c.args.size();
        EXPECT_EQ(bounds.to, c.to) << c.args.size();
        EXPECT_EQ(bounds.by, c.by) << c.args.size();
    }
}

TEST(Loops, FramesNestAndPopOnlyWhatIsThere)
{
    Runtime rt;
    {
        // The scopes need names: an unnamed one would be destroyed at the end of its statement and
        // its frame popped at once. At the closing brace inner goes before outer, matching the
        // stack order.
        LoopFrameScope outer(rt, 1);
        LoopFrameScope inner(rt, 2, Value::string("v"), Value::string("k"));
        EXPECT_EQ(rt.loops.counts.back(), 2);
        EXPECT_EQ(render(rt.loops.values.back()), "v");
    }
    EXPECT_TRUE(rt.loops.counts.empty());
    // Called with no frames left, to show that popping an empty stack is tolerated.
    pop_loop_count(rt);
    EXPECT_TRUE(rt.loops.keys.empty());
}

}

}
