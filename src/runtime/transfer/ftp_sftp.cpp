// SFTP through libssh2: one socket, SSH session and SFTP channel per operation. The host key
// must be listed for the host and port in ~/.ssh/known_hosts (no trust on first use); the
// login is a password, or the agent's identities when the password is empty.
#include "runtime/env_lock.h"
#include "runtime/transfer/ftp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tanvo::transfer {

namespace {

// Several operations may start at once, and libssh2's global setup is not made for concurrent
// calls, so call_once lets exactly one thread run it. connect_sftp calls this before it touches
// any other libssh2 function; the setup then lasts for the life of the process.
void ssh_library_init()
{
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

// HOME decides when it is set and not empty; otherwise the password database entry of the real
// user is used. If neither gives a folder, home stays empty and the result is "/.ssh/known_hosts".
std::string known_hosts_path()
{
    std::string home;
    {
        // getenv returns a pointer into the environment, which a concurrent change could
        // invalidate, so the value is copied into home before the lock is released.
        std::lock_guard guard(environment_lock());
        if (char const* value = std::getenv("HOME"); value && *value)
            home = value;
    }
    if (home.empty()) {
        passwd entry {};
        passwd* found = nullptr;
        // The strings that entry points to live in this buffer, so pw_dir has to be copied while
        // the buffer is still in scope.
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return home + "/.ssh/known_hosts";
}

// Bounds each single send and receive on the socket, not the operation as a whole. A limit of 0
// means no limit and leaves the socket as it is.
void set_socket_limits(int fd, uint64_t timeout_ms)
{
    if (timeout_ms == 0)
        return;
    // Milliseconds are split into seconds and microseconds: 1500 gives tv_sec 1 and tv_usec 500 *
    // 1000 = 500000. The seconds are capped at INT32_MAX so the cast to time_t cannot overflow.
    timeval limit {};
    limit.tv_sec = time_t(std::min<uint64_t>(timeout_ms / 1000, uint64_t(INT32_MAX)));
    limit.tv_usec = suseconds_t((timeout_ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A non-blocking connect bounded by the time limit, back to blocking afterwards.
int connect_bounded(addrinfo const& address, uint64_t timeout_ms, int& error)
{
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by another thread in
    // the meantime.
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // The original flags are kept so that the end of the function can restore them exactly; the
    // SSH session made on this socket later works in blocking mode.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, address.ai_addr, address.ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect. A local peer may connect at once
    // with rc 0, which skips the wait; any other errno is a real failure.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd waiting { fd, POLLOUT, 0 };
        // poll takes an int and reads a negative value as "wait without limit", so 0 becomes -1
        // and large limits are capped at INT32_MAX instead of wrapping to a negative number.
        int wait_ms = timeout_ms == 0 ? -1 : int(std::min<uint64_t>(timeout_ms, uint64_t(INT32_MAX)));
        int ready;
        do
            ready = ::poll(&waiting, 1, wait_ms);
        while (ready < 0 && errno == EINTR);
        // Zero ready descriptors means the time ran out. errno is not set in that case, so the
        // error for the caller is filled in by hand.
        if (ready == 0) {
            error = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        // The socket turns writable both when the connect succeeds and when it fails; only
        // SO_ERROR tells the two apart, with 0 for success and an errno value otherwise.
        socklen_t length = sizeof error;
        error = 0;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        rc = error ? -1 : 0;
    } else if (rc < 0) {
        error = errno;
    }
    if (rc < 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

// libssh2 numbers the key types of a session and those of a known_hosts entry differently, so the
// type from libssh2_session_hostkey must be translated before it can go into the lookup flags. The
// #ifdef parts keep this compiling against libssh2 headers without those key types.
int known_host_key_bit(int type)
{
    switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
#ifdef LIBSSH2_HOSTKEY_TYPE_ECDSA_256
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
#endif
#ifdef LIBSSH2_HOSTKEY_TYPE_ED25519
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
#endif
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// Owns the three layers of a connection. connect_sftp fills them in from the socket upwards and
// may stop at any point, so each member can still hold its empty value when the destructor runs.
// Copying is deleted because two owners would release the same handles twice.
class SftpConnection {
public:
    SftpConnection() = default;
    SftpConnection(SftpConnection const&) = delete;
    SftpConnection& operator=(SftpConnection const&) = delete;
    // Released in reverse order of creation: closing the SFTP channel still sends messages through
    // the session, and the disconnect message still needs the open socket.
    ~SftpConnection()
    {
        if (sftp)
            libssh2_sftp_shutdown(sftp);
        if (session) {
            libssh2_session_disconnect(session, "done");
            libssh2_session_free(session);
        }
        if (fd >= 0)
            ::close(fd);
    }

    // "[code] message" of the session's last error.
    std::string ssh_error() const
    {
        char* message = nullptr;
        int length = 0;
        // The final 0 leaves the message buffer in the session's ownership, so nothing is freed
        // here, but the text has to be copied by the format call before the session goes away or
        // records another error. Without a session the code is 0 and the message empty.
        int code = session ? libssh2_session_last_error(session, &message, &length, 0) : 0;
        return fmt::format("[{}] {}", code, message && length > 0 ? std::string_view(message, size_t(length)) : "");
    }

    int fd = -1;
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
};

// Must run after the handshake, which delivers the host key, and before authenticate. Only a match
// succeeds; a different key, an unlisted host and a failed lookup each end the connection with an
// error of their own.
Result<void> check_host_key(SftpConnection& link, FtpLocation const& location)
{
    LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(link.session);
    if (!hosts)
        return TanvoError(fmt::format("sftp setup failed: {}", link.ssh_error()));
    std::string path = known_hosts_path();
    // The result is not examined: if the file cannot be read, the collection stays empty, the
    // lookup finds nothing and the host is refused as not listed.
    libssh2_knownhost_readfile(hosts, path.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    size_t length = 0;
    int type = 0;
    char const* key = libssh2_session_hostkey(link.session, &length, &type);
    // Starting from failure means that a session without a host key is refused by the default case
    // below.
    int result = LIBSSH2_KNOWNHOST_CHECK_FAILURE;
    if (key) {
        libssh2_knownhost* found = nullptr;
        // The flags describe what is passed in: the host name as plain text, the key as raw bytes
        // rather than Base64, and the key's type.
        result = libssh2_knownhost_checkp(hosts, location.host.c_str(), location.port, key, length,
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_bit(type), &found);
    }
    // The collection can go before the switch because result is a plain number; found points into
    // the collection and must not be used after this.
    libssh2_knownhost_free(hosts);
    switch (result) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        return TanvoError(fmt::format("sftp host key for {}:{} does not match {}", location.host, location.port, path));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        return TanvoError(fmt::format("sftp host {}:{} is not listed in {}", location.host, location.port, path));
    default: return TanvoError(fmt::format("sftp host key check failed for {}:{}", location.host, location.port));
    }
}

// A non-empty password is the only method tried; when the server rejects it, there is no fallback
// to the agent. With an empty password each agent identity is offered in turn until one is
// accepted.
Result<void> authenticate(SftpConnection& link, FtpLocation const& location)
{
    auto const& user = location.username;
    if (!location.password.empty()) {
        if (libssh2_userauth_password_ex(link.session, user.data(), unsigned(user.size()), location.password.data(),
                unsigned(location.password.size()), nullptr))
            return TanvoError(fmt::format("sftp password authentication failed: {}", link.ssh_error()));
        return {};
    }
    LIBSSH2_AGENT* agent = libssh2_agent_init(link.session);
    if (!agent)
        return TanvoError(fmt::format("sftp agent authentication failed: {}", link.ssh_error()));
    // The error text is taken first, since disconnecting and freeing the agent may change the
    // session's last error. Every failure after the agent exists has to leave through here, or the
    // agent would leak.
    auto failed = [&] {
        std::string error = link.ssh_error();
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
        return TanvoError(fmt::format("sftp agent authentication failed: {}", error));
    };
    if (libssh2_agent_connect(agent) || libssh2_agent_list_identities(agent))
        return failed();
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* previous = nullptr;
    bool accepted = false;
    // A null previous asks for the first identity, and afterwards the one just tried asks for its
    // successor. The call returns non-zero at the end of the list or on an error, which ends the
    // loop with accepted still false.
    while (libssh2_agent_get_identity(agent, &identity, previous) == 0) {
        if (libssh2_agent_userauth(agent, user.c_str(), identity) == 0) {
            accepted = true;
            break;
        }
        previous = identity;
    }
    if (!accepted)
        return failed();
    libssh2_agent_disconnect(agent);
    libssh2_agent_free(agent);
    return {};
}

// Builds the layers in the order they depend on each other: socket, session, handshake, host key,
// login, SFTP channel. On failure it releases nothing itself; what was already stored in link is
// cleaned up by the caller's SftpConnection.
Result<void> connect_sftp(SftpConnection& link, FtpLocation const& location)
{
    ssh_library_init();
    addrinfo hints {};
    // Without a socket type getaddrinfo would return the same address several times, once for each
    // type. AF_UNSPEC admits both IPv4 and IPv6.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    std::string port = std::to_string(location.port);
    if (int rc = ::getaddrinfo(location.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return TanvoError(fmt::format("sftp failed to connect to {}:{}: {}", location.host, location.port, gai_strerror(rc)));
    int error = 0;
    // Addresses are tried in the resolver's order until one connects. Each attempt gets the full
    // time limit, so a host with three silent addresses can take three times timeout_ms. error
    // ends up holding the reason of the last failed attempt.
    for (addrinfo* address = found; address && link.fd < 0; address = address->ai_next)
        link.fd = connect_bounded(*address, location.timeout_ms, error);
    ::freeaddrinfo(found);
    if (link.fd < 0)
        return TanvoError(
            fmt::format("sftp failed to connect to {}:{}: {}", location.host, location.port, std::strerror(error)));
    set_socket_limits(link.fd, location.timeout_ms);
    link.session = libssh2_session_init();
    if (!link.session)
        return TanvoError("sftp setup failed: [-1] could not make an SSH session");
    // In blocking mode the libssh2 calls wait for their result instead of returning
    // LIBSSH2_ERROR_EAGAIN, which is why callers treat any negative result as final. The session
    // timeout is in milliseconds, and 0 means none.
    libssh2_session_set_blocking(link.session, 1);
    libssh2_session_set_timeout(link.session, long(std::min<uint64_t>(location.timeout_ms, uint64_t(LONG_MAX))));
    if (libssh2_session_handshake(link.session, link.fd))
        return TanvoError(fmt::format("sftp handshake failed: {}", link.ssh_error()));
    // The order matters: the host key is checked before authenticate, so that a password is not
    // sent to a host whose key did not match.
    TRY(check_host_key(link, location));
    TRY(authenticate(link, location));
    link.sftp = libssh2_sftp_init(link.session);
    if (!link.sftp)
        return TanvoError(fmt::format("sftp subsystem failed: {}", link.ssh_error()));
    return {};
}

// Closes a file or folder handle on every way out of a function. Closing talks to the server, so a
// FileHandle must be declared after its SftpConnection; it is then destroyed first, while the
// channel is still open. A null handle is allowed, and callers test get() for it.
class FileHandle {
public:
    explicit FileHandle(LIBSSH2_SFTP_HANDLE* handle)
        : m_handle(handle)
    {
    }
    ~FileHandle()
    {
        if (m_handle)
            libssh2_sftp_close_handle(m_handle);
    }
    FileHandle(FileHandle const&) = delete;
    FileHandle& operator=(FileHandle const&) = delete;
    LIBSSH2_SFTP_HANDLE* get() const { return m_handle; }

private:
    LIBSSH2_SFTP_HANDLE* m_handle;
};

// Returns null on failure, with the reason left in link.ssh_error(). type selects a file or a
// folder; the folder listing passes 0 for flags and mode.
LIBSSH2_SFTP_HANDLE* open_path(SftpConnection& link, std::string const& path, unsigned long flags, long mode, int type)
{
    return libssh2_sftp_open_ex(link.sftp, path.data(), unsigned(path.size()), flags, mode, type);
}

}

Result<std::string> sftp_get(FtpLocation const& location)
{
    SftpConnection link;
    TRY(connect_sftp(link, location));
    FileHandle file(open_path(link, location.path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
    if (!file.get())
        return TanvoError(fmt::format("sftp get failed for `{}`: {}", location.path, link.ssh_error()));
    // Read once, so that a change of the setting during the transfer does not affect it.
    uint64_t limit = max_transfer_bytes();
    std::string data;
    char buffer[32768];
    for (;;) {
        // A read may return fewer bytes than asked for, so only 0 marks the end of the file.
        ssize_t n = libssh2_sftp_read(file.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0)
            return TanvoError(fmt::format("sftp read failed for `{}`: {}", location.path, link.ssh_error()));
        // Tested before appending, so data never grows past the limit. With a limit of 100000 and
        // 98304 bytes held, 1696 are left and a full block of 32768 is refused. Comparing against
        // the remainder avoids an overflow in the sum.
        if (uint64_t(n) > limit - std::min<uint64_t>(limit, data.size()))
            return TanvoError(fmt::format("sftp read failed for `{}`: download exceeds {} bytes", location.path, limit));
        data.append(buffer, size_t(n));
    }
    return data;
}

Result<void> sftp_put(FtpLocation const& location, std::string_view data, FtpTransferOptions const& options)
{
    SftpConnection link;
    TRY(connect_sftp(link, location));
    if (options.create_missing_dirs) {
        // For "/a/b/c.txt" the parent is "/a/b", and the loop below makes "/a" and then "/a/b".
        // Each folder needs the one above it, so they are made from the root down.
        std::string_view parent = std::string_view(location.path).substr(0, location.path.rfind('/'));
        std::string made = "/";
        libssh2_sftp_mkdir_ex(link.sftp, made.data(), unsigned(made.size()), 0755);
        while (!parent.empty()) {
            size_t slash = parent.find('/');
            std::string_view part = parent.substr(0, slash);
            parent = slash == std::string_view::npos ? std::string_view() : parent.substr(slash + 1);
            // Doubled or leading slashes give empty parts, which add nothing to the path.
            if (part.empty())
                continue;
            if (!made.ends_with('/'))
                made += '/';
            made += part;
            // Failures (a folder that is there already) are no reason to stop.
            libssh2_sftp_mkdir_ex(link.sftp, made.data(), unsigned(made.size()), 0755);
        }
    }
    // An existing file is emptied when it is opened, so a transfer that fails later leaves a
    // partial file rather than the old content. With empty data the result is an empty file.
    FileHandle file(open_path(link, location.path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
        LIBSSH2_SFTP_OPENFILE));
    if (!file.get())
        return TanvoError(fmt::format("sftp put failed for `{}`: {}", location.path, link.ssh_error()));
    // One call may accept only part of the data, so the accepted bytes are dropped from the front
    // and the rest is offered again.
    while (!data.empty()) {
        ssize_t n = libssh2_sftp_write(file.get(), data.data(), data.size());
        if (n < 0)
            return TanvoError(fmt::format("sftp write failed for `{}`: {}", location.path, link.ssh_error()));
        data.remove_prefix(size_t(n));
    }
    return {};
}

Result<void> sftp_delete(FtpLocation const& location)
{
    SftpConnection link;
    TRY(connect_sftp(link, location));
    if (libssh2_sftp_unlink_ex(link.sftp, location.path.data(), unsigned(location.path.size())))
        return TanvoError(fmt::format("sftp delete failed for `{}`: {}", location.path, link.ssh_error()));
    return {};
}

// Reads the folder entry by entry. With list_only the result holds bare name strings, otherwise
// the values that listing_entry_value makes from name, size, time and kind. An error midway
// discards the entries gathered so far.
Result<ValueList> sftp_listing(FtpLocation const& location, bool list_only)
{
    SftpConnection link;
    TRY(connect_sftp(link, location));
    FileHandle dir(open_path(link, location.path, 0, 0, LIBSSH2_SFTP_OPENDIR));
    if (!dir.get())
        return TanvoError(fmt::format("sftp listing failed for `{}`: {}", location.path, link.ssh_error()));
    ValueList values;
    std::string name(4096, '\0');
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attributes {};
        int n = libssh2_sftp_readdir_ex(dir.get(), name.data(), name.size(), nullptr, 0, &attributes);
        // The name buffer grows fourfold from 4096 bytes up to 1 MiB. If even that is too small,
        // the code falls through to the error return, because the value is negative.
        if (n == LIBSSH2_ERROR_BUFFER_TOO_SMALL && name.size() < 1 << 20) {
            name.resize(name.size() * 4);
            continue;
        }
        if (n == 0)
            break;
        if (n < 0)
            return TanvoError(fmt::format("sftp listing failed for `{}`: {}", location.path, link.ssh_error()));
        std::string_view entry(name.data(), size_t(n));
        // Should the server send a path instead of a bare name, only the part after the last slash
        // is kept. This comes before the test for "." and ".." so that "x/.." is skipped too.
        if (size_t slash = entry.rfind('/'); slash != entry.npos)
            entry.remove_prefix(slash + 1);
        if (entry == "." || entry == "..")
            continue;
        // A name that is not valid UTF-8 stays in the listing as an empty string, so the number of
        // entries is still right.
        std::string text = is_valid_utf8(entry) ? std::string(entry) : std::string();
        if (list_only) {
            values.push_back(Value::string(std::move(text)));
            continue;
        }
        FtpListingEntry listed;
        listed.name = std::move(text);
        // A server may leave attributes out, and flags tells which ones it sent. Fields without
        // their flag keep the defaults of FtpListingEntry, so a missing size is not mistaken for a
        // size of 0.
        if (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE)
            listed.size = attributes.filesize;
        if (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
            listed.modified = int64_t(attributes.mtime);
        if (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
            // The file type sits in the top bits of the mode: 0040755 masked with 0170000 gives
            // 0040000, a folder. Types other than folder and symlink keep the default kind.
            auto type = attributes.permissions & 0170000;
            if (type == 0040000)
                listed.kind = FtpListingEntry::Kind::Directory;
            else if (type == 0120000)
                listed.kind = FtpListingEntry::Kind::Symlink;
        }
        values.push_back(listing_entry_value(listed));
    }
    return values;
}

}
