/*
 * Exercises the member calls on collection objects, whose items sit in an array under the
 * "__values" field. Most tests build an object with collection(), wrap arguments with args(), call
 * the reading or the mutating entry point and compare the answer as text made by show(). A
 * mutation changes the shared object itself, so the tests read the items back afterwards with
 * items_of() to see the effect. Positions given as member arguments count from 1, while the C++
 * item accessors count from 0. The last tests cover pairs and the list helpers directly.
 */
#include "value_items.h"

#include "eval.h"
#include "value_test_support.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

using namespace testing_support;

namespace {

using testing_support::show;

ObjectValue collection(std::string type, ValueList items)
{
    auto object = ObjectValue::make(std::move(type));
    object.insert_field("__values", A(std::move(items)));
    return object;
}

// The field must exist and hold an array, since the result is used unchecked. The list is returned
// by value, so later changes to the object do not show in it.
ValueList items_of(ObjectValue const& object) { return object.get_field("__values")->array_items(); }

// An empty optional means the member name was not recognised, which differs from a recognised
// member that answers null and shows as "null:". The using-declaration above is needed because the
// overloads here would otherwise hide the one for a plain Value.
std::string show(std::optional<Value> const& value) { return value ? show(*value) : "not handled"; }

// Folds the three outcomes into one string, so a table can expect an error, an unhandled name or a
// value in the same column.
std::string show(Result<std::optional<Value>> const& result)
{
    return result.is_error() ? "error " + std::string(result.error().message()) : show(result.value());
}

Value pair(Value first, Value second) { return pair_value(std::move(first), std::move(second)); }

}

TEST(CollectionItems, ReadOnlyMembersOfAnArrayObject)
{
    auto object = collection("Array", { I(10), I(20), I(30) });
    struct Case {
        std::string_view member;
        ValueList arguments;
        std::string expected;
    };
    // Positions below 1 read the first item, so 0 and -7 both give 10, while 4 is past the end and
    // gives null. A decimal loses its fraction (2.9 reads item 2) and numeric text is converted,
    // but "x" gives null. Searches do not convert: the text "20" does not match the integer 20.
    // The second argument of a search is where it starts, so looking for 20 from 3 answers 0,
    // meaning not found. Names are case-sensitive, and a mutator such as "pop" is not handled
    // here.
    Case const cases[] = {
        { "get", { I(0) }, "integer:10" },
        { "get", { I(1) }, "integer:10" },
        { "get", { S("1") }, "integer:10" },
        { "get", { I(-7) }, "integer:10" },
        { "at", { I(3) }, "integer:30" },
        { "get", { Value::decimal(2.9) }, "integer:20" },
        { "get", { I(4) }, "null:" },
        { "get", { S("x") }, "null:" },
        { "get", {}, "null:" },
        { "size", {}, "integer:3" },
        { "length", { I(99) }, "integer:3" },
        { "count", {}, "integer:3" },
        { "count", { I(20) }, "integer:1" },
        { "count", { S("20") }, "integer:0" },
        { "contains", { I(30) }, "boolean:true" },
        { "contains", { Value::decimal(30.0) }, "boolean:false" },
        { "contains", {}, "boolean:false" },
        { "find", { I(10) }, "[integer:10,]" },
        { "find", {}, "[]" },
        { "join", {}, "string:102030" },
        { "join", { I(5) }, "string:10520530" },
        { "join", { Value::null() }, "string:102030" },
        { "indexof", { I(20) }, "integer:2" },
        { "indexof", { I(20), I(3) }, "integer:0" },
        { "position", { I(30), S("2") }, "integer:3" },
        { "findposition", { I(10), I(-4) }, "integer:1" },
        { "indexof", { I(10), I(99) }, "integer:0" },
        { "indexof", {}, "integer:0" },
        { "sort", {}, "not handled" },
        { "Get", { I(1) }, "not handled" },
        { "pop", {}, "not handled" },
    };
    for (auto const& c : cases) {
        auto list = args(c.arguments);
        EXPECT_EQ(show(collection_object_read_member(object, c.member, "array", list)), c.expected)
            << c.member << " " << show(A(c.arguments));
    }
    // One object serves all the rows, so an unchanged size also shows that "pop" was refused and
    // not carried out.
    EXPECT_EQ(items_of(object).size(), 3u);
}

