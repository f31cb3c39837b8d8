/*
 * Checks the value helpers behind sets, lists, queues and stacks, and those that treat maps as key
 * and value pairs. Collections are objects whose items sit in the "__values" field; the tests
 * build them with collection_object, change them through collection_object_mutate and read that
 * field back. Expected results come from simpler models, a linear scan for sets and a deque for
 * the two-ended kinds. Values are compared as text from show, which names the kind as well as the
 * content.
 */
#include "value_items.h"

#include "eval.h"
#include "value_test_support.h"

#include <deque>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

using namespace testing_support;

namespace {

using testing_support::show;

// The field is dereferenced without a check, so this only suits objects that carry "__values".
ValueList items_of(Value const& object) { return object.object().get_field("__values")->array_items(); }

Value map_of(std::initializer_list<std::pair<std::string, Value>> entries)
{
    ValueMap map;
    for (auto const& [key, value] : entries)
        map.emplace(key, value);
    return Value::map(std::move(map));
}

// The digits must parse, as the result is dereferenced at once.
Value big(std::string_view digits) { return Value::integer(*BigInt::parse(digits)); }

}

TEST(ValueHash, EqualValuesHashAlike)
{
    Value nested = A({ A({ A({ A({ A({ I(1) }) }) }) }) });
    struct Case {
        Value a;
        Value b;
    };
    // Integers held as i128 and as BigInt are equal and must hash alike. 2^127 is one above the
    // i128 maximum, so it exists only as a BigInt. The two zeros compare equal although their bits
    // differ, which a hash over raw bits would miss.
    Case const cases[] = {
        { I(7), Value::integer(BigInt::from_i128(7)) },
        { big("170141183460469231731687303715884105728"), big("170141183460469231731687303715884105728") },
        { Value::decimal(0.0), Value::decimal(-0.0) },
        { S("ab"), S("ab") },
        { A({ I(1), S("x") }), A({ Value::integer(BigInt::from_i128(1)), S("x") }) },
        { map_of({ { "k", A({ I(2) }) } }), map_of({ { "k", A({ I(2) }) } }) },
        { nested, A({ A({ A({ A({ A({ I(1) }) }) }) }) }) },
    };
    for (auto const& c : cases) {
        // The hash comparison means something only for equal values, so a row that breaks this
        // premise stops the test.
        ASSERT_TRUE(structurally_equal(c.a, c.b)) << show(c.a);
        EXPECT_EQ(value_hash(c.a), value_hash(c.b)) << show(c.a);
    }
}

TEST(CollectionObject, SetKeepsTheFirstOfEqualItemsInOrder)
{
    Value set = collection_object("Set", { I(1), I(2), I(1), I(3), I(2) });
    EXPECT_EQ(set.object().type_name(), "Set");
    EXPECT_EQ(show(A(items_of(set))), "[integer:1,integer:2,integer:3,]");

    // Kinds that structural equality keeps apart stay apart; both integer kinds do not.
    Value mixed = collection_object("set", { I(1), S("1"), Value::decimal(1.0), Value::integer(BigInt::from_i128(1)),
        Value::decimal(0.0), Value::decimal(-0.0), Value::null(), Value(), A({}), A({}) });
    EXPECT_EQ(show(A(items_of(mixed))), "[integer:1,string:1,decimal:1,decimal:0,null:,void:,[],]");

    Value list = collection_object("list", { I(1), I(1) });
    EXPECT_EQ(items_of(list).size(), 2u);
}

TEST(CollectionObject, SetBuildingAgreesWithTheScan)
{
    // Many repeats, and none at all: the index outgrows its first size while the set is built.
    struct Mix {
        int count;
        int distinct;
    };
    for (Mix mix : { Mix { 3000, 500 }, Mix { 3000, 1 << 30 } }) {
        std::mt19937 random(7);
        ValueList items;
        for (int i = 0; i < mix.count; ++i) {
            int n = int(random() % unsigned(mix.distinct));
            // The remainder by 3 picks the kind: 6 becomes the text "6", 7 stays an integer, and 8
            // becomes an array holding 8 % 7 = 1. Arrays therefore have at most seven different
            // values, whatever the mix.
            items.push_back(n % 3 == 0 ? S(std::to_string(n)) : n % 3 == 1 ? I(n) : A({ I(n % 7) }));
        }
        // push_unique_value builds the expected list independently of the set's constructor, in
        // the same order of first appearance.
        ValueList expected;
        for (auto const& item : items)
            push_unique_value(expected, item);
        Value set = collection_object("set", items);
        EXPECT_TRUE(structurally_equal(A(items_of(set)), A(expected))) << mix.distinct;

        // Inserting afterwards reads the index the constructor left.
        ObjectValue object = set.object();
        // The range mixes integers the set may already hold with negative ones it can't, so both
        // outcomes of an insert occur.
        for (int n = -1000; n < 1000; ++n) {
            MUST(collection_object_mutate(object, "insert", "set", args({ I(n) })));
            push_unique_value(expected, I(n));
        }
        EXPECT_TRUE(structurally_equal(A(items_of(set)), A(expected))) << mix.distinct;
    }
}

