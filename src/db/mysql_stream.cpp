// The client's byte stream: sockets, time-outs and TLS over OpenSSL.
#include "db/mysql.h"
#include "runtime/security/crypto.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tanvo::db {

using runtime::crypto::openssl_error_text;

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE once the server has gone;
// this one sends with MSG_NOSIGNAL instead.
int bio_write(BIO* bio, char const* data, int length)
{
    // The descriptor number itself is kept in the BIO's data pointer, so there is nothing to
    // allocate or free for it, and upgrade_tls must store it before the first read or write.
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    for (;;) {
        ssize_t sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
        if (sent >= 0)
            return int(sent);
        if (errno != EINTR)
            return -1;
    }
}

// Returns 0 once the peer has closed, and -1 with errno left as recv set it. No retry flag is
// raised on the BIO, so an expired SO_RCVTIMEO reaches read_some as SSL_ERROR_SYSCALL with errno
// still set, not as a request to try again.
int bio_read(BIO* bio, char* data, int length)
{
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    for (;;) {
        ssize_t got = ::recv(fd, data, size_t(length), 0);
        if (got >= 0)
            return int(got);
        if (errno != EINTR)
            return -1;
    }
}

// OpenSSL flushes the BIO during the handshake and takes a zero answer as failure, so the flush
// has to report success although nothing is buffered here. Other commands get 0.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Builds the method table on the first call and shares it between connections. Initialisation of a
// function-local static is thread-safe, and the table is kept for the life of the process because
// live BIOs point to it.
BIO_METHOD* socket_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tanvo mysql socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, [](BIO* bio) {
            // OpenSSL refuses to read from or write to a BIO whose init flag is unset. The
            // descriptor itself is set later by upgrade_tls.
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

bool is_ip_address(std::string const& name)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}

// Members are destroyed in reverse order, so the session goes before the context it was made from.
// Freeing the session also frees its BIO, which has no destroy callback and therefore leaves the
// descriptor open for close().
struct MySqlStream::Tls {
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
    std::unique_ptr<SSL, SslDeleter> ssl;
};

MySqlStream::MySqlStream(Kind kind, int fd)
    : m_kind(kind)
    , m_fd(fd)
{
}

MySqlStream MySqlStream::tcp(int fd) { return MySqlStream(Kind::Tcp, fd); }
MySqlStream MySqlStream::unix_socket(int fd) { return MySqlStream(Kind::Unix, fd); }

// The source gives up its descriptor, so its destructor closes nothing. The session's BIO holds
// the descriptor's number and not a pointer to the stream, so an encrypted connection keeps
// working after the move.
MySqlStream::MySqlStream(MySqlStream&& other) noexcept
    : m_kind(other.m_kind)
    , m_fd(other.m_fd)
    , m_tls(std::move(other.m_tls))
{
    other.m_fd = -1;
}

MySqlStream& MySqlStream::operator=(MySqlStream&& other) noexcept
{
    // Without the self-check, close() would drop the very descriptor and session about to be taken
    // over.
    if (this != &other) {
        close();
        m_kind = other.m_kind;
        m_fd = other.m_fd;
        m_tls = std::move(other.m_tls);
        other.m_fd = -1;
    }
    return *this;
}

MySqlStream::~MySqlStream() { close(); }

// May be called repeatedly: the descriptor becomes -1, which the reading and writing methods
// answer with EBADF. The session is freed without SSL_shutdown, so the server sees the connection
// end without a TLS close notice.
void MySqlStream::close()
{
    m_tls.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Returns whatever one read delivers, which may be less than capacity; 0 means that the peer ended
// the stream. An expired read time-out comes back as an errno error, because recv fails with
// EAGAIN or EWOULDBLOCK.
Result<size_t> MySqlStream::read_some(char* buffer, size_t capacity)
{
    if (m_fd < 0)
        return TanvoError::from_errno(EBADF);
    if (m_tls) {
        // SSL_get_error looks at the thread's error queue as well as the session, so entries left
        // by earlier OpenSSL work would be blamed on this read. Clearing errno serves the same
        // purpose for the SSL_ERROR_SYSCALL test below.
        ERR_clear_error();
        size_t got = 0;
        errno = 0;
        if (SSL_read_ex(m_tls->ssl.get(), buffer, capacity, &got) == 1)
            return got;
        int error = SSL_get_error(m_tls->ssl.get(), 0);
        if (error == SSL_ERROR_ZERO_RETURN)
            return size_t(0);
        if (error == SSL_ERROR_SYSCALL && errno != 0)
            return TanvoError::from_errno(errno);
        // A connection that ends without a TLS close notice leaves errno at 0, and it is reported
        // as end of stream just like an orderly close.
        if (error == SSL_ERROR_SYSCALL || ERR_peek_error() == 0)
            return size_t(0);
        return TanvoError("MySQL TLS read failed: " + openssl_error_text());
    }
    for (;;) {
        ssize_t got = ::recv(m_fd, buffer, capacity, 0);
        if (got >= 0)
            return size_t(got);
        if (errno != EINTR)
            return TanvoError::from_errno(errno);
    }
}

// Loops until everything is sent: if send takes 4 of 10 bytes, the next round offers the remaining
// 6. Empty input on an open stream succeeds without a system call. After an error, part of the
// data may already have gone out and the caller is not told how much, so repeating the call could
// send bytes twice.
Result<void> MySqlStream::write_all(std::string_view bytes)
{
    if (m_fd < 0)
        return TanvoError::from_errno(EBADF);
    while (!bytes.empty()) {
        if (m_tls) {
            ERR_clear_error();
            size_t sent = 0;
            errno = 0;
            if (SSL_write_ex(m_tls->ssl.get(), bytes.data(), bytes.size(), &sent) != 1) {
                int error = SSL_get_error(m_tls->ssl.get(), 0);
                if (error == SSL_ERROR_SYSCALL && errno != 0)
                    return TanvoError::from_errno(errno);
                return TanvoError("MySQL TLS write failed: " + openssl_error_text());
            }
            bytes.remove_prefix(sent);
            continue;
        }
        ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return TanvoError::from_errno(errno);
        }
        bytes.remove_prefix(size_t(sent));
    }
    return {};
}

