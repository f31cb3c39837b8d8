// The MySQL login: the initial handshake, the TLS switch, and the authentication exchange.
#include "db/mysql.h"
#include "runtime/security/crypto.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace tanvo::db {

using runtime::crypto::DigestAlgorithm;
using runtime::crypto::digest_bytes;
using runtime::crypto::openssl_error_text;

namespace {

// Each flag is tested or added by name in the functions below; the bits without a name here travel
// only inside CLIENT_REQUESTED.
constexpr uint32_t CLIENT_CONNECT_WITH_DB = 0x8;
constexpr uint32_t CLIENT_PROTOCOL_41 = 0x200;
constexpr uint32_t CLIENT_SSL = 0x800;
constexpr uint32_t CLIENT_PLUGIN_AUTH = 0x80000;
// Holds CLIENT_PROTOCOL_41 and CLIENT_PLUGIN_AUTH already, but neither CLIENT_CONNECT_WITH_DB nor
// CLIENT_SSL, which mysql_client_flags adds when the data source calls for them.
constexpr uint32_t CLIENT_REQUESTED = 0xAA205;
// A server could switch plugins for ever; real ones switch once.
constexpr int MAX_AUTH_SWITCHES = 8;

constexpr char NATIVE[] = "mysql_native_password";
constexpr char CACHING_SHA2[] = "caching_sha2_password";
constexpr char SHA256[] = "sha256_password";
constexpr char CLEAR[] = "mysql_clear_password";

TanvoError retrieval_refused()
{
    return TanvoError("MySQL server public key retrieval is not allowed; configure server_public_key_pem, use TLS or "
                      "set allow_public_key_retrieval");
}

// The result has the length of `a`; where `b` is shorter, the rest of `a` passes through
// unchanged. The callers pass two digests of the same algorithm, so the lengths match.
std::string xor_bytes(std::string_view a, std::string_view b)
{
    std::string out(a);
    for (size_t i = 0; i < out.size() && i < b.size(); ++i)
        out[i] = char(out[i] ^ b[i]);
    return out;
}

// Writes the low byte first whatever the host's byte order: 0x000AA205 goes out as 05 A2 0A 00.
void append_u32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// Strips the zero that ends a salt on the wire. Left in, it would be hashed with the scramble and
// the answer would not match the server's.
std::string without_zero_bytes(std::string_view bytes)
{
    std::string out;
    for (char c : bytes)
        if (c != '\0')
            out.push_back(c);
    return out;
}

std::string hex_byte(uint8_t byte) { return fmt::format("0x{:02x}", byte); }

// User name and schema are sent zero-terminated, so a zero inside one would end the field early
// and the server would read the remainder as the next fields.
Result<void> refuse_zero_byte(std::string_view text, char const* what)
{
    if (text.find('\0') != std::string_view::npos)
        return TanvoError(fmt::format("MySQL {} must not contain a zero byte", what));
    return {};
}

}

// ==== Handshake ====

Result<Handshake> parse_handshake(std::string_view payload)
{
    if (payload.empty())
        return mysql_truncated_error();
    if (uint8_t(payload[0]) != 10)
        return TanvoError(fmt::format("unsupported MySQL protocol version {}", uint8_t(payload[0])));
    Cursor cursor(payload, 1);
    Handshake handshake;
    auto version = cursor.read_null_string();
    (void)version;
    TRY(cursor.read_u32_le());
    handshake.auth_plugin_data = TRY(cursor.read_bytes(8));
    TRY(cursor.skip(1));
    // The capability flags arrive in two halves with other fields between them. CLIENT_SSL (0x800)
    // sits in this lower half; CLIENT_PLUGIN_AUTH (0x80000) shows up in the upper one as 0x8 and
    // gets its place from the shift by 16.
    uint32_t lower = TRY(cursor.read_u16_le());
    TRY(cursor.skip(1));
    TRY(cursor.skip(2));
    uint32_t upper = TRY(cursor.read_u16_le());
    handshake.capability_flags = lower | (upper << 16);
    uint8_t data_length = 0;
    if (auto length = cursor.read_u8(); !length.is_error())
        data_length = length.value();
    TRY(cursor.skip(10));
    // The announced length covers both parts of the salt, and 8 bytes were read above. A length of
    // 21 gives 13, 30 gives 22, and 8 or less falls back to 13. The test against 8 keeps a
    // negative difference from turning into a huge size_t.
    size_t part2 = std::max<size_t>(13, data_length > 8 ? data_length - 8 : 0);
    // Capped at what is left, so a greeting that ends early yields a shorter salt instead of an
    // error.
    auto second = TRY(cursor.read_view(std::min(part2, cursor.remaining())));
    handshake.auth_plugin_data += without_zero_bytes(second);
    // Without a name the plugin stays empty, which auth_response treats as mysql_native_password.
    if (!cursor.at_end())
        handshake.auth_plugin_name = cursor.read_null_string();
    return handshake;
}

