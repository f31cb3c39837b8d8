// One FastCGI connection: records in, requests kept by id, management queries answered, and
// each complete request's CGI response written back as STDOUT records and END_REQUEST. The
// worker pool whose slots bound how many connections are served at once lives here too.
#pragma once

#include "error.h"
#include "service.h"
#include "service/byte_reader.h"
#include "service/fastcgi_records.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tanvo::service {

using FastCgiOptions = FastCgiServiceConfig;

// Readable and writable. A write hands over every piece or fails; the pieces of one reply
// go out together (one writev on a socket).
class FastCgiStream : public ByteReader {
public:
    virtual Result<void> write_pieces(std::span<std::string_view const> pieces) = 0;
};

// Input from memory, output collected: tests and the fuzz target.
class MemoryFastCgiStream final : public FastCgiStream {
public:
    explicit MemoryFastCgiStream(std::string_view input) : m_input(input) { }
    Result<size_t> read(std::span<char> buffer) override { return m_input.read(buffer); }
    Result<void> write_pieces(std::span<std::string_view const> pieces) override;
    std::string const& output() const { return m_output; }

private:
    MemoryByteReader m_input;
    std::string m_output;
};

class FastCgiPoolPermit;

// Slots for the connections served at once. C++ locks do not poison: a worker that fails
// still gives its slot back through its permit.
class FastCgiProcessPool {
public:
    explicit FastCgiProcessPool(size_t maximum) : m_maximum(maximum < 1 ? 1 : maximum) { }
    // Waits for a free slot, then takes it.
    static FastCgiPoolPermit acquire(std::shared_ptr<FastCgiProcessPool> const&);
    // Active count and maximum, read together.
    std::pair<size_t, size_t> counts() const;
    size_t maximum() const { return m_maximum; }

private:
    friend class FastCgiPoolPermit;
    void release();

    mutable std::mutex m_lock;
    std::condition_variable m_freed;
    size_t m_active = 0;
    size_t const m_maximum;
};

// One taken slot, given back when dropped.
class FastCgiPoolPermit {
public:
    FastCgiPoolPermit(FastCgiPoolPermit&&) noexcept = default;
    FastCgiPoolPermit& operator=(FastCgiPoolPermit&&) = delete;
    FastCgiPoolPermit(FastCgiPoolPermit const&) = delete;
    ~FastCgiPoolPermit();

private:
    friend class FastCgiProcessPool;
    explicit FastCgiPoolPermit(std::shared_ptr<FastCgiProcessPool> pool) : m_pool(std::move(pool)) { }

    std::shared_ptr<FastCgiProcessPool> m_pool;
};

// Serves one connection until it ends. Success for an orderly end (the peer closed between
// records, a request without keep-conn was answered, or max_requests were completed); an
// error when it broke off, after which nothing more is written. Without a pool the active
// count reads as 1.
Result<void> handle_fastcgi_connection_with_config(FastCgiStream&, FastCgiOptions const&,
    FastCgiProcessPool const* pool, RecordPacer* pacer = nullptr);

}
