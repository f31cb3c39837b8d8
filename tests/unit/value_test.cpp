/*
 * Exercises the dynamically typed value, the ordered map it carries and the object handle, mostly
 * by doing the same writes to the type under test and to a std::map model and then comparing the
 * two. Copy behaviour is probed through is_shared(), through pointers that must stay put, and by
 * writing one copy and reading the other. Tests that use several threads call publish() before
 * another thread gets a handle, count mismatches in an atomic, and assert on that counter after
 * joining. Random sequences start from a fixed seed, so a failure repeats. Loops over sizes cross
 * the points where a container changes its inner form, so a changed limit may call for changed
 * sizes here.
 */
#include "value.h"

#include "address_sanitizer.h"
#include "value_text_hash.h"
#include "value_words.h"

#include <atomic>
#include <chrono>
#include <array>
#include <functional>
#include <map>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#if TANVO_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace tanvo {

namespace {

// Starts at 1 and shifts it left in place by exponent bits; GMP lets the source and the
// destination be the same number. power_of_two(200) is past 128 bits, which makes it a handy
// sample of an integer that cannot be held as a small one.
BigInt power_of_two(unsigned exponent)
{
    BigInt n(1);
    mpz_mul_2exp(n.raw(), n.raw(), exponent);
    return n;
}

// Sets only the whole seconds and, when asked, the calendar parts; the last two members stay at
// their defaults. That lets the truth test build zero seconds plus one month, which must not count
// as empty.
Value duration_of(int64_t seconds, DurationParts parts = {})
{
    return Value::duration({ BigInt(seconds), parts, {}, {} });
}

// Builds an object with no traits and no parents. The type name and the fields are taken by value
// and moved on, so a caller that nests deeply can hand over a whole chain without copying it.
Value object_value(std::string type, ValueMap fields = {})
{
    return Value::object(ObjectValue::make(std::move(type), {}, {}, std::move(fields)));
}

}

