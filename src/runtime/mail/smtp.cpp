/*
 * Delivers one message over a single SMTP connection. smtp_send owns the LineClient, and exchange
 * leads it through greeting, EHLO, optional STARTTLS, login, envelope and data, with Session
 * pairing a command with its reply. Functions that can fail return nullopt on success and the
 * failure as text otherwise, and the first failure before the message is accepted ends the
 * exchange. The order matters: the extensions decide which login is used, and the connection is
 * checked before credentials are sent.
 */
#include "runtime/mail/smtp.h"

#include "runtime/mail/line_client.h"
#include "runtime/text/bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tanvo::mail {

namespace {

std::string const& ehlo_name()
{
    // Worked out once, on first use, and kept for the life of the process. A host name that is
    // empty or has characters outside letters, digits, hyphen and dot is replaced by an address
    // literal, which EHLO also accepts.
    static std::string const name = [] {
        char text[256] = {};
        // The last byte of the zeroed buffer is held back, so the text is terminated even if a
        // long name is cut short.
        if (gethostname(text, sizeof text - 1) != 0 || text[0] == 0)
            return std::string("[127.0.0.1]");
        std::string host(text);
        bool ok = std::ranges::all_of(host, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        });
        return ok ? host : std::string("[127.0.0.1]");
    }();
    return name;
}

