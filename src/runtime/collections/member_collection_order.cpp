// Collection members that order (sort, reverse, skip), fold (min, max, sum, average) and combine
// sequences as sets (union, intersect, difference).
#include "eval.h"
#include "runtime/collections/member_collection_internal.h"
#include "runtime/numbers/numeric.h"
#include "runtime/collections/sequences.h"
#include "runtime/collections/sort.h"
#include "runtime/text/text.h"
#include "value_items.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>

namespace tanvo::runtime::collection {

namespace {

// Membership by structural equality in expected constant time: values by hash, each bucket
// checked with the equality itself.
class ValueIndex {
public:
    // Keeps a reference, so the list must outlive the index. The list may grow meanwhile: entries
    // are positions, which stay good when the vector moves its items, as pointers would not.
    explicit ValueIndex(ValueList const& values) : m_values(values) {}

    // Reads the value out of the list, so it has to be in place there before its position is
    // added.
    void add(size_t position) { m_positions.emplace(value_hash(m_values[position]), position); }
    bool contains(Value const& value) const
    {
        // Different values can share a hash, so each candidate is compared in full. This needs
        // equal values to hash alike, or a member of the list would be missed.
        auto [first, last] = m_positions.equal_range(value_hash(value));
        return std::any_of(first, last, [&](auto const& entry) { return structurally_equal(m_values[entry.second], value); });
    }

private:
    ValueList const& m_values;
    std::unordered_multimap<uint64_t, size_t> m_positions;
};

ValueIndex index_all(ValueList const& values)
{
    // The index returned still refers to the caller's list, so the argument has to be a named list
    // and not a temporary.
    ValueIndex index(values);
    for (size_t i = 0; i < values.size(); ++i)
        index.add(i);
    return index;
}

// ==== sort, reverse, skip ====

Result<Value> sort(Call& call)
{
    if (!call.receiver.is(ValueKind::Array))
        return not_defined(call);
    // A shared array would be copied before sorting; reading it in sorted order copies once.
    if (call.receiver.is_shared())
        return sort_shared_array_values(call.runtime, call.receiver.array_items(), call.args);
    // Only an unshared array gets here, so its items can be moved out and sorted without touching
    // another holder's view.
    return sort_array_values(call.runtime, std::move(call.receiver.array_items_mut()), call.args);
}

Result<Value> reverse(Call& call)
{
    if (call.receiver.is(ValueKind::Array)) {
        auto& items = call.receiver.array_items_mut();
        std::reverse(items.begin(), items.end());
        return std::move(call.receiver);
    }
    if (!call.receiver.is(ValueKind::String))
        return not_defined(call);
    // Reversing whole characters and not bytes keeps a character of several bytes intact. The
    // result has exactly as many bytes as the source, hence the reservation.
    auto characters = text::split_chars(call.receiver.text());
    std::string reversed;
    reversed.reserve(call.receiver.text().size());
    for (auto it = characters.rbegin(); it != characters.rend(); ++it)
        reversed += *it;
    return Value::string(std::move(reversed));
}

Result<Value> skip(Call& call)
{
    auto reading = call.arg(0) ? as_integer(*call.arg(0)) : std::nullopt;
    // A missing, unreadable, zero or negative count skips nothing, so the receiver's full content
    // comes back.
    i128 count = reading && *reading > 0 ? *reading : 0;
    if (call.receiver.is(ValueKind::Array)) {
        auto& items = call.receiver.array_items_mut();
        // The smaller number is taken in 128 bits before narrowing; a huge count cast first could
        // wrap to a small one. Skipping 10 of 3 items gives 3 and leaves an empty array.
        size_t n = static_cast<size_t>(std::min<i128>(count, static_cast<i128>(items.size())));
        items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(n));
        return std::move(call.receiver);
    }
    if (!call.receiver.is(ValueKind::String))
        return not_defined(call);
    text::Chars chars(call.receiver.text());
    size_t n = static_cast<size_t>(std::min<i128>(count, static_cast<i128>(chars.count())));
    return Value::string(chars.text().substr(chars.byte_offset(n)));
}

// ==== min, max, sum, average ====

Result<Value> extreme(Call& call, bool smallest)
{
    if (!call.receiver.is(ValueKind::Array))
        return not_defined(call);
    auto const& items = call.receiver.array_items();
    if (items.empty())
        return Value::null();
    size_t candidate = 0;
    for (size_t i = 1; i < items.size(); ++i) {
        // For the smallest, the candidate changes when it is greater than the item; for the
        // largest, when it is not. With 1, 3, 3 the largest moves to index 1 and then to 2, while
        // with 2, 1, 1 the smallest stops at index 1.
        bool greater = text::compare_values_for_sort(items[candidate], items[i]) == Ordering::Greater;
        // The first of equal smallest items stays, the last of equal largest ones wins.
        if (greater == smallest)
            candidate = i;
    }
    return items[candidate];
}

Result<Value> sum_or_average(Call& call, bool average)
{
    if (!call.receiver.is(ValueKind::Array))
        return not_defined(call);
    auto const& items = call.receiver.array_items();
    return average ? array_average(items) : array_sum(items);
}

// ==== union, intersect, difference ====

Result<Value> set_union(Call& call)
{
    ValueList answer = TRY(sequence_values(call.runtime, std::move(call.receiver)));
    // Holds the receiver's items first, then each item added, so repeats within the arguments are
    // dropped too. Repeats already in the receiver stay: 1, 1, 2 with 2, 3, 3 gives 1, 1, 2, 3.
    ValueIndex index = index_all(answer);
    for (auto const& arg : call.args) {
        ValueList more = TRY(sequence_values(call.runtime, arg.value));
        for (auto& value : more) {
            if (index.contains(value))
                continue;
            answer.push_back(std::move(value));
            index.add(answer.size() - 1);
        }
    }
    return Value::array(std::move(answer));
}

Result<Value> set_intersect_or_difference(Call& call, bool keep_common)
{
    ValueList receiver = TRY(sequence_values(call.runtime, std::move(call.receiver)));
    // Only the first argument is read. Without one the other list is empty, so intersect answers
    // an empty array and difference all of the receiver's items.
    ValueList other = call.arg(0) ? TRY(sequence_values(call.runtime, *call.arg(0))) : ValueList();
    ValueIndex in_other = index_all(other);
    ValueList answer;
    // Starts over an empty list and follows it as items are pushed; it keeps repeats out of an
    // intersection.
    ValueIndex in_answer(answer);
    for (auto& value : receiver) {
        bool common = in_other.contains(value);
        // A difference keeps the receiver's repeats and an intersection does not: 1, 2, 2, 3, 3
        // against 2 gives 1, 3, 3 for the first and a single 2 for the second.
        if (!keep_common) {
            if (!common)
                answer.push_back(std::move(value));
            continue;
        }
        if (common && !in_answer.contains(value)) {
            answer.push_back(std::move(value));
            in_answer.add(answer.size() - 1);
        }
    }
    return Value::array(std::move(answer));
}

}

// A plain array is taken over without a copy when the call held its last handle; objects go
// through the sequence adapter, so sequence objects and script types with asSequence, asArray
// or each answer their items.
Result<ValueList> sequence_values(Runtime& rt, Value value)
{
    // Taking the value by copy or move lets the set members give up their receiver while an
    // argument, which belongs to the caller, is passed as a copy.
    if (!value.is(ValueKind::Object))
        return builtin_iterable_items(std::move(value));
    return sequence_items(rt, value);
}

Result<Value> call_ordering(Call& call)
{
    // Paired operations share a function and differ by the flag: true means smallest, average or
    // keeping common items.
    switch (call.op) {
    case Op::Sort: return sort(call);
    case Op::Reverse: return reverse(call);
    case Op::Skip: return skip(call);
    case Op::Min: return extreme(call, true);
    case Op::Max: return extreme(call, false);
    case Op::Sum: return sum_or_average(call, false);
    case Op::Average: return sum_or_average(call, true);
    case Op::Union: return set_union(call);
    case Op::Intersect: return set_intersect_or_difference(call, true);
    case Op::Difference: return set_intersect_or_difference(call, false);
    default: return TanvoError(fmt::format("internal: `{}` is not an ordering member", call.name));
    }
}

}
