// The MySQL wire layer: the payload reader, packet framing, and the OK and ERR packets.
#include "db/mysql.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tanvo::db {

namespace {

// Walks from the last byte to the first so the earliest byte ends up lowest: 2C 01 becomes 0x012C,
// or 300. The value holds 64 bits, so callers pass at most eight bytes; with more, the highest
// ones would be shifted out.
uint64_t little_endian(std::string_view bytes)
{
    uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | uint8_t(bytes[i]);
    return value;
}

}

TanvoError mysql_truncated_error() { return TanvoError("unexpected end of MySQL packet"); }

// ==== Cursor ====

Result<std::string_view> Cursor::read_view(size_t count)
{
    // Checked before the position moves, so a failed read consumes nothing. The fixed-width
    // readers, read_bytes and skip all rely on this one bounds check.
    if (count > remaining())
        return mysql_truncated_error();
    auto view = m_payload.substr(m_position, count);
    m_position += count;
    return view;
}

Result<uint8_t> Cursor::read_u8() { return uint8_t(TRY(read_view(1))[0]); }
Result<uint16_t> Cursor::read_u16_le() { return uint16_t(little_endian(TRY(read_view(2)))); }
Result<uint32_t> Cursor::read_u32_le() { return uint32_t(little_endian(TRY(read_view(4)))); }
Result<int64_t> Cursor::read_i64_le() { return int64_t(little_endian(TRY(read_view(8)))); }
Result<uint64_t> Cursor::read_u64_le() { return little_endian(TRY(read_view(8))); }
Result<std::string> Cursor::read_bytes(size_t count) { return std::string(TRY(read_view(count))); }

Result<void> Cursor::skip(size_t count)
{
    TRY(read_view(count));
    return {};
}

std::string Cursor::read_null_string()
{
    // The position is clamped because substr throws when its start lies past the end.
    auto rest = m_payload.substr(std::min(m_position, m_payload.size()));
    auto end = rest.find('\0');
    // A missing terminator is not an error here: the rest of the payload is the string and the
    // cursor lands at the end.
    if (end == std::string_view::npos) {
        m_position = m_payload.size();
        return utf8_lossy(rest);
    }
    // The extra one steps over the terminator, which is not part of the returned text.
    m_position += end + 1;
    return utf8_lossy(rest.substr(0, end));
}

Result<uint64_t> Cursor::read_lenenc_int()
{
    uint8_t first = TRY(read_u8());
    switch (first) {
    // 0xFB stands for NULL in a text row and 0xFF starts an ERR packet, so neither can begin a
    // number. parse_row tests for 0xFB itself before it reads a cell.
    case 0xFB:
    case 0xFF: return TanvoError("unexpected NULL length-encoded integer");
    case 0xFC: return little_endian(TRY(read_view(2)));
    case 0xFD: return little_endian(TRY(read_view(3)));
    case 0xFE: return little_endian(TRY(read_view(8)));
    default: return uint64_t(first);
    }
}

Result<std::string_view> Cursor::read_lenenc_bytes()
{
    uint64_t length = TRY(read_lenenc_int());
    // Compared as 64 bits before the cast to size_t, so a huge length cannot be narrowed into one
    // that seems to fit.
    if (length > remaining())
        return mysql_truncated_error();
    return read_view(size_t(length));
}

Result<std::string> Cursor::read_lenenc_string() { return utf8_lossy(TRY(read_lenenc_bytes())); }

// ==== OK and ERR ====

QueryResult parse_ok_packet(std::string_view payload)
{
    QueryResult result;
    // Skips the header byte without looking at it. The clamp keeps an empty payload valid, in
    // which case the fields keep their defaults.
    Cursor cursor(payload, std::min<size_t>(1, payload.size()));
    if (auto affected = cursor.read_lenenc_int(); !affected.is_error())
        result.affected_rows = affected.value();
    // Zero means that no id was generated, so the field is then left unset.
    if (auto insert_id = cursor.read_lenenc_int(); !insert_id.is_error() && insert_id.value() != 0)
        result.last_insert_id = std::to_string(insert_id.value());
    if (auto status = cursor.read_u16_le(); !status.is_error())
        result.status_flags = status.value();
    if (auto warnings = cursor.read_u16_le(); !warnings.is_error())
        result.warning_count = warnings.value();
    if (!cursor.at_end())
        result.info = utf8_lossy(payload.substr(cursor.position()));
    return result;
}

