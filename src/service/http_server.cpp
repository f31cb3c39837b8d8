// The HTTP listener: one thread, one epoll loop over at most 256 connections. Reads and writes
// never block; a complete request runs its page on this thread, one at a time.
#include "service.h"

#include "service/ascii.h"
#include "service/http_request.h"
#include "service/listen.h"
#include "service/page_sessions.h"
#include "service/settings.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tanvo {

namespace {

using namespace service;

// This is also the fixed number of slots. When all are taken the listener is muted, and further
// clients wait in the kernel's queue until a slot is free.
constexpr size_t MAX_CONNECTIONS = 256;
constexpr size_t READ_CHUNK = 8192;
// Bodies up to this size stay in memory; larger ones go to a private unnamed file.
constexpr size_t BODY_MEMORY_LIMIT = 65536;
// After the reply, unread bytes are read away for at most this long, so that closing with them
// pending does not reset the connection before the client has read its reply.
constexpr uint64_t DRAIN_MS = 2000;
// A second bound beside the time: a client that keeps sending is cut off after 1 MiB.
constexpr size_t DRAIN_BYTES = 1 << 20;

// The steady clock does not follow changes of the system time, so deadlines stay right when the
// wall clock is set.
uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

void log_line(std::string const& line)
{
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A spooled body read back from the start.
// A spooled body read back from the start, in large reads whatever size the reader asks for.
class FileByteReader final : public ByteReader {
public:
    // The descriptor is borrowed; the Connection closes it. Reading starts at the current file
    // position, so run_request rewinds before it creates the reader.
    explicit FileByteReader(int fd) : m_fd(fd) { }
    Result<size_t> read(std::span<char> buffer) override
    {
        // Refills only once everything buffered has been handed out, so a request for 10 bytes
        // with 3 left returns 3. At the end of the file the refill yields 0 bytes, and so does the
        // call.
        if (m_at == m_filled) {
            m_buffer.resize(BODY_MEMORY_LIMIT);
            while (true) {
                ssize_t count = ::read(m_fd, m_buffer.data(), m_buffer.size());
                if (count >= 0) {
                    m_filled = size_t(count);
                    m_at = 0;
                    break;
                }
                if (errno != EINTR)
                    return TanvoError::from_errno(errno);
            }
        }
        size_t count = std::min(buffer.size(), m_filled - m_at);
        std::memcpy(buffer.data(), m_buffer.data() + m_at, count);
        m_at += count;
        return count;
    }

private:
    int m_fd;
    std::string m_buffer;
    size_t m_at = 0;
    size_t m_filled = 0;
};

// Either way the file has no name once this returns, so closing the descriptor is all it takes to
// remove it.
Result<int> open_spool_file(std::string const& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Without O_TMPFILE on this file system: a named file, unlinked before anything is written.
    std::string pattern = folder + "/tanvo-body-XXXXXX";
    // mkostemp writes the chosen name into the pattern, and that is the name unlinked below.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return TanvoError::from_errno(errno);
    ::unlink(pattern.c_str());
    return fd;
}

// The phase tells on_event which handler resumes a connection. A head that is refused, or that
// ends with the peer's side closed, goes from Head straight to Reply.
enum class Phase : uint8_t { Head, Body, Reply, Drain };

// Everything one client needs between two events. It owns the socket and the spool file, so
// destroying it releases both.
struct Connection {
    int fd = -1;
    size_t slot = 0;
    Phase phase = Phase::Head;
    PeerInfo peer;
    ServiceSettings settings;
    uint64_t timeout_ms = 10000;  // 0: no time limit
    uint64_t deadline = 0;
    std::string input;
    HeadScanner scanner;
    std::optional<RequestHead> head;
    uint64_t body_remaining = 0;
    // The whole body while it is small; once a spool file is open, just the bytes still waiting to
    // be written to it.
    std::string body;
    int spool = -1;
    std::string output;
    size_t written = 0;
    size_t drained = 0;
    uint32_t watched = 0;  // the events it is in the epoll set for; 0 while it is not

    // A limit of 0 becomes the largest value, which expire never reaches and wait_timeout treats
    // as no deadline.
    void extend(uint64_t limit_ms) { deadline = limit_ms == 0 ? UINT64_MAX : now_ms() + limit_ms; }

    ~Connection()
    {
        if (spool >= 0)
            ::close(spool);
        if (fd >= 0)
            ::close(fd);
    }
};

// Drives each connection through its phases. A handler goes on until the socket would block, then
// registers with watch and returns. Any handler may end in close, which destroys the Connection,
// so a caller must not touch the reference after such a call without looking at the slot again.
class HttpServer {
public:
    HttpServer(int listener, std::string root, bool local_socket)
        : m_listener(listener)
        , m_root(std::move(root))
        , m_local(local_socket)
    {
    }

    [[noreturn]] void run();

private:
    void watch(Connection&, uint32_t events);
    void accept_all();
    void set_accepting(bool on);
    void on_event(Connection&, uint32_t events);
    void read_head(Connection&);
    void start_body(Connection&, size_t head_length);
    void read_body(Connection&);
    enum class Flush : uint8_t { WhenFull, Now };
    Result<void> keep_body(Connection&, std::string_view bytes, Flush = Flush::WhenFull);
    void run_request(Connection&);
    void reply(Connection&, std::string bytes);
    void write_reply(Connection&);
    void drain(Connection&);
    void fail(Connection&, TanvoError const&);
    void close(Connection&);
    void expire(uint64_t now);
    int wait_timeout(uint64_t now) const;

    int m_listener;
    std::string m_root;
    bool m_local;
    int m_epoll = -1;
    bool m_accepting = true;
    // Nonzero only during the pause after a failed accept; it holds the time at which expire ends
    // that pause.
    uint64_t m_accept_resume = 0;
    std::vector<std::unique_ptr<Connection>> m_slots = std::vector<std::unique_ptr<Connection>>(MAX_CONNECTIONS);
    size_t m_open = 0;
};

// A connection joins the epoll set only once it has to wait: one answered from its first
// read never does.
void HttpServer::watch(Connection& connection, uint32_t events)
{
    // Calling this with unchanged events costs no system call, so handlers can do it each time
    // they would block.
    if (connection.watched == events)
        return;
    epoll_event event {};
    event.events = events;
    // Key 0 belongs to the listener, so slots are shifted by one: slot 0 has key 1, and run
    // subtracts the one again.
    event.data.u64 = uint64_t(connection.slot) + 1;
    ::epoll_ctl(m_epoll, connection.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd, &event);
    connection.watched = events;
}

void HttpServer::set_accepting(bool on)
{
    if (on == m_accepting)
        return;
    m_accepting = on;
    epoll_event event {};
    event.events = on ? uint32_t(EPOLLIN) : 0u;
    event.data.u64 = 0;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
}

// Gives the numeric address and port for IPv4 and IPv6. For other families, such as a Unix socket,
// both stay empty.
PeerInfo peer_of(sockaddr_storage const& address, bool local)
{
    PeerInfo peer;
    peer.local_socket = local;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        peer.address = text;
        peer.port = std::to_string(ntohs(v4.sin_port));
    } else if (address.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        peer.address = text;
        peer.port = std::to_string(ntohs(v6.sin6_port));
    }
    return peer;
}

void HttpServer::accept_all()
{
    while (m_open < MAX_CONNECTIONS) {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // An aborted connection concerns that client alone, so the next one in the queue is
            // tried.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors and the like: say so, and try again a little later.
            log_line(fmt::format("accept failed: {}", std::strerror(errno)));
            // The listener would go on reporting readiness, and the loop would spin on the same
            // error. Muting it for 100 ms prevents that.
            set_accepting(false);
            m_accept_resume = now_ms() + 100;
            return;
        }
        // The search always finds a free slot: m_open counts the filled ones, and the loop
        // condition keeps it below the size of the table.
        size_t slot = 0;
        while (m_slots[slot])
            ++slot;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->slot = slot;
        connection->peer = peer_of(address, m_local);
        // Read anew for each connection, which then keeps these settings for its whole life.
        connection->settings = read_service_settings();
        connection->timeout_ms = env_usize("TANVO_HTTP_TIMEOUT_MS", 10000);
        connection->extend(connection->timeout_ms);
        Connection& accepted = *connection;
        // Must be stored before read_head runs, since that call may answer and close the
        // connection, and close finds it through its slot.
        m_slots[slot] = std::move(connection);
        ++m_open;
        // The listener defers accepting until the first bytes are in, so they can be read now
        // without another round through epoll.
        read_head(accepted);
    }
    // Reached only with all slots taken. close turns accepting on again when one is freed.
    set_accepting(false);
}

