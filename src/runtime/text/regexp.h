// The regexp type: its state, the table that holds it, the constructor and members, and the
// search, replace and split operations that globals and string members build on.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "handles.h"
#include "regex.h"
#include "runtime/builtin.h"
#include "value.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tanvo::runtime {

// Keyword names: a braced list at a call site, or a constant array. Borrows its names, so it
// lives only as a parameter.
class Names {
public:
    constexpr Names() = default;
    constexpr Names(std::initializer_list<std::string_view> names) : m_names(names.begin(), names.size()) {}
    template<size_t N>
    constexpr Names(std::string_view const (&names)[N]) : m_names(names) {}
    constexpr auto begin() const { return m_names.begin(); }
    constexpr auto end() const { return m_names.end(); }

private:
    std::span<std::string_view const> m_names;
};

// Everything one regexp remembers between member calls.
struct RuntimeRegexp {
    Regex regex;
    std::string find_pattern;
    std::string replace_pattern;
    std::string input;
    std::string output;
    size_t append_position = 0;  // byte offset into input
    int32_t flags = 0;
};

// The live regexps of one interpreter state, by id; each lives in its handle as long as a value
// holds it. Ids start at 1 and are never reused while the table lives.
class RegexpTable {
public:
    // A new regexp value.
    Value add(RuntimeRegexp&& regexp);
    Result<RuntimeRegexp*> handle(uint64_t id);
    size_t size() const { return m_live->size(); }
    // Whether no regexp was ever made here: then the table is as a fresh one.
    bool untouched() const { return m_next_id == 1; }

private:
    std::shared_ptr<HandleTable> m_live = std::make_shared<HandleTable>();
    uint64_t m_next_id = 1;
};

// Regexp handles made by every state and not yet destroyed, with their compiled expressions;
// a test hook.
uint64_t live_regexp_handles();

// ==== EvaluatedArgs ====

struct FoundArgument {
    Value const* value;
    size_t index;  // in the whole argument list
};

// The first argument whose keyword is in the list, else the n-th positional one.
std::optional<FoundArgument> regexp_find_arg_with_index(EvaluatedArgs, Names, size_t n);
std::optional<std::string> regexp_named_arg(EvaluatedArgs, Names);
std::optional<std::string> regexp_member_arg(EvaluatedArgs, Names, size_t n);
// A keyword in the list, else the first positional argument whose index is not consumed.
std::optional<std::string> regexp_find_unconsumed_arg(EvaluatedArgs, Names, std::span<size_t const> consumed);
// The id of the argument regexp_member_arg would choose, when that argument is a regexp.
std::optional<uint64_t> regexp_member_arg_id(EvaluatedArgs, Names, size_t n);

std::string regexp_constructor_replacement(EvaluatedArgs, std::optional<size_t> pattern_index);
std::string regexp_constructor_input(EvaluatedArgs, std::optional<size_t> pattern_index);

struct ReplaceMemberArgs {
    std::string input;
    std::string replacement;
};
Result<ReplaceMemberArgs> regexp_replace_member_args(EvaluatedArgs, std::string_view current_input, std::string_view member);
// A group number, or a group name looked up in the expression.
Result<uint64_t> regexp_group_arg(Regex&, EvaluatedArgs);

// Keywords other than the pattern and input names (and the further ones) are refused.
Result<void> regexp_validate_handle_args(std::string_view member, EvaluatedArgs, Names further);
// Keywords outside the allowed list are refused; with an empty list, every keyword is.
Result<void> regexp_validate_member_named_args(std::string_view context, EvaluatedArgs, Names allowed);
// ICU's flag bits from the option keywords.
Result<int32_t> regexp_flags_from_args_with_ignored(std::string_view member, EvaluatedArgs, Names ignored);
std::span<std::string_view const> regexp_member_names();

// ==== One-shot operations with pattern text ====

