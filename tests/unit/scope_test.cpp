/*
 * Checks the frames that hold a body's positional arguments and named locals, and the slot list
 * that stores the locals. A slot carries a name, a value and a flag telling whether the name index
 * knows it. Values enter through the frame constructors, by name, or by a lowered store that
 * brings its own slot number, and are read back by name or by position. Frames are shared through
 * handles and reused after the last handle goes, so several tests release one in an inner block
 * before asking for the next.
 */
#include "ast.h"
#include "runtime/variables/scope.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

Value integer(i128 n) { return Value::small_integer(n); }

// The value -999 stands for a missing entry. No test stores it, so a failed lookup shows up as a
// mismatch instead of a null dereference.
i128 integer_at(Value const* value) { return value ? value->small_integer() : -999; }

}

// Names made of digits count arguments from one, so "2" reads and writes positional()[1] while two
// arguments are bound.
TEST(ScopeFrame, PositionalNamesReachArgumentsOnlyWithinRange)
{
    ScopeRef frame = ScopeFrame::new_scope();
    frame->bind_positional({ integer(10), integer(20) });
    EXPECT_EQ(integer_at(frame->get_normalized(NormalizedName("2"))), 20);
    frame->insert("2", integer(21));
    EXPECT_EQ(frame->positional()[1].small_integer(), 21);

    // With two arguments bound, "3" is too high and "0" too low, so both become ordinary named
    // slots.
    frame->insert("3", integer(30));
    frame->insert("0", integer(0));
    ASSERT_EQ(frame->slot_count(), 2u);
    EXPECT_EQ(frame->slots()[0].name, "3");
    EXPECT_EQ(integer_at(frame->get_normalized(NormalizedName("3"))), 30);

    frame->bind_positional({});
    EXPECT_TRUE(frame->positional().empty());
    // A new binding replaces the whole list. After five arguments and then two, none of the older
    // ones may remain.
    frame->bind_positional({ integer(1), integer(2), integer(3), integer(4), integer(5) });
    frame->bind_positional({ integer(7), integer(8) });
    EXPECT_EQ(frame->positional().size(), 2u);
}

// A lowered store carries both a slot number and a name. It succeeds if that slot already holds
// the name, or if the number is the next free one and the name is new; otherwise it returns false
// and changes nothing.
TEST(ScopeFrame, LoweredSlotStoresConfirmTheName)
{
    ScopeRef frame = ScopeFrame::new_scope();
    EXPECT_TRUE(frame->insert_lowered_named_slot(0, "a", integer(1)));
    EXPECT_TRUE(frame->insert_lowered_named_slot(1, "b", integer(2)));
    EXPECT_FALSE(frame->insert_lowered_named_slot(0, "b", integer(3)));  // slot 0 holds another name
    EXPECT_FALSE(frame->insert_lowered_named_slot(2, "a", integer(3)));  // a lives in slot 0
    EXPECT_FALSE(frame->insert_lowered_named_slot(4, "c", integer(3)));  // beyond the next free one
    EXPECT_EQ(frame->slot_count(), 2u);
    EXPECT_TRUE(frame->insert_lowered_named_slot(1, "b", integer(4)));
    EXPECT_EQ(integer_at(&frame->get_named_slot(1, "b")->value), 4);
    // Reading checks the name too: slot 1 exists but holds "b", so asking for "a" there gives
    // null.
    EXPECT_EQ(frame->get_named_slot(1, "a"), nullptr);
}

TEST(ScopeFrame, ConstructorSlotsAreNotIndexed)
{
    ScopeRef frame = ScopeFrame::new_scope_with_normalized_local("x", integer(1));
    // The name is found although it is not indexed, so lookup by name does not rest on the index
    // alone.
    EXPECT_EQ(frame->named_slot("x"), 0u);
    // The index knows no "x", so the lowered store appends a second slot that shadows the first.
    EXPECT_TRUE(frame->insert_lowered_named_slot(1, "x", integer(2)));
    EXPECT_EQ(frame->slot_count(), 2u);
    EXPECT_EQ(frame->named_slot("x"), 1u);
}

