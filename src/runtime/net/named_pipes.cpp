// net_named_pipe objects: local stream sockets reached through a path, both ends.
#include "runtime/net/net.h"
#include "runtime/net/tcp.h"

#include "runtime/control/captures.h"
#include "runtime/files/files.h"
#include "runtime/names.h"
#include "runtime/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fmt/format.h>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tanvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Applies to connect when the script gives no usable timeout.
constexpr uint64_t CONNECT_DEFAULT_MS = 4000;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(5);

// Where a pipe's socket file lies. In a service state the path went through the file sandbox,
// and the folder is opened beneath the root, so the socket is made where the check looked.
struct PipePlace {
    files::SandboxPath mapped;
    files::SandboxPath::Parent parent;
    std::string shown;  // the path as the script wrote it

    // A Unix socket address holds only a path, with no place for a folder descriptor. Going
    // through /proc/self/fd makes the kernel look the name up in the folder already opened, so the
    // PipePlace must stay alive until bind or connect has used the address.
    std::string address() const
    {
        if (parent.folder)
            return fmt::format("/proc/self/fd/{}/{}", parent.folder.get(), parent.name);
        return parent.name;
    }
    // What close compares and removes later, when the folder is no longer open.
    std::string const& stored_path() const { return mapped.path; }
};

// Outside a service state the path is used as written and no folder is opened, so address()
// returns the path itself.
Result<PipePlace> pipe_place(Runtime const& rt, std::string const& path)
{
    PipePlace place;
    place.shown = path;
    if (rt.service) {
        place.mapped = TRY(files::sandboxed_path(path));
        place.parent = TRY(place.mapped.open_parent());
    } else {
        place.mapped.path = path;
        place.mapped.written = path;
        place.parent.name = path;
    }
    return place;
}

Result<sockaddr_un> unix_address(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The test is >= so that one zero byte of the cleared structure remains as terminator: with
    // the 108 bytes Linux has, 107 characters fit. The length checked is that of address(), which
    // can differ from the script's path.
    if (path.size() >= sizeof address.sun_path)
        return TanvoError(errno_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// A missing argument and one that renders empty are treated alike; the caller supplies the
// message.
Result<std::string> path_arg(EvaluatedArgs args, std::string_view missing)
{
    Value const* value = arg_value(args, { "to", "path", "name" }, 0);
    std::string path = value ? render(*value) : std::string();
    if (path.empty())
        return TanvoError(std::string(missing));
    return path;
}

// Milliseconds win over seconds. A millisecond value that is no integer or exceeds 64 bits is
// ignored and the seconds are tried. Seconds that are no integer give the fallback, while negative
// or over-large ones give 0.
uint64_t named_pipe_timeout_ms(EvaluatedArgs args, size_t position, uint64_t fallback)
{
    if (Value const* value = keyword_value(args, { "timeoutms", "timeout_ms" })) {
        if (auto number = as_integer(*value); number && *number <= i128(UINT64_MAX))
            return *number < 0 ? 0 : uint64_t(*number);
    }
    Value const* value = arg_value(args, { "timeoutseconds", "timeout_seconds", "timeout" }, position);
    if (!value)
        return fallback;
    auto seconds = as_integer(*value);
    if (!seconds)
        return fallback;
    if (*seconds < 0 || *seconds > i128(UINT64_MAX))
        return 0;
    // The product is formed in 128 bits, where it cannot overflow, and then capped at the 64-bit
    // maximum; 2 seconds give 2000.
    i128 ms = *seconds * 1000;
    return ms > i128(UINT64_MAX) ? UINT64_MAX : uint64_t(ms);
}

// Tells the listening end from a connected one by the "state" field, ignoring ASCII case. bind
// sets "bound" and listen sets "listening"; both count.
bool is_server_state(ObjectValue const& object)
{
    auto state = object.get_field("state");
    if (!state)
        return false;
    std::string text = render(*state);
    for (char& c : text)
        c = names::lower_ascii(c);
    return text == "listening" || text == "bound";
}

// Creates a socket that already listens and registers it for the object. The earlier socket is
// dropped and the fields are written only after bind and listen have succeeded, so a failure
// leaves the fields as they were.
Result<Value> bind_member(Runtime& rt, Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    std::string path = TRY(path_arg(args, "net_named_pipe->bind requires a path"));
    PipePlace place = TRY(pipe_place(rt, path));
    struct ::stat info {};
    // The checks and the removal use this folder with the bare name, the same place that address()
    // leads to. Symbolic links are not followed, so a link to a socket is not taken for a stale
    // socket.
    int folder = place.parent.at();
    // Only a socket file is removed: never a file of another kind a script happened to name.
    if (::fstatat(folder, place.parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)
        && ::unlinkat(folder, place.parent.name.c_str(), 0) != 0)
        return TanvoError(fmt::format("net_named_pipe->bind failed to remove stale socket `{}`: {}", path, errno_text(errno)));
    auto failed = [&](std::string const& why) {
        return TanvoError(fmt::format("net_named_pipe->bind failed for `{}`: {}", path, why));
    };
    auto address = unix_address(place.address());
    if (address.is_error())
        return failed(std::string(address.error().message()));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return failed(errno_text(errno));
    sockaddr_un where = address.release_value();
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0
        || ::listen(fd.get(), SOMAXCONN) != 0)
        return failed(errno_text(errno));
    // Device and inode identify the file just created, so that close can later tell it from
    // another socket at the same path.
    struct ::stat made {};
    bool known = ::fstatat(folder, place.parent.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0;
    drop_previous_tcp_socket(rt, object);
    uint64_t id = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::UnixListener, std::move(fd), nullptr });
    object.insert_field("__tcp_id", id_value(id));
    object.insert_field("state", Value::string("bound"));
    object.insert_field("path", Value::string(path));
    object.insert_field("__tanvo_socket_path", Value::string(place.stored_path()));
    // If the file could not be examined, -1 is stored; it matches no real device or inode number,
    // so close will leave the file alone.
    object.insert_field("__tanvo_socket_device", Value::small_integer(known ? i128(made.st_dev) : -1));
    object.insert_field("__tanvo_socket_inode", Value::small_integer(known ? i128(made.st_ino) : -1));
    return receiver;
}

