/*
 * Checks how values are turned into series, iteration items and call arguments, and how sequence
 * objects answer member calls. An eager sequence carries its items, while a lazy one carries a
 * source and settings and works its items out when read. Most tests walk a table and compare
 * rendered text, so a row can state a result or an error message in the same form. Type names are
 * put into that text where two kinds of value would otherwise print alike.
 */
#include "runtime/collections/sequences.h"

#include "eval.h"
#include "runtime/args.h"
#include "runtime/state.h"
#include "value_items.h"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

namespace {

Value S(std::string_view text) { return Value::string(text); }
Value I(i128 n) { return Value::small_integer(n); }

EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg named(std::string name, Value value) { return { std::move(value), std::move(name) }; }

// Writes each value as type:text with spaces between. The type keeps the integer 1 apart from the
// string "1", and no entry is empty because of its colon, so a non-empty text reliably means that
// a separator is due.
std::string show(ValueList const& values)
{
    std::string out;
    for (auto const& value : values)
        out += fmt::format("{}{}:{}", out.empty() ? "" : " ", value.type_name(), render(value));
    return out;
}

// Three outcomes are kept apart: "declined" when the object does not handle the member at all,
// "error: " when it handles it and fails, and type:value otherwise. Null therefore shows as
// "null:", with nothing after the colon.
std::string member(Runtime& rt, Value const& receiver, std::string_view name, std::vector<EvaluatedArg> args = {},
    Value const* block = nullptr)
{
    auto answer = call_sequence_object_member(rt, receiver, name, args, block);
    if (!answer)
        return "declined";
    if (answer->is_error())
        return "error: " + std::string(answer->error().message());
    return std::string(answer->value().type_name()) + ":" + render(answer->value());
}

// Runs both stages, the reading of the arguments and then the walk. Either may refuse, and its
// message takes the place of the list, so a row need not say which stage failed.
std::string series(std::vector<EvaluatedArg> const& args)
{
    auto bounds = generate_series_bounds(args);
    if (bounds.is_error())
        return std::string(bounds.error().message());
    auto values = series_values(bounds.value());
    if (values.is_error())
        return std::string(values.error().message());
    std::string out;
    for (auto const& value : values.value())
        out += (out.empty() ? "" : ",") + render(value);
    return out;
}

}

TEST(Series, BoundsAndValues)
{
    constexpr i128 MAX = std::numeric_limits<i128>::max();
    constexpr i128 MIN = std::numeric_limits<i128>::min();
    struct Case {
        std::vector<EvaluatedArg> args;
        std::string expected;
    };
    // The bounds set the direction and the step gives only its size: 1 to 10 by -3 gives 1,4,7,10,
    // and 10 to 1 by 3 gives 10,7,4,1. Text is read as a number with spaces allowed; unreadable
    // text falls back to 1 for the start or the step but is an error for the end. A single
    // positional value is the start, never the end. With a step of MIN, whose size does not fit in
    // i128, the walk from 5 stops after its first value.
    Case const cases[] = {
        { { positional(I(1)), positional(I(5)) }, "1,2,3,4,5" },
        { { positional(I(5)), positional(I(1)) }, "5,4,3,2,1" },
        { { positional(I(1)), positional(I(10)), positional(I(-3)) }, "1,4,7,10" },
        { { positional(I(10)), positional(I(1)), positional(I(3)) }, "10,7,4,1" },
        { { positional(I(1)), positional(I(10)), positional(I(4)) }, "1,5,9" },
        { { positional(I(3)), positional(I(3)) }, "3" },
        { { positional(I(3)), positional(I(3)), positional(I(-2)) }, "3" },
        { { positional(S(" 2 ")), positional(S("4")) }, "2,3,4" },
        { { positional(S("x")), positional(I(2)) }, "1,2" },
        { { positional(I(1)), positional(I(3)), positional(S("x")) }, "1,2,3" },
        { { named("to", I(3)) }, "1,2,3" },
        { { named("by", I(2)), named("from", I(0)), named("end", I(5)) }, "0,2,4" },
        { { positional(I(1)), positional(I(5)), positional(I(0)) }, "generate_series -by cannot be zero" },
        { { positional(I(5)) }, "generate_series requires an end value" },
        { { named("from", I(2)), positional(I(9)) }, "generate_series requires an end value" },
        { { positional(I(1)), positional(S("ten")) }, "generate_series requires an end value" },
        { {}, "generate_series requires an end value" },
        // Near the ends of the 128-bit range the walk stops instead of overflowing.
        { { positional(I(MAX - 2)), positional(I(MAX)), positional(I(2)) },
            fmt::format("{},{}", i128_text(MAX - 2), i128_text(MAX)) },
        { { positional(I(MIN + 1)), positional(I(MIN)) }, fmt::format("{},{}", i128_text(MIN + 1), i128_text(MIN)) },
        { { positional(I(0)), positional(I(MAX)), positional(I(MAX)) }, fmt::format("0,{}", i128_text(MAX)) },
        { { positional(I(5)), positional(I(-5)), positional(I(MIN)) }, "5" },
        { { positional(I(1)), positional(I(i128(1) << 40)) }, "generate_series result is too large" },
    };
    // The label spells out the arguments, named ones as -name=value, because the expected text
    // alone would not tell which row failed.
    for (auto const& c : cases) {
        std::string label;
        for (auto const& arg : c.args)
            label += fmt::format("{}{} ", arg.name ? "-" + *arg.name + "=" : "", render(arg.value));
        EXPECT_EQ(series(c.args), c.expected) << label;
    }
}