TEST(CollectionItems, MapItemsMatchByTheirNameOrFirstEntry)
{
    ValueMap named_one { { "name", S("x") }, { "value", I(1) } };
    ValueMap first_only { { "first", S("y") }, { "second", I(2) } };
    ValueMap both { { "first", S("z") }, { "name", S("w") } };
    // The third map has both keys, and its "name" wins: "w" finds it and "z" does not. "x" is
    // counted twice, once for the first map's name and once for the plain string at the end. The
    // integer 1 finds nothing, because the "value" entry is not compared.
    auto object = collection("list", { Value::map(named_one), Value::map(first_only), Value::map(both), S("x") });
    struct Case {
        std::string_view member;
        Value sought;
        std::string expected;
    };
    Case const cases[] = {
        { "count", S("x"), "integer:2" },
        { "contains", S("y"), "boolean:true" },
        { "contains", Value::tag("y"), "boolean:true" },
        { "contains", S("z"), "boolean:false" },
        { "count", S("w"), "integer:1" },
        { "indexof", S("y"), "integer:2" },
        { "contains", I(1), "boolean:false" },
    };
    for (auto const& c : cases) {
        auto list = args({ c.sought });
        EXPECT_EQ(show(collection_object_read_member(object, c.member, "list", list)), c.expected) << c.member;
    }
    // The same matching rule called directly: a map matches by its name, while plain values must
    // agree in kind as well, so 5 and "5" differ.
    EXPECT_TRUE(array_value_matches(Value::map(named_one), S("x")));
    EXPECT_TRUE(array_value_matches(I(5), I(5)));
    EXPECT_FALSE(array_value_matches(I(5), S("5")));
}

TEST(CollectionItems, MissingOrForeignItemsCountAsEmpty)
{
    // One object lacks the field altogether and the other holds an integer where the array
    // belongs; both must behave like an empty collection.
    auto bare = ObjectValue::make("set");
    auto odd = ObjectValue::make("queue");
    odd.insert_field("__values", I(5));
    // The braces copy the handles, which still refer to the same objects, so the checks after the
    // loop see anything the loop changed.
    for (auto const& object : { bare, odd }) {
        auto none = args({});
        auto one = args({ I(1) });
        EXPECT_EQ(show(collection_object_read_member(object, "size", "set", none)), "integer:0");
        EXPECT_EQ(show(collection_object_read_member(object, "get", "set", one)), "null:");
        EXPECT_EQ(show(collection_object_read_member(object, "join", "set", none)), "string:");
        EXPECT_EQ(collection_object_item_count(object), 0u);
        EXPECT_EQ(show(collection_object_item_value(object, 0)), "null:");
        // Every mutator name, known or not, answers null and changes nothing.
        for (std::string_view member : { "push", "pop", "sort" })
            EXPECT_EQ(show(collection_object_mutate(object, member, "queue", one)), "null:") << member;
    }
    // Neither the reads nor the failed mutations may create the missing field or replace the
    // foreign value.
    EXPECT_FALSE(bare.contains_field("__values"));
    EXPECT_EQ(show(*odd.get_field("__values")), "integer:5");
}

TEST(CollectionItems, ElementQueries)
{
    auto object = collection("array", { I(0), S("a"), S("") });
    // These accessors take an index from 0. Integer 0 and empty text are falsy, and so is index 3,
    // which lies past the end of the three items.
    EXPECT_FALSE(collection_object_item_truthy(object, 0));
    EXPECT_TRUE(collection_object_item_truthy(object, 1));
    EXPECT_FALSE(collection_object_item_truthy(object, 2));
    EXPECT_FALSE(collection_object_item_truthy(object, 3));
    EXPECT_EQ(show(collection_object_item_value(object, 1)), "string:a");
    EXPECT_EQ(show(collection_object_item_value(object, 3)), "null:");
    EXPECT_EQ(collection_object_item_count(object), 3u);
}

