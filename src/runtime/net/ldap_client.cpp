// LDAP connections (name lookup and connect under the time-out, TLS from the first octet), the
// request framing, and replies read as they arrive and decoded in place.
#include "runtime/net/ldap_client.h"

#include "runtime/net/ber.h"
#include "runtime/net/ldap_filter.h"
#include "runtime/net/tls.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tanvo::runtime::ldap {

namespace {

using Clock = std::chrono::steady_clock;

// The most one read asks for, and the step by which fill grows the buffer.
constexpr size_t READ_CHUNK = 64 * 1024;
// Once this much of the buffer is taken, it is moved down.
constexpr size_t COMPACT_AFTER = 256 * 1024;

std::string system_text(int error) { return std::strerror(error); }

// A deadline, or none for a time-out of 0.
struct Deadline {
    std::optional<Clock::time_point> at;

    static Deadline after(uint64_t seconds)
    {
        if (seconds == 0)
            return {};
        // Far beyond any wait that matters, and far from the clock's overflow.
        auto capped = std::min<uint64_t>(seconds, uint64_t(100) * 365 * 24 * 3600);
        // Steady time does not jump when the system clock is set. The deadline is one fixed
        // moment, so the lookup and all connection attempts draw on the same allowance.
        return { Clock::now() + std::chrono::seconds(capped) };
    }
    // Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
    int poll_ms() const
    {
        if (!at)
            return -1;
        // Rounded up, so that 0.4 ms left gives 1 and not 0; callers take 0 to mean the time is
        // over. The clamp keeps a long wait within the int that poll takes.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
        return int(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    bool passed() const { return at && Clock::now() >= *at; }
};

// glibc runs an asynchronous lookup on its own helper thread. One that is given up before it
// ends keeps its request block until it does, so the block waits here and is freed by a later
// lookup on this thread, or at the thread's end.
struct PendingLookup {
    // The request holds pointers to the three members below, so a block must stay at its address
    // while a lookup runs. It is therefore kept behind a unique_ptr, and moving that pointer
    // leaves the block in place.
    gaicb request {};
    addrinfo hints {};
    std::string host;
    std::string service;
};

struct AbandonedLookups {
    std::vector<std::unique_ptr<PendingLookup>> list;
    // Does not wait: a lookup still in progress stays in the list. For one that has ended, the
    // address list is freed first, since erasing the block does not free it.
    void reap()
    {
        std::erase_if(list, [](auto const& pending) {
            if (gai_error(&pending->request) == EAI_INPROGRESS)
                return false;
            if (pending->request.ar_result)
                freeaddrinfo(pending->request.ar_result);
            return true;
        });
    }
    // Here the thread is ending and nobody can reap later, so it waits without a limit. Freeing a
    // block that a lookup still writes to would corrupt memory. gai_suspend may return early,
    // hence the loop around the status.
    ~AbandonedLookups()
    {
        for (auto& pending : list) {
            gaicb const* wait[] = { &pending->request };
            while (gai_error(&pending->request) == EAI_INPROGRESS)
                gai_suspend(wait, 1, nullptr);
            if (pending->request.ar_result)
                freeaddrinfo(pending->request.ar_result);
        }
    }
};

// One list per thread, so it needs no lock.
thread_local AbandonedLookups t_abandoned;

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// An address literal is read at once; a name is looked up under the deadline.
Result<AddressList> resolve(std::string const& host, uint16_t port, Deadline const& deadline, std::string const& target)
{
    auto failure = [&](int rc) {
        std::string reason = rc == EAI_SYSTEM ? system_text(errno) : gai_strerror(rc);
        return TanvoError(fmt::format("ldap failed to connect to {}: {}", target, reason));
    };
    // First attempt: AI_NUMERICHOST forbids any name lookup, so this call cannot block on the
    // network. EAI_NONAME then means that the host is not an address literal, and only that result
    // goes on to the lookup below; other errors are final.
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == 0)
        return AddressList(found, freeaddrinfo);
    if (rc != EAI_NONAME)
        return failure(rc);

    // Earlier lookups that have ended since are freed before a new one is started.
    t_abandoned.reap();
    auto pending = std::make_unique<PendingLookup>();
    pending->host = host;
    pending->service = service;
    pending->hints.ai_socktype = SOCK_STREAM;
    pending->hints.ai_flags = AI_NUMERICSERV;
    // These pointers are taken from the block's own strings, not from the parameters, because the
    // lookup may outlive this call.
    pending->request.ar_name = pending->host.c_str();
    pending->request.ar_service = pending->service.c_str();
    pending->request.ar_request = &pending->hints;
    gaicb* list[] = { &pending->request };
    if (int started = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); started != 0)
        return failure(started);
    gaicb const* wait[] = { &pending->request };
    for (;;) {
        rc = gai_error(&pending->request);
        if (rc != EAI_INPROGRESS)
            break;
        int ms = deadline.poll_ms();
        if (ms == 0) {
            // Only EAI_CANCELED means that the lookup has let go of the block, which is then freed
            // on return. Otherwise it may still be in use, or hold a result, and goes to the list
            // for reap.
            if (gai_cancel(&pending->request) != EAI_CANCELED)
                t_abandoned.list.push_back(std::move(pending));
            return TanvoError(fmt::format("ldap failed to connect to {}: {}", target, system_text(ETIMEDOUT)));
        }
        // 1500 ms becomes 1 s and 500,000,000 ns. Without a deadline ms is -1 and the null pointer
        // below is passed in place of this value.
        timespec limit { ms / 1000, long(ms % 1000) * 1'000'000 };
        gai_suspend(wait, 1, ms < 0 ? nullptr : &limit);
    }
    if (rc != 0)
        return failure(rc);
    // The address list passes to the caller here; the block's destructor frees only its strings.
    return AddressList(pending->request.ar_result, freeaddrinfo);
}

// A connect that waits at most until the deadline; the socket blocks again afterwards.
int connect_one(addrinfo const& address, Deadline const& deadline, int& error)
{
    // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the wait
    // can be bounded by poll.
    int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    int rc = ::connect(fd, address.ai_addr, address.ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        for (;;) {
            pollfd wait { fd, POLLOUT, 0 };
            int ready = ::poll(&wait, 1, deadline.poll_ms());
            // A signal only interrupts the wait; the next round asks the deadline again, so the
            // time already spent still counts.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                error = ready == 0 ? ETIMEDOUT : errno;
                ::close(fd);
                return -1;
            }
            // poll reports only that the attempt has ended, for failures too. SO_ERROR tells how:
            // 0 means connected, anything else is the reason and goes to the caller in error.
            socklen_t length = sizeof error;
            error = 0;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            rc = error == 0 ? 0 : -1;
            break;
        }
    } else if (rc != 0) {
        error = errno;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Requests are sent at once and not held back to be joined with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// OpenSSL writes to the socket with plain write(), so a peer that has gone would raise SIGPIPE
// and end the process. The signal is held back on this thread around TLS calls, and one that
// they raised is taken before the old mask comes back.
class HoldSigpipe {
public:
    HoldSigpipe()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already waiting belongs to someone else, so the destructor must leave
        // it and not take it as one of ours.
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    HoldSigpipe(HoldSigpipe const&) = delete;
    HoldSigpipe& operator=(HoldSigpipe const&) = delete;
    ~HoldSigpipe()
    {
        if (!m_was_pending) {
            timespec none {};
            // With a zero time-out this never waits; it takes pending signals until none is left.
            // Unblocking first would deliver them.
            while (sigtimedwait(&m_set, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_was_pending = false;
};

std::string text_of(std::string_view octets) { return utf8_lossy(octets); }

// Big-endian and without a sign: 01 02 gives 258 and FF gives 255, not -1. No octets give 0.
i128 unsigned_number(std::string_view octets)
{
    unsigned __int128 value = 0;
    for (char c : octets)
        value = value << 8 | uint8_t(c);
    return i128(value);
}

}

// ==== The connection ====

struct LdapClient::Connection {
    int fd = -1;                          // owned unless the TLS stream holds it
    std::optional<net::tls::Stream> tls;

    ~Connection()
    {
        // With TLS the stream closes the socket itself; closing it here too could hit a descriptor
        // that has been reused by then.
        if (!tls && fd >= 0)
            ::close(fd);
    }

    // The octets read, 0 at the end of the stream.
    Result<size_t> read_some(char* buffer, size_t size)
    {
        if (tls) {
            HoldSigpipe hold;
            auto got = tls->read(buffer, size);
            switch (got.status) {
            case net::tls::IoStatus::Ok:
                return got.count;
            case net::tls::IoStatus::End:
            case net::tls::IoStatus::Truncated:
                // Both kinds of end count as 0 octets, which fill reports as an unexpected end of
                // stream.
                return size_t(0);
            default:
                return TanvoError(fmt::format("ldap read failed: {}", got.error));
            }
        }
        for (;;) {
            ssize_t got = ::recv(fd, buffer, size, 0);
            if (got >= 0)
                return size_t(got);
            if (errno != EINTR)
                return TanvoError(fmt::format("ldap read failed: {}", system_text(errno)));
        }
    }

    Result<void> write_all(std::string_view data)
    {
        if (tls) {
            HoldSigpipe hold;
            auto sent = tls->write_all(data);
            // An empty error text is reported as a time-out.
            if (sent.status != net::tls::IoStatus::Ok)
                return TanvoError(fmt::format("ldap write failed: {}", sent.error.empty() ? "timed out" : sent.error));
            return {};
        }
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a lost peer into an EPIPE error, so the plain path needs no
            // HoldSigpipe.
            ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return TanvoError(fmt::format("ldap write failed: {}", system_text(sent < 0 ? errno : EPIPE)));
            // send may take only part of the data; the rest goes out in the next round.
            data.remove_prefix(size_t(sent));
        }
        return {};
    }
};

LdapClient::LdapClient(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Connection
// to destroy it.
LdapClient::LdapClient(LdapClient&&) noexcept = default;
LdapClient& LdapClient::operator=(LdapClient&&) noexcept = default;
LdapClient::~LdapClient() = default;

Result<LdapClient> LdapClient::connect(LdapConfig const& config)
{
    std::string target = fmt::format("{}:{}", config.host, config.port);
    Deadline deadline = Deadline::after(config.timeout_seconds);
    AddressList addresses = TRY(resolve(config.host, config.port, deadline, target));
    // Reported only if the address list is empty; otherwise each failed attempt overwrites it, and
    // the last reason is the one shown.
    int error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo const* address = addresses.get(); address && fd < 0; address = address->ai_next)
        fd = connect_one(*address, deadline, error);
    if (fd < 0)
        return TanvoError(fmt::format("ldap failed to connect to {}: {}", target, system_text(error)));
    // 30 seconds become 30000. A value too large to multiply without wrapping becomes 0.
    uint64_t timeout_ms = config.timeout_seconds > UINT64_MAX / 1000 ? 0 : config.timeout_seconds * 1000;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    net::tls::set_socket_timeouts(fd, timeout_ms, timeout_ms);
    if (config.ssl) {
        net::tls::ClientOptions options;
        options.server_name = config.host;
        options.verify = config.verify_peer ? net::tls::Verify::On : net::tls::Verify::Off;
        options.timeout_ms = timeout_ms;
        // The stream takes the socket over, on failure too.
        connection->fd = -1;
        HoldSigpipe hold;
        auto stream = net::tls::connect(fd, options);
        if (stream.failed()) {
            auto const& failure = stream.failure();
            bool setup = failure.stage == net::tls::Stage::Setup;
            return TanvoError(fmt::format("ldap TLS {} failed: {}", setup ? "setup" : "handshake", failure.text));
        }
        // This is a copy of the number for reference; once tls is set, the destructor leaves
        // closing to the stream.
        connection->fd = stream.value().fd();
        connection->tls.emplace(std::move(stream.value()));
    }
    return LdapClient(std::move(connection));
}

int32_t LdapClient::take_message_id()
{
    // At INT32_MAX the counter stops, as going on would overflow a signed number; later requests
    // then share that id.
    int32_t id = m_next_id;
    if (m_next_id < INT32_MAX)
        ++m_next_id;
    return id;
}

Result<void> LdapClient::send(std::string_view message) { return m_connection->write_all(message); }

// Grows the buffer by what arrives, never by what a length announced.
Result<void> LdapClient::fill(size_t needed)
{
    // The need is counted from m_start, not from the start of the buffer. A read may bring more
    // than was asked for, and the surplus stays for the next message.
    while (m_input.size() - m_start < needed) {
        size_t old = m_input.size();
        m_input.resize(old + READ_CHUNK);
        auto got = m_connection->read_some(m_input.data() + old, READ_CHUNK);
        // Cut back to what arrived before any error is returned; otherwise the zeros from the
        // resize would later be read as reply octets.
        m_input.resize(old + (got.is_error() ? 0 : got.value()));
        if (got.is_error())
            return got.release_error();
        if (got.value() == 0)
            return TanvoError("ldap read failed: unexpected end of stream");
    }
    return {};
}

Result<LdapMessage> LdapClient::read_message()
{
    // Views into m_input from the previous message end here or in fill, which may reallocate.
    // Whatever is kept from a message must be copied before the next call.
    if (m_start == m_input.size()) {
        m_input.clear();
        m_start = 0;
    } else if (m_start > COMPACT_AFTER) {
        m_input.erase(0, m_start);
        m_start = 0;
    }
    TRY(fill(2));
    auto first = uint8_t(m_input[m_start + 1]);
    size_t header = 2;
    size_t length = first;
    // Below 0x80 the octet is the length itself. Otherwise its low seven bits count the length
    // octets that follow: 82 01 2C has count 2, gives 300, and makes the header 4 octets long. A
    // count of 0 is refused along with those over 4.
    if (first >= 0x80) {
        size_t count = first & 0x7F;
        if (count < 1 || count > 4)
            return TanvoError("ldap BER length is unsupported");
        TRY(fill(2 + count));
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = length << 8 | uint8_t(m_input[m_start + 2 + i]);
        header += count;
    }
    // Checked before the body is read, so an announced length over the limit costs no memory.
    if (length > MAX_REPLY_BYTES)
        return TanvoError("ldap reply exceeds maximum size");
    TRY(fill(header + length));
    // The view is taken only after the last fill, because a resize can move the buffer.
    std::string_view whole(m_input.data() + m_start, header + length);
    m_start += header + length;
    return decode_ldap_message(whole);
}

Result<i128> LdapClient::bind(std::string_view name, std::string_view password)
{
    int32_t id = take_message_id();
    std::string request = ber_tag(0x60, ber_integer(3) + ber_octet_string(name) + ber_tag(0x80, std::string(password)));
    TRY(send(ldap_message(id, request)));
    // Other messages are passed over; the loop ends with the bind reply or with an error from
    // reading. A reply whose code could not be read counts as 80.
    for (;;) {
        auto reply = TRY(read_message());
        if (reply.identifier == 0x61)
            return reply.result_code.value_or(80);
    }
}

Result<void> LdapClient::unbind()
{
    // The length is given explicitly because the second octet is zero, and a plain C string would
    // end before it.
    return send(ldap_message(take_message_id(), std::string_view("\x42\x00", 2)));
}

Result<SearchOutcome> LdapClient::search(SearchRequest const& request)
{
    int32_t id = take_message_id();
    FilterParser parser(request.filter);
    // The filter is checked in full before anything is sent, so a bad one leaves the connection
    // usable for the next request.
    std::string filter = TRY(parser.parse_filter());
    // The parser stops after one complete filter; white space may follow it, anything else is
    // refused.
    for (size_t i = parser.position(); i < request.filter.size(); ++i) {
        if (!is_filter_white_space(request.filter[i]))
            return TanvoError("ldap filter has trailing content");
    }
    // No list and an empty list send the same thing, an empty sequence.
    std::string attributes;
    if (request.attributes) {
        for (auto const& name : *request.attributes)
            attributes += ber_octet_string(name);
    }
    // The fields are appended in wire order, so these lines cannot change places. The scope is
    // held to 0 to 2: a 5 is sent as 2.
    std::string body = ber_octet_string(request.base);
    body += std::string_view("\x0A\x01", 2);
    body += char(std::clamp(request.scope, 0, 2));
    body += std::string_view("\x0A\x01\x00\x02\x01\x00\x02\x01\x00\x01\x01", 11);
    body += char(request.types_only ? 0xFF : 0x00);
    body += filter;
    body += ber_tag(0x30, std::move(attributes));
    TRY(send(ldap_message(id, ber_tag(0x63, std::move(body)))));

    SearchOutcome outcome;
    size_t received = 0;
    for (;;) {
        auto reply = TRY(read_message());
        // MAX_REPLY_BYTES bounds one message; this sum bounds the whole search, including replies
        // that the switch ignores.
        received += reply.content.size();
        if (received > MAX_SEARCH_BYTES)
            return TanvoError("ldap search results exceed maximum size");
        switch (reply.identifier) {
        case 0x64:
            // Decoding copies the texts into strings, so entries outlive the buffer. One entry
            // that cannot be decoded fails the whole search.
            outcome.entries.push_back(TRY(decode_ldap_entry(reply.content)));
            break;
        case 0x73:
            for (auto& uri : parse_referrals(reply.content))
                outcome.referrals.push_back(std::move(uri));
            break;
        case 0x65:
            for (auto& uri : reply.referrals)
                outcome.referrals.push_back(std::move(uri));
            // This reply ends the search. Its own referrals come after those that arrived between
            // the entries.
            outcome.result_code = reply.result_code.value_or(80);
            return outcome;
        default:
            break;
        }
    }
}

// ==== Framing and decoding ====

std::string ldap_message(int32_t id, std::string_view protocol_op)
{
    std::string content = ber_integer(id);
    content += protocol_op;
    return ber_tag(0x30, std::move(content));
}

Result<LdapMessage> decode_ldap_message(std::string_view octets)
{
    BerReader outer(octets);
    auto envelope = TRY(outer.read_tlv());
    if (envelope.identifier != 0x30)
        return TanvoError("ldap response was not an LDAPMessage");
    BerReader inner(envelope.content);
    // The first element, the message id, is read only to get past it to the operation.
    TRY(inner.read_tlv());
    auto op = TRY(inner.read_tlv());
    LdapMessage message;
    message.identifier = op.identifier;
    message.content = op.content;
    if (op.identifier != 0x61 && op.identifier != 0x65)
        return message;
    BerReader result(op.content);
    // From here on a broken element is no error: the message is returned with what was read so
    // far, and result_code stays unset if the code itself could not be read.
    auto code = result.read_tlv();
    if (code.is_error())
        return message;
    if (code.value().identifier == 0x0A)
        message.result_code = unsigned_number(code.value().content);
    (void)result.read_tlv();
    (void)result.read_tlv();
    // After the code and two more elements that are passed over, only the one tagged 0xA3 is used,
    // for its referral addresses.
    while (!result.at_end()) {
        auto element = result.read_tlv();
        if (element.is_error())
            break;
        if (element.value().identifier == 0xA3) {
            for (auto& uri : parse_referrals(element.value().content))
                message.referrals.push_back(std::move(uri));
        }
    }
    return message;
}

Result<LdapEntry> decode_ldap_entry(std::string_view content)
{
    BerReader reader(content);
    LdapEntry entry;
    // The name comes first, then a list of attributes, each a description followed by its values.
    // An attribute without values is kept with an empty list. Unlike referrals, any broken element
    // here is an error.
    entry.dn = text_of(TRY(reader.read_tlv()).content);
    BerReader list(TRY(reader.read_tlv()).content);
    while (!list.at_end()) {
        BerReader attribute(TRY(list.read_tlv()).content);
        std::string description = text_of(TRY(attribute.read_tlv()).content);
        BerReader values(TRY(attribute.read_tlv()).content);
        std::vector<std::string> texts;
        while (!values.at_end())
            texts.push_back(text_of(TRY(values.read_tlv()).content));
        entry.attributes.emplace_back(std::move(description), std::move(texts));
    }
    return entry;
}

std::vector<std::string> parse_referrals(std::string_view content)
{
    std::vector<std::string> uris;
    BerReader reader(content);
    while (!reader.at_end()) {
        auto element = reader.read_tlv();
        // Stops at the first broken element and keeps the addresses read before it.
        if (element.is_error())
            break;
        uris.push_back(text_of(element.value().content));
    }
    return uris;
}

}
