// The socket tables, ids and the stream operations shared by TCP, TLS and named-pipe objects.
#include "runtime/net/socket_table.h"

#include "runtime/env_lock.h"
#include "runtime/net/tcp.h"
#include "runtime/text/bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tanvo::net {

namespace {

// Script-visible stream objects carry just a number, and the code here turns that number back into
// a descriptor held in the runtime's tables. A store call moves a socket in and hands out its id;
// reads, writes and shutdowns take the id from the object, look up the entry, refuse or skip
// listeners, and then work on the plain descriptor or the TLS stream. Erasing an entry destroys
// its owner, which closes the socket. Time limits sit on the socket itself, so they carry over
// from one call to the next.
constexpr uint64_t DEFAULT_READ_SIZE = 1024;
// A read never allocates more than this, whatever size the script asks for.
constexpr uint64_t READ_BUFFER_LIMIT = uint64_t(1) << 20;

uint64_t take_number(uint64_t& counter)
{
    // The counter stops at its maximum instead of wrapping to 0, so low ids still in use are never
    // handed out again. From 1 it yields 1, 2, 3 and so on.
    uint64_t id = counter;
    if (counter != UINT64_MAX)
        ++counter;
    return id;
}

// One buffer per thread for reads: it is never zero-filled and the value copies only what
// arrived.
char* read_buffer()
{
    // The first read on a thread allocates the full 1 MiB, which then stays until the thread ends.
    // The next read on that thread overwrites it, so results must be copied out first.
    thread_local std::unique_ptr<char[]> buffer(new char[READ_BUFFER_LIMIT]);
    return buffer.get();
}

struct IoOutcome {
    size_t count = 0;
    bool timed_out = false;
    std::optional<std::string> error;
};

IoOutcome receive_once(int fd, char* buffer, size_t size)
{
    for (;;) {
        ssize_t got = ::recv(fd, buffer, size, 0);
        if (got >= 0)
            return { size_t(got), false, std::nullopt };
        if (errno == EINTR)
            continue;
        // Running out of time is not an error here: the count is 0, and the script gets empty
        // bytes, just as it does when the peer has ended its side.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
            return { 0, true, std::nullopt };
        return { 0, false, errno_text(errno) };
    }
}

// Loops because send may take less than it is offered: of 10 bytes it may accept 4, and the next
// round offers the other 6. Empty data sends nothing and succeeds. After an error, earlier parts
// may already have gone out.
std::optional<std::string> send_all(int fd, std::string_view data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process, instead of returning an error.
        ssize_t put = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (put >= 0) {
            sent += size_t(put);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::string("timed out");
        return errno_text(errno);
    }
    return std::nullopt;
}

// The script's limit goes on the socket and stays; without one a service state's default goes on
// unless the script set a limit earlier.
void apply_limit(Runtime const& rt, RuntimeTcpSocket& socket, uint64_t timeout, bool receive)
{
    bool& set = receive ? socket.receive_limit_set : socket.send_limit_set;
    uint64_t ms = timeout;
    if (timeout > 0)
        set = true;
    else if (!set && rt.service)
        ms = service_timeout_ms();
    // With 0 the socket is left as it is, so a limit of 500 from one read still holds for a later
    // read that names none. The service default does not mark the limit as set, so it is worked
    // out afresh at each such call.
    if (ms > 0)
        tls::set_socket_timeouts(socket.descriptor(), receive ? ms : 0, receive ? 0 : ms);
}

}

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Assigning an object to itself must do nothing, or it would close its own descriptor and then
    // keep the dead number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Fd::~Fd()
{
    // Descriptor 0 is valid, so the test is for negative numbers; a moved-from or released object
    // holds -1 and closes nothing.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string errno_text(int error)
{
    char buffer[256];
    // The returned pointer is what counts: the GNU strerror_r may point at a fixed text and leave
    // the buffer unused.
    return strerror_r(error, buffer, sizeof buffer);
}

uint64_t store_tcp_socket(Runtime& rt, RuntimeTcpSocket socket)
{
    auto& net = rt.topic<NetState>();
    uint64_t id = take_number(net.next_tcp_number);
    // If the counter has reached its maximum the id repeats, and the new socket then replaces the
    // entry, closing the one before it.
    net.tcp.insert_or_assign(id, std::move(socket));
    return id;
}

uint64_t store_udp_socket(Runtime& rt, Fd socket)
{
    auto& net = rt.topic<NetState>();
    uint64_t id = take_number(net.next_udp_number);
    net.udp.insert_or_assign(id, std::move(socket));
    return id;
}

std::optional<uint64_t> unsigned_form(Value const& value)
{
    auto number = as_integer(value);
    if (!number || *number < 0 || *number > i128(UINT64_MAX))
        return std::nullopt;
    return uint64_t(*number);
}

std::optional<uint64_t> socket_id(ObjectValue const& object, std::string_view field)
{
    return object.with_field(field, [](Value const* value) -> std::optional<uint64_t> {
        return value ? unsigned_form(*value) : std::nullopt;
    });
}

RuntimeTcpSocket* find_tcp_socket(Runtime& rt, uint64_t id)
{
    // Looking up an id does not create the tables. The pointer stays good while other entries come
    // and go, but not once this entry is erased.
    auto* state = rt.topic_if_made<NetState>();
    if (!state)
        return nullptr;
    auto it = state->tcp.find(id);
    return it == state->tcp.end() ? nullptr : &it->second;
}

void drop_previous_tcp_socket(Runtime& rt, ObjectValue const& object)
{
    if (auto id = tcp_socket_id(object)) {
        // Erasing closes the socket, yet the object's id field stays, so the caller has to
        // overwrite or remove it. An id no longer in the table is ignored.
        if (auto* state = rt.topic_if_made<NetState>())
            state->tcp.erase(*id);
    }
}

Value id_value(uint64_t id) { return Value::small_integer(i128(id)); }

uint64_t timeout_arg_ms(EvaluatedArgs args, size_t position)
{
    Value const* value = arg_value(args, { "timeout", "timeoutms", "timeout_ms" }, position);
    if (!value)
        return 0;
    return unsigned_form(*value).value_or(0);
}

uint64_t service_timeout_ms()
{
    constexpr uint64_t DEFAULT_MS = 30000;
    std::string text;
    {
        // Another thread changing the environment could invalidate the pointer from getenv, so the
        // text is copied under the lock and parsed after it is released.
        std::lock_guard guard(environment_lock());
        char const* raw = std::getenv("TANVO_NET_SERVICE_TIMEOUT_MS");
        if (!raw)
            return DEFAULT_MS;
        text = raw;
    }
    auto number = integer_from_text(text);
    // Zero is refused too, since elsewhere 0 means no limit; "0", "-5" and "abc" all give 30000.
    if (!number || *number <= 0 || *number > i128(UINT64_MAX))
        return DEFAULT_MS;
    return uint64_t(*number);
}

uint64_t bounded_wait_ms(Runtime const& rt, uint64_t ms)
{
    if (ms == 0 && rt.service)
        return service_timeout_ms();
    return ms;
}

Result<Value> read_tcp_some_bytes(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    auto id = tcp_socket_id(object);
    if (!id)
        return TanvoError("net_tcp->readSomeBytes requires an open socket");
    uint64_t size = DEFAULT_READ_SIZE;
    if (Value const* value = arg_value(args, { "count", "size", "length" }, 0)) {
        // A zero, negative or non-integer size keeps the default of 1024. A request for 5000000 is
        // cut to 1048576 below, which also keeps the read inside the thread's buffer.
        if (auto asked = unsigned_form(*value); asked && *asked > 0)
            size = *asked;
    }
    size = std::min(size, READ_BUFFER_LIMIT);
    uint64_t timeout = timeout_arg_ms(args, 1);
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_tcp socket is closed");
    if (socket->kind == SocketKind::TcpListener || socket->kind == SocketKind::UnixListener)
        return TanvoError("net_tcp->readSomeBytes failed: readSomeBytes requires a stream socket");
    apply_limit(rt, *socket, timeout, true);
    char* buffer = read_buffer();
    if (socket->kind == SocketKind::Tls) {
        tls::IoResult got = socket->tls->read(buffer, size);
        // Only a failed status becomes an error; with any other, the script gets the bytes
        // counted, which may be none.
        if (got.status == tls::IoStatus::Failed)
            return TanvoError(fmt::format("net_tcp->readSomeBytes failed: {}", got.error));
        return Value::bytes(std::string(buffer, got.count));
    }
    IoOutcome got = receive_once(socket->fd.get(), buffer, size);
    if (got.error)
        return TanvoError(fmt::format("net_tcp->readSomeBytes failed: {}", *got.error));
    return Value::bytes(std::string(buffer, got.count));
}

Result<Value> write_tcp_bytes(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    auto id = tcp_socket_id(object);
    if (!id)
        return TanvoError("net_tcp->writeBytes requires an open socket");
    // Being a named value, it lives until the function returns, so nothing that data might refer
    // to ends before the write does.
    Value const empty = Value::bytes({});
    runtime::bytes::RawBytes data(args.empty() ? empty : args.front().value);
    uint64_t timeout = timeout_arg_ms(args, 1);
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_tcp socket is closed");
    if (socket->kind == SocketKind::TcpListener || socket->kind == SocketKind::UnixListener)
        return TanvoError("net_tcp->writeBytes failed: writeBytes requires a stream socket");
    apply_limit(rt, *socket, timeout, false);
    if (socket->kind == SocketKind::Tls) {
        tls::IoResult put = socket->tls->write_all(data.view());
        if (put.status != tls::IoStatus::Ok)
            return TanvoError(fmt::format("net_tcp->writeBytes failed: {}", put.error));
    } else if (auto error = send_all(socket->fd.get(), data.view())) {
        return TanvoError(fmt::format("net_tcp->writeBytes failed: {}", *error));
    }
    return Value::small_integer(i128(data.size()));
}

Result<void> shutdown_tcp_socket(Runtime& rt, ObjectValue const& object, Direction direction)
{
    auto id = tcp_socket_id(object);
    if (!id)
        return TanvoError("net_tcp shutdown requires an open socket");
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_tcp socket is closed");
    std::string_view prefix;
    switch (socket->kind) {
    case SocketKind::Tcp:
        prefix = "net_tcp";
        break;
    case SocketKind::Tls:
        prefix = "net_tcp_ssl";
        break;
    case SocketKind::Unix:
        prefix = "net_named_pipe";
        break;
    // A listener carries no stream to shut down, so the request succeeds without touching it.
    case SocketKind::TcpListener:
    case SocketKind::UnixListener:
        return {};
    }
    int how = direction == Direction::Read ? SHUT_RD : direction == Direction::Write ? SHUT_WR : SHUT_RDWR;
    // The table entry and the id stay in place, so the descriptor remains open until the object is
    // closed or its socket replaced.
    if (::shutdown(socket->descriptor(), how) != 0)
        return TanvoError(fmt::format("{} shutdown failed: {}", prefix, errno_text(errno)));
    return {};
}

void close_tcp_socket(Runtime& rt, ObjectValue const& object)
{
    // The entry is found through the id field, so it must go before the field does. Closing twice
    // is harmless, as the second call finds no id.
    drop_previous_tcp_socket(rt, object);
    object.remove_field("__tcp_id");
}

std::optional<Endpoint> endpoint_of(sockaddr const* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(address);
        if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            return std::nullopt;
        // Ports are stored in network byte order; without ntohs, 8080 would read as 36895 on a
        // little-endian machine.
        return Endpoint { text, ntohs(v4->sin_port) };
    }
    if (address->sa_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(address);
        if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
            return std::nullopt;
        return Endpoint { text, ntohs(v6->sin6_port) };
    }
    // Other families, such as Unix sockets, have no address and port pair to report.
    return std::nullopt;
}

std::optional<Endpoint> local_endpoint(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return endpoint_of(reinterpret_cast<sockaddr const*>(&address));
}

std::optional<Endpoint> peer_endpoint(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    // Fails on a socket with no peer, such as a listener, and the caller then gets none.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return endpoint_of(reinterpret_cast<sockaddr const*>(&address));
}

void set_endpoint_fields(ObjectValue const& object, std::optional<Endpoint> const& local,
    std::optional<Endpoint> const& peer)
{
    // A missing endpoint leaves the object's existing fields as they are; it does not set them to
    // null.
    if (local) {
        object.insert_field("localAddress", Value::string(local->address));
        object.insert_field("localPort", Value::small_integer(local->port));
    }
    if (peer) {
        object.insert_field("remoteAddress", Value::string(peer->address));
        object.insert_field("remotePort", Value::small_integer(peer->port));
    }
}

}
