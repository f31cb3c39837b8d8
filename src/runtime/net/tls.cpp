// TLS sessions over OpenSSL: the client contexts, the cached server contexts, handshakes and I/O.
#include "runtime/net/tls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::net::tls {

// Turns connected sockets into TLS sessions and moves bytes through them. connect() and accept()
// set the socket limits, let new_session() join the descriptor, an SSL and a custom BIO in one
// Impl, and pass that to handshake(), which yields a Stream or a Failure. Contexts are shared:
// client ones are statics, server ones sit in a mutex-guarded cache keyed by path pair. OpenSSL's
// error queue and errno carry failure details between steps, so both are cleared before a call and
// read straight after it.
struct Stream::Impl {
    SSL* ssl = nullptr;
    int fd = -1;
    // Set before the alert is attempted, so a failed attempt is not repeated either.
    bool close_notify_sent = false;
    ~Impl()
    {
        if (ssl)
            SSL_free(ssl);
        // -1 means the descriptor is not owned here; new_session() relies on that when it fails.
        if (fd >= 0)
            ::close(fd);
    }
};

// Sole owner of one SSL_CTX reference, hence no copying: two owners would free it twice. SSL_new()
// takes its own reference, so a session outlives the cache entry it was made from.
class ServerContext {
public:
    explicit ServerContext(SSL_CTX* context) : m_context(context) {}
    ~ServerContext() { SSL_CTX_free(m_context); }
    ServerContext(ServerContext const&) = delete;
    ServerContext& operator=(ServerContext const&) = delete;
    SSL_CTX* get() const { return m_context; }

private:
    SSL_CTX* m_context;
};

// Stream's constructor is private and this function is its friend, so it must stay outside the
// unnamed namespace to match the header's declaration.
Outcome<Stream> make_stream(std::unique_ptr<Stream::Impl> impl) { return Stream(std::move(impl)); }

