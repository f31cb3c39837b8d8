// The login and reply paths that only a scripted server can take: ERR instead of a handshake,
// plugin switches, the SHA-2 plugins' full authentication, clear passwords, LOCAL INFILE and
// malformed packets.
#include "db/mysql.h"
#include "peers.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tanvo::db::test {
namespace {

// Drives the MySQL client through scripted server behaviour and compares the outcome as text. A
// login test names a scenario through fake_source, adjusts the options and expects either
// "connected" or an exact error message. FakeQueries instead logs in once and sends query texts
// that the peer answers with prepared replies. After a reply breaks off, the connection may be
// stuck inside a command, which at_command_boundary reports.
std::string outcome(Result<MySqlClient> result)
{
    return result.is_error() ? std::string(result.error().message()) : std::string("connected");
}

// The client lives only until outcome returns, so every call is a login on a connection of its
// own.
std::string login(DataSource const& source) { return outcome(MySqlClient::connect(source)); }

TEST(FakePeer, HandshakeFailures)
{
    // The first byte of the greeting is read as the protocol version. An ERR packet starts with
    // 0xFF, hence version 255.
    EXPECT_EQ(login(fake_source("err_first")), "unsupported MySQL protocol version 255");
    EXPECT_EQ(login(fake_source("no_protocol41")), "MySQL server does not support protocol 4.1");
    auto tls = fake_source("no_tls");
    // With TLS required, a server that does not offer it must end the login; falling back to plain
    // text is not allowed.
    tls.options.require_tls = true;
    EXPECT_EQ(login(tls), "MySQL datasource requires TLS, but the server did not advertise TLS support");
}

TEST(FakePeer, ASilentServerIsLeftAfterTheConnectTimeout)
{
    auto source = fake_source("silent");
    // With the read timeout cleared, only the 300 ms connect timeout is left to end the wait for a
    // greeting.
    source.options.read_timeout_ms.reset();
    source.options.connect_timeout_ms = 300;
    auto started = std::chrono::steady_clock::now();
    // Error 11 is EAGAIN on Linux, which a blocking socket returns when its timeout runs out.
    EXPECT_EQ(login(source), "Resource temporarily unavailable (os error 11)");
    // Far above 300 ms, to leave room for a slow machine while still catching a login that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(FakePeer, NativePasswordAndPluginSwitches)
{
    EXPECT_EQ(login(fake_source("native")), "connected");
    EXPECT_EQ(login(fake_source("native", "wrong")), "MySQL error 1045: Access denied for user 'tanvo'");
    EXPECT_EQ(login(fake_source("switch_native")), "connected");
    // A server that keeps asking for another plugin must not hold the client in an endless loop.
    EXPECT_EQ(login(fake_source("switch_loop")), "MySQL server switched the authentication plugin too often");
    EXPECT_EQ(login(fake_source("bad_auth_byte")), "unexpected MySQL authentication packet 0x07");
}

TEST(FakePeer, ClearPasswordOnlyWhereAllowed)
{
    // This connection has neither TLS nor a unix socket, so the password is withheld until the
    // option below allows it.
    EXPECT_EQ(login(fake_source("switch_clear")),
        "MySQL mysql_clear_password requires TLS, a unix socket, or allow_cleartext_password");
    auto allowed = fake_source("switch_clear");
    allowed.options.allow_cleartext_password = true;
    EXPECT_EQ(login(allowed), "connected");
}

TEST(FakePeer, CachingSha2)
{
    // The fast path needs no public key, so the default options are enough.
    EXPECT_EQ(login(fake_source("caching_fast")), "connected");

    std::string const refused = "MySQL server public key retrieval is not allowed; configure server_public_key_pem, "
                                "use TLS or set allow_public_key_retrieval";
    // Full authentication without TLS encrypts the password with the server's RSA key. The client
    // must be given that key or be allowed to ask for it.
    EXPECT_EQ(login(fake_source("caching_full")), refused);

    auto configured = fake_source("caching_full");
    configured.options.server_public_key_pem = read_file(fake().at("public_key"));
    EXPECT_EQ(login(configured), "connected");

    auto retrieved = fake_source("caching_full");
    retrieved.options.allow_public_key_retrieval = true;
    EXPECT_EQ(login(retrieved), "connected");

    // The refusal comes from the peer after the key exchange, which shows that it does check the
    // password in the cases that connect.
    auto wrong = fake_source("caching_full", "not-the-password");
    wrong.options.allow_public_key_retrieval = true;
    EXPECT_EQ(login(wrong), "MySQL error 1045: fake: bad scramble answer");
}

TEST(FakePeer, OnlyVerifiedTlsMaySeeTheClearPassword)
{
    auto verified = fake_source("caching_full_tls");
    verified.options.require_tls = true;
    verified.options.tls_ca_pem = read_file(fake().at("ca"));
    EXPECT_EQ(login(verified), "connected");

    // Encryption without a checked certificate counts as little as plain TCP here: the same public
    // key rule applies, and supplying the key lets the login through.
    auto unverified = fake_source("caching_full_tls");
    unverified.options.require_tls = true;
    unverified.options.tls_accept_invalid_certs = true;
    // rfind with position 0 looks only at the start of the string, so this is a prefix test.
    EXPECT_EQ(login(unverified).rfind("MySQL server public key retrieval is not allowed", 0), 0u);
    unverified.options.server_public_key_pem = read_file(fake().at("public_key"));
    EXPECT_EQ(login(unverified), "connected");
}

TEST(FakePeer, Sha256Password)
{
    EXPECT_EQ(login(fake_source("sha256")).rfind("MySQL server public key retrieval is not allowed", 0), 0u);
    auto configured = fake_source("sha256");
    configured.options.server_public_key_pem = read_file(fake().at("public_key"));
    EXPECT_EQ(login(configured), "connected");
    auto over_tls = fake_source("sha256");
    over_tls.options.require_tls = true;
    over_tls.options.tls_ca_pem = read_file(fake().at("ca"));
    EXPECT_EQ(login(over_tls), "connected");
}

class FakeQueries : public testing::Test {
protected:
    // Tests also call this directly to get a new connection; emplace destroys the old client
    // first.
    void SetUp() override
    {
        auto connected = MySqlClient::connect(fake_source("native"));
        ASSERT_FALSE(connected.is_error()) << connected.error().message();
        m_client.emplace(connected.release_value());
    }
    std::string fails(std::string_view sql)
    {
        auto result = m_client->query(sql);
        return result.is_error() ? std::string(result.error().message()) : std::string("succeeded");
    }
    std::optional<MySqlClient> m_client;
};

TEST_F(FakeQueries, LocalInfileIsRefused)
{
    EXPECT_EQ(fails("LOAD LOCAL"), "MySQL LOCAL INFILE is not supported in Tanvo 0.1");
    // The exchange was broken off midway, so this connection cannot take another command.
    EXPECT_FALSE(m_client->at_command_boundary());
}

TEST_F(FakeQueries, BoundsAndTruncation)
{
    EXPECT_EQ(fails("TOO MANY COLUMNS"), "MySQL result set has 4097 columns, more than the limit of 4096");
    // The failed reply may leave unread data behind, so each further case starts on a new
    // connection.
    SetUp();
    EXPECT_EQ(fails("SHORT COLUMN"), "unexpected end of MySQL packet");
    SetUp();
    // 67108864 bytes are 64 MiB.
    EXPECT_EQ(fails("HUGE PACKET"), "MySQL packet exceeds the limit of 67108864 bytes");
}

TEST_F(FakeQueries, RowsAndStatus)
{
    auto result = m_client->query("NULL TEXT");
    ASSERT_FALSE(result.is_error()) << result.error().message();
    ASSERT_EQ(result.value().columns.size(), 2u);
    ASSERT_EQ(result.value().rows.size(), 1u);
    // Both columns are named a: the later cell wins, the column list keeps both.
    EXPECT_TRUE(result.value().rows[0].at("a").is_null());
    EXPECT_EQ(result.value().rows[0].size(), 1u);
    EXPECT_EQ(result.value().status_flags, 3);
    EXPECT_EQ(result.value().warning_count, 1);

    // In the MySQL protocol 0xFE can open an end marker or an eight-byte length, so a row that
    // starts with it must not be taken for the end of the result.
    auto fe = m_client->query("ROW WITH FE");
    ASSERT_FALSE(fe.is_error()) << fe.error().message();
    ASSERT_EQ(fe.value().rows.size(), 1u);
    EXPECT_EQ(render(fe.value().rows[0].at("a")), "abc");

    auto more = m_client->query("MORE RESULTS");
    ASSERT_FALSE(more.is_error()) << more.error().message();
    EXPECT_EQ(render(more.value().rows.at(0).at("a")), "1");
    EXPECT_TRUE(m_client->at_command_boundary());
    // The answer names this very query, which proves that nothing of the earlier result sets was
    // left unread.
    auto ok = m_client->query("after");
    ASSERT_FALSE(ok.is_error()) << ok.error().message();
    EXPECT_EQ(ok.value().info, std::optional<std::string>("fake: after"));
}

}
}
