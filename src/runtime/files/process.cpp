// Child processes: the sys_process object, its members and the state's process table.
#include "runtime/files/files.h"

#include "modules.h"
#include "runtime/env_lock.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/topics.h"
#include "value.h"
#include "value_items.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. child_environment walks the array while holding
// environment_lock, because a change made by another thread could move the entries under it.
extern char** environ;

namespace tanvo::files {

using templates::system_error_text;

namespace {

using Clock = std::chrono::steady_clock;

// 64 MiB, or 67108864 bytes, for each stream separately. It limits what a child can pile up in
// memory when the script does not read its output.
constexpr size_t UNREAD_LIMIT = size_t(64) << 20;
// The size of one read in pull. As pull loops until the pipe is empty, this does not limit how
// much is taken in one call.
constexpr size_t CHUNK = 8192;
// How long the pipes are still read once the child has ended: a descendant that kept them must
// not stall the state.
constexpr auto DRAIN_GRACE = std::chrono::seconds(1);

// What the child wrote to one pipe and the script has not read yet.
struct Stream {
    int fd = -1;  // non-blocking read end; -1 once at end of file or closed
    std::string data;
    size_t start = 0;  // bytes before this were handed out
    bool overflow = false;

    // Bytes still owed to the script. Reads move start forward and leave the data in place, so
    // start must never pass the end.
    size_t available() const { return data.size() - start; }
    // Call it after the bytes have been copied out, as it may clear or shift the data and so spoil
    // views into it.
    void consume(size_t count)
    {
        start += count;
        if (start == data.size()) {
            data.clear();
            start = 0;
        } else if (start > (size_t(1) << 20) && start > data.size() / 2) {
            data.erase(0, start);
            start = 0;
        }
    }
    void close()
    {
        // The exchange sets the member to -1 as the descriptor is closed, so a second call does
        // nothing and cannot close a number the system has since given to something else.
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
    // Reads what the pipe holds now; past the bound the bytes are dropped, but the pipe is
    // still drained so the child runs on.
    void pull()
    {
        // Needs a non-blocking descriptor, which spawn sets up: the loop ends on EAGAIN, and on a
        // blocking pipe it would hang as soon as the pipe was empty.
        char buffer[CHUNK];
        while (fd >= 0) {
            ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EAGAIN)
                return;
            // End of file and errors other than the two above both close the stream. Data already
            // gathered stays readable, since close leaves it alone.
            if (count <= 0) {
                close();
                return;
            }
            // The whole block is dropped when it does not fit, and the flag makes the next read of
            // this stream report the loss.
            if (available() + size_t(count) > UNREAD_LIMIT)
                overflow = true;
            else
                data.append(buffer, size_t(count));
        }
    }
};

// Turns a deadline into a timeout for poll, where -1 waits without limit and 0 returns at once.
int milliseconds_until(std::optional<Clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The count of milliseconds is cut to a whole number, so one is added to keep poll from waking
    // early: 2.7 ms left counts as 2 and waits 3. With less than 1 ms left the result is 0.
    return left <= 0 ? 0 : int(std::min<int64_t>(left + 1, INT32_MAX));
}

// One started child. Its pipes are read on the state's thread whenever the script asks about
// the child, and waiting polls them together with the child's pidfd, so a child that fills a
// pipe never stalls a wait.
struct RuntimeProcess {
    pid_t pid = -1;
    int pidfd = -1;
    int input = -1;
    Stream out, err;
    // Set when there is nothing more to wait for. It can be true without an exit code, namely when
    // waitpid failed and the status could not be had.
    bool finished = false;
    // Once this is set the pid must not be waited for again, as the system may have given the
    // number to another process.
    bool reaped = false;
    bool held_by_descendant = false;  // the pipes were still open a second after the end
    std::optional<int> exit_code;

    RuntimeProcess() = default;
    // Copying is ruled out because the destructor kills the group and closes the descriptors,
    // which two copies would both do.
    RuntimeProcess(RuntimeProcess const&) = delete;
    RuntimeProcess& operator=(RuntimeProcess const&) = delete;
    ~RuntimeProcess() { end(); }

