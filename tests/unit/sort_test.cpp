/*
 * Puts lists of mixed values through the array sort and checks the order that comes back. Where
 * the natural order is total, a standard stable sort supplies the expected answer; where it is
 * not, only the survival of every item is asked for, and hand-written tables cover the rest. The
 * small helpers build values and positional arguments, and `sorted` turns them into a call and
 * unwraps the result. Selectors and the markers that the sort accepts in place of one are tested
 * last.
 */
#include "runtime/collections/sort.h"

#include "eval.h"
#include "runtime/state.h"
#include "runtime/text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime;

namespace {

Value S(std::string_view text) { return Value::string(text); }
Value I(i128 n) { return Value::small_integer(n); }
Value D(double d) { return Value::decimal(d); }
EvaluatedArg P(Value value) { return { std::move(value), std::nullopt }; }

// Records a failure and gives an empty list when the sort fails, so the caller's own comparison
// still runs. ASSERT cannot be used here because it returns without a value.
ValueList sorted(Runtime& rt, ValueList items, std::vector<EvaluatedArg> args = {})
{
    auto answer = sort_array_values(rt, std::move(items), args);
    EXPECT_FALSE(answer.is_error()) << (answer.is_error() ? answer.error().message() : "");
    return answer.is_error() ? ValueList() : answer.value().array_items();
}

// The sizes are compared first because `std::equal` with three iterators reads as many items from
// `b` as `a` has, and would run past the end of a shorter `b`.
bool same_items(ValueList const& a, ValueList const& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), structurally_equal);
}

// Where the natural order is a total order (numbers alone, texts alone), the merge sort must
// give what a stable sort by `compare_values_for_sort` gives.
TEST(Sort, NaturalOrderMatchesAStableSortWhereItIsTotal)
{
    // The fixed seed repeats the same lists on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 random(11);
    Runtime rt;
    // The sizes start at the empty list and the single item; 64 is a power of two and 65 is one
    // past it.
    for (size_t n : { 0, 1, 2, 3, 7, 64, 65, 1000 }) {
        ValueList numbers, texts;
        for (size_t i = 0; i < n; ++i) {
            // Gives -25 to 24. The remainder is taken while the number is still unsigned and only
            // then shifted, and the narrow range forces many ties in the long lists.
            int k = static_cast<int>(random() % 50) - 25;
            // Quarters are exact in binary, so integers and decimals really meet: k = 8 as a
            // decimal is 2.0, which ties with the integer 2.
            numbers.push_back(random() % 2 ? I(k) : D(k / 4.0));
            // None, one or two copies of a, b or c make just seven different texts, so ties are
            // frequent here too.
            texts.push_back(S(std::string(random() % 3, char('a' + random() % 3))));
        }
        for (auto const* items : { &numbers, &texts }) {
            // A copy, because `std::stable_sort` works in place and the unsorted list is still
            // needed for the call under test.
            ValueList expected = *items;
            std::stable_sort(expected.begin(), expected.end(),
                [](Value const& a, Value const& b) { return text::compare_values_for_sort(a, b) == Ordering::Less; });
            EXPECT_TRUE(same_items(sorted(rt, *items), expected)) << n;
        }
    }
}

// NaN equals everything and numbers, numeric texts and words compare in a cycle (1a < 2 < 10 <
// 1a), so no order exists; the sort must still end with every item exactly once.
TEST(Sort, AnyMixtureEndsAsAPermutation)
{
    std::mt19937 random(5);
    Value const pool[] = { I(2), I(10), S("1a"), S("9"), D(std::nan("")), D(-0.5), Value::null(), S(""),
        Value::boolean(true), Value::array({ I(1) }), Value::tag("b") };
    Runtime rt;
    for (int round = 0; round < 20; ++round) {
        ValueList items;
        // With 200 draws from 11 values, some value must occur at least 19 times, so lost or
        // doubled duplicates would show.
        for (int i = 0; i < 200; ++i)
            items.push_back(pool[random() % std::size(pool)]);
        ValueList result = sorted(rt, items);
        // Items are compared as text since NaN is not equal to itself as a number. The type name
        // in front keeps values of different types apart when they render alike.
        auto key = [](Value const& v) { return std::string(v.type_name()) + ":" + render(v); };
        std::vector<std::string> before, after;
        for (auto const& v : items)
            before.push_back(key(v));
        for (auto const& v : result)
            after.push_back(key(v));
        // Plain string order is total, so after this the two lists match exactly when both hold
        // the same items the same number of times.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after) << round;
    }
}

