// The FastCGI listener: one acceptor (the caller's thread) and worker threads that each serve
// one connection at a time, as many at once as the pool has slots.
#include "service.h"

#include "config.h"
#include "service/fastcgi_connection.h"
#include "service/listen.h"
#include "service/page_sessions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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

class SocketStream final : public FastCgiStream, public RecordPacer {
public:
    explicit SocketStream(int fd) : m_fd(fd)
    {
        int on = 1;
        m_tcp = ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }

    void waiting_for_record() override { m_deadline = Clock::now() + std::chrono::milliseconds(IDLE_MS); }
    void record_started() override { m_deadline = Clock::now() + std::chrono::milliseconds(RECORD_MS); }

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
            // A web server that writes a request in parts under Nagle holds its last small
            // part until our acknowledgement, which the kernel would delay up to 40 ms.
            if (m_tcp) {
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
    int64_t m_timeout_ms = 0;
    Clock::time_point m_deadline = Clock::now() + std::chrono::milliseconds(IDLE_MS);
};

struct WorkerJob {
    int fd = -1;
    FastCgiPoolPermit permit;

    WorkerJob(int descriptor, FastCgiPoolPermit held) : fd(descriptor), permit(std::move(held)) { }
    WorkerJob(WorkerJob&& other) noexcept : fd(std::exchange(other.fd, -1)), permit(std::move(other.permit)) { }
    WorkerJob& operator=(WorkerJob&&) = delete;
    ~WorkerJob()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Worker threads outlive their connections: a thread costs a clone, a fresh stack and its
// release (madvise and a TLB flush on every CPU), and its interpreter states start cold, which
// together cost ten times a plain page. A web server that opens a connection per request, or
// more connections than it keeps, would pay that on every request. The threads are started as
// connections need them, never more than the pool's slots, and then wait for the next one.
class WorkerCrew {
public:
    WorkerCrew(FastCgiOptions options, std::shared_ptr<FastCgiProcessPool> pool)
        : m_options(std::move(options))
        , m_pool(std::move(pool))
    {
    }

    void hand_over(WorkerJob job)
    {
        std::unique_lock lock(m_lock);
        m_jobs.push_back(std::move(job));
        if (m_waiting >= m_jobs.size()) {
            lock.unlock();
            m_ready.notify_one();
            return;
        }
        lock.unlock();
        auto started = start_thread();
        if (started.is_error()) {
            log_line("fastcgi worker spawn failed: " + started.error().text());
            // With no thread at all the connection would wait for ever: drop it instead.
            lock.lock();
            if (m_threads == 0 && !m_jobs.empty()) {
                auto dropped = std::move(m_jobs.back());
                m_jobs.pop_back();
                lock.unlock();
            }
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

    [[noreturn]] void serve()
    {
        while (true) {
            WorkerJob job = next_job();
            SocketStream stream(job.fd);
            auto served = handle_fastcgi_connection_with_config(stream, m_options, m_pool.get(), &stream);
            if (served.is_error())
                log_line("fastcgi request failed: " + served.error().text());
            // The slot is free again before the socket closes.
            { auto permit = std::move(job.permit); }
        }
    }

    WorkerJob next_job()
    {
        std::unique_lock lock(m_lock);
        ++m_waiting;
        m_ready.wait(lock, [&] { return !m_jobs.empty(); });
        --m_waiting;
        WorkerJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        return job;
    }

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
        std::lock_guard lock(m_lock);
        ++m_threads;
        return {};
    }

    FastCgiOptions const m_options;
    std::shared_ptr<FastCgiProcessPool> const m_pool;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<WorkerJob> m_jobs;
    size_t m_waiting = 0;
    size_t m_threads = 0;
};

[[noreturn]] void serve_forever(int listener, FastCgiOptions const& options, std::string const& where)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The acceptor waits in accept(); the workers' sockets block with their own timeouts.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    prepare_page_sessions();
    auto pool = std::make_shared<FastCgiProcessPool>(size_t(std::max<uint64_t>(options.max_children, 1)));
    std::string banner = fmt::format("Tanvo 0.1 FastCGI listening on {} (max_children={}, multiplex={})\n", where,
        pool->maximum(), options.multiplex ? "on" : "off");
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    // Lives as long as the process: its threads never end.
    auto* crew = new WorkerCrew(options, pool);
    while (true) {
        // A slot first: while all are busy, new connections wait in the kernel's queue.
        auto permit = FastCgiProcessPool::acquire(pool);
        int fd = -1;
        while (fd < 0) {
            fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                break;
            int error_number = errno;
            if (error_number == EINTR)
                continue;
            log_line("fastcgi accept failed: " + TanvoError::from_errno(error_number).text());
            // Out of descriptors: give the workers a moment to close theirs.
            if (error_number == EMFILE || error_number == ENFILE)
                ::usleep(100000);
        }
        crew->hand_over(WorkerJob(fd, std::move(permit)));
    }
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
