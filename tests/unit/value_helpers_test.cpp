/*
 * Checks how unique ids are put together and how a value map is searched by key. The id tests read
 * the shared counter NEXT_RORAR_UNIQUE_ID directly, so they rely on no other thread taking numbers
 * meanwhile, and the test that forces a wrap puts the old count back. The lookup tests cover a
 * bare map as well as a value that may be of another kind.
 */
#include "runtime/value_helpers.h"

#include "runtime/dates/time_helpers.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace tanvo::runtime {

namespace {

std::string hex(u128 n)
{
    std::string digits;
    // The body runs once even for 0, which gives "0". Digits come out lowest first and go to the
    // front: 26 gives a, then 1, so "1a".
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(n % 16)]);
        n /= 16;
    } while (n != 0);
    return digits;
}

}

TEST(UniqueId, IsMicrosThenProcessThenCounterInHex)
{
    u128 before = current_micros();
    // Read before the id is made, because making it moves the counter on; this is the number the
    // id must end with.
    uint64_t number = NEXT_RORAR_UNIQUE_ID.load();
    std::string id = rorar_unique_id();
    u128 after = current_micros();

    std::string tail = hex(static_cast<u128>(getpid())) + hex(number);
    ASSERT_TRUE(id.ends_with(tail)) << id;
    std::string micros = id.substr(0, id.size() - tail.size());
    EXPECT_GE(micros, hex(before));
    EXPECT_LE(micros, hex(after));  // same length for decades, so text order is number order
    EXPECT_EQ(NEXT_RORAR_UNIQUE_ID.load(), number + 1);

    std::string next = rorar_unique_id();
    EXPECT_NE(id, next);
    EXPECT_TRUE(next.ends_with(hex(static_cast<u128>(getpid())) + hex(number + 1))) << next;
}

TEST(UniqueId, CounterWrapsAndNeverRepeatsAcrossThreads)
{
    uint64_t saved = NEXT_RORAR_UNIQUE_ID.load();
    // The first call hands out the old value and the addition wraps to 0, which the second call
    // hands out.
    NEXT_RORAR_UNIQUE_ID = UINT64_MAX;
    EXPECT_EQ(next_unique_number(), UINT64_MAX);
    EXPECT_EQ(next_unique_number(), 0u);
    NEXT_RORAR_UNIQUE_ID = saved;

    constexpr int THREADS = 4, EACH = 2000;
    std::vector<std::vector<uint64_t>> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread appends to its own inner list, and the outer one already has its full size,
        // so no lock is needed.
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < EACH; ++i)
                taken[t].push_back(next_unique_number());
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<uint64_t> distinct;
    for (auto const& list : taken)
        distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), size_t(THREADS * EACH));
}

TEST(MapLookup, ExactKeyFirstThenLowered)
{
    ValueMap both { { "Name", Value::string("upper") }, { "name", Value::string("lower") }, { "", Value::string("empty") } };
    ValueMap upper_only { { "Name", Value::string("upper") } };
    struct Case {
        ValueMap const* map;
        std::string_view key;
        char const* expected;  // nullptr: nothing found
    };
    Case const cases[] = {
        { &both, "Name", "upper" },
        { &both, "NAME", "lower" },
        { &both, "nAME", "lower" },
        { &both, "name", "lower" },
        { &both, "", "empty" },
        { &upper_only, "name", nullptr },   // the map's own keys are never folded
        { &upper_only, "NAME", nullptr },
        { &upper_only, "", nullptr },
        { &upper_only, "N\xC3\x89", nullptr },
    };
    for (auto const& c : cases) {
        Value const* found = map_lookup_value(*c.map, c.key);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr) << c.key;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.key;
        EXPECT_EQ(found->text(), c.expected) << c.key;
    }
}

TEST(MapLookup, PointsIntoTheMapAndRefusesOtherKinds)
{
    Value map = Value::map({ { "message", Value::small_integer(7) } });
    Value const* found = map_lookup_value(map, "MESSAGE");
    ASSERT_NE(found, nullptr);
    // Equal addresses show that the result is the map's own entry, so it must not be used after
    // the map is gone.
    EXPECT_EQ(found, &map.map_entries().at("message"));
    EXPECT_EQ(map_lookup_value(Value::string("message"), "message"), nullptr);
    EXPECT_EQ(map_lookup_value(Value::null(), "message"), nullptr);
}

}