    // Gives the child end of file on its standard input, provided no other process holds the write
    // end. Calling it again does nothing.
    void close_input()
    {
        if (input >= 0)
            ::close(std::exchange(input, -1));
    }
    bool pipes_open() const { return out.fd >= 0 || err.fd >= 0; }
    // Waits for output (and, with watch_child, for the child's end) until the deadline, then
    // takes what came. False when the deadline passed with nothing to wait for.
    bool pump(std::optional<Clock::time_point> deadline, bool watch_child)
    {
        // Room for both pipes and the pidfd. Closed streams are left out, so the descriptors that
        // are there fill the array from the front.
        pollfd fds[3];
        int count = 0;
        for (Stream* stream : { &out, &err }) {
            if (stream->fd >= 0)
                fds[count++] = { stream->fd, POLLIN, 0 };
        }
        if (watch_child && pidfd >= 0)
            fds[count++] = { pidfd, POLLIN, 0 };
        // With nothing to watch, poll would just sleep, and without a deadline it would do so for
        // ever. Member::wait relies on this answer to switch to a blocking waitpid.
        if (count == 0)
            return false;
        int timeout = milliseconds_until(deadline);
        // Without a pidfd the child is looked at every few milliseconds instead.
        if (watch_child && pidfd < 0 && (timeout < 0 || timeout > 10))
            timeout = 10;
        int ready = ::poll(fds, nfds_t(count), timeout);
        if (ready < 0 && errno != EINTR)
            return false;
        // Both pipes are emptied whichever one woke the call. That cannot block, and after a
        // timeout or a signal it simply finds nothing.
        out.pull();
        err.pull();
        return ready > 0;
    }
    // The child has ended: what it and anything holding its pipes write in the next second is
    // still taken, then the pipes are closed.
    void record(int status)
    {
        // Marked first, because the status has been collected and end() must not wait for this pid
        // again.
        reaped = true;
        finished = true;
        // A child ended by a signal has no exit code and is given -1.
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        close_input();
        auto deadline = Clock::now() + DRAIN_GRACE;
        // A descendant may hold the pipes open after the child is gone. The loop leaves as soon as
        // both reach end of file, so the full second is spent only when something keeps them.
        while (pipes_open() && Clock::now() < deadline)
            pump(deadline, false);
        // Must be read before the streams are closed below, after which pipes_open would answer
        // false. end() uses it to decide whether the group still needs killing.
        held_by_descendant = pipes_open();
        out.close();
        err.close();
        close_pidfd();
    }
    void close_pidfd()
    {
        if (pidfd >= 0)
            ::close(std::exchange(pidfd, -1));
    }
    // Kills the whole group when anything of it may still run, then reaps.
    void end()
    {
        close_input();
        // The negative pid addresses the group that spawn made for the child. After a normal end
        // with both pipes at end of file no signal is sent, since the number may by then belong to
        // others.
        if (pid > 0 && (!reaped || pipes_open() || held_by_descendant))
            ::kill(-pid, SIGKILL);
        out.close();
        err.close();
        // The child must be collected or it would stay behind as a zombie. It was sent SIGKILL
        // just above, so this wait, which blocks, is expected to be short.
        if (pid > 0 && !reaped) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            reaped = true;
        }
        close_pidfd();
    }
};

// Looks without waiting. ECHILD counts as done too, since there is nothing left to collect and the
// pid would otherwise stay in its list for good.
bool reaped_now(pid_t pid)
{
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
}

// Detached children that outlived the state that started them; any later state reaps them.
std::mutex s_orphans_lock;
// Shared by the states of the whole process, so it must be touched with s_orphans_lock held.
std::vector<pid_t> s_orphans;

// One state's children, keyed by the number their object keeps in `__process_id`. Erasing a table
// entry destroys the RuntimeProcess and so kills the child, while pids in `detached` are merely
// reaped once they end.
struct ProcessState : TopicState {
    static constexpr Topic slot = Topic::Processes;
    std::map<uint64_t, std::unique_ptr<RuntimeProcess>> table;
    // Counts upwards and is not reset when children are closed, so an old object's number does not
    // come to mean a newer child.
    uint64_t next_id = 1;
    std::vector<pid_t> detached;

    void reap_detached()
    {
        // Runs over this state's own list before taking the lock, which is needed for the shared
        // one alone.
        std::erase_if(detached, reaped_now);
        std::lock_guard guard(s_orphans_lock);
        std::erase_if(s_orphans, reaped_now);
    }
    ~ProcessState() override
    {
        // Clearing the table first kills and reaps the children still attached. What remains after
        // the reaping is detached and running, and is passed to the shared list for another state
        // to collect.
        table.clear();
        reap_detached();
        std::lock_guard guard(s_orphans_lock);
        s_orphans.insert(s_orphans.end(), detached.begin(), detached.end());
    }
};

bool same(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::ranges::find(names, name) != names.end();
}

// Accepts the names with and without the underscore; type names go through the comparison that
// normalises, so their spelling may vary.
bool is_process_type(std::string_view type)
{
    return names::normalized_eq(type, "sys_process") || names::normalized_eq(type, "sysprocess")
        || names::normalized_eq(type, "os_process") || names::normalized_eq(type, "osprocess");
}

// The keyword's value, else the index-th argument without a keyword.
Value const* param(EvaluatedArgs args, std::span<std::string_view const> keywords, std::optional<size_t> index)
{
    // Keywords are searched first over the whole call. Without an index the argument can be given
    // by name alone, as with `timeout`.
    for (auto const& arg : args) {
        if (arg.name && std::ranges::find(keywords, *arg.name) != keywords.end())
            return &arg.value;
    }
    if (!index)
        return nullptr;
    size_t seen = 0;
    for (auto const& arg : args) {
        // The counter moves for arguments without a name only: for `cmd="ls", "a", "b"` index 1 is
        // "b".
        if (!arg.name && seen++ == *index)
            return &arg.value;
    }
    return nullptr;
}

constexpr std::string_view COMMAND_NAMES[] = { "command", "cmd", "path" };
constexpr std::string_view ARGS_NAMES[] = { "args", "arguments" };
constexpr std::string_view ENV_NAMES[] = { "env", "environment" };
constexpr std::string_view CWD_NAMES[] = { "cwd", "workingdirectory", "working_directory", "directory" };
constexpr std::string_view COUNT_NAMES[] = { "size", "length", "count" };
constexpr std::string_view TIMEOUT_NAMES[] = { "timeout" };
constexpr std::string_view NAME_NAMES[] = { "name" };

// Ignores case, hyphens and underscores, so "ISO-8859-1" becomes "iso88591" and matches. Names not
// listed are handled as UTF-8 by the callers.
bool is_latin1(std::string_view encoding)
{
    std::string word;
    for (char c : encoding) {
        if (c != '-' && c != '_')
            word += names::lower_ascii(c);
    }
    return word == "l1" || word == "iso88591" || word == "isoir100" || word == "latin1";
}

std::string field_text(ObjectValue const& object, std::string_view name, std::string_view fallback = "")
{
    auto value = object.get_field(name);
    return value ? render(*value) : std::string(fallback);
}

// Null or void gives no argument at all, while an empty string gives one empty argument, which a
// program can tell apart.
std::vector<std::string> texts_of(Value const& value)
{
    std::vector<std::string> out;
    if (value.is_void_or_null())
        return out;
    if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items())
            out.push_back(render(item));
        return out;
    }
    out.push_back(render(value));
    return out;
}

