// FastCGI 1.0 records as bytes: the 8-byte header, name-value pairs, the records a responder
// writes, and a buffered reader that hands out one whole record at a time. Nothing here knows
// about sockets or requests.
#pragma once

#include "error.h"
#include "runtime/web/context.h"
#include "service/byte_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::service {

enum class FastCgiType : uint8_t {
    BeginRequest = 1,
    AbortRequest = 2,
    EndRequest = 3,
    Params = 4,
    Stdin = 5,
    Stdout = 6,
    Stderr = 7,
    Data = 8,
    GetValues = 9,
    GetValuesResult = 10,
};

inline constexpr size_t FASTCGI_HEADER_BYTES = 8;
inline constexpr size_t FASTCGI_MAX_CONTENT = 65535;
inline constexpr uint16_t FASTCGI_RESPONDER = 1;
inline constexpr uint8_t FASTCGI_KEEP_CONN = 1;
inline constexpr uint8_t FASTCGI_REQUEST_COMPLETE = 0;
inline constexpr uint8_t FASTCGI_CANT_MPX_CONN = 1;

struct FastCgiHeader {
    uint8_t version = 1;
    uint8_t type = 0;  // raw: unknown types are skipped, not refused
    uint16_t request_id = 0;
    uint16_t content_length = 0;
    uint8_t padding_length = 0;
};

// The header in its first 8 bytes; the reserved byte is not looked at.
FastCgiHeader parse_fastcgi_header(std::string_view bytes);

// One record: header, content (at most 65535 bytes), zeros up to the next multiple of 8.
void append_fastcgi_record(std::string& out, FastCgiType, uint16_t request_id, std::string_view content);
// Content of any length as records of at most 65535 bytes; nothing for empty content.
void append_fastcgi_stream(std::string& out, FastCgiType, uint16_t request_id, std::string_view content);
void append_fastcgi_end_request(std::string& out, uint16_t request_id, uint32_t app_status, uint8_t protocol_status);

// One length at `position`, which moves past it: one byte below 128, else four big-endian
// bytes whose top bit is set. Fails when the four bytes run past the end.
Result<uint32_t> decode_fastcgi_length(std::string_view content, size_t& position);
void append_fastcgi_length(std::string& out, uint32_t length);
void append_fastcgi_name_value(std::string& out, std::string_view name, std::string_view value);
// Pairs to the end of the content, invalid UTF-8 replaced; a later name wins.
Result<TextMap> decode_fastcgi_name_values(std::string_view content);
// The same into pairs, a later name replacing an earlier one. On an error the connection is
// lost anyway, so pairs may hold part of the record.
Result<void> decode_fastcgi_name_values_into(std::string_view content, TextMap& pairs);

// One request's parameters, as decode_fastcgi_name_values_into gives them. A web server sends
// the same names in the same order request after request, so the first record takes this
// thread's kept parameters of the last request and, while the names repeat, writes each value
// over the last one's after one comparison of the name, building nothing.
class FastCgiParamsDecoder {
public:
    Result<void> decode(std::string_view content, TextMap& params);
    // At the end of the parameters: drops the last request's names this one did not send.
    void finish(TextMap& params);
    // Lends the order to be kept with the CGI variables made of params, which must hold just
    // the parameters.
    void lend(TextMap& params);

private:
    void stop_reusing(TextMap& params);

    std::vector<TextMap::iterator> m_arrival;
    std::vector<TextMap::iterator> m_sorted;
    size_t m_next = 0;
    bool m_started = false;
    bool m_reusing = false;
    bool m_once_each = true;  // no name came twice
};

struct FastCgiRecord {
    FastCgiHeader header;
    std::string_view content;  // valid until the reader's next call
};

// Told when the reader starts waiting for a record and when one has begun to arrive, so a
// socket can bound an idle connection and a record that never ends differently, and whether
// a request is still open after each record, so it can tell a wait inside a request from one
// between requests.
class RecordPacer {
public:
    virtual ~RecordPacer() = default;
    virtual void waiting_for_record() = 0;
    virtual void record_started() = 0;
    virtual void requests_open(bool) { }
};

// Reads whole records from a stream through one buffer that fits the largest record, so a
// record is never acted on before all of it has arrived.
class FastCgiRecordReader {
public:
    explicit FastCgiRecordReader(ByteReader& stream, RecordPacer* pacer = nullptr);

    // Nothing when the stream ended between records. A version other than 1, an end inside a
    // record and read failures are errors.
    Result<std::optional<FastCgiRecord>> next();

private:
    // False when the stream ended before `count` bytes were unread in the buffer.
    Result<bool> fill(size_t count);

    ByteReader& m_stream;
    RecordPacer* m_pacer;
    // Left uninitialised: a connection touches only the pages its records fill, where zeroing
    // the whole buffer cost more than a plain page.
    std::unique_ptr<char[]> m_buffer;
    size_t m_at = 0;
    size_t m_end = 0;
};

}
