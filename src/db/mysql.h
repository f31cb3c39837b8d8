// The MySQL client: packets and their reader, the connection with its handshake, TLS and
// login, text queries, prepared statements and result sets.
#pragma once

#include "db/datasource.h"
#include "db/query_result.h"
#include "error.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tanvo::db {

// What a server can make the client hold. Every size it sends is checked against these before
// anything is allocated for it.
inline constexpr size_t MYSQL_MAX_PAYLOAD = size_t(64) << 20;
inline constexpr uint64_t MYSQL_MAX_COLUMNS = 4096;
inline constexpr size_t MYSQL_MAX_RESULT_BYTES = size_t(1) << 30;
inline constexpr size_t MYSQL_MAX_PACKET_CHUNK = 0xFFFFFF;

// The character set sent at login: utf8mb4_general_ci, so that 4-byte characters survive.
inline constexpr uint8_t MYSQL_CLIENT_CHARSET = 45;

// Reads one payload and never past its end.
class Cursor {
public:
    explicit Cursor(std::string_view payload, size_t position = 0) : m_payload(payload), m_position(position) {}

    Result<uint8_t> read_u8();
    Result<uint16_t> read_u16_le();
    Result<uint32_t> read_u32_le();
    Result<int64_t> read_i64_le();
    Result<uint64_t> read_u64_le();
    Result<std::string> read_bytes(size_t count);
    Result<std::string_view> read_view(size_t count);
    Result<void> skip(size_t count);
    std::string read_null_string();  // decoded as UTF-8, invalid sequences replaced
    Result<uint64_t> read_lenenc_int();
    Result<std::string> read_lenenc_string();     // decoded as UTF-8, invalid sequences replaced
    Result<std::string_view> read_lenenc_bytes();  // the raw bytes

    size_t position() const { return m_position; }
    size_t remaining() const { return m_payload.size() - m_position; }
    bool at_end() const { return m_position >= m_payload.size(); }

private:
    std::string_view m_payload;
    size_t m_position;
};

TanvoError mysql_truncated_error();

// The OK packet as a result without rows or columns; never fails.
QueryResult parse_ok_packet(std::string_view payload);
// The error an ERR packet reports: "MySQL error {code}: {message}".
TanvoError parse_err_packet(std::string_view payload);

// A blocking byte stream to the server: TCP, TLS over TCP, or a local socket.
class MySqlStream {
public:
    enum class Kind : uint8_t { Tcp, Tls, Unix };

    // Takes ownership of a connected socket.
    static MySqlStream tcp(int fd);
    static MySqlStream unix_socket(int fd);

    MySqlStream(MySqlStream&&) noexcept;
    MySqlStream& operator=(MySqlStream&&) noexcept;
    ~MySqlStream();

    Kind kind() const { return m_kind; }
    bool is_open() const { return m_fd >= 0; }
    // At least one byte, 0 at the end of the stream.
    Result<size_t> read_some(char* buffer, size_t capacity);
    Result<void> write_all(std::string_view bytes);
    // Replaces a TCP stream by a TLS session over the same socket. On failure the socket is
    // closed, so nothing more can be sent on it in the clear.
    Result<void> upgrade_tls(std::string const& server_name, DataSourceOptions const&);
    Result<void> clear_read_timeout();
    void close();

private:
    struct Tls;
    MySqlStream(Kind kind, int fd);

    Kind m_kind;
    int m_fd = -1;
    std::unique_ptr<Tls> m_tls;
};

// Connects the socket of a data source's target, with its time-outs set.
Result<MySqlStream> open_mysql_stream(DataSource const&);

struct MySqlPacket {
    std::string payload;
    uint8_t sequence_id = 0;
};

// Text rows, binary rows as the server sends them, or binary rows with every cell as a text
// query gives it, so that a statement run prepared reads the same as one sent as text.
enum class RowFormat : uint8_t { Text, Binary, BinaryAsText };

// The parsed initial handshake.
struct Handshake {
    std::string auth_plugin_data;  // part 1 then part 2, zero bytes removed
    std::string auth_plugin_name;
    uint32_t capability_flags = 0;
};