Result<std::pair<std::string, std::string>> env_entry(Value const& value)
{
    // A pair is recognised before rendering, so its value may hold any text, an equals sign
    // included.
    if (is_pair_value(value))
        return std::pair(render(*value.map_find("first")), render(*value.map_find("second")));
    std::string text = render(value);
    // Splits at the first equals sign, so "OPTS=a=b" gives the name "OPTS" and the value "a=b".
    size_t equals = text.find('=');
    if (equals == std::string::npos)
        return TanvoError(fmt::format("sys_process env entries must be KEY=VALUE, got `{}`", text));
    return std::pair(text.substr(0, equals), text.substr(equals + 1));
}

Result<std::vector<std::pair<std::string, std::string>>> env_entries(Value const& value)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (value.is_void_or_null())
        return out;
    if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items())
            out.push_back(TRY(env_entry(item)));
        return out;
    }
    // A pair is itself a map and is left to env_entry at the end; treated as a map it would set
    // variables called `first` and `second`.
    if (value.is(ValueKind::Map) && !is_pair_value(value)) {
        for (auto const& [key, item] : value.map_entries())
            out.emplace_back(key, render(item));
        return out;
    }
    out.push_back(TRY(env_entry(value)));
    return out;
}

// The process environment, copied under the lock, with the entries set on top.
std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> const& entries,
    std::string& path_variable)
{
    std::vector<std::string> out;
    {
        // The lock covers both the copy and getenv, whose result points into the environment.
        // Everything after works on copies.
        std::lock_guard guard(environment_lock());
        for (char** entry = environ; entry && *entry; ++entry)
            out.emplace_back(*entry);
        // The program is searched with the server's own PATH. A PATH among the entries reaches the
        // child but does not steer the search.
        if (char const* path = ::getenv("PATH"))
            path_variable = path;
        else
            path_variable = "/usr/local/bin:/usr/bin:/bin";
    }
    for (auto const& [name, value] : entries) {
        std::string prefix = name + "=";
        // The old entry is removed first, so that a name does not appear twice. Matching includes
        // the equals sign, so setting "HOME" leaves "HOMEPAGE" in place, and of two entries with
        // one name the later stays.
        std::erase_if(out, [&](std::string const& entry) { return entry.starts_with(prefix); });
        out.push_back(prefix + value);
    }
    return out;
}

