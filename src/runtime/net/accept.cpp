// Accepting connections on net_tcp and net_tcp_ssl listeners: accept, acceptNoSSL, forEachAccept.
#include "runtime/net/tcp.h"

#include "runtime/control/captures.h"
#include "runtime/state.h"

#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace tanvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for incoming connections and turns each into a script object backed by an entry in the
// runtime's socket table. accept_stream obtains the raw descriptor; accept_tcp_connection checks
// the listener, runs the TLS handshake if asked, stores the socket and builds the object around
// the stored id; for_each_tcp_accept repeats that and passes each object to a block. Failures
// travel up as results, and the loop tells a timeout from other failures by its message text.
Value net_tcp_ssl_stream_object(uint64_t id, std::optional<Endpoint> const& local,
    std::optional<Endpoint> const& peer, bool tls_active)
{
    Value value = net_tcp_stream_object_with_type("net_tcp_ssl", id, local, peer);
    value.object().insert_field("tlsActive", Value::boolean(tls_active));
    return value;
}

}

// Tries accept first and polls only when nothing is queued, so the deadline takes effect only on a
// non-blocking listener. A timeout_ms of 0 sets no deadline.
Result<Fd> accept_stream(int listener, uint64_t timeout_ms, std::string_view prefix)
{
    std::optional<Clock::time_point> deadline;
    if (timeout_ms > 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Without SOCK_NONBLOCK the accepted socket blocks, whatever the listener does.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return Fd(fd);
        // An interrupted call, or a client that gave up while queued, says nothing about the
        // listener, so the next connection is tried.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return TanvoError(fmt::format("{} failed: {}", prefix, errno_text(errno)));
        int wait = -1;
        if (deadline) {
            // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return TanvoError(fmt::format("{} timed out", prefix));
            wait = int(std::min<int64_t>(left, INT32_MAX));
        }
        pollfd entry { listener, POLLIN, 0 };
        if (::poll(&entry, 1, wait) < 0 && errno != EINTR)
            return TanvoError(fmt::format("{} failed: {}", prefix, errno_text(errno)));
    }
}

Result<Value> accept_tcp_connection(Runtime& rt, ObjectValue const& listener, EvaluatedArgs args, bool handshake)
{
    auto id = tcp_socket_id(listener);
    if (!id)
        return TanvoError("net_tcp->accept requires a listening socket");
    uint64_t timeout = timeout_arg_ms(args, 0);
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_tcp socket is closed");
    if (socket->kind != SocketKind::TcpListener)
        return TanvoError("net_tcp->accept requires a listener created with bind");
    Fd stream = TRY(accept_stream(socket->fd.get(), bounded_wait_ms(rt, timeout), "net_tcp->accept"));
    // Both endpoints are read here because the stream is moved away below, into the session or the
    // table.
    auto local = local_endpoint(stream.get());
    auto peer = peer_endpoint(stream.get());
    int on = 1;
    ::setsockopt(stream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (handshake) {
        auto session = TRY(tcp_ssl_accept_stream(rt, listener, std::move(stream)));
        // The handshake took over the stream, so this entry holds the session and an empty Fd.
        uint64_t entry = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::Tls, Fd(), std::move(session) });
        return net_tcp_ssl_stream_object(entry, local, peer, true);
    }
    uint64_t entry = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::Tcp, std::move(stream), nullptr });
    if (!is_tls_capable(listener))
        return net_tcp_stream_object_with_type("net_tcp", entry, local, peer);
    // No handshake has run, so tlsActive is false; the mark and whichever of cert and privateKey
    // the listener has go along with the connection.
    Value connection = net_tcp_ssl_stream_object(entry, local, peer, false);
    ObjectValue object = connection.object();
    object.insert_field("__tls_server_accept", Value::boolean(true));
    for (std::string_view field : { "cert", "privateKey" }) {
        if (auto value = listener.get_field(field))
            object.insert_field(std::string(field), std::move(*value));
    }
    return connection;
}

Result<Value> for_each_tcp_accept(Runtime& rt, ObjectValue const& listener, EvaluatedArgs args,
    std::optional<Value>& block)
{
    bool secure = is_tls_capable(listener);
    // Checked before the loop, so a listener without certificates fails before it takes a
    // connection.
    if (secure && !tcp_ssl_has_certs(listener))
        return TanvoError("net_tcp_ssl->forEachAccept requires loadCerts");
    uint64_t capture = TRY(capture_id(block, "net_tcp->forEachAccept"));
    ValueList accepted;
    for (;;) {
        auto connection = accept_tcp_connection(rt, listener, args, secure);
        if (connection.is_error()) {
            // A timeout is the normal end and returns what was accepted. It is recognised by the
            // wording in accept_stream, so changing that text would turn it into an error.
            if (connection.error().message().find("timed out") != std::string_view::npos)
                break;
            return connection.release_error();
        }
        Value value = connection.release_value();
        TRY(invoke_capture_one(rt, capture, value, true));
        accepted.push_back(std::move(value));
    }
    return Value::array(std::move(accepted));
}

}