TEST(Sequences, PlainIterationItems)
{
    // The fields go in out of order and one has a leading underscore. The expected items come back
    // in name order, and the underscored field is among them.
    ValueMap fields;
    fields.emplace("y", I(2));
    fields.emplace("__h", I(0));
    fields.emplace("x", I(1));
    Value record = Value::object(ObjectValue::make("point", {}, {}, std::move(fields)));
    ValueMap entries;
    entries.emplace("b", I(2));
    entries.emplace("a", I(1));
    struct Case {
        Value value;
        std::string expected;
    };
    // Void, null and the empty string have no items, whereas numbers, booleans and dates are
    // refused. Strings split by UTF-8 character, so the two bytes C3 A9 make one item, while bytes
    // split singly and unsigned, giving 255 for FF. Each map entry becomes a small map that holds
    // the key under first and name and the value under second and value. The set drops its second
    // 3, and its type name is accepted in mixed case.
    Case const cases[] = {
        { Value(), "" },
        { Value::null(), "" },
        { S(""), "" },
        { S("a\xC3\xA9z"), "string:a string:\xC3\xA9 string:z" },
        { Value::tag("hi"), "string:h string:i" },
        { Value::bytes("\x01\xFF"), "integer:1 integer:255" },
        { Value::array({ I(1), S("x") }), "integer:1 string:x" },
        { Value::map(entries), "map:first=a, name=a, second=1, value=1 map:first=b, name=b, second=2, value=2" },
        { collection_object("SeT", { I(3), I(3) }), "integer:3" },
        { Value::object(ObjectValue::make("Queue")), "" },
        { record, "map:first=__h, name=__h, second=0, value=0 map:first=x, name=x, second=1, value=1 "
                  "map:first=y, name=y, second=2, value=2" },
        { I(5), "integer is not iterable" },
        { Value::decimal(1.5), "decimal is not iterable" },
        { Value::boolean(true), "boolean is not iterable" },
        { Value::date({}), "date is not iterable" },
    };
    for (auto const& c : cases) {
        auto items = builtin_iterable_items(c.value);
        EXPECT_EQ(items.is_error() ? std::string(items.error().message()) : show(items.value()), c.expected)
            << c.value.type_name() << " " << render(c.value);
    }
}

