// The client against a real MariaDB: login over TCP, socket and TLS, queries, prepared
// statements, and cells read the same through both row formats.
#include "db/mysql.h"
#include "peers.h"

#include <gtest/gtest.h>

namespace tanvo::db::test {
namespace {

// Exercises login, text queries and prepared statements on a live server, where the server's own
// behaviour is part of what is expected. connect_or_fail and run throw on an error, which
// googletest reports as a failed test, while error_of turns a refused login into text to compare.
// Each test opens its own connection, but all share one database. The tables and the procedure
// made here are not dropped, so a new test needs names that are not yet taken.
MySqlClient connect_or_fail(DataSource const& source)
{
    auto client = MySqlClient::connect(source);
    if (client.is_error())
        throw std::runtime_error(std::string(client.error().message()));
    return client.release_value();
}

// Throws because googletest's ASSERT macros cannot be used in a function that returns a value. The
// SQL goes into the message to show which statement failed.
QueryResult run(MySqlClient& client, std::string_view sql)
{
    auto result = client.query(sql);
    if (result.is_error())
        throw std::runtime_error(std::string(sql) + ": " + std::string(result.error().message()));
    return result.release_value();
}

std::string error_of(Result<MySqlClient> result)
{
    return result.is_error() ? std::string(result.error().message()) : std::string("(connected)");
}

TEST(MariaDb, SelectOneOverTcpAndSocket)
{
    // Neither source asks for TLS, so both connections must stay plain while giving the same
    // result.
    for (auto const& source : { mariadb_tcp("tanvo_native", "native-pw"), mariadb_socket("tanvo_native", "native-pw") }) {
        auto client = connect_or_fail(source);
        EXPECT_FALSE(client.tls_active());
        auto result = run(client, "SELECT 1");
        ASSERT_EQ(result.rows.size(), 1u) << source.target.kind_name();
        ASSERT_EQ(result.columns.size(), 1u);
        // An expression without an alias is named after its own text, so the column is called "1".
        EXPECT_EQ(render(result.rows[0].at("1")), "1");
        EXPECT_TRUE(result.rows[0].at("1").is(ValueKind::SmallInteger));
        EXPECT_TRUE(client.at_command_boundary());
    }
}

TEST(MariaDb, EmptyPasswordAndDefaultSchema)
{
    // nullopt logs in without a password. DATABASE() then shows that the default schema was
    // selected during login, since no USE was sent.
    auto client = connect_or_fail(mariadb_tcp("tanvo_empty", std::nullopt));
    auto result = run(client, "SELECT DATABASE() AS db, CURRENT_USER() AS user");
    EXPECT_EQ(render(result.rows.at(0).at("db")), "tanvo_test");
    // CURRENT_USER() names the account the server matched, host pattern included, not the name the
    // client sent.
    EXPECT_EQ(render(result.rows.at(0).at("user")), "tanvo_empty@%");
}

TEST(MariaDb, WrongPasswordIsRefused)
{
    auto message = error_of(MySqlClient::connect(mariadb_tcp("tanvo_native", "wrong")));
    // Only the start is compared; the server goes on to name the client host, which depends on the
    // setup.
    EXPECT_EQ(message.rfind("MySQL error 1045: Access denied for user", 0), 0u) << message;
}

TEST(MariaDb, TlsWithTheTestCaLogsInTheRequireSslUser)
{
    auto source = mariadb_tcp("tanvo_tls", "tls-pw");
    source.options.require_tls = true;
    source.options.tls_ca_pem = read_file(mariadb().at("ca"));
    auto client = connect_or_fail(source);
    EXPECT_TRUE(client.tls_active());
    // Asks the server for its view of the session, so the check does not rest on the client's
    // tls_active alone. The prefix "TLSv1." accepts both 1.2 and 1.3.
    auto result = run(client, "SHOW SESSION STATUS LIKE 'Ssl_version'");
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(render(result.rows[0].at("Value")).rfind("TLSv1.", 0), 0u);
    // The name is checked too: the certificate is for 127.0.0.1 and localhost only.
    source.options.tls_server_name = "db.example.invalid";
    // The TCP target is still the same address; only the name to verify has changed, so the
    // failure comes from the certificate check.
    EXPECT_EQ(error_of(MySqlClient::connect(source)).rfind("MySQL TLS handshake failed: ", 0), 0u);
}

TEST(MariaDb, TlsFailures)
{
    // Without the test CA the certificate cannot be verified, and the handshake fails before any
    // login.
    auto source = mariadb_tcp("tanvo_tls", "tls-pw");
    source.options.require_tls = true;
    EXPECT_EQ(error_of(MySqlClient::connect(source)).rfind("MySQL TLS handshake failed: ", 0), 0u);

    // Here the client is content with plain TCP and the server refuses, because this account
    // requires TLS. It reports this with the same error 1045 as for a wrong password.
    auto plain = mariadb_tcp("tanvo_tls", "tls-pw");
    EXPECT_EQ(error_of(MySqlClient::connect(plain)).rfind("MySQL error 1045: Access denied for user", 0), 0u);

    auto on_socket = mariadb_socket("tanvo_tls", "tls-pw");
    on_socket.options.require_tls = true;
    // The client refuses this combination itself; a socket connection is not silently used without
    // the TLS that was asked for.
    EXPECT_EQ(error_of(MySqlClient::connect(on_socket)), "MySQL TLS transport requires a TCP datasource target");
}

TEST(MariaDb, UnverifiedTlsStillEncrypts)
{
    auto source = mariadb_tcp("tanvo_tls", "tls-pw");
    source.options.require_tls = true;
    // Skips the certificate check but not the encryption: the account that requires TLS can still
    // log in, without a CA being configured.
    source.options.tls_accept_invalid_certs = true;
    auto client = connect_or_fail(source);
    EXPECT_TRUE(client.tls_active());
    EXPECT_EQ(run(client, "SELECT 2").rows.size(), 1u);
}

TEST(MariaDb, ServerErrorsLeaveTheConnectionUsable)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    auto failed = client.query("SELECT * FROM no_such_table");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(std::string(failed.error().message()).rfind("MySQL error 1146: ", 0), 0u) << failed.error().message();
    // An error packet ends the command, so nothing is left to read and the connection can go on.
    EXPECT_TRUE(client.at_command_boundary());
    // The syntax error is reported when the statement is prepared, before anything is executed;
    // this path must leave the connection usable too.
    auto bad_prepare = client.execute_prepared("SELEC 1", {});
    ASSERT_TRUE(bad_prepare.is_error());
    EXPECT_EQ(std::string(bad_prepare.error().message()).rfind("MySQL error 1064: ", 0), 0u);
    EXPECT_EQ(run(client, "SELECT 3").rows.size(), 1u);
}

TEST(MariaDb, InsertReportsCountsAndUtf8mb4SurvivesBothWays)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    run(client, "CREATE TABLE utf8_rows (id INT AUTO_INCREMENT PRIMARY KEY, t VARCHAR(20)) CHARSET utf8mb4");
    auto inserted = run(client, "INSERT INTO utf8_rows (t) VALUES ('a'), ('b')");
    EXPECT_EQ(inserted.affected_rows, 2u);
    // For an insert of several rows the server reports the first generated id. The rows get 1 and
    // 2, which is why the prepared insert below expects 3.
    EXPECT_EQ(inserted.last_insert_id, std::optional<std::string>("1"));
    EXPECT_TRUE(inserted.rows.empty() && inserted.columns.empty());

