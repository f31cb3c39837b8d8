/*
 * Checks the built-in members of collections, such as get, insert, removeall and union, by calling
 * them directly on values instead of running a script. Short helpers build receivers and
 * arguments; the fixture asks whether a built-in applies, calls it, and turns the answer or the
 * error into one text that keeps the value's kind visible. Table tests hand their cases to run,
 * while the object test needs its calls in the written order because each can change what the next
 * one reads. The set members are also compared with a plain nested-loop computation over seeded
 * random lists.
 */
#include "runtime/collections/member_collection.h"

#include "eval.h"
#include "runtime/state.h"
#include "value_items.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime;

namespace {

Value S(std::string_view text) { return Value::string(text); }
Value I(i128 n) { return Value::small_integer(n); }
Value A(std::vector<Value> items) { return Value::array(std::move(items)); }
Value M(std::vector<std::pair<std::string, Value>> entries)
{
    // A repeated key keeps its last value, because insert_or_assign overwrites. The order of the
    // entries as written does not survive either: the cases expect answers in key order.
    ValueMap map;
    for (auto& [key, value] : entries)
        map.insert_or_assign(key, std::move(value));
    return Value::map(std::move(map));
}
// The nullopt name marks a positional argument. The distinction matters to the members: insert on
// a map that gets a keyword argument stores the keywords and skips the positional ones beside
// them.
EvaluatedArg P(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg K(std::string name, Value value) { return { std::move(value), std::move(name) }; }

// Shows kinds where the rendering would hide them: null, strings in quotes, maps with keys.
std::string show(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Void: return "void";
    case ValueKind::Null: return "null";
    case ValueKind::String: return "'" + value.text() + "'";
    case ValueKind::Array: {
        std::string out = "[";
        // The opening bracket is already in out, so a length above 1 means an earlier item was
        // written and a space is due.
        for (auto const& item : value.array_items())
            out += (out.size() > 1 ? " " : "") + show(item);
        return out + "]";
    }
    case ValueKind::Map: {
        std::string out = "{";
        for (auto const& [key, item] : value.map_entries())
            out += (out.size() > 1 ? " " : "") + key + ":" + show(item);
        return out + "}";
    }
    // Just the type name is shown, so a test that cares about an object's contents must read them
    // with further calls such as keys or values.
    case ValueKind::Object: return "object:" + value.object().type_name();
    // Other kinds carry their type name, so the integer 1 shows as integer:1 and cannot pass for
    // the string '1'.
    default: return fmt::format("{}:{}", value.type_name(), render(value));
    }
}

// One call and its answer. The label is printed when the comparison fails. The member is a view,
// which works because the tables pass string literals that live as long as the program.
struct Case {
    std::string label;
    Value receiver;
    std::string_view member;
    std::vector<EvaluatedArg> args;
    std::string expected;  // shown answer, or "error: <message>"
};

// GoogleTest builds a new fixture for each TEST_F, so the runtime is fresh per test but shared by
// the cases of one table.
class CollectionMembers : public testing::Test {
protected:
    std::string call(Value receiver, std::string_view member, std::vector<EvaluatedArg> const& args)
    {
        // A combination the built-ins do not claim gives the word declined without a call, so a
        // table case that stops being claimed fails with that word.
        if (!collection_member_builtin_applies(receiver, member))
            return "declined";
        auto answer = call_collection_member_builtin(m_runtime, std::move(receiver), member, member, args);
        if (answer.is_error())
            return "error: " + std::string(answer.error().message());
        return show(answer.value());
    }

    // Several cases reuse one map or array and expect its initial contents, so a call that wrote
    // through the copied receiver into the original would break the cases after it.
    void run(std::vector<Case> const& cases)
    {
        for (auto const& c : cases)
            EXPECT_EQ(call(c.receiver, c.member, c.args), c.expected) << c.label;
    }

