// The FastCGI listener: worker threads that each accept and serve one connection at a time, as
// many at once as the pool has slots.
#include "service.h"

#include "config.h"
#include "service/fastcgi_connection.h"
#include "service/listen.h"
#include "service/page_sessions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tanvo {

namespace {

using namespace service;

// A peer that sends nothing between records is dropped after this long, and so is one that
// starts a record and never finishes it.
constexpr int IDLE_MS = 60000;
constexpr int RECORD_MS = 30000;

void log_line(std::string const& line)
{
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

using Clock = std::chrono::steady_clock;

// What a TCP listener has set for the sockets it accepts: Linux copies both options to each.
struct Inherited {
    bool tcp_no_delay = false;
    int64_t receive_timeout_ms = 0;
};

Inherited prepare_listener(int listener)
{
    Inherited inherited;
    int on = 1;
    if (::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return inherited;
    inherited.tcp_no_delay = true;
    timeval wait { time_t(IDLE_MS / 1000), suseconds_t(IDLE_MS % 1000 * 1000) };
    if (::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0)
        inherited.receive_timeout_ms = IDLE_MS;
    return inherited;
}

class SocketStream final : public FastCgiStream, public RecordPacer {
public:
    SocketStream(int fd, Inherited const& inherited)
        : m_fd(fd)
        , m_tcp(inherited.tcp_no_delay)
        , m_timeout_ms(inherited.receive_timeout_ms)
    {
        if (!m_tcp) {
            int on = 1;
            m_tcp = ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
        }
    }

    void waiting_for_record() override
    {
        m_deadline = Clock::now() + std::chrono::milliseconds(IDLE_MS);
        m_inside_record = false;
    }
    void record_started() override
    {
        m_deadline = Clock::now() + std::chrono::milliseconds(RECORD_MS);
        m_inside_record = true;
    }
    void requests_open(bool open) override { m_inside_request = open; }

    Result<size_t> read(std::span<char> buffer) override
    {
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
            if (left <= 0)
                return TanvoError("FastCGI connection timed out");
            // The socket's own receive timeout bounds the wait, so that a read is one call and
            // not a poll and a read. It is set again only when it would outlast the deadline;
            // one that ends early just comes round again.
            if (m_timeout_ms == 0 || m_timeout_ms > left + TIMEOUT_SLACK_MS) {
                timeval wait { time_t(left / 1000), suseconds_t(left % 1000 * 1000) };
                if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
                    return TanvoError::from_errno(errno);
                m_timeout_ms = left;
            }
            // A web server that writes a request in parts under Nagle holds its next small
            // part until our acknowledgement, which the kernel delays up to 40 ms once our
            // replies have made the connection look interactive (every reply does, so the
            // switch does not last). Asking for a quick one acknowledges what arrived at once;
            // only a wait inside a request can be such a stall, not the wait for the next one.
            if (m_tcp && (m_inside_record || m_inside_request)) {
                int on = 1;
                ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            }
            ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got < 0)
                return TanvoError::from_errno(errno);
            return size_t(got);
        }
    }

    Result<void> write_pieces(std::span<std::string_view const> pieces) override
    {
        std::vector<iovec> vectors;
        vectors.reserve(pieces.size());
        for (auto piece : pieces)
            if (!piece.empty())
                vectors.push_back({ const_cast<char*>(piece.data()), piece.size() });
        size_t at = 0;
        while (at < vectors.size()) {
            msghdr message {};
            message.msg_iov = vectors.data() + at;
            message.msg_iovlen = std::min<size_t>(vectors.size() - at, IOV_MAX);
            ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0)
                return TanvoError::from_errno(errno);
            auto left = size_t(sent);
            while (left > 0 && left >= vectors[at].iov_len)
                left -= vectors[at++].iov_len;
            if (left > 0) {
                vectors[at].iov_base = static_cast<char*>(vectors[at].iov_base) + left;
                vectors[at].iov_len -= left;
            }
        }
        return {};
    }

private:
    // How far past its deadline a wait may end: the idle deadline moves a little on every
    // request, and setting the timeout again for that would cost a call a request.
    static constexpr int64_t TIMEOUT_SLACK_MS = 100;

    int m_fd;
    bool m_tcp = false;
    bool m_inside_record = false;
    bool m_inside_request = false;
    int64_t m_timeout_ms = 0;
    Clock::time_point m_deadline = Clock::now() + std::chrono::milliseconds(IDLE_MS);
};

