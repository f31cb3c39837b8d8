// The log built-ins: messages by level, per-state destinations and the block form that
// appends to a file.
#include "runtime/system/logging.h"

#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/dispatch.h"
#include "runtime/files/objects.h"
#include "runtime/state.h"
#include "runtime/topics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

namespace tanvo {

namespace {

// Writes script messages to standard error by level, and lets each runtime state change which
// levels are shown. A message passes from log_at to log_message, which asks console_receives
// whether its level is wanted, joins the arguments and hands one finished line to write_log_line.
// Destinations are held per state in LogState; until that exists, readers share one constant
// default map. The block form, log_to_file, bypasses levels and destinations altogether and
// appends the block's rendered result to a path.
struct LogState : TopicState {
    static constexpr Topic slot = Topic::Logging;
    LogDestinations destinations = default_log_destinations();
};

std::string_view level_label(i128 level)
{
    // The range is tested on the full 128-bit value before the cast to size_t, which could
    // otherwise cut a huge level down to a valid index. Level 3 gives "Detail"; 0, 7 and -1 give
    // "Always".
    constexpr std::string_view labels[] = { "Always", "Critical", "Warning", "Detail", "Deprecated" };
    return level >= 1 && level <= 4 ? labels[size_t(level)] : labels[0];
}

bool console_receives(Runtime const& rt, i128 level)
{
    // Level 0 never consults the map, so storing destinations for it cannot silence it.
    if (level == 0)
        return true;
    auto const& destinations = log_destinations(rt);
    auto it = destinations.find(level);
    // Only the console code matters here; other codes in the list cause no output. A level with no
    // entry, or with an empty list, is dropped.
    return it != destinations.end() && std::ranges::find(it->second, LOG_TO_CONSOLE) != it->second.end();
}

template<i128 Level>
Result<Value> log_at(CallContext& cx)
{
    TRY(log_message(cx.runtime(), Level, cx.args()));
    return Value();
}

Result<Value> log_set_destination(CallContext& cx)
{
    auto args = cx.args();
    auto level = args.empty() ? std::nullopt : as_integer(args[0].value);
    if (!level)
        return TanvoError("log_setDestination requires a log level");
    std::vector<i128> destinations;
    // Arguments that are not integers are skipped without an error.
    for (auto const& arg : args.subspan(1)) {
        if (auto code = as_integer(arg.value))
            destinations.push_back(*code);
    }
    // The new list replaces the old one instead of adding to it. A call with just a level stores
    // an empty list, which turns that level off, and any integer is accepted as a level.
    log_destinations_mut(cx.runtime())[*level] = std::move(destinations);
    return Value();
}

Result<Value> log_to_file(CallContext& cx)
{
    // The path is demanded first, so a call without one fails even when it has no block.
    std::string path = TRY(cx.string_param({ "path", "file" }, "a path"));
    if (!cx.block())
        return Value();
    Runtime& rt = cx.runtime();
    uint64_t id = TRY(capture_id(cx.take_block(), "log"));
    auto const* record = find_capture(rt, id);
    // The flag is copied before the block runs, so the record pointer is not used after script
    // code has had a chance to change the captures.
    bool auto_collect = record && record->auto_collect;
    Value result = TRY(invoke_capture(rt, id, {}, PROPAGATE_RETURN));
    // A block that does not collect its output still runs, but its result is dropped and the file
    // is left alone. A block that fails returns before anything is appended.
    if (auto_collect)
        TRY(files::append_runtime_file_bytes(path, render(result)));
    return Value();
}

template<i128 N>
Result<Value> constant(CallContext&)
{
    return Value::small_integer(N);
}

// The level constants 1 to 4 match the log_at levels and the keys of the destinations map, and
// log_destination_console must stay equal to LOG_TO_CONSOLE.
constexpr Builtin LOGGING_GLOBALS[] = {
    { "log_always", log_at<0> },
    { "logalways", log_at<0> },
    { "log_critical", log_at<1>, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "logcritical", log_at<1>, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "log_warning", log_at<2> },
    { "logwarning", log_at<2> },
    { "log_detail", log_at<3> },
    { "logdetail", log_at<3> },
    { "log_deprecated", log_at<4> },
    { "logdeprecated", log_at<4> },
    { "log_setdestination", log_set_destination, 0, ANY_ARGS, {}, "log_setDestination" },
    { "logsetdestination", log_set_destination, 0, ANY_ARGS, {}, "log_setDestination" },
    { "log", log_to_file },
    { "log_level_critical", constant<1> },
    { "loglevelcritical", constant<1> },
    { "log_level_warning", constant<2> },
    { "loglevelwarning", constant<2> },
    { "log_level_detail", constant<3> },
    { "logleveldetail", constant<3> },
    { "log_level_deprecated", constant<4> },
    { "logleveldeprecated", constant<4> },
    { "log_destination_console", constant<1> },
    { "logdestinationconsole", constant<1> },
    { "log_destination_file", constant<2> },
    { "logdestinationfile", constant<2> },
    { "log_destination_database", constant<3> },
    { "logdestinationdatabase", constant<3> },
};
// A name that is not in normalised form stops the build.
static_assert(all_normalised(LOGGING_GLOBALS));

}

LogDestinations default_log_destinations()
{
    return { { 1, { 1, 3, 2 } }, { 2, { 1 } }, { 3, { 1 } }, { 4, { 1 } } };
}

// Reading creates no state: a runtime that has set nothing gets the shared constant map.
LogDestinations const& log_destinations(Runtime const& rt)
{
    static LogDestinations const defaults = default_log_destinations();
    auto const* state = rt.topic_if_made<LogState>();
    return state ? state->destinations : defaults;
}

// LogState starts from a full copy of the defaults, so changing one level leaves the others as
// they were.
LogDestinations& log_destinations_mut(Runtime& rt) { return rt.topic<LogState>().destinations; }

// Level 2 with "disk full" gives "[Warning] disk full" and a newline, which is included so that
// the line goes out in one write.
std::string log_line(i128 level, std::string_view message)
{
    return fmt::format("[{}] {}\n", level_label(level), message);
}

Result<void> write_log_line(std::string_view line)
{
    flockfile(stderr);
    bool written = fwrite_unlocked(line.data(), 1, line.size(), stderr) == line.size();
    bool flushed = fflush_unlocked(stderr) == 0;
    // errno is saved before the unlock, which might overwrite it. Nothing may return between lock
    // and unlock, or other threads would block on standard error.
    int error_number = errno;
    funlockfile(stderr);
    if (!written || !flushed)
        return TanvoError(fmt::format("failed to write log message: {}", std::strerror(error_number)));
    return {};
}

Result<void> log_message(Runtime& rt, i128 level, EvaluatedArgs args)
{
    // The level is checked before rendering, so a dropped message costs no text building.
    if (!console_receives(rt, level))
        return {};
    std::string message;
    // No separator is added: "a" and 5 become "a5".
    for (auto const& arg : args)
        render_into(message, arg.value);
    return write_log_line(log_line(level, message));
}

std::span<Builtin const> logging_globals() { return LOGGING_GLOBALS; }

}