// Judges the address actually connected to, not the configured host name. If it cannot be read the
// answer is false, and credentials then need TLS.
bool peer_is_loopback(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    if (address.ss_family == AF_INET) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(&address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return true;
        // An IPv4 address carried in IPv6 form has its four octets in bytes 12 to 15, so byte 12
        // is the one to compare with 127.
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

std::string reply_failure(Reply const& reply)
{
    std::string text;
    // Keeps 4xx apart from 5xx so that the reader can tell whether a later try may succeed. A
    // reply of 450 gives `transient error (450)`, followed by the server's text if there is any.
    if (reply.code >= 400 && reply.code < 500)
        text = fmt::format("transient error ({})", reply.code);
    else if (reply.code >= 500 && reply.code < 600)
        text = fmt::format("permanent error ({})", reply.code);
    else
        text = fmt::format("unexpected reply ({})", reply.code);
    if (!reply.text.empty())
        text += ": " + reply.text;
    return text;
}

class Session {
public:
    explicit Session(LineClient& client) : m_client(client) {}

    // The reply when its code is one of the `expected` class (2 or 3), else the failure.
    std::optional<std::string> expect(int expected, Reply* out = nullptr)
    {
        std::string error;
        auto reply = read_smtp_reply(m_client, error);
        if (!reply)
            return error;
        // Division leaves the first digit: 250 gives 2 and 354 gives 3.
        if (reply->code / 100 != expected)
            return reply_failure(*reply);
        // Filled in only on success. After a failure `out` keeps what it held.
        if (out)
            *out = std::move(*reply);
        return std::nullopt;
    }

    std::optional<std::string> command(std::string_view line, int expected, Reply* out = nullptr)
    {
        std::string text(line);
        text += "\r\n";
        // If the command could not be written there is no reply to wait for.
        if (auto failure = m_client.write_all(text))
            return failure;
        return expect(expected, out);
    }

private:
    LineClient& m_client;
};

struct Extensions {
    bool starttls = false;
    bool plain = false;
    bool login = false;
    bool auth = false;
};

Extensions read_extensions(std::string const& text)
{
    Extensions found;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Folds ASCII letters to upper case, so the keywords match however the server writes them.
        std::ranges::transform(line, line.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
        if (line == "STARTTLS")
            found.starttls = true;
        if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
            found.auth = true;
            // The padding spaces let whole words be matched, also at both ends: ` PLAIN LOGIN `
            // contains ` PLAIN `, but ` XPLAIN ` does not. Both prefixes are five characters long,
            // hence the 5. Several AUTH lines add up.
            std::string rest = " " + line.substr(5) + " ";
            found.plain |= rest.find(" PLAIN ") != std::string::npos;
            found.login |= rest.find(" LOGIN ") != std::string::npos;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return found;
}

std::optional<std::string> exchange(LineClient& client, SmtpSettings const& settings, Envelope const& envelope,
    std::string_view data)
{
    // Caps the timeout where the conversion to milliseconds would overflow.
    uint64_t timeout_ms = settings.timeout_seconds > UINT64_MAX / 1000 ? UINT64_MAX : settings.timeout_seconds * 1000;
    if (auto failure = client.connect(settings.host, settings.port, timeout_ms, settings.tls == TlsMode::Implicit))
        return failure;
    Session session(client);
    // The server speaks first, so its greeting is read before anything is sent.
    if (auto failure = session.expect(2))
        return failure;
    Reply hello;
    if (auto failure = session.command("EHLO " + ehlo_name(), 2, &hello))
        return failure;
    Extensions extensions = read_extensions(hello.text);
    if (settings.tls == TlsMode::StartTls) {
        // If STARTTLS was asked for, the exchange stops here instead of going on unencrypted.
        if (!extensions.starttls)
            return std::string("the server does not offer STARTTLS");
        if (auto failure = session.command("STARTTLS", 2))
            return failure;
        if (auto failure = client.start_tls())
            return failure;
        // What the server said before TLS no longer counts, and it may offer other logins now. The
        // greeting is repeated and the extensions are replaced as a whole.
        if (auto failure = session.command("EHLO " + ehlo_name(), 2, &hello))
            return failure;
        extensions = read_extensions(hello.text);
    }
    if (settings.username) {
        // Comes before every AUTH command. An unencrypted connection is accepted only to this
        // machine itself.
        if (!client.encrypted() && !peer_is_loopback(client.fd()))
            return std::string("refusing to send credentials without TLS; use -ssl or -starttls");
        std::string const& user = *settings.username;
        if (extensions.plain) {
            std::string token;
            // The token is a null byte, the user, a null byte and the password, with the part
            // before the first null left empty. The null is added as a char because an empty C
            // string would add nothing.
            token += '\0';
            token += user;
            token += '\0';
            token += settings.password;
            if (auto failure = session.command("AUTH PLAIN " + runtime::bytes::encode_base64(token), 2))
                return failure;
        } else if (extensions.login) {
            // The server answers the command and the user name with a 3xx prompt, and only the
            // password is met with 2xx.
            if (auto failure = session.command("AUTH LOGIN", 3))
                return failure;
            if (auto failure = session.command(runtime::bytes::encode_base64(user), 3))
                return failure;
            if (auto failure = session.command(runtime::bytes::encode_base64(settings.password), 2))
                return failure;
        } else {
            return std::string("the server offers no login mechanism the client supports (PLAIN, LOGIN)");
        }
    }
    if (auto failure = session.command("MAIL FROM:<" + envelope.sender + ">", 2))
        return failure;
    // A single refused recipient ends the exchange before DATA, so the message then goes to none
    // of them.
    for (auto const& recipient : envelope.recipients) {
        if (auto failure = session.command("RCPT TO:<" + recipient + ">", 2))
            return failure;
    }
    if (auto failure = session.command("DATA", 3))
        return failure;
    // dot_stuffed has already added the closing dot line, so the server's verdict on the message
    // is the next thing to read.
    if (auto failure = client.write_all(dot_stuffed(data)))
        return failure;
    if (auto failure = session.expect(2))
        return failure;
    // The message is accepted; a failed goodbye changes nothing.
    (void)session.command("QUIT", 2);
    return std::nullopt;
}

}

// Doubles a dot at the start of a line, so that message text cannot be taken for the closing dot.
// `a\r\n.b` becomes `a\r\n..b\r\n.\r\n`.
std::string dot_stuffed(std::string_view data)
{
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 8);
    // Starts as true so that a dot in the very first position is doubled too.
    bool line_start = true;
    for (char c : data) {
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = c == '\n';
    }
    // The closing dot must stand on its own line, so a missing CRLF is added first. Empty data
    // needs none and gives just the dot line.
    if (!out.ends_with("\r\n") && !out.empty())
        out += "\r\n";
    out += ".\r\n";
    return out;
}

std::optional<std::string> smtp_send(SmtpSettings const& settings, Envelope const& envelope, std::string_view data)
{
    LineClient client;
    auto failure = exchange(client, settings, envelope, data);
    // Reached on success and failure alike, since exchange reports its errors by return value.
    client.close();
    return failure;
}

}