TanvoError parse_err_packet(std::string_view payload)
{
    if (payload.size() <= 2)
        return TanvoError("malformed MySQL error packet");
    // The code is little endian after the 0xFF byte: 28 04 gives 0x0428, or 1064.
    unsigned code = uint8_t(payload[1]) | (unsigned(uint8_t(payload[2])) << 8);
    // With a SQL state the message starts at 9: one marker byte, two for the code, the '#' and
    // five state characters. Without one it starts right after the code, at 3.
    size_t start = payload.size() > 8 && payload[3] == '#' ? 9 : 3;
    return TanvoError(fmt::format("MySQL error {}: {}", code, utf8_lossy(payload.substr(std::min(start, payload.size())))));
}

// ==== Packets ====

Result<void> MySqlClient::read_exact(char* out, size_t count)
{
    while (count > 0) {
        // Bytes already buffered come first in the stream, so they must be used up before anything
        // is read from the socket.
        if (m_buffer_position < m_buffer.size()) {
            size_t take = std::min(count, m_buffer.size() - m_buffer_position);
            std::memcpy(out, m_buffer.data() + m_buffer_position, take);
            m_buffer_position += take;
            out += take;
            count -= take;
            continue;
        }
        // A large read goes straight into its destination; small ones refill the buffer, so a
        // packet header costs no system call of its own.
        constexpr size_t BUFFER_SIZE = 16384;
        if (count >= BUFFER_SIZE) {
            size_t got = TRY(m_stream.read_some(out, count));
            if (got == 0)
                return TanvoError("failed to fill whole buffer");
            out += got;
            count -= got;
            continue;
        }
        m_buffer.resize(BUFFER_SIZE);
        m_buffer_position = 0;
        auto got = m_stream.read_some(m_buffer.data(), BUFFER_SIZE);
        if (got.is_error()) {
            // The buffer was resized before the read, so on failure it holds no received data.
            // Clearing it keeps a later call from handing those bytes out as input.
            m_buffer.clear();
            return got.release_error();
        }
        m_buffer.resize(got.value());
        if (got.value() == 0)
            return TanvoError("failed to fill whole buffer");
    }
    return {};
}

// Queues a connection reset and the setup statements without sending anything. write_packet puts
// them in front of the next command, which saves a round trip, and read_packet consumes their
// replies before that command's own.
void MySqlClient::defer_reset(std::span<std::string const> setup)
{
    auto add = [&](std::string_view payload) {
        // Each queued packet is a command of its own, so its sequence number is 0. Only one header
        // is written, so the payload has to stay below a full chunk.
        char header[4] = { char(payload.size() & 0xFF), char((payload.size() >> 8) & 0xFF),
            char((payload.size() >> 16) & 0xFF), 0 };
        m_deferred.append(header, 4);
        m_deferred.append(payload);
        ++m_deferred_count;
    };
    add(std::string_view("\x1f", 1));
    for (auto const& statement : setup) {
        if (statement.size() + 1 >= MYSQL_MAX_PACKET_CHUNK)
            continue;  // never: setup statements are short
        add("\x03" + statement);
    }
}

Result<void> MySqlClient::read_deferred_replies()
{
    while (m_replies_due > 0) {
        bool reset = m_reset_reply_due;
        m_reset_reply_due = false;
        --m_replies_due;
        auto reply = read_packet();
        if (reply.is_error()) {
            m_lost_before_reset = reset;
            m_replies_due = 0;
            return reply.release_error();
        }
        auto const& p = reply.value().payload;
        if (p.empty())
            return TanvoError("empty MySQL reset-connection response");
        uint8_t first = uint8_t(p[0]);
        if (first == 0xFF)
            return parse_err_packet(p);
        if (first != 0x00)
            return TanvoError(fmt::format("unexpected MySQL reset-connection response 0x{:02x}", first));
        // Of the two lowest status bits, the transaction bit must be clear and the autocommit bit
        // set: 0x0002 passes, while 0x0003 and 0x0000 are refused.
        if (reset && (parse_ok_packet(p).status_flags & 0x0003) != 0x0002)
            return TanvoError("MySQL reset-connection response left the session non-reusable");
    }
    return {};
}