// Searched here rather than by the C library, which would read PATH outside the lock.
std::string find_program(std::string const& command, std::string const& path_variable)
{
    // A command with a slash is a path already and is used as written.
    if (command.empty() || command.find('/') != std::string::npos)
        return command;
    size_t i = 0;
    // Running up to and including the size makes a colon at the end count as one more empty
    // folder. "/usr/bin::/bin" gives "/usr/bin", then "." for the empty part, then "/bin".
    while (i <= path_variable.size()) {
        size_t colon = path_variable.find(':', i);
        if (colon == std::string::npos)
            colon = path_variable.size();
        std::string folder = path_variable.substr(i, colon - i);
        i = colon + 1;
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + command;
        struct ::stat info {};
        // Folders can carry the execute permission too, so the regular-file test is needed to pass
        // over one with the command's name.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Nothing was found, so the bare command is handed on and starting it reports the error.
    return command;
}

// Closes whatever has not been taken when spawn leaves, on success as well as on failure. take
// passes ownership on by leaving -1 in the slot.
struct Pipes {
    int fds[6] = { -1, -1, -1, -1, -1, -1 };  // in, out, err: read and write ends
    ~Pipes()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    int take(int index) { return std::exchange(fds[index], -1); }
};

// Starts a child with three pipes and its own process group. Failures come back as one message;
// spawn_errno is set only when posix_spawn itself failed, which lets run_program word its own
// error.
Result<std::unique_ptr<RuntimeProcess>> spawn(std::string const& command, std::vector<std::string> const& args,
    std::vector<std::pair<std::string, std::string>> const& env, std::string const& cwd, int* spawn_errno = nullptr)
{
    Pipes pipes;
    for (int i = 0; i < 3; ++i) {
        // Close-on-exec is set as the pipes are made, so a child started at the same moment by
        // another thread cannot inherit them and hold them open.
        if (::pipe2(pipes.fds + 2 * i, O_CLOEXEC) != 0)
            return TanvoError(fmt::format("failed to open sys_process `{}`: {}", command, system_error_text(errno)));
    }
    std::string path_variable;
    std::vector<std::string> environment = child_environment(env, path_variable);
    std::string program = find_program(command, path_variable);
    std::vector<char*> argv, envp;
    // The child sees the command as written in its first argument, while the path found by the
    // search is what gets started. The pointers lead into strings that must stay unchanged until
    // posix_spawn returns.
    argv.push_back(const_cast<char*>(command.c_str()));
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (auto const& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The copies made at 0, 1 and 2 stay open across the exec, and the originals close there.
    // Without that the child would hold the write end of its own input and never see it end.
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[3], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[5], 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // A group of its own, so that close kills what the child started too; default signals and
    // an empty mask, whatever the server set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The group, mask and default signals set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        if (spawn_errno)
            *spawn_errno = failed;
        return TanvoError(fmt::format("failed to open sys_process `{}`: {}", command, system_error_text(failed)));
    }

    // The ends the child uses stay in `pipes` and are closed on return. If this process kept the
    // write ends of output and error, reading would never reach end of file.
    auto process = std::make_unique<RuntimeProcess>();
    process->pid = pid;
    process->input = pipes.take(1);
    process->out.fd = pipes.take(2);
    process->err.fd = pipes.take(4);
    ::fcntl(process->out.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(process->err.fd, F_SETFL, O_NONBLOCK);
    // Called directly as a system call. Where it fails the field stays -1, and pump falls back to
    // waking every 10 ms.
    long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        ::fcntl(int(pidfd), F_SETFD, FD_CLOEXEC);
        process->pidfd = int(pidfd);
    }
    return process;
}

// ==== Members ====

struct Member {
    Runtime& rt;
    ObjectValue object;
    EvaluatedArgs args;
    ProcessState& state;

    // Finds the child by number in this state's table. A missing, negative or outdated number
    // gives null, so callers must check; the pointer holds until the entry is erased.
    RuntimeProcess* entry() const
    {
        auto id = object.get_field("__process_id");
        if (!id || !id->is_integer())
            return nullptr;
        auto number = as_integer(*id);
        if (!number || *number < 0)
            return nullptr;
        auto it = state.table.find(uint64_t(*number));
        return it == state.table.end() ? nullptr : it->second.get();
    }
    // Tells an object that was never opened, or was closed, from one whose number has no child in
    // the table. Member::wait answers -1 for the first and null for the second.
    bool has_id() const
    {
        auto id = object.get_field("__process_id");
        return id && id->is_integer();
    }
    void record(RuntimeProcess& process, int status)
    {
        // Comes first because it sets the exit code that the two fields are filled from.
        process.record(status);
        object.insert_field("exit_status", Value::small_integer(*process.exit_code));
        object.insert_field("exit_code", Value::small_integer(*process.exit_code));
    }
    // Non-blocking: true while the child runs.
    bool poll(RuntimeProcess& process)
    {
        // A child already finished must not be waited for again, as its pid may have been reused.
        if (process.finished)
            return false;
        // Taking the output first keeps a child that filled its pipe running.
        process.out.pull();
        process.err.pull();
        int status = 0;
        pid_t got = ::waitpid(process.pid, &status, WNOHANG);
        if (got == 0)
            return true;
        // The status cannot be had, for instance because the child was collected elsewhere. It is
        // marked finished without an exit code.
        if (got < 0) {
            process.finished = true;
            return false;
        }
        record(process, status);
        return false;
    }
    // Blocks until the child ends and returns its code, or null when no status can be had. It
    // tries waitpid without blocking and pumps the pipes in turn, since a plain blocking wait
    // would hang with a child stuck on a full pipe.
    Value wait()
    {
        if (!has_id())
            return Value::small_integer(-1);
        RuntimeProcess* process = entry();
        if (!process)
            return Value::null();
        if (process->exit_code)
            return Value::small_integer(*process->exit_code);
        if (process->finished)
            return Value::null();
        // A child that reads its input to the end would otherwise wait for more while this waits
        // for the child. Writing is therefore over once wait has been called.
        process->close_input();
        for (;;) {
            int status = 0;
            pid_t got = ::waitpid(process->pid, &status, WNOHANG);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                process->finished = true;
                return Value::null();
            }
            if (got == process->pid) {
                record(*process, status);
                return Value::small_integer(*process->exit_code);
            }
            // Output keeps being taken while the child runs, so it never blocks on a full pipe.
            if (!process->pump(std::nullopt, true)) {
                // Both pipes are closed and there is no pidfd: nothing but the child to wait for.
                if (process->pidfd < 0 && !process->pipes_open()) {
                    while ((got = ::waitpid(process->pid, &status, 0)) < 0 && errno == EINTR) { }
                    if (got < 0) {
                        process->finished = true;
                        return Value::null();
                    }
                    record(*process, status);
                    return Value::small_integer(*process->exit_code);
                }
            }
        }
    }
    void close()
    {
        // The number is fetched before the entry is erased and the field removed, as both steps
        // depend on it.
        auto id = object.get_field("__process_id");
        RuntimeProcess* process = entry();
        if (!process)
            return;
        // Erasing runs the destructor, which kills what is still running in the group and collects
        // the child.
        state.table.erase(uint64_t(*as_integer(*id)));
        object.remove_field("__process_id");
    }
    void detach()
    {
        auto id = object.get_field("__process_id");
        RuntimeProcess* process = entry();
        if (!process)
            return;
        // The child is let go with its pipes closed at this end: it reads end of file, and writing
        // to its output fails from here on.
        process->close_input();
        process->out.close();
        process->err.close();
        process->close_pidfd();
        // The pid must be noted before it is overwritten below. It is collected later by
        // reap_detached, so the child does not stay a zombie.
        if (!process->reaped)
            state.detached.push_back(process->pid);
        // These two marks disarm the destructor. Without them the erase below would kill the child
        // that is being set free.
        process->reaped = true;
        process->pid = -1;
        state.table.erase(uint64_t(*as_integer(*id)));
        object.remove_field("__process_id");
    }
    Result<Value> open();
    Result<Value> read(bool error_stream, int mode);
    Result<Value> write();
};