Result<Handshake> parse_handshake(std::string_view payload);
// The capabilities the client sends for a data source, given the server's.
uint32_t mysql_client_flags(DataSource const&, uint32_t server_flags);

// One open connection. It is used by one thread at a time and sends COM_QUIT when dropped.
class MySqlClient {
public:
    // Opens the socket, logs in and returns the connection ready for commands. The session
    // settings of the data source (charset, time zone, variables) are the database layer's.
    static Result<MySqlClient> connect(DataSource const&);
    // The handshake and login over a stream that is already connected.
    static Result<MySqlClient> login(MySqlStream, DataSource const&);
    // A client over a stream that already stands after login.
    explicit MySqlClient(MySqlStream stream) : m_stream(std::move(stream)) {}

    MySqlClient(MySqlClient&&) noexcept = default;
    MySqlClient& operator=(MySqlClient&&) noexcept;
    ~MySqlClient();

    bool tls_active() const { return m_tls_active; }
    // True when the last command's reply was read whole, so the connection may take another.
    bool at_command_boundary() const { return m_at_boundary; }

    Result<MySqlPacket> read_packet();
    Result<void> write_packet(uint8_t sequence_id, std::string_view payload);

    // A COM_RESET_CONNECTION and then the session's setup statements, held back to go out in
    // the same write as the next command, so that reuse costs no round trip of its own. Their
    // replies are read and checked before that command's reply.
    void defer_reset(std::span<std::string const> setup);
    // True when the connection was lost before the deferred reset was answered: the command
    // sent with it never ran, so it may be sent again on another connection.
    bool lost_before_reset() const { return m_lost_before_reset; }
    Result<void> write_ssl_request(uint32_t capability_flags);

    Result<QueryResult> query(std::string_view statement);
    Result<QueryResult> execute_prepared(std::string_view statement, std::span<Value const> values,
        RowFormat format = RowFormat::Binary);
    Result<QueryResult> read_result_set_with_row_parser(std::string_view first_packet, RowFormat format);

    // The login exchange after the handshake response; public for its tests.
    Result<void> handle_auth_response(MySqlPacket reply, std::string const& password, DataSource const&,
        std::string plugin, std::string scramble);

private:
    Result<void> read_exact(char* out, size_t count);
    Result<void> send_quit();
    Result<void> handle_auth_more(MySqlPacket const& packet, std::string const& password, DataSource const&,
        std::string const& plugin, std::string const& scramble);
    Result<void> expect_auth_ok(MySqlPacket const& packet);
    Result<void> answer(MySqlPacket const& packet, std::string_view bytes);
    Result<QueryResult> classify_reply(MySqlPacket reply, RowFormat format, char const* empty_message);
    Result<void> finish_reply(uint16_t status_flags);
    Result<void> drop_further_results();
    Result<void> read_deferred_replies();

    MySqlStream m_stream;
    bool m_tls_active = false;
    bool m_tls_verified = false;
    bool m_at_boundary = true;
    std::string m_buffer;  // bytes read ahead of the packet reader
    size_t m_buffer_position = 0;
    std::string m_deferred;        // whole packets for the next write
    size_t m_deferred_count = 0;   // commands in m_deferred
    size_t m_replies_due = 0;      // replies of sent deferred commands, the reset's first
    bool m_reset_reply_due = false;
    bool m_lost_before_reset = false;
};

// ==== Authentication answers ====

struct AuthTransport {
    bool tls_active = false;
    bool tls_verified = false;  // only a verified peer may see a password in the clear
    bool unix_socket = false;
};

Result<std::string> auth_response(std::string const& password, std::string_view plugin, std::string_view scramble,
    DataSource const&, AuthTransport);
std::string clear_password(std::string_view password);
Result<std::string> rsa_password(std::string_view password, std::string_view scramble, std::string_view public_key_pem);
Result<std::string> parse_auth_more_public_key(std::string_view payload);

// The COM_STMT_EXECUTE payload for a statement and its values.
Result<std::string> build_execute_payload(uint32_t statement_id, uint16_t parameter_count, std::span<Value const> values);

}
