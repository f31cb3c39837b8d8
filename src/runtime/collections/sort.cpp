// Sorting by natural order, by selector keys and by a script comparator, over one merge sort of
// our own: the natural order is no strict weak ordering (NaN equals everything, numbers and
// texts mix) and a comparator may answer anything, so the standard sorts would be undefined.
#include "runtime/collections/sort.h"

#include "runtime/control/captures.h"
#include "runtime/evaluator.h"
#include "runtime/member_router.h"
#include "runtime/collections/merge_sort.h"
#include "runtime/names.h"
#include "runtime/text/text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>

namespace tanvo::runtime {

namespace {

using Order = std::vector<uint32_t>;

// The natural order of values, with each value's decimal reading taken once instead of in
// every comparison; the same order as `compare_values_for_sort`. Memory is what a large sort
// costs most, so renderings are kept only once one is needed.
class NaturalOrder {
public:
    explicit NaturalOrder(ValueList const& keys) : m_keys(keys), m_numbers(keys.size()), m_is_number(keys.size())
    {
        for (size_t i = 0; i < keys.size(); ++i) {
            auto number = as_decimal(keys[i]);
            m_is_number[i] = number.has_value();
            m_numbers[i] = number.value_or(0.0);
            m_all_ordered_numbers = m_all_ordered_numbers && number && !std::isnan(*number);
        }
    }

    // Numbers without NaN are totally ordered, so their keys can sort side by side with the
    // indexes, which keeps the merges sequential in memory.
    bool all_ordered_numbers() const { return m_all_ordered_numbers; }
    double number(uint32_t i) const { return m_numbers[i]; }

    bool less(uint32_t a, uint32_t b)
    {
        if (m_is_number[a] && m_is_number[b]) {
            // Any comparison with NaN is false, so NaN equals everything.
            return m_numbers[a] < m_numbers[b];
        }
        if (m_keys[a].is_text() && m_keys[b].is_text())
            return m_keys[a].text() < m_keys[b].text();
        return rendered(a) < rendered(b);
    }

private:
    std::string const& rendered(uint32_t i)
    {
        if (m_renders.empty())
            m_renders.resize(m_keys.size());
        if (!m_renders[i])
            m_renders[i] = render(m_keys[i]);
        return *m_renders[i];
    }