Result<Value> Member::open()
{
    // Opening again first ends the child from the last time, even if the new command then turns
    // out to be missing or cannot be started.
    close();
    Value const* given = param(args, COMMAND_NAMES, 0);
    std::string command;
    if (given)
        command = render(*given);
    else if (std::string stored = field_text(object, "command"); !stored.empty())
        command = std::move(stored);
    else
        return TanvoError("sys_process open requires a command");
    // The stored arguments belong to the stored command, so they are used only when no new command
    // was given. Environment and folder fall back on the stored ones in either case.
    Value arg_value;
    if (Value const* value = param(args, ARGS_NAMES, 1))
        arg_value = *value;
    else if (!given)
        arg_value = object.get_field("args").value_or(Value());
    Value env_value = Value::map();
    if (Value const* value = param(args, ENV_NAMES, 2))
        env_value = *value;
    else if (auto stored = object.get_field("env"))
        env_value = *stored;
    std::string cwd;
    if (Value const* value = param(args, CWD_NAMES, 3))
        cwd = render(*value);
    else
        cwd = field_text(object, "cwd");
    auto arg_texts = texts_of(arg_value);
    auto env = TRY(env_entries(env_value));
    // The object's fields are changed after this has succeeded, so a failed start leaves the
    // stored command and arguments as they were.
    auto process = TRY(spawn(command, arg_texts, env, cwd));
    uint64_t id = state.next_id++;
    pid_t pid = process->pid;
    state.table.emplace(id, std::move(process));
    ValueList arg_items;
    for (auto& text : arg_texts)
        arg_items.push_back(Value::string(std::move(text)));
    // The fields now describe what was really started, so a later `open` without arguments repeats
    // it. The exit fields go back to null to clear the result of an earlier run.
    object.insert_field("__process_id", Value::small_integer(i128(id)));
    object.insert_field("pid", Value::small_integer(pid));
    object.insert_field("name", Value::string(path_last_component(command).value_or("")));
    object.insert_field("command", Value::string(command));
    object.insert_field("args", Value::array(std::move(arg_items)));
    object.insert_field("env", env_value);
    object.insert_field("cwd", Value::string(cwd));
    object.insert_field("exit_status", Value::null());
    object.insert_field("exit_code", Value::null());
    return Value::object(object);
}

enum ReadMode { Bytes, Text, Line };

std::string decoded(std::string const& bytes, std::string const& encoding)
{
    if (!is_latin1(encoding))
        return utf8_lossy(bytes);
    std::string out;
    // Latin-1 bytes equal the first 256 code points, so each one is encoded directly: E9 becomes
    // the two bytes C3 A9.
    for (unsigned char c : bytes)
        append_utf8(out, char32_t(c));
    return out;
}