// A released frame of one slot comes back for the next call with a clean slate: the new name,
// the new value, nothing indexed, and plain frames still come back empty.
TEST(ScopeFrame, ReusedFramesStartClean)
{
    {
        // The handle ends with this block, which frees the frame for the constructor call that
        // follows.
        ScopeRef first = ScopeFrame::new_scope();
        first->insert_named("counter", integer(7));
    }
    ScopeRef reused = ScopeFrame::new_scope_with_normalized_local("n", integer(3));
    ASSERT_EQ(reused->slot_count(), 1u);
    EXPECT_EQ(reused->slots()[0].name, "n");
    EXPECT_FALSE(reused->slots()[0].indexed);
    EXPECT_EQ(integer_at(&reused->slots()[0].value), 3);
    EXPECT_EQ(reused->named_slot("counter"), std::nullopt);
    // This append at place 1 works only if the reused frame's index does not hold "n"; an indexed
    // "n" in slot 0 would make the store fail.
    EXPECT_TRUE(reused->insert_lowered_named_slot(1, "n", integer(4)));
    EXPECT_EQ(reused->named_slot("n"), 1u);

    Value moved = integer(5);
    {
        ScopeRef held = ScopeFrame::new_scope_with_normalized_local("n", integer(1));
    }
    ScopeRef again = ScopeFrame::new_scope_with_normalized_local_from("n", moved);
    // The _from variant takes the value out of the caller's variable and leaves it void.
    EXPECT_TRUE(moved.is(ValueKind::Void));
    EXPECT_EQ(integer_at(&again->slots()[0].value), 5);

    {
        ScopeRef single = ScopeFrame::new_scope_with_normalized_local("q", integer(2));
    }
    // The frame released just before held one slot, and a plain frame must not show it.
    ScopeRef plain = ScopeFrame::new_scope();
    EXPECT_EQ(plain->slot_count(), 0u);
}

// Binding an array wraps it in an object of type "array" whose items sit in the field "__values".
// A map is stored as it is.
TEST(ScopeFrame, BoundArraysBecomeCollectionObjects)
{
    ScopeRef frame = ScopeFrame::new_scope_with_normalized_local("list", Value::array({ integer(1), integer(2) }));
    Value const& stored = frame->slots()[0].value;
    ASSERT_TRUE(stored.is(ValueKind::Object));
    EXPECT_EQ(stored.object().type_name(), "array");
    auto values = stored.object().get_field("__values");
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->array_items().size(), 2u);

    ScopeRef other = ScopeFrame::new_scope_with_normalized_local("m", Value::map());
    EXPECT_TRUE(other->slots()[0].value.is(ValueKind::Map));
}

// Forty names are meant to take lookup beyond its small-frame path, and each must still give the
// place where it was inserted.
TEST(ScopeFrame, ManyNamesStayFoundPastTheHashThreshold)
{
    ScopeRef frame = ScopeFrame::new_scope();
    for (int i = 0; i < 40; ++i)
        frame->insert_named("v" + std::to_string(i), integer(i));
    for (int i = 0; i < 40; ++i) {
        std::string name = "v" + std::to_string(i);
        EXPECT_EQ(frame->named_slot(name), size_t(i)) << name;
    }
    EXPECT_FALSE(frame->named_slot("v40"));
    // Inserting a known name again overwrites its slot, so the count stays at 40 and place 7 holds
    // 70.
    frame->insert_named("v7", integer(70));
    EXPECT_EQ(frame->slot_count(), 40u);
    EXPECT_EQ(integer_at(&frame->slots()[7].value), 70);
    // Place 40 is the next free one, but "v3" already lives in slot 3, so the store is refused.
    EXPECT_FALSE(frame->insert_lowered_named_slot(40, "v3", integer(0)));
}

// Parameters and arguments pair by position until the shorter list ends. The slot takes the
// parameter's name in lower case, and the keyword on the argument plays no part. Arrays are
// wrapped here as well.
TEST(ScopeFrame, SimpleParamsPairByPosition)
{
    std::vector<ast::Param> params(3);
    params[0].name = "First";
    params[1].name = "second";
    params[2].name = "third";
    std::vector<EvaluatedArg> one;
    one.push_back({ Value::array({ integer(1) }), std::string("ignored") });
    ScopeRef frame = ScopeFrame::new_scope_with_simple_params(params, std::move(one));
    ASSERT_EQ(frame->slot_count(), 1u);
    EXPECT_EQ(frame->slots()[0].name, "first");
    EXPECT_TRUE(frame->slots()[0].value.is(ValueKind::Object));

    std::vector<EvaluatedArg> three;
    for (int i = 0; i < 3; ++i)
        three.push_back({ integer(i), std::nullopt });
    // Three arguments meet one parameter, so only the first is stored and the other two are
    // dropped.
    ScopeRef narrow = ScopeFrame::new_scope_with_simple_params(std::span(params).first(1), std::move(three));
    ASSERT_EQ(narrow->slot_count(), 1u);
    EXPECT_EQ(integer_at(&narrow->slots()[0].value), 0);
}

