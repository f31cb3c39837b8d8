/*
 * Moves bytes between a mail server and its callers over one socket, plain at first and optionally
 * wrapped in TLS later. Reads go through m_buffer: fill() appends a chunk, read_line() cuts lines
 * out of it by advancing m_start, and read_smtp_reply() joins lines into one reply. Writes bypass
 * the buffer. Once TLS is up, the stream owns the socket and m_fd is only a copy of its number,
 * which close() and the moves must respect.
 */
#include "runtime/mail/line_client.h"

#include "runtime/net/dial.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tanvo::mail {

namespace {

// A reply whose 1000th line is its last is still accepted; the cap stops a server that never ends
// its reply.
constexpr size_t MAX_REPLY_LINES = 1000;

}

LineClient::LineClient(LineClient&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_tls(std::move(other.m_tls))
    , m_host(std::move(other.m_host))
    , m_timeout_ms(other.m_timeout_ms)
    , m_buffer(std::move(other.m_buffer))
    , m_start(other.m_start)
    , m_fixed(other.m_fixed)
    , m_verify(other.m_verify)
    , m_max_line(other.m_max_line)
    , m_error(std::move(other.m_error))
{
    // A moved-from optional still counts as engaged, so without this reset the source would go on
    // reporting itself as encrypted.
    other.m_tls.reset();
}

LineClient& LineClient::operator=(LineClient&& other) noexcept
{
    if (this != &other) {
        // Releases the socket held so far, which would leak once m_fd is overwritten.
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_tls = std::move(other.m_tls);
        other.m_tls.reset();
        m_host = std::move(other.m_host);
        m_timeout_ms = other.m_timeout_ms;
        m_buffer = std::move(other.m_buffer);
        m_start = other.m_start;
        m_fixed = other.m_fixed;
        m_verify = other.m_verify;
        m_max_line = other.m_max_line;
        m_error = std::move(other.m_error);
    }
    return *this;
}

LineClient::~LineClient() { close(); }

void LineClient::close()
{
    if (m_tls) {
        m_tls.reset();  // the stream owns the socket
        // Forgetting the number keeps the branch below from closing it a second time, when it
        // might already belong to another open file.
        m_fd = -1;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

LineClient LineClient::over_bytes(std::string bytes)
{
    LineClient client;
    client.m_buffer = std::move(bytes);
    client.m_fixed = true;
    return client;
}

std::optional<std::string> LineClient::connect(std::string const& host, uint16_t port, uint64_t timeout_ms, bool tls)
{
    close();
    m_host = host;
    m_timeout_ms = timeout_ms;
    auto dialled = net::dial_tcp(host, port, { .timeout_ms = timeout_ms, .first_address_only = false });
    if (auto* failure = std::get_if<net::DialFailure>(&dialled))
        return "connection to " + host + " failed: " + failure->text;
    m_fd = std::get<net::Fd>(dialled).release();
    // These timeouts make a stalled send or recv fail with EAGAIN, which write_all() and fill()
    // report as timed out.
    net::tls::set_socket_timeouts(m_fd, timeout_ms, timeout_ms);
    if (tls)
        return start_tls();
    return std::nullopt;
}

std::optional<std::string> LineClient::start_tls()
{
    // Bytes left over from the plain phase would otherwise be read as if they had arrived
    // encrypted. For example, "220 go\r\n250 x\r\n" leaves "250 x" unread after the first line,
    // and the upgrade is refused.
    if (m_start < m_buffer.size())
        return std::string("the server sent data before the TLS handshake");
    // Ownership leaves the client before the handshake, so after a failed one m_fd stays -1 and a
    // later write reports "not connected".
    int fd = std::exchange(m_fd, -1);
    auto stream = net::tls::connect(fd, { .server_name = m_host, .verify = m_verify ? net::tls::Verify::On : net::tls::Verify::Off, .timeout_ms = m_timeout_ms });
    if (stream.failed())
        return "TLS handshake failed: " + stream.failure().text;
    m_tls.emplace(std::move(stream.value()));
    m_fd = m_tls->fd();
    return std::nullopt;
}

namespace {

// The lead must match the wording built in connect() or start_tls() exactly, so change both
// together. Failures that begin differently pass through whole.
std::optional<std::string> without_lead(std::optional<std::string> failure, std::string_view lead)
{
    if (failure && failure->starts_with(lead))
        failure->erase(0, lead.size());
    return failure;
}

}

std::optional<std::string> open_plain(LineClient& client, std::string const& host, uint16_t port, uint64_t timeout_ms,
    bool verify, size_t max_line)
{
    client.set_verify(verify);
    client.set_max_line(max_line);
    return without_lead(client.connect(host, port, timeout_ms, false), "connection to " + host + " failed: ");
}

std::optional<std::string> upgrade_to_tls(LineClient& client)
{
    return without_lead(client.start_tls(), "TLS handshake failed: ");
}

std::optional<std::string> LineClient::write_all(std::string_view data)
{
    if (m_tls) {
        auto written = m_tls->write_all(data);
        if (written.status == net::tls::IoStatus::Ok)
            return std::nullopt;
        if (written.status == net::tls::IoStatus::TimedOut)
            return std::string("timed out writing to the server");
        return "write failed: " + (written.error.empty() ? std::string("connection closed") : written.error);
    }
    if (m_fd < 0)
        return std::string("not connected");
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the process.
        ssize_t sent = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::string("timed out writing to the server");
            return std::string("write failed: ") + std::strerror(errno);
        }
        // send may take only part of the data: if 10 of 25 bytes went out, the next round sends
        // the other 15.
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return std::nullopt;
}

bool LineClient::fill()
{
    if (m_fixed)
        return false;
    // Dropping consumed bytes keeps the buffer from growing over a long session, but shifts every
    // offset into it.
    if (m_start > 0) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    size_t old = m_buffer.size();
    m_buffer.resize(old + BUFFER_SIZE);
    if (m_tls) {
        auto got = m_tls->read(m_buffer.data() + old, BUFFER_SIZE);
        m_buffer.resize(old + got.count);
        switch (got.status) {
        case net::tls::IoStatus::Ok: return got.count > 0;
        case net::tls::IoStatus::TimedOut: m_error = "timed out reading from the server"; return false;
        case net::tls::IoStatus::Failed: m_error = "read failed: " + got.error; return false;
        default: m_error = "the server closed the connection"; return false;
        }
    }
    if (m_fd < 0) {
        m_buffer.resize(old);
        m_error = "not connected";
        return false;
    }
    for (;;) {
        ssize_t got = ::recv(m_fd, m_buffer.data() + old, BUFFER_SIZE, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            m_buffer.resize(old);
            if (got == 0)
                m_error = "the server closed the connection";
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                m_error = "timed out reading from the server";
            else
                m_error = std::string("read failed: ") + std::strerror(errno);
            return false;
        }
        m_buffer.resize(old + static_cast<size_t>(got));
        return true;
    }
}

std::optional<std::string> LineClient::read_line()
{
    size_t scanned = m_start;
    for (;;) {
        size_t lf = m_buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            // The length counts a CR but not the LF: at a limit of 8192, 8191 characters plus CR
            // LF pass and 8192 plus CR LF do not.
            if (lf - m_start > m_max_line) {
                m_error = "the server sent a line that is too long";
                return std::nullopt;
            }
            // For "250 OK\r\n" at offset 0, lf is 7, end is 6 and the next line starts at 8. The
            // lf > m_start test keeps an empty line from looking at the byte before it.
            size_t end = lf > m_start && m_buffer[lf - 1] == '\r' ? lf - 1 : lf;
            std::string line = m_buffer.substr(m_start, end - m_start);
            m_start = lf + 1;
            return line;
        }
        // Without this check, a server that never sends LF could make the buffer grow without end.
        if (m_buffer.size() - m_start > m_max_line) {
            m_error = "the server sent a line that is too long";
            return std::nullopt;
        }
        // With m_start 100 and 130 bytes buffered, seen is 30; after fill() the search resumes at
        // 30, past bytes already known to hold no LF.
        size_t seen = m_buffer.size() - m_start;  // fill() moves the unread bytes to the front
        // A final piece without LF is dropped, not returned as a line. Over fixed bytes fill()
        // sets no error, hence the default text.
        if (!fill()) {
            if (m_error.empty())
                m_error = "the server closed the connection";
            return std::nullopt;
        }
        scanned = m_start + seen;
    }
}

std::optional<Reply> read_smtp_reply(LineClient& client, std::string& error)
{
    Reply reply;
    for (size_t count = 0;; ++count) {
        if (count == MAX_REPLY_LINES) {
            error = "the server's reply has too many lines";
            return std::nullopt;
        }
        auto line = client.read_line();
        if (!line) {
            error = client.error();
            return std::nullopt;
        }
        // A bare three-digit line is valid; anything longer needs a space or hyphen in fourth
        // place.
        if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0]))
            || !std::isdigit(static_cast<unsigned char>((*line)[1])) || !std::isdigit(static_cast<unsigned char>((*line)[2]))
            || (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
            error = "the server's reply is malformed";
            return std::nullopt;
        }
        int code = ((*line)[0] - '0') * 100 + ((*line)[1] - '0') * 10 + ((*line)[2] - '0');
        // Each line must repeat the first line's code, so "250-A" followed by "550 B" is
        // malformed.
        if (count > 0 && code != reply.code) {
            error = "the server's reply is malformed";
            return std::nullopt;
        }
        reply.code = code;
        if (count > 0)
            reply.text += '\n';
        if (line->size() > 4)
            reply.text.append(*line, 4);
        // A hyphen means more lines follow, while a space or a bare code ends the reply: "250-A"
        // then "250 B" gives code 250 and the text "A\nB".
        if (line->size() <= 3 || (*line)[3] == ' ')
            return reply;
    }
}

}