void HttpServer::close(Connection& connection)
{
    // Closing the descriptor takes it out of the epoll set.
    m_slots[connection.slot].reset();
    --m_open;
    // During the pause after a failed accept a freed slot does not end the wait; expire does that.
    if (m_accept_resume == 0)
        set_accepting(true);
}

// For failures on which no reply can or should be sent any more: the error is logged and the
// connection dropped.
void HttpServer::fail(Connection& connection, TanvoError const& error)
{
    log_request_failure(error);
    close(connection);
}

// Takes over from any earlier phase and starts a fresh time limit. The first write is tried at
// once, so a short reply usually needs no round through epoll.
void HttpServer::reply(Connection& connection, std::string bytes)
{
    connection.output = std::move(bytes);
    connection.written = 0;
    connection.phase = Phase::Reply;
    connection.extend(connection.timeout_ms);
    // Whatever the request still had to send is no longer wanted.
    if (connection.spool >= 0) {
        ::close(connection.spool);
        connection.spool = -1;
    }
    // Assigning a fresh string gives the memory back while a slow client takes its reply; clear()
    // could keep it allocated.
    connection.body = std::string();
    write_reply(connection);
}

// Runs on accept and again on each readable event. It does not extend the deadline, so the whole
// head must arrive within the limit set on accept, however many pieces it comes in.
void HttpServer::read_head(Connection& connection)
{
    auto& input = connection.input;
    while (true) {
        size_t used = input.size();
        input.resize(used + READ_CHUNK);
        ssize_t count = ::recv(connection.fd, input.data() + used, READ_CHUNK, 0);
        // The string was grown to make room, so it is cut back to what arrived; a failed call
        // counts as 0 bytes.
        input.resize(used + size_t(std::max<ssize_t>(count, 0)));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return watch(connection, EPOLLIN | EPOLLRDHUP);
            return fail(connection, TanvoError::from_errno(errno));
        }
        // This includes a peer that closes without sending anything: check_head then sees an empty
        // head and answers 400.
        if (count == 0) {
            // The peer is done sending: all it sent is the head, without a body.
            auto checked = check_head(input, m_root, connection.settings, HeadEnd::EndOfData);
            if (auto* answer = std::get_if<std::string>(&checked))
                return reply(connection, std::move(*answer));
            connection.head = std::move(std::get<RequestHead>(checked));
            connection.input.clear();
            return run_request(connection);
        }
        if (auto end = connection.scanner.scan(input)) {
            auto checked = check_head(std::string_view(input).substr(0, *end), m_root, connection.settings);
            if (auto* answer = std::get_if<std::string>(&checked))
                return reply(connection, std::move(*answer));
            connection.head = std::move(std::get<RequestHead>(checked));
            return start_body(connection, *end);
        }
        // Only a head still without its terminator gets here; a complete one has its exact length
        // checked by check_head.
        if (input.size() > connection.settings.max_header_bytes)
            return reply(connection, plain_reply(431, "request headers exceed configured limit"));
    }
}

