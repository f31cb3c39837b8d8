/*
 * Calls built-in and script-defined members on script values and checks what comes back. Most
 * checks go through member_text, which turns a result, an error, null or void into one string, so
 * that a table of receiver, name, arguments and expected text can cover many cases. Every test
 * works on a Runtime of its own, so methods, types and captures added by one are not seen by
 * another. The tests near the end run script source or large values and compare work counters;
 * those read through free functions are not tied to a Runtime, so they are taken as differences
 * around the measured calls.
 */
#include "ast.h"
#include "eval.h"
#include "runtime/member_router.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/text/text_index.h"
#include "value_items.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// The empty second member marks an argument as having no keyword. BitMembers builds its named
// argument by hand because the members tested there pass over an operand that has a keyword.
std::vector<EvaluatedArg> positional(std::initializer_list<Value> values)
{
    std::vector<EvaluatedArg> args;
    for (auto const& value : values)
        args.push_back({ value, std::nullopt });
    return args;
}

// The rendered answer, or "error: " and the message.
std::string member_text(Runtime& rt, Value receiver, std::string_view name, std::vector<EvaluatedArg> args = {})
{
    // Receiver and arguments come in by value and are moved on, so a caller can use the same table
    // row again, for instance in the failure message after the call. No capture block is passed,
    // which is how the missing-block error of forEach is reached.
    auto result = call_member_with_block(rt, std::move(receiver), name, std::move(args));
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    // Null and void get marks of their own before rendering. Without them a null answer could not
    // be told from an empty text, and the tests rely on the difference: a missing doc comment
    // gives "", a missing map entry gives "<null>".
    Value const& value = result.value();
    if (value.is_null())
        return "<null>";
    if (value.is_void())
        return "<void>";
    return render(value);
}

// Keys go in exactly as written, with no folding to lower case. Tests depend on this to build maps
// with capitals in their keys, such as "Mixed", or with two keys that differ in case alone.
Value map_of(std::initializer_list<std::pair<std::string, Value>> entries)
{
    ValueMap map;
    for (auto const& [key, value] : entries)
        map.emplace(key, value);
    return Value::map(std::move(map));
}

Value array_of(std::initializer_list<Value> items) { return Value::array(ValueList(items)); }

TEST(MemberRouter, MapMembersReadEntriesUnderTheNormalisedName)
{
    Runtime rt;
    Value map = map_of({ { "abc", Value::small_integer(1) }, { "Mixed", Value::small_integer(2) } });
    struct Case { std::string_view name; std::string_view expected; };
    constexpr Case cases[] = {
        { "abc", "1" },
        { "ABC", "1" },
        { "nosuch", "<null>" },
        { "Mixed", "<null>" },  // the key keeps its capital, the member name loses it
        { "size", "2" },        // a built-in member wins over the entry
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_text(rt, map, c.name), c.expected) << c.name;
}

// Field lookup folds the member name, so "Colour" finds "colour", and a missing field answers null
// instead of failing. type and parent come from the names given to make. isa accepts the object's
// own type as well as its parent, and ignores case: "Thing" matches "thing".
TEST(MemberRouter, ObjectMembersReadFieldsOrGiveNull)
{
    Runtime rt;
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("colour", Value::string("red"));
    Value object = Value::object(ObjectValue::make("paint", {}, { "thing" }, std::move(fields)));
    EXPECT_EQ(member_text(rt, object, "Colour"), "red");
    EXPECT_EQ(member_text(rt, object, "weight"), "<null>");
    EXPECT_EQ(member_text(rt, object, "type"), "paint");
    EXPECT_EQ(member_text(rt, object, "parent"), "thing");
    EXPECT_EQ(member_text(rt, object, "isa", positional({ Value::string("Thing") })), "true");
    EXPECT_EQ(member_text(rt, object, "isa", positional({ Value::string("paint") })), "true");
    EXPECT_EQ(member_text(rt, object, "isa", positional({ Value::string("other") })), "false");
}

TEST(MemberRouter, UnknownMembersOfOtherKindsFailWithTheWrittenName)
{
    Runtime rt;
    // These kinds have no entries or fields to fall back on, so an unknown name is an error here
    // where a map or an object gives null. The message must quote the name with its capitals, so
    // the written form has to be kept beside the folded one.
    for (Value receiver : { Value::small_integer(5), Value::string("x"), Value::boolean(true), Value::decimal(1.5) })
        EXPECT_EQ(member_text(rt, receiver, "FrobNicate"), "error: unknown member method `FrobNicate`")
            << receiver.type_name();
    // Numbers have no rounding members.
    EXPECT_EQ(member_text(rt, Value::decimal(2.5), "round"), "error: unknown member method `round`");
}