    ValueList const& m_keys;
    std::vector<double> m_numbers;
    std::vector<uint8_t> m_is_number;
    std::vector<std::optional<std::string>> m_renders;
    bool m_all_ordered_numbers = true;
};

Order identity_order(size_t n)
{
    Order order(n);
    std::iota(order.begin(), order.end(), uint32_t(0));
    return order;
}

// Moves each item to its place by following the cycles of the permutation, so the sorted list
// needs no second buffer.
void permute_in_place(ValueList& items, Order& order)
{
    for (uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start)
            continue;
        Value held = std::move(items[start]);
        uint32_t at = start;
        while (order[at] != start) {
            uint32_t next = order[at];
            items[at] = std::move(items[next]);
            order[at] = at;
            at = next;
        }
        items[at] = std::move(held);
        order[at] = at;
    }
}

Result<Value> selector_key(Runtime& rt, Value const& selector, Value const& item)
{
    if (is_identity_value(selector))
        return item;
    if (selector.is_text() && !selector.text().empty())
        return call_member_with_block(rt, item, selector.text(), {});
    return TanvoError(fmt::format("sort selector must be invokable or identity, got {}", selector.type_name()));
}

Result<ValueList> selector_keys(Runtime& rt, Value const& selector, ValueList const& items)
{
    ValueList keys;
    keys.reserve(items.size());
    for (auto const& item : items)
        keys.push_back(TRY(selector_key(rt, selector, item)));
    return keys;
}

Result<Value> invoke_comparator(Runtime& rt, Value const& comparator, Value const& first, Value const& second)
{
    if (comparator.is(ValueKind::Capture) || comparator.is(ValueKind::Continuation)) {
        Value values[] = { first, second };
        return invoke_capture_held(rt, comparator, values, CONTAIN_RETURN);
    }
    std::vector<EvaluatedArg> args;
    args.push_back({ first, std::nullopt });
    args.push_back({ second, std::nullopt });
    return invoke_value(rt, comparator, std::move(args));
}

bool is_number(Value const& value)
{
    return value.is(ValueKind::SmallInteger) || value.is(ValueKind::Integer) || value.is(ValueKind::Decimal);
}

bool has_numeric_verdict(Value const& answer)
{
    switch (answer.kind()) {
    case ValueKind::SmallInteger:
    case ValueKind::Integer:
    case ValueKind::Decimal:
    case ValueKind::Date:
    case ValueKind::String:
    case ValueKind::Bytes:
        return as_integer(answer).has_value();
    default:
        return false;
    }
}

// The later item goes first on a negative number or a truthy non-number; a falsy answer asks
// once more with the keys swapped, for that call's effects, and keeps the order.
// `lent` calls the comparator in frames put in place once.
// `compares_only` keeps capture_compares_only's answer for the sort, asked once the comparator
// has run: nothing but the comparator runs during the sort, and one that only compares changes
// nothing the answer depends on.
Result<bool> comparator_places_before(Runtime& rt, Value const& comparator, Value const& later, Value const& earlier,
    CaptureComparisons* lent, std::optional<bool>& compares_only)
{
    Value answer;
    if (!lent || !lent->compare_in_place(later, earlier, answer))
        answer = TRY(lent ? lent->compare(later, earlier) : invoke_comparator(rt, comparator, later, earlier));
    if (answer.is(ValueKind::Bool)) {
        if (answer.as_bool())
            return true;
    } else if (answer.is(ValueKind::SmallInteger)) {
        // The numeric verdict as_integer reads, without the call.
        return answer.small_integer() < 0;
    } else if (has_numeric_verdict(answer)) {
        return *as_integer(answer) < 0;
    } else if (answer.is_truthy()) {
        return true;
    }
    // A comparator that only compares numbers has no effects to ask for.
    if (lent && lent->compares_only())
        return false;
    if (lent) {
        TRY(lent->compare(earlier, later));
        return false;
    }
    if (is_number(later) && is_number(earlier)) {
        if (!compares_only)
            compares_only = capture_compares_only(rt, comparator);
        if (*compares_only)
            return false;
    }
    TRY(invoke_comparator(rt, comparator, earlier, later));
    return false;
}

struct SortBy {
    Value const* comparator = nullptr;
    Value const* selector = nullptr;  // never the identity marker
};

SortBy sort_by(EvaluatedArgs args)
{
    SortBy by;
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        Value const*& slot = is_invokable_sort_callable(arg.value) ? by.comparator : by.selector;
        if (!slot)
            slot = &arg.value;
    }
    if (by.selector && is_identity_value(*by.selector))
        by.selector = nullptr;
    return by;
}

// A sorted number made where it goes, over a slot holding no box: one made aside and moved in is
// read whole right after its halves were written, which the processor cannot forward.
void place_number(Value& slot, i128 n)
{
    slot.~Value();
    new (&slot) Value(Value::small_integer(n));
}

// Integers in their natural order sort as integers, exactly even past 2^53, and with no indexes:
// equal integers cannot be told apart, so any order of equal ones is the stable one. `put`
// receives the sorted numbers in order.
template<typename Put>
bool sort_small_integers(ValueList const& items, SortBy const& by, Put&& put)
{
    if (by.comparator || by.selector)
        return false;
    bool narrow = true;
    for (auto const& item : items) {
        if (!item.is(ValueKind::SmallInteger))
            return false;
        i128 n = item.small_integer();
        narrow = narrow && n >= INT64_MIN && n <= INT64_MAX;
    }
    // Half the memory, and a faster sort, when every number fits in 64 bits.
    auto sort_as = [&]<typename N>(std::vector<N> numbers) {
        numbers.reserve(items.size());
        for (auto const& item : items)
            numbers.push_back(N(item.small_integer()));
        std::sort(numbers.begin(), numbers.end());
        for (size_t i = 0; i < numbers.size(); ++i)
            put(i, i128(numbers[i]));
    };
    if (narrow)
        sort_as(std::vector<int64_t>());
    else
        sort_as(std::vector<i128>());
    return true;
}