// Runs the TLS handshake over the connected TCP descriptor. The session is kept in a local until
// the handshake succeeds, so m_tls does not hold a half-made one. The kind then becomes Tls, which
// makes a second upgrade fail the first check.
Result<void> MySqlStream::upgrade_tls(std::string const& server_name, DataSourceOptions const& options)
{
    if (m_kind != Kind::Tcp || m_fd < 0)
        return TanvoError("MySQL TLS upgrade is only available for TCP streams");
    // A failure from here on closes the stream, since handshake bytes may already have been
    // exchanged and plain traffic could not resume. The kind check above returns without closing.
    auto fail = [this](std::string message) -> Result<void> {
        close();
        return TanvoError(std::move(message));
    };
    ERR_clear_error();
    auto tls = std::make_unique<Tls>();
    tls->ctx.reset(SSL_CTX_new(TLS_method()));
    if (!tls->ctx)
        return fail("failed to create OpenSSL connector: " + openssl_error_text());
    SSL_CTX* ctx = tls->ctx.get();
    SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // This list governs the suites up to TLS 1.2; OpenSSL configures the TLS 1.3 suites
    // separately.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1
        || SSL_CTX_set_cipher_list(ctx, "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK") != 1)
        return fail("failed to create OpenSSL connector: " + openssl_error_text());
    // With SSL_VERIFY_NONE the client's handshake continues whatever the certificate check finds,
    // and that includes the host name or IP match set up below.
    SSL_CTX_set_verify(ctx, options.tls_accept_invalid_certs ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    // The configured certificate is added to the system's default authorities and does not replace
    // them. One PEM block is read, so further certificates in the same text are not loaded.
    if (options.tls_ca_pem) {
        BIO* bio = BIO_new_mem_buf(options.tls_ca_pem->data(), int(options.tls_ca_pem->size()));
        X509* ca = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (!ca)
            return fail("invalid MySQL TLS CA PEM: " + openssl_error_text());
        int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
        // The store holds its own reference to the certificate, so the local one is released
        // whether or not adding it worked.
        X509_free(ca);
        if (added != 1)
            return fail("failed to add MySQL TLS CA: " + openssl_error_text());
    }
    tls->ssl.reset(SSL_new(ctx));
    BIO* bio = tls->ssl ? BIO_new(socket_method()) : nullptr;
    if (!bio)
        return fail("failed to create OpenSSL connector: " + openssl_error_text());
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(m_fd)));
    SSL* ssl = tls->ssl.get();
    // Passing the same BIO for reading and writing hands over a single reference; from here the
    // session owns it and it must not be freed separately.
    SSL_set_bio(ssl, bio, bio);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An IP address is matched against the certificate's IP entries, while a host name is matched
    // against its DNS names. SNI is sent just for host names, as the extension does not allow
    // literal addresses.
    if (is_ip_address(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, server_name.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    }
    errno = 0;
    if (SSL_connect(ssl) != 1) {
        std::string detail = openssl_error_text();
        long verify = SSL_get_verify_result(ssl);
        // A failed certificate check is the most telling reason, so its text is appended to
        // OpenSSL's. Otherwise a socket error such as a time-out replaces OpenSSL's text.
        if (verify != X509_V_OK)
            detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        else if (errno != 0)
            detail = std::string(TanvoError::from_errno(errno).message());
        return fail("MySQL TLS handshake failed: " + detail);
    }
    m_tls = std::move(tls);
    m_kind = Kind::Tls;
    return {};
}

// ==== Opening the socket ====