    // Holds a character of four bytes in UTF-8 and one of two. The four-byte one would not survive
    // a connection limited to three-byte characters.
    std::string emoji = "\xF0\x9F\x98\x80 caf\xC3\xA9";
    Value values[] = { Value::string(emoji) };
    auto prepared = client.execute_prepared("INSERT INTO utf8_rows (t) VALUES (?)", values);
    ASSERT_FALSE(prepared.is_error()) << prepared.error().message();
    EXPECT_EQ(prepared.value().last_insert_id, std::optional<std::string>("3"));
    auto text = run(client, "SELECT t FROM utf8_rows WHERE id = 3");
    EXPECT_EQ(render(text.rows.at(0).at("t")), emoji);
    // The text now travels both ways in the binary protocol, as a parameter and as a cell.
    auto binary = client.execute_prepared("SELECT t FROM utf8_rows WHERE t = ?", values);
    ASSERT_FALSE(binary.is_error()) << binary.error().message();
    ASSERT_EQ(binary.value().rows.size(), 1u);
    EXPECT_EQ(render(binary.value().rows[0].at("t")), emoji);
}

TEST(MariaDb, BindValuesOfEveryKind)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    // The instant is 16:00:00 UTC; the offset of 3600 seconds makes it 17:00:00, and that local
    // time is what the server must receive, without an offset.
    auto date = Value::date(DateValue { 1710000000, DateTimeZone::offset(3600), {} });  // 2024-03-09 17:00:00 +01:00
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit a signed literal. The byte string needs its explicit length of 2, or it would end at the
    // zero byte.
    Value values[] = { Value::small_integer(-9223372036854775807 - 1), Value::null(), Value::boolean(true),
        Value::decimal(1.5), Value::bytes(std::string("\xFF\x00", 2)), date, Value::string("x") };
    auto result = client.execute_prepared(
        "SELECT ? AS i, ? AS n, ? AS b, ? AS d, HEX(?) AS h, CAST(? AS DATETIME) AS dt, ? AS s", values,
        RowFormat::BinaryAsText);
    ASSERT_FALSE(result.is_error()) << result.error().message();
    auto const& row = result.value().rows.at(0);
    EXPECT_EQ(render(row.at("i")), "-9223372036854775808");
    EXPECT_TRUE(row.at("n").is_null());
    // A boolean is bound as a number, so true comes back as 1.
    EXPECT_EQ(render(row.at("b")), "1");
    EXPECT_EQ(render(row.at("d")), "1.5");
    EXPECT_EQ(render(row.at("h")), "FF00");
    EXPECT_EQ(render(row.at("dt")), "2024-03-09 17:00:00");
    EXPECT_EQ(render(row.at("s")), "x");

    // One more than the largest signed 64-bit value, 9223372036854775807. It is refused with an
    // error and not wrapped round to a negative number.
    Value too_big[] = { Value::integer(*BigInt::parse("9223372036854775808")) };
    auto refused = client.execute_prepared("SELECT ?", too_big);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "MySQL prepared integer parameter is outside signed 64-bit range");
    Value two[] = { Value::small_integer(1), Value::small_integer(2) };
    // Three markers but two values: the count is checked against the prepared statement.
    auto miscounted = client.execute_prepared("SELECT ?, ?, ?", two);
    ASSERT_TRUE(miscounted.is_error());
    EXPECT_EQ(miscounted.error().message(), "prepared statement expected 3 parameter(s), got 2");
    // Both refusals above must leave no half-finished command on the connection.
    EXPECT_TRUE(client.at_command_boundary());
    EXPECT_EQ(run(client, "SELECT 4").rows.size(), 1u);
}