// A "__type" entry makes a map answer with that text as its type, while a map without one says
// "map". The last value is 10 to the power 50, too large for 128 bits, and shows that a big
// integer has the same type name as a small one.
TEST(MemberRouter, TypeNamesOfPairsAndTaggedMaps)
{
    Runtime rt;
    EXPECT_EQ(member_text(rt, pair_value(Value::small_integer(1), Value::small_integer(2)), "type"), "pair");
    EXPECT_EQ(member_text(rt, map_of({ { "__type", Value::string("file") } }), "type"), "file");
    EXPECT_EQ(member_text(rt, Value::map(), "type"), "map");
    EXPECT_EQ(member_text(rt, Value::integer(*BigInt::parse("1" + std::string(50, '0'))), "type"), "integer");
}

TEST(MemberRouter, SizeFollowsTheReceiversKind)
{
    Runtime rt;
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("__hidden", Value::small_integer(1));
    fields.emplace("shown", Value::small_integer(2));
    struct Case { Value receiver; std::string_view expected; };
    // The bytes C3 A9 74 are two characters in UTF-8, so the string answers 2 and the bytes value
    // 3. A map entry holding void still counts, and an object counts its "__hidden" field too,
    // giving 2. Void and null have size 0, but booleans and integers are refused.
    Case const cases[] = {
        { Value(), "0" },
        { Value::null(), "0" },
        { Value::string("\xC3\xA9t"), "2" },
        { Value::bytes("\xC3\xA9t"), "3" },
        { array_of({ Value::small_integer(1), Value::small_integer(2) }), "2" },
        { map_of({ { "a", Value() } }), "1" },
        { Value::object(ObjectValue::make("t", {}, {}, fields)), "2" },
        { Value::boolean(true), "error: size is not defined for boolean" },
        { Value::integer(*BigInt::parse("1" + std::string(50, '0'))), "error: size is not defined for integer" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_text(rt, c.receiver, "size"), c.expected) << render(c.receiver);
}

TEST(MemberRouter, CountWithAnArgumentCountsMatches)
{
    Runtime rt;
    // Counting 1 gives 3: the two integers 1, and the pair, whose first half is the string "1". So
    // a pair can match by its first half, and a number matches its text. size and length ignore
    // the argument and give all 4 items.
    Value items = array_of({ Value::small_integer(1), Value::small_integer(2), Value::small_integer(1),
        pair_value(Value::string("1"), Value::string("x")) });
    EXPECT_EQ(member_text(rt, items, "count", positional({ Value::small_integer(1) })), "3");
    EXPECT_EQ(member_text(rt, items, "size", positional({ Value::small_integer(1) })), "4");
    EXPECT_EQ(member_text(rt, items, "length", positional({ Value::small_integer(1) })), "4");
}

TEST(MemberRouter, ArraysAnswerAsSeries)
{
    Runtime rt;
    Value steps = array_of({ Value::small_integer(10), Value::small_integer(4), Value::small_integer(9) });
    struct Case { Value receiver; std::string_view name; std::string_view expected; };
    // from is the first item, to is the last, and by is the second less the first: 4 - 10 = -6,
    // whatever the third item is. With fewer than two items, or a first item that is not a number,
    // by falls back to 1. An empty array has no ends and answers void, not null.
    Case const cases[] = {
        { steps, "from", "10" },
        { steps, "to", "9" },
        { steps, "by", "-6" },
        { Value::array(), "from", "<void>" },
        { Value::array(), "to", "<void>" },
        { array_of({ Value::small_integer(3) }), "by", "1" },
        { array_of({ Value::string("x"), Value::small_integer(3) }), "by", "1" },
        { Value::string("abc"), "from", "error: from is not defined for string" },
        { Value::map(), "by", "error: by is not defined for map" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_text(rt, c.receiver, c.name, {}), c.expected) << c.name << " of " << render(c.receiver);
}

TEST(MemberRouter, ConversionsNeverFailForNumbers)
{
    Runtime rt;
    struct Case { Value receiver; std::string_view name; std::string_view expected; };
    // Text must be a number as a whole, apart from spaces around it: "12abc" gives 0, not 12.
    // Decimals are cut towards zero, so -2.7 gives -2 and not -3. The long number is 2 to the
    // power 127, one more than a signed 128-bit integer can hold. The byte FF is not valid UTF-8
    // and becomes the replacement character, EF BF BD.
    Case const cases[] = {
        { Value::string("12abc"), "asinteger", "0" },
        { Value::string(" 42 "), "asInteger", "42" },
        { Value::decimal(-2.7), "asinteger", "-2" },
        { Value::boolean(true), "asinteger", "1" },
        { Value::string("170141183460469231731687303715884105728"), "asinteger",
            "170141183460469231731687303715884105728" },
        { Value::array(), "asdecimal", "0" },
        { Value::string(" 2.5 "), "asdecimal", "2.5" },
        { Value::string(""), "asboolean", "false" },
        { Value::bytes("a\xFF"), "asstring", "a\xEF\xBF\xBD" },
        { Value::small_integer(5), "asmap", "error: asMap is not defined for integer" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_text(rt, c.receiver, c.name), c.expected) << c.name << " of " << render(c.receiver);
    // The rendered text does not show the kind, as a decimal zero also prints as "0". So the kinds
    // are checked directly: 2 to the power 127 must be an Integer, not a SmallInteger, and an
    // empty array must convert to a Decimal.
    auto integer = call_member_with_block(rt, Value::string("170141183460469231731687303715884105728"), "asinteger", {});
    EXPECT_TRUE(integer.value().is(ValueKind::Integer));
    EXPECT_TRUE(call_member_with_block(rt, Value::array(), "asdecimal", {}).value().is(ValueKind::Decimal));
}

TEST(MemberRouter, AsMapOfAMapIsTheMapAndOfAnObjectItsVisibleFields)
{
    Runtime rt;
    Value map = map_of({ { "a", Value::small_integer(1) } });
    auto same = call_member_with_block(rt, map, "asmap", {});
    EXPECT_TRUE(structurally_equal(same.value(), map));
    // The conversion leaves out "__hidden", although size counts such a field. The spelling as_map
    // is accepted here just as asmap is above.
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("__hidden", Value::small_integer(1));
    fields.emplace("shown", Value::small_integer(2));
    auto fields_map = call_member_with_block(rt, Value::object(ObjectValue::make("t", {}, {}, fields)), "as_map", {});
    EXPECT_TRUE(structurally_equal(fields_map.value(), map_of({ { "shown", Value::small_integer(2) } })));
}

TEST(MemberRouter, CopyIsDeepAndKeepsCycles)
{
    Runtime rt;
    // The object holds itself in "me" and also stands twice in the array. A copy that did not
    // remember the objects it had already reached would never end on the first and would make two
    // objects of the second.
    auto inner = ObjectValue::make("node");
    inner.insert_field("n", Value::small_integer(1));
    inner.insert_field("me", Value::object(inner));
    Value original = array_of({ Value::object(inner), Value::object(inner) });

    auto result = call_member_with_block(rt, original, "copy", {});
    ASSERT_FALSE(result.is_error());
    auto const& items = result.value().array_items();
    auto first = items[0].object();
    EXPECT_FALSE(first.same_object(inner));
    EXPECT_TRUE(first.same_object(items[1].object()));     // one object reached twice is copied once
    EXPECT_TRUE(first.get_field("me")->object().same_object(first));  // and its cycle points at the copy
    // Writing 2 into the copy must leave the original's field at 1, which shows that the fields
    // are not shared between them.
    first.insert_field("n", Value::small_integer(2));
    EXPECT_EQ(render(*inner.get_field("n")), "1");
    inner.remove_field("me");  // breaks the original's cycle so that it is released
    // The copy has a cycle of its own, so it has to be broken separately from the original's.
    first.remove_field("me");
}

TEST(MemberRouter, CopyOfDeepNestingFailsInsteadOfOverflowing)
{
    Runtime rt;
    // Each turn wraps the value in one more array, so 5000 turns go well past the limit of 1000
    // levels. The answer has to be an ordinary error, because a copy that recursed without a limit
    // could run out of stack and end the whole test program.
    Value nested = Value::array();
    for (int i = 0; i < 5000; ++i)
        nested = array_of({ nested });
    EXPECT_EQ(member_text(rt, nested, "copy"), "error: copy nesting is deeper than 1000 levels");
}

// Positions count from one, so bit 1 is the lowest: 7 is 111, and clearing bit 2 leaves 101, which
// is 5. Negative numbers act as two's complement with endless sign bits, so -8 and 255 give 248,
// and bit 1000 of -1 is set.
TEST(MemberRouter, BitMembers)
{
    Runtime rt;
    // Taking an i128 lets the table write counts such as 1 << 64 that do not fit in 64 bits.
    auto i = [](i128 n) { return Value::small_integer(n); };
    struct Case { Value receiver; std::string_view name; std::vector<EvaluatedArg> args; std::string_view expected; };
    // A right shift rounds down, so -5 shifted by 1 gives -3, not -2. Text is accepted as an
    // operand but not as a receiver. Some counts would look valid if cut to a narrower type:
    // 18446744073709551617 is 2 to the power 64 plus 1 and would become position 1 in 64 bits, and
    // 1 << 64 would become a shift by 0. Shifting 0 by 1 << 40 succeeds because the result needs
    // no more room, while 5 is refused.
    Case const cases[] = {
        { i(12), "bitand", positional({ i(10) }), "8" },
        { i(12), "bitOr", positional({ i(3) }), "15" },
        { i(12), "bit_xor", positional({ i(10) }), "6" },
        { i(0), "bitnot", {}, "-1" },
        { i(-1), "bitnot", {}, "0" },
        { i(-8), "bitand", positional({ i(255) }), "248" },
        { i(0), "bitset", positional({ i(1) }), "1" },
        { i(0), "bitset", positional({ i(128) }), "170141183460469231731687303715884105728" },
        { i(7), "bitclear", positional({ i(2) }), "5" },
        { i(5), "bitflip", positional({ i(2) }), "7" },
        { i(5), "bittest", positional({ i(2) }), "false" },
        { i(5), "bittest", positional({ i(3) }), "true" },
        { i(-1), "bittest", positional({ i(1000) }), "true" },
        { i(1), "bitshiftleft", positional({ i(200) }), "1606938044258990275541962092341162602522202993782792835301376" },
        { i(-5), "bitshiftright", positional({ i(1) }), "-3" },
        { i(-1), "bitshiftright", positional({ i(500) }), "-1" },
        { i(9), "bitshiftleft", positional({ i(0) }), "9" },
        { i(12), "bitand", positional({ Value::string("10") }), "8" },
        { i(5), "bitset", positional({ i(0) }), "error: integer->bitSet bit position is one-based and must be positive" },
        { i(5), "bitset", positional({ i(-3) }), "error: integer->bitSet bit position is one-based and must be positive" },
        { i(5), "bitset", {}, "error: integer->bitSet requires a bit position" },
        { i(5), "bitset", positional({ Value::string("x") }), "error: integer->bitSet requires a bit position" },
        { i(5), "bitset", positional({ Value::string("18446744073709551617") }), "error: integer->bitSet bit position is too large" },
        { i(5), "bitflip", positional({ i(i128(1) << 40) }), "error: integer->bitFlip bit position is too large" },
        { i(5), "bitshiftleft", positional({ i(-1) }), "error: integer->bitShiftLeft bit count must be non-negative" },
        { i(5), "bitshiftleft", positional({ i(i128(1) << 64) }), "error: integer->bitShiftLeft bit count is too large" },
        { i(5), "bitshiftleft", positional({ i(i128(1) << 40) }), "error: integer->bitShiftLeft bit count is too large" },
        { i(0), "bitshiftleft", positional({ i(i128(1) << 40) }), "0" },
        { Value::string("12"), "bitand", positional({ i(1) }), "error: integer->bitAnd is not defined for string" },
        { Value::decimal(4.0), "bitand", positional({ i(1) }), "error: integer->bitAnd is not defined for decimal" },
        { i(5), "bitand", {}, "error: integer->bitAnd requires an integer parameter" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_text(rt, c.receiver, c.name, c.args), c.expected) << render(c.receiver) << "->" << c.name;

    // An operand that carries a keyword name is not positional.
    std::vector<EvaluatedArg> named;
    // If the keyword were ignored, 5 or 3 would give 7; instead the call fails as though no
    // operand had been passed.
    named.push_back({ i(3), std::string("x") });
    EXPECT_EQ(member_text(rt, i(5), "bitor", std::move(named)), "error: integer->bitOr requires an integer parameter");
}

TEST(MemberRouter, ReflectionOfDescriptorsAndTypeNames)
{
    Runtime rt;
    struct Case { Value receiver; std::string_view name; std::vector<EvaluatedArg> args; std::string_view expected; };
    // A string receiver is read as a descriptor: typename takes the part before the arrow, and
    // methodname the part after it, without spaces or the parameter list. With no arrow, typename
    // answers null. istype asks whether the string names a type. isa without an argument is false,
    // and isnota is its opposite. Void matches "any" but not "null". hasmethod says false for
    // "size", so a built-in member does not count as a method.
    Case const cases[] = {
        { Value::string("integer->bitAnd(x)"), "typename", {}, "integer" },
        { Value::string("integer->bitAnd(x)"), "methodname", {}, "bitAnd" },
        { Value::string("plain"), "typename", {}, "<null>" },
        { Value::string(" a -> b "), "method_name", {}, "b" },
        { Value::small_integer(1), "typename", {}, "integer" },
        { Value::string("null"), "istype", {}, "true" },
        { Value::string("ANY"), "istype", {}, "true" },
        { Value::string("tag"), "istype", {}, "true" },
        { Value::string("array"), "istype", {}, "true" },
        { Value::string("nosuchtype"), "istype", {}, "false" },
        { Value::small_integer(1), "isa", {}, "false" },
        { Value::small_integer(1), "isnota", {}, "true" },
        { Value(), "isa", positional({ Value::string("any") }), "true" },
        { Value(), "isa", positional({ Value::string("null") }), "false" },
        { Value::null(), "isa", positional({ Value::string("Null") }), "true" },
        { Value::small_integer(1), "isa", positional({ Value::string("integer") }), "true" },
        { Value::small_integer(1), "isnota", positional({ Value::string("string") }), "true" },
        { Value::small_integer(1), "gettype", {}, "error: getType is not defined for integer" },
        { Value::small_integer(1), "methodname", {}, "error: methodName is not defined for integer" },
        { Value::small_integer(1), "datafields", {}, "error: dataFields is not defined for integer" },
        { Value::small_integer(1), "doccomment", {}, "" },
        { Value::small_integer(1), "parent", {}, "<null>" },
        { Value::small_integer(1), "parents", {}, "" },
        { Value::small_integer(1), "hasmethod", positional({ Value::string("") }), "false" },
        { Value::small_integer(1), "hasmethod", positional({ Value::string("size") }), "false" },
        { map_of({ { "__parents", array_of({ Value::string("a"), Value::string("b") }) } }), "parents", {}, "a, b" },
        { map_of({ { "__traits", Value::string("t") } }), "traits", {}, "t" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_text(rt, c.receiver, c.name, c.args), c.expected) << render(c.receiver) << "->" << c.name;

    // On a string, get_type gives a reflection object that carries the text as its name; on an
    // integer the table above expects an error. The kind is asserted first because object() below
    // needs an object.
    auto reflection = call_member_with_block(rt, Value::string("thing"), "get_type", {});
    ASSERT_TRUE(reflection.value().is(ValueKind::Object));
    auto object = reflection.value().object();
    EXPECT_EQ(object.type_name(), "reflection_type");
    EXPECT_EQ(render(*object.get_field("__reflection_kind")), "type");
    EXPECT_EQ(render(*object.get_field("__reflection_name")), "thing");
}

TEST(MemberRouter, DocCommentsAreFoundByName)
{
    Runtime rt;
    // The key is stored in lower case, and the receiver "Shape->Area" must be folded to reach it.
    // A name without a comment gives an empty text, not null or an error.
    rt.methods.doc_comments.emplace("shape->area", "The area.");
    EXPECT_EQ(member_text(rt, Value::string("Shape->Area"), "doccomment"), "The area.");
    EXPECT_EQ(member_text(rt, Value::string("none"), "doc_comment"), "");
}


TEST(MemberRouter, ScriptMethodsOfAKindShadowTheDirectRun)
{
    Runtime rt;
    // With no script methods defined, a capture's invoke can run directly. Maps and objects answer
    // false even with an empty table.
    EXPECT_TRUE(direct_builtin_member_is_unshadowed(rt, ValueKind::Capture, "invoke"));
    EXPECT_FALSE(direct_builtin_member_is_unshadowed(rt, ValueKind::Map, "invoke"));
    EXPECT_FALSE(direct_builtin_member_is_unshadowed(rt, ValueKind::Object, "run"));
    // An entry with an empty method list is enough: what counts is that the key is there. The
    // block is narrow, covering one type and one member, so run on a capture and invoke on a
    // continuation still answer true.
    rt.methods.members.emplace("capture->invoke", MethodList {});
    EXPECT_FALSE(direct_builtin_member_is_unshadowed(rt, ValueKind::Capture, "invoke"));
    EXPECT_TRUE(direct_builtin_member_is_unshadowed(rt, ValueKind::Capture, "run"));
    EXPECT_TRUE(direct_builtin_member_is_unshadowed(rt, ValueKind::Continuation, "invoke"));
    // Small and big integers share the type name "integer", so one key covers both kinds.
    rt.methods.members.emplace("integer->run", MethodList {});
    EXPECT_FALSE(direct_builtin_member_is_unshadowed(rt, ValueKind::Integer, "run"));
    EXPECT_FALSE(direct_builtin_member_is_unshadowed(rt, ValueKind::SmallInteger, "run"));
}

TEST(MemberRouter, TheModuleGateRefusesRegularExpressionMembers)
{
    // The list names the modules to switch off, not the ones to keep. The refusal quotes the
    // member as written, here "findRegExp", and members that need no regular expressions, such as
    // size, go on working.
    Runtime rt(RuntimeModuleSet::from_list("regex"));
    EXPECT_EQ(member_text(rt, Value::string("abc"), "findRegExp", positional({ Value::string("b") })),
        "error: runtime module `regex` is disabled; `findRegExp` is unavailable");
    // The test creates no regular expression with id 1, so the gate has to answer before that id
    // matters.
    EXPECT_EQ(member_text(rt, Value::regexp(1), "find"), "error: runtime module `regex` is disabled; `find` is unavailable");
    EXPECT_EQ(member_text(rt, Value::string("abc"), "size"), "3");
}

TEST(MemberRouter, CaptureStateMembers)
{
    Runtime rt;
    Value block = MUST(rt.eval_source("{ 1 }"));
    // The value's number is the key of its record in rt.captures, which lets the test look at the
    // stored state as well as at the answers.
    uint64_t id = block.number();
    EXPECT_EQ(member_text(rt, block, "autoCollectBuffer"), "");
    // The name ending in "=" is the setter. It stores the argument as text, so the integer 5
    // becomes "5", and answers with what it stored. Called without an argument, as further down,
    // it empties the buffer.
    EXPECT_EQ(member_text(rt, block, "autoCollectBuffer=", positional({ Value::small_integer(5) })), "5");
    EXPECT_EQ(rt.captures.at(id).auto_collect_buffer, "5");
    EXPECT_EQ(member_text(rt, block, "autocollectbuffer"), "5");
    EXPECT_EQ(member_text(rt, block, "autocollectbuffer="), "");
    EXPECT_EQ(rt.captures.at(id).auto_collect_buffer, "");

    // An id without a record answers zeros and nulls, never an error of its own.
    Value orphan = Value::capture(id + 1000);
    EXPECT_EQ(member_text(rt, orphan, "pc"), "0");
    EXPECT_EQ(member_text(rt, orphan, "home"), "<null>");
    EXPECT_EQ(member_text(rt, orphan, "self"), "<void>");
    EXPECT_EQ(member_text(rt, orphan, "autocollectbuffer"), "<null>");
    // For a capture without a record the metadata map shrinks to one entry, the continuation. The
    // size is asserted before at() so that an unexpected map stops the test there.
    auto metadata = MUST(call_member_with_block(rt, orphan, "metadata", {}));
    ASSERT_EQ(metadata.map_entries().size(), 1u);
    EXPECT_TRUE(metadata.map_entries().at("continuation").is(ValueKind::Continuation));
}

TEST(MemberRouter, ContextMapsAnswerThePositionMembers)
{
    Runtime rt;
    // The two keys that differ in case alone must both survive in the map, as they are asked for
    // separately below. source_line has no entry of its own and answers from callsite_line, giving
    // 4. A position without an entry, such as callsite_col, gives null.
    Value context = map_of({ { "callsite_file", Value::string("/a.rorar") }, { "callsite_line", Value::small_integer(4) },
        { "Callsite_File", Value::string("written") } });
    EXPECT_EQ(member_text(rt, context, "callsite_file"), "/a.rorar");
    EXPECT_EQ(member_text(rt, context, "Callsite_File"), "written");  // the written key first
    EXPECT_EQ(member_text(rt, context, "source_line"), "4");
    EXPECT_EQ(member_text(rt, context, "callsite_col"), "<null>");
    auto same = MUST(call_member_with_block(rt, context, "continuation", {}));
    EXPECT_TRUE(structurally_equal(same, context));
}

TEST(MemberRouter, InvokeOnATagCallsTheGlobalOfThatName)
{
    Runtime rt;
    // A tag that names no global answers with itself, while "date" does find one and gives a Date.
    // For tags run does not stand in for invoke. A map answers an unknown name with null, but
    // invoke on it is an error.
    EXPECT_EQ(member_text(rt, Value::tag("nosuch"), "invoke"), "nosuch");
    auto date = MUST(call_member_with_block(rt, Value::tag("date"), "invoke", {}));
    EXPECT_TRUE(date.is(ValueKind::Date));
    EXPECT_EQ(member_text(rt, Value::tag("nosuch"), "run"), "error: run is not defined for tag");
    EXPECT_EQ(member_text(rt, Value::map(), "invoke"), "error: invoke is not defined for map");
}

TEST(MemberRouter, ForEachOverMapsGivesPairs)
{
    Runtime rt;
    // The block receives each entry as a pair in #1, the key first and the value second. The texts
    // it returns are joined in order: "a=1;" and "b=2;" make "a=1;b=2;".
    Value block = MUST(rt.eval_source("{ #1->first + '=' + #1->second + ';' }"));
    Value map = map_of({ { "a", Value::small_integer(1) }, { "b", Value::small_integer(2) } });
    auto result = call_member_with_block(rt, map, "forEach", {}, block);
    ASSERT_FALSE(result.is_error()) << result.error().message();
    EXPECT_EQ(render(result.value()), "a=1;b=2;");
    EXPECT_EQ(member_text(rt, Value::small_integer(1), "foreach"), "error: forEach requires a capture block for integer");
    // A block that is there but of the wrong kind has its own message, apart from the one for a
    // missing block. The message names the kind that was passed, integer, not the kind of the
    // receiver.
    auto wrong = call_member_with_block(rt, map, "forEach", {}, Value::small_integer(3));
    EXPECT_EQ(wrong.error().message(), "forEach capture block must be capture, got integer");
}

TEST(MemberRouter, MethodListingsReadTheMemberMethodTable)
{
    Runtime rt;
    // Makes a list with a single definition that carries just a name, which is all the listings
    // need. "Double" keeps its capital so that the lower-case "double" in the answer proves the
    // folding.
    auto method = [](std::string name) {
        auto def = std::make_shared<ast::MethodDef>();
        def->name = std::move(name);
        return MethodList { def };
    };
    // "double" goes in before "add", yet the listing must come out as "add, double", so it does
    // not follow the order of definition.
    rt.methods.members.emplace("integer->double", method("Double"));
    rt.methods.members.emplace("integer->add", method("add"));
    rt.methods.members.emplace("shape->area", method("area"));
    rt.methods.members.emplace("named->label", method("label"));
    // Listings give the normalised names; a value's receivers are its type's ancestors in the
    // registry, not whatever parents the object carries.
    EXPECT_EQ(member_text(rt, Value::small_integer(5), "methods"), "add, double");
    EXPECT_EQ(member_text(rt, Value::small_integer(5), "hasmethod", positional({ Value::string("DOUBLE") })), "true");
    EXPECT_EQ(member_text(rt, Value::small_integer(5), "hasmethod", positional({ Value::string("area") })), "false");
    // The object claims "named" as its parent, but the registry does not know that yet, so label
    // stays out of the first listing.
    Value shape = Value::object(ObjectValue::make("Shape", {}, { "named" }));
    EXPECT_EQ(member_text(rt, shape, "list_methods"), "area");
    rt.registry.ensure_type("Shape");
    // The type was added as "Shape" and is found as "shape", the folded key. The parents are
    // written straight into the record, so changed() is called by hand to announce the change
    // before the next listing.
    rt.registry.types.find("shape")->second.parents = { "named" };
    rt.registry.changed();
    EXPECT_EQ(member_text(rt, shape, "list_methods"), "area, label");
    EXPECT_EQ(member_text(rt, shape, "has_method", positional({ Value::string("label") })), "true");
}
}

// Calls on objects of one type build the type's receiver list once, however many calls there
// are; a definition, a trait import or a parent change between calls builds it again.
TEST(MemberRouter, ScriptObjectCallsReuseTheirReceiverList)
{
    // Runs a script in a fresh runtime and returns how many receiver lists it built. Ten objects
    // each add 1 to their own x in every round and return it, so round n adds 10 * n to #t. Two
    // rounds give 10 + 20 = 30, and 200 rounds give 201000, which is checked so that a reused list
    // must also lead to the right method.
    auto builds = [](std::string_view between, int calls) {
        Runtime rt;
        std::string source = "define pt => type { data public x = 0; public step(d) => { .x += #d; return .x } }\n"
                             "define other => type { data y = 1 }\n"
                             "local(ps = array); loop(10) => { #ps->insert(pt) }\n"
                             "local(t = 0); loop(" + std::to_string(calls) + ") => { with p in #ps do { #t += #p->step(1) } ";
        // The extra statement goes inside the loop, after the ten calls, so it runs once in every
        // round. It has to begin with a semicolon, because it follows the closing brace of the
        // with block.
        source += between;
        source += " }; #t";
        auto result = rt.eval_source(source);
        EXPECT_FALSE(result.is_error()) << (result.is_error() ? result.error().text() : "");
        EXPECT_EQ(render(result.value()), std::to_string(10 * calls * (calls + 1) / 2)) << source;
        return rt.registry.lookups.receiver_lists_built;
    };
    // Two rounds make 20 calls and 200 rounds make 2000. Equal counts show that the number of
    // calls does not matter, and the limit of 4 also keeps the fixed part small.
    uint64_t few = builds("", 2);
    uint64_t many = builds("", 200);
    EXPECT_EQ(few, many);
    EXPECT_LE(many, 4u);
    struct Case {
        std::string_view between;
        std::string_view what;
    };
    // Adding loop_count to a name makes it a new one in every round, so each import or data member
    // really changes the registry. The last case changes a type that the called objects do not
    // belong to, and is still expected to cause a rebuild.
    constexpr Case invalidating[] = {
        { "; define pt->extra() => 1", "a member method definition" },
        { "; type_parent('pt', 'other')", "a parent change" },
        { "; type_trait_import('pt', 'tr' + loop_count)", "a trait import" },
        { "; define pt->'+'(o) => 1", "an operator member" },
        { "; type_data('other', 'z' + loop_count)", "a data member of another type" },
    };
    // One rebuild a round would make 200 rounds build about 198 lists more than 2 rounds do.
    // Asking for more than 100 extra shows growth with the rounds without fixing the exact number.
    for (auto const& c : invalidating)
        EXPECT_GT(builds(c.between, 200), builds(c.between, 2) + 100) << c.what;
}

TEST(MemberRouter, CollectionsAnswerByTheirKindWithoutBeingRendered)
{
    Runtime rt;
    ValueMap entries;
    ValueList items;
    // Item i holds the value i and positions count from one, so the value 12 is found at position
    // 13 and get with 3 answers 2. The map's key "k0" likewise has index 1.
    for (int i = 0; i < 2000; ++i) {
        entries.emplace("k" + std::to_string(i), Value::small_integer(i));
        items.push_back(Value::small_integer(i));
    }
    Value map = Value::map(std::move(entries));
    Value array = Value::array(std::move(items));
    Value object = Value::object(ObjectValue::make("t", {}, {}, { { "x", Value::small_integer(1) } }));
    struct Case {
        // A reference, so that the rows share the three receivers declared above, which outlive
        // the table.
        Value const& receiver;
        std::string_view name;
        Value argument;
        std::string_view expected;
    };
    Case const cases[] = {
        { map, "contains", Value::string("k7"), "true" },
        { map, "contains", Value::string("k7x"), "false" },
        { map, "contains", Value::small_integer(7), "false" },
        { map, "containskey", Value::string("k1999"), "true" },
        { map, "find", Value::string("k12"), "12" },
        { map, "get", Value::string("k13"), "13" },
        { map, "findindex", Value::string("k0"), "1" },
        { array, "contains", Value::small_integer(1999), "true" },
        { array, "contains", Value::small_integer(2000), "false" },
        { array, "findposition", Value::small_integer(12), "13" },
        { array, "position", Value::small_integer(12), "13" },
        { array, "indexof", Value::small_integer(12), "13" },
        { array, "get", Value::small_integer(3), "2" },
        { object, "contains", Value::string("x"), "true" },
        { object, "contains", Value::string("y"), "false" },
    };
    for (auto const& c : cases) {
        // The counter is read right before the call and compared right after it, before the answer
        // itself is rendered for the last check, so that this rendering cannot be counted against
        // the member.
        size_t renders = compound_renders();
        auto answer = call_member_with_block(rt, c.receiver, c.name, positional({ c.argument }));
        EXPECT_EQ(compound_renders(), renders) << c.name << " rendered its receiver";
        ASSERT_FALSE(answer.is_error()) << c.name << ": " << answer.error().message();
        EXPECT_EQ(render(answer.value()), c.expected) << c.name;
    }
}

TEST(MemberRouter, TextPositionsCostAStrideNotAWalk)
{
    Runtime rt;
    // Each turn adds a two-byte and a one-byte character, making 40000 characters in 60000 bytes.
    // Byte offsets and positions therefore differ, and odd positions hold the accented letter,
    // even ones the z.
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += "\xC3\xA9z";
    Value text = Value::string(long_text);
    // Read after the text is built, so that steps taken while building it are left out.
    size_t before = text::chars_stepped();
    // The loop makes 2000 calls near the end of the text. Walking from the start each time would
    // take about 78 million steps, while the limit below is 252000 for these calls and the two
    // after the loop together.
    for (int i = 39000; i < 40000; ++i) {
        ASSERT_EQ(member_text(rt, text, "get", positional({ Value::small_integer(i) })), i % 2 ? "\xC3\xA9" : "z") << i;
        ASSERT_EQ(member_text(rt, text, "sub", positional({ Value::small_integer(i), Value::small_integer(2) })),
            i % 2 ? "\xC3\xA9z" : "z\xC3\xA9")
            << i;
    }
    ASSERT_EQ(member_text(rt, text, "size"), "40000");
    ASSERT_EQ(member_text(rt, Value::string(long_text + "!"), "findposition", positional({ Value::string("!") })), "40001");
    EXPECT_LE(text::chars_stepped() - before, 4000u * 63);
}

// The member and field names written in a program are lower-cased once, not on every call:
// 20 calls and 2,000 fold the same number of names. The names are written in mixed case so
// that each one really needs folding, and each form of access is tried on its own.
// Off until the shadow checks of the hot member paths (has_member_method) take the folded name
// too: they still fold about two names a call.
TEST(MemberRouter, MemberNamesAreFoldedOncePerSite)
{
    struct Case {
        std::string_view what;
        std::string_view method;  // the body of Step, which the loop calls on every object
        std::string_view call;
        std::string (*expected)(int calls);  // #t, then the first object's total and hits
    };
    // Static, so that the lambdas in the table can use it without capturing it; a lambda that
    // captures cannot be turned into the plain function pointer that Case holds.
    static auto const ten = [](int calls) { return std::to_string(10 * calls); };
    // The expected text also proves that the calls did their work. In 20 rounds the ten objects
    // add 200 to #t, and the first object is stepped 20 times: the plain write gives "200 20 1",
    // and the compound one "200 0 21", as hits starts at 1. Adding Hits to each call doubles the
    // sum to 400.
    Case const cases[] = {
        { "a member call", "return 1", "#t += #p->Step", [](int c) { return ten(c) + " 0 1"; } },
        { "a field read on self", "return self->Hits", "#t += #p->STEP", [](int c) { return ten(c) + " 0 1"; } },
        { "a field write on self", "self->Total = self->Total + 1; return 1", "#t += #p->step",
            [](int c) { return ten(c) + " " + std::to_string(c) + " 1"; } },
        { "a compound field write on self", "self->Hits += 1; return 1", "#t += #p->Step",
            [](int c) { return ten(c) + " 0 " + std::to_string(c + 1); } },
        { "a field read on a local", "return 1", "#t += #p->Step + #p->Hits",
            [](int c) { return std::to_string(20 * c) + " 0 1"; } },
    };
    for (auto const& c : cases) {
        auto folds = [&](int calls) {
            Runtime rt;
            std::string source = "define Counter => type { data public total = 0; data public hits = 1\n"
                                 "  public step() => { " + std::string(c.method) + " } }\n"
                                 "local(ps = array); loop(10) => { #ps->insert(counter) }\n"
                                 "local(t = 0); loop(" + std::to_string(calls) + ") => { with p in #ps do { "
                + std::string(c.call) + " } }\n#t + ' ' + #ps->first->total + ' ' + #ps->first->hits";
            // The runtime already exists at this point and the second reading comes straight after
            // the run, so setting up and checking the answer stay out of the difference.
            uint64_t before = names::member_fold_count();
            auto result = rt.eval_source(source);
            uint64_t after = names::member_fold_count();
            EXPECT_FALSE(result.is_error()) << c.what << ": " << (result.is_error() ? result.error().text() : "");
            if (!result.is_error()) {
                EXPECT_EQ(render(result.value()), c.expected(calls)) << c.what;
            }
            return after - before;
        };
        // The two sources differ just in their loop count, so folding done while reading the
        // program is the same in both. A single fold per call would add 10 for every extra round,
        // 19800 in all.
        EXPECT_EQ(folds(20), folds(2000)) << c.what;
    }
}

}