TEST(CollectionItems, Insertion)
{
    struct Case {
        std::string_view type;
        ValueList before;
        std::string_view member;
        std::vector<EvaluatedArg> arguments;
        std::string after;
    };
    // One argument goes in as it is, even an array, and no argument inserts null. Several unnamed
    // arguments make one pair from the first two, so "c" is dropped. As soon as one is named, each
    // argument becomes its own item, the named ones as pairs of name and value. A set skips an
    // item it already holds, yet keeps integer 1 and decimal 1 apart. A stack inserts at the
    // front, but several arguments of one call keep their order.
    Case const cases[] = {
        { "array", { I(1) }, "push", args({ I(2) }), "[integer:1,integer:2,]" },
        { "list", {}, "insert", args({ A({ I(1), I(2) }) }), "[[integer:1,integer:2,],]" },
        { "queue", { I(1) }, "append", args({}), "[integer:1,null:,]" },
        { "array", {}, "push", args({ S("a"), S("b"), S("c") }), "[{first=string:a,name=string:a,second=string:b,value=string:b,},]" },
        { "array", {}, "push", { named("k", I(1)) }, "[{first=string:k,name=string:k,second=integer:1,value=integer:1,},]" },
        { "array", {}, "push", { { I(1), std::nullopt }, named("k", I(2)) },
            "[integer:1,{first=string:k,name=string:k,second=integer:2,value=integer:2,},]" },
        { "set", { S("a") }, "push", args({ S("a") }), "[string:a,]" },
        { "set", { I(1) }, "push", args({ Value::decimal(1.0) }), "[integer:1,decimal:1,]" },
        { "set", {}, "push", { named("k", I(1)), named("k", I(1)) }, "[{first=string:k,name=string:k,second=integer:1,value=integer:1,},]" },
        { "stack", { S("z") }, "push", args({ S("a") }), "[string:a,string:z,]" },
        { "stack", {}, "push", { named("a", I(1)), named("b", I(2)) },
            "[{first=string:a,name=string:a,second=integer:1,value=integer:1,},{first=string:b,name=string:b,second=integer:2,value=integer:2,},]" },
    };
    for (auto const& c : cases) {
        // Each row gets a fresh object, since the call changes it.
        auto object = collection(std::string(c.type), c.before);
        auto answer = collection_object_mutate(object, c.member, c.type, c.arguments);
        ASSERT_FALSE(answer.is_error()) << answer.error().message();
        ASSERT_TRUE(answer.value().has_value());
        // Insertion answers the collection itself, not a copy, so a further call on the answer
        // acts on the same items.
        EXPECT_TRUE(answer.value()->object().same_object(object));
        EXPECT_EQ(show(A(items_of(object))), c.after) << c.type << " " << c.member;
    }
}

TEST(CollectionItems, StaticArraysRefuseInsertion)
{
    auto object = collection("StaticArray", { I(1), I(2) });
    for (std::string_view member : { "push", "insert", "append" }) {
        auto answer = collection_object_mutate(object, member, "staticarray", args({ I(3) }));
        ASSERT_TRUE(answer.is_error());
        // The message says "insert" whichever of the three names was called, and it uses the type
        // name passed to the call, not the object's own "StaticArray".
        EXPECT_EQ(answer.error().message(), "insert is not defined for staticarray");
        EXPECT_FALSE(answer.error().code().has_value());
        EXPECT_FALSE(answer.error().has_position());
    }
    // The refusal covers insertion but not removal. Getting 1 here and [2] afterwards also shows
    // that the three refused calls left the items alone.
    EXPECT_EQ(show(collection_object_mutate(object, "remove", "staticarray", args({}))), "integer:1");
    EXPECT_EQ(show(A(items_of(object))), "[integer:2,]");
}

