#include "runtime/state.h"
#include "runtime/variables/scope.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace tanvo {

namespace {

// A stack of frames, innermost last, each given its names in order.
std::vector<ScopeRef> frames(std::vector<std::vector<std::string>> const& names)
{
    std::vector<ScopeRef> stack;
    int n = 0;
    for (auto const& frame_names : names) {
        stack.push_back(ScopeFrame::new_scope());
        for (auto const& name : frame_names)
            stack.back()->insert_named(name, Value::small_integer(++n));
    }
    return stack;
}

Value const* by_name(std::vector<ScopeRef> const& stack, std::string_view name)
{
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (Value const* value = (*it)->get_normalized(NormalizedName(name)))
            return value;
    }
    return nullptr;
}

Value const* by_slots(std::vector<ScopeRef> const& stack, std::string_view name, uint64_t slot, uint32_t outer)
{
    NamedSlot const* found = find_numbered_slot(stack, name, slot, outer);
    return found ? &found->value : nullptr;
}

}

// Whatever slots a variable was numbered with, the search answers what the search by name does.
TEST(NumberedSlots, AnswerAsTheSearchByName)
{
    std::vector<std::vector<std::vector<std::string>>> stacks = {
        { { "text", "accents", "n" }, { "c" } },
        { { "text", "accents", "n" }, { "c", "accents" } },   // the inner frame hides it past its slot
        { { "accents" }, {}, { "c" } },
        { { "a", "b" }, { "b" }, { "z", "y", "a" } },
        { {}, {} },
        { { "k" }, { "o" }, {} },   // a `with` item over a loop's local, under the item's block frame
    };
    std::vector<std::string> names = { "accents", "a", "b", "c", "n", "missing", "y", "k", "o" };
    for (auto const& layout : stacks) {
        auto stack = frames(layout);
        for (auto const& name : names) {
            for (uint64_t slot : { uint64_t(0), uint64_t(1), uint64_t(2), UINT64_MAX }) {
                for (uint32_t outer : { uint32_t(0), uint32_t(1), uint32_t(5), UINT32_MAX })
                    EXPECT_EQ(by_slots(stack, name, slot, outer), by_name(stack, name)) << name << " " << slot << " " << outer;
            }
        }
    }
}

// One-letter names are the usual loop, item and parameter names: a frame holding one must not
// claim most of the others, or every read of an outer one scans it.
TEST(NumberedSlots, OneLetterNamesTakeManyBits)
{
    uint64_t taken = 0;
    for (char c = 'a'; c <= 'z'; ++c)
        taken |= ScopeFrame::name_bit(std::string_view(&c, 1));
    EXPECT_GE(std::popcount(taken), 16);
    ScopeRef item = ScopeFrame::new_scope_with_normalized_local("o", Value::small_integer(1));
    EXPECT_FALSE(item->may_hold(ScopeFrame::name_bit("k")));
    EXPECT_TRUE(item->may_hold(ScopeFrame::name_bit("o")));
}

// A frame taken back from the pool under another name no longer claims the old one, and a
// frame given more names later finds them all.
TEST(NumberedSlots, PooledFramesForgetTheirNames)
{
    std::vector<ScopeRef> stack;
    stack.push_back(ScopeFrame::new_scope());
    stack.back()->insert_named("outer", Value::small_integer(1));
    { ScopeRef gone = ScopeFrame::new_scope_with_normalized_local("old", Value::small_integer(2)); }
    stack.push_back(ScopeFrame::new_scope_with_normalized_local("fresh", Value::small_integer(3)));
    stack.back()->append_new_named("later", Value::small_integer(4));
    EXPECT_EQ(by_slots(stack, "old", UINT64_MAX, 0), nullptr);
    ASSERT_NE(by_slots(stack, "fresh", UINT64_MAX, 3), nullptr);
    EXPECT_EQ(by_slots(stack, "fresh", UINT64_MAX, 3)->small_integer(), 3);
    ASSERT_NE(by_slots(stack, "later", UINT64_MAX, UINT32_MAX), nullptr);
    EXPECT_EQ(by_slots(stack, "later", UINT64_MAX, UINT32_MAX)->small_integer(), 4);
    EXPECT_EQ(by_slots(stack, "outer", 0, 0)->small_integer(), 1);
}

}
