// The wire layer, the handshake reader, authentication answers and bind values, without a server.
#include "db/mysql.h"
#include "wire.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace tanvo::db::test {
namespace {

// Feeds hand-built byte strings to the MySQL wire code and compares the values, payloads or error
// texts that come back. The parsers and builders are called directly. The chunk tests need a live
// connection, so a thread works the server end while the client reads or writes. The login tests
// run on one thread and therefore queue the server's replies in a socket pair before the client
// starts. Errors are compared as text, which message_of extracts.
std::string message_of(TanvoError const& error) { return std::string(error.message()); }

// Gives one string for either outcome, so an unexpected success shows up as "(no error)" in a
// comparison and error() is not called on a success.
template<typename T>
std::string failure(Result<T> const& result)
{
    return result.is_error() ? message_of(result.error()) : std::string("(no error)");
}

TEST(Cursor, LengthEncodedIntegers)
{
    struct Case {
        std::string bytes;
        std::optional<uint64_t> value;
        std::string error;
    };
    // The first byte is the value itself up to 250. 0xFC, 0xFD and 0xFE announce 2, 3 or 8
    // little-endian bytes, so FC 01 02 is 0x0201 = 513. 0xFB and 0xFF do not start an integer, and
    // FE with only seven bytes behind it is a short read.
    Case const cases[] = {
        { bytes({ 0xFA }), 250, "" },
        { bytes({ 0xFC, 0x01, 0x02 }), 513, "" },
        { bytes({ 0xFD, 0x01, 0x02, 0x03 }), 0x030201, "" },
        { bytes({ 0xFE, 1, 0, 0, 0, 0, 0, 0, 0x80 }), 0x8000000000000001ull, "" },
        { bytes({ 0xFB }), std::nullopt, "unexpected NULL length-encoded integer" },
        { bytes({ 0xFF }), std::nullopt, "unexpected NULL length-encoded integer" },
        { bytes({ 0xFE, 1, 2, 3, 4, 5, 6, 7 }), std::nullopt, "unexpected end of MySQL packet" },
        { "", std::nullopt, "unexpected end of MySQL packet" },
    };
    for (auto const& c : cases) {
        Cursor cursor(c.bytes);
        auto result = cursor.read_lenenc_int();
        if (c.value) {
            ASSERT_FALSE(result.is_error()) << testing::PrintToString(c.bytes);
            EXPECT_EQ(result.value(), *c.value);
            // A right value is not enough: leftover bytes would shift every field read after this
            // one.
            EXPECT_TRUE(cursor.at_end());
        } else {
            EXPECT_EQ(failure(result), c.error) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(Cursor, StringsAndShortReads)
{
    Cursor unterminated("ab");
    EXPECT_EQ(unterminated.read_null_string(), "ab");
    EXPECT_TRUE(unterminated.at_end());
    EXPECT_EQ(unterminated.read_null_string(), "");

    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    std::string zero_first("\0x", 2);
    Cursor at_zero(zero_first);
    EXPECT_EQ(at_zero.read_null_string(), "");
    // The terminator is consumed along with the empty string.
    EXPECT_EQ(at_zero.position(), 1u);

    Cursor short_read("abc");
    EXPECT_EQ(failure(short_read.read_u32_le()), "unexpected end of MySQL packet");
    // A failed fixed-size read must not move the cursor. The two-byte read below then still starts
    // at 'a' and gives 0x6261, low byte first.
    EXPECT_EQ(short_read.position(), 0u);
    EXPECT_EQ(short_read.read_u16_le().value(), 0x6261);

    // The length is consumed even when the text runs past the end.
    std::string const long_payload = bytes({ 5, 'a', 'b' });
    Cursor long_text(long_payload);
    EXPECT_EQ(failure(long_text.read_lenenc_string()), "unexpected end of MySQL packet");
    EXPECT_EQ(long_text.position(), 1u);

    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is '(' and cannot continue it. The bad byte
    // becomes U+FFFD and the '(' survives.
    std::string const invalid_payload = bytes({ 2, 0xC3, 0x28 });
    Cursor invalid(invalid_payload);
    EXPECT_EQ(invalid.read_lenenc_string().value(), "\xEF\xBF\xBD(");
}

TEST(Packets, OkPacket)
{
    // A header byte alone is accepted, and the absent fields read as zero or as no value.
    auto bare = parse_ok_packet(bytes({ 0x00 }));
    EXPECT_EQ(bare.affected_rows, 0u);
    EXPECT_FALSE(bare.last_insert_id);
    EXPECT_EQ(bare.status_flags, 0);
    EXPECT_FALSE(bare.info);

    // After the header come 3 affected rows, insert id 42, status 0x0002 and warning count 0x0001.
    // The rest is the info text, whose invalid 0xFF turns into U+FFFD.
    auto full = parse_ok_packet(bytes({ 0x00, 3, 42, 0x02, 0x00, 0x01, 0x00 }) + "Rows matched: 3\xFF");
    EXPECT_EQ(full.affected_rows, 3u);
    EXPECT_EQ(full.last_insert_id, std::optional<std::string>("42"));
    EXPECT_EQ(full.status_flags, 2);
    EXPECT_EQ(full.warning_count, 1);
    EXPECT_EQ(full.info, std::optional<std::string>("Rows matched: 3\xEF\xBF\xBD"));
    // An insert id of 0 is reported as no id at all.
    EXPECT_FALSE(parse_ok_packet(bytes({ 0x00, 1, 0 })).last_insert_id);
}

TEST(Packets, ErrPacket)
{
    // 0x15 0x04 is 0x0415 = 1045. The '#' and the five-character SQL state after it are dropped
    // from the message; the next case has no such marker and keeps all of its text.
    EXPECT_EQ(message_of(parse_err_packet(bytes({ 0xFF, 0x15, 0x04 }) + "#28000Access denied")),
        "MySQL error 1045: Access denied");
    EXPECT_EQ(message_of(parse_err_packet(bytes({ 0xFF, 0x15, 0x04 }) + "Access denied")),
        "MySQL error 1045: Access denied");
    EXPECT_EQ(message_of(parse_err_packet(bytes({ 0xFF, 0x15, 0x04 }))), "MySQL error 1045: ");
    // Only one byte of the two-byte error code is present, so no code can be given.
    EXPECT_EQ(message_of(parse_err_packet(bytes({ 0xFF, 0x15 }))), "malformed MySQL error packet");
}

TEST(Packets, LongPayloadsSplitIntoChunks)
{
    struct Case {
        size_t size;
        uint8_t first_sequence;
        std::vector<std::pair<size_t, uint8_t>> packets;  // length and sequence id of each
    };
    // A packet of exactly 0xFFFFFF bytes means that more follows, so a payload of that size needs
    // an empty packet to end it. The last case is one byte longer and also shows the sequence id
    // wrapping from 255 to 0.
    Case const cases[] = {
        { 0, 0, { { 0, 0 } } },
        { 0xFFFFFF, 3, { { 0xFFFFFF, 3 }, { 0, 4 } } },
        { 0x1000000, 255, { { 0xFFFFFF, 255 }, { 1, 0 } } },
    };
    for (auto const& c : cases) {
        Wire wire;
        std::string sent;
        // The large payloads can fill the socket buffer, and write_packet would then block for
        // good unless another thread reads. The loop ends after the payload plus a 4-byte header
        // per packet.
        std::thread drain([&] {
            size_t expected = c.size + 4 * c.packets.size();
            char buffer[1 << 16];
            while (sent.size() < expected) {
                ssize_t n = ::read(wire.server, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                sent.append(buffer, size_t(n));
            }
        });
        ASSERT_FALSE(wire.client->write_packet(c.first_sequence, std::string(c.size, 'x')).is_error());
        // Joining first makes it safe to read `sent`, which the thread appends to without a lock.
        drain.join();
        size_t at = 0;
        for (auto [length, sequence] : c.packets) {
            ASSERT_GE(sent.size(), at + 4);
            // The length is three bytes, low byte first. Without the uint8_t casts, bytes from
            // 0x80 up could be sign-extended.
            size_t got = uint8_t(sent[at]) | uint8_t(sent[at + 1]) << 8 | uint8_t(sent[at + 2]) << 16;
            EXPECT_EQ(got, length) << c.size;
            EXPECT_EQ(uint8_t(sent[at + 3]), sequence) << c.size;
            at += 4 + got;
        }
        EXPECT_EQ(at, sent.size());
    }
}

TEST(Packets, ReadJoinsChunks)
{
    Wire wire;
    std::thread feed([&] {
        wire.send(bytes({ 0xFF, 0xFF, 0xFF, 7 }));
        wire.send(std::string(0xFFFFFF, 'y'));
        wire.send(packet(8, ""));
        wire.hang_up();
    });
    auto read = wire.client->read_packet();
    feed.join();
    ASSERT_FALSE(read.is_error()) << read.error().message();
    EXPECT_EQ(read.value().payload.size(), 0xFFFFFFu);
    // The joined packet carries the id of its first chunk, 7, and not the 8 of the empty one that
    // ends it.
    EXPECT_EQ(read.value().sequence_id, 7);
    // The empty chunk has been consumed too, so the next read meets the closed connection.
    EXPECT_EQ(failure(wire.client->read_packet()), "failed to fill whole buffer");
}

// Builds a version 10 greeting. The capability flags are sent in two halves around the charset and
// status: 0x807FFFFF goes out as FF FF, then 7F 80. The 21 is the scramble's full length, 8 bytes
// here and 13 in part2, the last of them a zero.
std::string handshake_payload(std::string_view part2, std::string_view plugin, uint32_t caps = 0x807FFFFF)
{
    std::string out = bytes({ 10 }) + "8.0.0" + std::string(1, '\0') + bytes({ 1, 0, 0, 0 }) + "12345678" + bytes({ 0 });
    out += bytes({ int(caps & 0xFF), int((caps >> 8) & 0xFF), 45, 2, 0, int((caps >> 16) & 0xFF), int(caps >> 24) });
    out += bytes({ 21 }) + std::string(10, '\0');
    out += part2;
    out += plugin;
    return out;
}

TEST(Handshake, Parsing)
{
    auto full = parse_handshake(handshake_payload(std::string("abcdefghijkl\0", 13), std::string("caching_sha2_password\0", 22)));
    ASSERT_FALSE(full.is_error()) << full.error().message();
    // Both scramble parts are joined to 20 bytes, without the trailing zero.
    EXPECT_EQ(full.value().auth_plugin_data, "12345678abcdefghijkl");
    EXPECT_EQ(full.value().auth_plugin_name, "caching_sha2_password");
    EXPECT_EQ(full.value().capability_flags, 0x807FFFFFu);

    auto no_plugin = parse_handshake(handshake_payload(std::string("abcdefghijkl\0", 13), ""));
    ASSERT_FALSE(no_plugin.is_error());
    // A greeting that ends before the plugin name is accepted and gives an empty name.
    EXPECT_EQ(no_plugin.value().auth_plugin_name, "");

    // The first byte is taken as the protocol version, so an error packet in place of a greeting
    // is reported as version 255 and its text is not shown.
    EXPECT_EQ(failure(parse_handshake(bytes({ 0xFF, 0x10, 0x04 }) + "Too many connections")),
        "unsupported MySQL protocol version 255");
    EXPECT_EQ(failure(parse_handshake("")), "unexpected end of MySQL packet");
    // Appending the last literal stops at its zero, so the packet ends after one of the connection
    // id's four bytes.
    EXPECT_EQ(failure(parse_handshake(bytes({ 10 }) + "8.0" + std::string(1, '\0') + "\x01\x00")),
        "unexpected end of MySQL packet");
}

TEST(Handshake, CapabilitiesAskedFor)
{
    DataSource source;
    EXPECT_EQ(mysql_client_flags(source, 0xFFFFFFFF), 0xAA205u);
    source.options.default_schema = "shop";
    // A default schema adds bit 0x8, but only if the server offers it, as the next check shows.
    EXPECT_EQ(mysql_client_flags(source, 0xFFFFFFFF), 0xAA20Du);
    EXPECT_EQ(mysql_client_flags(source, 0xFFFFFFFF & ~0x8u), 0xAA205u);
    source.options.require_tls = true;
    // require_tls adds bit 0x800: 0xAA20D becomes 0xAAA0D.
    EXPECT_EQ(mysql_client_flags(source, 0xFFFFFFFF), 0xAAA0Du);
}

TEST(Handshake, ResponseCarriesCharset45AndTheSchema)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto play = [&](std::string_view bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); };
    // Both replies wait in the socket before the client reads the first.
    play(packet(0, handshake_payload(std::string("abcdefghijkl\0", 13), std::string("mysql_native_password\0", 22))));
    // The greeting has sequence id 0 and the client's response 1, so the OK packet must be 2.
    play(packet(2, bytes({ 0x00, 0, 0, 2, 0, 0, 0 })));
    DataSource source;
    source.username = "ann";
    source.password = "pw";
    source.options.default_schema = "shop";
    auto client = MySqlClient::login(MySqlStream::unix_socket(fds[0]), source);
    ASSERT_FALSE(client.is_error()) << client.error().message();
    char buffer[512];
    // login has returned, so its response is already queued. MSG_DONTWAIT turns a missing response
    // into a failed check instead of a hang.
    ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 36);
    std::string sent(buffer, size_t(n));
    EXPECT_EQ(uint8_t(sent[3]), 1);  // sequence id of the response
    // Offsets from here on leave out the 4-byte packet header.
    std::string response = sent.substr(4);
    // The charset follows four bytes of capability flags and four of maximum packet size.
    EXPECT_EQ(uint8_t(response[8]), 45);
    // The fixed part is 4 + 4 + 1 + 23 = 32 bytes, and the user name starts right after it.
    EXPECT_EQ(response.substr(32, 4), std::string("ann\0", 4));
    // "ann" and its zero fill 32 to 35, so the answer's length is at 36. Its 20 bytes run from 37
    // to 56, which puts the schema at 57.
    EXPECT_EQ(uint8_t(response[36]), 20);
    EXPECT_EQ(response.substr(57), std::string("shop\0mysql_native_password\0", 27));
    ::close(fds[1]);
}

// The handshake response gives the answer's length in one byte: a longer answer is refused
// instead of being cut short on the wire.
TEST(Handshake, LongAnswersAreRefused)
{
    // The cleartext answer ends in a zero byte: 254 characters make 255 bytes, the most that one
    // length byte can hold, and 255 make 256.
    for (size_t length : { size_t(254), size_t(255) }) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto greeting = packet(0, handshake_payload(std::string("abcdefghijkl\0", 13), std::string("mysql_clear_password\0", 21)));
        auto ok = packet(2, bytes({ 0x00, 0, 0, 2, 0, 0, 0 }));
        ASSERT_EQ(::write(fds[1], greeting.data(), greeting.size()), ssize_t(greeting.size()));
        ASSERT_EQ(::write(fds[1], ok.data(), ok.size()), ssize_t(ok.size()));
        DataSource source;
        source.password = std::string(length, 'p');
        // Allows cleartext so that only the length decides the outcome.
        source.options.allow_cleartext_password = true;
        auto client = MySqlClient::login(MySqlStream::unix_socket(fds[0]), source);
        if (length == 254)
            EXPECT_FALSE(client.is_error()) << client.error().message();
        else
            EXPECT_EQ(failure(client), "MySQL authentication response is longer than 255 bytes");
        ::close(fds[1]);
    }
}

TEST(Auth, AnswersByPlugin)
{
    DataSource tcp;
    AuthTransport plain;
    // An empty password gives an empty answer even for an unknown plugin.
    EXPECT_EQ(auth_response("", "no_such_plugin", "salt", tcp, plain).value(), "");
    // Without a plugin name the answer has the 20 bytes of a SHA-1 digest; caching_sha2_password
    // below gives the 32 of SHA-256.
    EXPECT_EQ(auth_response("pw", "", "12345678901234567890", tcp, plain).value().size(), 20u);
    EXPECT_EQ(auth_response("pw", "caching_sha2_password", "12345678901234567890", tcp, plain).value().size(), 32u);
    EXPECT_EQ(failure(auth_response("pw", "no_such_plugin", "salt", tcp, plain)),
        "MySQL authentication plugin `no_such_plugin` is not implemented in Tanvo 0.1; use mysql_native_password or an "
        "empty password");

    std::string const clear_refused = "MySQL mysql_clear_password requires TLS, a unix socket, or allow_cleartext_password";
    EXPECT_EQ(failure(auth_response("pw", "mysql_clear_password", "", tcp, plain)), clear_refused);
    // The first transport flag alone does not permit cleartext. It takes the second flag beside
    // it, or the third on its own.
    EXPECT_EQ(failure(auth_response("pw", "mysql_clear_password", "", tcp, { true, false, false })), clear_refused);
    EXPECT_EQ(auth_response("pw", "mysql_clear_password", "", tcp, { true, true, false }).value(), std::string("pw\0", 3));
    EXPECT_EQ(auth_response("pw", "mysql_clear_password", "", tcp, { false, false, true }).value(), std::string("pw\0", 3));

    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // message.
    EXPECT_EQ(failure(auth_response("pw", "sha256_password", "salt", tcp, { true, false, false })).rfind(
                  "MySQL server public key retrieval is not allowed", 0),
        0u);
    EXPECT_EQ(auth_response("pw", "sha256_password", "salt", tcp, { true, true, false }).value(), std::string("pw\0", 3));
    tcp.options.allow_public_key_retrieval = true;
    // Once key retrieval is allowed, the answer is the single byte 1, which asks the server for
    // its public key.
    EXPECT_EQ(auth_response("pw", "sha256_password", "salt", tcp, plain).value(), "\x01");
}

TEST(Auth, RsaPasswordDecryptsToThePasswordXorScramble)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_TRUE(key);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so it is copied before BIO_free.
    std::string pem(data, size_t(length));
    BIO_free(bio);

