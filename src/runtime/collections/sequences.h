// Sequences: the items any value yields, sequence and query-result objects (eager or lazy),
// integer series and the query global.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

struct Builtin;
namespace args {
class ArgValues;
}

// The items that plain iteration gives: none for void and null, one string per character,
// one integer per byte, array items, a pair per map entry, collection items, a pair per field
// of any other object; "<type> is not iterable" for the rest.
Result<ValueList> builtin_iterable_items(Value value);
// The same, but sequence objects give their current items (a lazy one runs its captures).
// Objects nested through adapters fail past depth 8.
Result<ValueList> sequence_items(Runtime&, Value const& value, int depth = 0);

// The items of sequence_items read one at a time, in order. A text's characters are cut off the
// text as it stood when the walk began (the cursor holds that text, so a change made to the
// variable meanwhile goes to a copy), never all made up front; an array held nowhere else is
// taken over rather than copied.
class SequenceCursor {
public:
    SequenceCursor() = default;
    explicit SequenceCursor(ValueList items) : m_items(std::move(items)), m_end(m_items.size()) {}
    static SequenceCursor characters(Value text);
    // The items of an Array value walked where they lie: holding the box keeps every writer's
    // copy apart, so the walk sees the items as they were at the start, as a copy of them would.
    static SequenceCursor shared(Value array);

    bool at_end() const { return m_next >= m_end; }
    // The items are the walked collection's own, each taken as a copy.
    bool shares_items() const { return m_shared_items != nullptr; }
    // Where the items are shared and one was taken: the collection's own copy of the last.
    Value const& last_taken() const { return m_shared_items[m_next - 1]; }
    // Not at the end.
    Value take()
    {
        if (m_shared_items)
            return m_shared_items[m_next++];
        return m_walks_text ? next_character() : std::move(m_items[m_next++]);
    }

private:
    Value next_character();

    ValueList m_items;
    Value m_text;  // the text walked, or the Array value whose items are
    Value const* m_shared_items = nullptr;
    size_t m_next = 0;  // an item's index, or a character's first byte
    size_t m_end = 0;
    bool m_walks_text = false;
};
Result<SequenceCursor> sequence_cursor(Runtime&, Value value);

// Appends one argument per item of a spread value (a pair with a keyword-like key is named).
Result<void> spread_into_args(Runtime&, Value value, args::ArgValues& args);

Value sequence_object(std::string type_name, ValueList items);
// The items of an eager sequence or query-result object; none for any other value.
std::optional<ValueList> sequence_object_values(Value const& value);

struct LazySequenceConfig {
    Value source;
    i128 skip = 0;
    std::optional<i128> take;
    std::optional<uint64_t> where;   // capture ids
    std::optional<uint64_t> select;
};
Value lazy_sequence_object(Runtime const&, std::string type_name, LazySequenceConfig const& config);
// Without a state the where and select fields are bare captures that only carry the numbers.
Value lazy_sequence_object(std::string type_name, LazySequenceConfig const& config);
std::optional<LazySequenceConfig> lazy_sequence_object_config(Value const& value);
// None when the value is no sequence object; else its current items.
Result<std::optional<ValueList>> sequence_from_sequence_object(Runtime&, Value const& value);

// Declines (none) for receivers that are no sequence objects and for names it does not serve.
std::optional<Result<Value>> call_sequence_object_member(Runtime&, Value const& receiver, std::string_view member,
    EvaluatedArgs args, Value const* block);

struct SeriesBounds {
    i128 start;
    i128 end;
    i128 step;  // never 0
};
Result<SeriesBounds> generate_series_bounds(EvaluatedArgs args);
// Every value from start, by step, that does not pass end; stops before an overflow.
Result<ValueList> series_values(SeriesBounds const& bounds);

std::span<Builtin const> sequence_globals();

}