TEST(MariaDb, BytesStayBytes)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    // Both cells are built from the same four characters, but only the first is binary data. One
    // must become Bytes and the other String, so the kind cannot depend on how the value was
    // written.
    auto text = run(client, "SELECT UNHEX('FF00') AS b, 'FF00' AS s");
    auto const& cell = text.rows.at(0).at("b");
    ASSERT_TRUE(cell.is(ValueKind::Bytes));
    // The length of 2 keeps the zero byte in the comparison.
    EXPECT_EQ(cell.text(), std::string("\xFF\x00", 2));
    EXPECT_TRUE(text.rows.at(0).at("s").is(ValueKind::String));
    auto binary = client.execute_prepared("SELECT UNHEX('FF00') AS b", {});
    ASSERT_FALSE(binary.is_error()) << binary.error().message();
    EXPECT_TRUE(binary.value().rows.at(0).at("b").is(ValueKind::Bytes));
    EXPECT_EQ(binary.value().rows.at(0).at("b").text().size(), 2u);
}

TEST(MariaDb, FloatAndBitInTheBinaryFormats)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    // Binary widens the 32-bit float to a double, which exposes its rounding: 0.1 becomes
    // 0.10000000149011612. BinaryAsText must print 0.1, as the text protocol does.
    auto binary = client.execute_prepared("SELECT CAST(0.1 AS FLOAT) AS f", {}, RowFormat::Binary);
    ASSERT_FALSE(binary.is_error()) << binary.error().message();
    EXPECT_EQ(render(binary.value().rows.at(0).at("f")), "0.10000000149011612");
    auto as_text = client.execute_prepared("SELECT CAST(0.1 AS FLOAT) AS f", {}, RowFormat::BinaryAsText);
    ASSERT_FALSE(as_text.is_error());
    EXPECT_EQ(render(as_text.value().rows.at(0).at("f")), "0.1");
    auto text = run(client, "SELECT CAST(0.1 AS FLOAT) AS f");
    EXPECT_EQ(render(text.rows.at(0).at("f")), "0.1");

    run(client, "CREATE TABLE bits (b BIT(3))");
    run(client, "INSERT INTO bits VALUES (b'101')");
    auto bit_as_text = client.execute_prepared("SELECT b FROM bits", {}, RowFormat::BinaryAsText);
    ASSERT_FALSE(bit_as_text.is_error()) << bit_as_text.error().message();
    // b'101' is 5, so the cell is the single byte 0x05 and not the digit "5".
    EXPECT_EQ(bit_as_text.value().rows.at(0).at("b").text(), "\x05");
    // The Binary format has no reading for this column type. The error comes up while the result
    // is being read, which leaves the connection inside the command, so this has to be the last
    // use of the client in this test.
    auto bit = client.execute_prepared("SELECT b FROM bits", {}, RowFormat::Binary);
    ASSERT_TRUE(bit.is_error());
    EXPECT_EQ(bit.error().message(), "unsupported MySQL binary column type 0x10");
    EXPECT_FALSE(client.at_command_boundary());
}