TEST(CollectionItems, Removal)
{
    struct Case {
        std::string_view type;
        std::string_view member;
        ValueList arguments;
        std::string answer;
        std::string after;
    };
    // Each item equals its position, so an answer shows directly which place it was taken from.
    ValueList const four { I(1), I(2), I(3), I(4) };
    // For an array, "remove" takes a position and a count, both 1 by default or when given as text
    // like "x". The count is cut to what is left: from position 4 a count of 5 takes just item 4.
    // A single taken item comes back bare, several come back as an array, and a count below 1 or a
    // position past the end answers null. Without arguments a list gives up its last item, while a
    // queue or stack gives up its first. A set removes by equal value, so the text "3" finds
    // nothing, and with no argument it removes nothing.
    Case const cases[] = {
        { "array", "pop", {}, "integer:4", "[integer:1,integer:2,integer:3,]" },
        { "stack", "removelast", {}, "integer:4", "[integer:1,integer:2,integer:3,]" },
        { "queue", "shift", {}, "integer:1", "[integer:2,integer:3,integer:4,]" },
        { "set", "remove_first", {}, "integer:1", "[integer:2,integer:3,integer:4,]" },
        { "array", "remove", { I(2), I(2) }, "[integer:2,integer:3,]", "[integer:1,integer:4,]" },
        { "array", "remove", { I(4), I(5) }, "integer:4", "[integer:1,integer:2,integer:3,]" },
        { "array", "delete", { I(2), I(99) }, "[integer:2,integer:3,integer:4,]", "[integer:1,]" },
        { "array", "remove", { I(9) }, "null:", "[integer:1,integer:2,integer:3,integer:4,]" },
        { "array", "remove", { I(1), I(0) }, "null:", "[integer:1,integer:2,integer:3,integer:4,]" },
        { "array", "remove", { I(1), I(-3) }, "null:", "[integer:1,integer:2,integer:3,integer:4,]" },
        { "array", "remove", { S("x"), S("x") }, "integer:1", "[integer:2,integer:3,integer:4,]" },
        { "array", "remove", {}, "integer:1", "[integer:2,integer:3,integer:4,]" },
        { "list", "remove", {}, "integer:4", "[integer:1,integer:2,integer:3,]" },
        { "list", "remove", { I(2) }, "integer:2", "[integer:1,integer:3,integer:4,]" },
        { "queue", "remove", {}, "integer:1", "[integer:2,integer:3,integer:4,]" },
        { "stack", "delete", {}, "integer:1", "[integer:2,integer:3,integer:4,]" },
        { "set", "remove", { I(3) }, "integer:3", "[integer:1,integer:2,integer:4,]" },
        { "set", "remove", { S("3") }, "null:", "[integer:1,integer:2,integer:3,integer:4,]" },
        { "set", "remove", {}, "null:", "[integer:1,integer:2,integer:3,integer:4,]" },
    };
    for (auto const& c : cases) {
        auto object = collection(std::string(c.type), four);
        auto list = args(c.arguments);
        EXPECT_EQ(show(collection_object_mutate(object, c.member, c.type, list)), c.answer)
            << c.type << " " << c.member << " " << show(A(c.arguments));
        EXPECT_EQ(show(A(items_of(object))), c.after) << c.type << " " << c.member;
    }

    // Taking from an empty collection is not an error; it answers null.
    auto empty = collection("array", {});
    for (std::string_view member : { "pop", "shift", "remove" })
        EXPECT_EQ(show(collection_object_mutate(empty, member, "array", args({}))), "null:") << member;
}

TEST(CollectionItems, StackTakesAtTheFrontAndPopsTheBack)
{
    auto stack = collection("stack", {});
    MUST(collection_object_mutate(stack, "push", "stack", args({ S("a") })));
    MUST(collection_object_mutate(stack, "push", "stack", args({ S("b") })));
    // The later push stands in front, so "b" comes before "a".
    EXPECT_EQ(show(A(items_of(stack))), "[string:b,string:a,]");
    // A second object with the same items lets both ways of taking start from the same state:
    // "pop" takes the back, which is the oldest item, and "remove" takes the front, which is the
    // newest.
    auto copy = collection("stack", items_of(stack));
    EXPECT_EQ(show(collection_object_mutate(stack, "pop", "stack", args({}))), "string:a");
    EXPECT_EQ(show(collection_object_mutate(copy, "remove", "stack", args({}))), "string:b");
}