uint32_t mysql_client_flags(DataSource const& source, uint32_t server_flags)
{
    uint32_t requested = CLIENT_REQUESTED;
    if (source.options.default_schema)
        requested |= CLIENT_CONNECT_WITH_DB;
    if (source.options.require_tls)
        requested |= CLIENT_SSL;
    return requested & server_flags;
}

Result<void> MySqlClient::write_ssl_request(uint32_t capability_flags)
{
    // These 32 bytes (4 + 4 + 1 + 23) have the same layout as the start of the handshake response
    // in login. The packet takes sequence number 1, which is why the response that follows it over
    // TLS is number 2.
    std::string payload;
    append_u32(payload, capability_flags);
    append_u32(payload, 0);
    payload.push_back(char(MYSQL_CLIENT_CHARSET));
    payload.append(23, '\0');
    return write_packet(1, payload);
}

// ==== Answers ====

std::string clear_password(std::string_view password)
{
    std::string out(password);
    out.push_back('\0');
    return out;
}

Result<std::string> rsa_password(std::string_view password, std::string_view scramble, std::string_view public_key_pem)
{
    // An empty scramble would also make the modulo below divide by zero.
    if (scramble.empty())
        return TanvoError("MySQL RSA password encryption requires a non-empty auth salt");
    // Drops errors that earlier OpenSSL calls left in this thread's queue, so they are not
    // reported as the cause of a failure here.
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), int(public_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // A key that parses but is of another type is refused too, since the padding set below is for
    // RSA. Freeing a null key is allowed, so one branch serves both cases.
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return TanvoError("invalid MySQL RSA public key: " + openssl_error_text());
    }
    std::string plain = clear_password(password);
    // The scramble repeats over the password and its closing zero: with 20 bytes of scramble, byte
    // 20 of the password is combined with byte 0 again.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = char(plain[i] ^ scramble[i % scramble.size()]);
    std::string cipher;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 0;
    // The encrypt call with a null output only asks for the largest output size; the second call
    // does the work and sets the real length, to which the buffer is then cut.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1
        && EVP_PKEY_encrypt(ctx, nullptr, &length, reinterpret_cast<unsigned char const*>(plain.data()), plain.size()) == 1;
    if (ok) {
        cipher.resize(length);
        ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                 reinterpret_cast<unsigned char const*>(plain.data()), plain.size())
            == 1;
        cipher.resize(length);
    }
    // The buffer can be turned back into the password by anyone who knows the scramble, so it is
    // wiped before `ok` is looked at, on failure as well as success.
    OPENSSL_cleanse(plain.data(), plain.size());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok)
        return TanvoError("MySQL RSA password encryption failed: " + openssl_error_text());
    return cipher;
}

Result<std::string> parse_auth_more_public_key(std::string_view payload)
{
    // Removes the 0x01 that marks the packet as extra authentication data, then any closing zeros,
    // leaving the bare PEM text.
    if (!payload.empty() && uint8_t(payload[0]) == 0x01)
        payload.remove_prefix(1);
    std::string key = utf8_lossy(payload);
    while (!key.empty() && key.back() == '\0')
        key.pop_back();
    if (key.empty())
        return TanvoError("MySQL server returned an empty RSA public key");
    return key;
}

