// The argument accessors that built-ins read their evaluated arguments through: by one of
// several keyword names, else by position among the unnamed arguments.
#pragma once

#include "error.h"
#include "evaluated_arg.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::args {

using Names = std::initializer_list<std::string_view>;

// The stored name folded to lower case, compared with lower-case candidates.
bool arg_name_matches_any(std::string_view name, Names candidates);
Value const* value_arg_by_name_or_pos(EvaluatedArgs, Names candidates, size_t position);
std::optional<std::string> rendered_arg_by_name_or_pos(EvaluatedArgs, Names candidates, size_t position);
std::optional<std::string> rendered_arg_by_normalized_name(EvaluatedArgs, Names candidates);
bool normalized_arg_present(EvaluatedArgs, Names candidates);
// True when any matching argument is truthy, not only the first.
bool normalized_arg_truthy(EvaluatedArgs, Names candidates);
// The exact-name forms: names compared as stored.
bool arg_truthy(EvaluatedArgs, Names candidates);
enum class SkipFirst : uint8_t { No, Yes };
Result<std::string> rendered_arg(EvaluatedArgs, Names candidates, SkipFirst, std::string_view missing);

// Evaluated arguments as one list of values, for a callee that reads only the values. The
// keyword names are kept aside, so that the usual argument list can still be built from it.
// Spread items stay in the list they came in until the end, when every run is joined in one
// step: no growth, and a single spread is taken over whole.
class ArgValues {
public:
    size_t size() const { return m_count; }
    void add(Value value, std::optional<std::string> name);
    // The items of one spread, the names of its keyword items already taken with add_name.
    void add_spread(ValueList items);
    void add_name(size_t position, std::string name) { m_names.emplace_back(position, std::move(name)); }

    ValueList take_values() &&;
    std::vector<EvaluatedArg> to_args() &&;

private:
    std::vector<ValueList> m_runs;
    std::vector<std::pair<size_t, std::string>> m_names;  // by position among all values, ascending
    size_t m_count = 0;
    bool m_last_run_spread = false;
};

// Keyword arguments under their names, a tag followed by a value as one entry, every other
// positional argument under the next number from 1.
Value args_to_map(std::vector<EvaluatedArg> args);

// Keyword entries, at most ValueMap::SMALL_ENTRIES, key_of(i) the normalised name of entry i:
// sorted once by key and appended in order, where inserting each would search and shift. A
// later entry of a key wins, as an assignment of each in turn leaves it.
template<typename KeyOf, typename TakeValue>
Value small_keyword_map(size_t count, KeyOf key_of, TakeValue take_value)
{
    std::array<uint8_t, ValueMap::SMALL_ENTRIES> order;
    for (size_t i = 0; i < count; ++i) {
        // A stable insertion sort: entries of one key stay in the order given.
        size_t at = i;
        for (; at > 0 && std::string_view(key_of(i)) < std::string_view(key_of(order[at - 1])); --at)
            order[at] = order[at - 1];
        order[at] = uint8_t(i);
    }
    ValueMap entries;
    entries.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        if (k + 1 < count && std::string_view(key_of(order[k + 1])) == std::string_view(key_of(order[k])))
            continue;
        entries.emplace_hint(entries.end(), std::move(key_of(order[k])), take_value(order[k]));
    }
    return Value::map(std::move(entries));
}

struct NamedArg {
    std::string name;
    size_t index;
    Value value;
};
template<typename Set>
std::optional<NamedArg> first_unconsumed_named_arg_as_pair(EvaluatedArgs args, Set const& consumed)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].name && !consumed.contains(*args[i].name))
            return NamedArg { *args[i].name, i, args[i].value };
    }
    return std::nullopt;
}

std::string session_name_from_args(EvaluatedArgs);
int64_t current_unix_seconds();
Result<std::string> runtime_bytes_arg_to_string(Value const&);
bool is_content_body_name(std::string_view);
bool is_file_force_root_name(std::string_view);

}