TEST(CollectionItems, DiscardedResultsAnswerVoid)
{
    auto object = collection("array", { I(1) });
    // Discard changes the answer, not the work: the push still adds 2 and the pop takes it off
    // again, which leaves [1].
    EXPECT_EQ(show(collection_object_mutate(object, "push", "array", args({ I(2) }), ResultUse::Discard)), "void:");
    EXPECT_EQ(show(collection_object_mutate(object, "pop", "array", args({}), ResultUse::Discard)), "void:");
    EXPECT_EQ(show(A(items_of(object))), "[integer:1,]");
    // An unknown name must still be told apart from a call whose result was dropped, so it does
    // not answer void.
    EXPECT_EQ(show(collection_object_mutate(object, "sort", "array", args({}), ResultUse::Discard)), "not handled");
    // Errors come through even when the result is discarded. The refusal follows the type name
    // passed in, as the object itself was made as an "array".
    EXPECT_TRUE(collection_object_mutate(object, "push", "staticarray", args({ I(2) }), ResultUse::Discard).is_error());
}

TEST(CollectionItems, MutatorsWorkOnTheItemsInPlace)
{
    auto object = collection("array", { I(1), I(2) });
    // Gives the address of the item buffer, used here for comparison alone; the items are not read
    // through it.
    auto storage = [&] {
        return object.with_field("__values", [](Value const* items) { return items->array_items().data(); });
    };
    Value const* before = storage();
    MUST(collection_object_mutate(object, "pop", "array", args({})));
    // The same address after the pop means the list was changed where it stood, not copied and
    // stored back.
    EXPECT_EQ(storage(), before);

    // A copy taken before the change keeps the old items.
    Value copy = *object.get_field("__values");
    MUST(collection_object_mutate(object, "push", "array", args({ I(9) })));
    // The pop left [1]. The copy must stay at that while the object goes on to [1, 9], so working
    // in place must not reach a list someone else still holds.
    EXPECT_EQ(show(copy), "[integer:1,]");
    EXPECT_EQ(show(A(items_of(object))), "[integer:1,integer:9,]");
}

TEST(CollectionItems, ACollectionCanHoldItself)
{
    auto set = collection("set", {});
    // The argument refers to the very set it will be pushed into, so each call below compares the
    // set with itself.
    auto self = args({ Value::object(set) });
    // Equality of object items is identity, taken without the lock the mutator holds.
    MUST(collection_object_mutate(set, "push", "set", self));
    // The second push has to recognise the stored item as the same object, so the count stays at
    // 1.
    MUST(collection_object_mutate(set, "push", "set", self));
    EXPECT_EQ(collection_object_item_count(set), 1u);
    EXPECT_TRUE(collection_object_item_value(set, 0).object().same_object(set));
    auto found = collection_object_read_member(set, "contains", "set", self);
    EXPECT_EQ(show(found), "boolean:true");
    // Removal finds the item by identity too and hands it back, after which the set no longer
    // contains itself.
    EXPECT_TRUE(collection_object_mutate(set, "remove", "set", self).value()->object().same_object(set));
    EXPECT_EQ(collection_object_item_count(set), 0u);
}

TEST(CollectionItems, ConcurrentMutatorsKeepEveryItem)
{
    auto object = collection("queue", {});
    publish(Value::object(object));
    constexpr int per_thread = 2000;
    // The bases 0 and 2000 give the threads separate ranges, 0 to 1999 and 2000 to 3999.
    auto pusher = [&](int base) {
        for (int i = 0; i < per_thread; ++i)
            MUST(collection_object_mutate(object, "push", "queue", args({ I(base + i) }), ResultUse::Discard));
    };
    std::thread first(pusher, 0);
    std::thread second(pusher, per_thread);
    first.join();
    second.join();
    // An update lost between the threads would leave fewer than 4000. The order is not checked,
    // since it depends on how the threads interleave.
    EXPECT_EQ(collection_object_item_count(object), 2u * per_thread);
}

