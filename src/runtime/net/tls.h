// TLS over a connected stream socket, for every client and server of the runtime (sockets,
// HTTP, mail). OpenSSL stays behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tanvo::net::tls {

enum class Verify : uint8_t { Off, On };

// Where a call failed: no context could be made, the certificate chain or key did not load or
// match, or the handshake or the stream itself failed. Callers put their own prefix before the
// text.
enum class Stage : uint8_t { Setup, Certificates, Session };
struct Failure {
    Stage stage;
    std::string text;
};

template<class T> class Outcome {
public:
    Outcome(T value) : m_v(std::move(value)) {}
    Outcome(Failure failure) : m_v(std::move(failure)) {}
    bool failed() const { return m_v.index() == 1; }
    T& value() { return std::get<0>(m_v); }
    Failure& failure() { return std::get<1>(m_v); }

private:
    std::variant<T, Failure> m_v;
};

enum class IoStatus : uint8_t {
    Ok,
    End,        // the peer closed its session (or the stream) in order
    Truncated,  // the stream ended without the peer's close-notify
    TimedOut,   // the socket's receive or send time limit passed
    Failed,
};
struct IoResult {
    size_t count = 0;
    IoStatus status = IoStatus::Ok;
    std::string error;  // the failure's text, for Failed
};

// One TLS session and the socket it runs over; both are released with it, without a
// close-notify alert.
class Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    int fd() const;
    // Reads what one record gives, at most size bytes.
    IoResult read(char* buffer, size_t size);
    // Writes all of the data, or stops at the first failure.
    IoResult write_all(std::string_view data);
    // Decrypted bytes already held, which a poll on fd() would not show.
    size_t pending() const;
    // Sends the close-notify alert once, without waiting for the peer's.
    void send_close_notify();
    // "TLSv1.3" and the like.
    std::string protocol() const;

    struct Impl;

private:
    explicit Stream(std::unique_ptr<Impl>);
    friend Outcome<Stream> make_stream(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

struct ClientOptions {
    // Sent as SNI unless it is an IP literal; the certificate must name it (no partial
    // wildcards) or, for an IP literal, hold that address.
    std::string server_name;
    Verify verify = Verify::On;
    // Set as the socket's receive and send limits when above 0; they stay after the handshake.
    uint64_t timeout_ms = 0;
};

// Takes the socket over: on failure it is closed. Contexts are built once per process and
// verify mode; the trust store is the library's default paths (SSL_CERT_FILE, SSL_CERT_DIR).
Outcome<Stream> connect(int fd, ClientOptions const& options);

class ServerContext;
// The server context of a certificate chain and key (PEM), shared by every accept that names
// the same files; a file replaced on disk (inode, size or time changed) builds it again.
Outcome<std::shared_ptr<ServerContext const>> server_context(std::string const& chain_path,
    std::string const& key_path);
// Takes the socket over: on failure it is closed. timeout_ms as for connect.
Outcome<Stream> accept(int fd, ServerContext const& context, uint64_t timeout_ms);

// Sets SO_RCVTIMEO and SO_SNDTIMEO as asked (0 leaves that direction alone); failures are
// ignored, as a socket that refuses a limit simply waits.
void set_socket_timeouts(int fd, uint64_t receive_ms, uint64_t send_ms);

}
