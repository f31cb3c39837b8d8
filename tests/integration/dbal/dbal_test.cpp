// The database layer against MariaDB: fresh and pooled connections, transactions held on one
// connection, bound values, session setup and data-source files. The script's inline construct
// builds an InlineRequest; these tests hand one to the layer directly.
#include "db/dbal.h"
#include "peer.h"
#include "runtime/state.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tanvo::db::dbal_test {
namespace {

// Drives Dbal::execute_inline against a live server and checks rows, error texts and connection
// counts. Small helpers build a request, unwrap its Result and reduce the answer to one text, so a
// test mostly compares strings. The tests of the first fixture start from a fresh Dbal with one
// registered source, but tables live on the server and outlast a test. Where a connection's fate
// matters, a test reads its CONNECTION_ID() and asks about that id through a second layer. The
// second fixture writes a source file into a temporary directory and loads it.
InlineRequest sql_on(std::string database, std::string sql)
{
    InlineRequest r;
    r.database = std::move(database);
    r.sql = std::move(sql);
    return r;
}

QueryResult must(Result<QueryResult> result)
{
    if (result.is_error())
        ADD_FAILURE() << result.error().message();
    return result.is_error() ? QueryResult {} : result.release_value();
}

// Takes whichever column the row's container puts first, so it suits queries that return a single
// column.
std::string cell(QueryResult const& result, size_t row = 0)
{
    if (row >= result.rows.size() || result.rows[row].empty())
        return "<none>";
    return render(result.rows[row].begin()->second);
}

// Goes to the source named mariadb, so the layer passed in must have that source registered first.
std::string scalar(Dbal& dbal, std::string sql) { return cell(must(dbal.execute_inline(sql_on("mariadb", sql)))); }

class DbalTest : public testing::Test {
protected:
    void SetUp() override { dbal.add_datasource(mariadb_tcp("tanvo_native", "native-pw")); }
    // The drop clears what an earlier run left. InnoDB is named because a rollback undoes rows
    // only in a transactional engine. Call it before a transaction begins, since the server
    // commits implicitly on DROP and CREATE TABLE.
    void make_table(std::string const& name, std::string const& columns)
    {
        must(dbal.execute_inline(sql_on("mariadb", "DROP TABLE IF EXISTS " + name)));
        must(dbal.execute_inline(sql_on("mariadb", "CREATE TABLE " + name + " (" + columns + ") ENGINE=InnoDB")));
    }
    InlineRequest word(std::string action, std::string table = "")
    {
        InlineRequest r;
        r.database = "mariadb";
        r.action = std::move(action);
        // An empty name leaves the request's table untouched, as begin, commit and rollback need.
        if (!table.empty())
            r.table = std::move(table);
        return r;
    }
    Dbal dbal;
};

TEST_F(DbalTest, PoolOffOpensAConnectionPerRequestAndThePoolReusesOne)
{
    EXPECT_NE(scalar(dbal, "SELECT CONNECTION_ID()"), scalar(dbal, "SELECT CONNECTION_ID()"));
    dbal.configure_pool(2);
    std::string first = scalar(dbal, "SELECT CONNECTION_ID()");
    EXPECT_EQ(dbal.idle_connections(), 1u);
    EXPECT_EQ(scalar(dbal, "SELECT CONNECTION_ID()"), first);
    // The reset on return leaves nothing of the previous session behind.
    must(dbal.execute_inline(sql_on("mariadb", "SET @left_over = 5")));
    // The variable belongs to the session, and the next check shows the session's id is unchanged.
    // The NULL therefore comes from the reset and not from a new connection.
    EXPECT_EQ(scalar(dbal, "SELECT @left_over IS NULL"), "1");
    EXPECT_EQ(scalar(dbal, "SELECT CONNECTION_ID()"), first);
    dbal.configure_pool(0);
    EXPECT_EQ(dbal.idle_connections(), 0u);
}

TEST_F(DbalTest, AWrongPasswordIsNeverServedByAPooledLogin)
{
    dbal.configure_pool(2);
    // This request carries its own host, port and login instead of naming a registered source.
    InlineRequest good;
    good.host = "127.0.0.1";
    good.port = uint16_t(std::stoi(mariadb().at("port")));
    good.database = "tanvo_test";
    good.username = "tanvo_native";
    good.password = "native-pw";
    good.sql = "SELECT 1";
    EXPECT_EQ(cell(must(dbal.execute_inline(good))), "1");
    // The good login must be lying idle in the pool here, or the wrong password would have nothing
    // to be matched with by mistake.
    ASSERT_EQ(dbal.idle_connections(), 1u);
    InlineRequest bad = good;
    bad.password = "wrong";
    auto result = dbal.execute_inline(bad);
    ASSERT_TRUE(result.is_error());
    // 1045 is the server's own access-denied code, so the refusal came from a real login attempt.
    EXPECT_NE(result.error().message().find("1045"), std::string::npos) << result.error().message();
}

TEST_F(DbalTest, ATransactionStaysOnOneConnectionPoolOnOrOff)
{
    for (uint64_t pool : { 0, 2 }) {
        SCOPED_TRACE(pool);
        dbal.configure_pool(pool);
        make_table("tx_items", "id INT");
        auto add = word("add", "tx_items");
        add.params["id"] = Value::small_integer(1);
        must(dbal.execute_inline(word("begin")));
        // Even with a pool of 0, where requests otherwise open a connection each, begin must hold
        // its connection so that the add and the rollback reach the same session.
        EXPECT_EQ(dbal.pinned_connections(), 1u);
        must(dbal.execute_inline(add));
        auto rollback = must(dbal.execute_inline(word("rollback")));
        // In the protocol's status flags, 1 means a transaction is open and 2 means autocommit is
        // on. Masking with 3 keeps both: 2 is autocommit with no transaction left, while 3 would
        // mean one is still open.
        EXPECT_EQ(rollback.status_flags & 3, 2);
        EXPECT_EQ(dbal.pinned_connections(), 0u);
        EXPECT_EQ(scalar(dbal, "SELECT COUNT(*) FROM tx_items"), "0");

        must(dbal.execute_inline(word("start_transaction")));
        must(dbal.execute_inline(add));
        must(dbal.execute_inline(word("commit")));
        // Exactly one row: the committed add is there and the one rolled back above did not come
        // back.
        EXPECT_EQ(scalar(dbal, "SELECT COUNT(*) FROM tx_items"), "1");
        EXPECT_EQ(dbal.pinned_connections(), 0u);
    }
}

TEST_F(DbalTest, ALostTransactionConnectionFailsTheNextRequestButNotARollback)
{
    make_table("tx_lost", "id INT");
    for (bool then_rollback : { false, true }) {
        SCOPED_TRACE(then_rollback);
        must(dbal.execute_inline(word("begin")));
        // Runs inside the transaction, so the id is that of the pinned connection.
        std::string id = scalar(dbal, "SELECT CONNECTION_ID()");
        ASSERT_EQ(dbal.pinned_connections(), 1u);
        // The kill and the polling need a connection outside the transaction. Logging in as the
        // same user lets it see and kill the other's session without extra privileges.
        Dbal other;
        other.add_datasource(mariadb_tcp("tanvo_native", "native-pw"));
        must(other.execute_inline(sql_on("mariadb", "KILL " + id)));
        // KILL returns before the server has closed the connection.
        std::string left = "1";
        // Polls for at most 200 times 25 ms, about five seconds, and the assertion below stops the
        // test if the session is still listed.
        for (int i = 0; i < 200 && left != "0"; ++i) {
            left = scalar(other, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
            if (left != "0")
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(left, "0");
        auto next = then_rollback ? word("rollback") : word("add", "tx_lost");
        next.params["id"] = Value::small_integer(1);
        auto result = dbal.execute_inline(next);
        // The server undoes an open transaction when its connection ends, so a rollback already
        // has what it asked for. An add must fail instead: run on a new connection, it would be
        // committed on its own, outside the transaction.
        if (then_rollback) {
            EXPECT_FALSE(result.is_error()) << result.error().message();
        } else {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().message(),
                "MySQL connection of the open transaction was lost; the transaction was rolled back");
        }
        // Both outcomes let go of the dead connection, so the count below runs on a working one.
        EXPECT_EQ(dbal.pinned_connections(), 0u);
        EXPECT_EQ(scalar(dbal, "SELECT COUNT(*) FROM tx_lost"), "0");
    }
}

TEST_F(DbalTest, AnIdleConnectionTheServerDroppedIsReplacedAndTheRequestRunsOnce)
{
    make_table("idle_lost", "id INT");
    dbal.configure_pool(1);
    // With a pool of one, this leaves the connection idle, and its id is the one to kill.
    std::string id = scalar(dbal, "SELECT CONNECTION_ID()");
    ASSERT_EQ(dbal.idle_connections(), 1u);
    Dbal other;
    other.add_datasource(mariadb_tcp("tanvo_native", "native-pw"));
    must(other.execute_inline(sql_on("mariadb", "KILL " + id)));
    std::string left = "1";
    for (int i = 0; i < 200 && left != "0"; ++i) {
        left = scalar(other, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
        if (left != "0")
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(left, "0");
    auto add = word("add", "idle_lost");
    add.params["id"] = Value::small_integer(7);
    EXPECT_EQ(must(dbal.execute_inline(add)).affected_rows, 1u);
    // Zero would mean the add was lost with the old connection, two that it was sent twice.
    EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM idle_lost"), "1");
    EXPECT_NE(scalar(dbal, "SELECT CONNECTION_ID()"), id);
}

TEST_F(DbalTest, SetupStatementsRunAgainAfterEveryReset)
{
    // The default schema comes back with the reset and the setup sent ahead of the next command.
    DataSource source = mariadb_tcp("tanvo_native", "native-pw");
    source.name = "schema";
    source.options.default_schema = "tanvo_test";
    dbal.add_datasource(source);
    dbal.configure_pool(1);
    // Each round ends in another schema on the single pooled connection. From the second round on,
    // tanvo_test can only show if the default schema was set again after the reset.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cell(must(dbal.execute_inline(sql_on("schema", "SELECT DATABASE()")))), "tanvo_test");
        must(dbal.execute_inline(sql_on("schema", "USE information_schema")));
    }
    EXPECT_EQ(dbal.idle_connections(), 1u);
}

TEST_F(DbalTest, DroppingTheLayerClosesItsPinnedConnection)
{
    auto layer = std::make_unique<Dbal>();
    layer->add_datasource(mariadb_tcp("tanvo_native", "native-pw"));
    must(layer->execute_inline(word("begin")));
    std::string id = scalar(*layer, "SELECT CONNECTION_ID()");
    Runtime runtime;
    // The runtime now owns the layer and its open transaction, so reset has to destroy both. The
    // id was read beforehand because the layer is out of reach afterwards.
    runtime.dbal = std::move(layer);
    runtime.reset();
    EXPECT_EQ(runtime.dbal, nullptr);
    std::string left = "1";
    for (int i = 0; i < 100 && left != "0"; ++i) {
        left = scalar(dbal, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, "0");
}

TEST_F(DbalTest, ValuesAreBoundNotPasted)
{
    make_table("people", "name VARCHAR(40), age INT");
    // The names carry a quote for SQL text, % and _ for LIKE, and a backslash for escapes. 50xyoff
    // is the decoy for the pattern search below.
    for (auto [name, age] : { std::pair { "O'Neil", 41 }, { "50%_off", 3 }, { "50xyoff", 4 }, { "a\\b", 5 } }) {
        auto add = word("add", "people");
        add.params["name"] = Value::string(name);
        add.params["age"] = Value::small_integer(age);
        EXPECT_EQ(must(dbal.execute_inline(add)).affected_rows, 1u);
    }
    auto search = word("search", "people");
    search.search_params = { { "name", Value::string("O'N"), "bw" } };
    auto found = must(dbal.execute_inline(search));
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(render(found.rows[0].at("name")), "O'Neil");
    // A prepared result reads as a text query would: the integer cell is the same value.
    auto text = must(dbal.execute_inline(sql_on("mariadb", "SELECT * FROM people WHERE name = 'O''Neil'")));
    EXPECT_EQ(render(found.rows[0].at("age")), render(text.rows[0].at("age")));
    // Comparing the kinds as well catches an integer that arrives as text by one route and as a
    // number by the other, which would render alike.
    EXPECT_EQ(found.rows[0].at("age").kind(), text.rows[0].at("age").kind());

    // Left unescaped, 50%_off would also match 50xyoff, with % taking x and _ taking y, and two
    // rows would come back.
    search.search_params = { { "name", Value::string("50%_off"), "cn" } };
    found = must(dbal.execute_inline(search));
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(render(found.rows[0].at("name")), "50%_off");

    search.search_params = { { "name", Value::string("a\\b"), "eq" } };
    EXPECT_EQ(must(dbal.execute_inline(search)).rows.size(), 1u);

    auto update = word("update", "people");
    update.params["age"] = Value::small_integer(42);
    update.key_field = "name";
    update.key_value = "O'Neil";
    // The age goes from 41 to 42, so the row really changes and is counted as affected.
    EXPECT_EQ(must(dbal.execute_inline(update)).affected_rows, 1u);
    auto bound = sql_on("mariadb", "SELECT age FROM people WHERE name = ?");
    bound.bind_values = { Value::string("O'Neil") };
    EXPECT_EQ(cell(must(dbal.execute_inline(bound))), "42");
}

TEST_F(DbalTest, LikeEscapesHoldUnderNoBackslashEscapes)
{
    DataSource strict = mariadb_tcp("tanvo_native", "native-pw");
    strict.name = "strict";
    // In this mode a backslash is an ordinary character, in LIKE patterns too unless an ESCAPE
    // clause names it. A pattern relying on default backslash escapes would find no row, and an
    // unescaped one would find both.
    strict.options.session_variables["sql_mode"] = std::string("NO_BACKSLASH_ESCAPES");
    dbal.add_datasource(strict);
    make_table("codes", "code VARCHAR(20)");
    must(dbal.execute_inline(sql_on("mariadb", "INSERT INTO codes VALUES ('50%_off'), ('50ab_off')")));
    InlineRequest search;
    search.database = "strict";
    search.table = "codes";
    search.action = "search";
    search.search_params = { { "code", Value::string("50%_"), "bw" } };
    auto found = must(dbal.execute_inline(search));
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(cell(found), "50%_off");
}

TEST_F(DbalTest, APooledConnectionIsCleanAfterAProcedureWithTwoResults)
{
    dbal.configure_pool(2);
    must(dbal.execute_inline(sql_on("mariadb", "DROP PROCEDURE IF EXISTS two_selects")));
    must(dbal.execute_inline(sql_on("mariadb", "CREATE PROCEDURE two_selects() BEGIN SELECT 1; SELECT 3; END")));
    // The call answers with two result sets and a closing status. If some were left unread, the
    // next command on this connection would read them as its own answer.
    must(dbal.execute_inline(sql_on("mariadb", "CALL two_selects()")));
    // The value differs from the procedure's 1 and 3, so a leftover row would show.
    EXPECT_EQ(scalar(dbal, "SELECT 2"), "2");
}

TEST_F(DbalTest, ABadCharsetFailsBeforeAnyConnection)
{
    DataSource source = mariadb_tcp("tanvo_native", "native-pw");
    source.name = "badcharset";
    source.target = ConnectionTarget::tcp("127.0.0.1", 1);  // nothing listens: a connect attempt would fail otherwise
    // The space is what makes the name invalid.
    source.options.charset = "utf 8";
    dbal.add_datasource(source);
    auto result = dbal.execute_inline(sql_on("badcharset", "SELECT 1"));
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "MySQL charset must contain only ASCII letters, digits, '_' or '-'");
}

TEST_F(DbalTest, SessionSettingsApplyOnEveryConnection)
{
    DataSource source = mariadb_tcp("tanvo_native", "native-pw");
    source.name = "zoned";
    source.options.time_zone = "+03:00";
    source.options.charset = "latin1";
    dbal.add_datasource(source);
    dbal.configure_pool(1);
    // The first round sees a new connection and the second the pooled one after its reset, so the
    // settings must survive both.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(cell(must(dbal.execute_inline(sql_on("zoned", "SELECT CONCAT(@@time_zone, ' ', @@character_set_client)")))),
            "+03:00 latin1");
}

TEST_F(DbalTest, LookupsAndErrors)
{
    InlineRequest none;
    EXPECT_EQ(dbal.execute_inline(none).error().message(),
        "inline requires -database until inherited inline contexts are implemented");
    // The message quotes the name as the request spelled it, though lookup ignores case, as the
    // next check shows.
    EXPECT_EQ(dbal.execute_inline(sql_on("Reports", "SELECT 1")).error().message(),
        "no datasource named `Reports` is configured");
    EXPECT_NE(dbal.datasource("MariaDB"), nullptr);
    for (auto name : { "Beta", "alpha", "Gamma" }) {
        DataSource s;
        s.name = name;
        dbal.add_datasource(s);
    }
    // The order ignores case while the spelling is kept: by bytes, Beta and Gamma would come
    // before alpha.
    std::vector<std::string> names { "alpha", "Beta", "Gamma", "mariadb" };
    EXPECT_EQ(dbal.datasource_names(), names);
    make_table("listed", "id INT");
    auto tables = dbal.datasource_table_names("mariadb");
    ASSERT_FALSE(tables.is_error()) << tables.error().message();
    EXPECT_NE(std::find(tables.value().begin(), tables.value().end(), "listed"), tables.value().end());
}

class DataSourceFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array and
        // not a literal.
        char pattern[] = "/tmp/tanvo-dbal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/sources.ini";
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only an empty directory.
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    void write(std::string const& text, mode_t mode)
    {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the mode is set and the file loaded. Opening it also truncates what an earlier write
        // left.
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    std::string dir;
    std::string path;
};

TEST_F(DataSourceFile, ASourceFromTheFileRuns)
{
    // The section is written Shop and requested as shop, and the set. line must arrive as a
    // session variable. The reports section loads without complaint and is refused only when a
    // request needs it.
    write("# test sources\n[Shop]\nkind = mysql\nhost = 127.0.0.1\nport = " + mariadb().at("port")
            + "\ndatabase = tanvo_test\nusername = tanvo_native\npassword = native-pw\nset.wait_timeout = 77\n"
              "\n[reports]\nkind = sqlite\n",
        0600);
    Dbal dbal;
    auto loaded = dbal.load_datasources_file(path);
    ASSERT_FALSE(loaded.is_error()) << loaded.error().message();
    EXPECT_EQ(cell(must(dbal.execute_inline(sql_on("shop", "SELECT CONCAT(DATABASE(), ' ', @@wait_timeout)")))),
        "tanvo_test 77");
    InlineRequest search;
    search.database = "reports";
    search.table = "t";
    search.action = "search";
    EXPECT_EQ(dbal.execute_inline(search).error().message(),
        "unsupported database datasource `reports` (kind sqlite, target tcp): SQLite query execution is not "
        "implemented; configure a MySQL datasource for inline database operations; requested inline action `search`");
}

TEST_F(DataSourceFile, APasswordReadableByOthersIsRefused)
{
    write("[shop]\npassword = secret\n", 0644);
    Dbal dbal;
    auto loaded = dbal.load_datasources_file(path);
    ASSERT_TRUE(loaded.is_error());
    std::string message(loaded.error().message());
    EXPECT_TRUE(message.ends_with("make it 0600")) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos);
    // A refused file must leave no source registered.
    EXPECT_EQ(dbal.datasource_count(), 0u);
}

TEST_F(DataSourceFile, ErrorsNameFileAndLine)
{
    write("[shop]\nhost = h\nportt = 1\n", 0600);
    Dbal dbal;
    EXPECT_EQ(dbal.load_datasources_file(path).error().message(),
        "datasource file " + path + " line 3: unknown key `portt`");
    // 99999 is above 65535, the highest port, and the error must name the line of the value and
    // not that of the section.
    write("[shop]\nport = 99999\n", 0600);
    EXPECT_EQ(dbal.load_datasources_file(path).error().message(),
        "datasource file " + path + " line 2: expected a port number for `port`");
}

TEST_F(DataSourceFile, TheEnvironmentNamesTheFileForANewLayer)
{
    write("[envsource]\nkind = postgres\n", 0600);
    setenv("TANVO_DATASOURCES", path.c_str(), 1);
    std::unique_ptr<Dbal> slot;
    auto made = dbal_of(slot);
    // Unset before the assertions, because a failed ASSERT returns from the test and would leave
    // the variable set for later ones.
    unsetenv("TANVO_DATASOURCES");
    ASSERT_FALSE(made.is_error()) << made.error().message();
    // The slot owns the new layer, and the result is only a pointer to it.
    EXPECT_EQ(made.value(), slot.get());
    EXPECT_NE(slot->datasource("EnvSource"), nullptr);
}

}
}
