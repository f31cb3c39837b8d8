// Outgoing TCP connections: resolution, one deadline over every attempt, non-blocking connects.
#include "runtime/net/dial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace tanvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Opens outgoing TCP connections by resolving a host and trying its addresses in order until one
// connects. dial_tcp computes one deadline and passes it to connect_one for each attempt, so a
// slow first address leaves less time for the next. AddressList frees the resolver's list on every
// return path, and a failure reports the step that failed.
struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

void set_blocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// errno of the failure, or 0 with the connected socket in `out`.
int connect_one(addrinfo const* address, std::optional<Clock::time_point> deadline, Fd& out)
{
    // Only a deadline needs a non-blocking connect; without one, connect itself waits as long as
    // the system allows.
    int type = address->ai_socktype | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0);
    Fd fd(::socket(address->ai_family, type, address->ai_protocol));
    if (!fd)
        return errno;
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
        if (!deadline || errno != EINPROGRESS)
            return errno;
        for (;;) {
            // Recomputed on each turn, so a poll interrupted by a signal does not restart the full
            // wait.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return ETIMEDOUT;
            pollfd entry { fd.get(), POLLOUT, 0 };
            int ready = ::poll(&entry, 1, int(std::min<int64_t>(left, INT32_MAX)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return errno;
            if (ready == 0)
                return ETIMEDOUT;
            break;
        }
        // Writability only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        if (error != 0)
            return error;
    }
    // Callers are promised a blocking stream, so the flag set for the timed connect is removed.
    set_blocking(fd.get());
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    out = std::move(fd);
    return 0;
}

}

std::variant<Fd, DialFailure> dial_tcp(std::string const& host, uint16_t port, DialOptions const& options)
{
    AddressList addresses;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses.head);
    if (looked != 0)
        return DialFailure { DialStep::Lookup, looked == EAI_SYSTEM ? errno_text(errno) : gai_strerror(looked) };
    if (!addresses.head)
        return DialFailure { DialStep::NoAddress, "no addresses" };
    std::optional<Clock::time_point> deadline;
    // The cap of 2^40 ms, about 35 years, keeps the sum within the clock's nanosecond range.
    if (options.timeout_ms > 0)
        deadline = Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(options.timeout_ms, uint64_t(1) << 40));
    int last = EADDRNOTAVAIL;
    for (addrinfo const* address = addresses.head; address; address = address->ai_next) {
        Fd fd;
        last = connect_one(address, deadline, fd);
        if (last == 0)
            return fd;
        // Once the shared deadline has passed, further addresses would only time out at once.
        if (options.first_address_only || (deadline && Clock::now() >= *deadline))
            break;
    }
    return DialFailure { DialStep::Connect, errno_text(last) };
}

}
