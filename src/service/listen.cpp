// Binding the listening sockets.
#include "service/listen.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tanvo::service {

namespace {

// Shared by TCP and local sockets. On success the caller owns the descriptor; on failure none
// stays open.
Result<int> listen_on(sockaddr const* address, socklen_t length, int family)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return TanvoError::from_errno(errno);
    int on = 1;
    // Both options concern TCP: the first allows binding again while old connections to the port
    // linger in TIME_WAIT.
    if (family != AF_UNIX) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A client that connects and sends nothing waits in the kernel, not in one of our slots.
        int seconds = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may overwrite errno and hide why bind or listen failed.
        int error_number = errno;
        ::close(fd);
        return TanvoError::from_errno(error_number);
    }
    return fd;
}

}

Result<int> listen_tcp(std::string_view addr)
{
    // Searching from the right keeps the colons of an IPv6 host out of the port: "[::1]:8080"
    // splits into "[::1]" and "8080", and the brackets are then removed, since getaddrinfo does
    // not take them.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return TanvoError(fmt::format("invalid listen address `{}`", addr));
    std::string host(addr.substr(0, colon));
    std::string port(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With no host, as in ":8080", AI_PASSIVE yields the wildcard address, so the server listens
    // on all interfaces. AI_NUMERICSERV refuses service names such as "http" as the port.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (status != 0)
        return TanvoError(fmt::format("invalid listen address `{}`: {}", addr, ::gai_strerror(status)));
    std::optional<TanvoError> last;
    // A host may resolve to several addresses, for instance IPv6 and IPv4. They are tried in the
    // resolver's order, and the error of the last one is reported if none binds.
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        auto fd = listen_on(entry->ai_addr, entry->ai_addrlen, entry->ai_family);
        if (!fd.is_error()) {
            ::freeaddrinfo(found);
            return fd.release_value();
        }
        last = fd.release_error();
    }
    ::freeaddrinfo(found);
    return last ? std::move(*last) : TanvoError(fmt::format("invalid listen address `{}`", addr));
}

Result<int> listen_unix(std::string_view socket_path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL, which the zeroed struct supplies: a 108-byte
    // field takes at most 107 bytes. A longer path is refused, not cut.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path)
        return TanvoError(fmt::format("invalid socket path `{}`", socket_path));
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    // The socket appears 0660: only the owner and its group may connect, never everyone, even
    // for the moment between bind and a chmod.
    mode_t previous = ::umask(0117);
    // With the mask 0117, a mode of 0777 becomes 0660. The mask belongs to the whole process, so
    // the result is kept and the old mask restored before the error check below can return.
    auto listener = listen_on(reinterpret_cast<sockaddr const*>(&address), socklen_t(sizeof address), AF_UNIX);
    ::umask(previous);
    int fd = TRY(std::move(listener));
    // The view need not end in a NUL, which chmod needs, hence the copy.
    std::string path(socket_path);
    ::chmod(path.c_str(), 0660);
    return fd;
}

}