TEST(Sort, NaturalOrderCases)
{
    Runtime rt;
    struct Case {
        ValueList items;
        ValueList expected;
    };
    // "10" is expected after 9.5, so a numeric text ranks by its number, while words rank by
    // letter code: B is 66, a is 97 and b is 98. The long integers reach past 64 bits on both
    // sides of zero.
    Case const cases[] = {
        { { I(3), I(1), I(2) }, { I(1), I(2), I(3) } },
        { { S("10"), I(9), D(9.5) }, { I(9), D(9.5), S("10") } },
        { { S("b"), Value::tag("a"), S("B") }, { S("B"), Value::tag("a"), S("b") } },
        // Equal numbers of different kinds keep their order.
        { { D(1.0), I(1), S("1") }, { D(1.0), I(1), S("1") } },
        { { S("ab"), S("a"), S("") }, { S(""), S("a"), S("ab") } },
        // Integers compare exactly, also where decimals cannot tell them apart.
        { { I(9007199254740993), I(9007199254740992), I(-3), I(9007199254740993) },
            { I(-3), I(9007199254740992), I(9007199254740993), I(9007199254740993) } },
        { { I((i128(1) << 100) + 1), I(INT64_MIN), I(i128(1) << 100), I(-(i128(1) << 90)), I(0) },
            { I(-(i128(1) << 90)), I(INT64_MIN), I(0), I(i128(1) << 100), I((i128(1) << 100) + 1) } },
        { { I(2), I(-1), I(2), I(INT64_MAX), I(INT64_MIN) }, { I(INT64_MIN), I(-1), I(2), I(2), I(INT64_MAX) } },
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(same_items(sorted(rt, c.items), c.expected)) << render(Value::array(c.items));
        // The identity marker as selector must give the same order as no selector at all.
        EXPECT_TRUE(same_items(sorted(rt, c.items, { P(identity_value()) }), c.expected));
        auto shared = sort_shared_array_values(rt, c.items, {});
        ASSERT_FALSE(shared.is_error());
        EXPECT_TRUE(same_items(shared.value().array_items(), c.expected)) << render(Value::array(c.items));
    }
}

TEST(Sort, SelectorKeysKeepEqualKeysInOrder)
{
    Runtime rt;
    auto item = [](i128 key, std::string_view tag) { return Value::array({ I(key), S(tag) }); };
    ValueList items = { item(2, "a"), item(1, "b"), item(2, "c"), item(1, "d"), item(0, "e") };
    ValueList result = sorted(rt, items, { P(S("first")) });
    std::string order;
    for (auto const& v : result)
        order += v.array_items()[1].text();
    // The keys are 2, 1, 2, 1, 0 for a to e. Sorted they run 0, 1, 1, 2, 2, and within a key the
    // earlier item stays first: e, then b and d, then a and c.
    EXPECT_EQ(order, "ebdac");
}

TEST(Sort, PicksComparatorAndSelectorFromPositionalArguments)
{
    Runtime rt;
    EvaluatedArg keyword_selector { I(5), std::string("by") };
    // A keyword argument is ignored, so an unusable one does no harm.
    EXPECT_TRUE(same_items(sorted(rt, { I(2), I(1) }, { keyword_selector }), { I(1), I(2) }));

    // The same integer that was harmless as a keyword is an error by position. One item is enough
    // to get it, though nothing needs comparing, while the empty list below succeeds with the same
    // argument.
    std::vector<EvaluatedArg> bad { P(I(5)) };
    auto failed = sort_array_values(rt, { I(2) }, bad);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "sort selector must be invokable or identity, got integer");
    EXPECT_FALSE(sort_array_values(rt, {}, bad).is_error());

    std::vector<EvaluatedArg> empty_text { P(S("")) };
    auto refused = sort_array_values(rt, { I(1), I(2) }, empty_text);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "sort selector must be invokable or identity, got string");
}

TEST(Sort, RecognisesTheMarkersAndCallables)
{
    // The identity marker is an object known by its type name in either letter case; a string with
    // the same letters is not one. The marker also does not count as callable.
    EXPECT_TRUE(is_identity_value(identity_value()));
    EXPECT_TRUE(is_identity_value(Value::object(ObjectValue::make("__TANVO_Identity"))));
    EXPECT_FALSE(is_identity_value(S("__tanvo_identity")));
    EXPECT_TRUE(is_invokable_sort_callable(Value::capture(1)));
    EXPECT_TRUE(is_invokable_sort_callable(Value::continuation(1)));
    EXPECT_TRUE(is_invokable_sort_callable(Value::each_handler(1)));
    EXPECT_TRUE(is_invokable_sort_callable(Value::object(ObjectValue::make("MemberStream"))));
    EXPECT_FALSE(is_invokable_sort_callable(identity_value()));
    EXPECT_FALSE(is_invokable_sort_callable(Value::regexp(1)));
}

}