// Walks one value of each listed kind. The two integer kinds, 5 and 2^200, must answer the same
// "integer", because the split between them is a matter of storage; kind_name is used in the
// failure message to tell them apart.
TEST(Value, TypeNames)
{
    struct Case {
        Value value;
        std::string_view type_name;
    };
    Case const cases[] = {
        { Value(), "void" },
        { Value::null(), "null" },
        { Value::boolean(true), "boolean" },
        { Value::small_integer(5), "integer" },
        { Value::integer(power_of_two(200)), "integer" },
        { Value::decimal(1.5), "decimal" },
        { Value::date({}), "date" },
        { duration_of(1), "duration" },
        { Value::string("s"), "string" },
        { Value::bytes("b"), "bytes" },
        { Value::tag("t"), "tag" },
        { Value::array(), "array" },
        { Value::map(), "map" },
        { object_value("Thing"), "object" },
        { Value::capture(1), "capture" },
        { Value::continuation(1), "continuation" },
        { Value::regexp(1), "regexp" },
        { Value::each_handler(1), "eacher_handler" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.value.type_name(), c.type_name) << kind_name(c.value.kind());
    EXPECT_EQ(kind_name(ValueKind::EachHandler), "EachHandler");
    // Pins the number itself: a kind slipped in ahead of this one would shift it. The table above
    // has eighteen rows of different kinds, which fits numbering from 0 to 17.
    EXPECT_EQ(static_cast<int>(ValueKind::EachHandler), 17);
}

// Numbers are false at zero, and NaN is false as well although it does not equal zero. Texts,
// arrays and maps go by their size alone: the string "0" is true, and so is an array whose one
// item is void. An object is true even without fields, and the handle kinds are true even for
// number 0.
TEST(Value, TruthTest)
{
    struct Case {
        Value value;
        bool truthy;
        char const* what;
    };
    Case const cases[] = {
        { Value(), false, "void" },
        { Value::null(), false, "null" },
        { Value::boolean(false), false, "false" },
        { Value::boolean(true), true, "true" },
        { Value::small_integer(0), false, "0" },
        { Value::small_integer(-1), true, "-1" },
        { Value::integer(power_of_two(200)), true, "2^200" },
        { Value::decimal(0.0), false, "0.0" },
        { Value::decimal(-0.0), false, "-0.0" },
        { Value::decimal(NAN), false, "NaN" },
        { Value::decimal(INFINITY), true, "inf" },
        { Value::decimal(0.5), true, "0.5" },
        { Value::date({ 0, DateTimeZone::utc(), {} }), true, "epoch date" },
        { duration_of(0), false, "zero duration" },
        { duration_of(0, { .months = 1 }), true, "one month of zero seconds" },
        { duration_of(-5), true, "-5 seconds" },
        { Value::string(""), false, "empty string" },
        { Value::string("0"), true, "string 0" },
        { Value::bytes(""), false, "empty bytes" },
        { Value::tag(""), false, "empty tag" },
        { Value::tag("t"), true, "tag" },
        { Value::array(), false, "empty array" },
        { Value::array({ Value() }), true, "array of void" },
        { Value::map(), false, "empty map" },
        { Value::map({ { "k", Value() } }), true, "map" },
        { object_value(""), true, "object without fields" },
        { Value::capture(0), true, "capture 0" },
        { Value::continuation(0), true, "continuation 0" },
        { Value::regexp(0), true, "regexp 0" },
        { Value::each_handler(0), true, "each handler 0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.value.is_truthy(), c.truthy) << c.what;
}

// A number belongs to the small kind exactly when it fits a signed 128-bit integer, so the range
// is lopsided: -2^127 is small while 2^127 is not. Each case is also turned back into a big
// integer, so a wrong choice of kind and a lost bit both show.
TEST(Value, IntegerKindFollowsTheSignedRange)
{
    BigInt limit = power_of_two(127);
    struct Case {
        BigInt number;
        ValueKind kind;
        char const* what;
    };
    Case const cases[] = {
        { BigInt(0), ValueKind::SmallInteger, "0" },
        { -BigInt(0), ValueKind::SmallInteger, "-0" },
        { limit - BigInt(1), ValueKind::SmallInteger, "2^127 - 1" },
        { limit, ValueKind::Integer, "2^127" },
        { -limit, ValueKind::SmallInteger, "-2^127" },
        { -limit - BigInt(1), ValueKind::Integer, "-2^127 - 1" },
        { power_of_two(128), ValueKind::Integer, "2^128" },
        { -power_of_two(128), ValueKind::Integer, "-2^128" },
    };
    for (auto const& c : cases) {
        Value value = integer_bigint(c.number);
        EXPECT_EQ(value.kind(), c.kind) << c.what;
        EXPECT_EQ(as_integer_bigint(value), c.number) << c.what;
    }
    // 2^127 does not fit i128, so the lowest value cannot be written as the negation of its
    // magnitude. The largest value, 2^127 - 1, is formed in unsigned arithmetic, negated and then
    // lowered by one, and no step overflows.
    EXPECT_EQ(integer_bigint(-limit).small_integer(), -static_cast<i128>((u128(1) << 127) - 1) - 1);
}

// Arrays behave as values and objects as handles. Writing through the copy must separate both the
// outer list and the nested one, so the inner sizes end as 1 and 2, whereas the field "x" set
// through the copy's object is visible from the original.
TEST(Value, CopiedArraySharesObjectsButNotNestedArrays)
{
    auto object = ObjectValue::make("thing");
    Value inner = Value::array({ Value::small_integer(1) });
    Value outer = Value::array({ inner, Value::object(object) });
    Value copy = outer;
    // Each level asks for its own mutable list. The outer call separates the outer array, but its
    // first item may still share the inner array with `inner` and `outer`, so the second call has
    // to separate that one too.
    copy.array_items_mut()[0].array_items_mut().push_back(Value::small_integer(2));
    copy.array_items_mut()[1].object().insert_field("x", Value::small_integer(5));
    EXPECT_EQ(outer.array_items()[0].array_items().size(), 1u);
    EXPECT_EQ(copy.array_items()[0].array_items().size(), 2u);
    EXPECT_TRUE(outer.array_items()[1].object().contains_field("x"));
}

// The nested array is written through the copied map, so separating only the outer entries would
// not be enough: the original's list must still hold one item while the copy's holds two.
TEST(Value, CopiedMapDoesNotSeeChangesToItsCopy)
{
    Value original = Value::map({ { "list", Value::array({ Value::small_integer(1) }) } });
    Value copy = original;
    EXPECT_TRUE(original.is_shared());
    copy.map_entries_mut()["list"].array_items_mut().push_back(Value::small_integer(2));
    copy.map_entries_mut()["new"] = Value::null();
    EXPECT_EQ(original.map_entries().at("list").array_items().size(), 1u);
    EXPECT_EQ(original.map_entries().size(), 1u);
    EXPECT_EQ(copy.map_entries().at("list").array_items().size(), 2u);

    Value text = Value::string("abc");
    Value text_copy = text;
    // The write gives text_copy a text of its own, so it ends up as the sole holder, which is what
    // the last check of is_shared() relies on.
    text_copy.text_mut() += "d";
    EXPECT_EQ(text.text(), "abc");
    EXPECT_EQ(text_copy.text(), "abcd");
    EXPECT_FALSE(text_copy.is_shared());
}

TEST(Value, MapKeysAreOrderedBytewise)
{
    ValueMap entries;
    // Inserted in no useful order. "B" is 0x42 and "a" is 0x61, so capitals come first; "a" is a
    // prefix of "a\x7F" and so precedes it; the empty key precedes everything.
    for (char const* key : { "b", "\xC3\xA9", "a\x7F", "B", "a", "" })
        entries[key] = Value::small_integer(1);
    Value map = Value::map(std::move(entries));
    std::vector<std::string> keys;
    for (auto const& [key, value] : map.map_entries())
        keys.push_back(key);
    // Bytes above 0x7F sort after ASCII: the comparison is unsigned.
    EXPECT_EQ(keys, (std::vector<std::string> { "", "B", "a", "a\x7F", "b", "\xC3\xA9" }));
}

// Phases of lookups and in-place inserts in a random order, each ended by writes through the
// entries and sometimes a copy, checked against a plain ordered map: the hash index that a large
// map builds during a phase must never answer differently from the tree.
TEST(Value, LargeMapLookupsAgreeWithTheEntriesThroughEveryKindOfWrite)
{
    std::map<std::string, int64_t> model;
    Value map = Value::map();
    Value snapshot;
    std::map<std::string, int64_t> snapshot_model;
    uint64_t state = 12345;
    // A linear congruential generator with wraparound arithmetic modulo 2^64. The low bits of such
    // a state repeat with short periods, so the shift drops 33 of them and keeps the upper 31.
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    // Only 4000 different keys exist, so across twelve phases of 3000 steps many lookups hit and
    // many writes land on entries that are already there.
    auto key_of = [](uint64_t n) { return "k" + std::to_string(n % 4000); };
    for (int phase = 0; phase < 12; ++phase) {
        for (int step = 0; step < 3000; ++step) {
            std::string key = key_of(next());
            // About three steps in five are lookups and the rest are in-place inserts. Mixing them
            // matters, because an index built by a lookup must be kept up to date by the inserts
            // that follow it within the same phase.
            if (next() % 100 < 60) {
                Value const* found = map.map_find(key);
                auto expected = model.find(key);
                ASSERT_EQ(found != nullptr, expected != model.end()) << key << " in phase " << phase;
                if (found) {
                    ASSERT_EQ(found->small_integer(), expected->second) << key;
                }
            } else {
                map.map_insert_or_assign(key, Value::small_integer(step));
                model[key] = step;
            }
        }
        // True in phases 1, 4, 7 and 10. Each snapshot replaces the one before, so the one checked
        // at the end dates from phase 10, before that phase's closing writes, and nothing written
        // after it may show in it.
        if (phase % 3 == 1) {
            snapshot = map;  // the next write copies the entries, without their index
            snapshot_model = model;
        }
        // Writes through the entries go behind the back of any index. Odd steps erase a key that
        // may well be absent, and even steps store 0, -2, -4 down to -198, so a lookup in the next
        // phase that used a stale index would give a wrong answer.
        for (int i = 0; i < 200; ++i) {
            std::string key = key_of(next());
            if (i % 2) {
                map.map_entries_mut().erase(key);
                model.erase(key);
            } else {
                map.map_entries_mut()[key] = Value::small_integer(-i);
                model[key] = -i;
            }
        }
    }
    // Asserted before the parallel walk below: with equal sizes the model's iterator cannot run
    // off its end.
    ASSERT_EQ(map.map_entries().size(), model.size());
    auto it = model.begin();
    for (auto const& [key, value] : map.map_entries()) {
        ASSERT_EQ(key, it->first);
        ASSERT_EQ(value.small_integer(), it->second);
        ++it;
    }
    for (auto const& [key, value] : snapshot_model)
        ASSERT_EQ(snapshot.map_find(key)->small_integer(), value) << key;
    EXPECT_EQ(snapshot.map_entries().size(), snapshot_model.size());
}

// A map filled key by key keeps its entries unordered until read whole: every size around the
// point where it starts hashing must find, miss and overwrite as an ordered map does, and order
// its keys bytewise when read.
TEST(Value, MapFilledByKeyAgreesWithAnOrderedMapAtEverySize)
{
    // The small sizes lie in pairs, 8 with 9 and 24 with 25, to catch a mistake of one around a
    // change of form, and 5000 makes the store grow many times over.
    for (int size : { 1, 8, 9, 24, 25, 100, 5000 }) {
        Value map = Value::map();
        std::map<std::string, int> model;
        for (int i = 0; i < size; ++i) {
            // Keys in no order, some repeated, one empty and one with a byte above 0x7F.
            std::string key = i == 3 ? "" : i == 5 ? "\xC3\xA9" : "k" + std::to_string((i * 7919) % (size + 3));
            map.map_insert_or_assign(key, Value::small_integer(i));
            model[key] = i;
            // Reads each key back straight after its write, so a failure names the exact insert
            // that lost it instead of showing up only in the full pass below.
            ASSERT_EQ(map.map_find(key)->small_integer(), i) << key << " at size " << size;
        }
        for (auto const& [key, value] : model)
            ASSERT_EQ(map.map_find(key)->small_integer(), value) << key << " at size " << size;
        // The formula for the keys never yields a negative number, so "k-1" cannot be present, and
        // "K1" checks that case counts.
        EXPECT_EQ(map.map_find("k-1"), nullptr);
        EXPECT_EQ(map.map_find("K1"), nullptr);
        // As many absent keys as present ones, so that misses probe past every kind of slot.
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(map.map_find("x" + std::to_string(i)), nullptr) << i << " at size " << size;
        EXPECT_TRUE(map.is_truthy());

        Value copy_before = map;  // shares the unordered entries; the next write copies them
        // Must separate copy_before from map, so "zz" may appear in one and not in the other. Its
        // value, -1, is one that the filling loop never stores.
        copy_before.map_insert_or_assign("zz", Value::small_integer(-1));
        EXPECT_EQ(map.map_find("zz"), nullptr) << size;

        // With two holders, reading map whole has to put the entries in order without harming what
        // reader sees: its lookups below must still find every key.
        Value reader = map;  // a second holder while the entries are ordered
        std::vector<std::pair<std::string, int>> seen;
        for (auto const& [key, value] : map.map_entries())
            seen.emplace_back(key, static_cast<int>(value.small_integer()));
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>(model.begin(), model.end()))) << size;
        for (auto const& [key, value] : model)
            ASSERT_EQ(reader.map_find(key)->small_integer(), value) << key << " at size " << size;

        // From here on the entries have been read whole, so these writes act on the ordered form.
        // At size 1 there is neither a "k1" nor an empty key, so the first line inserts and the
        // second erases nothing; from size 8 on the empty key is really there and must go.
        map.map_insert_or_assign("k1", Value::small_integer(99));
        map.map_entries_mut().erase("");
        EXPECT_EQ(map.map_find("k1")->small_integer(), 99);
        EXPECT_EQ(map.map_find(""), nullptr);
        // The model is not updated for the last two writes, so its size is still that of the
        // original filling. copy_before has that many entries plus "zz", and reader has exactly
        // that many, which shows that neither noticed the changes to map.
        EXPECT_EQ(copy_before.map_entries().size(), model.size() + 1) << size;
        EXPECT_EQ(copy_before.map_find("zz")->small_integer(), -1);
        EXPECT_EQ(reader.map_entries().size(), model.size()) << size;
    }
}

// A key given as a string, as a view of bytes kept elsewhere or as a text value lands in the same
// entry, at every size around the point where the map starts hashing, repeats overwriting.
TEST(Value, MapFilledThroughViewsAndTextsAgreesWithStringKeys)
{
    // Fills three maps with the same sequence, one for each way of passing a key, and demands that
    // all three equal the model. Lookup by text goes through the free function map_find_text, the
    // others through map_find.
    for (int size : { 1, 8, 9, 10, 25, 3000 }) {
        Value by_string = Value::map(), by_view = Value::map(), by_text = Value::map();
        std::map<std::string, int> model;
        for (int i = 0; i < size; ++i) {
            // The modulus is smaller than most of the sizes, so keys come round again. At size 10
            // it is 10 / 2 + 3 = 8, so i = 8 yields "k0" once more and its value 8 must replace
            // the 0 stored first.
            std::string key = i == 2 ? "" : "k" + std::to_string((i * 7919) % (size / 2 + 3));
            // The buffer lives for one pass of the loop and copy() adds no terminator. The view
            // must therefore carry its length, and the map must take its own copy of the bytes, or
            // later lookups would read storage that is gone or overwritten.
            char buffer[32];
            key.copy(buffer, key.size());
            by_string.map_insert_or_assign(key, Value::small_integer(i));
            by_view.map_insert_or_assign_view(std::string_view(buffer, key.size()), Value::small_integer(i));
            by_text.map_insert_or_assign_text(Value::string(key), Value::small_integer(i));
            model[key] = i;
            ASSERT_EQ(by_view.map_find(key)->small_integer(), i) << key << " at size " << size;
            ASSERT_EQ(map_find_text(by_text, Value::string(key))->small_integer(), i) << key << " at size " << size;
        }
        EXPECT_EQ(by_view.map_find("k-1"), nullptr);
        std::vector<std::pair<std::string, int>> expected(model.begin(), model.end());
        for (Value const* map : { &by_string, &by_view, &by_text }) {
            std::vector<std::pair<std::string, int>> seen;
            for (auto const& [key, value] : map->map_entries())
                seen.emplace_back(key, static_cast<int>(value.small_integer()));
            EXPECT_EQ(seen, expected) << size;
        }
    }
}

namespace {

// Produces the text that rendering a map of integers must give, such as "a=1, b=2". Testing
// whether the output is empty is enough to place the separators, because each entry writes at
// least its "=", even for an empty key.
std::string rendered_model(std::map<std::string, int64_t> const& model)
{
    std::string out;
    for (auto const& [key, value] : model) {
        if (!out.empty())
            out += ", ";
        out += key + "=" + std::to_string(value);
    }
    return out;
}

// Copies the model into a vector of pairs in key order. Together with entries_of it gives both
// sides the same type, so one comparison covers the keys, the values and the order, and a failure
// can print both lists.
std::vector<std::pair<std::string, int64_t>> model_entries(std::map<std::string, int64_t> const& model)
{
    return { model.begin(), model.end() };
}

// Takes the entries in the map's own iteration order and does not sort them, so an ordering
// mistake stays visible. The cast narrows the small integer to 64 bits, which is ample for the
// step numbers and indexes stored by these tests.
std::vector<std::pair<std::string, int64_t>> entries_of(ValueMap const& map)
{
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto const& [key, value] : map)
        out.emplace_back(key, static_cast<int64_t>(value.small_integer()));
    return out;
}

}