TEST(CollectionObject, SetInsertionStaysUniqueAfterOtherWrites)
{
    Value set = collection_object("set", { I(1), I(2) });
    ObjectValue object = set.object();
    MUST(collection_object_mutate(object, "insert", "set", args({ I(2) })));
    // Removing 1 moves 2 to the front. The next insert of 2 must still find it, and 1 must be
    // accepted again and go to the end.
    MUST(collection_object_mutate(object, "remove", "set", args({ I(1) })));
    MUST(collection_object_mutate(object, "insert", "set", args({ I(2) })));
    MUST(collection_object_mutate(object, "insert", "set", args({ I(1) })));
    EXPECT_EQ(show(A(items_of(set))), "[integer:2,integer:1,]");

    // A copy of the items taken meanwhile keeps what it saw.
    Value copy = *object.get_field("__values");
    MUST(collection_object_mutate(object, "insert", "set", args({ I(3) })));
    MUST(collection_object_mutate(object, "insert", "set", args({ I(3) })));
    EXPECT_EQ(show(copy), "[integer:2,integer:1,]");
    EXPECT_EQ(show(A(items_of(set))), "[integer:2,integer:1,integer:3,]");

    // Replacing the whole field bypasses the mutator, so nothing remembered about the old items
    // may be used. The 5 must be found as a duplicate, and 2, which only the old list held, must
    // be added.
    object.insert_field("__values", A({ I(5) }));
    MUST(collection_object_mutate(object, "insert", "set", args({ I(5) })));
    MUST(collection_object_mutate(object, "insert", "set", args({ I(2) })));
    EXPECT_EQ(show(A(items_of(set))), "[integer:5,integer:2,]");
}

// Random work at both ends against a deque, reading the items in between the way the
// renderer does (closing the front gap) and the way members do (leaving it open).
TEST(CollectionObject, QueueAndStackEndsMatchADeque)
{
    for (std::string_view type : { "queue", "stack" }) {
        // The fixed seed gives the same steps in each run, so a reported step number can be
        // reproduced.
        std::mt19937 random(11);
        Value collection = collection_object(std::string(type), {});
        ObjectValue object = collection.object();
        std::deque<i128> model;
        i128 next = 0;
        for (int step = 0; step < 4000; ++step) {
            // Of ten outcomes five insert, three shift, one pops and one removes, so the
            // collection tends to stay near empty and the empty case comes up too.
            unsigned op = random() % 10;
            // "size" is only a local label here: the call below sends it as "remove" without an
            // argument.
            std::string_view member = op < 5 ? "insert" : op < 8 ? "shift" : op < 9 ? "pop" : "size";
            auto answer = MUST(collection_object_mutate(object, member == "size" ? "remove" : member, type,
                args(member == "insert" ? ValueList { I(next) } : ValueList {})));
            if (member == "insert") {
                // A stack inserts at the front and a queue at the back, so shift gives the newest
                // item of a stack and the oldest of a queue.
                type == "stack" ? model.push_front(next) : model.push_back(next);
                ++next;
            } else if (member == "pop" || member == "size") {
                bool front = member == "size";  // remove without argument takes the front of both
                // The expected answer is read before the model is popped. An empty collection
                // answers null.
                Value expected = model.empty() ? Value::null() : I(front ? model.front() : model.back());
                if (!model.empty())
                    front ? model.pop_front() : model.pop_back();
                ASSERT_EQ(show(*answer), show(expected)) << type << " step " << step;
            } else {
                Value expected = model.empty() ? Value::null() : I(model.front());
                if (!model.empty())
                    model.pop_front();
                ASSERT_EQ(show(*answer), show(expected)) << type << " step " << step;
            }
            ASSERT_EQ(collection_object_item_count(object), model.size());
            if (step % 97 == 0 || step % 13 == 0) {
                // Multiples of 97 read the items as a list, the remaining multiples of 13 through
                // a view, so later steps run after both ways of reading.
                auto items = step % 97 == 0 ? items_of(collection) : [&] {
                    auto view = object.get_field("__values")->array_view();
                    return ValueList(view.begin(), view.end());
                }();
                ASSERT_EQ(items.size(), model.size());
                for (size_t i = 0; i < items.size(); ++i)
                    ASSERT_EQ(show(items[i]), show(I(model[i]))) << type << " step " << step;
            }
        }
    }
}

