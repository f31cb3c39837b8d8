// One connection of the HTTP client: the resolver, connect, time limits and the stream's reads
// and writes.
#include "runtime/transfer/transport.h"

#include "runtime/net/tls.h"
#include "runtime/transfer/http_client.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tanvo::transfer {

// Opens one TCP connection, lays TLS over it for https and moves bytes through whichever of the
// two is in use. Transport::open connects, sets the socket limits and then hands the descriptor to
// the TLS session; from there on write_all and read pick their path by whether tls holds a stream.
// The descriptor has one owner at a time: Impl closes it while fd is not negative, the session
// after the hand-over. Both paths word a time-out alike and report the end of the stream as 0
// bytes.
struct Transport::Impl {
    int fd = -1;                          // plain http; -1 once TLS owns the socket
    std::optional<net::tls::Stream> tls;  // https
    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// A time limit reads as EAGAIN; say what it was.
std::string io_error_text(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK)
        error = ETIMEDOUT;
    return std::strerror(error);
}

std::string tls_error_text(net::tls::IoResult const& result)
{
    if (result.status == net::tls::IoStatus::TimedOut)
        return std::strerror(ETIMEDOUT);
    // Only a write gets here with these two: read turns them into 0 bytes before it asks for a
    // text.
    if (result.status == net::tls::IoStatus::End || result.status == net::tls::IoStatus::Truncated)
        return "connection closed by the peer";
    return result.error;
}

void set_time_limits(int fd, uint64_t timeout_ms)
{
    // Zero sets no limit, so the socket keeps blocking for as long as a call takes.
    if (timeout_ms == 0)
        return;
    timeval limit {};
    // The microseconds must stay below one million, hence the split: 1500 ms is 1 s and 500000 us.
    limit.tv_sec = time_t(timeout_ms / 1000);
    limit.tv_usec = suseconds_t((timeout_ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The resolver and the certificate check take an IPv6 literal without the brackets a URL writes
// around it.
std::string bare_host(std::string const& host)
{
    // "[::1]" becomes "::1"; an empty pair "[]" is left as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

Result<int> connect_tcp(ParsedUrl const& url)
{
    std::string host = bare_host(url.host);
    addrinfo hints {};
    // Asks for IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(url.port);
    auto failure = [&](std::string_view reason) {
        return TanvoError(fmt::format("curl failed to connect to {}:{}: {}", url.host, url.port, reason));
    };
    // EAI_SYSTEM means that the reason is in errno; the other codes have texts of their own. A
    // failed look-up leaves no list to free.
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return failure(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    int last_error = ECONNREFUSED;
    // The addresses are tried in the resolver's order and the first that connects wins. When none
    // does, the message gives the reason of the last attempt.
    for (addrinfo* at = found; at; at = at->ai_next) {
        // SOCK_CLOEXEC keeps the connection from leaking into programs that the process executes.
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int rc;
        do
            rc = ::connect(fd, at->ai_addr, at->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        // Saved before close, which may overwrite errno.
        last_error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return failure(std::strerror(last_error));
}

}

Transport::Transport(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here and not in the header, because destroying the unique_ptr's target needs the
// complete Impl.
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

Result<Transport> Transport::open(ParsedUrl const& url, CurlRequestOptions const& options)
{
    auto impl = std::make_unique<Impl>();
    // Stored in impl at once, so its destructor closes the socket if a later step leaves early.
    impl->fd = TRY(connect_tcp(url));
    set_time_limits(impl->fd, options.timeout_ms);
    if (url.scheme == "https") {
        net::tls::ClientOptions tls_options;
        tls_options.server_name = bare_host(url.host);
        tls_options.verify = options.verify_peer ? net::tls::Verify::On : net::tls::Verify::Off;
        tls_options.timeout_ms = options.timeout_ms;
        // The session takes the socket over, and closes it on failure.
        auto session = net::tls::connect(std::exchange(impl->fd, -1), tls_options);
        // impl->fd is already -1 here, so returning the error cannot close the descriptor a second
        // time.
        if (session.failed()) {
            auto const& failure = session.failure();
            std::string_view lead = failure.stage == net::tls::Stage::Setup ? "curl TLS setup failed: "
                                                                            : "curl TLS handshake failed: ";
            return TanvoError(std::string(lead) + failure.text);
        }
        impl->tls.emplace(std::move(session.value()));
    }
    return Transport(std::move(impl));
}

Result<void> Transport::write_all(std::string_view data)
{
    if (m_impl->tls) {
        auto written = m_impl->tls->write_all(data);
        if (written.status == net::tls::IoStatus::Ok)
            return {};
        return TanvoError("curl request failed: " + tls_error_text(written));
    }
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        ssize_t sent = ::send(m_impl->fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return TanvoError("curl request failed: " + io_error_text(errno));
        }
        // send may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(size_t(sent));
    }
    return {};
}

Result<size_t> Transport::read(char* buffer, size_t size)
{
    if (m_impl->tls) {
        auto got = m_impl->tls->read(buffer, size);
        switch (got.status) {
        case net::tls::IoStatus::Ok: return got.count;
        // Many servers close without a close-notify once the answer is out; the head and the
        // lengths show whether the answer is whole.
        case net::tls::IoStatus::End:
        case net::tls::IoStatus::Truncated: return size_t(0);
        default: return TanvoError("curl response read failed: " + tls_error_text(got));
        }
    }
    for (;;) {
        ssize_t got = ::recv(m_impl->fd, buffer, size, 0);
        // 0 means that the peer has ended its side, which is also how the TLS path reports the
        // end.
        if (got >= 0)
            return size_t(got);
        if (errno != EINTR)
            return TanvoError("curl response read failed: " + io_error_text(errno));
    }
}

}