// Keys in a scrambled order, so each insert lands somewhere in the middle of the array; at every
// size up to past the limit and back down, the map keeps key order, renders as an ordered map
// does, and a copy takes the form its size calls for.
TEST(Value, SmallMapGrowsPastItsLimitAndShrinksBackKeepingOrder)
{
    constexpr int count = 3 * int(ValueMap::SMALL_ENTRIES);
    // Stepping by 7 around the range spreads the inserts. The checks go by model.size() and not by
    // i, so they hold even if two values of i were to yield the same key.
    auto key_at = [](int i) { return "k" + std::to_string((i * 7) % count); };
    ValueMap map;
    std::map<std::string, int64_t> model;
    // Compares the map with the model after each write, including a copy made on the spot. A fatal
    // assertion leaves only this lambda, so the loops that call it carry on and may report again
    // at later sizes.
    auto check = [&](char const* step) {
        ASSERT_EQ(entries_of(map), model_entries(model)) << step << " at size " << model.size();
        Value value = Value::map(map);
        EXPECT_EQ(render(value), rendered_model(model)) << step;
        ValueMap copy = map;
        // A copy picks its form from the number of entries alone. The map itself is held to that
        // rule only while growing; on the way down just its copies are checked, so it may keep the
        // larger form for a while.
        EXPECT_EQ(copy.is_compact(), model.size() <= ValueMap::SMALL_ENTRIES) << step << " at size " << model.size();
        EXPECT_EQ(entries_of(copy), entries_of(map)) << step;
        for (auto const& [key, expected] : model) {
            auto found = map.find(key);
            ASSERT_TRUE(found != map.end()) << key;
            EXPECT_EQ(found->second.small_integer(), expected) << key;
            EXPECT_EQ(value.map_find(key)->small_integer(), expected) << key;
        }
        // "k" is a prefix of every key but never a key itself, so a search that stopped at the
        // shorter length would wrongly find something.
        EXPECT_TRUE(map.find("k") == map.end());
    };
    for (int i = 0; i < count; ++i) {
        map.insert_or_assign(key_at(i), Value::small_integer(i));
        model[key_at(i)] = i;
        // A map with exactly SMALL_ENTRIES entries is still compact, and the next new key makes it
        // change form.
        EXPECT_EQ(map.is_compact(), model.size() <= ValueMap::SMALL_ENTRIES) << "growing at size " << model.size();
        check("growing");
    }
    for (int i = count - 1; i >= 0; i -= 2) {
        // The product may lead to a key that is already gone. Comparing the two returned counts
        // covers that case too: both must be 0 then, and 1 otherwise.
        EXPECT_EQ(map.erase(key_at(i * 5 % count)), model.erase(key_at(i * 5 % count)));
        check("shrinking");
    }
    map.clear();
    EXPECT_TRUE(map.is_compact());
    // The cleared map is put to use again, with "b" stored before "a", to see that it starts
    // afresh and still orders its keys.
    map["b"] = Value::small_integer(2);
    map["a"] = Value::small_integer(1);
    EXPECT_EQ(render(Value::map(map)), "a=1, b=2");
}

// Both forms take keys and values as std::map does: a key that is there already stays with its
// caller, a new entry may copy another of the same map, and a hinted write lands in key order.
TEST(Value, MapWritesTakeTheirArgumentsAsAnOrderedMapDoesInEitherForm)
{
    // Keys come to at least 28 bytes, more than common standard libraries keep inside the string
    // object, so moving one really hands over a heap buffer and a lifetime mistake has something
    // to break.
    auto long_key = [](size_t i) { return "key" + std::to_string(i) + std::string(24, 'x'); };
    for (size_t size : { size_t(3), ValueMap::SMALL_ENTRIES + 5 }) {
        ValueMap map;
        std::map<std::string, int64_t> model;
        for (size_t i = 0; i < size; ++i) {
            map.emplace(long_key(i), Value::small_integer(int64_t(i)));
            model.emplace(long_key(i), int64_t(i));
        }
        std::string key = long_key(1);
        // The key exists, so nothing is inserted and the string must not have been moved from,
        // although it was passed as an rvalue. The comparison of key with long_key(1) checks
        // exactly that, and the stored value must stay 1 rather than become 99.
        auto [found, inserted] = map.try_emplace(std::move(key), Value::small_integer(99));
        EXPECT_FALSE(inserted) << size;
        EXPECT_EQ(key, long_key(1)) << size;
        EXPECT_EQ(found->second.small_integer(), 1) << size;
        std::string fresh = long_key(size + 1);
        // The second argument refers to an entry inside the same map. In the array form, making
        // room can move that entry, so its value has to be taken before anything shifts; the new
        // entry must read 0, the value under long_key(0).
        auto [copied, added] = map.try_emplace(std::move(fresh), map.at(long_key(0)));
        EXPECT_TRUE(added) << size;
        EXPECT_EQ(copied->second.small_integer(), 0) << size;
        model[long_key(size + 1)] = 0;
        // Subscripting an absent key inserts it with a void value, and the assignment that follows
        // fills the same entry.
        EXPECT_TRUE(map["missing"].is_void()) << size;
        map["missing"] = Value::small_integer(5);
        model["missing"] = 5;
        // Each check comes before the next write, which may move entries in the array form.
        EXPECT_EQ(map.emplace_hint(map.end(), "zz", Value::small_integer(7))->first, "zz") << size;
        // The hint is wrong on purpose: "a" sorts ahead of every key here, yet the hint names the
        // end. The hint may only affect speed, never the place where the entry lands.
        EXPECT_EQ(map.emplace_hint(map.end(), "a", Value::small_integer(8))->first, "a") << size;
        model["zz"] = 7;
        model["a"] = 8;
        // A hinted write to an existing key changes nothing and returns the entry that is there,
        // so the value is still 8 and not 9.
        EXPECT_EQ(map.emplace_hint(map.begin(), "a", Value::small_integer(9))->second.small_integer(), 8) << size;
        EXPECT_EQ(entries_of(map), model_entries(model)) << size;
        // extract() takes the entry out of the map and hands over its key and value, so the map
        // must then match a model without "zz".
        auto node = map.extract("zz");
        ASSERT_FALSE(node.empty()) << size;
        EXPECT_EQ(node.mapped().small_integer(), 7) << size;
        model.erase("zz");
        EXPECT_EQ(entries_of(map), model_entries(model)) << size;
    }
}