void HttpServer::start_body(Connection& connection, size_t head_length)
{
    uint64_t length = connection.head->body_length;
    std::string_view received = std::string_view(connection.input).substr(head_length);
    // With a head of 200 bytes, 500 bytes of input and a declared length of 1000, this keeps 300
    // and leaves 700 to read. Input beyond the declared length is dropped.
    received = received.substr(0, size_t(std::min<uint64_t>(received.size(), length)));
    connection.body_remaining = length - received.size();
    connection.phase = Phase::Body;
    connection.extend(connection.timeout_ms);
    auto kept = keep_body(connection, received);
    // The received bytes are a view into this string, so it may be released only after keep_body
    // has copied them.
    connection.input = std::string();
    if (kept.is_error())
        return fail(connection, kept.error());
    if (connection.body_remaining == 0)
        return run_request(connection);
    // A client that waits to hear the head was accepted (curl does for large uploads) hears it
    // now instead of after its own time-out. Nothing else has been written, so it fits.
    auto expect = connection.head->headers.find("expect");
    if (expect != connection.head->headers.end() && ascii_iequal(expect->second, "100-continue")) {
        constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(connection.fd, CONTINUE.data(), CONTINUE.size(), MSG_NOSIGNAL) != ssize_t(CONTINUE.size()))
            return fail(connection, TanvoError::from_errno(errno ? errno : EAGAIN));
    }
    read_body(connection);
}

