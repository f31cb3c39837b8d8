/*
 * Turns a data source's session settings into the statements that put a MySQL connection into that
 * state, and condenses the source into one string that identifies interchangeable connections. The
 * statements come in a fixed order: schema, character set, time zone, then session variables.
 * Settings that go into the SQL unquoted are checked against a narrow character set first, and the
 * others are quoted. The pool key is built from the same session configuration together with the
 * target, the login and the connection options.
 */
#include "db/session.h"

#include "db/sql.h"

#include <fmt/format.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tanvo::db {

namespace {

// True when the text is non-empty and each byte is an ASCII letter, a digit or one of `extra`.
// Bytes above 0x7F fail, so a name that passes can stand in a statement without quotes.
bool all_chars(std::string_view text, std::string_view extra)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || extra.find(c) != std::string_view::npos))
            return false;
    return true;
}

std::string session_value_sql(MySqlSessionValue const& value)
{
    if (auto const* b = std::get_if<bool>(&value))
        return *b ? "1" : "0";
    if (auto const* n = std::get_if<int64_t>(&value))
        return std::to_string(*n);
    if (auto const* s = std::get_if<std::string>(&value))
        return sql_literal(Value::string(*s));
    return "NULL";
}

// The type prefix keeps values apart that would otherwise read alike: the integer 1 gives "int:1",
// the text 1 gives "string:1" and true gives "bool:true".
std::string session_value_key(MySqlSessionValue const& value)
{
    if (auto const* b = std::get_if<bool>(&value))
        return std::string("bool:") + (*b ? "true" : "false");
    if (auto const* n = std::get_if<int64_t>(&value))
        return "int:" + std::to_string(*n);
    if (auto const* s = std::get_if<std::string>(&value))
        return "string:" + *s;
    return "null";
}

// An absent password gives "nopw" while an empty one is still hashed, so the two differ. The hash
// key is drawn at random once per process, so tags can be compared only within the run that made
// them.
std::string password_tag(std::optional<std::string> const& password)
{
    if (!password)
        return "nopw";
    static unsigned char key[32];
    static std::once_flag once;
    // Threads may ask for their first tag at the same time; call_once lets one fill the key while
    // the others wait. If no random bytes can be had the process ends, rather than hash passwords
    // under a predictable key.
    std::call_once(once, [] {
        if (RAND_bytes(key, sizeof key) != 1)
            std::abort();
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<unsigned char const*>(password->data()), password->size(),
        digest, &length);
    std::string out = "pw:";
    for (unsigned i = 0; i < length; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

}

Result<std::vector<std::string>> build_mysql_session_setup(DataSource const& source)
{
    MySqlSessionConfig config = source.options.mysql_session_config();
    std::vector<std::string> out;
    if (config.default_schema) {
        // A schema is one name: a dot in it is part of the name, not a separator.
        std::string quoted = "`";
        // A backtick inside the name is doubled so that it does not end the quoting: a`b becomes
        // `a``b`.
        for (char c : *config.default_schema)
            quoted += c == '`' ? std::string("``") : std::string(1, c);
        out.push_back("USE " + quoted + "`");
    }
    if (config.charset) {
        if (!all_chars(*config.charset, "_-"))
            return TanvoError("MySQL charset must contain only ASCII letters, digits, '_' or '-'");
        // The comparison is case sensitive: "UTF8MB4" passes the character test above but is
        // refused here.
        std::string const& c = *config.charset;
        // The client decodes every reply as UTF-8 or bytes; other sets would garble text.
        if (c != "utf8mb4" && c != "utf8mb3" && c != "utf8" && c != "latin1" && c != "ascii" && c != "binary")
            return TanvoError("MySQL charset must be one of utf8mb4, utf8mb3, utf8, latin1, ascii or binary");
        out.push_back("SET NAMES " + c);
    }
    if (config.time_zone) {
        if (config.time_zone->empty())
            return TanvoError("MySQL time_zone must not be empty");
        out.push_back("SET time_zone = " + sql_literal(Value::string(*config.time_zone)));
    }
    for (auto const& [name, value] : config.variables) {
        // A variable name cannot be bound or quoted as a value, so it has to pass this test before
        // it is joined into the statement.
        if (!all_chars(name, "_"))
            return TanvoError("MySQL session variable names must contain only ASCII letters, digits, or '_'");
        out.push_back("SET SESSION " + name + " = " + session_value_sql(value));
    }
    return out;
}

// The whole list is built before the first query, so a refused setting sends nothing. A query that
// fails ends the loop, with the statements before it already in effect on the connection.
Result<void> configure_session(MySqlClient& client, DataSource const& source)
{
    for (auto const& statement : TRY(build_mysql_session_setup(source)))
        TRY(client.query(statement));
    return {};
}

std::string pool_key(DataSource const& source)
{
    MySqlSessionConfig config = source.options.mysql_session_config();
    auto const& o = source.options;
    std::string name = source.name;
    // Source names that differ only in the case of A-Z share a key.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    std::string target;
    if (auto const* tcp = source.target.tcp_target())
        target = "tcp:" + tcp->host + ":" + std::to_string(tcp->port);
    else if (auto const* unix_target = source.target.unix_target())
        target = "unix:" + unix_target->path;
    else
        target = "http:" + std::get<HttpTarget>(source.target.where).base_url;
    std::string variables;
    for (auto const& [key, value] : config.variables) {
        if (!variables.empty())
            variables += ";";
        variables += key + "=" + session_value_key(value);
    }
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // Two sources share pooled connections when these fields agree, so a new option that affects a
    // connection must be added here; otherwise connections opened with different values of it
    // would be mixed.
    std::vector<std::string> fields { name, target, source.username.value_or(""), config.default_schema.value_or(""),
        std::to_string(o.connect_timeout_ms.value_or(0)), std::to_string(o.read_timeout_ms.value_or(0)),
        std::to_string(o.write_timeout_ms.value_or(0)), config.charset.value_or(""), config.time_zone.value_or(""),
        variables, flag(o.require_tls), flag(o.tls_accept_invalid_certs), o.tls_server_name.value_or(""),
        o.tls_ca_pem.value_or(""), flag(o.allow_cleartext_password), o.server_public_key_pem.value_or(""),
        o.pool_reset_policy == PoolResetPolicy::Disconnect ? "disconnect" : "reset",
        flag(o.allow_public_key_retrieval), password_tag(source.password) };
    std::string key;
    for (auto const& field : fields) {
        if (!key.empty())
            key += "|";
        key += field;
    }
    return key;
}

}
