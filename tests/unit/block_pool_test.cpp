#include "block_pool.h"
#include "value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tanvo {

namespace {

using Pool = BlockPool<40>;

// Blocks that are all distinct and aligned, each holding its own pattern to the end.
void expect_whole_blocks(std::vector<void*> const& blocks)
{
    std::set<void*> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % alignof(void*), 0u);
        std::memset(blocks[i], int(i & 0xff), 40);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto const* bytes = static_cast<unsigned char const*>(blocks[i]);
        EXPECT_TRUE(std::all_of(bytes, bytes + 40, [&](unsigned char c) { return c == (i & 0xff); })) << i;
    }
}

}

TEST(BlockPool, BlocksAreDistinctAcrossSlabsAndTakenAgainOnceFreed)
{
    // Past one thread's kept count, so that blocks also pass through the shared list.
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i)
        blocks.push_back(Pool::allocate());
    expect_whole_blocks(blocks);
    for (void* block : blocks)
        Pool::release(block);
    std::vector<void*> again;
    for (int i = 0; i < 2000; ++i)
        again.push_back(Pool::allocate());
    expect_whole_blocks(again);
#if TANVO_POOLS_BOXES
    // The last block freed is the next one handed out.
    Pool::release(again.back());
    EXPECT_EQ(Pool::allocate(), again.back());
#endif
    for (void* block : again)
        Pool::release(block);
}

TEST(BlockPool, BlocksFreedByOtherThreadsStayWhole)
{
    std::vector<void*> made;
    std::thread maker([&] {
        for (int i = 0; i < 1500; ++i)
            made.push_back(Pool::allocate());
    });
    maker.join();
    // Freed here, made there; and a thread that ends with free blocks hands them on.
    std::thread ender([&] {
        for (void* block : made)
            Pool::release(block);
    });
    ender.join();
    std::vector<void*> blocks;
    for (int i = 0; i < 1500; ++i)
        blocks.push_back(Pool::allocate());
    expect_whole_blocks(blocks);
    for (void* block : blocks)
        Pool::release(block);
}

// Every length of the entry array, through its growth, copies and erases, against std::map.
TEST(BlockPool, MapEntriesOfEveryLengthKeepTheirItems)
{
    for (size_t count = 1; count <= ValueMap::SMALL_ENTRIES + 2; ++count) {
        ValueMap map;
        std::map<std::string, std::string, std::less<>> expected;
        for (size_t i = 0; i < count; ++i) {
            // Out of key order (count - 1 is prime to count), so that inserts move entries.
            std::string key = "k" + std::to_string((i * (count - 1)) % count);
            std::string item = "item " + key + std::string(20, 'x');
            map.try_emplace(key, Value::string(item));
            expected.emplace(key, item);
        }
        ValueMap copy(map);
        map.erase(map.begin());
        expected.erase(expected.begin());
        auto expect_same = [&](ValueMap const& m, auto const& e) {
            ASSERT_EQ(m.size(), e.size()) << count;
            auto it = m.begin();
            for (auto const& [key, item] : e) {
                EXPECT_EQ(it->first, key) << count;
                EXPECT_EQ(it->second.text(), item) << count;
                ++it;
            }
        };
        expect_same(map, expected);
        EXPECT_EQ(copy.size(), count);
        EXPECT_EQ(copy.begin()->second.text(), "item k0" + std::string(20, 'x'));
        ValueMap reserved;
        reserved.reserve(count);
        for (auto const& [key, item] : expected)
            reserved.emplace_hint(reserved.end(), key, Value::string(item));
        expect_same(reserved, expected);
    }
}

}