// Example: 60000 bytes held and 10000 added exceed 65536, so the file is opened and all 70000 are
// written. A following 20000 wait in memory until 65536 have gathered or Flush::Now comes. A body
// of exactly 65536 bytes needs no file.
Result<void> HttpServer::keep_body(Connection& connection, std::string_view bytes, Flush flush)
{
    connection.body.append(bytes);
    if (connection.spool < 0 && connection.body.size() <= BODY_MEMORY_LIMIT)
        return {};
    // Past the limit the memory holds only what waits to be written, in pieces of that size.
    if (flush == Flush::WhenFull && connection.body.size() < BODY_MEMORY_LIMIT)
        return {};
    if (connection.spool < 0)
        connection.spool = TRY(open_spool_file(connection.settings.uploads.system_temp));
    std::string_view rest = connection.body;
    // A write may take only part of the bytes, so the loop goes on with the rest.
    while (!rest.empty()) {
        ssize_t count = ::write(connection.spool, rest.data(), rest.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return TanvoError::from_errno(errno);
        rest.remove_prefix(size_t(count));
    }
    connection.body.clear();
    return {};
}

// Called directly by start_body and again on each event while the body is incomplete;
// body_remaining carries the progress from one call to the next.
void HttpServer::read_body(Connection& connection)
{
    char chunk[65536];
    while (connection.body_remaining > 0) {
        // Never asks for more than the body still lacks. Anything the client sends after it stays
        // in the socket for write_reply to notice.
        size_t want = size_t(std::min<uint64_t>(sizeof chunk, connection.body_remaining));
        ssize_t count = ::recv(connection.fd, chunk, want, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return watch(connection, EPOLLIN | EPOLLRDHUP);
            return fail(connection, TanvoError::from_errno(errno));
        }
        if (count == 0) {
            // The body ends where the peer stopped; the form readers judge what arrived.
            connection.body_remaining = 0;
            break;
        }
        connection.body_remaining -= uint64_t(count);
        // Each piece renews the time limit, so for a body it bounds the silence between pieces and
        // not the whole upload.
        connection.extend(connection.timeout_ms);
        auto kept = keep_body(connection, std::string_view(chunk, size_t(count)));
        if (kept.is_error())
            return fail(connection, kept.error());
    }
    run_request(connection);
}

// Holds the thread until the page is done. The head is moved from here, so the connection must not
// run a second request.
void HttpServer::run_request(Connection& connection)
{
    std::string answer;
    if (connection.spool >= 0) {
        // Fewer than 65536 bytes may still wait in memory. They must reach the file before it is
        // rewound, or the reader would miss the end of the body.
        auto flushed = keep_body(connection, {}, Flush::Now);
        if (flushed.is_error())
            return fail(connection, flushed.error());
        ::lseek(connection.spool, 0, SEEK_SET);
        FileByteReader body(connection.spool);
        answer = answer_request(std::move(*connection.head), body, connection.peer, m_root, connection.settings);
    } else {
        MemoryByteReader body(connection.body);
        answer = answer_request(std::move(*connection.head), body, connection.peer, m_root, connection.settings);
    }
    // Both readers are out of scope by now, which matters because reply closes the spool file and
    // releases the body they read from.
    reply(connection, std::move(answer));
}

// Sends from where the last call stopped, so a reply larger than the socket's buffer takes several
// calls, each started by EPOLLOUT.
void HttpServer::write_reply(Connection& connection)
{
    while (connection.written < connection.output.size()) {
        ssize_t count = ::send(connection.fd, connection.output.data() + connection.written,
            connection.output.size() - connection.written, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return watch(connection, EPOLLOUT);
            return fail(connection, TanvoError::from_errno(errno));
        }
        connection.written += size_t(count);
        connection.extend(connection.timeout_ms);
    }
    // With nothing unread the connection can close at once. Otherwise, as after a 413 with the
    // body still coming in, only the sending side is shut and the rest is read away.
    int pending = 0;
    if (::ioctl(connection.fd, FIONREAD, &pending) == 0 && pending == 0)
        return close(connection);
    ::shutdown(connection.fd, SHUT_WR);
    connection.output = std::string();
    connection.phase = Phase::Drain;
    // A limit of 500 ms stays 500 and one of 10000 becomes 2000. No limit also becomes 2000, so
    // draining always ends.
    connection.extend(connection.timeout_ms == 0 ? DRAIN_MS : std::min(DRAIN_MS, connection.timeout_ms));
    // Must come before drain: that call may destroy the connection, and when it would block it
    // simply returns, relying on this registration.
    watch(connection, EPOLLIN | EPOLLRDHUP);
    drain(connection);
}

void HttpServer::drain(Connection& connection)
{
    char chunk[16384];
    while (true) {
        ssize_t count = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        connection.drained += size_t(std::max<ssize_t>(count, 0));
        // The end of the peer's data, a read error and too many bytes all end in a plain close.
        // The reply is already sent, so nothing is logged.
        if (count <= 0 || connection.drained > DRAIN_BYTES)
            return close(connection);
    }
}

// Head and Body ignore the event bits, because their recv calls report an end or an error
// themselves.
void HttpServer::on_event(Connection& connection, uint32_t events)
{
    switch (connection.phase) {
    case Phase::Head:
        return read_head(connection);
    case Phase::Body:
        return read_body(connection);
    case Phase::Reply:
        if (events & (EPOLLERR | EPOLLHUP)) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            // When the socket holds no error of its own, the hang-up is reported as a broken pipe.
            return fail(connection, TanvoError::from_errno(error ? error : EPIPE));
        }
        return write_reply(connection);
    case Phase::Drain:
        return drain(connection);
    }
}