Result<std::string> auth_response(std::string const& password, std::string_view plugin, std::string_view scramble,
    DataSource const& source, AuthTransport transport)
{
    auto const& options = source.options;
    // Comes before the plugin is looked at, so an empty password gives an empty answer even for a
    // plugin that is not implemented.
    if (password.empty())
        return std::string();
    if (plugin.empty() || plugin == NATIVE) {
        auto stage1 = TRY(digest_bytes(DigestAlgorithm::Sha1, password));
        auto stage2 = TRY(digest_bytes(DigestAlgorithm::Sha1, stage1));
        // Computes SHA1(scramble + SHA1(SHA1(password))) XOR SHA1(password). The password itself
        // is not sent, and the answer is 20 bytes long.
        auto h = TRY(digest_bytes(DigestAlgorithm::Sha1, std::string(scramble) + stage2));
        return xor_bytes(h, stage1);
    }
    if (plugin == CACHING_SHA2) {
        auto s1 = TRY(digest_bytes(DigestAlgorithm::Sha256, password));
        auto s2 = TRY(digest_bytes(DigestAlgorithm::Sha256, s1));
        // Here the double hash goes before the scramble, the reverse of the native order; swapping
        // them makes the server reject the login. The answer is 32 bytes.
        auto h = TRY(digest_bytes(DigestAlgorithm::Sha256, s2 + std::string(scramble)));
        return xor_bytes(s1, h);
    }
    if (plugin == SHA256) {
        // Encryption alone is not enough: TLS with certificate checks waived falls through to the
        // RSA route.
        if (transport.tls_verified)
            return clear_password(password);
        // The encrypted answer of a 2048-bit key does not fit the handshake response's one-byte
        // length, so the key is always asked for; a configured key then encrypts the answer
        // and what the server sent is not used.
        if (options.server_public_key_pem || options.allow_public_key_retrieval)
            return std::string("\x01", 1);
        return retrieval_refused();
    }
    if (plugin == CLEAR) {
        // One of the three conditions is enough. Otherwise the login fails before the password
        // leaves the client.
        if (options.allow_cleartext_password || transport.tls_verified || transport.unix_socket)
            return clear_password(password);
        return TanvoError("MySQL mysql_clear_password requires TLS, a unix socket, or allow_cleartext_password");
    }
    return TanvoError(fmt::format(
        "MySQL authentication plugin `{}` is not implemented in Tanvo 0.1; use mysql_native_password or an empty password",
        plugin));
}

// ==== The exchange ====

Result<void> MySqlClient::answer(MySqlPacket const& packet, std::string_view bytes)
{
    // An answer carries the number after the packet it answers, so callers must pass the latest
    // packet received. The cast wraps 255 to 0.
    return write_packet(uint8_t(packet.sequence_id + 1), bytes);
}

Result<void> MySqlClient::expect_auth_ok(MySqlPacket const& packet)
{
    // Used once the client has given its last answer. Only OK ends the login here; a plugin switch
    // or more data at this point is an error, unlike in handle_auth_response.
    auto const& p = packet.payload;
    if (p.empty())
        return TanvoError("empty MySQL authentication response");
    if (uint8_t(p[0]) == 0x00)
        return {};
    if (uint8_t(p[0]) == 0xFF)
        return parse_err_packet(p);
    return TanvoError("unexpected MySQL authentication response " + hex_byte(uint8_t(p[0])));
}

