// The globals that reach the process around the interpreter: environment, exit, version and
// identity, clocks, the working directory, the home path and a few fixed answers.
#include "runtime/system/system_globals.h"

#include "runtime/builtin.h"
#include "runtime/dates/date.h"
#include "runtime/dbal/inline_state.h"
#include "runtime/dispatch.h"
#include "runtime/env_lock.h"
#include "runtime/includes.h"
#include "runtime/state.h"
#include "runtime/dates/time_helpers.h"
#include "runtime/value_helpers.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace tanvo {

namespace {

// An unset variable gives nullopt, while one set to nothing gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> read_environment(std::string const& name)
{
    // getenv points into storage that a later setenv or unsetenv may change, so the lock stays
    // held until the text has been copied into the returned string.
    std::lock_guard guard(environment_lock());
    char const* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// A name the C library cannot hold: empty, with '=' or with a NUL byte.
bool usable_environment_name(std::string_view name)
{
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A page must not switch off the sandbox, the process ban or the limits of its server.
Result<void> ensure_environment_writable(CallContext const& cx, std::string_view name)
{
    // The rule applies only when the runtime has a service; elsewhere any name passes. In a
    // service `TANVO_X` and `RORAR9_HOME` are refused and `PATH` is let through. The comparison is
    // case-sensitive.
    if (!cx.runtime().service || (!name.starts_with("TANVO_") && name != "RORAR9_HOME"))
        return {};
    return std::move(TanvoError(fmt::format("{} may not change `{}` in a server state", cx.label(), name))
                         .with_error_type("security"));
}

// The error number is a parameter, not read from errno here, so a name rejected before any system
// call can be reported with EINVAL in the same wording as a failed call.
TanvoError environment_failure(CallContext const& cx, std::string_view name, int error_number)
{
    return TanvoError(fmt::format("{} cannot change `{}`: {}", cx.label(), name, std::strerror(error_number)));
}

std::string slashes_forward(std::string text)
{
    std::ranges::replace(text, '\\', '/');
    return text;
}

// Gives an empty string when the directory cannot be read. Backslashes in the path come out as
// forward slashes and bytes that are not UTF-8 are replaced, so the text may differ from the name
// on disk.
std::string current_directory_text()
{
    std::string buffer(PATH_MAX, '\0');
    // getcwd reports ERANGE when the buffer is too short, and the size then doubles. Any other
    // error ends the loop, as does a buffer already above 1 MiB, so the retries are bounded.
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return {};
        buffer.resize(buffer.size() * 2);
    }
    // The buffer is still at its full size and padded with NULs; cutting it at the first one
    // leaves just the path.
    buffer.resize(std::strlen(buffer.c_str()));
    return slashes_forward(utf8_lossy(buffer));
}

Result<Value> sys_getenv(CallContext& cx)
{
    std::string name = TRY(cx.string_param({ "name", "key" }, "a name"));
    auto value = read_environment(name);
    // A variable that is unset and one whose bytes are not valid UTF-8 both read as void, so a
    // script sees no difference between them.
    if (!value || !is_valid_utf8(*value))
        return Value();
    return Value::string(std::move(*value));
}

// The value is rendered and both checks are made before the lock is taken, so the lock covers only
// the system call. The permission check comes first: a protected name gets the security error
// whatever its value holds.
Result<Value> sys_setenv(CallContext& cx)
{
    std::string name = TRY(cx.string_param({ "name", "key" }, "a name"));
    Value const* value = cx.param({ "value" }, 1);
    if (!value)
        return cx.missing("a value");
    std::string text = render(*value);
    TRY(ensure_environment_writable(cx, name));
    // c_str() would end at the first NUL and store a shortened value, so such a text is refused
    // with EINVAL.
    if (!usable_environment_name(name) || text.find('\0') != std::string::npos)
        return environment_failure(cx, name, EINVAL);
    std::lock_guard guard(environment_lock());
    // The final 1 makes setenv replace an existing value. errno is read while building the
    // returned error, before the guard is released.
    if (::setenv(name.c_str(), text.c_str(), 1) != 0)
        return environment_failure(cx, name, errno);
    return Value();
}

// Follows the order of sys_setenv: permission, then the shape of the name, then the lock. Removing
// a name that is not set counts as success, since unsetenv does not treat it as an error.
Result<Value> sys_unsetenv(CallContext& cx)
{
    std::string name = TRY(cx.string_param({ "name", "key" }, "a name"));
    TRY(ensure_environment_writable(cx, name));
    if (!usable_environment_name(name))
        return environment_failure(cx, name, EINVAL);
    std::lock_guard guard(environment_lock());
    if (::unsetenv(name.c_str()) != 0)
        return environment_failure(cx, name, errno);
    return Value();
}

// Never a value: the command line ends silently with the code, and protect sees an error.
Result<Value> sys_exit(CallContext& cx)
{
    i128 code = 0;
    // Without arguments the code stays 0. An argument that as_integer cannot convert also gives 0,
    // unless it is an integer out of range, which gives 1.
    if (cx.has_args()) {
        Value const& written = cx.args()[0].value;
        // An integer too wide for the code is still not zero, so it must not read as success.
        code = as_integer(written).value_or(written.is_integer() ? 1 : 0);
    }
    // The code travels inside an error of type `sys_exit`, so the call unwinds through the same
    // path as any failed call.
    return std::move(TanvoError("sys_exit").with_error_type("sys_exit").with_code(code));
}

// Three sources are tried in order: a non-empty RORAR9_HOME, the root of the host's template
// context, then the working directory. ensure_environment_writable keeps scripts in a service from
// changing the first one.
Result<Value> sys_homepath(CallContext& cx)
{
    if (auto home = read_environment("RORAR9_HOME"); home && !home->empty()) {
        // Only slashes at the end are dropped, so `/srv/app//` gives `/srv/app`. This applies to
        // the environment value alone; the other two sources keep their ending.
        while (!home->empty() && home->back() == '/')
            home->pop_back();
        return Value::string(slashes_forward(std::move(*home)));
    }
    if (auto const& context = cx.runtime().host.template_context)
        return Value::string(slashes_forward(context->root));
    return Value::string(current_directory_text());
}

Result<Value> rorar_version(CallContext&) { return Value::string("9.3 (Tanvo 0.1)"); }

Result<Value> unique_id(CallContext&) { return Value::string(runtime::rorar_unique_id()); }

Result<Value> micros(CallContext&) { return Value::small_integer(i128(runtime::current_micros())); }

Result<Value> date_msec(CallContext&) { return Value::small_integer(i128(runtime::date::current_millis())); }

Result<Value> getcwd_text(CallContext&) { return Value::string(current_directory_text()); }

// Both paths go through sandboxed_runtime_path before anything is created. The link is made at the
// resolved path, while the target is stored in it as written, so a relative target stays relative.
Result<Value> symlink(CallContext& cx)
{
    std::string target = TRY(cx.string_param({ "target", "source", "from" }, "a target"));
    Value const* link_value = cx.param({ "link", "path", "destination", "to" }, 1);
    if (!link_value)
        return cx.missing("a link path");
    std::string written_link = render(*link_value);
    std::string link = TRY(sandboxed_runtime_path(written_link));
    // A relative target is read from the link's folder, so that is where it must stay inside.
    std::string seen_target = target;
    // With link `pages/a/l` and target `../x`, the path checked is `pages/a/../x`. A link written
    // without a slash has no folder part, so its target is checked as it stands.
    if (!target.starts_with('/')) {
        auto slash = written_link.rfind('/');
        seen_target = slash == std::string::npos ? target : written_link.substr(0, slash + 1) + target;
    }
    // Only the success of this check matters; the resolved path is dropped because symlink
    // receives the written target.
    TRY(sandboxed_runtime_path(seen_target));
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return TanvoError(
            fmt::format("failed to create symbolic link `{}` to `{}`: {}", written_link, target, std::strerror(errno)));
    }
    return Value();
}

Result<Value> file_forceroot(CallContext& cx)
{
    std::string path = TRY(cx.string_param({ "path" }, "a path"));
    return Value::string(force_root_path(cx.runtime(), path));
}

// The innermost inline result's action, else the innermost running request's, else "nothing".
Result<Value> current_action(CallContext& cx)
{
    // topic_if_made is used so that asking for the action does not need the inline state to exist;
    // a null result falls through to "nothing".
    auto const* running = cx.runtime().topic_if_made<InlineState>();
    if (running && !running->results.empty()) {
        // Only the innermost result is looked at. If it has no `action`, the search moves on to
        // the innermost request, not to an outer result.
        if (Value const* action = running->results.back().map_find("action"))
            return Value::string(render(*action));
    }
    if (running && !running->requests.empty() && running->requests.back().action)
        return Value::string(*running->requests.back().action);
    return Value::string("nothing");
}

Result<Value> abort_run(CallContext& cx)
{
    // Raises a flag on the runtime and returns void like an ordinary call; no error is produced
    // here.
    cx.runtime().aborted = true;
    return Value();
}

// Stands behind the names that scripts may call but that have no work to do here, such as the two
// initialize calls and the connection handler.
Result<Value> nothing(CallContext&) { return Value(); }
Result<Value> empty_map(CallContext&) { return Value::map(); }
Result<Value> line_break(CallContext&) { return Value::string("<br>\n"); }
Result<Value> non_breaking_space(CallContext&) { return Value::string("&nbsp;"); }

// Aliases of a name share one handler, and where a sixth field is given it holds the same
// canonical spelling for each of them. The argument bounds written here are 0 to ANY_ARGS, so a
// handler that needs an argument has to report its absence itself.
constexpr Builtin SYSTEM_GLOBALS[] = {
    { "sys_getenv", sys_getenv, 0, ANY_ARGS, {}, "sys_getenv" },
    { "sys_getenvironment", sys_getenv, 0, ANY_ARGS, {}, "sys_getenv" },
    { "sys_setenv", sys_setenv, 0, ANY_ARGS, {}, "sys_setenv" },
    { "syssetenv", sys_setenv, 0, ANY_ARGS, {}, "sys_setenv" },
    { "sys_setenvironment", sys_setenv, 0, ANY_ARGS, {}, "sys_setenv" },
    { "syssetenvironment", sys_setenv, 0, ANY_ARGS, {}, "sys_setenv" },
    { "sys_unsetenv", sys_unsetenv, 0, ANY_ARGS, {}, "sys_unsetenv" },
    { "sysunsetenv", sys_unsetenv, 0, ANY_ARGS, {}, "sys_unsetenv" },
    { "sys_unsetenvironment", sys_unsetenv, 0, ANY_ARGS, {}, "sys_unsetenv" },
    { "sysunsetenvironment", sys_unsetenv, 0, ANY_ARGS, {}, "sys_unsetenv" },
    { "sys_exit", sys_exit },
    { "sysexit", sys_exit },
    { "sys_homepath", sys_homepath },
    { "syshomepath", sys_homepath },
    { "rorar_version", rorar_version, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "rorarversion", rorar_version, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "rorar_unique_id", unique_id },
    { "rorar_uniqueid", unique_id },
    { "roraruniqueid", unique_id },
    { "micros", micros, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "date_msec", date_msec, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "datemsec", date_msec, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "_date_msec", date_msec, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "io_file_getcwd", getcwd_text },
    { "iofilegetcwd", getcwd_text },
    { "io_file_symlink", symlink, 0, ANY_ARGS, {}, "io_file_symlink" },
    { "iofilesymlink", symlink, 0, ANY_ARGS, {}, "io_file_symlink" },
    { "file_forceroot", file_forceroot, 0, ANY_ARGS, RuntimeModule::Files, "file_forceRoot" },
    { "fileforceroot", file_forceroot, 0, ANY_ARGS, RuntimeModule::Files, "file_forceRoot" },
    { "rorar_currentaction", current_action },
    { "rorarcurrentaction", current_action },
    { "abort", abort_run, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "security_initialize", nothing, 0, ANY_ARGS, RuntimeModule::Security },
    { "securityinitialize", nothing, 0, ANY_ARGS, RuntimeModule::Security },
    { "log_initialize", nothing },
    { "loginitialize", nothing },
    { "http_server_connection_handler", nothing, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "httpserverconnectionhandler", nothing, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "database_registry", empty_map, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "databaseregistry", empty_map, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "br", line_break, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "nbsp", non_breaking_space, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
// Stops the build when a key is not in normalised form, so a new row must be spelled that way.
static_assert(all_normalised(SYSTEM_GLOBALS));

}

// Expects a name already in lower case: `curlopt_url` gives `CURLOPT_URL`, while `CURLOPT_URL`
// itself is declined.
std::optional<Value> curl_option_name(std::string_view name)
{
    if (!name.starts_with("curlopt_"))
        return std::nullopt;
    std::string upper(name);
    for (char& c : upper) {
        // Only ASCII letters change, independent of the locale; digits and underscores stay.
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return Value::string(std::move(upper));
}

// The table has static storage, so the span remains valid for the whole run.
std::span<Builtin const> system_globals() { return SYSTEM_GLOBALS; }

}