// One random sequence of every kind of write and search, done on a map that starts small and
// on one forced into the tree form from the start, both checked against std::map after every
// operation. The keys are few, so the small map crosses its limit both ways many times.
TEST(Value, SmallMapAnswersEveryOperationAsTheTreeFormDoes)
{
    ValueMap small;
    ValueMap large;
    // Reserving one entry more than the limit puts the empty map into the tree form, which the
    // next line confirms; without that, both maps would begin in the same form and the comparison
    // would say little.
    large.reserve(ValueMap::SMALL_ENTRIES + 1);
    ASSERT_FALSE(large.is_compact());
    std::map<std::string, int64_t> model;
    uint64_t state = 99;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    bool crossed_up = false, crossed_down = false;
    for (int step = 0; step < 20000; ++step) {
        // Noted before the operation so that the end of the step can tell whether this one
        // operation changed the form.
        bool was_compact = small.is_compact();
        // Keys include the empty one and a byte above 0x7F, and prefixes of one another.
        uint64_t pick = next() % 14;
        // For picks of 2 and up, the length is 1 + pick % 3 and the letter is 'a' + pick % 5. Pick
        // 7 gives length 2 and 'c', hence "cc", and pick 12 gives "c", a prefix of it. The
        // fourteen picks give fourteen different keys.
        std::string key = pick == 0 ? "" : pick == 1 ? "\xC3\xA9" : std::string(1 + pick % 3, char('a' + pick % 5));
        auto value = static_cast<int64_t>(step);
        // Operations 0 to 11 come up about equally often. Erasing owns two of the numbers, 3 and
        // 4, which helps to keep the map from staying full.
        uint64_t op = next() % 12;
        // Found before the switch, so `present` describes the state ahead of the operation. The
        // iterator stays valid while other keys are added to the std::map, and it is dead only
        // once its own entry is erased.
        auto expected_model = model.find(key);
        bool present = expected_model != model.end();
        switch (op) {
        case 0: {
            auto [it_s, new_s] = small.insert_or_assign(key, Value::small_integer(value));
            auto [it_l, new_l] = large.insert_or_assign(key, Value::small_integer(value));
            ASSERT_EQ(new_s, !present);
            ASSERT_EQ(new_l, !present);
            ASSERT_EQ(it_s->first, key);
            ASSERT_EQ(it_l->first, key);
            model[key] = value;
            break;
        }
        case 1: {
            auto [it_s, new_s] = small.try_emplace(key, Value::small_integer(value));
            auto [it_l, new_l] = large.try_emplace(key, Value::small_integer(value));
            ASSERT_EQ(new_s, !present);
            ASSERT_EQ(new_l, !present);
            // An existing value must survive. Comparing the two maps with each other is enough
            // here, because the check at the end of the step ties both to the model.
            ASSERT_EQ(it_s->second.small_integer(), it_l->second.small_integer());
            model.try_emplace(key, value);
            break;
        }
        case 2:
            small[key] = Value::small_integer(value);
            large[key] = Value::small_integer(value);
            model[key] = value;
            break;
        case 3:
        case 4: {
            ASSERT_EQ(small.erase(key), model.count(key));
            ASSERT_EQ(large.erase(key), model.count(key));
            model.erase(key);
            break;
        }
        case 5: {
            // Erasing by position answers the next entry in either form.
            auto it_s = small.lower_bound(key);
            auto it_l = large.lower_bound(key);
            auto it_m = model.lower_bound(key);
            ASSERT_EQ(it_s == small.end(), it_m == model.end());
            ASSERT_EQ(it_l == large.end(), it_m == model.end());
            if (it_m != model.end()) {
                ASSERT_EQ(it_s->first, it_m->first);
                ASSERT_EQ(it_l->first, it_m->first);
                // Erasing ends the life of the old iterators, so each is replaced by the one
                // erase() returns, and only those are compared afterwards, first against the end
                // and then by key.
                it_s = small.erase(it_s);
                it_l = large.erase(it_l);
                it_m = model.erase(it_m);
                ASSERT_EQ(it_s == small.end(), it_m == model.end());
                ASSERT_EQ(it_l == large.end(), it_m == model.end());
                if (it_m != model.end()) {
                    ASSERT_EQ(it_s->first, it_m->first);
                    ASSERT_EQ(it_l->first, it_m->first);
                }
            }
            break;
        }
        case 6: {
            // The bound is strict: with "c" and "cc" present, asking for "c" must answer "cc", and
            // asking for the last key must answer the end.
            auto it_s = small.upper_bound(key);
            auto it_l = large.upper_bound(key);
            auto it_m = model.upper_bound(key);
            ASSERT_EQ(it_s == small.end(), it_m == model.end()) << key;
            ASSERT_EQ(it_l == large.end(), it_m == model.end()) << key;
            if (it_m != model.end()) {
                ASSERT_EQ(it_s->first, it_m->first);
                ASSERT_EQ(it_l->first, it_m->first);
            }
            break;
        }
        case 7: {
            auto node_s = small.extract(key);
            auto node_l = large.extract(key);
            ASSERT_EQ(!node_s.empty(), present);
            ASSERT_EQ(!node_l.empty(), present);
            if (present) {
                ASSERT_EQ(node_s.key(), key);
                ASSERT_EQ(node_s.mapped().small_integer(), expected_model->second);
                ASSERT_EQ(node_l.mapped().small_integer(), expected_model->second);
                // Half of the taken entries go back in under another key.
                if (step % 2) {
                    // The key may be changed because the node no longer belongs to a map and no
                    // order depends on it. "cc" becomes "ccz", a key that the picks above never
                    // produce by themselves.
                    node_s.key() += "z";
                    node_l.key() += "z";
                    // Copied out before the nodes are moved into insert(), after which their keys
                    // may no longer be read.
                    std::string moved = node_s.key();
                    bool fresh = !model.contains(moved);
                    // If the new key is already present, insert() refuses it and the extracted
                    // entry is lost from the map. The model does the same: try_emplace leaves the
                    // older value alone, and the old key is erased either way.
                    ASSERT_EQ(small.insert(std::move(node_s)).inserted, fresh);
                    ASSERT_EQ(large.insert(std::move(node_l)).inserted, fresh);
                    model.try_emplace(moved, expected_model->second);
                }
                // Must come after the re-insertion above, which still reads the value through
                // expected_model.
                model.erase(key);
            }
            break;
        }
        case 8: {
            // A hint at the end, right or wrong.
            auto it_s = small.emplace_hint(small.end(), key, Value::small_integer(value));
            auto it_l = large.emplace_hint(large.end(), key, Value::small_integer(value));
            ASSERT_EQ(it_s->first, key);
            ASSERT_EQ(it_l->first, key);
            // A hinted emplace stores nothing when the key exists, so the model uses try_emplace
            // and not an assignment.
            model.try_emplace(key, value);
            break;
        }
        case 9: {
            // A copy, which may change form, then written so that the two part.
            ValueMap copy = small;
            // The write goes to the copy alone, so small must still equal the model, which has not
            // been touched yet. The copy is then moved back into small, which puts move assignment
            // to use between maps that may differ in form.
            copy[key] = Value::small_integer(-1);
            ASSERT_EQ(entries_of(small), model_entries(model));
            small = std::move(copy);
            large[key] = Value::small_integer(-1);
            model[key] = -1;
            break;
        }
        // Looking up must not insert: contains() and count() report what was there before, and
        // at() throws std::out_of_range for an absent key instead of creating it as a subscript
        // would.
        case 10: {
            ASSERT_EQ(small.contains(key), present);
            ASSERT_EQ(large.count(key), model.count(key));
            if (present)
                ASSERT_EQ(small.at(key).small_integer(), expected_model->second);
            else
                ASSERT_THROW((void)small.at(key), std::out_of_range);
            break;
        }
        // Only number 11 gets here. The reverse walk is made on small, the map that changes its
        // form, and compared with the model's.
        default: {
            // Walking backwards sees the reverse order.
            std::vector<std::string> backwards;
            for (auto it = small.rbegin(); it != small.rend(); ++it)
                backwards.push_back(it->first);
            std::vector<std::string> expected;
            for (auto it = model.rbegin(); it != model.rend(); ++it)
                expected.push_back(it->first);
            ASSERT_EQ(backwards, expected);
            break;
        }
        }
        ASSERT_EQ(small.size(), model.size()) << "operation " << op << " at step " << step;
        ASSERT_EQ(entries_of(small), model_entries(model)) << "operation " << op << " at step " << step;
        // small has just been matched with the model, so comparing large with small covers all
        // three.
        ASSERT_EQ(entries_of(large), entries_of(small)) << "operation " << op << " at step " << step;
        crossed_up |= was_compact && !small.is_compact();
        crossed_down |= !was_compact && small.is_compact();
    }
    // Guards the test itself: if the limit or the key set changed so that small never switched
    // form in one of the directions, every comparison could still pass while the switching went
    // untested.
    EXPECT_TRUE(crossed_up);
    EXPECT_TRUE(crossed_down);
}

// A map handed to a thread and then changed on both sides: each side sees its own writes only,
// whatever form the entries are in, and the thread reads the entries it was given.
TEST(Value, ThreadsChangingTheirCopiesOfOneMapSeeOnlyTheirOwnWrites)
{
    for (int size : { 3, int(ValueMap::SMALL_ENTRIES), 40 }) {
        ValueMap entries;
        // Each value is a map of its own, so a write through
        // copy.map_entries_mut()["k0"].map_entries_mut() must separate two levels. Separating just
        // the outer one would let the threads write into the same inner map.
        for (int i = 0; i < size; ++i)
            entries.emplace("k" + std::to_string(i), Value::map({ { "n", Value::small_integer(i) } }));
        Value map = Value::map(std::move(entries));
        // Comes before the thread is created; the other tests that use threads keep the same
        // order.
        publish(map);
        std::atomic<int> wrong { 0 };
        // The copy is captured by value, so it is made on the starting thread while no other
        // thread is running, and mutable lets the new thread write to it.
        std::thread other([copy = map, size, &wrong]() mutable {
            for (int i = 0; i < size; ++i) {
                Value const* inner = copy.map_find("k" + std::to_string(i));
                if (!inner || inner->map_find("n")->small_integer() != i)
                    ++wrong;
                copy.map_entries_mut()["k" + std::to_string(i)].map_entries_mut()["n"] = Value::small_integer(-i);
            }
            copy.map_insert_or_assign("theirs", Value::null());
            // The thread added exactly one key, "theirs", so the size is the original one plus 1.
            // Finding "mine" would mean that the starting thread's insert had leaked across.
            if (copy.map_find("mine") || copy.map_entries().size() != size_t(size) + 1)
                ++wrong;
        });
        // Touches even entries only and adds a key "m" beside "n", so the final loop can tell the
        // sides apart: "n" must still be i although the other side stored -i, and "m" must exist
        // exactly where i is even.
        for (int i = 0; i < size; i += 2)
            map.map_entries_mut()["k" + std::to_string(i)].map_entries_mut()["m"] = Value::small_integer(i);
        map.map_insert_or_assign("mine", Value::null());
        other.join();
        EXPECT_EQ(wrong.load(), 0) << size;
        EXPECT_EQ(map.map_find("theirs"), nullptr) << size;
        for (int i = 0; i < size; ++i) {
            Value const* inner = map.map_find("k" + std::to_string(i));
            ASSERT_NE(inner, nullptr);
            EXPECT_EQ(inner->map_find("n")->small_integer(), i) << size;
            EXPECT_EQ(inner->map_find("m") != nullptr, i % 2 == 0) << size;
        }
    }
}

// A text's hash is worked out once for every value that shares the text, and a write drops it
// from the written copy only.
TEST(Value, TextHashIsKeptUntilTheTextIsWritten)
{
    // The kept hash must equal the standard hash of the bytes, so that a lookup by text value and
    // a lookup by plain string agree on where a key belongs.
    auto hash_of = [](std::string_view text) { return std::hash<std::string_view> {}(text); };
    Value text = Value::string("some key");
    Value copy = text;
    // The counter runs on across the program, so only its difference counts. Two hashes are asked
    // for, one through each holder, yet the number may rise by just 1, because the second call
    // finds the result kept with the shared text.
    size_t before = text_hashes_computed();
    EXPECT_EQ(text_value_hash(text), hash_of("some key"));
    EXPECT_EQ(text_value_hash(copy), hash_of("some key"));
    EXPECT_EQ(text_hashes_computed() - before, 1u);
    // The write separates copy from text. The copy then needs a new hash for "some keys", while
    // the text left behind must go on answering for "some key".
    copy.text_mut() += "s";
    EXPECT_EQ(text_value_hash(copy), hash_of("some keys"));
    EXPECT_EQ(text_value_hash(text), hash_of("some key"));
    // Held alone, the box is written in place: its kept hash must go.
    text.text_mut() = "other";
    EXPECT_EQ(text_value_hash(text), hash_of("other"));
    Value tag = Value::tag("name");
    EXPECT_EQ(text_value_hash(tag), hash_of("name"));
}