// Runs after every batch of events. The table never changes size, so the slot reference stays
// valid even when the connection in it is destroyed.
void HttpServer::expire(uint64_t now)
{
    for (auto& slot : m_slots) {
        if (!slot || slot->deadline > now)
            continue;
        Phase phase = slot->phase;
        if (phase == Phase::Head || phase == Phase::Body) {
            // Bytes may have come in while a page held the thread: they count before the clock.
            on_event(*slot, EPOLLIN);
            // The read may have closed the connection, moved it to another phase or renewed its
            // deadline. Only one that is still late in the same phase gets the 408.
            if (!slot || slot->phase != phase || slot->deadline > now)
                continue;
            reply(*slot, plain_reply(408, "request timed out"));
        } else {
            // A reply that is stuck or a drain that has run out of time is ended without another
            // message.
            close(*slot);
        }
    }
    if (m_accept_resume && now >= m_accept_resume) {
        m_accept_resume = 0;
        // Slots may have filled up before the pause ended, so accepting returns only if one is
        // free.
        set_accepting(m_open < MAX_CONNECTIONS);
    }
}

int HttpServer::wait_timeout(uint64_t now) const
{
    uint64_t next = m_accept_resume ? m_accept_resume : UINT64_MAX;
    for (auto const& slot : m_slots)
        if (slot)
            next = std::min(next, slot->deadline);
    // Nothing has a deadline, so epoll_wait may block until an event comes.
    if (next == UINT64_MAX)
        return -1;
    // The cap of a minute keeps the value within an int; waking early does no harm, as the loop
    // just works out the wait again.
    return next <= now ? 0 : int(std::min<uint64_t>(next - now, 60000));
}

void HttpServer::run()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event);
    epoll_event events[64];
    while (true) {
        // An interrupted wait returns -1, so the event loop below is skipped and only the
        // deadlines are looked at.
        int count = ::epoll_wait(m_epoll, events, 64, wait_timeout(now_ms()));
        for (int i = 0; i < count; ++i) {
            uint64_t key = events[i].data.u64;
            if (key == 0) {
                accept_all();
                continue;
            }
            // An earlier event in the same batch may have emptied this slot, in which case the
            // event is dropped.
            if (auto& slot = m_slots[size_t(key - 1)])
                on_event(*slot, events[i].events);
        }
        expire(now_ms());
    }
}

// The listener is already open when the banner is printed and flushed, so whoever waits for that
// line can connect right away.
[[noreturn]] void serve_forever(int listener, std::string_view docroot, bool local_socket, std::string banner)
{
    // A client that goes away mid-reply must not end the process; send() says so instead.
    std::signal(SIGPIPE, SIG_IGN);
    prepare_page_sessions();
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    HttpServer server(listener, std::string(docroot), local_socket);
    server.run();
}

}

// Returns only when listening fails, because serve_forever does not come back.
Result<void> serve_tcp(std::string_view addr, std::string_view docroot)
{
    int listener = TRY(listen_tcp(addr));
    serve_forever(listener, docroot, false, fmt::format("Tanvo 0.1 listening on http://{}\n", addr));
}

// The true flag marks each peer as coming from a local socket, which derive_request_facts receives
// along with the headers.
Result<void> serve_unix(std::string_view socket_path, std::string_view docroot)
{
    int fd = TRY(listen_unix(socket_path));
    serve_forever(fd, docroot, true, fmt::format("Tanvo 0.1 listening on unix:{}\n", socket_path));
}

}
