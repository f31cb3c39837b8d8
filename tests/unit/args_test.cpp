/*
 * Checks the helpers that pick values out of a call's evaluated arguments. The tests build
 * argument lists with the small builders below, pass them to one lookup or conversion, and compare
 * mostly rendered text, so they pin down which argument was chosen. What matters throughout is how
 * an argument was given: with a name or by position, in which letter case, and more than once or
 * not. Two table-driven tests cover conversion to a map and the choice of a session name. The
 * tests share no state and can run in any order.
 */
#include "eval.h"
#include "runtime/args.h"
#include "runtime/names.h"
#include "value.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// An empty name is what makes an argument positional; the keyword builder differs only in filling
// it.
EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }
Value text(std::string_view s) { return Value::string(s); }

}

TEST(Args, FoldingAndExactLookups)
{
    std::vector<EvaluatedArg> capital { keyword("Path", text("a")) };
    // The normalized lookups fold the stored name, so `Path` answers to `path`. The exact lookup
    // two lines down misses it and reports false, although the value itself is truthy.
    EXPECT_EQ(args::rendered_arg_by_normalized_name(capital, { "path" }), "a");
    EXPECT_TRUE(args::normalized_arg_truthy(capital, { "path" }));
    EXPECT_FALSE(args::arg_truthy(capital, { "path" }));

    // Positions are zero-based and count unnamed arguments only. Index 1 is therefore "y", the
    // third entry of the list, and index 2 finds nothing although the list has three entries.
    std::vector<EvaluatedArg> mixed { positional(text("x")), keyword("mode", text("r")), positional(text("y")) };
    EXPECT_EQ(render(*args::value_arg_by_name_or_pos(mixed, { "path" }, 1)), "y");
    EXPECT_EQ(args::value_arg_by_name_or_pos(mixed, { "path" }, 2), nullptr);

    // With a repeated name the first entry supplies the rendered text, here an empty one. The
    // truthiness test is not settled by that empty entry and still finds "s".
    std::vector<EvaluatedArg> twice { keyword("name", text("")), keyword("name", text("s")) };
    EXPECT_EQ(args::rendered_arg_by_name_or_pos(twice, { "name" }, 0), "");
    EXPECT_TRUE(args::normalized_arg_truthy(twice, { "name" }));
    EXPECT_FALSE(args::normalized_arg_truthy({}, { "name" }));
}

TEST(Args, RenderedArgPassesOverTheFirst)
{
    std::vector<EvaluatedArg> one { positional(text("a")) };
    std::vector<EvaluatedArg> two { positional(text("a")), positional(text("b")) };
    // No argument is named `x`, so position decides. Skipping the first leaves nothing in a list
    // of one, and the caller's own message becomes the error text; in a list of two it yields "b".
    auto missing = args::rendered_arg(one, { "x" }, args::SkipFirst::Yes, "needs a second");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().message(), "needs a second");
    EXPECT_EQ(args::rendered_arg(two, { "x" }, args::SkipFirst::Yes, "").value(), "b");
    EXPECT_EQ(args::rendered_arg(two, { "x" }, args::SkipFirst::No, "").value(), "a");
}

TEST(Args, ArgsToMap)
{
    struct Case {
        std::vector<EvaluatedArg> args;
        std::string_view rendered;
    };
    // Positional values get the keys 1, 2 and so on, and keywords take no number: `k` before "z"
    // still leaves "z" at 1. A tag followed by a positional value becomes a key for it, so t, 5,
    // "w" gives t=5 and "w" is number 1. Followed by a keyword, the tag is an ordinary value.
    // Entries come out in key order, the empty key first, and the last of several equal keywords
    // wins: `c` is 10, not 7.
    Case cases[] = {
        { { positional(text("a")), positional(text("b")) }, "1=a, 2=b" },
        { { keyword("k", Value::small_integer(1)), positional(text("z")) }, "1=z, k=1" },
        { { positional(Value::tag("t")), positional(Value::small_integer(5)), positional(text("w")) }, "1=w, t=5" },
        { { positional(Value::tag("t")), keyword("k", Value::small_integer(1)) }, "1=t, k=1" },
        { { keyword("k", Value::small_integer(1)), keyword("k", Value::small_integer(2)) }, "k=2" },
        { { keyword("qty", text("q")), keyword("city", text("c")), keyword("amount", text("a")) },
            "amount=a, city=c, qty=q" },
        { { keyword("k", text("1")), keyword("b", text("2")), keyword("k", text("3")), keyword("a", text("4")),
              keyword("k", text("5")) },
            "a=4, b=2, k=5" },
        { { keyword("ab", text("1")), keyword("a", text("2")), keyword("", text("3")), keyword("b", text("4")) },
            "=3, a=2, ab=1, b=4" },
        { { keyword("i", text("1")), keyword("h", text("2")), keyword("g", text("3")), keyword("f", text("4")),
              keyword("e", text("5")), keyword("d", text("6")), keyword("c", text("7")), keyword("b", text("8")),
              keyword("a", text("9")), keyword("c", text("10")) },
            "a=9, b=8, c=10, d=6, e=5, f=4, g=3, h=2, i=1" },
    };
    // The table is not const because the conversion consumes each argument list by move.
    for (auto& c : cases)
        EXPECT_EQ(render(args::args_to_map(std::move(c.args))), c.rendered);
}