// One SELECT over every kind of column, read as text and as binary-as-text: the cells agree.
TEST(MariaDb, BinaryAsTextReadsLikeText)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    // Types come with variants that are formatted differently, such as FLOAT beside FLOAT(7,2),
    // DOUBLE beside DOUBLE(10,3), and DATETIME and TIME with and without fractions.
    run(client,
        "CREATE TABLE every_kind (ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, "
        "bu BIGINT UNSIGNED, y YEAR, f FLOAT, ff FLOAT(7,2), d DOUBLE, dd DOUBLE(10,3), de DECIMAL(30,5), "
        "dt DATETIME, dt3 DATETIME(3), ts TIMESTAMP(6) NULL, da DATE, tm TIME, tm2 TIME(2), "
        "c CHAR(3), v VARCHAR(10), vb VARBINARY(10), bl BLOB, tx TEXT, e ENUM('x','y'), st SET('p','q'), "
        "bt BIT(10), js JSON) CHARSET utf8mb4");
    // The first row holds limits and awkward values, such as the largest unsigned 64-bit number
    // and negative or very long times. The second holds zeros, empty strings and zero dates. The
    // third is NULL except for a float near the top of its range.
    run(client,
        "INSERT INTO every_kind VALUES (-128, 255, -32768, -8388608, -2147483648, 18446744073709551615, 2024, "
        "1.2345678, 12345.67, 0.30000000000000004, 1.5, 1234567890123456789012345.12345, "
        "'2024-03-09 07:05:00', '2024-03-09 00:00:00.120', '2024-01-01 00:00:00', '2024-03-09', '-26:00:00', "
        "'838:59:59.5', 'ab', '\xF0\x9F\x98\x80', UNHEX('00FF'), UNHEX('DEAD'), 'long text', 'y', 'p,q', b'1010', "
        "'{\"a\": 1}'), "
        "(0, 0, 0, 0, 0, 0, 0, 0.1, 0, 1e300, 0, 0, '0000-00-00 00:00:00', '2024-03-09 00:00:00', NULL, "
        "'0000-00-00', '00:00:00', '00:00:00', '', '', '', '', '', 'x', '', 0, 'null'), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3.4e38, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    std::string select = "SELECT * FROM every_kind";
    auto text = run(client, select);
    auto binary = client.execute_prepared(select, {}, RowFormat::BinaryAsText);
    ASSERT_FALSE(binary.is_error()) << binary.error().message();
    ASSERT_EQ(text.rows.size(), 3u);
    ASSERT_EQ(binary.value().rows.size(), 3u);
    // Cells are looked up by column name, which works because every column of the table has its
    // own name.
    for (size_t r = 0; r < 3; ++r)
        for (auto const& column : text.columns) {
            auto const& a = text.rows[r].at(column.name);
            auto const& b = binary.value().rows[r].at(column.name);
            // The kind is compared as well as the text, since the number 1 and the string "1"
            // would render alike.
            EXPECT_TRUE(a.kind() == b.kind() && render(a) == render(b))
                << "row " << r << " column " << column.name << ": text " << kind_name(a.kind()) << " " << render(a)
                << ", binary " << kind_name(b.kind()) << " " << render(b);
        }
    // Agreement alone would also hold if both formats were wrong in the same way, so a few cells
    // are checked against fixed values.
    EXPECT_EQ(render(text.rows[0].at("bu")), "18446744073709551615");
    EXPECT_EQ(render(text.rows[0].at("dt3")), "2024-03-09 00:00:00.120");
    // The binary protocol sends a time as sign, days and hours. One day and two hours must be put
    // together again as 26 hours, with the sign kept.
    EXPECT_EQ(render(text.rows[0].at("tm")), "-26:00:00");
    EXPECT_TRUE(text.rows[0].at("bt").is(ValueKind::Bytes));
    EXPECT_EQ(render(text.rows[0].at("v")), "\xF0\x9F\x98\x80");
}