// Removes the socket file only while the path still names the socket this object bound.
void remove_own_socket_file(ObjectValue const& object)
{
    auto path = object.get_field("__tanvo_socket_path");
    auto device = object.get_field("__tanvo_socket_device");
    auto inode = object.get_field("__tanvo_socket_inode");
    // The three fields are written together by bind and removed by close, so an object that never
    // bound, or is already closed, stops here.
    if (!path || !device || !inode)
        return;
    std::string text = render(*path);
    struct ::stat info {};
    if (text.empty() || ::lstat(text.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return;
    // If another listener has since replaced the file, its device and inode pair differs and the
    // file stays.
    if (as_integer(*device) == i128(info.st_dev) && as_integer(*inode) == i128(info.st_ino))
        ::unlink(text.c_str());
}

Result<Value> close_member(Runtime& rt, Value const& receiver, ObjectValue const& object)
{
    // Read before the state becomes "closed" below, since the state decides whether there is a
    // file to remove.
    bool server = is_server_state(object);
    close_tcp_socket(rt, object);
    if (server)
        remove_own_socket_file(object);
    // Once these are gone, a second close cannot remove a file that was created later at the same
    // path.
    for (std::string_view field : { "__tanvo_socket_path", "__tanvo_socket_device", "__tanvo_socket_inode" })
        object.remove_field(field);
    object.insert_field("state", Value::string("closed"));
    return receiver;
}

// Tries to connect until it succeeds, fails for good or passes the deadline, with a new socket for
// each try. A timeout of 0 means a single try, whose wait is set by bounded_wait_ms.
Result<Fd> connect_stream(Runtime const& rt, PipePlace const& place, uint64_t timeout_ms)
{
    auto failed = [&](int error) {
        return TanvoError(fmt::format("net_named_pipe->connect failed for `{}`: {}", place.shown, errno_text(error)));
    };
    auto address = unix_address(place.address());
    if (address.is_error())
        return TanvoError(fmt::format("net_named_pipe->connect failed for `{}`: {}", place.shown, address.error().message()));
    sockaddr_un where = address.release_value();
    // The cap of 2^40 ms, about 35 years, keeps the sum within the clock's 64-bit nanosecond
    // count; a timeout of UINT64_MAX would overflow it.
    auto deadline = Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, uint64_t(1) << 40));
    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return failed(errno);
        // A listener whose queue is full makes connect wait; the send limit bounds that wait.
        uint64_t left = bounded_wait_ms(rt, timeout_ms);
        // Each try gets only the time that remains. The minimum of 1 ms matters because a send
        // timeout of zero means no limit at all, which would turn an expired deadline into an
        // endless wait.
        if (timeout_ms > 0)
            left = uint64_t(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        tls::set_socket_timeouts(fd.get(), 0, left);
        int answer;
        do
            answer = ::connect(fd.get(), reinterpret_cast<sockaddr const*>(&where), sizeof where);
        while (answer != 0 && errno == EINTR);
        if (answer == 0) {
            // Lifts the limit again; otherwise it would also cut short later writes on the
            // connected stream.
            timeval none {};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
            return fd;
        }
        int error = errno;
        // On a Unix socket this means that the listener's queue stayed full until the send limit
        // ran out.
        if (error == EAGAIN)
            return TanvoError(fmt::format("net_named_pipe->connect timed out for `{}`", place.shown));
        // A missing file or a refused connection can mean that the server has not started yet, so
        // these two are retried. Other errors are final, and with a timeout of 0 so are these.
        if (timeout_ms == 0 || (error != ENOENT && error != ECONNREFUSED))
            return failed(error);
        // Checked after the attempt, so even a very short timeout gets one real try.
        if (Clock::now() >= deadline)
            return TanvoError(fmt::format("net_named_pipe->connect timed out for `{}`", place.shown));
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

// The new connection is complete before the previous socket is dropped, so a failed connect leaves
// the object unchanged. The state "connected" also makes close leave the socket file alone, as it
// belongs to the listening end.
Result<Value> connect_member(Runtime& rt, Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    std::string path = TRY(path_arg(args, "net_named_pipe->connect requires a path"));
    uint64_t timeout = named_pipe_timeout_ms(args, 1, CONNECT_DEFAULT_MS);
    PipePlace place = TRY(pipe_place(rt, path));
    Fd fd = TRY(connect_stream(rt, place, timeout));
    drop_previous_tcp_socket(rt, object);
    uint64_t id = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::Unix, std::move(fd), nullptr });
    object.insert_field("__tcp_id", id_value(id));
    object.insert_field("state", Value::string("connected"));
    object.insert_field("path", Value::string(path));
    return receiver;
}