// The order in which the items go; nothing when they stay as they are.
Result<std::optional<Order>> sort_order(Runtime& rt, ValueList const& items, SortBy const& by)
{
    Value const* comparator = by.comparator;
    Value const* selector = by.selector;
    if (items.size() < 2 && (comparator || !selector))
        return std::optional<Order>();
    if (items.size() > UINT32_MAX)
        return TanvoError("sort is limited to 4294967295 items");

    ValueList selected;
    if (selector)
        selected = TRY(selector_keys(rt, *selector, items));
    ValueList const& keys = selector ? selected : items;
    Order order = identity_order(items.size());
    if (comparator) {
        std::optional<CaptureComparisons> lent;
        if (comparator->is(ValueKind::Capture))
            lent.emplace(rt, *comparator, std::ranges::all_of(keys, is_number));
        CaptureComparisons* comparisons = lent && *lent ? &*lent : nullptr;
        std::optional<bool> compares_only;
        TRY(merge_sort(order, [&](uint32_t later, uint32_t earlier) -> Result<bool> {
            // A comparator that answers on the pair as a machine word is asked nothing more.
            if (comparisons) {
                if (auto placed = comparisons->places_in_place(keys[later], keys[earlier]))
                    return *placed;
            }
            return comparator_places_before(rt, *comparator, keys[later], keys[earlier], comparisons, compares_only);
        }));
    } else if (NaturalOrder natural(keys); natural.all_ordered_numbers()) {
        struct Keyed {
            double key;
            uint32_t index;
        };
        std::vector<Keyed> keyed(items.size());
        for (uint32_t i = 0; i < keyed.size(); ++i)
            keyed[i] = { natural.number(i), i };
        TRY(merge_sort(keyed, [](Keyed const& later, Keyed const& earlier) { return later.key < earlier.key; }));
        for (uint32_t i = 0; i < keyed.size(); ++i)
            order[i] = keyed[i].index;
    } else {
        TRY(merge_sort(order, [&](uint32_t later, uint32_t earlier) { return natural.less(later, earlier); }));
    }
    return std::optional(std::move(order));
}

}

Result<Value> sort_array_values(Runtime& rt, ValueList items, EvaluatedArgs args)
{
    SortBy by = sort_by(args);
    if (sort_small_integers(items, by, [&](size_t i, i128 n) { place_number(items[i], n); }))
        return Value::array(std::move(items));
    auto order = TRY(sort_order(rt, items, by));
    if (order)
        permute_in_place(items, *order);
    return Value::array(std::move(items));
}

Result<Value> sort_shared_array_values(Runtime& rt, ValueList const& items, EvaluatedArgs args)
{
    SortBy by = sort_by(args);
    ValueList sorted;
    sorted.reserve(items.size());
    if (sort_small_integers(items, by, [&](size_t, i128 n) { place_number(sorted.emplace_back(), n); }))
        return Value::array(std::move(sorted));
    auto order = TRY(sort_order(rt, items, by));
    if (!order)
        return Value::array(items);
    for (uint32_t index : *order)
        sorted.push_back(items[index]);
    return Value::array(std::move(sorted));
}

Value identity_value() { return Value::object(ObjectValue::make("__tanvo_identity")); }

bool is_identity_value(Value const& value)
{
    return value.is(ValueKind::Object) && value.object().with_type_name([](std::string_view type) {
        return names::normalized_eq(type, "__tanvo_identity");
    });
}

bool is_invokable_sort_callable(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::EachHandler:
        return true;
    case ValueKind::Object:
        return value.object().with_type_name(
            [](std::string_view type) { return names::normalized_eq(type, "memberstream"); });
    default:
        return false;
    }
}

}