// A lookup by a text value through its kept hash finds what a lookup by its bytes finds, in
// every form a map's entries take: a pair, entries filled key by key, a small array, a tree and
// a tree with its hash index.
TEST(Value, MapLookupByATextValueAgreesWithLookupByItsBytes)
{
    // The pair comes first because it has no entry storage like the others; it answers to the
    // names "first", "name", "second" and "value".
    std::vector<Value> maps { Value::pair(Value::string("a"), Value::string("b")) };
    for (int size : { 3, 9, 40, 200 }) {
        ValueMap entries;
        Value filled = Value::map();
        for (int i = 0; i < size; ++i) {
            entries.emplace("k" + std::to_string(i), Value::small_integer(i));
            // Filled from the highest number down, so that the order of filling differs from the
            // key order in the sibling map.
            filled.map_insert_or_assign("k" + std::to_string(size - 1 - i), Value::small_integer(size - 1 - i));
        }
        maps.push_back(Value::map(std::move(entries)));
        maps.push_back(filled);
    }
    for (Value const& map : maps) {
        // Twice, so that the large maps build their index on the way.
        for (int round = 0; round < 2; ++round) {
            // The index -1 stands for "first", which only the pair contains. The rest run to k209,
            // so even the map of 200 entries gets ten misses, k200 to k209.
            for (int i = -1; i < 210; ++i) {
                std::string key = i < 0 ? "first" : "k" + std::to_string(i);
                Value text = Value::string(key);
                for (Value const& as_key : { text, Value::tag(key) }) {
                    Value const* found = map_find_text(map, as_key);
                    // Compares addresses and not contents: both lookups must give the very same
                    // entry, or both give null. It follows that the second lookup may not move the
                    // entries found by the first.
                    ASSERT_EQ(found, map.map_find(key)) << key << " in " << render(map).substr(0, 40);
                }
            }
        }
    }
}

// A map filled key by key through text values copies each key and leaves the value's text as it
// was; a repeated key assigns its entry, whether the store is still scanned or already indexed.
TEST(Value, MapFilledByTextValuesKeepsTheKeysItWasGiven)
{
    for (int size : { 3, 9, 40 }) {
        Value map = Value::map();
        std::vector<Value> keys;
        for (int i = 0; i < size; ++i) {
            // The vector keeps a second handle on each text, so a map that moved the key out of
            // the value it was given would leave a damaged text here, which the last loop would
            // see.
            keys.push_back(Value::string("key number " + std::to_string(i) + " long past the inline size"));
            map.map_insert_or_assign_text(keys.back(), Value::small_integer(i));
        }
        // Writes the same keys again with ten times the value. The later size check shows that the
        // repeats assigned and added nothing.
        for (int i = 0; i < size; ++i)
            map.map_insert_or_assign_text(keys[size_t(i)], Value::small_integer(i * 10));
        for (int i = 0; i < size; ++i) {
            std::string expected = "key number " + std::to_string(i) + " long past the inline size";
            ASSERT_EQ(keys[size_t(i)].text(), expected);
            Value const* found = map.map_find(expected);
            ASSERT_NE(found, nullptr) << expected;
            EXPECT_EQ(found->small_integer(), i * 10);
        }
        EXPECT_EQ(map.map_entries().size(), size_t(size));
    }
}

