// The per-connection record engine and the pool's slots.
#include "service/fastcgi_connection.h"

#include "service/fastcgi_request.h"
#include "service/settings.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tanvo::service {

namespace {

// Serves a FastCGI connection by reading one record at a time and passing it to dispatch, which
// picks the handler by record type. Each request's state gathers in m_open under its id until an
// empty record has closed both its parameters and its body; then respond takes the state out and
// the whole reply goes out in one write. Handlers return After to tell the loop whether to read
// on, while an error passed up by TRY ends the connection. The pool at the end is separate: a
// count under a mutex, whose slots are given back by permits.
char const ZEROS[8] = {};

// An error code serves as HTTP status only within 100 to 599: 404 is kept, while 700 or no code at
// all gives the fallback.
uint16_t status_of(TanvoError const& error, uint16_t fallback)
{
    auto code = error.code();
    return code && *code >= 100 && *code <= 599 ? uint16_t(*code) : fallback;
}

// Writes into memory the caller has already sized, so FASTCGI_HEADER_BYTES must be free at that
// place. Id and length go high byte first: a length of 300 becomes the bytes 1 and 44.
void put_header(char* at, FastCgiType type, uint16_t id, size_t length, size_t padding)
{
    at[0] = char(1);
    at[1] = char(type);
    at[2] = char(id >> 8);
    at[3] = char(id & 0xff);
    at[4] = char(length >> 8);
    at[5] = char(length & 0xff);
    at[6] = char(padding);
    at[7] = char(0);
}

enum class After : uint8_t { GoOn, End };

// Keeps references to the stream and the options, so both must outlive it. The settings are read
// once at construction, so the size limits stay the same for the whole connection.
class Connection {
public:
    Connection(FastCgiStream& stream, FastCgiOptions const& options, FastCgiProcessPool const* pool)
        : m_stream(stream)
        , m_options(options)
        , m_pool(pool)
        , m_settings(read_service_settings())
    {
    }

    Result<After> dispatch(FastCgiRecord const&);
    bool has_open_requests() const { return !m_open.empty(); }

private:
    Result<After> begin(uint16_t id, std::string_view content);
    Result<After> params(uint16_t id, std::string_view content);
    Result<After> body(uint16_t id, std::string_view content);
    Result<After> abort(uint16_t id);
    Result<void> values(std::string_view content);
    Result<After> respond(uint16_t id);
    Result<After> send_reply(uint16_t id, std::string const& reply, bool keep_conn);
    Result<void> refuse(uint16_t id, std::string_view message, uint32_t app_status, uint8_t protocol_status);
    After finish(bool keep_conn);
    Result<void> send(std::string const& bytes)
    {
        std::string_view piece = bytes;
        return m_stream.write_pieces(std::span<std::string_view const>(&piece, 1));
    }