Result<MySqlPacket> MySqlClient::read_packet()
{
    // Replies come back in the order the commands were sent, so those to the queued commands stand
    // before the packet the caller wants.
    if (m_replies_due > 0) [[unlikely]] {
        auto replies = read_deferred_replies();
        if (replies.is_error()) {
            // Whatever followed is not worth reading: the connection is given up.
            m_stream.close();
            return replies.release_error();
        }
    }
    MySqlPacket packet;
    for (bool first = true;; first = false) {
        char header[4];
        TRY(read_exact(header, 4));
        size_t length = size_t(uint8_t(header[0])) | size_t(uint8_t(header[1])) << 8 | size_t(uint8_t(header[2])) << 16;
        if (first)
            packet.sequence_id = uint8_t(header[3]);
        // Written as a subtraction because the payload never exceeds the limit here, so nothing
        // can wrap. The check covers the sum of all chunks, not just this one.
        if (length > MYSQL_MAX_PAYLOAD - packet.payload.size())
            return TanvoError(fmt::format("MySQL packet exceeds the limit of {} bytes", MYSQL_MAX_PAYLOAD));
        // Grown as the bytes arrive, so a header that claims much and sends little costs little.
        for (size_t left = length; left > 0;) {
            size_t step = std::min<size_t>(left, 1 << 20);
            size_t old_size = packet.payload.size();
            packet.payload.resize(old_size + step);
            TRY(read_exact(packet.payload.data() + old_size, step));
            left -= step;
        }
        // A chunk of exactly the maximum size says that another follows, even if that one is
        // empty. Any shorter chunk ends the packet.
        if (length != MYSQL_MAX_PACKET_CHUNK)
            return packet;
    }
}

Result<void> MySqlClient::write_packet(uint8_t sequence_id, std::string_view payload)
{
    // The whole payload goes out in one write, headers included.
    std::string wire;
    // Queued commands may only go out ahead of a new command, which starts at sequence 0. A packet
    // that continues an exchange must not have them put in between.
    if (!m_deferred.empty() && sequence_id == 0) {
        wire = std::move(m_deferred);
        // A moved-from string has no specified content, so it is emptied explicitly; otherwise the
        // commands might be sent again.
        m_deferred.clear();
        m_replies_due = std::exchange(m_deferred_count, 0);
        m_reset_reply_due = true;
    }
    wire.reserve(wire.size() + payload.size() + 4 * (payload.size() / MYSQL_MAX_PACKET_CHUNK + 1));
    for (;;) {
        size_t chunk = std::min(payload.size(), MYSQL_MAX_PACKET_CHUNK);
        char header[4] = { char(chunk & 0xFF), char((chunk >> 8) & 0xFF), char((chunk >> 16) & 0xFF), char(sequence_id) };
        wire.append(header, 4);
        wire.append(payload.substr(0, chunk));
        payload.remove_prefix(chunk);
        // The test comes after the append, so a payload that is an exact multiple of the chunk
        // size, or empty, still ends with a zero-length packet.
        if (chunk < MYSQL_MAX_PACKET_CHUNK)
            break;
        sequence_id = uint8_t(sequence_id + 1);
    }
    return m_stream.write_all(wire);
}

Result<void> MySqlClient::send_quit()
{
    // A connection about to close needs no reset, so the queue is dropped before write_packet
    // could send it along.
    m_deferred.clear();
    m_deferred_count = 0;
    return write_packet(0, std::string_view("\x01", 1));
}

MySqlClient& MySqlClient::operator=(MySqlClient&& other) noexcept
{
    // Without this test a self-move would send quit on the connection that is meant to be kept.
    if (this != &other) {
        if (m_stream.is_open())
            (void)send_quit();
        m_stream = std::move(other.m_stream);
        m_tls_active = other.m_tls_active;
        m_tls_verified = other.m_tls_verified;
        m_at_boundary = other.m_at_boundary;
        // The buffer and its position travel with the stream, as they may hold bytes already taken
        // from the socket but not yet parsed.
        m_buffer = std::move(other.m_buffer);
        m_buffer_position = other.m_buffer_position;
        m_deferred = std::move(other.m_deferred);
        m_deferred_count = std::exchange(other.m_deferred_count, 0);
        m_replies_due = std::exchange(other.m_replies_due, 0);
        m_reset_reply_due = std::exchange(other.m_reset_reply_due, false);
        m_lost_before_reset = other.m_lost_before_reset;
    }
    return *this;
}

MySqlClient::~MySqlClient()
{
    // A failed quit is ignored because a destructor has no way to report it.
    if (m_stream.is_open())
        (void)send_quit();
}

}