// Returns what is there, up to the count. It waits for more just when a `timeout` was given;
// without one, an empty result can mean no output yet as well as end of file. No open process
// gives an empty result too.
Result<Value> Member::read(bool error_stream, int mode)
{
    RuntimeProcess* process = entry();
    auto empty = [&] { return mode == Bytes ? Value::bytes("") : Value::string(""); };
    if (!process)
        return empty();
    // Lines have no limit unless a count is given; other reads take up to 1024 bytes. A count of
    // zero, a negative one or one that is no integer leaves this default.
    uint64_t count = mode == Line ? UINT64_MAX : 1024;
    if (Value const* value = param(args, COUNT_NAMES, 0)) {
        if (auto number = as_integer(*value); number && *number >= 1 && *number <= i128(UINT64_MAX))
            count = uint64_t(*number);
    }
    std::optional<Clock::time_point> deadline;
    if (Value const* value = param(args, TIMEOUT_NAMES, std::nullopt); value && value->is_integer()) {
        // The upper bound keeps the sum with the clock from overflowing. Zero, negative and larger
        // values are treated as no timeout.
        if (auto ms = as_integer(*value); ms && *ms > 0 && *ms <= i128(INT32_MAX) * 1000)
            deadline = Clock::now() + std::chrono::milliseconds(int64_t(*ms));
    }
    Stream& stream = error_stream ? process->err : process->out;
    stream.pull();
    // The gap makes the kept data misleading, so it is thrown away and reported once. Clearing the
    // flag lets the next read carry on with newer output.
    if (stream.overflow) {
        stream.overflow = false;
        stream.data.clear();
        stream.start = 0;
        return TanvoError("sys_process output over 64 MiB was not read");
    }
    std::string result;
    for (;;) {
        if (stream.available() > 0 && result.size() < count) {
            size_t take = size_t(std::min<uint64_t>(count - result.size(), stream.available()));
            std::string_view front(stream.data.data() + stream.start, take);
            bool line_done = false;
            if (mode == Line) {
                // The line end is part of the result, so an empty line differs from no output. A
                // count reached before the line end cuts the line there.
                size_t end = front.find_first_of("\n\r");
                if (end != std::string_view::npos) {
                    take = end + 1;
                    line_done = true;
                }
            }
            // Copies before consuming, because consume may clear or shift the buffer that `front`
            // looks into.
            result.append(stream.data, stream.start, take);
            stream.consume(take);
            if (line_done || result.size() >= count)
                break;
            continue;
        }
        // Without a deadline the loop ends as soon as the buffer is empty. A closed stream ends it
        // as well, since nothing more can arrive.
        if (result.size() >= count || stream.fd < 0 || !deadline || Clock::now() >= *deadline)
            break;
        // Watches the requested stream alone, until data comes or the deadline passes; the loop
        // then looks at the buffer again.
        pollfd one { stream.fd, POLLIN, 0 };
        if (::poll(&one, 1, milliseconds_until(deadline)) < 0 && errno != EINTR)
            break;
        stream.pull();
    }
    if (mode == Bytes)
        return Value::bytes(std::move(result));
    return Value::string(decoded(result, field_text(object, "encoding", "UTF-8")));
}

// Writes to a child that has gone raise SIGPIPE on this thread; blocked here, consumed, and
// reported as the write's error instead.
Result<void> write_to_child(int fd, std::string_view data)
{
    // The old mask is kept and restored at the end, so a thread that had SIGPIPE blocked before
    // keeps it blocked.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    int error = 0;
    // A pipe may take part of the data, so the loop goes on with the rest. Empty data writes
    // nothing and reports no error.
    while (!data.empty()) {
        ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = errno;
            break;
        }
        data.remove_prefix(size_t(count));
    }
    if (error == EPIPE) {
        timespec zero {};
        // With a zero timeout this takes a waiting SIGPIPE and returns. It has to happen before
        // the mask is restored, or the signal would be delivered at that moment.
        while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) { }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error)
        return TanvoError(fmt::format("failed to write sys_process stdin: {}", system_error_text(error)));
    return {};
}

Result<Value> Member::write()
{
    RuntimeProcess* process = entry();
    if (!process)
        return TanvoError("sys_process write requires an open process");
    // Covers input closed by the script and by wait. A child that has ended without being noticed
    // yet shows up as a write error further down.
    if (process->finished || process->input < 0)
        return TanvoError("sys_process stdin is closed");
    std::string data;
    if (Value const* value = args.empty() ? nullptr : &args[0].value) {
        if (value->is(ValueKind::Bytes)) {
            data = value->text();
        } else if (value->is(ValueKind::Array)) {
            // An array of numbers from 0 to 255 is sent as raw bytes: [72, 105] writes "Hi". One
            // item outside that range makes the whole array go out as its rendering, replacing the
            // bytes gathered so far.
            bool all_bytes = true;
            for (auto const& item : value->array_items()) {
                auto number = as_integer(item);
                if (!number || *number < 0 || *number > 255) {
                    all_bytes = false;
                    break;
                }
                data.push_back(char(uint8_t(*number)));
            }
            if (!all_bytes)
                data = render(*value);
        } else {
            std::string text = render(*value);
            if (is_latin1(field_text(object, "encoding", "UTF-8"))) {
                for (size_t i = 0; i < text.size();) {
                    Utf8Char c = decode_utf8(text, i);
                    // Characters beyond Latin-1 cannot be expressed in one byte and become a
                    // question mark: "é" is sent as E9 and "€" as "?".
                    data.push_back(c.code_point < 256 ? char(uint8_t(c.code_point)) : '?');
                    i += c.length;
                }
            } else {
                data = std::move(text);
            }
        }
    }
    TRY(write_to_child(process->input, data));
    return Value::object(object);
}