// Worker threads outlive their connections: a thread costs a clone, a fresh stack and its
// release (madvise and a TLB flush on every CPU), and its interpreter states start cold, which
// together cost ten times a plain page. A web server that opens a connection per request, or
// more connections than it keeps, would pay that on every request. Each worker accepts its own
// connections, so none is handed from thread to thread (a hand-off cost a lock, a wake-up and
// a reply wake-up, six futex calls, per connection). Threads start as connections need them:
// the last worker to leave accept() starts another while there are fewer than the pool's
// slots, so one is always accepting until all are busy, and then connections wait in the
// kernel's queue.
class WorkerCrew {
public:
    WorkerCrew(int listener, FastCgiOptions options, std::shared_ptr<FastCgiProcessPool> pool)
        : m_listener(listener)
        , m_inherited(prepare_listener(listener))
        , m_options(std::move(options))
        , m_pool(std::move(pool))
    {
    }

    Result<void> start_first() { return start_thread(); }

    [[noreturn]] void serve()
    {
        while (true) {
            int fd = accept_next();
            // A worker holds at most one slot and there are never more workers than slots, so
            // this does not wait; the active count is then the connections being served.
            auto permit = FastCgiProcessPool::acquire(m_pool);
            {
                SocketStream stream(fd, m_inherited);
                auto served = handle_fastcgi_connection_with_config(stream, m_options, m_pool.get(), &stream);
                if (served.is_error())
                    log_line("fastcgi request failed: " + served.error().text());
            }
            // The slot is free again before the socket closes.
            { auto released = std::move(permit); }
            ::close(fd);
        }
    }

private:
    static void* run(void* argument)
    {
        // The kernel keeps 15 characters of a thread's name.
        ::pthread_setname_np(::pthread_self(), "tanvo-fpm-worke");
        static_cast<WorkerCrew*>(argument)->serve();
        return nullptr;
    }

    int accept_next()
    {
        m_accepting.fetch_add(1);
        int fd = -1;
        while (fd < 0) {
            fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                break;
            int error_number = errno;
            if (error_number == EINTR)
                continue;
            log_line("fastcgi accept failed: " + TanvoError::from_errno(error_number).text());
            // Out of descriptors: give the other workers a moment to close theirs.
            if (error_number == EMFILE || error_number == ENFILE)
                ::usleep(100000);
        }
        if (m_accepting.fetch_sub(1) == 1 && reserve_thread()) {
            auto started = start_thread();
            m_threads.fetch_sub(1);
            if (started.is_error())
                log_line("fastcgi worker spawn failed: " + started.error().text());
        }
        return fd;
    }

    // Counts a thread about to start, when there is room for one.
    bool reserve_thread()
    {
        size_t threads = m_threads.load();
        while (threads < m_pool->maximum())
            if (m_threads.compare_exchange_weak(threads, threads + 1))
                return true;
        return false;
    }

    // The caller has counted the thread; success counts it once more, for its lifetime.
    Result<void> start_thread()
    {
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        size_t stack = std::max<uint64_t>(m_options.worker_stack_bytes, MIN_WORKER_STACK_BYTES);
        ::pthread_attr_setstacksize(&attributes, stack);
        pthread_t thread;
        int status = ::pthread_create(&thread, &attributes, run, this);
        ::pthread_attr_destroy(&attributes);
        if (status != 0)
            return TanvoError::from_errno(status);
        m_threads.fetch_add(1);
        return {};
    }

    int const m_listener;
    Inherited const m_inherited;
    FastCgiOptions const m_options;
    std::shared_ptr<FastCgiProcessPool> const m_pool;
    std::atomic<size_t> m_accepting = 0;
    std::atomic<size_t> m_threads = 0;
};

[[noreturn]] void serve_forever(int listener, FastCgiOptions const& options, std::string const& where)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Workers wait in accept(); their sockets block with their own timeouts.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    prepare_page_sessions();
    auto pool = std::make_shared<FastCgiProcessPool>(size_t(std::max<uint64_t>(options.max_children, 1)));
    std::string banner = fmt::format("Tanvo 0.1 FastCGI listening on {} (max_children={}, multiplex={})\n", where,
        pool->maximum(), options.multiplex ? "on" : "off");
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    // Lives as long as the process: its threads never end.
    auto* crew = new WorkerCrew(listener, options, pool);
    auto started = crew->start_first();
    if (started.is_error()) {
        log_line("fastcgi worker spawn failed: " + started.error().text());
        // With no thread to start, this one serves.
        crew->serve();
    }
    while (true)
        ::pause();
}

}

Result<void> serve_fastcgi_tcp_with_config(std::string_view addr, FastCgiServiceConfig const& options)
{
    int listener = TRY(listen_tcp(addr));
    serve_forever(listener, options, std::string(addr));
}

Result<void> serve_fastcgi_unix_with_config(std::string_view socket_path, FastCgiServiceConfig const& options)
{
    int listener = TRY(listen_unix(socket_path));
    serve_forever(listener, options, "unix:" + std::string(socket_path));
}

}
