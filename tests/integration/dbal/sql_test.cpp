// Statements built from inline requests: text, bound values and the errors before sending.
#include "db/request.h"
#include "db/session.h"
#include "db/sql.h"

#include <cmath>
#include <gtest/gtest.h>

namespace tanvo::db {
namespace {

// Checks how inline requests become MySQL statements, and how literals, transaction words, request
// labels, session setup and pool keys come out, without opening a connection. The rows of cases()
// go through build_mysql_sql, and rendered() flattens the bound values to strings so that text and
// values can both be compared exactly. Error tests compare whole messages, so a reworded message
// must be changed here too. The tests share no state: each builds its own requests and sources.
InlineRequest on_table(std::string table, std::optional<std::string> action = std::nullopt)
{
    InlineRequest r;
    r.table = std::move(table);
    r.action = std::move(action);
    return r;
}

// The type name goes in front because the rendering alone can't tell the integer 7 from the string
// "7". Null renders as nothing, so it shows up as "null:".
std::vector<std::string> rendered(std::vector<Value> const& values)
{
    std::vector<std::string> out;
    for (auto const& v : values)
        out.push_back(std::string(v.type_name()) + ":" + render(v));
    return out;
}

// One request with the exact statement and bound values it must give; the values stand in the
// order of the question marks in the text.
struct Case {
    char const* name;
    InlineRequest request;
    std::string text;
    std::vector<std::string> values;  // type:rendering
};

// Each request is built in a block of its own, so no field set for one case can leak into the
// next.
std::vector<Case> cases()
{
    std::vector<Case> out;
    {
        // An empty operator means "begins with", so "Jo" is bound as "Jo%", while "gte" binds 30
        // unchanged as an integer. The logical operator stands between the two conditions.
        auto r = on_table("people", "search");
        r.search_params = { { "name", Value::string("Jo"), "" }, { "age", Value::small_integer(30), "gte" } };
        r.operator_logical = "OR";
        out.push_back({ "search_or", r, "SELECT * FROM `people` WHERE `name` LIKE ? ESCAPE '!' OR `age` >= ?",
            { "string:Jo%", "integer:30" } });
    }
    {
        // MySQL has no OFFSET without LIMIT, so a skip alone gets the largest unsigned 64-bit
        // number, 2^64 - 1, as its limit.
        auto r = on_table("t");
        r.skip_records = 20;
        out.push_back({ "skip_only", r, "SELECT * FROM `t` LIMIT 18446744073709551615 OFFSET 20", {} });
    }
    {
        // A maximum of 0 is still written as LIMIT 0, not taken as "no limit". For sorting, "DESC"
        // and "Descending" both give DESC; an unknown word such as "down", or an empty one, falls
        // back to ASC.
        auto r = on_table("t", "FindAll");
        r.max_records = 0;
        r.sort_params = { { "a", "DESC" }, { "b", "Descending" }, { "c", "down" }, { "d", "" } };
        out.push_back({ "sort_and_zero_limit", r,
            "SELECT * FROM `t` ORDER BY `a` DESC, `b` DESC, `c` ASC, `d` ASC LIMIT 0", {} });
    }
    {
        // A search with no criteria leaves out WHERE altogether and reads the whole table, bounded
        // here only by the limit and offset.
        auto r = on_table("t", "search");
        r.max_records = 5;
        r.skip_records = 10;
        out.push_back({ "search_without_criteria", r, "SELECT * FROM `t` LIMIT 5 OFFSET 10", {} });
    }
    {
        // Given SQL is used as it stands and the action is ignored: this update has no table,
        // fields or key, each of which would be an error without the SQL.
        auto r = on_table("t", "update");
        r.sql = "SELECT 1";
        r.table.reset();
        out.push_back({ "sql_wins", r, "SELECT 1", {} });
    }
    {
        // An explicit transaction field beats the action, so no SELECT is built although the table
        // is set.
        auto r = on_table("t", "search");
        r.transaction = TransactionAction::Commit;
        out.push_back({ "transaction_over_action", r, "COMMIT", {} });
    }
    {
        // A transaction word given as the action needs no table. Case and the underscore don't
        // matter here.
        InlineRequest r;
        r.action = "Start_Transaction";
        out.push_back({ "action_as_transaction", r, "START TRANSACTION", {} });
    }
    {
        InlineRequest r;
        r.action = "roll_back";
        out.push_back({ "rollback_word", r, "ROLLBACK", {} });
    }
    {
        // The fields are listed b first, but the columns come out as a, b. The bound values must
        // move along with them, or "x" would land in column b.
        auto r = on_table("t", "add");
        r.params = { { "b", Value::small_integer(2) }, { "a", Value::string("x") } };
        out.push_back({ "add_in_key_order", r, "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)", { "string:x", "integer:2" } });
    }
    {
        // A null in SET is bound like other values, not turned into IS NULL as in a search. The
        // key value is text and stays a string, even when it looks like a number.
        auto r = on_table("t", "update");
        r.params = { { "n", Value::null() } };
        r.key_field = "id";
        r.key_value = "7";
        out.push_back({ "update_key_as_string", r, "UPDATE `t` SET `n` = ? WHERE `id` = ?", { "null:", "string:7" } });
    }
    {
        auto r = on_table("t", "delete");
        r.key_field = "id";
        r.key_value = "7";
        out.push_back({ "delete", r, "DELETE FROM `t` WHERE `id` = ?", { "string:7" } });
    }
    {
        // Random picks one row: the search, the sort and the maximum of 3 all have no effect on
        // the statement.
        auto r = on_table("t", "random");
        r.search_params = { { "a", Value::small_integer(1), "eq" } };
        r.sort_params = { { "a", "asc" } };
        r.max_records = 3;
        out.push_back({ "random_ignores_the_rest", r, "SELECT * FROM `t` ORDER BY RAND() LIMIT 1", {} });
    }
    {
        // Without search parameters the plain parameters serve as criteria. Names starting with
        // "-" are left out as arguments of the inline itself, even after a leading space, so only
        // z remains.
        auto r = on_table("t", "search");
        r.params = { { "-x", Value::string("1") }, { " -y", Value::string("2") }, { "z", Value::string("3") } };
        out.push_back({ "params_skip_arguments", r, "SELECT * FROM `t` WHERE `z` LIKE ? ESCAPE '!'", { "string:3%" } });
    }
    {
        // Equality with null or void becomes IS NULL or IS NOT NULL and binds nothing, but "lt"
        // with null keeps its placeholder. In LIKE values %, _ and ! are escaped with "!", so
        // "50%_off!" for "contains" becomes "%50!%!_off!!%". The unknown operator "xyz" acts as
        // "begins with", and true is bound as integer 1.
        auto r = on_table("t", "search");
        r.search_params = { { "a", Value::null(), "eq" }, { "b", Value::void_value(), "NEQ" },
            { "c", Value::null(), "lt" }, { "d", Value::string("50%_off!"), "cn" }, { "e", Value::string("x"), "ew" },
            { "f", Value::string("y"), "nbw" }, { "g", Value::string("z"), "xyz" }, { "h", Value::string("w"), "ft" },
            { "i", Value::string("^a"), "rx" }, { "j", Value::boolean(true), "neq" }, { "k", Value::null(), "bw" } };
        // The trailing space keeps this from being recognized as OR, so the conditions are joined
        // with AND.
        r.operator_logical = "or ";
        out.push_back({ "operators", r,
            "SELECT * FROM `t` WHERE `a` IS NULL AND `b` IS NOT NULL AND `c` < ? AND `d` LIKE ? ESCAPE '!' AND "
            "`e` LIKE ? ESCAPE '!' AND `f` NOT LIKE ? ESCAPE '!' AND `g` LIKE ? ESCAPE '!' AND MATCH (`h`) AGAINST (?) "
            "AND `i` REGEXP ? AND `j` <> ? AND `k` LIKE ? ESCAPE '!'",
            { "null:", "string:%50!%!_off!!%", "string:%x", "string:y%", "string:z%", "string:w", "string:^a",
                "integer:1", "string:%" } });
    }
    {
        // The name is split at the dots and each part quoted alone, with a backquote inside
        // doubled. The empty part between the two dots is kept as an empty identifier.
        auto r = on_table("a.b`c..d");
        out.push_back({ "identifier_quoting", r, "SELECT * FROM `a`.`b``c`.``.`d`", {} });
    }
    return out;
}

TEST(BuildMysqlSql, StatementsAndBoundValues)
{
    for (auto const& c : cases()) {
        SCOPED_TRACE(c.name);
        auto built = build_mysql_sql(c.request);
        // ASSERT leaves the test at the first failed build, since value() below needs a result
        // that is not an error.
        ASSERT_FALSE(built.is_error()) << built.error().message();
        EXPECT_EQ(built.value().text, c.text);
        EXPECT_EQ(rendered(built.value().values), c.values);
    }
}

TEST(BuildMysqlSql, Errors)
{
    struct ErrorCase {
        InlineRequest request;
        std::string message;
    };
    // This request has a field and lacks only the key. The plain update in the table below lacks
    // both and reports the fields, which shows that fields are checked first.
    auto update_without_key = on_table("t", "update");
    update_without_key.params = { { "a", Value::small_integer(1) } };
    auto delete_without_value = on_table("t", "delete");
    delete_without_value.key_field = "id";
    auto non_finite = on_table("t", "add");
    non_finite.params = { { "a", Value::decimal(INFINITY) } };
    std::vector<ErrorCase> table {
        { InlineRequest {}, "MySQL inline requires -table or -sql" },
        { on_table("t", "find"), "unsupported MySQL inline action `find`" },
        { on_table("t", "NOTHING"), "unsupported MySQL inline action `nothing`" },
        { on_table("t", "add"), "MySQL add inline requires field parameters" },
        { on_table("t", "update"), "MySQL update inline requires field parameters" },
        { update_without_key, "MySQL update/delete inline requires -keyField" },
        { delete_without_value, "MySQL update/delete inline requires -keyValue" },
        { non_finite, "MySQL cannot bind the non-finite decimal inf" },
    };
    for (auto const& c : table) {
        auto built = build_mysql_sql(c.request);
        ASSERT_TRUE(built.is_error()) << c.message;
        EXPECT_EQ(built.error().message(), c.message);
    }
}

TEST(SqlLiteral, Kinds)
{
    EXPECT_EQ(sql_literal(Value::string("O'Neil")), "'O''Neil'");
    // The input is a backslash and a quote. Both are doubled, giving two backslashes and two
    // quotes between the outer quotes.
    EXPECT_EQ(sql_literal(Value::string("\\'")), "'\\\\'''");
    EXPECT_EQ(sql_literal(Value::decimal(0.1)), "0.1");
    EXPECT_EQ(sql_literal(Value::decimal(3.0)), "3");
    // Large decimals are written out in full, without an exponent.
    EXPECT_EQ(sql_literal(Value::decimal(-1e20)), "-100000000000000000000");
    EXPECT_EQ(sql_literal(Value::null()), "NULL");
    EXPECT_EQ(sql_literal(Value::boolean(false)), "0");
    EXPECT_EQ(sql_literal(Value::small_integer(-42)), "-42");
}

// The words must match exactly apart from case: no trimming, no hyphen for the underscore. The
// sets are uneven, as "ROLLBACKTRANSACTION" is accepted but "commit_transaction" is not.
TEST(TransactionWords, Vocabularies)
{
    EXPECT_EQ(transaction_action_from_inline_alias("BEGIN"), TransactionAction::Begin);
    EXPECT_EQ(transaction_action_from_inline_alias("START_TRANSACTION"), TransactionAction::Begin);
    EXPECT_EQ(transaction_action_from_inline_alias("begin "), std::nullopt);
    EXPECT_EQ(transaction_action_from_inline_alias("start-transaction"), std::nullopt);
    EXPECT_EQ(transaction_action_from_inline_alias("commit_transaction"), std::nullopt);
    EXPECT_EQ(transaction_action_from_inline_alias("ROLLBACKTRANSACTION"), TransactionAction::Rollback);
    EXPECT_EQ(transaction_action_from_inline_alias(""), std::nullopt);
    EXPECT_EQ(transaction_status_from_result_alias("AUTO_COMMIT"), TransactionStatus::Autocommit);
    EXPECT_EQ(transaction_status_from_result_alias("Auto_Commit_Disabled"), TransactionStatus::AutocommitDisabled);
    EXPECT_EQ(transaction_status_from_result_alias("autocommit disabled"), std::nullopt);
    EXPECT_EQ(transaction_status_from_result_alias(""), std::nullopt);
}

TEST(InlineRequestLabel, FirstRuleWins)
{
    InlineRequest r;
    EXPECT_EQ(inline_request_label(r), "inline request");
    // An empty action is passed over, but an empty SQL string still counts as SQL because it is
    // set.
    r.action = "";
    r.sql = "";
    EXPECT_EQ(inline_request_label(r), "inline SQL");
    r.sql.reset();
    r.transaction = TransactionAction::Rollback;
    EXPECT_EQ(inline_request_label(r), "inline transaction `rollback`");
    // Here the action beats the transaction, the reverse of the order in build_mysql_sql.
    r.action = "search";
    r.transaction = TransactionAction::Commit;
    EXPECT_EQ(inline_request_label(r), "inline action `search`");
}

TEST(SessionSetup, StatementsAndRefusals)
{
    DataSource source;
    source.options.default_schema = "sh`op";
    source.options.charset = "UTF8MB4";
    source.options.time_zone = "+00:00";
    source.options.session_variables["sql_mode"] = true;
    source.options.session_variables["wait_timeout"] = int64_t(60);
    auto setup = build_mysql_session_setup(source);
    ASSERT_FALSE(setup.is_error()) << setup.error().message();
    // The order counts: schema, charset, time zone, then the variables. The charset is put in
    // lower case, and true is written as 1.
    std::vector<std::string> expected { "USE `sh``op`", "SET NAMES utf8mb4", "SET time_zone = '+00:00'",
        "SET SESSION sql_mode = 1", "SET SESSION wait_timeout = 60" };
    EXPECT_EQ(setup.value(), expected);
    EXPECT_TRUE(build_mysql_session_setup(DataSource {}).value().empty());

    struct Refusal {
        void (*set)(DataSourceOptions&);
        std::string message;
    };
    // An option that is set but empty is refused, not skipped as an unset one is. "koi8r" passes
    // the character check and fails only at the list of known charsets.
    std::vector<Refusal> refusals {
        { [](DataSourceOptions& o) { o.charset = "utf 8"; },
            "MySQL charset must contain only ASCII letters, digits, '_' or '-'" },
        { [](DataSourceOptions& o) { o.charset = ""; },
            "MySQL charset must contain only ASCII letters, digits, '_' or '-'" },
        { [](DataSourceOptions& o) { o.charset = "koi8r"; },
            "MySQL charset must be one of utf8mb4, utf8mb3, utf8, latin1, ascii or binary" },
        { [](DataSourceOptions& o) { o.time_zone = ""; }, "MySQL time_zone must not be empty" },
        { [](DataSourceOptions& o) { o.session_variables["a-b"] = true; },
            "MySQL session variable names must contain only ASCII letters, digits, or '_'" },
    };
    for (auto const& r : refusals) {
        // A fresh source for each row, so the message can come only from the one option that row
        // sets.
        DataSource bad;
        r.set(bad.options);
        auto result = build_mysql_session_setup(bad);
        ASSERT_TRUE(result.is_error()) << r.message;
        EXPECT_EQ(result.error().message(), r.message);
    }
}

TEST(PoolKey, PasswordsNeverShareAndNamesFoldCase)
{
    DataSource a;
    a.name = "Shop";
    a.password = "one";
    DataSource b = a;
    b.name = "shop";
    EXPECT_EQ(pool_key(a), pool_key(b));
    b.password = "two";
    EXPECT_NE(pool_key(a), pool_key(b));
    // No password and an empty password are different logins, so they must not share a pool.
    DataSource none = a;
    none.password.reset();
    DataSource empty = a;
    empty.password = "";
    EXPECT_NE(pool_key(none), pool_key(empty));
    // The key tells passwords apart without holding them as plain text.
    EXPECT_EQ(pool_key(a).find("one"), std::string::npos);
    DataSource other_schema = a;
    other_schema.options.default_schema = "x";
    EXPECT_NE(pool_key(a), pool_key(other_schema));
}

}
}
