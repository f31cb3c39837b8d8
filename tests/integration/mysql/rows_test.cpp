// Result sets in both row formats, and the data-source and result maps that scripts see.
#include "db/mysql.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace tanvo::db::test {
namespace {

// Plays the server's side of result sets and prepared statements over a Wire, then checks what the
// client makes of them. For row tests, result_set queues the definitions, rows and end marker
// before the client reads, and cell reduces the outcome to one string of type and value or an
// error. The prepared-statement tests also decode the commands the client sent. The remaining
// tests need no connection: they check the maps built from results and data sources, and the
// checks on stored result maps.
struct Column {
    std::string name;
    uint8_t type;
    uint16_t flags = 0;
    uint16_t charset = 45;
    uint8_t decimals = 0;
};

// Sends a result set's definitions, the rows and an end marker, then reads it.
Result<QueryResult> result_set(std::vector<Column> const& columns, std::vector<std::string> const& rows,
    RowFormat format, std::string end = bytes({ 0xFE, 0, 0, 2, 0 }))
{
    Wire wire;
    // Sequence id 1 belongs to the column count, which is not sent but passed straight to the
    // reader below.
    uint8_t sequence = 2;
    for (auto const& c : columns)
        wire.send(packet(sequence++, column_definition(c.name, c.type, c.flags, c.charset, c.decimals)));
    // This marker separates the definitions from the rows.
    wire.send(packet(sequence++, bytes({ 0xFE, 0, 0, 2, 0 })));
    for (auto const& row : rows)
        wire.send(packet(sequence++, row));
    wire.send(packet(sequence++, end));
    // With the connection closed, a reader that wants more packets gets an error instead of
    // waiting forever.
    wire.hang_up();
    // The count is a length-encoded integer, so a single byte works for up to 250 columns.
    return wire.client->read_result_set_with_row_parser(std::string(1, char(columns.size())), format);
}

// Errors and absent cells become text as well, so a test needs just one comparison. A null gives
// "null " with a trailing space because it renders as nothing.
std::string cell(Result<QueryResult> const& result, std::string const& name, size_t row = 0)
{
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    auto const& rows = result.value().rows;
    if (row >= rows.size() || !rows[row].contains(name))
        return "(missing)";
    auto const& value = rows[row].at(name);
    // Bytes are taken raw so that a test can compare them exactly.
    return std::string(value.type_name()) + " " + (value.is(ValueKind::Bytes) ? value.text() : render(value));
}

template<typename T>
std::string failure_of(Result<T> const& result)
{
    return result.is_error() ? std::string(result.error().message()) : std::string("(no error)");
}

// A binary row is a zero header byte, the null bitmap, then the values of the columns that are not
// null.
std::string binary_row(std::string_view bitmap, std::string_view values)
{
    return std::string(1, '\0') + std::string(bitmap) + std::string(values);
}

TEST(TextRows, Cells)
{
    struct Case {
        Column column;
        std::string wire;
        std::string expected;
    };
    // Integers keep all their digits, even the 42 that no 128-bit type could hold. Text that is
    // not a number stays a string, as "" and "oops" show. The word NULL is ordinary text; only the
    // byte 0xFB means null. Charset 63 gives bytes for the blob column but not for the date, and
    // with charset 45 an invalid byte is replaced even though flag 128 is set.
    Case const cases[] = {
        { { "n", 8, 32 }, lenenc_text("18446744073709551615"), "integer 18446744073709551615" },
        { { "n", 8 }, lenenc_text("-7"), "integer -7" },
        { { "n", 3 }, lenenc_text(""), "string " },
        { { "n", 8 }, lenenc_text("123456789012345678901234567890123456789012"), "integer 123456789012345678901234567890123456789012" },
        { { "d", 246 }, lenenc_text("1234.50"), "decimal 1234.5" },
        { { "d", 4 }, lenenc_text("oops"), "string oops" },
        { { "s", 253 }, lenenc_text("NULL"), "string NULL" },
        { { "s", 253 }, bytes({ 0xFB }), "null " },
        { { "dt", 12, 0, 63 }, lenenc_text("2024-03-09 07:05:00"), "string 2024-03-09 07:05:00" },
        { { "b", 252, 144, 63 }, lenenc_text("\xFF"), "bytes \xFF" },
        { { "v", 253, 128, 45 }, lenenc_text("\xFF"), "string \xEF\xBF\xBD" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(cell(result_set({ c.column }, { c.wire }, RowFormat::Text), c.column.name), c.expected)
            << testing::PrintToString(c.wire);
    // The row packet is empty, so it ends before the length of its first cell.
    EXPECT_EQ(cell(result_set({ { "n", 3 } }, { "" }, RowFormat::Text), "n"), "error: unexpected end of MySQL packet");
}

TEST(BinaryRows, Cells)
{
    struct Case {
        Column column;
        // The cell's bytes as they follow the null bitmap. Flag 32 on the column makes an integer
        // unsigned: the same 0xFF is 255 with it and -1 without.
        std::string values;
        // Expected from RowFormat::Binary, which widens a 4-byte float to a double, so 0.1 shows
        // as 0.10000000149011612. Dates show only the parts that were sent.
        std::string binary;
        // Expected from RowFormat::BinaryAsText, which follows the column's decimals:
        // 12345.08984375 with 2 becomes 12345.09, and 5 microseconds with 3 become ".000". A
        // date-time sent without a time gets 00:00:00.
        std::string as_text;
    };
    // A time value holds a sign byte, four bytes of days, then hours, minutes and seconds. One day
    // and 2 hours with the sign set is -26:00:00, and 34 days and 22 hours are 34 * 24 + 22 = 838
    // hours. The optional last four bytes are microseconds: 20 A1 07 00 is 500000. A length of 0
    // stands for the zero date or time, while the lengths 5 and 3 are refused.
    Case const cases[] = {
        { { "t", 1, 32 }, bytes({ 0xFF }), "integer 255", "integer 255" },
        { { "t", 1 }, bytes({ 0xFF }), "integer -1", "integer -1" },
        { { "s", 2 }, bytes({ 0x00, 0x80 }), "integer -32768", "integer -32768" },
        { { "l", 8, 32 }, std::string(8, '\xFF'), "integer 18446744073709551615", "integer 18446744073709551615" },
        { { "f", 4, 0, 63, 31 }, bytes({ 0xCD, 0xCC, 0xCC, 0x3D }), "decimal 0.10000000149011612", "decimal 0.1" },
        { { "f", 4, 0, 63, 2 }, bytes({ 0x5C, 0xE4, 0x40, 0x46 }), "decimal 12345.08984375", "decimal 12345.09" },
        { { "d", 246 }, lenenc_text("1.50"), "decimal 1.5", "decimal 1.5" },
        { { "dt", 12 }, bytes({ 0 }), "string 0000-00-00", "string 0000-00-00 00:00:00" },
        { { "dt", 12 }, bytes({ 4, 0xE8, 0x07, 3, 9 }), "string 2024-03-09", "string 2024-03-09 00:00:00" },
        { { "dt", 12, 0, 63, 3 }, bytes({ 11, 0xE8, 0x07, 3, 9, 7, 5, 0, 5, 0, 0, 0 }), "string 2024-03-09 07:05:00.000005",
            "string 2024-03-09 07:05:00.000" },
        { { "da", 10 }, bytes({ 0 }), "string 0000-00-00", "string 0000-00-00" },
        { { "tm", 11 }, bytes({ 8, 1, 1, 0, 0, 0, 2, 0, 0 }), "string -26:00:00", "string -26:00:00" },
        { { "tm", 11, 0, 63, 2 }, bytes({ 12, 0, 34, 0, 0, 0, 22, 59, 59, 0x20, 0xA1, 0x07, 0 }), "string 838:59:59.500000",
            "string 838:59:59.50" },
        { { "tm", 11, 0, 63, 1 }, bytes({ 0 }), "string 00:00:00", "string 00:00:00.0" },
        { { "b", 252, 144, 63 }, lenenc_text("\xFF\x01"), "bytes \xFF\x01", "bytes \xFF\x01" },
        { { "bit", 16, 32, 63 }, lenenc_text("\x05"), "error: unsupported MySQL binary column type 0x10", "bytes \x05" },
        { { "x", 14 }, "", "error: unsupported MySQL binary column type 0x0e", "error: unsupported MySQL binary column type 0x0e" },
        { { "dt", 7 }, bytes({ 5, 0, 0, 0, 0, 0 }), "error: unsupported MySQL binary date length 5",
            "error: unsupported MySQL binary date length 5" },
        { { "tm", 11 }, bytes({ 3, 0, 0, 0 }), "error: unsupported MySQL binary time length 3",
            "error: unsupported MySQL binary time length 3" },
        { { "l", 8 }, bytes({ 1, 2 }), "error: unexpected end of MySQL packet", "error: unexpected end of MySQL packet" },
    };
    for (auto const& c : cases) {
        // One column needs a one-byte bitmap, and zero means that its value is present.
        auto row = binary_row(bytes({ 0 }), c.values);
        EXPECT_EQ(cell(result_set({ c.column }, { row }, RowFormat::Binary), c.column.name), c.binary)
            << testing::PrintToString(c.values);
        // The same row is read again, so a difference between the two results comes from the
        // format alone.
        EXPECT_EQ(cell(result_set({ c.column }, { row }, RowFormat::BinaryAsText), c.column.name), c.as_text)
            << testing::PrintToString(c.values);
    }
}

TEST(BinaryRows, NullBitmapAndHeader)
{
    std::vector<Column> three = { { "a", 1 }, { "b", 1 }, { "c", 1 } };
    // The bitmap of a result row starts at bit 2. 0x10 is bit 4, so it marks the third column, and
    // only two value bytes follow.
    auto result = result_set(three, { binary_row(bytes({ 0x10 }), bytes({ 1, 2 })) }, RowFormat::Binary);
    EXPECT_EQ(cell(result, "a"), "integer 1");
    EXPECT_EQ(cell(result, "b"), "integer 2");
    EXPECT_EQ(cell(result, "c"), "null ");
    // The header byte must be 0.
    EXPECT_EQ(cell(result_set(three, { bytes({ 0x01, 0 }) }, RowFormat::Binary), "a"),
        "error: malformed MySQL binary row packet");
    // 0xFE with nine bytes or more is a row, which the binary header check refuses.
    EXPECT_EQ(cell(result_set(three, { bytes({ 0xFE, 0, 0, 0, 0, 0, 0, 0, 0 }) }, RowFormat::Binary), "a"),
        "error: malformed MySQL binary row packet");
    EXPECT_EQ(cell(result_set(three, { "" }, RowFormat::Binary), "a"), "error: unexpected end of MySQL packet");
}

TEST(ResultSets, EndMarkersAndErrors)
{
    // An end marker of one byte carries no warning count or status, and both then read as 0.
    auto one_byte_end = result_set({ { "a", 1 } }, {}, RowFormat::Text, bytes({ 0xFE }));
    ASSERT_FALSE(one_byte_end.is_error());
    EXPECT_EQ(one_byte_end.value().status_flags, 0);
    EXPECT_EQ(one_byte_end.value().warning_count, 0);
    // An error after the first row fails the whole result; the row already received is not
    // returned.
    EXPECT_EQ(cell(result_set({ { "a", 1 } }, { lenenc_text("1") }, RowFormat::Text,
                       bytes({ 0xFF, 0x15, 0x04 }) + "#HY000gone"),
                  "a"),
        "error: MySQL error 1045: gone");
}

// The commands a prepared statement sends, as (first payload byte, payload size) per packet.
std::vector<std::pair<int, size_t>> commands_sent(std::string const& wire)
{
    std::vector<std::pair<int, size_t>> out;
    // Continues only while a complete 4-byte header is left.
    for (size_t at = 0; at + 4 <= wire.size();) {
        size_t length = uint8_t(wire[at]) | uint8_t(wire[at + 1]) << 8 | uint8_t(wire[at + 2]) << 16;
        // Every command opens a new exchange, so its numbering restarts.
        EXPECT_EQ(wire[at + 3], 0) << "commands start at sequence id 0";
        // -1 stands for an empty payload and cannot be mistaken for a command byte.
        out.emplace_back(length ? uint8_t(wire[at + 4]) : -1, length);
        at += 4 + length;
    }
    return out;
}

TEST(PreparedStatements, CloseFollowsEveryPreparedStatement)
{
    // Status 0, statement id 5 in four bytes, no columns, one parameter, a filler byte and no
    // warnings.
    auto prepare_ok = packet(1, bytes({ 0x00, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0 }));
    // With one parameter announced, its definition and an end marker must follow.
    auto parameter = packet(2, column_definition("?", 253)) + packet(3, bytes({ 0xFE, 0, 0, 2, 0 }));
    Value one[] = { Value::small_integer(1) };
    using Sent = std::vector<std::pair<int, size_t>>;
    {
        Wire wire;
        wire.send(packet(1, bytes({ 0xFF, 0x28, 0x04 }) + "#42000bad"));
        EXPECT_EQ(failure_of(wire.client->execute_prepared("SELEC ?", one)), "MySQL error 1064: bad");
        // A failed prepare gives no statement id, so there is nothing to close. The size 8 is the
        // command byte and the seven characters of the text.
        EXPECT_EQ(commands_sent(wire.received()), (Sent { { 0x16, 8 } }));
    }
    {
        Wire wire;
        // The error has sequence id 1 because it answers the execute command, which started again
        // at 0.
        wire.send(prepare_ok + parameter + packet(1, bytes({ 0xFF, 0x28, 0x04 }) + "#42000no"));
        EXPECT_EQ(failure_of(wire.client->execute_prepared("SELECT ?", one)), "MySQL error 1064: no");
        // The execute payload is 10 fixed bytes, a bitmap byte, the types marker, a 2-byte type
        // and an 8-byte integer: 22. The close is the command byte and the 4-byte id, and it is
        // sent even though the execute failed.
        EXPECT_EQ(commands_sent(wire.received()), (Sent { { 0x16, 9 }, { 0x17, 22 }, { 0x19, 5 } }));
        // The server does not reply to a close, so the connection is ready for the next command.
        EXPECT_TRUE(wire.client->at_command_boundary());
    }
    {
        Wire wire;
        wire.send(prepare_ok + parameter);
        // The number of parameters is known only after the prepare. The mismatch stops the
        // execute, but the statement still has to be closed.
        EXPECT_EQ(failure_of(wire.client->execute_prepared("SELECT ?", {})),
            "prepared statement expected 1 parameter(s), got 0");
        EXPECT_EQ(commands_sent(wire.received()), (Sent { { 0x16, 9 }, { 0x19, 5 } }));
    }
    {
        Wire wire;
        // 0xFB in reply to the execute asks the client to send a local file, which it refuses.
        wire.send(prepare_ok + parameter + packet(1, bytes({ 0xFB }) + "file"));
        EXPECT_EQ(failure_of(wire.client->execute_prepared("SELECT ?", one)), "MySQL LOCAL INFILE is not supported in Tanvo 0.1");
        EXPECT_EQ(commands_sent(wire.received()).back(), (std::pair<int, size_t> { 0x19, 5 }));
    }
    {
        Wire wire;
        // A prepare reply must start with 0.
        wire.send(packet(1, bytes({ 0x01, 2 })));
        EXPECT_EQ(failure_of(wire.client->execute_prepared("SELECT 1", {})), "malformed MySQL prepare OK packet");
        Wire short_reply;
        // The reply ends inside the four-byte statement id.
        short_reply.send(packet(1, bytes({ 0x00, 5, 0 })));
        EXPECT_EQ(failure_of(short_reply.client->execute_prepared("SELECT 1", {})), "unexpected end of MySQL packet");
    }
}

TEST(ResultMaps, ColumnsAndGrouping)
{
    QueryResult result;
    auto make = [](std::string name, std::string schema, std::string table, std::string original_table, uint16_t flags,
                    uint16_t charset, uint8_t type) {
        QueryColumn column;
        column.name = std::move(name);
        column.schema = std::move(schema);
        column.table = std::move(table);
        column.original_table = std::move(original_table);
        column.flags = flags;
        column.charset = charset;
        column.column_type = type;
        return column;
    };
    // Without a table alias the original table name is used, which gives shop.orders.total.
    auto total = make("total", "shop", "", "orders", 0, 63, 246);
    // With no table at all the name stays unqualified, even though a schema is set.
    auto bare = make("n", "shop", "", "", 0, 0, 16);
    auto id1 = make("id", "", "p", "", 2 | 1 | 512 | 32, 0, 3);
    // Repeats the name "id" to show how the maps treat duplicates.
    auto id2 = make("id", "s", "q", "", 128, 33, 15);
    result.columns = { total, bare, id1, id2 };
    result.status_flags = 3;
    EXPECT_EQ(total.qualified_name(), "shop.orders.total");
    EXPECT_EQ(bare.qualified_name(), "n");
    EXPECT_EQ(id1.qualified_name(), "p.id");
    EXPECT_EQ(result.columns_by_table().at("orders"), std::vector<std::string> { "total" });
    // The groups are orders, p and q; the column without a table is in none of them.
    EXPECT_EQ(result.columns_by_table().size(), 3u);
    // Column p.id has no schema and is left out, so only shop and s remain.
    EXPECT_EQ(result.columns_by_schema_table().size(), 2u);
    EXPECT_FALSE(result.columns_by_schema_table().contains("")) ;
    // The later of two columns with the same name wins.
    EXPECT_EQ(result.columns_by_name().at("id").table, "q");

    // Moves the rows and columns out, so the checks on `result` itself have to come first.
    auto map = std::move(result).into_value();
    auto get = [&](char const* key) { return render(*map.map_find(key)); };
    EXPECT_EQ(map.map_entries().size(), 19u);  // info and last_insert_id are absent
    EXPECT_EQ(get("transaction_status"), "in_transaction");
    EXPECT_EQ(get("autocommit_enabled"), "true");
    EXPECT_EQ(get("column_count"), "4");
    // The list keeps both "id" columns, while the map below holds three distinct names.
    EXPECT_EQ(map.map_find("column_names")->array_items().size(), 4u);
    EXPECT_EQ(map.map_find("columns_by_name")->map_entries().size(), 3u);
    auto const& columns = map.map_find("columns")->array_items();
    EXPECT_EQ(render(*columns[1].map_find("column_type_name")), "unknown");
    EXPECT_EQ(render(*columns[1].map_find("type_family")), "unknown");
    // Flag 1 is what makes a column not_null, and it is not set here.
    EXPECT_EQ(render(*columns[1].map_find("nullable")), "true");
    EXPECT_TRUE(columns[1].map_find("flag_names")->array_items().empty());
    // This column has flag 128 and is reported as binary although its charset is 33, not 63.
    EXPECT_EQ(render(*columns[3].map_find("type_family")), "binary");
    EXPECT_EQ(render(*columns[3].map_find("binary")), "true");
    auto const& flags = columns[2].map_find("flag_names")->array_items();
    // Flags 1, 2, 32 and 512 give one name each, starting with the name for 1 and ending with the
    // one for 512.
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(render(flags[0]), "not_null");
    EXPECT_EQ(render(flags[3]), "auto_increment");
    EXPECT_EQ(columns[0].map_entries().size(), 18u);

    QueryResult ok;
    auto empty = std::move(ok).into_value();
    // A default result has status 0, with neither the transaction bit nor the autocommit bit set.
    EXPECT_EQ(render(*empty.map_find("transaction_status")), "autocommit_disabled");
    EXPECT_TRUE(empty.map_find("rows")->array_items().empty());
    EXPECT_EQ(render(*empty.map_find("found_count")), "0");
}

TEST(ResultMaps, StoredResultsAreChecked)
{
    // Builds a result with n empty row maps. A void `extra` means none; otherwise it goes in at
    // index 1, which needs n to be at least 1.
    auto rows = [](size_t n, Value extra = Value()) {
        ValueList list(n, Value::map());
        if (!extra.is_void())
            list.insert(list.begin() + 1, extra);
        ValueMap map;
        map["rows"] = Value::array(std::move(list));
        return Value::map(std::move(map));
    };
    // The limit is inclusive: 1024 rows pass and 1025 do not.
    EXPECT_FALSE(db_result_map_from_value(rows(1024), 1024).is_error());
    EXPECT_EQ(std::string(db_result_map_from_value(rows(1025), 1024).error().message()),
        "DB result row value graph slice is limited to 1024 rows, got 1025");
    // The string is the second entry, so the check has to look past the first row.
    EXPECT_EQ(std::string(db_result_map_from_value(rows(2, Value::string("x")), 10).error().message()),
        "DB result row value graph entries must deserialize to maps, got string");
    EXPECT_EQ(std::string(db_result_map_from_value(Value::map(), 10).error().message()),
        "DB result value graph map missing rows array");
    EXPECT_EQ(std::string(db_result_map_from_value(Value::small_integer(1), 10).error().message()),
        "DB result value graph must deserialize to a map, got integer");
    // This function takes the rows array itself, without a map around it.
    EXPECT_EQ(std::string(db_result_row_maps_from_value(Value::null(), 10).error().message()),
        "DB result row value graph must deserialize to an array, got null");
}

TEST(DataSources, MetadataNeverShowsSecrets)
{
    DataSource source;
    source.name = "reports";
    source.kind = DataSourceKind::Sqlite;
    // An empty password still counts as configured; only an absent one, as further down, gives
    // false.
    source.password = "";
    source.options.charset = "UTF8MB4";
    source.options.tls_ca_pem = "-----BEGIN CERTIFICATE-----";
    source.options.session_variables["SQL_Mode"] = std::string("ANSI");
    source.options.session_variables["Time_Zone"] = int64_t(1);
    auto map = source.metadata_value();
    auto text = render(map);
    // The certificate text must not appear anywhere in the rendered map, which only says that one
    // is configured.
    EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(render(*map.map_find("has_password")), "true");
    EXPECT_FALSE(map.map_find("username"));
    auto const& options = *map.map_find("options");
    EXPECT_EQ(render(*options.map_find("charset")), "UTF8MB4");
    EXPECT_EQ(render(*options.map_find("tls_ca_pem_configured")), "true");
    EXPECT_EQ(render(*options.map_find("mysql_pool_reset_policy")), "reset_connection");
    // The option is listed only when it is on, as the second map shows.
    EXPECT_FALSE(options.map_find("allow_public_key_retrieval"));
    auto const& session = *map.map_find("mysql_session");
    // The options keep the spelling they were given, while the session part shows the charset and
    // variable names in lower case.
    EXPECT_EQ(render(*session.map_find("charset")), "utf8mb4");
    auto const& variables = session.map_find("variables")->map_entries();
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables.begin()->first, "sql_mode");
    EXPECT_EQ(variables.rbegin()->first, "time_zone");

    source.password.reset();
    source.options.allow_public_key_retrieval = true;
    // The path contains a byte that is not valid UTF-8, and the metadata shows U+FFFD in its
    // place.
    source.target = ConnectionTarget::unix_socket("/tmp/a\xFF.sock");
    auto second = source.metadata_value();
    EXPECT_EQ(render(*second.map_find("has_password")), "false");
    EXPECT_EQ(render(*second.map_find("options")->map_find("allow_public_key_retrieval")), "true");
    EXPECT_EQ(render(*second.map_find("connection")->map_find("path")), "/tmp/a\xEF\xBF\xBD.sock");

    source.target = ConnectionTarget::tcp("db", 3306);
    // The message puts the reason before the requested action, the reverse of the argument order.
    EXPECT_EQ(unsupported_database_error(source, "inline action `search`",
                  "SQLite query execution is not implemented; configure a MySQL datasource for inline database operations")
                  .message(),
        "unsupported database datasource `reports` (kind sqlite, target tcp): SQLite query execution is not implemented; "
        "configure a MySQL datasource for inline database operations; requested inline action `search`");
}

}
}