// The map is filled by key and not read whole before the threads start, so thread 0's call to
// map_entries() has the ordering still to do while threads 1 and 2 look up all 2000 keys. Twenty
// rounds use a fresh map each, as the entries need ordering only once.
TEST(Value, ThreadsReadingOneMapFilledByKeyWhileOneOrdersIt)
{
    for (int round = 0; round < 20; ++round) {
        Value map = Value::map();
        for (int i = 0; i < 2000; ++i)
            map.map_insert_or_assign("key" + std::to_string(i), Value::small_integer(i));
        publish(map);
        std::atomic<int> wrong { 0 };
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([copy = map, &go, &wrong, t] {
                // Holds the threads until all have been started, so that the lookups have a good
                // chance of overlapping the ordering instead of running after it.
                while (!go.load())
                    std::this_thread::yield();
                if (t == 0) {
                    if (copy.map_entries().size() != 2000)
                        ++wrong;
                    return;
                }
                for (int i = 0; i < 2000; ++i) {
                    Value const* found = copy.map_find("key" + std::to_string(i));
                    if (!found || found->small_integer() != i)
                        ++wrong;
                }
            });
        }
        go.store(true);
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// All four threads begin with lookups in one large shared map that nobody has searched before, so
// any index built on first use is built under contention. The key "key5000" is one past the last,
// so a false hit is caught as well as a miss.
TEST(Value, ThreadsLookingUpOneSharedMapAllFindEveryKey)
{
    ValueMap entries;
    for (int i = 0; i < 5000; ++i)
        entries.emplace("key" + std::to_string(i), Value::small_integer(i));
    Value const shared = Value::map(std::move(entries));
    publish(shared);
    std::vector<std::thread> threads;
    std::atomic<int> wrong { 0 };
    for (int t = 0; t < 4; ++t) {
        // The handle is copied on the starting thread, and the lambda then holds its own copy for
        // as long as the thread runs.
        Value copy = shared;
        threads.emplace_back([copy, &wrong] {
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < 5000; ++i) {
                    Value const* found = copy.map_find("key" + std::to_string(i));
                    if (!found || found->small_integer() != i)
                        ++wrong;
                }
                if (copy.map_find("key5000"))
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Value, ThreadsReadingOneArrayWithAGapAgreeWhileOneClosesIt)
{
    ValueList items;
    for (int i = 0; i < 1000; ++i)
        items.push_back(Value::small_integer(i));
    for (int attempt = 0; attempt < 20; ++attempt) {
        Value array = Value::array(items);
        // Taking 30 items from the front leaves a gap before the remaining 970, the first of which
        // is 30. Every reader below must see those two numbers whether the gap is still open or
        // not.
        for (int i = 0; i < 30; ++i)
            array.array_take_front();
        publish(array);
        std::atomic<int> wrong { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([copy = array, i, &wrong] {
                for (int round = 0; round < 50; ++round) {
                    // One thread closes the gap while the others read through it.
                    size_t size = i == 0 && round == 25 ? copy.array_items().size() : copy.array_size();
                    // The view is taken anew in each round. Thread 0 asks for the whole list in
                    // round 25, half way through, so the other threads read both before and after
                    // that moment.
                    auto view = copy.array_view();
                    if (size != 970 || view.size() != 970 || view.front().small_integer() != 30)
                        ++wrong;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(array.array_items().front().small_integer(), 30);
    }
}

// The fault the threads above catch only now and then: a reader of a shared box closing the
// gap in place moved the items under every other holder's view.
TEST(Value, ReadingASharedArrayWithAGapMovesNothingUnderAnotherHoldersView)
{
    ValueList items;
    for (int i = 0; i < 100; ++i)
        items.push_back(Value::small_integer(i));
    Value array = Value::array(items);
    for (int i = 0; i < 10; ++i)
        array.array_take_front();
    Value copy = array;
    // Taken while copy shares the items, and used again after copy has asked for the whole list.
    // That call must leave this memory alone, which the comparison of data() with a fresh view
    // confirms.
    auto view = array.array_view();
    ValueList const& whole = copy.array_items();
    // Of the items 0 to 99, ten were taken from the front, which leaves 90 items running from 10
    // to 99.
    ASSERT_EQ(whole.size(), 90u);
    EXPECT_EQ(whole.front().small_integer(), 10);
    EXPECT_EQ(whole.back().small_integer(), 99);
    ASSERT_EQ(view.size(), 90u);
    EXPECT_EQ(view.front().small_integer(), 10);
    EXPECT_EQ(view.back().small_integer(), 99);
    EXPECT_EQ(array.array_view().data(), view.data());
    // Asking again answers the same list, not another copy.
    EXPECT_EQ(&copy.array_items(), &whole);

    // A writer of a shared box copies the items without the gap.
    copy.array_push_back(Value::small_integer(100));
    // The copy has 90 + 1 items. The write moved it to a list of its own, so array still counts 90
    // and the view into its items still starts at 10.
    EXPECT_EQ(copy.array_size(), 91u);
    EXPECT_EQ(copy.array_items().front().small_integer(), 10);
    EXPECT_EQ(copy.array_items().back().small_integer(), 100);
    EXPECT_EQ(array.array_size(), 90u);
    EXPECT_EQ(view.front().small_integer(), 10);

    // Held alone again, the box closes its gap in place and keeps working at both ends.
    EXPECT_EQ(array.array_items().size(), 90u);
    EXPECT_EQ(array.array_items().front().small_integer(), 10);
    // Taking 10 leaves 89 items and putting -1 in front makes 90 again. Both the read-only and the
    // mutable list must then report 90, so a gap reopened at the front may not show in either.
    EXPECT_EQ(array.array_take_front().small_integer(), 10);
    array.array_push_front(Value::small_integer(-1));
    EXPECT_EQ(array.array_items().front().small_integer(), -1);
    EXPECT_EQ(array.array_items().size(), 90u);
    EXPECT_EQ(array.array_items_mut().size(), 90u);
}

TEST(Value, PairReadsAsItsFourEntriesBeforeAndAfterExpanding)
{
    Value pair = Value::pair(Value::string("k"), Value::small_integer(7));
    // Run once before and once after the pair turns into real entries, so the answers cannot
    // depend on the form. Each half answers to two names: "first" and "name", "second" and
    // "value". "First", "valu" and the empty key must miss.
    auto check_reads = [&](char const* when) {
        EXPECT_EQ(pair.map_find("first")->text(), "k") << when;
        EXPECT_EQ(pair.map_find("name")->text(), "k") << when;
        EXPECT_EQ(pair.map_find("second")->small_integer(), 7) << when;
        EXPECT_EQ(pair.map_find("value")->small_integer(), 7) << when;
        EXPECT_EQ(pair.map_find("First"), nullptr) << when;
        EXPECT_EQ(pair.map_find("valu"), nullptr) << when;
        EXPECT_EQ(pair.map_find(""), nullptr) << when;
        EXPECT_TRUE(pair.is_truthy()) << when;
    };
    check_reads("unexpanded");
    // Shows that the lookups above left the pair as it was. It has to stand before map_entries()
    // is called, since reading the entries whole is what expands the pair.
    ASSERT_NE(pair.unexpanded_pair(), nullptr);
    EXPECT_EQ(pair.unexpanded_pair()[0].text(), "k");
    EXPECT_EQ(pair.unexpanded_pair()[1].small_integer(), 7);

    std::vector<std::string> keys;
    for (auto const& [key, item] : pair.map_entries())
        keys.push_back(key + "=" + render(item));
    // The four names happen to be in bytewise order already, with the two halves side by side.
    EXPECT_EQ(keys, (std::vector<std::string> { "first=k", "name=k", "second=7", "value=7" }));
    EXPECT_EQ(pair.unexpanded_pair(), nullptr);
    check_reads("expanded");
}

// Each kind of write expands the pair first; a copy taken before keeps the original parts.
TEST(Value, PairWritesChangeOnlyTheWrittenCopy)
{
    // A case holds a write and the entries expected after it, rendered as "key=value". Assigning
    // "first" must not change "name": once expanded, the two names are separate entries that
    // merely began with the same value.
    struct Case {
        char const* what;
        std::function<void(Value&)> write;
        std::vector<std::string> entries;
    };
    Case const cases[] = {
        { "insert of a new key", [](Value& v) { v.map_insert_or_assign("other", Value::small_integer(1)); },
            { "first=a", "name=a", "other=1", "second=b", "value=b" } },
        { "assignment to one of its keys", [](Value& v) { v.map_insert_or_assign("first", Value::string("z")); },
            { "first=z", "name=a", "second=b", "value=b" } },
        { "erase through the entries", [](Value& v) { v.map_entries_mut().erase("name"); },
            { "first=a", "second=b", "value=b" } },
    };
    for (auto const& c : cases) {
        for (bool shared : { false, true }) {
            Value pair = Value::pair(Value::string("a"), Value::string("b"));
            // When shared, this second handle keeps the original pair alive; otherwise it is void
            // and the pair is written while held alone. The result must be the same both ways.
            Value before = shared ? pair : Value();
            c.write(pair);
            EXPECT_EQ(pair.unexpanded_pair(), nullptr) << c.what;
            std::vector<std::string> entries;
            for (auto const& [key, item] : pair.map_entries())
                entries.push_back(key + "=" + render(item));
            EXPECT_EQ(entries, c.entries) << c.what << (shared ? ", shared" : "");
            if (shared) {
                // The untouched handle has to be still unexpanded at this point; the next line
                // then expands it on its own account and must find the four original entries.
                ASSERT_NE(before.unexpanded_pair(), nullptr) << c.what;
                EXPECT_EQ(before.map_entries().size(), 4u) << c.what;
                EXPECT_EQ(before.map_find("first")->text(), "a") << c.what;
            }
        }
    }
}

TEST(Value, ThreadsExpandingOneSharedPairAllSeeItsEntries)
{
    std::atomic<int> wrong { 0 };
    // Expansion happens once for a pair, so each round makes a new one to give four threads
    // another chance to start it together. The round number is stored as the name, so entries left
    // over from another pair would not match.
    for (int round = 0; round < 200; ++round) {
        Value const shared = Value::pair(Value::small_integer(round), Value::string("v"));
        publish(shared);
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([copy = shared, &go, &wrong, round] {
                while (!go.load())
                    std::this_thread::yield();
                // All four threads hold a handle on the same pair and ask for its entries at about
                // the same moment; each must get a complete map of four and never a partly filled
                // one.
                auto const& entries = copy.map_entries();
                if (entries.size() != 4 || entries.at("name").small_integer() != round
                    || entries.at("value").text() != "v")
                    ++wrong;
            });
        }
        go.store(true);
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Value, DeepNestingIsDestroyedWithoutRecursion)
{
    // Each block builds one kind of nesting and drops it at its closing brace. Destroying 200,000
    // levels by recursion would use up an ordinary thread stack, so a failure here is a crash and
    // not a failed comparison, and reaching the end is the result.
    constexpr int depth = 200'000;
    {
        Value array = Value::array();
        for (int i = 0; i < depth; ++i)
            array = Value::array({ std::move(array) });
    }
    {
        Value map = Value::map();
        for (int i = 0; i < depth; ++i)
            map = Value::map({ { "k", std::move(map) } });
    }
    {
        Value map = Value::map();
        for (int i = 0; i < depth; ++i) {
            // Fills the outer map by key instead of from a ready list of entries, so destruction
            // is also tried on the form that such filling produces.
            Value outer = Value::map();
            outer.map_insert_or_assign("k", std::move(map));
            map = std::move(outer);
        }
    }
    {
        Value pair = Value::null();
        for (int i = 0; i < depth; ++i)
            pair = Value::pair(std::move(pair), Value::small_integer(i));
    }
    {
        Value chain;
        for (int i = 0; i < depth; ++i)
            chain = object_value("node", { { "next", std::move(chain) } });
    }
    {
        // Objects and arrays interleaved, released through the last object handle.
        ObjectValue last = ObjectValue::make("node");
        // `last` stays on the first object while current moves to the newest one. Locals die in
        // reverse order, so current goes first and the release of `last` then takes down the whole
        // chain. Each step adds an object and an array, hence half the depth.
        ObjectValue current = last;
        for (int i = 0; i < depth / 2; ++i) {
            ObjectValue next = ObjectValue::make("node");
            current.insert_field("items", Value::array({ Value::object(next) }));
            current = next;
        }
    }
    SUCCEED();
}

// ==== Objects ====

TEST(Object, EmptyObject)
{
    // An empty type name is allowed. Clearing an object without fields does nothing, and removing
    // an absent field returns an empty optional.
    auto object = ObjectValue::make("");
    EXPECT_EQ(object.type_name(), "");
    EXPECT_EQ(object.fields_len(), 0u);
    EXPECT_TRUE(object.traits().empty());
    object.clear_fields();
    EXPECT_EQ(object.fields_len(), 0u);
    EXPECT_FALSE(object.remove_field("missing").has_value());
}

TEST(Object, FieldsKeepNameOrderAndReplaceInPlace)
{
    auto object = ObjectValue::make("Thing", { "t1", "t2" }, { "Parent" });
    object.insert_field("b", Value::small_integer(2));
    object.insert_field("a", Value::small_integer(1));
    // Replaces the 1 stored under "a", so the object has two fields and not three, and "a" is
    // listed ahead of "b" although it was added later.
    object.insert_field("a", Value::small_integer(3));
    auto pairs = object.field_pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "a");
    EXPECT_EQ(pairs[0].second.small_integer(), 3);
    EXPECT_EQ(pairs[1].first, "b");
    EXPECT_EQ(object.fields_len(), 2u);
    EXPECT_EQ(object.traits(), (std::vector<std::string> { "t1", "t2" }));
    EXPECT_EQ(object.parents(), (std::vector<std::string> { "Parent" }));
    EXPECT_EQ(object.type_name(), "Thing");

    auto removed = object.remove_field("a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->small_integer(), 3);
    EXPECT_EQ(object.fields_len(), 1u);
    object.clear_fields();
    EXPECT_EQ(object.fields_len(), 0u);
}

TEST(Object, FieldsAgreeWithAnOrderedMapThroughEveryKindOfWrite)
{
    // Compares an object with a model through all ways of writing fields: the starting map,
    // insert_field, direct writes under with_data_mut, and removal. The sizes run from one field
    // to 300 so that both small and large layouts are covered.
    for (int size : { 1, 2, 7, 40, 300 }) {
        std::map<std::string, int, std::less<>> model;
        ValueMap start;
        // Keys in no order, some repeated, one empty, one with a byte above 0x7F, one past the
        // short-string length.
        auto key_at = [&](int i) {
            // Defines one key for each i, so the same i can be used later to find the field again,
            // as the removal of key_at(4) does.
            return i == 3 ? std::string() : i == 5 ? std::string("\xC3\xA9") : i == 6 ? std::string("__a_name_longer_than_sixteen")
                                                                                     : "k" + std::to_string((i * 7919) % (size + 3));
        };
        // The first half of the keys arrives with the object and the second half one at a time. At
        // size 1 the first half is empty, since 1 / 2 is 0.
        for (int i = 0; i < size / 2; ++i) {
            start.insert_or_assign(key_at(i), Value::small_integer(i));
            model[key_at(i)] = i;
        }
        auto object = ObjectValue::make("Thing", {}, {}, std::move(start));
        for (int i = size / 2; i < size; ++i) {
            object.insert_field(key_at(i), Value::small_integer(i));
            model[key_at(i)] = i;
        }
        object.with_data_mut([&](ObjectData& data) {
            data.fields["k0"] = Value::small_integer(-5);
            data.fields.insert_or_assign("k1", Value::small_integer(-6));
            // "k1" was stored on the line before, so try_emplace must refuse and leave -6 in
            // place.
            EXPECT_FALSE(data.fields.try_emplace("k1", Value::small_integer(0)).second);
            EXPECT_EQ(data.fields.erase("no such field"), 0u);
        });
        model["k0"] = -5;
        model["k1"] = -6;
        // key_at(4) is written only when the loops reach i = 4, so the removal is tried from size
        // 7 upwards and has to find the field there.
        if (size > 4) {
            EXPECT_TRUE(object.remove_field(key_at(4)).has_value()) << size;
            model.erase(key_at(4));
        }

        std::vector<std::pair<std::string, int>> seen;
        for (auto const& [name, value] : object.field_pairs())
            seen.emplace_back(name, int(value.small_integer()));
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>(model.begin(), model.end()))) << size;
        ValueMap copied = object.fields();
        ASSERT_EQ(copied.size(), model.size()) << size;
        for (auto const& [name, value] : model) {
            ASSERT_EQ(object.get_field(name)->small_integer(), value) << name << " at size " << size;
            ASSERT_EQ(copied.at(name).small_integer(), value) << name << " at size " << size;
        }
        EXPECT_FALSE(object.contains_field("k-1"));
        EXPECT_FALSE(object.contains_field("K0"));
        EXPECT_FALSE(object.get_field("k").has_value());
    }
}

TEST(Object, FillingAnObjectAsADictionaryInNoOrderMovesEachFieldAFewTimesAtMost)
{
    // Keys in a scrambled order: an array kept sorted would move half its fields per insert.
    constexpr int count = 20000;
    // 7919 shares no factor with 20000, so each number from 0 to 19999 comes up exactly once: i =
    // 1 gives "key7919", 2 gives "key15838" and 3 gives "key3757".
    auto key_at = [](int i) { return "key" + std::to_string((i * 7919L) % count); };
    auto object = ObjectValue::make("Thing");
    size_t moves_before = ObjectFields::moves_for_testing();
    for (int i = 0; i < count; ++i)
        object.insert_field(key_at(i), Value::small_integer(i));
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(object.remove_field(key_at(i)).has_value()) << i;
    size_t moves = ObjectFields::moves_for_testing() - moves_before;
    // Allows four moves per field for 20,000 inserts and 10,000 removals, 80,000 in all. Sorted
    // insertion into an array would move about i / 2 fields at step i, roughly 100 million
    // altogether, so the limit separates the two clearly without depending on time.
    EXPECT_LT(moves, size_t(count) * 4) << "fields moved while filling and emptying";

    std::map<std::string, int64_t, std::less<>> model;
    for (int i = 1; i < count; i += 2)
        model[key_at(i)] = i;
    ASSERT_EQ(object.fields_len(), model.size());
    auto pairs = object.field_pairs();
    auto expected = model.begin();
    for (auto const& [name, value] : pairs) {
        ASSERT_EQ(name, expected->first);
        ASSERT_EQ(value.small_integer(), expected->second) << name;
        ++expected;
    }
    object.with_data_mut([&](ObjectData& data) {
        ObjectFields copy = data.fields;
        // Both the multiplier and the count keep parity, so removing the even i removed all
        // even-numbered keys. "key0" is therefore absent and the copy grows by one, while "key1"
        // is present in both.
        copy["key0"] = Value::small_integer(-1);
        EXPECT_FALSE(data.fields.contains("key0"));
        EXPECT_EQ(copy.size(), data.fields.size() + 1);
        EXPECT_EQ(copy.at("key1").small_integer(), data.fields.at("key1").small_integer());
        // Clears the large set and at once stores a field again, inside the same write, to see
        // that no leftover of the old layout remains.
        data.fields.clear();
        data.fields["a"] = Value::small_integer(1);
        EXPECT_EQ(data.fields.begin()->first, "a");
    });
    EXPECT_EQ(object.fields_len(), 1u);
}

// Copies of fields with shared names share them; a copy that adds, removes or grows changes only itself.
TEST(Object, FieldCopiesShareNamesUntilOneChanges)
{
    // Renders fields in iteration order, each followed by a space, so one string shows the names,
    // the values and the order.
    auto listing = [](ObjectFields const& fields) {
        std::string out;
        for (auto const& [name, value] : fields)
            out += name + "=" + render(value) + " ";
        return out;
    };
    ValueMap map;
    for (char const* name : { "e", "a", "c" })
        map.emplace(name, Value::string(name));
    ObjectFields original(std::move(map));
    // Asked for once the names are complete; the copies made below then share them and can be
    // tested with shares_names_with().
    original.share_names();
    ASSERT_EQ(listing(original), "a=a c=c e=e ");
    EXPECT_EQ(original.at("c").text(), "c");

    ObjectFields values = original;
    EXPECT_TRUE(values.shares_names_with(original));
    // Slots count in name order, a, c, e, so slot 1 is "c". Only values are written here, by slot
    // and through an iterator, and neither write may cost the copy its shared names.
    values.at_slot(1) = Value::small_integer(3);
    values.find("e")->second = Value::small_integer(5);
    EXPECT_TRUE(values.shares_names_with(original)) << "a write of a value keeps the names";
    EXPECT_EQ(listing(values), "a=a c=3 e=5 ");

    ObjectFields edited = original;
    // Adding "b" gives a, b, c, e; erasing "e" by name and "a" by iterator leaves b and c. The set
    // of names has changed, so the copy can no longer share it.
    edited.emplace("b", Value::small_integer(2));
    edited.erase("e");
    edited.erase(edited.find("a"));
    EXPECT_FALSE(edited.shares_names_with(original));
    EXPECT_EQ(listing(edited), "b=2 c=c ");
    EXPECT_EQ(edited.find("e"), edited.end());
    ObjectFields emptied = original;
    emptied.clear();
    emptied["z"] = Value::small_integer(26);
    EXPECT_EQ(listing(emptied), "z=26 ");

    ObjectFields grown = original;
    for (int i = 0; i < 100; ++i)
        grown["k" + std::to_string(i)] = Value::small_integer(i);
    // Three original fields plus k0 to k99 make 103, with the inherited "c" still readable after
    // all that growth.
    EXPECT_EQ(grown.size(), 103u);
    EXPECT_EQ(grown.at("k99").small_integer(), 99);
    EXPECT_EQ(grown.at("c").text(), "c");

    EXPECT_EQ(listing(original), "a=a c=c e=e ") << "no copy's change reached the original";
    EXPECT_EQ(original.listed().size(), 3u);
    EXPECT_EQ(original.listed()[2].first, "e");
    // Converting back to an ordinary map must carry over all the fields while leaving the original
    // as it is.
    ValueMap back = original;
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(render(back.at("a")), "a");
}

// A shaped object keeps its values in its own block: every way its fields change or leave it
// keeps the values right and releases each exactly once.
TEST(Object, ShapedObjectsKeepTheirValuesThroughEveryChange)
{
    ValueMap map;
    map.emplace("a", Value::string("a"));
    map.emplace("b", Value::small_integer(1));
    map.emplace("c", Value::small_integer(3));
    ObjectFields shape(std::move(map));
    shape.share_names();
    auto listing = [](ObjectValue const& object) {
        std::string out;
        for (auto const& [name, value] : object.field_pairs())
            out += name + "=" + render(value) + " ";
        return out;
    };
    Value payload = Value::string("payload");
    auto make = [&] {
        // One place per slot in name order a, b, c. A void place leaves the shape's own value, and
        // a filled one replaces it, so the object starts as a=a, b=payload, c=3.
        std::array<Value, 3> overrides { Value(), payload, Value() };
        return ObjectValue::make_shaped("node", shape, overrides);
    };

    struct Case {
        char const* name;
        std::function<void(ObjectValue const&)> change;
        char const* fields;
    };
    // Each change affects the values in another way: none, one overwritten, one more than the
    // shape has, one fewer, all cleared, and the whole set replaced by assignment.
    std::vector<Case> cases {
        { "read only", [](ObjectValue const&) {}, "a=a b=payload c=3 " },
        { "slot written", [](ObjectValue const& o) { o.with_data_mut([](ObjectData& d) { d.fields.at_slot(2) = Value::small_integer(7); }); },
            "a=a b=payload c=7 " },
        { "field added", [](ObjectValue const& o) { o.insert_field("d", Value::string("d")); }, "a=a b=payload c=3 d=d " },
        { "field removed", [](ObjectValue const& o) { o.remove_field("a"); }, "b=payload c=3 " },
        { "fields cleared", [](ObjectValue const& o) { o.clear_fields(); }, "" },
        { "fields replaced", [](ObjectValue const& o) { o.with_data_mut([](ObjectData& d) { d.fields = ObjectFields(); }); }, "" },
    };
    for (auto const& c : cases) {
        {
            ObjectValue object = make();
            // payload.is_shared() serves as a count of releases: it is true while the object holds
            // its copy and must turn false once the object has gone. A missed release would leave
            // it true.
            EXPECT_TRUE(payload.is_shared()) << c.name;
            c.change(object);
            EXPECT_EQ(listing(object), c.fields) << c.name;
        }
        EXPECT_FALSE(payload.is_shared()) << c.name << ": the object's copy went with it";
    }
    EXPECT_EQ(render(shape.at("b")), "1") << "no object's value reached the shape";

    // Fields that leave their block, by move or swap, hold their values after the block is gone.
    ObjectFields moved_out, swapped_out;
    {
        ObjectValue first = make();
        // Both objects die at the end of this block. One set of fields leaves by move and the
        // other by a swap with an empty set, and each must take its values along instead of
        // pointing into the object.
        first.with_data_mut([&](ObjectData& d) { moved_out = std::move(d.fields); });
        ObjectValue second = make();
        second.with_data_mut([&](ObjectData& d) { d.fields.swap(swapped_out); });
    }
    for (ObjectFields* fields : { &moved_out, &swapped_out }) {
        ASSERT_EQ(fields->size(), 3u);
        EXPECT_EQ(fields->at("b").text(), "payload");
        EXPECT_TRUE(fields->shares_names_with(shape));
    }
    ObjectFields copied = moved_out;
    // Drops the holders one after another. After this line and the next, only `copied` has the
    // payload, so it is still shared; clearing that one must leave the local variable as the sole
    // holder.
    moved_out = ObjectFields();
    swapped_out.clear();
    EXPECT_TRUE(payload.is_shared()) << "the copy holds it";
    copied.clear();
    EXPECT_FALSE(payload.is_shared());
}

// Field names are told apart by case, unlike type names, for which there is a comparison that
// ignores ASCII case.
TEST(Object, FieldNamesMatchExactly)
{
    auto object = ObjectValue::make("Thing");
    object.insert_field("name", Value::string("n"));
    EXPECT_FALSE(object.get_field("Name").has_value());
    EXPECT_FALSE(object.contains_field("Name"));
    EXPECT_TRUE(object.contains_field("name"));
    EXPECT_EQ(object.get_field("name")->text(), "n");
}

TEST(Object, TypeNameComparesAsciiWithoutCase)
{
    struct Case {
        char const* type_name;
        char const* text;
        bool equal;
    };
    Case const cases[] = {
        { "array", "ARRAY", true },
        { "arrays", "ARRAY", false },
        { "Array", "array", true },
        { "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false },  // É is not folded
        { "", "", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ObjectValue::make(c.type_name).type_name_eq_ignore_ascii_case(c.text), c.equal) << c.type_name;
}

TEST(Object, CopiesShareTheObject)
{
    Value first = object_value("Thing");
    Value second = first;
    // Written through one value and read through the other. same_object() goes by identity, so a
    // new object of the same type does not match.
    second.object().insert_field("x", Value::small_integer(1));
    EXPECT_EQ(first.object().get_field("x")->small_integer(), 1);
    EXPECT_TRUE(first.object().same_object(second.object()));
    EXPECT_FALSE(first.object().same_object(ObjectValue::make("Thing")));
}

TEST(Object, FieldAccessInPlace)
{
    auto object = ObjectValue::make("list");
    object.insert_field("__values", Value::array({ Value::small_integer(1) }));
    // For an absent field the callback gets a null pointer and its result is passed back to the
    // caller. Asking for write access must not create the field, which the check after it
    // confirms.
    bool found = object.with_field_mut("missing", [](Value* field) { return field != nullptr; });
    EXPECT_FALSE(found);
    EXPECT_FALSE(object.contains_field("missing"));

    object.with_field_mut("__values", [](Value* field) { field->array_items_mut().push_back(Value::small_integer(2)); });
    size_t count = object.with_field("__values", [](Value const* field) { return field->array_items().size(); });
    EXPECT_EQ(count, 2u);
}

TEST(Object, SelfReferenceKeepsTheObjectAlive)
{
    Value sentinel = Value::string("kept");
    {
#if TANVO_ADDRESS_SANITIZER
        __lsan::ScopedDisabler cycle_left_behind_on_purpose;
#endif
        auto object = ObjectValue::make("node");
        object.insert_field("payload", sentinel);
        // The object now holds a handle to itself, so dropping the local one cannot bring its
        // count to zero, and the payload stays alive with it.
        object.insert_field("self", Value::object(object));
    }
    EXPECT_TRUE(sentinel.is_shared());  // the cycle is never collected
    {
        auto object = ObjectValue::make("node");
        object.insert_field("payload", sentinel);
    }
    EXPECT_TRUE(sentinel.is_shared());
    // The cycle above holds the sentinel for good, so its state can no longer show whether the
    // plain object released anything. A second value, used just once, answers that question.
    Value lone = Value::string("released");
    {
        auto object = ObjectValue::make("node");
        object.insert_field("payload", lone);
    }
    EXPECT_FALSE(lone.is_shared());
}

TEST(Object, NestedReadSucceedsWhileAWriterWaits)
{
    auto object = ObjectValue::make("Thing");
    object.insert_field("a", Value::small_integer(1));
    publish(Value::object(object));
    std::thread writer;
    std::optional<Value> nested = object.with_field("a", [&](Value const*) {
        // The writer starts while this thread is inside a read of the same object, so it has to
        // wait until that read ends.
        writer = std::thread([object] { object.insert_field("b", Value::small_integer(2)); });
        // Gives the writer time to reach the lock and queue up. If the nested read below had to
        // stand behind a queued writer, it would wait for a thread that is itself waiting for the
        // outer read, and the test would hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return object.get_field("a");
    });
    // Joined only after the outer read has ended; inside the callback the writer could not finish.
    writer.join();
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->small_integer(), 1);
    EXPECT_TRUE(object.contains_field("b"));
}

TEST(Object, ThreadsWritingAndReadingOneObjectSeeEveryWriteWhole)
{
    auto object = ObjectValue::make("pair");
    object.insert_field("a", Value::small_integer(0));
    object.insert_field("b", Value::small_integer(0));
    publish(Value::object(object));
    constexpr int writers = 4, rounds = 20000;
    std::atomic<int> torn { 0 };
    std::atomic<bool> go { false }, done { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([object, &go] {
            while (!go.load()) {
            }
            for (int round = 0; round < rounds; ++round) {
                object.with_data_mut([](ObjectData& data) {
                    // Both fields exist already, so neither subscript inserts anything and the
                    // reference stays valid while "b" is written. The two writes happen under one
                    // lock, so a reader must never see "a" and "b" differ.
                    auto& a = data.fields["a"];
                    a = Value::small_integer(a.small_integer() + 1);
                    data.fields["b"] = a;
                });
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([object, &torn, &done] {
            while (!done.load()) {
                bool whole = object.with_data([&](ObjectData const& data) {
                    auto b = data.fields.at("b").small_integer();
                    // A nested read on the same thread must not wait behind a queued writer.
                    return data.fields.at("a").small_integer() == b && object.get_field("a")->small_integer() == b;
                });
                if (!whole)
                    ++torn;
            }
        });
    }
    go = true;
    // The writers occupy the first four places of the vector. They are joined first and `done` is
    // set only then, so the readers keep checking for as long as anything is being written.
    for (int i = 0; i < writers; ++i)
        threads[i].join();
    done = true;
    for (size_t i = writers; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(torn.load(), 0);
    // Four writers with 20,000 rounds each make 80,000. Two increments that had read the same
    // starting value would leave the total short.
    EXPECT_EQ(object.get_field("a")->small_integer(), writers * rounds);
    EXPECT_EQ(object.get_field("b")->small_integer(), writers * rounds);
}

// The counterpart of the death test below: removals that find nothing, clearing an empty object,
// changing the type name and a callback that gets null all end normally, so the object must go on
// working.
TEST(Object, WritesThatReturnNormallyLeaveTheObjectUsable)
{
    auto object = ObjectValue::make("Thing");
    EXPECT_FALSE(object.remove_field("missing").has_value());
    object.clear_fields();
    object.with_data_mut([](ObjectData& data) { data.type_name = "Other"; });
    EXPECT_EQ(object.with_field_mut("missing", [](Value* field) { return field == nullptr; }), true);
    object.insert_field("a", Value::small_integer(1));
    EXPECT_EQ(object.type_name(), "Other");
    EXPECT_EQ(object.fields_len(), 1u);
}

TEST(ObjectDeathTest, AbandonedWriteLockPoisonsTheObject)
{
    auto object = ObjectValue::make("Thing");
    try {
        // The callback throws while the object is held for writing. The exception reaches the
        // caller as usual, but the object then counts as poisoned, and even a plain read such as
        // fields_len() ends the process with the given message.
        object.with_field_mut("a", [](Value*) -> int { throw std::runtime_error("abandoned"); });
    } catch (std::runtime_error const&) {
    }
    EXPECT_DEATH(object.fields_len(), "object lock poisoned");
}

TEST(Value, WordMovesKeepEveryKindAndPayload)
{
    // Mixes values that fit without a box with some that need one. 2^100 is more than 64 bits wide
    // yet still a small integer, so losing half of its payload would show.
    Value const samples[] = { Value(), Value::null(), Value::boolean(true), Value::small_integer(-5),
        Value::small_integer(i128(1) << 100), Value::decimal(-2.5), Value::string("words"),
        Value::integer(power_of_two(200)) };
    for (Value const& sample : samples) {
        std::string const shown = render(sample);
        Value swapped = Value::small_integer(7);
        Value original = sample;
        // Works on a copy of the sample, since both sides change: afterwards `swapped` holds the
        // sample and `original` holds the 7. Swapping exchanges ownership whole, so it is valid
        // for boxed values too.
        value_words::swap(swapped, original);
        EXPECT_EQ(swapped.kind(), sample.kind()) << shown;
        EXPECT_EQ(render(swapped), shown);
        EXPECT_TRUE(original.is(ValueKind::SmallInteger)) << shown;
        EXPECT_EQ(render(original), "7");
        // Copying the words of a boxed value would give the box a second holder that its count
        // knows nothing of, and it would be released once too often. Such kinds therefore stop
        // after the swap.
        if (Value::is_heap_kind(sample.kind()))
            continue;
        // A copy takes no count: only values without a box are copied so.
        Value copied;
        value_words::copy(copied, sample);
        EXPECT_EQ(copied.kind(), sample.kind()) << shown;
        EXPECT_EQ(render(copied), shown);
    }
}

}