Value flattened_captures_value(std::vector<Captures> const&);
Result<Value> regexp_find_matches(std::string_view name, std::string_view input, std::string_view pattern, EvaluatedArgs);
Result<Value> regexp_match_values(std::string_view name, std::string_view input, std::string_view pattern, EvaluatedArgs);
Result<Value> regexp_replace_matches(std::string_view name, std::string_view input, std::string_view pattern,
    std::string_view replacement, EvaluatedArgs, ReplaceScope);
Result<Value> regexp_split_matches(std::string_view name, std::string_view input, std::string_view pattern, EvaluatedArgs);

// The string members that take a pattern: the receiver's rendering is the input.
Result<Value> regexp_find_member_value(std::string_view member, Value const& receiver, EvaluatedArgs);
Result<Value> regexp_replace_member_value(std::string_view member, Value const& receiver, EvaluatedArgs);
Result<Value> regexp_split_member_value(std::string_view member, Value const& receiver, EvaluatedArgs);

// ==== Regexp state operations ====

Result<void> set_regexp_input(RuntimeRegexp&, std::string_view text);
Result<void> set_regexp_pattern(RuntimeRegexp&, std::string_view text);
Result<void> regexp_append_replacement(RuntimeRegexp&, std::string_view replacement);
Result<void> regexp_append_tail(RuntimeRegexp&);
// "$d" and "\d" become the text of group d, or nothing; everything else is copied.
std::string regexp_interpolate_replacement(std::string_view replacement, Captures const&);
Result<Value> regexp_match_string(RuntimeRegexp&, uint64_t group);
Result<Value> regexp_match_position(RuntimeRegexp&, uint64_t group);

// ==== The regexp type ====

// `regexp` and `regex`.
Result<Value> call_regexp_constructor(RegexpTable&, std::string_view called, EvaluatedArgs);
// The member name arrives normalised.
Result<Value> call_regexp_member(RegexpTable&, Value const& receiver, std::string_view member, EvaluatedArgs);
// For the member router: declines every receiver but a regexp, and answers behind the regex
// module switch.
std::optional<Result<Value>> call_regexp_member(Runtime&, Value const& receiver, std::string_view member,
    EvaluatedArgs);

Result<Value> regexp_handle_find(RegexpTable&, std::string_view called, std::string_view subject, uint64_t id);
Result<Value> regexp_handle_replace(RegexpTable&, std::string_view called, std::string_view subject, uint64_t id,
    std::string_view replacement, ReplaceScope);
Result<Value> regexp_handle_split(RegexpTable&, std::string_view called, std::string_view subject, uint64_t id);

// ==== String members given a regexp value ====

Result<Value> string_regexp_find(RegexpTable&, std::string_view context, Value const& subject, uint64_t id);
Result<Value> string_regexp_contains(RegexpTable&, std::string_view context, Value const& subject, uint64_t id);
Result<Value> string_regexp_matches(RegexpTable&, Value const& subject, uint64_t id);
Result<Value> string_regexp_replace(RegexpTable&, std::string_view context, Value const& subject, uint64_t id,
    std::string_view replacement, ReplaceScope);
Result<Value> string_regexp_split(RegexpTable&, std::string_view context, Value const& subject, uint64_t id);
Result<Value> string_regexp_match_values(RegexpTable&, std::string_view context, Value const& subject, EvaluatedArgs);
Result<Value> string_regexp_remove_leading(RegexpTable&, Value const& subject, uint64_t id);

// ==== Regular-expression globals ====

// regexp_find and its aliases: the called name begins every message.
Result<Value> regexp_find_value(RegexpTable&, std::string_view called, EvaluatedArgs);
Result<Value> regexp_replace_value(RegexpTable&, std::string_view called, EvaluatedArgs);
Result<Value> regexp_split_value(RegexpTable&, std::string_view called, EvaluatedArgs);

}

namespace tanvo {

// The constructor and the find, replace and split globals with all their spellings.
std::span<Builtin const> regexp_globals();

}
