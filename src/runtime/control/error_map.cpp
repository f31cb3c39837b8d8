// The script-visible error map and the current error of a state.
#include "runtime/control/error_map.h"

#include "runtime/dbal/inline_state.h"
#include "runtime/state.h"

#include <limits>

namespace tanvo {

namespace {

// Holds errors as maps that scripts can read and converts them to and from TanvoError. Conversion
// to an error is lenient: missing or unreadable entries get defaults instead of failing. A state
// has a current error and a list of handled ones; reading a field tries the last handled error
// first, while writes and resets go to both, so a reader sees the change whichever one answers.
// Each field change also rebuilds as_string from the code and message.
uint64_t position_reading(ValueMap const& entries, std::string_view key)
{
    auto it = entries.find(key);
    if (it == entries.end())
        return 0;
    auto number = as_integer(it->second);
    if (!number || *number < 0)
        return 0;
    // Beyond 64 bits only the low bits are kept.
    return uint64_t(*number);
}

// Code -9965 with message "Network error" gives "-9965: Network error". A missing or non-integer
// code is written as 0, and a missing message leaves nothing after the colon and space.
std::string rebuilt_as_string(ValueMap const& entries)
{
    i128 code = 0;
    if (auto it = entries.find("code"); it != entries.end())
        code = as_integer(it->second).value_or(0);
    std::string text = i128_text(code);
    text += ": ";
    if (auto it = entries.find("message"); it != entries.end())
        render_into(text, it->second);
    return text;
}

}

Value error_to_value(TanvoError const& error)
{
    ValueMap entries;
    entries.emplace("message", Value::string(error.message()));
    entries.emplace("as_string", Value::string(error.text()));
    entries.emplace("type", Value::string(error.error_type().value_or("failure")));
    // An error without a code gets no entry, which keeps it distinct from one whose code is 0.
    if (auto code = error.code())
        entries.emplace("code", Value::small_integer(*code));
    if (error.line() != 0)
        entries.emplace("line", Value::small_integer(i128(error.line())));
    if (error.column() != 0)
        entries.emplace("column", Value::small_integer(i128(error.column())));
    return Value::map(std::move(entries));
}

Value empty_error_value()
{
    ValueMap entries;
    entries.emplace("message", Value::string("No error"));
    entries.emplace("as_string", Value::string("No error"));
    entries.emplace("type", Value::string(""));
    entries.emplace("code", Value::small_integer(0));
    return Value::map(std::move(entries));
}

TanvoError error_map_to_error(ValueMap const& entries)
{
    // Stays "failure" only when both message and msg are absent; a message entry wins over msg
    // even if it renders as empty text.
    std::string message = "failure";
    if (auto it = entries.find("message"); it != entries.end())
        message = render(it->second);
    else if (auto msg = entries.find("msg"); msg != entries.end())
        message = render(msg->second);
    TanvoError error(std::move(message));
    if (auto it = entries.find("type"); it != entries.end())
        error.data().error_type = render(it->second);
    if (auto it = entries.find("code"); it != entries.end())
        error.data().code = as_integer(it->second);
    // A missing, negative or non-integer position reads as 0, the value that error_to_value leaves
    // out of its map.
    error.data().line = position_reading(entries, "line");
    error.data().column = position_reading(entries, "column");
    return error;
}

TanvoError error_value_to_error(Value const& value)
{
    if (value.is(ValueKind::Map))
        return error_map_to_error(value.map_entries());
    return TanvoError(render(value));
}

void set_error_value_field(Value& target, std::string_view key, Value value)
{
    if (!target.is(ValueKind::Map))
        target = empty_error_value();
    ValueMap& entries = target.map_entries_mut();
    entries.insert_or_assign(std::string(key), std::move(value));
    // Must follow the insertion above, so that the text uses the new code or message. Setting the
    // key as_string itself has no lasting effect, since it is replaced here.
    entries.insert_or_assign("as_string", Value::string(rebuilt_as_string(entries)));
}

Value current_error_field_value(Runtime const& rt, std::string_view key)
{
    // The search goes on per key: a handled error without a line entry lets the current error's
    // line through.
    for (Value const* source : { rt.errors.handled.empty() ? nullptr : &rt.errors.handled.back(), &rt.errors.current }) {
        if (!source || !source->is(ValueKind::Map))
            continue;
        auto const& entries = source->map_entries();
        if (auto it = entries.find(key); it != entries.end())
            return it->second;
    }
    return Value();
}

void reset_current_error(Runtime& rt)
{
    rt.errors.current = empty_error_value();
    if (!rt.errors.handled.empty())
        rt.errors.handled.back() = empty_error_value();
}

void set_current_error_field(Runtime& rt, std::string_view key, Value value)
{
    // The value is copied for the current error because the handled one may still need it; only
    // the last use moves it.
    set_error_value_field(rt.errors.current, key, value);
    if (!rt.errors.handled.empty())
        set_error_value_field(rt.errors.handled.back(), key, std::move(value));
}

bool assign_error_global(Runtime& rt, std::string_view name, Value const& value)
{
    if (name == "error_code" || name == "errorcode") {
        auto code = as_integer(value);
        // Without an integer reading nothing has changed yet, so the caller can still treat the
        // name as an ordinary variable.
        if (!code)
            return false;
        set_current_error_field(rt, "code", Value::small_integer(*code));
        return true;
    }
    if (name == "error_msg" || name == "errormsg") {
        set_current_error_field(rt, "message", Value::string(render(value)));
        return true;
    }
    return false;
}

std::optional<Value> inline_result_error_value(Runtime const& rt, std::string_view key)
{
    // Only the last result counts. With no inline state, no results or no such key, the empty
    // optional sends callers on to the current error.
    auto const* running = rt.topic_if_made<InlineState>();
    if (!running || running->results.empty())
        return std::nullopt;
    if (Value const* found = running->results.back().map_find(key))
        return *found;
    return std::nullopt;
}

}