// Spreading into a list of values and building the arguments from it gives one argument per
// item, named where the item is a keyword pair, in order among the other arguments.
TEST(Sequences, SpreadIntoValuesKeepsTheArgumentNames)
{
    // The same array is spread more than once in the rows below, and its text is compared at the
    // end. If spreading moved items out of it, a later spread or that last check would fail.
    Value shared = Value::array({ I(1), pair_value(S("Limit"), I(2)) });
    auto spread = [](Value value) { return named("*", std::move(value)); };  // spread, not passed
    // The rows mix spreads with plain and named arguments before, between and after them, so a
    // lost position or a name attached to the wrong value shows up. Void and an empty array add
    // nothing, and the string "ab" stays one argument.
    std::vector<EvaluatedArg> const cases[] = {
        { spread(Value::array({ I(1), I(2) })) },
        { spread(shared), spread(shared) },
        { named("x", I(0)), spread(Value::array({ pair_value(S("1st"), I(3)), pair_value(S("k"), I(4)) })) },
        { positional(I(0)), spread(S("ab")), spread(Value()), spread(Value::array({ pair_value(S("a"), I(5)) })) },
        { spread(Value::array({ I(1) })), positional(I(2)), named("y", I(3)), spread(shared), positional(I(4)) },
        { spread(Value::array({})), spread(collection_object("set", { pair_value(S("q"), I(6)), I(7) })) },
    };
    for (auto const& steps : cases) {
        Runtime rt;
        std::vector<EvaluatedArg> expected;
        args::ArgValues values;
        for (auto const& step : steps) {
            // The name "*" is only this test's mark for a step to spread. Such a step goes two
            // ways: item by item into the expected list, and through the call under test into
            // values.
            if (step.name == "*") {
                // Collections spread into their items; any other value but void and null is one.
                bool collection = step.value.is(ValueKind::Array) || step.value.is(ValueKind::Map)
                    || step.value.is(ValueKind::Object);
                if (collection) {
                    for (auto& item : MUST(sequence_items(rt, step.value)))
                        expected.push_back(spread_value_to_arg(std::move(item)));
                } else if (!step.value.is_void_or_null()) {
                    expected.push_back(positional(step.value));
                }
                MUST(spread_into_args(rt, step.value, values));
            } else {
                // Ordinary arguments go into both lists unchanged, which keeps the two in step
                // around the spreads.
                expected.push_back(step);
                values.add(step.value, step.name);
            }
        }
        // The sizes must agree before the loop below indexes both lists with one counter;
        // otherwise it could read past the shorter one.
        ASSERT_EQ(values.size(), expected.size());
        auto rebuilt = std::move(values).to_args();
        ASSERT_EQ(rebuilt.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(rebuilt[i].name, expected[i].name) << i;
            EXPECT_TRUE(structurally_equal(rebuilt[i].value, expected[i].value)) << i;
        }
    }
    // The spread array itself is left as it was.
    EXPECT_EQ(render(shared), "1, first=Limit, name=Limit, second=2, value=2");

    // A scalar spreads as itself, so an integer is one positional argument.
    Runtime rt;
    args::ArgValues values;
    MUST(spread_into_args(rt, I(5), values));
    auto args = std::move(values).to_args();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_FALSE(args[0].name.has_value());
    EXPECT_EQ(render(args[0].value), "5");
}

TEST(Sequences, ObjectShapes)
{
    Value eager = sequence_object("sequence", { I(1), I(2) });
    // Each reader answers for its own shape only: ready items are found in an eager sequence,
    // settings in a lazy one. A list collection has items too but is not a sequence object, so it
    // gives nothing here.
    ASSERT_TRUE(sequence_object_values(eager));
    EXPECT_EQ(show(*sequence_object_values(eager)), "integer:1 integer:2");
    EXPECT_FALSE(lazy_sequence_object_config(eager));
    EXPECT_FALSE(sequence_object_values(collection_object("list", { I(1) })));

    // The settings are, in order, the source, the number to skip, the number to take, and the
    // block numbers for where and select. An absent value means no limit or no block.
    Value lazy = lazy_sequence_object("query_result", { Value::array({ I(1) }), 2, 3, 7, std::nullopt });
    auto config = lazy_sequence_object_config(lazy);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->skip, 2);
    EXPECT_EQ(config->take, std::optional<i128>(3));
    EXPECT_EQ(config->where, std::optional<uint64_t>(7));
    EXPECT_FALSE(config->select);
    EXPECT_FALSE(sequence_object_values(lazy));

    // Hand-made fields: bad settings take their defaults, a collection type may be lazy too.
    ValueMap fields;
    fields.emplace("__lazy", S("yes"));
    // The text "yes" is enough to mark the object as lazy. A skip of -4 becomes 0, and a take of
    // -1 becomes 0 as well, which means no items and not an absent limit. The plain integer under
    // __where is not accepted as a block.
    fields.emplace("__source", Value::array());
    fields.emplace("__skip", I(-4));
    fields.emplace("__take", I(-1));
    fields.emplace("__where", I(3));
    auto odd = lazy_sequence_object_config(Value::object(ObjectValue::make("LIST", {}, {}, std::move(fields))));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->skip, 0);
    EXPECT_EQ(odd->take, std::optional<i128>(0));
    EXPECT_FALSE(odd->where);
}