    FastCgiStream& m_stream;
    FastCgiOptions const& m_options;
    FastCgiProcessPool const* m_pool;
    ServiceSettings m_settings;
    // An entry lives from its begin record until it is answered, aborted or refused for size.
    // Parameter, body and abort records whose id has no entry are ignored.
    std::map<uint16_t, FastCgiRequestState> m_open;
    // Counts requests that went through finish with keep-conn set, including aborted ones and
    // those refused for size.
    uint64_t m_completed = 0;
};

Result<After> Connection::dispatch(FastCgiRecord const& record)
{
    uint16_t id = record.header.request_id;
    switch (FastCgiType(record.header.type)) {
    case FastCgiType::BeginRequest: return begin(id, record.content);
    case FastCgiType::Params: return params(id, record.content);
    case FastCgiType::Stdin: return body(id, record.content);
    case FastCgiType::AbortRequest: return abort(id);
    // Management queries use id 0; with another id the record is skipped.
    case FastCgiType::GetValues:
        if (id == 0)
            TRY(values(record.content));
        return After::GoOn;
    default: return After::GoOn;
    }
}

// Answers without touching m_open or calling finish, so the connection stays open and the refusal
// does not count towards max_requests.
Result<void> Connection::refuse(uint16_t id, std::string_view message, uint32_t app_status, uint8_t protocol_status)
{
    std::string out;
    append_fastcgi_record(out, FastCgiType::Stderr, id, message);
    append_fastcgi_end_request(out, id, app_status, protocol_status);
    return send(out);
}

Result<After> Connection::begin(uint16_t id, std::string_view content)
{
    if (content.size() < 3) {
        TRY(refuse(id, "malformed FastCGI begin request", 1, FASTCGI_REQUEST_COMPLETE));
        return After::GoOn;
    }
    uint16_t role = uint16_t(uint8_t(content[0]) << 8 | uint8_t(content[1]));
    if (role != FASTCGI_RESPONDER) {
        TRY(refuse(id, "Tanvo FastCGI only implements the responder role", 1, FASTCGI_REQUEST_COMPLETE));
        return After::GoOn;
    }
    // A second begin for an id that is already open passes this check, and insert_or_assign below
    // then starts that request afresh, dropping what it had gathered.
    if (!m_options.multiplex && !m_open.empty() && !m_open.contains(id)) {
        TRY(refuse(id, "FastCGI request multiplexing is disabled", 0, FASTCGI_CANT_MPX_CONN));
        return After::GoOn;
    }
    FastCgiRequestState state;
    state.keep_conn = (uint8_t(content[2]) & FASTCGI_KEEP_CONN) != 0;
    m_open.insert_or_assign(id, std::move(state));
    return After::GoOn;
}

Result<After> Connection::params(uint16_t id, std::string_view content)
{
    auto it = m_open.find(id);
    if (it == m_open.end())
        return After::GoOn;
    auto& state = it->second;
    // An empty record ends the stream. The decoder must finish before respond, since it may still
    // hold names left from an earlier request. Either stream may end last, so params and body each
    // check the other's flag.
    if (content.empty()) {
        state.params_done = true;
        state.decoder.finish(state.params);
        return state.stdin_done ? respond(id) : After::GoOn;
    }
    // The limit covers the encoded bytes of all the request's parameter records, length prefixes
    // included. Reaching it exactly is still allowed.
    if (state.params_bytes + content.size() > m_settings.max_header_bytes) {
        // Copied first because the erase destroys the state. Once the entry is gone, the rest of
        // the refused request is ignored as it arrives.
        bool keep = state.keep_conn;
        m_open.erase(it);
        return send_reply(id, cgi_plain_reply(431, "request headers exceed configured limit"), keep);
    }
    state.params_bytes += content.size();
    TRY(state.decoder.decode(content, state.params));
    return state.params_done && state.stdin_done ? respond(id) : After::GoOn;
}

Result<After> Connection::body(uint16_t id, std::string_view content)
{
    auto it = m_open.find(id);
    if (it == m_open.end())
        return After::GoOn;
    auto& state = it->second;
    if (content.empty()) {
        state.stdin_done = true;
        return state.params_done ? respond(id) : After::GoOn;
    }
    // Checked before appending, so the stored body never grows past the limit.
    if (state.stdin_bytes.size() + content.size() > m_settings.max_request_body) {
        bool keep = state.keep_conn;
        m_open.erase(it);
        return send_reply(id,
            cgi_plain_reply(413,
                fmt::format("request body exceeds configured limit of {} bytes", m_settings.max_request_body)),
            keep);
    }
    state.stdin_bytes.append(content);
    return state.params_done && state.stdin_done ? respond(id) : After::GoOn;
}

Result<After> Connection::abort(uint16_t id)
{
    auto it = m_open.find(id);
    if (it == m_open.end())
        return After::GoOn;
    bool keep = it->second.keep_conn;
    m_open.erase(it);
    std::string out;
    append_fastcgi_end_request(out, id, 0, FASTCGI_REQUEST_COMPLETE);
    TRY(send(out));
    return finish(keep);
}

// A query that cannot be decoded is treated as one that asks for nothing, and still gets an
// answer.
Result<void> Connection::values(std::string_view content)
{
    auto query = decode_fastcgi_name_values(content);
    TextMap asked = query.is_error() ? TextMap {} : query.release_value();
    size_t maximum_children = std::max<uint64_t>(1, m_options.max_children);
    auto [active, maximum] = m_pool ? m_pool->counts() : std::pair<size_t, size_t>(1, maximum_children);
    std::string multiplex = m_options.multiplex ? "1" : "0";
    // With max_requests at 100 and 30 completed this reads 70; it stops at 0 instead of wrapping
    // below it.
    std::string until_recycle = m_options.max_requests == 0
        ? std::string("unlimited")
        : std::to_string(m_options.max_requests > m_completed ? m_options.max_requests - m_completed : 0);
    std::pair<std::string_view, std::string> const known[] = {
        { "FCGI_MAX_CONNS", std::to_string(maximum_children) },
        { "FCGI_MAX_REQS", std::to_string(maximum_children) },
        { "FCGI_MPXS_CONNS", multiplex },
        { "TANVO_ACTIVE_CONNS", std::to_string(active) },
        { "TANVO_COMPLETED_REQUESTS_ON_CONNECTION", std::to_string(m_completed) },
        { "TANVO_IDLE_CHILDREN", std::to_string(maximum > active ? maximum - active : 0) },
        { "TANVO_MAX_CHILDREN", std::to_string(maximum) },
        { "TANVO_MAX_REQUESTS_PER_CONNECTION", std::to_string(m_options.max_requests) },
        { "TANVO_MULTIPLEX", multiplex },
        { "TANVO_REQUESTS_UNTIL_RECYCLE", until_recycle },
    };
    // `known` is in byte order, so the answer is too, whatever the order of the query.
    std::string pairs;
    for (auto const& [name, value] : known)
        if (asked.contains(name))
            append_fastcgi_name_value(pairs, name, value);
    std::string out;
    // append_fastcgi_stream writes nothing for empty content, so an empty answer needs a record of
    // its own.
    if (pairs.empty())
        append_fastcgi_record(out, FastCgiType::GetValuesResult, 0, "");
    else
        append_fastcgi_stream(out, FastCgiType::GetValuesResult, 0, pairs);
    return send(out);
}

// The id must be open. Extracting the entry frees the id and ends the life of the state the caller
// refers to, so callers return straight away.
Result<After> Connection::respond(uint16_t id)
{
    auto node = m_open.extract(id);
    bool keep_conn = node.mapped().keep_conn;
    auto response = fastcgi_response(std::move(node.mapped()), m_options.docroot, m_settings);
    // A failed request becomes a plain reply with an error status; the connection itself carries
    // on.
    std::string reply = response.is_error()
        ? cgi_plain_reply(status_of(response.error(), 500), response.error().text())
        : response.release_value();
    return send_reply(id, reply, keep_conn);
}

Result<After> Connection::send_reply(uint16_t id, std::string const& reply, bool keep_conn)
{
    // Rounds up: one byte more than FASTCGI_MAX_CONTENT takes two records, and an empty reply
    // takes none.
    size_t records = (reply.size() + FASTCGI_MAX_CONTENT - 1) / FASTCGI_MAX_CONTENT;
    // Sized once for all the headers, because pieces holds views into it and growing it later
    // could move the bytes.
    std::string heads(records * FASTCGI_HEADER_BYTES, '\0');
    std::vector<std::string_view> pieces;
    pieces.reserve(records * 3 + 1);
    std::string_view rest = reply;
    for (size_t i = 0; i < records; ++i) {
        size_t length = std::min(rest.size(), FASTCGI_MAX_CONTENT);
        // Pads the content to a multiple of eight: 13 bytes get 3 more, 16 get none.
        size_t padding = (8 - length % 8) % 8;
        put_header(heads.data() + i * FASTCGI_HEADER_BYTES, FastCgiType::Stdout, id, length, padding);
        pieces.emplace_back(heads.data() + i * FASTCGI_HEADER_BYTES, FASTCGI_HEADER_BYTES);
        pieces.push_back(rest.substr(0, length));
        if (padding)
            pieces.emplace_back(ZEROS, padding);
        rest.remove_prefix(length);
    }
    std::string tail;
    // The empty STDOUT record closes the stream before END_REQUEST. The tail must be complete
    // before its view is taken.
    append_fastcgi_record(tail, FastCgiType::Stdout, id, "");
    append_fastcgi_end_request(tail, id, 0, FASTCGI_REQUEST_COMPLETE);
    pieces.push_back(tail);
    TRY(m_stream.write_pieces(pieces));
    return finish(keep_conn);
}

// Without keep-conn the connection ends whatever the count. Otherwise the request is counted
// first, so a max_requests of 1 ends it after the first one.
After Connection::finish(bool keep_conn)
{
    if (!keep_conn)
        return After::End;
    ++m_completed;
    if (m_options.max_requests != 0 && m_completed >= m_options.max_requests)
        return After::End;
    return After::GoOn;
}

}