Value field_or(ObjectValue const& object, std::string_view name, Value fallback)
{
    return object.get_field(name).value_or(std::move(fallback));
}

// ==== The constructor ====

Value sys_process_object(std::string type, EvaluatedArgs args)
{
    std::map<std::string, Value, std::less<>> fields;
    Value const* command_value = param(args, COMMAND_NAMES, 0);
    std::string command = command_value ? render(*command_value) : "";
    std::string name;
    if (Value const* value = param(args, NAME_NAMES, std::nullopt))
        name = render(*value);
    // A name that is missing or empty is taken from the command: "/usr/bin/env" gives "env".
    if (name.empty())
        name = path_last_component(command).value_or("");
    Value arg_list;
    if (Value const* value = param(args, ARGS_NAMES, std::nullopt)) {
        // A single value is wrapped, so the `args` field holds an array in either case.
        arg_list = value->is(ValueKind::Array) ? *value : Value::array({ *value });
    } else {
        ValueList rest;
        size_t seen = 0;
        for (auto const& arg : args) {
            if (!arg.name && seen++ > 0)
                rest.push_back(arg.value);
        }
        arg_list = Value::array(std::move(rest));
    }
    Value env = Value::map();
    // Lists and maps are kept as they are and other values become text. The entries are not
    // checked here; a text without an equals sign fails in env_entry when the process is opened.
    if (Value const* value = param(args, ENV_NAMES, std::nullopt))
        env = value->is(ValueKind::Array) || value->is(ValueKind::Map) ? *value : Value::string(render(*value));
    Value const* cwd_value = param(args, CWD_NAMES, 3);
    fields.emplace("name", Value::string(std::move(name)));
    fields.emplace("command", Value::string(std::move(command)));
    fields.emplace("args", std::move(arg_list));
    fields.emplace("env", std::move(env));
    fields.emplace("cwd", Value::string(cwd_value ? render(*cwd_value) : ""));
    fields.emplace("pid", Value::null());
    fields.emplace("exit_status", Value::null());
    fields.emplace("exit_code", Value::null());
    fields.emplace("encoding", Value::string("UTF-8"));
    return Value::object(ObjectValue::make(std::move(type), {}, {}, std::move(fields)));
}

Result<Value> sys_process_global(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    TRY(ensure_sys_process_available(rt.disabled_modules, rt.service, "sys_process"));
    // Uses the process state if there is one and does not create it, as a described process may
    // never be opened.
    if (auto* state = rt.topic_if_made<ProcessState>())
        state->reap_detached();
    // The object keeps the family of the name it was made with, and `type` reports it.
    bool os = cx.normalized_name().starts_with("os");
    return sys_process_object(os ? "os_process" : "sys_process", cx.args());
}

constexpr Builtin PROCESS_GLOBALS[] = {
    { "os_process", sys_process_global, 0, ANY_ARGS, RuntimeModule::System },
    { "osprocess", sys_process_global, 0, ANY_ARGS, RuntimeModule::System },
    { "sys_process", sys_process_global, 0, ANY_ARGS, RuntimeModule::System },
    { "sysprocess", sys_process_global, 0, ANY_ARGS, RuntimeModule::System },
};
// Checks at build time that the names are in normalised form, in which the globals are looked up.
static_assert(all_normalised(PROCESS_GLOBALS));

}

std::span<Builtin const> process_globals() { return PROCESS_GLOBALS; }