    Runtime m_runtime;
};

// A pair is a map of four entries: the first value is stored under first and name, the second
// under second and value.
Value pair(Value first, Value second) { return pair_value(std::move(first), std::move(second)); }

TEST_F(CollectionMembers, ReadsMapsAndPairs)
{
    // Since b is written before a, an answer in insertion order would differ from the expected
    // ['a' 'b'].
    Value ba = M({ { "b", I(2) }, { "a", I(1) } });
    // With neither first nor second present, those two members can only answer through their
    // fallbacks to name and value.
    Value named = M({ { "name", S("k") }, { "value", I(5) } });
    // Lookup goes by exact key text: the integer 1 finds the key '1', while 'B' does not find b
    // and gives null. Positions from findindex count from 1 in key order, so b after a is 2.
    run({
        { "get by key text", ba, "get", { P(S("b")) }, "integer:2" },
        { "find on a map is get", ba, "find", { P(S("a")) }, "integer:1" },
        { "an integer key is rendered", M({ { "1", S("one") } }), "at", { P(I(1)) }, "'one'" },
        { "bytes key read as text", ba, "get", { P(Value::bytes("b")) }, "integer:2" },
        { "missing key", ba, "get", { P(S("B")) }, "null" },
        { "no argument", ba, "get", {}, "null" },
        { "keys in key order", ba, "keys", {}, "['a' 'b']" },
        { "values in key order", ba, "values", {}, "[integer:1 integer:2]" },
        { "eachPair builds pairs", M({ { "k", I(1) } }), "each_pair", {},
            "[{first:'k' name:'k' second:integer:1 value:integer:1}]" },
        { "keys of an empty map", M({}), "eachkey", {}, "[]" },
        { "containsKey exact", ba, "haskey", { P(S("a")) }, "boolean:true" },
        { "containsKey without case folding", ba, "contains_key", { P(S("A")) }, "boolean:false" },
        { "containsKey without argument", ba, "containskey", {}, "boolean:false" },
        { "findIndex in key order", ba, "findindex", { P(S("b")) }, "[integer:2]" },
        { "findIndex missing key", ba, "find_index", { P(S("z")) }, "[]" },
        { "first of a pair", pair(I(1), I(2)), "first", {}, "integer:1" },
        { "first falls back to name", named, "first", {}, "'k'" },
        { "second falls back to value", named, "second", {}, "integer:5" },
        { "value of a pair is its second", M({ { "first", I(1) }, { "second", I(2) } }), "value", {}, "integer:2" },
        { "name falls back to first", M({ { "first", I(1) } }), "name", {}, "integer:1" },
        { "name of a map with neither", M({}), "name", {}, "null" },
        { "groups", M({ { "key", S("g") }, { "count", I(3) } }), "group_count", {}, "integer:3" },
        { "missing group entry", M({}), "groupvalues", {}, "null" },
        { "name on void", Value(), "name", {}, "null" },
        { "first on null", Value::null(), "first", {}, "null" },
        { "join of bytes", Value::bytes(std::string("A\0\xff", 3)), "join", { P(S("-")) }, "'65-0-255'" },
        { "last of a map", ba, "last", {}, "error: last is not defined for map" },
        { "sum of a map", ba, "sum", {}, "error: sum is not defined for map" },
        { "keys of bytes", Value::bytes("x"), "keys", {}, "error: keys is not defined for bytes" },
        { "second of a tag", Value::tag("ab"), "second", {}, "error: second is not defined for tag" },
        { "keys of a tag", Value::tag("ab"), "keys", {}, "[integer:1 integer:2]" },
    });
}

TEST_F(CollectionMembers, FindMatchesNameEntriesByText)
{
    // The integer 1 and the string '1' stand side by side to show that equality keeps the kinds
    // apart: findindex with '1' answers position 4, not 3. The two maps are matched by the text of
    // their name or first entry.
    Value items = A({ M({ { "name", S("a") } }), M({ { "first", S("b") } }), I(1), S("1") });
    run({
        { "a map's name entry", items, "find", { P(S("a")) }, "[{name:'a'}]" },
        { "equality or a name entry's text", items, "find", { P(I(1)) }, "[integer:1]" },
        { "findIndex of a first entry", items, "findindex", { P(S("b")) }, "[integer:2]" },
        { "findIndex by equality", items, "findindex", { P(S("1")) }, "[integer:4]" },
        { "find without argument", items, "find", {}, "[]" },
    });
}

TEST_F(CollectionMembers, StoresIntoMaps)
{
    Value empty = M({});
    Value one = M({ { "a", I(1) } });
    // The shape of the arguments decides what insert stores in a map: a pair supplies key and
    // value, two values are key and value, and a lone key gets null. The keywords a=1 and a=2
    // around a positional value leave {a:2}. merge and insertfrom walk their arguments in turn,
    // let later keys replace earlier ones, and skip values that carry no key.
    run({
        { "set with only a key stores null", empty, "set", { P(S("k")) }, "{k:null}" },
        { "set without a key", empty, "with", {}, "error: set requires a key" },
        { "set replaces", one, "set", { P(S("a")), P(I(9)) }, "{a:integer:9}" },
        { "insert a pair", empty, "insert", { P(pair(S("k"), I(1))) }, "{k:integer:1}" },
        { "insert a name/value map", empty, "push",
            { P(M({ { "name", S("n") }, { "value", I(2) } })) }, "{n:integer:2}" },
        { "insert key and value", empty, "append", { P(S("k")), P(I(1)) }, "{k:integer:1}" },
        { "insert only a key", empty, "insert", { P(S("k")) }, "{k:null}" },
        { "keyword arguments only, the last one wins", empty, "insert",
            { K("a", I(1)), P(S("ignored")), K("a", I(2)) }, "{a:integer:2}" },
        { "insert nothing", one, "insert", {}, "{a:integer:1}" },
        { "merge maps and keywords", one, "merge",
            { P(M({ { "a", I(5) }, { "b", I(6) } })), K("c", I(7)), P(I(5)) }, "{a:integer:5 b:integer:6 c:integer:7}" },
        { "merge an unnamed value", one, "merge", { P(I(5)) }, "{a:integer:1}" },
        { "insertFrom the pairs of an array", empty, "insertfrom",
            { P(A({ pair(S("x"), I(1)), I(7), pair(S("x"), I(2)) })) }, "{x:integer:2}" },
        // A pair is a map, so its four entries are stored, not its one entry.
        { "insertFrom a map, a keyword and a pair", empty, "insert_from",
            { P(M({ { "m", I(1) } })), K("k", I(2)), P(pair(S("p"), I(3))), P(I(4)) },
            "{first:'p' k:integer:2 m:integer:1 name:'p' second:integer:3 value:integer:3}" },
        { "insertFirst is for arrays", empty, "unshift", { P(I(1)) }, "error: insertFirst is not defined for map" },
    });
}

TEST_F(CollectionMembers, InsertsIntoArrays)
{
    // Two positional values become one pair, but once a keyword is present each argument is stored
    // on its own, the keyword as a pair. merge stores the keyword's bare value instead.
    // insertfirst keeps argument order in front of the old items, so x=1 and 2 before [9] give the
    // pair, 2, 9.
    run({
        { "no argument appends null", A({}), "insert", {}, "[null]" },
        { "two values append one pair", A({}), "insert", { P(S("a")), P(S("b")) },
            "[{first:'a' name:'a' second:'b' value:'b'}]" },
        { "a third value is ignored", A({}), "push", { P(I(1)), P(I(2)), P(I(3)) },
            "[{first:integer:1 name:integer:1 second:integer:2 value:integer:2}]" },
        { "a keyword makes every argument its own value", A({}), "insert", { K("a", I(1)), P(I(2)) },
            "[{first:'a' name:'a' second:integer:1 value:integer:1} integer:2]" },
        { "insertFrom arrays and maps", A({ I(1), I(2) }), "insertfrom",
            { P(A({ I(3), I(4) })), P(M({ { "k", S("v") } })) },
            "[integer:1 integer:2 integer:3 integer:4 {first:'k' name:'k' second:'v' value:'v'}]" },
        { "insertFrom a collection object's items", A({}), "insertfrom",
            { P(Value::object(ObjectValue::make("Queue", {}, {}, { { "__values", A({ I(5), I(6) }) } }))) },
            "[integer:5 integer:6]" },
        { "insertFrom a named value", A({}), "insertfrom", { K("n", I(1)) },
            "[{first:'n' name:'n' second:integer:1 value:integer:1}]" },
        { "merge does not pair keywords", A({}), "merge", { K("n", I(1)), P(A({ I(2) })) }, "[integer:1 integer:2]" },
        { "prepend keeps the order of its values", A({ I(9) }), "insertfirst", { K("x", I(1)), P(I(2)) },
            "[{first:'x' name:'x' second:integer:1 value:integer:1} integer:2 integer:9]" },
    });
}

TEST_F(CollectionMembers, RemovesFromMapsAndArrays)
{
    // A and a are separate keys, which exposes the rule of removeall on a map: it drops the given
    // text and its lower case. So 'A' removes both, while 'a' removes only a.
    Value map = M({ { "A", I(1) }, { "a", I(2) }, { "b", I(3) } });
    // In an array the key of a pair matches regardless of case, so 'k' removes the pair keyed 'K';
    // the map rule would have kept it.
    Value pairs = A({ pair(S("K"), I(1)), pair(S("x"), I(2)) });
    run({
        { "remove answers the value", M({ { "a", I(1) } }), "remove", { P(S("a")) }, "integer:1" },
        { "remove of a missing key", M({ { "a", I(1) } }), "delete", { P(S("b")) }, "null" },
        { "removeAll drops the text and its lower case", map, "removeall", { P(S("A")) }, "{b:integer:3}" },
        { "removeAll of a lower-case text keeps the capital", map, "removeall", { P(S("a")) },
            "{A:integer:1 b:integer:3}" },
        { "clear empties a map", map, "clear", {}, "{}" },
        { "removeAll matches a pair by its key", pairs, "removeall", { P(S("k")) },
            "[{first:'x' name:'x' second:integer:2 value:integer:2}]" },
        { "pop of a map", map, "pop", {}, "error: pop is not defined for map" },
        { "shift of an empty array", A({}), "shift", {}, "null" },
        { "remove from void", Value(), "remove", {}, "error: remove is not defined for void" },
    });
}

TEST_F(CollectionMembers, ObjectsChangeThroughEveryHandle)
{
    Value object = Value::object(ObjectValue::make("thing"));
    // Copying the value copies a handle, not the entries, so both names read and write the same
    // object.
    Value other_handle = object;
    EXPECT_EQ(call(object, "set", { P(S("a")), P(I(1)) }), "object:thing");
    EXPECT_EQ(call(object, "insert", { K("b", I(2)), P(S("ignored")) }), "object:thing");
    EXPECT_EQ(call(object, "merge", { P(M({ { "c", I(3) } })) }), "object:thing");
    EXPECT_EQ(call(other_handle, "keys", {}), "['a' 'b' 'c']");
    EXPECT_EQ(call(other_handle, "get", { P(S("b")) }), "integer:2");
    EXPECT_EQ(call(other_handle, "haskey", { P(S("c")) }), "boolean:true");
    EXPECT_EQ(call(other_handle, "remove", { P(S("a")) }), "integer:1");
    // 'B' removes the key b through its lower case. The entry a went with the call before, so c =
    // 3 is all that is left for values.
    EXPECT_EQ(call(other_handle, "removeall", { P(S("B")) }), "object:thing");
    EXPECT_EQ(call(object, "values", {}), "[integer:3]");
    EXPECT_EQ(call(object, "first", {}), "error: first is not defined for object");
    EXPECT_EQ(call(object, "set", {}), "error: set requires a key");
    // The insertfrom check further down relies on this clear; otherwise c would show up beside x
    // and y.
    EXPECT_EQ(call(object, "clear", {}), "object:thing");
    EXPECT_EQ(call(other_handle, "eachpair", {}), "[]");

    Value source = Value::object(ObjectValue::make("source", {}, {}, { { "x", I(7) } }));
    EXPECT_EQ(call(object, "insertfrom", { P(source), P(A({ pair(S("y"), I(8)) })) }), "object:thing");
    EXPECT_EQ(call(object, "each_pair", {}),
        "[{first:'x' name:'x' second:integer:7 value:integer:7} {first:'y' name:'y' second:integer:8 value:integer:8}]");
}

TEST_F(CollectionMembers, AnswersOnlyItsNamesAndLeavesEarlierFamiliesTheirs)
{
    struct Probe {
        Value receiver;
        std::string_view name;
        bool applies;
    };
    // Whether a name is claimed depends on the receiver's kind: removeall applies to an array but
    // not to a string or a tag, while clear does apply to a string. Similar spellings such as
    // contains_keys are refused.
    Probe const probes[] = {
        { A({}), "containskey", true },
        { A({}), "contains_keys", false },
        { A({}), "size", false },
        { A({}), "removeall", true },
        { S("ab"), "removeall", false },
        { Value::tag("ab"), "removeall", false },
        { S("ab"), "clear", true },
        { Value::bytes("ab"), "find", false },
        { Value::bytes("ab"), "delete", false },
        { Value::bytes("ab"), "join", true },
        { Value::date({}), "get", false },
        { Value::date({}), "clear", false },
        { Value::date({}), "difference", false },
        { Value::date({}), "without", true },
        { Value::date({}), "second", true },
    };
    for (auto const& probe : probes)
        EXPECT_EQ(collection_member_builtin_applies(probe.receiver, probe.name), probe.applies)
            << probe.receiver.type_name() << "->" << probe.name;
}

// The set members index values by hash; they must answer what the plain quadratic definition
// answers, for values whose equality crosses kinds and nests.
TEST_F(CollectionMembers, SetMembersAgreeWithTheQuadraticDefinition)
{
    // The fixed seed gives the same lists on each run, so the round number printed on a failure is
    // enough to reproduce it.
    std::mt19937 random(7);
    // The pool mixes values that look alike across kinds, arrays nested four deep that differ only
    // at the core, and 2 to the power 200, which exceeds i128. An index must hash two values alike
    // whenever structurally_equal calls them equal, or it would miss a match that this scan finds.
    Value const pool[] = { I(0), I(1), Value::decimal(0.0), Value::decimal(-0.0), Value::decimal(1.0),
        Value::decimal(std::nan("")), S("1"), Value::tag("1"), Value::bytes("1"), S(""), Value::null(), Value(),
        Value::boolean(true), A({ I(1) }), A({ S("1") }), A({ A({ A({ A({ I(1) }) }) }) }),
        A({ A({ A({ A({ I(2) }) }) }) }), M({ { "a", I(1) } }), M({ { "a", Value::decimal(1.0) } }),
        Value::integer(BigInt::from_i128(i128(1) << 100) * BigInt::from_i128(i128(1) << 100)) };
    auto list = [&](size_t n) {
        ValueList items;
        for (size_t i = 0; i < n; ++i)
            items.push_back(pool[random() % std::size(pool)]);
        return items;
    };
    auto contains = [](ValueList const& items, Value const& value) {
        return std::any_of(items.begin(), items.end(), [&](Value const& item) { return structurally_equal(item, value); });
    };
    for (int round = 0; round < 50; ++round) {
        // Lengths run from 0 to 29, so empty lists are possible, and a list longer than the
        // 20-value pool must contain repeats.
        ValueList left = list(random() % 30), right = list(random() % 30);
        // The union keeps left whole and adds each new right value once, the intersection lists a
        // common value once, and the difference keeps left's repeats. For left [1 1 0] and right
        // [0 0] that gives [1 1 0], [0] and [1 1].
        ValueList expected_union = left, expected_common, expected_rest;
        for (auto const& value : right) {
            if (!contains(expected_union, value))
                expected_union.push_back(value);
        }
        for (auto const& value : left) {
            // The value kept is the one from left. Because show prints kinds, an answer that took
            // an equal value of another kind from right would fail.
            if (contains(right, value) && !contains(expected_common, value))
                expected_common.push_back(value);
            if (!contains(right, value))
                expected_rest.push_back(value);
        }
        std::vector<EvaluatedArg> args { P(A(right)) };
        EXPECT_EQ(call(A(left), "union", args), show(A(expected_union))) << round;
        EXPECT_EQ(call(A(left), "intersection", args), show(A(expected_common))) << round;
        EXPECT_EQ(call(A(left), "difference", args), show(A(expected_rest))) << round;
    }
}

TEST_F(CollectionMembers, SetMembersIterateEveryIterableKind)
{
    // A collection object carries its items as an array under __values. The set object below has
    // no such entry and counts as empty.
    Value queue = Value::object(ObjectValue::make("QUEUE", {}, {}, { { "__values", A({ I(2), I(3) }) } }));
    // The receiver is walked even without arguments, so a map comes back as an array of pairs and
    // a date fails. A null receiver counts as empty, and bytes yield their numbers, 65 and 66 for
    // AB.
    run({
        { "a map gives pairs", M({ { "a", I(1) } }), "union", {},
            "[{first:'a' name:'a' second:integer:1 value:integer:1}]" },
        { "an argument that is no sequence", Value::bytes("AB"), "union", { P(I(66)) }, "error: integer is not iterable" },
        { "bytes and a collection object", Value::bytes("AB"), "union", { P(queue) },
            "[integer:65 integer:66 integer:2 integer:3]" },
        { "a collection object without items", A({ I(1) }), "intersect",
            { P(Value::object(ObjectValue::make("set"))) }, "[]" },
        { "null receiver", Value::null(), "union", { P(A({ I(1) })) }, "[integer:1]" },
        { "a date cannot be iterated", Value::date({}), "union", {}, "error: date is not iterable" },
    });
}

}