// insert_slot replaces the value and leaves the name alone. It refuses place 1, which equals the
// count, whereas a lowered store may append there.
TEST(ScopeFrame, InsertSlotRefusesPositionsPastTheEnd)
{
    ScopeRef frame = ScopeFrame::new_scope();
    frame->insert_named("a", integer(1));
    EXPECT_TRUE(frame->insert_slot(0, integer(2)));
    EXPECT_FALSE(frame->insert_slot(1, integer(3)));
    EXPECT_EQ(frame->slots()[0].name, "a");
    EXPECT_EQ(integer_at(&frame->slots()[0].value), 2);
}

TEST(SlotList, SlotsPastTheCountLetTheirValuesGoAndTakeTheNextName)
{
    SlotList slots;
    Value map = Value::map();
    slots.emplace_back("a", false).value = integer(1);
    slots.emplace_back("b", true).value = map;
    slots.emplace_back("long local name past the small buffer", true).value = Value::string("t");
    // The box is held twice, by the local variable and by slot "b". Popping that slot must drop
    // its hold at once, even if the slot itself is kept for reuse.
    EXPECT_TRUE(map.is_shared());
    slots.pop_back();
    slots.pop_back();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_FALSE(map.is_shared());  // a kept slot holds no box
    // Iteration ends at the count, so kept slots are not visited.
    EXPECT_EQ(std::distance(slots.begin(), slots.end()), 1);

    // Kept slots are taken in order, each named as asked, void and of the flag asked.
    struct Case {
        std::string_view name;
        bool indexed;
    };
    // The first two names land in the popped slots. "b" returns with its flag turned from true to
    // false, and "c" replaces the long name. The empty name comes after them, which makes four
    // slots with "a".
    for (Case c : { Case { "b", false }, Case { "c", true }, Case { "", false } }) {
        NamedSlot& slot = slots.emplace_back(c.name, c.indexed);
        EXPECT_EQ(slot.name, c.name);
        EXPECT_EQ(slot.indexed, c.indexed);
        EXPECT_TRUE(slot.value.is_void()) << c.name;
    }
    EXPECT_EQ(slots.size(), 4u);
    EXPECT_EQ(slots[0].name, "a");
    EXPECT_EQ(integer_at(&slots[0].value), 1);

    slots.clear();
    EXPECT_TRUE(slots.empty());
    // Resizing after a clear must give blank names, although these two places held "a" and "b"
    // before.
    slots.resize(2);
    EXPECT_EQ(slots[0].name, "");
    EXPECT_EQ(slots[1].name, "");
}

TEST(SlotList, GrowingKeepsANameThatLiesInTheList)
{
    // A short name lies in its slot's own storage, which growing frees.
    for (std::string_view name : { "nm", "a name longer than the small buffer" }) {
        SlotList slots;
        slots.emplace_back(name, true);
        int grown = 0;
        for (size_t i = 1; i < 9; ++i) {
            // Adds one whenever the list is full, since the next append must then grow it while
            // the name still points into the old storage.
            grown += slots.size() == slots.capacity();
            slots.emplace_back(slots[i - 1].name, false).value = integer(i128(i));
        }
        // Makes sure that growth happened at least three times during the appends; without it the
        // loop would not test the case.
        EXPECT_GE(grown, 3);
        for (size_t i = 0; i < slots.size(); ++i)
            EXPECT_EQ(slots[i].name, name) << i;
        EXPECT_EQ(integer_at(&slots[8].value), 8);
    }
}

// The released frame had three slots and the new one starts with one. The next insert takes place
// 1, where "a" was, and must show only its own name.
TEST(ScopeFrame, APooledFrameShowsNoneOfItsLastBodysLocals)
{
    {
        ScopeRef frame = ScopeFrame::new_scope_with_normalized_local("n", integer(1));
        frame->insert_named("a", integer(2));
        frame->insert_named("b", Value::map());
    }
    ScopeRef again = ScopeFrame::new_scope_with_normalized_local("n", integer(3));
    ASSERT_EQ(again->slot_count(), 1u);
    EXPECT_FALSE(again->named_slot("a"));
    EXPECT_FALSE(again->named_slot("b"));
    again->insert_named("c", integer(4));
    ASSERT_EQ(again->slot_count(), 2u);
    EXPECT_EQ(again->slots()[1].name, "c");
    EXPECT_EQ(again->named_slot("c"), 1u);
}

// Copying a handle shares the frame instead of duplicating it. The value stored through the inner
// handle is still there after that handle is gone, and the outer one is unique again.
TEST(ScopeFrame, HandlesShareOneFrame)
{
    ScopeRef frame = ScopeFrame::new_scope();
    EXPECT_TRUE(frame.unique());
    {
        ScopeRef held = frame;
        EXPECT_FALSE(frame.unique());
        held->insert_named("k", integer(5));
    }
    EXPECT_TRUE(frame.unique());
    EXPECT_EQ(integer_at(frame->get_normalized(NormalizedName("k"))), 5);
}

}