// Waits for one client and returns it as a new object with its own socket id; the listener stays
// registered and can accept again. The new object carries the path for display but none of the
// fields that identify the socket file, so closing it does not remove that file.
Result<Value> accept_named_pipe_connection(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    auto id = tcp_socket_id(object);
    if (!id)
        return TanvoError("net_named_pipe->accept requires a listening pipe");
    // The fallback is 0, which goes through bounded_wait_ms like any other value to get the actual
    // wait.
    uint64_t timeout = named_pipe_timeout_ms(args, 0, 0);
    auto path_field = object.get_field("path");
    std::string path = path_field ? render(*path_field) : std::string();
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_named_pipe socket is closed");
    if (socket->kind != SocketKind::UnixListener)
        return TanvoError("net_named_pipe->accept requires a listener created with bind");
    Fd stream = TRY(accept_stream(socket->fd.get(), bounded_wait_ms(rt, timeout), "net_named_pipe->accept"));
    uint64_t entry = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::Unix, std::move(stream), nullptr });
    return Value::object(ObjectValue::make("net_named_pipe", {}, {},
        { { "__tcp_id", id_value(entry) }, { "state", Value::string("connected") }, { "path", Value::string(path) } }));
}

// Passes each accepted connection to the capture and collects what it returns. The timeout applies
// to each wait and not to the whole loop, so with 2 seconds the loop runs as long as each new
// client arrives within 2 seconds of the start of the wait.
Result<Value> for_each_accept(Runtime& rt, ObjectValue const& object, EvaluatedArgs args, std::optional<Value>& block)
{
    uint64_t capture = TRY(capture_id(block, "net_named_pipe->forEachAccept"));
    ValueList results;
    for (;;) {
        auto connection = accept_named_pipe_connection(rt, object, args);
        if (connection.is_error()) {
            // A timeout is the normal end and returns the results gathered so far; other errors
            // drop them. It is recognised by its wording, so this text must agree with the message
            // that accept_stream produces.
            if (connection.error().message().find("timed out") != std::string_view::npos)
                break;
            return connection.release_error();
        }
        results.push_back(TRY(invoke_capture_one(rt, capture, connection.release_value(), true)));
    }
    return Value::array(std::move(results));
}

}

// Starts without a socket id, so accept reports an error until bind has stored one.
Value net_named_pipe_object_value()
{
    return Value::object(ObjectValue::make("net_named_pipe", {}, {}, { { "state", Value::string("closed") } }));
}

// Members specific to pipes are tried first, and the remaining names go to the stream members
// shared with TCP sockets. No value means that neither knows the name.
MemberAnswer call_net_named_pipe_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& arg_list, std::optional<Value>& block)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    EvaluatedArgs args = arg_list;
    auto is = [&](std::initializer_list<std::string_view> names) { return names_one_of(name, names); };
    auto answer = [](Result<Value> result) { return MemberAnswer(std::move(result)); };
    if (is({ "type" }))
        return answer(Value::string("net_named_pipe"));
    if (is({ "bind" }))
        return answer(bind_member(rt, receiver, object, args));
    if (is({ "path" }))
        return answer(object.get_field("path").value_or(Value::string("")));
    if (is({ "close" }))
        return answer(close_member(rt, receiver, object));
    // Only the state changes, because bind has already put the socket into listening mode.
    if (is({ "listen" })) {
        object.insert_field("state", Value::string("listening"));
        return answer(Value(receiver));
    }
    if (is({ "accept" }))
        return answer(accept_named_pipe_connection(rt, object, args));
    if (is({ "foreachaccept", "for_each_accept" }))
        return answer(for_each_accept(rt, object, args, block));
    if (is({ "isopen", "is_open" })) {
        // Asks the socket table and not the "state" field, so an id whose socket has been removed
        // counts as closed.
        auto id = tcp_socket_id(object);
        return answer(Value::boolean(id && find_tcp_socket(rt, *id)));
    }
    if (is({ "connect" }))
        return answer(connect_member(rt, receiver, object, args));
    if (auto stream = call_stream_member(rt, receiver, object, name, args))
        return stream;
    return std::nullopt;
}

}