TEST(Sequences, MembersReadTheCurrentItems)
{
    Runtime rt;
    Value eager = sequence_object("sequence", { S("a"), S("b"), S("c") });
    Value empty = sequence_object("query_result", {});
    struct Case {
        // A reference keeps the rows from copying the shared objects. The last row binds it to a
        // temporary, which lives as long as the table because the rows are brace-initialized
        // aggregates; giving Case a constructor would end that.
        Value const& receiver;
        std::string_view name;
        std::vector<EvaluatedArg> args;
        std::string expected;
    };
    // Positions count from 1, so 2 finds "b". Position 0 gives the first item too, but 4, past the
    // end, gives null, as does a missing or non-numeric position. Surplus arguments to size are
    // ignored. Both "declined" rows leave the member to other code: sort is not handled here, and
    // a list is not a sequence object.
    Case const cases[] = {
        { eager, "find", { positional(I(2)) }, "string:b" },
        { eager, "at", { positional(I(0)) }, "string:a" },
        { eager, "get", { positional(I(4)) }, "null:" },
        { eager, "get", { positional(S("x")) }, "null:" },
        { eager, "get", {}, "null:" },
        { eager, "size", { positional(I(9)) }, "integer:3" },
        { eager, "count", {}, "integer:3" },
        { eager, "first", {}, "string:a" },
        { eager, "last", {}, "string:c" },
        { empty, "first", {}, "null:" },
        { eager, "join", { positional(S("-")) }, "string:a-b-c" },
        { eager, "join", {}, "string:abc" },
        { eager, "to_array", {}, "array:a, b, c" },
        { eager, "each", {}, "error: each requires a handler" },
        { eager, "each", { positional(I(5)) }, "error: each requires an invokable handler, got integer" },
        { eager, "sort", {}, "declined" },
        { collection_object("list", { I(1) }), "size", {}, "declined" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member(rt, c.receiver, c.name, c.args), c.expected) << c.name;

    // A lazy object runs its blocks on every read.
    auto select = rt.eval_source("{ #1 * 10 + #2 }");
    // The block's number is read from this value further down, so an error has to end the test
    // here.
    ASSERT_FALSE(select.is_error());
    Value source = collection_object("list", { I(1), I(2) });
    // The lazy object holds the block by its number and not as code, so it has to be read with the
    // runtime that evaluated the block. Nothing is skipped, limited or filtered, and each item
    // passes through select: with both parameters 1 the result is 1 * 10 + 1 = 11.
    Value lazy = lazy_sequence_object("query_result", { source, 0, std::nullopt, std::nullopt, select.value().number() });
    EXPECT_EQ(member(rt, lazy, "asarray"), "array:11, 22");
    // The insert goes to the source and not to the lazy object. The 33 in the next read shows that
    // the source is shared and that the earlier result was not kept.
    MUST(collection_object_mutate(source.object(), "insert", "list", std::vector { positional(I(3)) }));
    EXPECT_EQ(member(rt, lazy, "asarray"), "array:11, 22, 33");
    EXPECT_EQ(member(rt, lazy, "last"), "integer:33");
}

}