TEST(CollectionObject, PartsNameOnlyCollections)
{
    // The type comes back in lower case however the object was named.
    auto parts = collection_object_parts(collection_object("QUEUE", { I(1) }));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->type, "queue");
    EXPECT_EQ(show(A(parts->items)), "[integer:1,]");
    EXPECT_FALSE(collection_object_parts(Value::object(ObjectValue::make("map"))));
    EXPECT_FALSE(collection_object_parts(Value::object(ObjectValue::make("sequence"))));
    EXPECT_FALSE(collection_object_parts(A({ I(1) })));
    // A collection object without the "__values" field still counts, with no items.
    auto bare = collection_object_parts(Value::object(ObjectValue::make("stack")));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->items.empty());
}

TEST(Pairs, PairLikeMapsAndTheirEntries)
{
    struct Case {
        Value value;
        bool pair_like;
        std::string entry;
    };
    // A map is pair-like when it has both first and second or both name and value; one key from
    // each spelling is not enough. If both spellings occur, name supplies the key, and a missing
    // value is taken from second.
    Case const cases[] = {
        { pair_value(I(1), I(2)), true, "1 integer:2" },
        { map_of({ { "first", I(1) }, { "value", I(2) } }), false, "none" },
        { map_of({ { "name", S("n") }, { "second", I(2) } }), false, "none" },
        { map_of({ { "name", S("n") }, { "value", Value() } }), true, "n void:" },
        { map_of({ { "first", I(1) }, { "second", I(2) }, { "name", S("k") } }), true, "k integer:2" },
        { A({ I(1), I(2) }), false, "none" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_pair_value(c.value), c.pair_like) << show(c.value);
        auto entry = pair_entry(c.value);
        EXPECT_EQ(entry ? entry->first + " " + show(entry->second) : "none", c.entry) << show(c.value);
    }
    // A new pair carries both spellings, so readers of either find their keys.
    EXPECT_EQ(show(pair_value(I(1), I(2))), "{first=integer:1,name=integer:1,second=integer:2,value=integer:2,}");
    EXPECT_EQ(show(pairs_from_map(map_of({ { "b", I(2) }, { "a", I(1) } }).map_entries())),
        "[{first=string:a,name=string:a,second=integer:1,value=integer:1,},"
        "{first=string:b,name=string:b,second=integer:2,value=integer:2,},]");
}

TEST(Pairs, DestructuringLoopKeysAndSpreading)
{
    struct Case {
        Value value;
        std::string first;
        std::string second;
    };
    // Position 0 takes the key side and 1 the value side, and here name with second is enough
    // although it is not pair-like. A plain value answers only at 0, and everything beyond gives
    // null.
    Case const cases[] = {
        { A({ I(1) }), "integer:1", "null:" },
        { I(7), "integer:7", "null:" },
        { map_of({ { "name", S("n") }, { "second", I(2) } }), "string:n", "integer:2" },
        { map_of({ { "x", I(1) } }), "null:", "null:" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(show(destructure_assignment_value(c.value, 0)), c.first) << show(c.value);
        EXPECT_EQ(show(destructure_assignment_value(c.value, 1)), c.second) << show(c.value);
        EXPECT_EQ(show(destructure_assignment_value(c.value, 2)), "null:") << show(c.value);
    }

    auto [key, value] = loop_key_value_for_iterated_value(pair_value(S("k"), I(3)));
    EXPECT_EQ(show(key) + " " + show(value), "string:k integer:3");
    Value plain = map_of({ { "x", I(1) } });
    // A value that is no pair is handed over whole, with void as its key.
    auto [plain_key, plain_value] = loop_key_value_for_iterated_value(plain);
    EXPECT_EQ(show(plain_key) + " " + show(plain_value), "void: {x=integer:1,}");

    struct Spread {
        std::string key;
        std::string name;  // empty: passed whole, unnamed
    };
    // A key becomes an argument name only if it starts with an ASCII letter or underscore and goes
    // on with letters, digits, underscores or dots. It is lowercased, so "Max_Size.2" becomes
    // "max_size.2".
    Spread const spreads[] = {
        { "limit", "limit" }, { "Max_Size.2", "max_size.2" }, { "_x", "_x" }, { "1st", "" }, { "a-b", "" },
        { "caf\xC3\xA9", "" }, { "", "" },
    };
    for (auto const& s : spreads) {
        auto arg = spread_value_to_arg(pair_value(S(s.key), I(10)));
        EXPECT_EQ(arg.name.value_or(""), s.name) << s.key;
        // A named argument carries just the 10; an unnamed one keeps the whole pair, so its value
        // is still a map.
        EXPECT_EQ(arg.value.is(ValueKind::Map), s.name.empty()) << s.key;
    }
    EXPECT_FALSE(spread_value_to_arg(I(3)).name);

    EXPECT_TRUE(parent_array_method_mutates("insertFirst"));
    EXPECT_TRUE(parent_array_method_mutates("push"));
    EXPECT_FALSE(parent_array_method_mutates("insertlast"));
    EXPECT_FALSE(parent_array_method_mutates("get"));
}

}