Result<void> MySqlClient::handle_auth_response(
    MySqlPacket reply, std::string const& password, DataSource const& source, std::string plugin, std::string scramble)
{
    // Taken once for the whole loop, as neither TLS state nor socket kind changes during the
    // exchange.
    AuthTransport transport { m_tls_active, m_tls_verified, m_stream.kind() == MySqlStream::Kind::Unix };
    for (int switches = 0;;) {
        auto const& p = reply.payload;
        if (p.empty())
            return TanvoError("empty MySQL authentication response");
        uint8_t first = uint8_t(p[0]);
        if (first == 0x00)
            return {};
        if (first == 0xFF)
            return parse_err_packet(p);
        // Leaves the loop for good: handle_auth_more reads on to the final OK or error, using the
        // plugin and scramble of the latest switch.
        if (first == 0x01)
            return handle_auth_more(reply, password, source, plugin, scramble);
        if (first != 0xFE)
            return TanvoError("unexpected MySQL authentication packet " + hex_byte(first));
        // Eight switches are answered; the ninth ends the login.
        if (++switches > MAX_AUTH_SWITCHES)
            return TanvoError("MySQL server switched the authentication plugin too often");
        Cursor cursor(p, 1);
        plugin = cursor.read_null_string();
        // Whatever follows the plugin name is the new salt. It replaces the greeting's, and later
        // RSA answers must use it as well.
        scramble = without_zero_bytes(std::string_view(p).substr(cursor.position()));
        auto bytes = TRY(auth_response(password, plugin, scramble, source, transport));
        TRY(answer(reply, bytes));
        // Must stay last in the loop, because `p` refers to the payload being replaced. `plugin`
        // and `scramble` are copies and survive it.
        reply = TRY(read_packet());
    }
}

Result<void> MySqlClient::handle_auth_more(MySqlPacket const& packet, std::string const& password,
    DataSource const& source, std::string const& plugin, std::string const& scramble)
{
    auto const& options = source.options;
    auto const& p = packet.payload;
    // The packet is the reply to the 0x01 that auth_response sent to ask for the key. A configured
    // key takes precedence over the one in the packet.
    if (plugin == SHA256) {
        std::string key;
        if (options.server_public_key_pem)
            key = *options.server_public_key_pem;
        else if (options.allow_public_key_retrieval)
            key = TRY(parse_auth_more_public_key(p));
        else
            return retrieval_refused();
        TRY(answer(packet, TRY(rsa_password(password, scramble, key))));
        return expect_auth_ok(TRY(read_packet()));
    }
    if (plugin != CACHING_SHA2)
        return TanvoError(
            fmt::format("MySQL authentication plugin `{}` requested an unsupported extra exchange", plugin));
    if (p.size() < 2)
        return TanvoError("malformed MySQL caching_sha2_password auth-more packet");
    uint8_t status = uint8_t(p[1]);
    // The server accepted the hashed answer, so nothing is sent and only the closing OK is
    // awaited.
    if (status == 0x03)
        return expect_auth_ok(TRY(read_packet()));
    if (status != 0x04)
        return TanvoError("unsupported MySQL caching_sha2_password auth status " + hex_byte(status));
    // Status 0x04 asks for the password itself. It goes in the clear only over verified TLS; a
    // Unix socket does not count here, though it does for mysql_clear_password.
    if (m_tls_active && m_tls_verified) {
        TRY(answer(packet, clear_password(password)));
    } else if (options.server_public_key_pem) {
        TRY(answer(packet, TRY(rsa_password(password, scramble, *options.server_public_key_pem))));
    } else if (options.allow_public_key_retrieval) {
        // This plugin asks for the key with 0x02, where sha256_password uses 0x01.
        TRY(answer(packet, std::string_view("\x02", 1)));
        auto key_packet = TRY(read_packet());
        auto key = TRY(parse_auth_more_public_key(key_packet.payload));
        // Answers the key packet, not the original one, to keep the numbering in step: if `packet`
        // was 2, the request went out as 3, the key came as 4 and this is 5.
        TRY(answer(key_packet, TRY(rsa_password(password, scramble, key))));
    } else {
        return retrieval_refused();
    }
    return expect_auth_ok(TRY(read_packet()));
}

// ==== Connecting ====

namespace {

Result<std::string> tls_server_name(DataSource const& source)
{
    // A configured name wins over the host, for instance when the target is an address and the
    // certificate carries a name.
    if (source.options.tls_server_name)
        return *source.options.tls_server_name;
    if (auto const* tcp = source.target.tcp_target())
        return tcp->host;
    return TanvoError("MySQL TLS server name requires a TCP datasource host or tls_server_name");
}

}