// A pair keeps its parts unexpanded until read as a map; every pair reader must answer for it
// what it answers for the same four entries built as a plain map.
TEST(CollectionItems, PairReadersAnswerAlikeForAnUnexpandedPairAndItsEntries)
{
    // The first parts include text, an integer, text with a space and an array, because readers
    // that need a name must treat odd keys alike in both forms.
    std::pair<Value, Value> const parts[] = {
        { Value::string("key"), I(1) },
        { I(12), Value::null() },
        { Value::string("a b"), A({ I(1) }) },
        { A({ I(2) }), Value::map({ { "x", I(3) } }) },
    };
    // Joins the answers of all the pair readers into one string, so a single comparison covers
    // them and a failure shows which one differs.
    auto readings = [](Value const& v) {
        std::string out = is_pair_value(v) ? "pair" : "no pair";
        auto entry = pair_entry(v);
        out += entry ? " entry " + entry->first + "=" + show(entry->second) : " no entry";
        // A pair has parts 0 and 1; position 2 checks that both forms also agree past the end.
        for (size_t position : { 0, 1, 2 })
            out += " part " + show(destructure_assignment_value(v, position));
        auto [key, item] = loop_key_value_for_iterated_value(v);
        out += " loop " + show(key) + " " + show(item);
        EvaluatedArg arg = spread_value_to_arg(v);
        // Without a name the argument is the pair itself, which show() would expand.
        out += arg.name ? " spread " + *arg.name + " " + show(arg.value) : " spread whole";
        return out;
    };
    for (auto const& [first, second] : parts) {
        Value unexpanded = pair(first, second);
        // The first part stands under both "first" and "name", the second under both "second" and
        // "value", as in the map a pair expands to.
        Value plain = Value::map({ { "first", first }, { "name", first }, { "second", second }, { "value", second } });
        // Without this check the comparison below could pass by comparing two plain maps.
        ASSERT_NE(unexpanded.unexpanded_pair(), nullptr);
        EXPECT_EQ(readings(unexpanded), readings(plain)) << show(plain);
        EXPECT_NE(unexpanded.unexpanded_pair(), nullptr) << "reading the parts expanded the pair";
        // This comes last because show() expands the pair, which would make the check before it
        // fail.
        EXPECT_EQ(show(unexpanded), show(plain));
    }
}

TEST(CollectionItems, ListHelpers)
{
    // Case does not matter, but the whole name must match: "sets" is refused although it begins
    // with "set".
    EXPECT_TRUE(is_collection_object_type("StaticArray"));
    EXPECT_TRUE(is_collection_object_type("SET"));
    EXPECT_FALSE(is_collection_object_type("map"));
    EXPECT_FALSE(is_collection_object_type("sets"));
    EXPECT_FALSE(is_collection_object_type("s\xC3\x89t"));

    // Each length and first letter picks one candidate; the rest of the name must match it.
    constexpr std::pair<std::string_view, std::string_view> types[] = {
        { "Queue", "queue" }, { "STACK", "stack" }, { "aRRay", "array" }, { "List", "list" },
        { "staticARRAY", "staticarray" }, { "set", "set" }, { "quack", "" }, { "stark", "" },
        { "apple", "" }, { "bet", "" }, { "lisp", "" }, { "staticarrax", "" }, { "Queu@", "" },
        { "queu\xC5", "" }, { "", "" }, { "queues", "" },
    };
    // An empty expected name means no type matched. "quack" has the length and first letter of
    // "queue" and fails on the rest. The byte C5 differs from an "E" (45) in its top bit alone, so
    // folding case must not mistake it for a letter.
    for (auto [name, expected] : types)
        EXPECT_EQ(collection_type_name(name), expected) << name;

    EXPECT_EQ(show(pair(I(1), I(2))), "{first=integer:1,name=integer:1,second=integer:2,value=integer:2,}");

    ValueList items { I(1), I(2), I(1) };
    // The answer counts from 1 and leaves 0 for not found. In [1, 2, 1] a search from 2 passes
    // over the first 1 and answers 3, and a start of 4 is past the end.
    EXPECT_EQ(array_find_position(items, I(1), 0), 1u);
    EXPECT_EQ(array_find_position(items, I(1), 2), 3u);
    EXPECT_EQ(array_find_position(items, I(1), 4), 0u);
    // Removes just the first match, so [1, 2, 1] becomes [2, 1].
    EXPECT_EQ(show(*remove_equal_value(items, I(1))), "integer:1");
    EXPECT_EQ(show(A(items)), "[integer:2,integer:1,]");
    // No match gives an empty optional, so a caller must check before using the result.
    EXPECT_FALSE(remove_equal_value(items, I(7)).has_value());
}

}
