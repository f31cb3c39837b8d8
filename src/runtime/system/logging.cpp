// The log built-ins: messages by level, per-state destinations and the block form that
// appends to a file.
#include "runtime/system/logging.h"

#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/dispatch.h"
#include "runtime/state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace tanvo {

namespace {

std::string_view level_label(i128 level)
{
    constexpr std::string_view labels[] = { "Always", "Critical", "Warning", "Detail", "Deprecated" };
    return level >= 1 && level <= 4 ? labels[size_t(level)] : labels[0];
}

bool console_receives(Runtime const& rt, i128 level)
{
    if (level == 0)
        return true;
    auto it = rt.log_destinations.find(level);
    return it != rt.log_destinations.end() && std::ranges::find(it->second, LOG_TO_CONSOLE) != it->second.end();
}

// FIXME: the files subsystem's `append_runtime_file_bytes` takes over once it lands.
Result<void> append_file_bytes(std::string_view written, std::string_view bytes)
{
    std::string path = TRY(sandboxed_runtime_path(written));
    auto failure = [&](int error_number) {
        return TanvoError(fmt::format("failed to append to `{}`: {}", written, std::strerror(error_number)));
    };
    std::error_code ignored;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ignored);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return failure(errno);
    while (!bytes.empty()) {
        ssize_t written_now = ::write(fd, bytes.data(), bytes.size());
        if (written_now < 0 && errno == EINTR)
            continue;
        if (written_now < 0) {
            int error_number = errno;
            ::close(fd);
            return failure(error_number);
        }
        bytes.remove_prefix(size_t(written_now));
    }
    if (::close(fd) != 0)
        return failure(errno);
    return {};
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
    for (auto const& arg : args.subspan(1)) {
        if (auto code = as_integer(arg.value))
            destinations.push_back(*code);
    }
    cx.runtime().log_destinations[*level] = std::move(destinations);
    return Value();
}

Result<Value> log_to_file(CallContext& cx)
{
    std::string path = TRY(cx.string_param({ "path", "file" }, "a path"));
    if (!cx.block())
        return Value();
    Runtime& rt = cx.runtime();
    uint64_t id = TRY(capture_id(cx.take_block(), "log"));
    auto const* record = find_capture(rt, id);
    bool auto_collect = record && record->auto_collect;
    Value result = TRY(invoke_capture(rt, id, {}, PROPAGATE_RETURN));
    if (auto_collect)
        TRY(append_file_bytes(path, render(result)));
    return Value();
}

template<i128 N>
Result<Value> constant(CallContext&)
{
    return Value::small_integer(N);
}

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
static_assert(all_normalised(LOGGING_GLOBALS));

}

LogDestinations default_log_destinations()
{
    return { { 1, { 1, 3, 2 } }, { 2, { 1 } }, { 3, { 1 } }, { 4, { 1 } } };
}

std::string log_line(i128 level, std::string_view message)
{
    return fmt::format("[{}] {}\n", level_label(level), message);
}

Result<void> write_log_line(std::string_view line)
{
    flockfile(stderr);
    bool written = fwrite_unlocked(line.data(), 1, line.size(), stderr) == line.size();
    bool flushed = fflush_unlocked(stderr) == 0;
    int error_number = errno;
    funlockfile(stderr);
    if (!written || !flushed)
        return TanvoError(fmt::format("failed to write log message: {}", std::strerror(error_number)));
    return {};
}

Result<void> log_message(Runtime& rt, i128 level, EvaluatedArgs args)
{
    if (!console_receives(rt, level))
        return {};
    std::string message;
    for (auto const& arg : args)
        render_into(message, arg.value);
    return write_log_line(log_line(level, message));
}

std::span<Builtin const> logging_globals() { return LOGGING_GLOBALS; }

}