Result<MySqlClient> MySqlClient::connect(DataSource const& source)
{
    auto client = TRY(login(TRY(open_mysql_stream(source)), source));
    // The time-outs set when the socket was opened cover the login. Without a configured read
    // time-out the limit is lifted afterwards, so that a slow query is not cut off.
    if (!source.options.read_timeout_ms)
        TRY(client.m_stream.clear_read_timeout());
    return client;
}

Result<MySqlClient> MySqlClient::login(MySqlStream stream, DataSource const& source)
{
    auto const& options = source.options;
    std::string user = source.username.value_or("");
    std::string password = source.password.value_or("");
    // Checked before the greeting is read, so a bad setting fails without any reply being sent.
    TRY(refuse_zero_byte(user, "user name"));
    if (options.default_schema)
        TRY(refuse_zero_byte(*options.default_schema, "default schema"));

    MySqlClient client(std::move(stream));
    auto greeting = TRY(client.read_packet());
    auto handshake = TRY(parse_handshake(greeting.payload));
    if (!(handshake.capability_flags & CLIENT_PROTOCOL_41))
        return TanvoError("MySQL server does not support protocol 4.1");
    uint32_t flags = mysql_client_flags(source, handshake.capability_flags);
    if (options.require_tls) {
        // Needed because mysql_client_flags would merely drop CLIENT_SSL, and the login would go
        // on unencrypted.
        if (!(handshake.capability_flags & CLIENT_SSL))
            return TanvoError("MySQL datasource requires TLS, but the server did not advertise TLS support");
        if (!source.target.tcp_target())
            return TanvoError("MySQL TLS transport requires a TCP datasource target");
        // Worked out before the TLS request goes out, since after that request the server expects
        // a TLS handshake. User name and password answer are sent only once the upgrade has
        // succeeded.
        auto server_name = TRY(tls_server_name(source));
        TRY(client.write_ssl_request(flags));
        TRY(client.m_stream.upgrade_tls(server_name, options));
        client.m_tls_active = true;
        // Decides whether auth_response and handle_auth_more may send a password in the clear.
        client.m_tls_verified = !options.tls_accept_invalid_certs;
        // Bytes read ahead in the clear must not pass for TLS records.
        client.m_buffer.clear();
        client.m_buffer_position = 0;
    }
    AuthTransport transport { client.m_tls_active, client.m_tls_verified,
        client.m_stream.kind() == MySqlStream::Kind::Unix };
    // Must follow the TLS step, because the transport decides which answers are allowed. It is
    // computed for the plugin and salt of the greeting; a later switch computes a new one.
    auto auth = TRY(auth_response(password, handshake.auth_plugin_name, handshake.auth_plugin_data, source, transport));
    // The length goes in one byte, and a longer answer would be cut short on the wire.
    if (auth.size() > 255)
        return TanvoError("MySQL authentication response is longer than 255 bytes");

    std::string response;
    append_u32(response, flags);
    append_u32(response, 0);
    response.push_back(char(MYSQL_CLIENT_CHARSET));
    response.append(23, '\0');
    response += user;
    response.push_back('\0');
    // A single length byte precedes the answer: 20 for a native one, 0 for an empty password.
    response.push_back(char(auth.size()));
    response += auth;
    // The server reads the optional fields according to the flags, so the schema is appended only
    // if the flag survived the intersection. Sent without it, the schema would be taken for the
    // plugin name.
    if (options.default_schema && (flags & CLIENT_CONNECT_WITH_DB)) {
        response += *options.default_schema;
        response.push_back('\0');
    }
    if (flags & CLIENT_PLUGIN_AUTH) {
        response += handshake.auth_plugin_name;
        response.push_back('\0');
    }
    // Follows the greeting directly as number 1, or the TLS request as number 2.
    TRY(client.write_packet(client.m_tls_active ? 2 : 1, response));
    auto reply = TRY(client.read_packet());
    TRY(client.handle_auth_response(std::move(reply), password, source, handshake.auth_plugin_name,
        handshake.auth_plugin_data));
    return client;
}

}
