// Sorting by natural order, by selector keys and by a script comparator, over one merge sort of
// our own: the natural order is no strict weak ordering (NaN equals everything, numbers and
// texts mix) and a comparator may answer anything, so the standard sorts would be undefined.
#include "runtime/sort.h"

#include "runtime/captures.h"
#include "runtime/evaluator.h"
#include "runtime/names.h"
#include "runtime/text.h"

#include <cmath>
#include <fmt/format.h>
#include <numeric>

namespace tanvo::runtime {

namespace {

// A stable bottom-up merge sort of indexes. `before(later, earlier)` tells whether the item of a
// later run goes before one of an earlier run; it answers bool or Result<bool>. Every pass does
// at most n comparisons and there are ceil(log2 n) passes, whatever the answers are, and each
// pass moves every index exactly once, so the result is always a permutation.
template<typename Before>
Result<void> merge_sort(std::vector<size_t>& order, Before&& before)
{
    auto ask = [&](size_t later, size_t earlier) -> Result<bool> { return before(later, earlier); };
    size_t n = order.size();
    std::vector<size_t> scratch(n);
    std::vector<size_t>* from = &order;
    std::vector<size_t>* to = &scratch;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t low = 0; low < n; low += 2 * width) {
            size_t middle = std::min(low + width, n);
            size_t high = std::min(low + 2 * width, n);
            auto& src = *from;
            auto& dst = *to;
            // Runs already in order, as sorted input is, cost one comparison.
            if (middle < high && !TRY(ask(src[middle], src[middle - 1]))) {
                std::copy(src.begin() + low, src.begin() + high, dst.begin() + low);
                continue;
            }
            size_t i = low, j = middle, out = low;
            while (i < middle && j < high)
                dst[out++] = TRY(ask(src[j], src[i])) ? src[j++] : src[i++];
            std::copy(src.begin() + i, src.begin() + middle, dst.begin() + out);
            out += middle - i;
            std::copy(src.begin() + j, src.begin() + high, dst.begin() + out);
        }
        std::swap(from, to);
    }
    if (from != &order)
        order = std::move(*from);
    return {};
}

// The natural order of values, with each value's decimal reading taken once instead of in
// every comparison; the same order as `compare_values_for_sort`.
class NaturalOrder {
public:
    explicit NaturalOrder(ValueList const& keys) : m_keys(keys), m_numbers(keys.size()), m_renders(keys.size())
    {
        for (size_t i = 0; i < keys.size(); ++i)
            m_numbers[i] = as_decimal(keys[i]);
    }

    bool less(size_t a, size_t b)
    {
        if (m_numbers[a] && m_numbers[b]) {
            double x = *m_numbers[a], y = *m_numbers[b];
            return !std::isnan(x) && !std::isnan(y) && x < y;
        }
        if (m_keys[a].is_text() && m_keys[b].is_text())
            return m_keys[a].text() < m_keys[b].text();
        return rendered(a) < rendered(b);
    }

private:
    std::string const& rendered(size_t i)
    {
        if (!m_renders[i])
            m_renders[i] = render(m_keys[i]);
        return *m_renders[i];
    }

    ValueList const& m_keys;
    std::vector<std::optional<double>> m_numbers;
    std::vector<std::optional<std::string>> m_renders;
};

std::vector<size_t> identity_order(size_t n)
{
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    return order;
}

ValueList apply_order(ValueList& items, std::vector<size_t> const& order)
{
    ValueList sorted;
    sorted.reserve(items.size());
    for (size_t index : order)
        sorted.push_back(std::move(items[index]));
    return sorted;
}

Result<Value> selector_key(Runtime& rt, Value const& selector, Value const& item)
{
    if (is_identity_value(selector))
        return item;
    if (selector.is_text() && !selector.text().empty())
        return call_member_with_block(rt, item, selector.text(), {});
    return TanvoError(fmt::format("sort selector must be invokable or identity, got {}", selector.type_name()));
}

Result<ValueList> selector_keys(Runtime& rt, Value const* selector, ValueList const& items)
{
    if (!selector || is_identity_value(*selector))
        return items;
    ValueList keys;
    keys.reserve(items.size());
    for (auto const& item : items)
        keys.push_back(TRY(selector_key(rt, *selector, item)));
    return keys;
}

Result<Value> invoke_comparator(Runtime& rt, Value const& comparator, Value const& first, Value const& second)
{
    std::vector<EvaluatedArg> args;
    args.push_back({ first, std::nullopt });
    args.push_back({ second, std::nullopt });
    return invoke_value(rt, comparator, std::move(args));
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
Result<bool> comparator_places_before(Runtime& rt, Value const& comparator, Value const& later, Value const& earlier)
{
    Value answer = TRY(invoke_comparator(rt, comparator, later, earlier));
    if (has_numeric_verdict(answer))
        return *as_integer(answer) < 0;
    if (answer.is_truthy())
        return true;
    TRY(invoke_comparator(rt, comparator, earlier, later));
    return false;
}

}

Result<Value> sort_array_values(Runtime& rt, ValueList items, EvaluatedArgs args)
{
    Value const* comparator = nullptr;
    Value const* selector = nullptr;
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        Value const*& slot = is_invokable_sort_callable(arg.value) ? comparator : selector;
        if (!slot)
            slot = &arg.value;
    }
    if (comparator && items.size() < 2)
        return Value::array(std::move(items));
    if (!comparator && (!selector || is_identity_value(*selector)) && items.size() < 2)
        return Value::array(std::move(items));

    ValueList keys = TRY(selector_keys(rt, selector, items));
    auto order = identity_order(items.size());
    if (comparator) {
        TRY(merge_sort(order, [&](size_t later, size_t earlier) {
            return comparator_places_before(rt, *comparator, keys[later], keys[earlier]);
        }));
    } else {
        NaturalOrder natural(keys);
        TRY(merge_sort(order, [&](size_t later, size_t earlier) { return natural.less(later, earlier); }));
    }
    return Value::array(apply_order(items, order));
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
