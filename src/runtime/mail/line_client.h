// A line-oriented client over a plain or TLS stream, for the mail protocols (SMTP, POP3): an
// 8 KiB reader, whole writes, and caps on a line and on a reply. Every read and write is bounded
// by the timeout.
#pragma once

#include "runtime/net/tls.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::mail {

class LineClient {
public:
    static constexpr size_t BUFFER_SIZE = 8192;
    static constexpr size_t MAX_LINE = 8192;

    LineClient() = default;
    LineClient(LineClient&&) noexcept;
    LineClient& operator=(LineClient&&) noexcept;
    ~LineClient();

    // Failures come back as text in the client's own words.
    std::optional<std::string> connect(std::string const& host, uint16_t port, uint64_t timeout_ms, bool tls);
    // Upgrades the connected plain stream; nothing may be buffered unread.
    std::optional<std::string> start_tls();
    std::optional<std::string> write_all(std::string_view data);
    // One line without its CR LF; none at the end of the stream or on failure (see error()).
    std::optional<std::string> read_line();
    std::string const& error() const { return m_error; }
    bool encrypted() const { return m_tls.has_value(); }
    // Both apply to later calls: certificate and host name checks, and the longest line read.
    void set_verify(bool verify) { m_verify = verify; }
    void set_max_line(size_t bytes) { m_max_line = bytes; }
    int fd() const { return m_fd; }
    void close();

    // For tests and the fuzz target: a reader over fixed bytes.
    static LineClient over_bytes(std::string bytes);

private:
    bool fill();

    int m_fd = -1;
    std::optional<net::tls::Stream> m_tls;
    std::string m_host;
    uint64_t m_timeout_ms = 0;
    std::string m_buffer;
    size_t m_start = 0;
    bool m_fixed = false;
    bool m_verify = true;
    size_t m_max_line = MAX_LINE;
    std::string m_error;
};

// Opening a command client's session (POP3, a lone SMTP exchange): certificate checks as `verify`
// says, lines up to `max_line`, a plain connection first. A failure is the bare cause, without
// the "connection to HOST failed: " or "TLS handshake failed: " that the client puts first, for
// the caller to word it its own way.
std::optional<std::string> open_plain(LineClient&, std::string const& host, uint16_t port, uint64_t timeout_ms,
    bool verify, size_t max_line);
std::optional<std::string> upgrade_to_tls(LineClient&);

// A reply of a line protocol such as SMTP: the code and the text of every line joined by LF.
struct Reply {
    int code = 0;
    std::string text;
};
// Reads one (possibly multi-line) SMTP reply; none with the failure in `error`.
std::optional<Reply> read_smtp_reply(LineClient& client, std::string& error);

}