namespace {

// An unset option leaves the socket as it is. Zero is refused because the kernel reads a zero
// timeval as no time-out at all. For example, 2500 ms becomes 2 seconds and 500000 microseconds;
// the cap keeps huge values within time_t.
Result<void> set_timeout(int fd, int option, std::optional<uint64_t> ms, char const* name)
{
    if (!ms)
        return {};
    if (*ms == 0)
        return TanvoError(fmt::format("MySQL {} must be above 0", name));
    timeval tv {};
    tv.tv_sec = time_t(std::min<uint64_t>(*ms / 1000, uint64_t(1) << 40));
    tv.tv_usec = suseconds_t((*ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return TanvoError::from_errno(errno);
    return {};
}

// The connect of one address, bounded by the time-out.
int connect_with_timeout(addrinfo const* address, uint64_t timeout_ms, int& error)
{
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    // A blocking connect would wait as long as the kernel likes, so the socket is non-blocking
    // until the connection stands. The old flags are restored afterwards because the stream's
    // reads and writes expect to block.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, address->ai_addr, address->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd waiting { fd, POLLOUT, 0 };
        int ready;
        // A signal restarts the wait with the full time-out, and the value is capped to what
        // poll's int argument can hold.
        do
            ready = ::poll(&waiting, 1, int(std::min<uint64_t>(timeout_ms, 0x7FFFFFFF)));
        while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            errno = ETIMEDOUT;
        } else if (ready > 0) {
            // Being writable just means that the attempt has ended, so SO_ERROR tells success from
            // refusal. The result is copied to errno because the shared failure path below reads
            // it from there.
            socklen_t length = sizeof error;
            error = 0;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            errno = error;
            rc = error == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, flags);
    int one = 1;
    // Turns off Nagle's algorithm, so small packets go out without waiting for earlier ones to be
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}

Result<MySqlStream> open_mysql_stream(DataSource const& source)
{
    auto const& options = source.options;
    int fd = -1;
    MySqlStream::Kind kind;
    if (auto const* unix_target = source.target.unix_target()) {
        auto fail = [&](int error) {
            return TanvoError(fmt::format("failed to connect to MySQL unix socket {}: {}", utf8_lossy(unix_target->path),
                TanvoError::from_errno(error).message()));
        };
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path must leave room for the terminating null that the zeroed struct supplies. An
        // embedded null would change which socket is addressed, so it is refused under the same
        // error.
        if (unix_target->path.size() >= sizeof address.sun_path || unix_target->path.find('\0') != std::string::npos)
            return fail(ENAMETOOLONG);
        std::memcpy(address.sun_path, unix_target->path.data(), unix_target->path.size());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(errno);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved first, since closing the descriptor may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(error);
        }
        kind = MySqlStream::Kind::Unix;
    } else if (auto const* tcp = source.target.tcp_target()) {
        // Without a time-out a server that never answers would hold the thread for ever.
        uint64_t timeout_ms = options.connect_timeout_ms.value_or(10'000);
        if (timeout_ms == 0)
            return TanvoError("MySQL connect_timeout_ms must be above 0");
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::string port = std::to_string(tcp->port);
        int rc = getaddrinfo(tcp->host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0)
            return TanvoError(fmt::format("failed to resolve MySQL TCP target {}:{}: {}", tcp->host, tcp->port,
                rc == EAI_SYSTEM ? std::string(TanvoError::from_errno(errno).message()) : std::string(gai_strerror(rc))));
        if (!found)
            return TanvoError(fmt::format("failed to resolve MySQL TCP target {}:{}", tcp->host, tcp->port));
        int error = 0;
        // Addresses are tried in the resolver's order until one connects. Each gets the full
        // time-out, so three silent addresses at 10 seconds can take 30. If none connects, the
        // error reported is that of the last one tried.
        for (addrinfo* address = found; address && fd < 0; address = address->ai_next)
            fd = connect_with_timeout(address, timeout_ms, error);
        freeaddrinfo(found);
        if (fd < 0)
            return TanvoError(fmt::format("failed to connect to MySQL over TCP {}:{}: {}", tcp->host, tcp->port,
                TanvoError::from_errno(error).message()));
        kind = MySqlStream::Kind::Tcp;
    } else {
        return TanvoError("MySQL datasource requires a TCP or unix-socket target");
    }
    // From here the stream owns the descriptor, so an early return from the time-out calls below
    // closes it.
    MySqlStream stream = kind == MySqlStream::Kind::Unix ? MySqlStream::unix_socket(fd) : MySqlStream::tcp(fd);
    TRY(set_timeout(fd, SO_RCVTIMEO, options.read_timeout_ms, "read_timeout_ms"));
    TRY(set_timeout(fd, SO_SNDTIMEO, options.write_timeout_ms, "write_timeout_ms"));
    // A server that accepts and then says nothing must not hold the thread for ever either:
    // without a read time-out of its own, the login is bounded by the connect time-out.
    if (!options.read_timeout_ms)
        TRY(set_timeout(fd, SO_RCVTIMEO, options.connect_timeout_ms.value_or(10'000), "connect_timeout_ms"));
    return stream;
}

// A zero timeval switches the receive time-out off, whether it came from read_timeout_ms or from
// the connect time-out that bounds the login. On a closed stream it does nothing and succeeds.
Result<void> MySqlStream::clear_read_timeout()
{
    timeval none {};
    if (m_fd >= 0 && setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0)
        return TanvoError::from_errno(errno);
    return {};
}

}
