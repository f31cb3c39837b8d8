// FastCGI records to and from bytes.
#include "service/fastcgi_records.h"

#include "service/request_text.h"

#include "value.h"

#include <algorithm>
#include <utility>
#include <cstring>

namespace tanvo::service {

namespace {

// Converts between FastCGI records and bytes. The append functions build padded records in a
// string, while the reader cuts a byte stream into records whose content is a view into its one
// buffer. Name/value pairs are walked by each_pair, both for one-off decoding and for
// FastCgiParamsDecoder. That decoder can take over the map kept from an earlier request and
// overwrite its values as long as the names come in the same order. Its calls go in order: decode
// for each piece of content, then finish, then lend.
constexpr size_t LARGEST_RECORD = FASTCGI_HEADER_BYTES + FASTCGI_MAX_CONTENT + 255;
// Room for a whole record plus what a large read brings of the next ones.
constexpr size_t READ_BUFFER_BYTES = 2 * 65536 + LARGEST_RECORD;

char const ZEROS[8] = {};

void append_u16(std::string& out, uint16_t value)
{
    out.push_back(char(value >> 8));
    out.push_back(char(value & 0xff));
}

void append_u32(std::string& out, uint32_t value)
{
    out.push_back(char(value >> 24));
    out.push_back(char((value >> 16) & 0xff));
    out.push_back(char((value >> 8) & 0xff));
    out.push_back(char(value & 0xff));
}

uint8_t byte_at(std::string_view bytes, size_t i) { return uint8_t(bytes[i]); }

std::string as_text(std::string_view bytes)
{
    return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

}

// Does no bounds check, so the caller must supply a whole header. Numbers come high byte first:
// bytes 1 and 44 make 300. The version is left for the caller to judge.
FastCgiHeader parse_fastcgi_header(std::string_view bytes)
{
    FastCgiHeader header;
    header.version = byte_at(bytes, 0);
    header.type = byte_at(bytes, 1);
    header.request_id = uint16_t(byte_at(bytes, 2) << 8 | byte_at(bytes, 3));
    header.content_length = uint16_t(byte_at(bytes, 4) << 8 | byte_at(bytes, 5));
    header.padding_length = byte_at(bytes, 6);
    return header;
}

void append_fastcgi_record(std::string& out, FastCgiType type, uint16_t request_id, std::string_view content)
{
    // Content beyond the limit of one record is cut off here; longer content has to go through
    // append_fastcgi_stream.
    size_t length = std::min(content.size(), FASTCGI_MAX_CONTENT);
    size_t padding = (8 - length % 8) % 8;
    out.push_back(char(1));
    out.push_back(char(type));
    append_u16(out, request_id);
    append_u16(out, uint16_t(length));
    out.push_back(char(padding));
    out.push_back(char(0));
    out.append(content.data(), length);
    out.append(ZEROS, padding);
}

// Splits the content over as many records as it needs. It adds no closing empty record, and empty
// content writes nothing.
void append_fastcgi_stream(std::string& out, FastCgiType type, uint16_t request_id, std::string_view content)
{
    while (!content.empty()) {
        size_t piece = std::min(content.size(), FASTCGI_MAX_CONTENT);
        append_fastcgi_record(out, type, request_id, content.substr(0, piece));
        content.remove_prefix(piece);
    }
}

void append_fastcgi_end_request(std::string& out, uint16_t request_id, uint32_t app_status, uint8_t protocol_status)
{
    std::string body;
    append_u32(body, app_status);
    body.push_back(char(protocol_status));
    // Three reserved bytes bring the body to eight, so the record needs no padding.
    body.append(3, '\0');
    append_fastcgi_record(out, FastCgiType::EndRequest, request_id, body);
}

// Moves position past the length only on success.
Result<uint32_t> decode_fastcgi_length(std::string_view content, size_t& position)
{
    if (position >= content.size())
        return TanvoError("malformed FastCGI name/value length");
    uint8_t first = byte_at(content, position);
    // A clear top bit means the byte is the length itself; a set one marks a four-byte length.
    if (first < 128) {
        ++position;
        return uint32_t(first);
    }
    if (content.size() - position < 4)
        return TanvoError("malformed FastCGI name/value length");
    // The marker bit is masked out, so the bytes 80 00 01 2c in hex give 300.
    uint32_t length = uint32_t(first & 0x7f) << 24 | uint32_t(byte_at(content, position + 1)) << 16
        | uint32_t(byte_at(content, position + 2)) << 8 | uint32_t(byte_at(content, position + 3));
    position += 4;
    return length;
}

void append_fastcgi_length(std::string& out, uint32_t length)
{
    // 127 still fits one byte, while 128 is written as 80 00 00 80 in hex. The top bit is the
    // marker, so a length must stay below 2^31.
    if (length < 128)
        out.push_back(char(length));
    else
        append_u32(out, length | 0x80000000u);
}

void append_fastcgi_name_value(std::string& out, std::string_view name, std::string_view value)
{
    append_fastcgi_length(out, uint32_t(name.size()));
    append_fastcgi_length(out, uint32_t(value.size()));
    out.append(name);
    out.append(value);
}

Result<TextMap> decode_fastcgi_name_values(std::string_view content)
{
    TextMap pairs;
    TRY(decode_fastcgi_name_values_into(content, pairs));
    return pairs;
}

namespace {

// One pair and where it went: a later name replaces an earlier one.
std::pair<TextMap::iterator, bool> put_pair(TextMap& pairs, std::string_view name, std::string_view value)
{
    // Such a name is stored in its converted form, so searching for the raw bytes would look in
    // the wrong place.
    if (!is_valid_utf8(name))
        return pairs.insert_or_assign(utf8_lossy(name), as_text(value));
    // One search does both jobs: it finds an existing entry, or else the place to insert, which is
    // passed on as the hint.
    auto it = pairs.lower_bound(name);
    if (it != pairs.end() && it->first == name) {
        it->second = as_text(value);
        return { it, false };
    }
    if (is_valid_utf8(value))
        return { emplace_text_hint(pairs, it, name, value), true };
    return { emplace_text_hint(pairs, it, name, utf8_lossy(value)), true };
}

// Calls take(name, value) for each pair of the content.
template<typename Take>
Result<void> each_pair(std::string_view content, Take take)
{
    size_t position = 0;
    while (position < content.size()) {
        uint64_t name_length = 0;
        uint64_t value_length = 0;
        // Names and values of a web server's parameters mostly have one-byte lengths.
        if (content.size() - position >= 2 && byte_at(content, position) < 128 && byte_at(content, position + 1) < 128) {
            name_length = byte_at(content, position);
            value_length = byte_at(content, position + 1);
            position += 2;
        } else {
            name_length = TRY(decode_fastcgi_length(content, position));
            value_length = TRY(decode_fastcgi_length(content, position));
        }
        // Both lengths are checked against what remains before anything is cut out: lengths 3 and
        // 5 with 7 bytes left are an error. Pairs already handed to take stay handled.
        if (name_length + value_length > content.size() - position)
            return TanvoError("malformed FastCGI name/value params");
        std::string_view name = content.substr(position, size_t(name_length));
        position += size_t(name_length);
        std::string_view value = content.substr(position, size_t(value_length));
        position += size_t(value_length);
        take(name, value);
    }
    return {};
}

}

Result<void> decode_fastcgi_name_values_into(std::string_view content, TextMap& pairs)
{
    return each_pair(content, [&](std::string_view name, std::string_view value) { put_pair(pairs, name, value); });
}

Result<void> FastCgiParamsDecoder::decode(std::string_view content, TextMap& params)
{
    // Only the first call may take over the kept map. The map and the two iterator lists move
    // together, since the lists point at its entries.
    if (!m_started) {
        m_started = true;
        auto& kept = kept_parameters();
        if (params.empty() && !kept.map.empty()) {
            params = std::exchange(kept.map, {});
            m_arrival = std::exchange(kept.arrival, {});
            m_sorted = std::exchange(kept.sorted, {});
            m_reusing = true;
        }
        m_once_each = params.empty() || m_reusing;
    }
    return each_pair(content, [&](std::string_view name, std::string_view value) {
        if (m_reusing) {
            // When the name is the next one in the earlier order, its value is overwritten in
            // place, without a search or a new entry.
            if (m_next < m_arrival.size() && m_arrival[m_next]->first == name) {
                auto& slot = m_arrival[m_next++]->second;
                if (is_valid_utf8(value))
                    slot.assign(value);
                else
                    slot = utf8_lossy(value);
                return;
            }
            // The first name out of order ends the reuse. With A, B, C kept and A, C arriving, A
            // is matched, C does not match B, so B and C are erased and C is inserted anew.
            stop_reusing(params);
        }
        auto [it, added] = put_pair(params, name, value);
        if (added)
            m_arrival.push_back(it);
        else
            m_once_each = false;
    });
}

// The last request's names not seen yet are not this one's.
void FastCgiParamsDecoder::stop_reusing(TextMap& params)
{
    // Erasing comes before the resize, which drops the iterators it needs. The sorted list is
    // cleared because it may still point at erased entries.
    for (size_t i = m_next; i < m_arrival.size(); ++i)
        params.erase(m_arrival[i]);
    m_arrival.resize(m_next);
    m_sorted.clear();
    m_reusing = false;
}

// Covers a request that ends with fewer names than the kept one: without this, the leftover names
// and values would pass for its own parameters.
void FastCgiParamsDecoder::finish(TextMap& params)
{
    if (m_reusing && m_next < m_arrival.size())
        stop_reusing(params);
    m_reusing = false;
}

void FastCgiParamsDecoder::lend(TextMap& params)
{
    // The lists are handed on only if they cover the map exactly: no name came twice, finish has
    // run, and the map has as many entries as arrived. Otherwise empty lists are lent.
    if (!m_once_each || m_reusing || m_arrival.size() != params.size() || params.empty()) {
        lend_parameter_order({}, {});
        return;
    }
    // After a full reuse the sorted list still holds and is kept; otherwise walking the map yields
    // it in key order.
    if (m_sorted.empty())
        for (auto it = params.begin(); it != params.end(); ++it)
            m_sorted.push_back(it);
    lend_parameter_order(std::exchange(m_arrival, {}), std::exchange(m_sorted, {}));
}

FastCgiRecordReader::FastCgiRecordReader(ByteReader& stream, RecordPacer* pacer)
    : m_stream(stream)
    , m_pacer(pacer)
    , m_buffer(new char[READ_BUFFER_BYTES])
{
}

// Makes count unread bytes lie in one run from m_at, or returns false if the stream ends first.
Result<bool> FastCgiRecordReader::fill(size_t count)
{
    if (m_end - m_at >= count)
        return true;
    // Unread bytes move to the front only when count would not fit behind m_at. The buffer is
    // larger than the largest record, so it fits afterwards. The move overwrites content handed
    // out earlier.
    if (READ_BUFFER_BYTES - m_at < count) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_at, m_end - m_at);
        m_end -= m_at;
        m_at = 0;
    }
    while (m_end - m_at < count) {
        // Asks for as much as the buffer can take, so one read may bring several records. The span
        // is not empty here, so a result of 0 means the end of the stream.
        size_t got = TRY(m_stream.read(std::span<char>(m_buffer.get() + m_end, READ_BUFFER_BYTES - m_end)));
        if (got == 0)
            return false;
        m_end += got;
    }
    return true;
}