    std::string scramble = "0123456789abcdefghij";
    auto cipher = rsa_password("secret", scramble, pem);
    ASSERT_FALSE(cipher.is_error()) << cipher.error().message();
    // The ciphertext is as long as the key: 2048 bits are 256 bytes.
    EXPECT_EQ(cipher.value().size(), 256u);

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    // Must match the padding used by rsa_password, and can be set only after the decrypt init.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    std::string plain(256, '\0');
    // Goes in as the buffer's size and comes back as the plaintext's length.
    size_t plain_length = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &plain_length,
                  reinterpret_cast<unsigned char const*>(cipher.value().data()), cipher.value().size()),
        1);
    plain.resize(plain_length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // Six letters and the terminating zero, which is encrypted too.
    ASSERT_EQ(plain.size(), 7u);
    // XOR with the same scramble bytes a second time restores the password.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = char(plain[i] ^ scramble[i]);
    EXPECT_EQ(plain, std::string("secret\0", 7));

    EXPECT_EQ(failure(rsa_password("secret", "", pem)), "MySQL RSA password encryption requires a non-empty auth salt");
    EXPECT_EQ(failure(rsa_password("secret", scramble, "not a key")).rfind("invalid MySQL RSA public key: ", 0), 0u);
    // 300 characters cannot fit into one block of a 256-byte key.
    EXPECT_EQ(failure(rsa_password(std::string(300, 'p'), scramble, pem)).rfind("MySQL RSA password encryption failed: ", 0), 0u);
    // The leading 1 and the trailing zeros are not part of the key, which leaves nothing here.
    EXPECT_EQ(failure(parse_auth_more_public_key(bytes({ 0x01, 0, 0 }))), "MySQL server returned an empty RSA public key");
    EXPECT_EQ(parse_auth_more_public_key(bytes({ 0x01 }) + "KEY" + bytes({ 0 })).value(), "KEY");
}