Result<void> MemoryFastCgiStream::write_pieces(std::span<std::string_view const> pieces)
{
    for (auto piece : pieces)
        m_output.append(piece);
    return {};
}

FastCgiPoolPermit FastCgiProcessPool::acquire(std::shared_ptr<FastCgiProcessPool> const& pool)
{
    std::unique_lock lock(pool->m_lock);
    // The condition is tested again after each wake-up, so a spurious one, or a slot taken by
    // another thread meanwhile, only leads to more waiting.
    pool->m_freed.wait(lock, [&] { return pool->m_active < pool->m_maximum; });
    ++pool->m_active;
    return FastCgiPoolPermit(pool);
}

std::pair<size_t, size_t> FastCgiProcessPool::counts() const
{
    std::lock_guard lock(m_lock);
    return { m_active, m_maximum };
}

void FastCgiProcessPool::release()
{
    {
        std::lock_guard lock(m_lock);
        if (m_active > 0)
            --m_active;
    }
    // Notified after the lock is dropped, so the woken thread need not wait for this one to let go
    // of it.
    m_freed.notify_one();
}

FastCgiPoolPermit::~FastCgiPoolPermit()
{
    // A moved-from permit holds a null pointer, so each slot is given back once.
    if (m_pool)
        m_pool->release();
}

Result<void> handle_fastcgi_connection_with_config(FastCgiStream& stream, FastCgiOptions const& options,
    FastCgiProcessPool const* pool, RecordPacer* pacer)
{
    Connection connection(stream, options, pool);
    FastCgiRecordReader reader(stream, pacer);
    while (true) {
        auto record = TRY(reader.next());
        if (!record)
            return {};
        // The record's content is a view into the reader's buffer, so dispatch must copy what it
        // keeps before the next read.
        if (TRY(connection.dispatch(*record)) == After::End)
            return {};
        if (pacer)
            pacer->requests_open(connection.has_open_requests());
    }
}

}