// A map built from keywords is the map built key by key: equal, and found by each key.
TEST(Args, ArgsToMapEqualsTheMapBuiltKeyByKey)
{
    // `city` stands at indexes 1 and 3. The values are the indexes, so both maps must hold 3 for
    // it, and keeping the first duplicate instead would show up.
    std::vector<std::string> keys { "qty", "city", "amount", "city", "b" };
    std::vector<EvaluatedArg> given;
    Value expected = Value::map();
    for (size_t i = 0; i < keys.size(); ++i) {
        given.push_back(keyword(keys[i], Value::small_integer(i128(i))));
        expected.map_insert_or_assign(keys[i], Value::small_integer(i128(i)));
    }
    Value built = args::args_to_map(std::move(given));
    EXPECT_TRUE(values_equal(built, expected));
    EXPECT_EQ(render(built), render(expected));
    for (auto const& key : keys)
        EXPECT_EQ(render(*built.map_find(key)), render(*expected.map_find(key))) << key;
    EXPECT_EQ(built.map_find("zz"), nullptr);
}

TEST(Args, SessionNames)
{
    struct Case {
        std::vector<EvaluatedArg> args;
        std::string_view name;
    };
    // An empty `session` keyword settles the name as "Default" without falling back to the
    // positional "x". A `name` keyword wins over an earlier positional value.
    Case const cases[] = {
        { { keyword("session", text("")), positional(text("x")) }, "Default" },
        { {}, "Default" },
        { { positional(text("x")), keyword("name", text("y")) }, "y" },
        { { positional(text("x")) }, "x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(args::session_name_from_args(c.args), c.name);
}

TEST(Args, FirstUnconsumedNamedArgument)
{
    std::vector<EvaluatedArg> list { positional(text("p")), keyword("a", text("1")), keyword("b", text("2")) };
    names::NameSet consumed { "a" };
    auto found = args::first_unconsumed_named_arg_as_pair(EvaluatedArgs(list), consumed);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "b");
    // The index counts positions in the whole list: "p" is 0, `a` is 1 and `b` is 2.
    EXPECT_EQ(found->index, 2u);
    EXPECT_EQ(render(found->value), "2");
    // With both names consumed only the positional "p" is left, and that does not count as an
    // unconsumed named argument.
    consumed.insert("b");
    EXPECT_FALSE(args::first_unconsumed_named_arg_as_pair(EvaluatedArgs(list), consumed));
}

TEST(Args, NamePredicatesAndClock)
{
    EXPECT_TRUE(args::is_content_body_name("content_body"));
    // This predicate does not fold case, so a name has to be lower-cased before it is asked.
    EXPECT_FALSE(args::is_content_body_name("Content_Body"));
    EXPECT_TRUE(args::is_file_force_root_name("fileforceroot"));
    EXPECT_GE(args::current_unix_seconds(), 1700000000);
    EXPECT_EQ(args::runtime_bytes_arg_to_string(Value::small_integer(5)).value(), "5");
    // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, encoded as EF BF BD, while
    // the letters around it survive. The hex escape in the input ends before `i` because that is
    // not a hex digit.
    EXPECT_EQ(args::runtime_bytes_arg_to_string(Value::bytes("h\xffi")).value(), "h\xEF\xBF\xBDi");
}

}