namespace {

// The library's workarounds without the one that stops empty-fragment insertion, no
// compression, and nothing below TLS 1.2 on either side.
constexpr uint64_t COMMON_OPTIONS = (SSL_OP_ALL & ~uint64_t(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS))
    | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3;
// Auto-retry makes a read carry on past records without application data, so a "want read" result
// means that the socket gave nothing in time. Partial writes let SSL_write_ex() return after one
// record, which is why write_all() loops.
constexpr long COMMON_MODES = SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
    | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS;

constexpr char const* CLIENT_CIPHERS = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
// Forward-secret suites only; TLS 1.3 keeps the library's suites.
constexpr char const* SERVER_CIPHERS = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:!DSS";

// The library's queued errors, oldest first, emptying the queue; the fallback when it is empty.
std::string error_text(std::string_view fallback = "unknown TLS error")
{
    std::string text;
    // ERR_get_error() removes what it returns, so a second call would find only the fallback. Two
    // queued errors a and b come out as "a; b".
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

Failure failure(Stage stage, std::string_view fallback = "unknown TLS error")
{
    return Failure { stage, error_text(fallback) };
}

// The buffer has the size of an IPv6 address, which also holds the shorter IPv4 form. An IPv6
// address in square brackets is not accepted and counts as a host name.
bool is_ip_literal(std::string const& name)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Returns null on failure and leaves the reasons in the error queue for the caller to collect. The
// caller owns the result.
SSL_CTX* new_context(bool server)
{
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!context)
        return nullptr;
    // With server preference on, the order of SERVER_CIPHERS decides, not the client's order.
    SSL_CTX_set_options(context, COMMON_OPTIONS | (server ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    SSL_CTX_set_mode(context, COMMON_MODES);
    if (!SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION)
        || !SSL_CTX_set_cipher_list(context, server ? SERVER_CIPHERS : CLIENT_CIPHERS)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Either context is set, or it is null and error says why. The text is stored because the error
// queue belongs to one thread and is emptied by reading, while this result is shared by later
// callers.
struct ClientContext {
    SSL_CTX* context = nullptr;
    std::string error;
};

ClientContext build_client_context(Verify verify)
{
    ClientContext built;
    built.context = new_context(false);
    if (built.context && SSL_CTX_set_default_verify_paths(built.context) != 1) {
        SSL_CTX_free(built.context);
        built.context = nullptr;
    }
    if (!built.context) {
        built.error = error_text();
        return built;
    }
    // With SSL_VERIFY_NONE a client handshake goes on whatever the certificate check finds, so the
    // name set in connect() is then not enforced.
    SSL_CTX_set_verify(built.context, verify == Verify::On ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    return built;
}

// Built once per process and mode, on first use; SSL_CTX is safe to share between threads.
ClientContext const& client_context(Verify verify)
{
    // The language runs a local static's initialiser once, even when threads arrive together. The
    // second static is reached only when verification is off, so a process that always verifies
    // never builds it.
    static ClientContext const verifying = build_client_context(Verify::On);
    if (verify == Verify::On)
        return verifying;
    static ClientContext const trusting = build_client_context(Verify::Off);
    return trusting;
}

// Supplies the group that the DHE suites in SERVER_CIPHERS need; the ECDHE suites do not use it.
bool set_ffdhe2048(SSL_CTX* context)
{
    EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* parameters = nullptr;
    bool made = generator && EVP_PKEY_paramgen_init(generator) > 0
        && EVP_PKEY_CTX_set_dh_nid(generator, NID_ffdhe2048) > 0 && EVP_PKEY_paramgen(generator, &parameters) > 0;
    EVP_PKEY_CTX_free(generator);
    if (!made)
        return false;
    // The context takes ownership of the parameters only on success, so they are freed here on
    // failure.
    if (SSL_CTX_set0_tmp_dh_pkey(context, parameters) != 1) {
        EVP_PKEY_free(parameters);
        return false;
    }
    return true;
}

Outcome<std::shared_ptr<ServerContext const>> build_server_context(std::string const& chain_path,
    std::string const& key_path)
{
    ERR_clear_error();
    SSL_CTX* raw = new_context(true);
    if (!raw)
        return failure(Stage::Setup);
    // From here the shared pointer owns raw, and each early return below frees it.
    auto context = std::make_shared<ServerContext const>(raw);
    if (!set_ffdhe2048(raw))
        return failure(Stage::Setup);
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    // The chain file holds the server's own certificate first, then its intermediates. The final
    // check catches a key that loads but does not belong to the certificate; all three failures
    // share one stage.
    if (SSL_CTX_use_certificate_chain_file(raw, chain_path.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(raw, key_path.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(raw) != 1)
        return failure(Stage::Certificates);
    return std::shared_ptr<ServerContext const>(std::move(context));
}

// What tells a replaced file from the one a context was built from.
using FileStamp = std::tuple<dev_t, ino_t, off_t, int64_t, long>;

// Follows symbolic links, so pointing a link at another file changes the stamp. No value means the
// file could not be examined, and server_context() then neither looks up nor stores an entry.
std::optional<FileStamp> stamp_of(std::string const& path)
{
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileStamp { info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec };
}

struct CachedServer {
    FileStamp chain;
    FileStamp key;
    std::shared_ptr<ServerContext const> context;
};

std::mutex s_servers_lock;
// Guarded by s_servers_lock. Paths are compared as given, so two spellings of one file make two
// entries.
std::map<std::pair<std::string, std::string>, CachedServer> s_servers;
constexpr size_t SERVER_CACHE_LIMIT = 64;

// Takes the session over: on success it moves into the Stream, on failure impl is destroyed on
// return, which frees the SSL and closes the socket.
Outcome<Stream> handshake(std::unique_ptr<Stream::Impl> impl, bool server)
{
    ERR_clear_error();
    int done = server ? SSL_accept(impl->ssl) : SSL_connect(impl->ssl);
    if (done == 1)
        return make_stream(std::move(impl));
    // Must come before error_text(), since SSL_get_error() looks at the queue which that call
    // empties.
    int reason = SSL_get_error(impl->ssl, done);
    std::string text = error_text("");
    if (!server) {
        long verified = SSL_get_verify_result(impl->ssl);
        // Adds the certificate's own reason to the library's text: queued text T and reason R give
        // "T (R)".
        if (verified != X509_V_OK) {
            std::string why = X509_verify_cert_error_string(verified);
            text = text.empty() ? "certificate verify failed: " + why : text + " (" + why + ")";
        }
    }
    if (text.empty()) {
        // The BIO asks for a retry only on EAGAIN, which on a blocking socket means that its time
        // limit passed.
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            text = "handshake timed out";
        else if (reason == SSL_ERROR_SYSCALL && errno != 0)
            text = std::strerror(errno);
        else
            text = "connection closed during the handshake";
    }
    return Failure { Stage::Session, std::move(text) };
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE once the peer has gone and
// would end the process; this one sends with MSG_NOSIGNAL instead.
int bio_write(BIO* bio, char const* data, int length)
{
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    // A retry flag left from an earlier call would make a real error look like a time limit.
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
        if (sent >= 0)
            return int(sent);
        if (errno == EINTR)
            continue;
        // The flag turns into SSL_ERROR_WANT_WRITE, which io_failure() reports as TimedOut.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* data, int length)
{
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t got = ::recv(fd, data, size_t(length), 0);
        // Zero is the end of the peer's stream and is passed on without a retry flag, which keeps
        // it apart from a time limit.
        if (got >= 0)
            return int(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

// Nothing is buffered here, so a flush has always succeeded. It must answer 1, because the
// handshake flushes its messages and treats 0 as a failure. Other commands are answered as
// unsupported.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method()
{
    // One method table serves every session and is kept until the process ends, so the BIO type
    // index is taken once.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tanvo socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, [](BIO* bio) {
            // OpenSSL refuses to read or write through a BIO that is not marked initialised. The
            // descriptor follows in new_session().
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// On success the Impl owns the descriptor; on null the caller must close it.
std::unique_ptr<Stream::Impl> new_session(SSL_CTX* context, int fd)
{
    auto impl = std::make_unique<Stream::Impl>();
    impl->fd = fd;
    impl->ssl = SSL_new(context);
    BIO* bio = impl->ssl ? BIO_new(socket_method()) : nullptr;
    if (bio) {
        BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
        // The SSL takes over the single BIO reference for both directions, so SSL_free() releases
        // it. The BIO never closes the descriptor; that is left to Impl.
        SSL_set_bio(impl->ssl, bio, bio);
    }
    if (!bio) {
        impl->fd = -1;  // the caller still owns it
        return nullptr;
    }
    return impl;
}

// Call it directly after the failed operation, with errno and the queue untouched, since both
// decide the result.
IoResult io_failure(SSL* ssl, int answer)
{
    int reason = SSL_get_error(ssl, answer);
    switch (reason) {
    case SSL_ERROR_ZERO_RETURN:
        return { 0, IoStatus::End, {} };
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        return { 0, IoStatus::TimedOut, "timed out" };
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return { 0, IoStatus::TimedOut, "timed out" };
            // Callers set errno to 0 first, so a 0 here means that no system call failed and the
            // stream simply ended without a close-notify.
            if (errno == 0)
                return { 0, IoStatus::Truncated, {} };
            return { 0, IoStatus::Failed, std::strerror(errno) };
        }
        break;
    case SSL_ERROR_SSL:
        // The same abrupt end, in the form where the library queues an error of its own for it.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return { 0, IoStatus::Truncated, {} };
        }
        break;
    default:
        break;
    }
    return { 0, IoStatus::Failed, error_text() };
}

}

Stream::Stream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// A moved-from Stream holds no Impl, and the other members use m_impl unchecked, so it may only be
// assigned to or destroyed. These members are defaulted here because unique_ptr needs the complete
// Impl to delete it.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

int Stream::fd() const { return m_impl->fd; }

IoResult Stream::read(char* buffer, size_t size)
{
    ERR_clear_error();
    errno = 0;
    size_t count = 0;
    int answer = SSL_read_ex(m_impl->ssl, buffer, size, &count);
    if (answer == 1)
        return { count, IoStatus::Ok, {} };
    return io_failure(m_impl->ssl, answer);
}

IoResult Stream::write_all(std::string_view data)
{
    size_t sent = 0;
    // Each pass sends at most one record of 16384 bytes: 40000 bytes go out as 16384, 16384 and
    // 7232. Empty data skips the loop and returns Ok with a count of 0.
    while (sent < data.size()) {
        ERR_clear_error();
        errno = 0;
        size_t count = 0;
        int answer = SSL_write_ex(m_impl->ssl, data.data() + sent, data.size() - sent, &count);
        if (answer != 1) {
            IoResult result = io_failure(m_impl->ssl, answer);
            // Reports how much the session accepted before the failure, so a caller can see a
            // partial write.
            result.count = sent;
            // An orderly end is a normal result for a reader, but a writer still has data left, so
            // it becomes a failure with a text.
            if (result.status == IoStatus::End || result.status == IoStatus::Truncated) {
                result.status = IoStatus::Failed;
                result.error = "the peer closed the connection";
            }
            return result;
        }
        sent += count;
    }
    return { sent, IoStatus::Ok, {} };
}

void Stream::send_close_notify()
{
    if (m_impl->close_notify_sent)
        return;
    m_impl->close_notify_sent = true;
    ERR_clear_error();
    SSL_shutdown(m_impl->ssl);
    // The result of the shutdown is ignored, so its errors must not stay queued for the next call
    // on this thread.
    ERR_clear_error();
}

size_t Stream::pending() const { return size_t(std::max(0, SSL_pending(m_impl->ssl))); }

std::string Stream::protocol() const { return SSL_get_version(m_impl->ssl); }

void set_socket_timeouts(int fd, uint64_t receive_ms, uint64_t send_ms)
{
    auto set = [fd](int option, uint64_t ms) {
        if (ms == 0)
            return;
        timeval limit {};
        // 1500 ms becomes 1 s and 500000 µs. The seconds are capped to fit a 32-bit time_t, and
        // any ms above 0 gives a non-zero limit, as an all-zero timeval would mean waiting without
        // one.
        limit.tv_sec = time_t(std::min<uint64_t>(ms / 1000, uint64_t(INT32_MAX)));
        limit.tv_usec = suseconds_t((ms % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
    };
    set(SO_RCVTIMEO, receive_ms);
    set(SO_SNDTIMEO, send_ms);
}

Outcome<Stream> connect(int fd, ClientOptions const& options)
{
    // Set before the handshake, so that the limits cover it too.
    set_socket_timeouts(fd, options.timeout_ms, options.timeout_ms);
    ClientContext const& context = client_context(options.verify);
    if (!context.context) {
        ::close(fd);
        return Failure { Stage::Setup, context.error };
    }
    ERR_clear_error();
    auto impl = new_session(context.context, fd);
    if (!impl) {
        ::close(fd);
        return failure(Stage::Setup);
    }
    SSL* ssl = impl->ssl;
    bool literal = is_ip_literal(options.server_name);
    bool named = true;
    // SNI carries host names only, so an address is not sent and is matched through the verify
    // parameters below.
    if (!literal)
        named = SSL_set_tlsext_host_name(ssl, options.server_name.c_str()) == 1;
    if (literal) {
        named = named && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.server_name.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = named && SSL_set1_host(ssl, options.server_name.c_str()) == 1;
    }
    // No explicit close here: impl owns the descriptor by now and closes it on return.
    if (!named)
        return failure(Stage::Setup);
    return handshake(std::move(impl), false);
}

Outcome<std::shared_ptr<ServerContext const>> server_context(std::string const& chain_path,
    std::string const& key_path)
{
    // The stamps are taken before the files are read. If a file is replaced during the build, the
    // entry keeps the old stamp and the next call builds again.
    auto chain = stamp_of(chain_path);
    auto key = stamp_of(key_path);
    auto index = std::make_pair(chain_path, key_path);
    if (chain && key) {
        std::lock_guard guard(s_servers_lock);
        auto it = s_servers.find(index);
        if (it != s_servers.end() && it->second.chain == *chain && it->second.key == *key)
            return it->second.context;
    }
    // Built without the lock, so slow file reads do not hold up other threads. Two threads may
    // build the same pair; the later insert stays, and both results remain usable.
    auto built = build_server_context(chain_path, key_path);
    if (built.failed() || !chain || !key)
        return built;
    std::lock_guard guard(s_servers_lock);
    // A new pair arriving at 64 entries empties the whole map and becomes its only entry;
    // refreshing a known pair does not. Contexts still held through a shared pointer survive this.
    if (s_servers.size() >= SERVER_CACHE_LIMIT && !s_servers.contains(index))
        s_servers.clear();
    s_servers.insert_or_assign(std::move(index), CachedServer { *chain, *key, built.value() });
    return built;
}

Outcome<Stream> accept(int fd, ServerContext const& context, uint64_t timeout_ms)
{
    set_socket_timeouts(fd, timeout_ms, timeout_ms);
    ERR_clear_error();
    auto impl = new_session(context.get(), fd);
    if (!impl) {
        ::close(fd);
        return failure(Stage::Session);
    }
    return handshake(std::move(impl), true);
}

}