std::optional<Result<Value>> call_sys_process_member(Runtime& rt, Value& receiver, std::string_view written,
    std::vector<EvaluatedArg>& args)
{
    // Values that are no process object are declined before anything else happens, so the state is
    // not created for them.
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (!is_process_type(object.type_name()))
        return std::nullopt;
    std::string name(written);
    for (char& c : name)
        c = names::lower_ascii(c);
    // Checked on each member call and not just at construction, so an object made earlier cannot
    // be used once processes are disabled. It also applies to plain fields such as `name`.
    auto availability = ensure_sys_process_available(rt.disabled_modules, rt.service, name);
    if (availability.is_error())
        return Result<Value>(availability.release_error());
    auto& state = rt.topic<ProcessState>();
    // Detached children are collected in passing here, as no thread waits for them.
    state.reap_detached();
    Member m { rt, object, args, state };
    auto is = [&](std::initializer_list<std::string_view> names) { return same(name, names); };
    if (is({ "type" }))
        return Result<Value>(Value::string(object.type_name()));
    if (is({ "name" }))
        return Result<Value>(field_or(object, "name", Value::string("")));
    if (is({ "command", "cmd", "path" }))
        return Result<Value>(field_or(object, "command", Value::string("")));
    if (is({ "args", "arguments" }))
        return Result<Value>(field_or(object, "args", Value::array()));
    if (is({ "env", "environment" }))
        return Result<Value>(field_or(object, "env", Value::map()));
    if (is({ "cwd", "directory", "workingdirectory", "working_directory" }))
        return Result<Value>(field_or(object, "cwd", Value::string("")));
    if (is({ "pid", "processid", "process_id" }))
        return Result<Value>(field_or(object, "pid", Value::null()));
    if (is({ "open" }))
        return m.open();
    if (is({ "write", "writebytes", "write_bytes", "writestring", "write_string", "write8bits", "write_8bits" }))
        return m.write();
    if (is({ "closeinput", "close_input", "closestdin", "close_stdin", "closewrite", "close_write" })) {
        if (RuntimeProcess* process = m.entry())
            process->close_input();
        return Result<Value>(Value::object(object));
    }
    if (is({ "read", "readbytes", "read_bytes" }))
        return m.read(false, Bytes);
    if (is({ "readstring", "read_string" }))
        return m.read(false, Text);
    if (is({ "readline", "read_line" }))
        return m.read(false, Line);
    if (is({ "readerror", "read_error", "readbyteserror", "read_bytes_error" }))
        return m.read(true, Bytes);
    if (is({ "readstringerror", "read_string_error", "readerrorstring", "read_error_string" }))
        return m.read(true, Text);
    if (is({ "setencoding", "set_encoding" })) {
        object.insert_field("encoding", Value::string(args.empty() ? std::string("UTF-8") : render(args[0].value)));
        return Result<Value>(Value::object(object));
    }
    // Answers by asking the system without blocking, and records the exit status if the child has
    // just ended.
    if (is({ "is_open", "isopen" })) {
        RuntimeProcess* process = m.entry();
        return Result<Value>(Value::boolean(process && m.poll(*process)));
    }
    if (is({ "wait", "waitfor", "wait_for" }))
        return Result<Value>(m.wait());
    if (is({ "exitstatus", "exit_status" })) {
        if (RuntimeProcess* process = m.entry())
            m.poll(*process);
        return Result<Value>(field_or(object, "exit_status", Value::null()));
    }
    // Unlike `exitstatus`, this waits for the child and closes its input. An object without a
    // process number gives an empty value at once.
    if (is({ "exitcode", "exit_code" }))
        return Result<Value>(m.has_id() ? m.wait() : Value());
    // The form of `exitcode` that does not wait: an empty value means the child still runs, there
    // is none, or its status could not be had.
    if (is({ "testexitcode", "test_exit_code" })) {
        RuntimeProcess* process = m.entry();
        if (!process)
            return Result<Value>(Value());
        if (!process->exit_code)
            m.poll(*process);
        return Result<Value>(process->exit_code ? Value::small_integer(*process->exit_code) : Value());
    }
    if (is({ "detach" })) {
        m.detach();
        return Result<Value>(Value::object(object));
    }
    if (is({ "close" })) {
        m.close();
        return Result<Value>(Value::object(object));
    }
    return std::nullopt;
}

// Runs a program to its end outside the process table, with empty input. Its standard output is
// drained and left out of the result, while the error output is handed back.
Result<FinishedProgram> run_program(std::string const& command, std::vector<std::string> const& args,
    std::vector<std::pair<std::string, std::string>> const& env, std::optional<std::chrono::milliseconds> timeout)
{
    int failed = 0;
    auto started = spawn(command, args, env, "", &failed);
    // When posix_spawn failed, the bare system text is returned without the `sys_process` wording;
    // a failure to make the pipes keeps its full message.
    if (started.is_error())
        return TanvoError(failed ? system_error_text(failed) : std::string(started.release_error().message()));
    auto process = started.release_value();
    // The program gets no input, so one that reads it sees end of file at once instead of waiting.
    process->close_input();
    std::optional<Clock::time_point> deadline;
    if (timeout)
        deadline = Clock::now() + *timeout;
    FinishedProgram finished;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so a program that has ended by the time the limit is
        // reached still counts as finished.
        pid_t got = ::waitpid(process->pid, &status, WNOHANG);
        if (got == process->pid) {
            // Called before the error output is copied, since it takes what is still in the pipes.
            process->record(status);
            finished.wait_status = status;
            break;
        }
        if (deadline && Clock::now() >= *deadline) {
            finished.timed_out = true;
            break;  // the destructor kills the group and reaps
        }
        // Waits for output, the child's end or the deadline, whichever comes first. Without a
        // timeout it can wait as long as the program runs.
        process->pump(deadline, true);
    }
    // Also filled after a timeout, with what had been written by then. Bytes past the limit on
    // unread output are missing from it.
    finished.error_output = process->err.data.substr(process->err.start);
    return finished;
}

void close_all_processes(Runtime& rt)
{
    if (auto* state = rt.topic_if_made<ProcessState>()) {
        // Destroying the entries kills and reaps the children. Objects that still hold a number
        // find no entry afterwards and act as if no process were open.
        state->table.clear();
        state->reap_detached();
    }
}

}