Result<std::optional<FastCgiRecord>> FastCgiRecordReader::next()
{
    // The pacer hears of waiting only when no bytes are left over; a record already partly
    // buffered counts as started.
    if (m_at == m_end) {
        m_at = m_end = 0;
        if (m_pacer)
            m_pacer->waiting_for_record();
    }
    // An end before the first byte of a record is an orderly close; any later one is an error.
    if (!TRY(fill(1)))
        return std::optional<FastCgiRecord> {};
    if (m_pacer)
        m_pacer->record_started();
    if (!TRY(fill(FASTCGI_HEADER_BYTES)))
        return TanvoError("FastCGI connection closed inside a record header");
    FastCgiHeader header = parse_fastcgi_header(std::string_view(m_buffer.get() + m_at, FASTCGI_HEADER_BYTES));
    if (header.version != 1)
        return TanvoError("unsupported FastCGI version");
    // Padding is awaited along with the content, so the next record starts right behind it: 13
    // bytes of content with 3 of padding make 24 with the header.
    size_t whole = FASTCGI_HEADER_BYTES + header.content_length + header.padding_length;
    if (!TRY(fill(whole)))
        return TanvoError("FastCGI connection closed inside a record");
    FastCgiRecord record { header,
        std::string_view(m_buffer.get() + m_at + FASTCGI_HEADER_BYTES, header.content_length) };
    // Only the index moves, so the view just made stays valid until the next call.
    m_at += whole;
    return std::optional<FastCgiRecord>(record);
}

}