TEST(MariaDb, FurtherResultSetsAreReadAndDropped)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    run(client, "CREATE PROCEDURE two_selects() BEGIN SELECT 1 AS a; SELECT 2 AS b; END");
    // The call yields two result sets and then a closing status. The client returns the first and
    // must read the others off the connection.
    auto first = run(client, "CALL two_selects()");
    ASSERT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(render(first.rows[0].at("a")), "1");
    EXPECT_TRUE(client.at_command_boundary());
    // If the second SELECT's rows were still unread, they would turn up here in place of column c.
    auto next = run(client, "SELECT 5 AS c");
    EXPECT_EQ(render(next.rows.at(0).at("c")), "5");
    // The prepared path has to drop the further results in the same way.
    auto prepared = client.execute_prepared("CALL two_selects()", {});
    ASSERT_FALSE(prepared.is_error()) << prepared.error().message();
    EXPECT_EQ(render(prepared.value().rows.at(0).at("a")), "1");
    EXPECT_EQ(render(run(client, "SELECT 6 AS c").rows.at(0).at("c")), "6");
}

TEST(MariaDb, ColumnsDescribeTheirTables)
{
    auto client = connect_or_fail(mariadb_tcp("tanvo_native", "native-pw"));
    run(client, "CREATE TABLE people (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(30) NOT NULL)");
    run(client, "INSERT INTO people (name) VALUES ('Ann')");
    auto result = run(client, "SELECT p.id, p.name, 7 AS seven FROM people AS p");
    ASSERT_EQ(result.columns.size(), 3u);
    // The qualified name uses the alias p from the query, while original_table keeps the table's
    // real name.
    EXPECT_EQ(result.columns[0].qualified_name(), "tanvo_test.p.id");
    EXPECT_EQ(result.columns[0].original_table, "people");
    EXPECT_TRUE(result.columns[0].flags & 512);
    EXPECT_EQ(mysql_type_family(result.columns[1]), "text");
    // A computed column belongs to no table, so its qualified name is just the alias.
    EXPECT_EQ(result.columns[2].qualified_name(), "seven");
    // Moves the result away, so checks on result.columns must come before this line.
    auto map = std::move(result).into_value();
    auto const& tables = map.map_find("table_names")->array_items();
    // Two columns come from p and the third has no table, yet the list has one entry: repeated
    // names are merged and the missing one is left out.
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(render(tables[0]), "p");
}

}
}
