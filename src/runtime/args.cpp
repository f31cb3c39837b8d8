// The argument accessors shared by every built-in.
#include "runtime/args.h"

#include "runtime/text/bytes.h"
#include "runtime/names.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>

namespace tanvo::args {

namespace {

// Finds arguments by keyword or by position and turns argument lists into values, maps or text.
// Keyword lookups either fold the stored name first or compare it exactly as stored, and where an
// accessor tries both keyword and position, the keyword wins. Positions count unnamed arguments
// only. ArgValues gathers values in runs with their names kept aside by index, and both of its
// closing steps move the contents out, so one object can serve just one of them, once.
template<typename Accept>
EvaluatedArg const* first_keyword(EvaluatedArgs args, Accept accept)
{
    for (auto const& arg : args) {
        if (arg.name && accept(*arg.name))
            return &arg;
    }
    return nullptr;
}

bool listed_exactly(std::string_view name, Names candidates)
{
    for (auto candidate : candidates) {
        if (candidate == name)
            return true;
    }
    return false;
}

// The short circuit makes position count down on unnamed arguments only: for (1, a: 2, 3) and
// position 1, the 1 lowers it to 0, a is passed over and 3 is the answer. The pointer leads into
// the caller's arguments and lasts no longer than they do.
Value const* positional(EvaluatedArgs args, size_t position)
{
    for (auto const& arg : args) {
        if (!arg.name && position-- == 0)
            return &arg.value;
    }
    return nullptr;
}

EvaluatedArg const* folded(EvaluatedArgs args, Names candidates)
{
    return first_keyword(args, [&](std::string_view name) { return arg_name_matches_any(name, candidates); });
}

}

void ArgValues::add(Value value, std::optional<std::string> name)
{
    // The name is filed under m_count before it is raised, which is the index this value will have
    // among all values.
    if (name)
        add_name(m_count, std::move(*name));
    // A spread's list is not grown for the arguments after it: joining copies it once anyway.
    if (m_runs.empty() || m_last_run_spread)
        m_runs.emplace_back();
    m_runs.back().push_back(std::move(value));
    m_last_run_spread = false;
    ++m_count;
}

void ArgValues::add_spread(ValueList items)
{
    // The size has to be read before the move below empties the list.
    m_count += items.size();
    m_runs.push_back(std::move(items));
    m_last_run_spread = true;
}

ValueList ArgValues::take_values() &&
{
    if (m_runs.empty())
        return {};
    ValueList values = std::move(m_runs.front());
    // A lone spread already has the capacity and is handed on as it is. Runs of 3 and 2 with a
    // first capacity of 3 move into a new list reserved for 5, so the appends below never
    // reallocate.
    if (values.capacity() < m_count) {
        ValueList joined;
        joined.reserve(m_count);
        joined.insert(joined.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        values.swap(joined);
    }
    for (size_t i = 1; i < m_runs.size(); ++i)
        values.insert(values.end(), std::make_move_iterator(m_runs[i].begin()), std::make_move_iterator(m_runs[i].end()));
    return values;
}

std::vector<EvaluatedArg> ArgValues::to_args() &&
{
    std::vector<EvaluatedArg> args;
    args.reserve(m_count);
    auto name = m_names.begin();
    for (auto& run : m_runs) {
        for (auto& value : run) {
            std::optional<std::string> keyword;
            // One cursor walks the names, and args.size() is the index of the value about to be
            // added. This relies on ascending positions: a name filed out of order would halt the
            // cursor, and every name after it would be lost.
            if (name != m_names.end() && name->first == args.size())
                keyword = std::move((name++)->second);
            args.push_back({ std::move(value), std::move(keyword) });
        }
    }
    return args;
}

bool arg_name_matches_any(std::string_view name, Names candidates)
{
    std::string storage;
    return listed_exactly(names::normalize_cow(name, storage), candidates);
}

Value const* value_arg_by_name_or_pos(EvaluatedArgs args, Names candidates, size_t position)
{
    if (auto const* arg = folded(args, candidates))
        return &arg->value;
    return positional(args, position);
}

std::optional<std::string> rendered_arg_by_name_or_pos(EvaluatedArgs args, Names candidates, size_t position)
{
    Value const* value = value_arg_by_name_or_pos(args, candidates, position);
    return value ? std::optional(render(*value)) : std::nullopt;
}

std::optional<std::string> rendered_arg_by_normalized_name(EvaluatedArgs args, Names candidates)
{
    auto const* arg = folded(args, candidates);
    return arg ? std::optional(render(arg->value)) : std::nullopt;
}

bool normalized_arg_present(EvaluatedArgs args, Names candidates) { return folded(args, candidates) != nullptr; }

bool normalized_arg_truthy(EvaluatedArgs args, Names candidates)
{
    for (auto const& arg : args) {
        if (arg.name && arg_name_matches_any(*arg.name, candidates) && arg.value.is_truthy())
            return true;
    }
    return false;
}

bool arg_truthy(EvaluatedArgs args, Names candidates)
{
    for (auto const& arg : args) {
        if (arg.name && listed_exactly(*arg.name, candidates) && arg.value.is_truthy())
            return true;
    }
    return false;
}

Result<std::string> rendered_arg(EvaluatedArgs args, Names candidates, SkipFirst skip, std::string_view missing)
{
    if (auto const* arg = first_keyword(args, [&](std::string_view name) { return listed_exactly(name, candidates); }))
        return render(arg->value);
    // With SkipFirst::Yes the second unnamed argument is read: "b" for ("a", "b").
    if (Value const* value = positional(args, skip == SkipFirst::Yes ? 1 : 0))
        return render(*value);
    return TanvoError(std::string(missing));
}

Value args_to_map(std::vector<EvaluatedArg> args)
{
    // The size is tested because small_keyword_map orders its entries in an array of SMALL_ENTRIES
    // slots. An empty list passes too and gives an empty map.
    bool keywords = args.size() <= ValueMap::SMALL_ENTRIES
        && std::ranges::all_of(args, [](EvaluatedArg const& arg) { return arg.name.has_value(); });
    if (keywords)
        return small_keyword_map(
            args.size(), [&](size_t i) -> std::string& { return *args[i].name; },
            [&](size_t i) { return std::move(args[i].value); });
    ValueMap entries;
    entries.reserve(args.size());
    uint64_t counter = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        auto& arg = args[i];
        if (arg.name) {
            entries.insert_or_assign(std::move(*arg.name), std::move(arg.value));
            continue;
        }
        // A tag pairs only with an unnamed argument right after it; a tag that is last or stands
        // before a keyword is numbered like any other value. A pair uses up no number: (tag, 1, 2)
        // stores 1 under the tag's text and 2 under "1".
        bool pairs = arg.value.is(ValueKind::Tag) && i + 1 < args.size() && !args[i + 1].name;
        if (pairs) {
            entries.insert_or_assign(render(arg.value), std::move(args[i + 1].value));
            ++i;
            continue;
        }
        entries.insert_or_assign(std::to_string(counter++), std::move(arg.value));
    }
    return Value::map(std::move(entries));
}

std::string session_name_from_args(EvaluatedArgs args)
{
    auto name = rendered_arg_by_name_or_pos(args, { "name", "session", "sessionname", "session_name" }, 0);
    // An empty name counts as no name at all.
    return name && !name->empty() ? std::move(*name) : std::string("Default");
}

int64_t current_unix_seconds()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 yields 0 instead of a negative time.
    return seconds.count() < 0 ? 0 : int64_t(seconds.count());
}

Result<std::string> runtime_bytes_arg_to_string(Value const& value)
{
    // Bytes and arrays are decoded before rendering, and a failed decoding is returned as the
    // error; other values are rendered directly.
    if (value.is(ValueKind::Bytes) || value.is(ValueKind::Array))
        return render(TRY(runtime::bytes::bytes_decode_value(value)));
    return render(value);
}

bool is_content_body_name(std::string_view name) { return name == "contentbody" || name == "content_body"; }

bool is_file_force_root_name(std::string_view name) { return name == "fileforceroot" || name == "file_forceroot"; }

}