TEST(BindValues, ExecutePayloads)
{
    Value three[] = { Value::small_integer(1), Value::null(), Value::string("x") };
    auto payload = build_execute_payload(9, 3, three);
    ASSERT_FALSE(payload.is_error());
    // The command byte, statement id 9, a flags byte and an iteration count of 1 are followed by
    // the null bitmap. Its 0x02 marks the second value, which has a type pair but no bytes among
    // the values. The 1 after the bitmap says that types follow.
    EXPECT_EQ(payload.value(),
        bytes({ 0x17, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0x02, 1, 0x08, 0, 0x06, 0, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'x' }));
    // Without parameters the payload ends after 1 + 4 + 1 + 4 bytes, with no bitmap or types.
    EXPECT_EQ(build_execute_payload(9, 0, {}).value().size(), 10u);

    struct Case {
        Value value;
        std::string tail;  // type pair and wire form
    };
    DateValue date { 1710003900, DateTimeZone::offset(3600), {} };  // 17:05 UTC, 18:05 on its own clock
    // Strings cross from a one-byte length at 250 to FC plus two bytes at 251. The date goes out
    // as 18:05, the clock of its own zone, with 2024 as E8 07. The smallest 64-bit integer is
    // still accepted.
    Case const cases[] = {
        { Value::boolean(true), bytes({ 0x01, 0, 1 }) },
        { Value::decimal(1.5), bytes({ 0x05, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F }) },
        { Value::bytes(std::string("\xFF\x00", 2)), bytes({ 0xFC, 0, 2, 0xFF, 0 }) },
        { Value::date(date), bytes({ 0x0C, 0, 7, 0xE8, 0x07, 3, 9, 18, 5, 0 }) },
        { Value::string(std::string(250, 'a')), bytes({ 0xFD, 0, 0xFA }) + std::string(250, 'a') },
        { Value::string(std::string(251, 'a')), bytes({ 0xFD, 0, 0xFC, 0xFB, 0x00 }) + std::string(251, 'a') },
        { Value::small_integer(-9223372036854775807 - 1), bytes({ 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 }) },
    };
    for (auto const& c : cases) {
        auto built = build_execute_payload(1, 1, std::span(&c.value, 1));
        ASSERT_FALSE(built.is_error()) << built.error().message();
        // Skips the 10 fixed bytes, the one-byte bitmap and the types marker.
        EXPECT_EQ(built.value().substr(12), c.tail) << render(c.value);
    }

    // The sum is done in 128 bits because INT64_MAX + 1 would overflow in 64. The date lies about
    // 2,218 years before 1970 and so before year 0.
    Value refused[] = { Value::small_integer(i128(INT64_MAX) + 1), Value::decimal(std::nan("")),
        Value::date(DateValue { -70000000000, DateTimeZone::utc(), {} }) };
    EXPECT_EQ(failure(build_execute_payload(1, 1, std::span(&refused[0], 1))),
        "MySQL prepared integer parameter is outside signed 64-bit range");
    EXPECT_EQ(failure(build_execute_payload(1, 1, std::span(&refused[1], 1))), "MySQL prepared decimal parameter must be finite");
    EXPECT_EQ(failure(build_execute_payload(1, 1, std::span(&refused[2], 1))).rfind("MySQL DATETIME parameter year", 0), 0u);
}

}
}
