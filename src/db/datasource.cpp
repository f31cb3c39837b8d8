// Data sources and the metadata maps that scripts see of them.
#include "db/datasource.h"

#include <fmt/format.h>

namespace tanvo::db {

namespace {

// Only the bytes A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched: "UTF8MB4" becomes "utf8mb4".
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// The visitor picks a branch at compile time by the exact type of the alternative held, so a flag
// stays a boolean and is not turned into the number 0 or 1. The last branch takes the one type
// left, the text.
Value session_value(MySqlSessionValue const& value)
{
    return std::visit(
        [](auto const& v) -> Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return Value::null();
            else if constexpr (std::is_same_v<T, bool>)
                return Value::boolean(v);
            else if constexpr (std::is_same_v<T, int64_t>)
                return Value::small_integer(v);
            else
                return Value::string(v);
        },
        value);
}

// An unset text adds no key at all, so a script sees a missing entry rather than null. A text that
// is set but empty is still added.
void put_text(ValueMap& map, char const* key, std::optional<std::string> const& text)
{
    if (text)
        map[key] = Value::string(*text);
}

// Leaves the key out when unset, as put_text does. Widening to i128 first keeps the top half of
// the unsigned range positive: 18446744073709551615 stays that number instead of turning into -1.
void put_integer(ValueMap& map, char const* key, std::optional<uint64_t> number)
{
    if (number)
        map[key] = Value::small_integer(i128(*number));
}

}

std::string_view data_source_kind_name(DataSourceKind kind)
{
    switch (kind) {
    case DataSourceKind::MySql: return "mysql";
    case DataSourceKind::FileMaker: return "filemaker";
    case DataSourceKind::Sqlite: return "sqlite";
    case DataSourceKind::Postgres: return "postgres";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "mysql";
}

std::string_view pool_reset_policy_name(PoolResetPolicy policy)
{
    return policy == PoolResetPolicy::Disconnect ? "disconnect" : "reset_connection";
}

std::string_view ConnectionTarget::kind_name() const
{
    if (std::holds_alternative<TcpTarget>(where))
        return "tcp";
    if (std::holds_alternative<UnixTarget>(where))
        return "unix";
    return "http";
}

// The "kind" entry tells a script which other keys to expect: host and port, path, or base_url.
Value ConnectionTarget::metadata_value() const
{
    ValueMap map;
    map["kind"] = Value::string(kind_name());
    if (auto const* tcp = tcp_target()) {
        map["host"] = Value::string(tcp->host);
        map["port"] = Value::small_integer(tcp->port);
    } else if (auto const* unix_path = unix_target()) {
        // The path may hold bytes that are not UTF-8, while scripts get text, so what they see can
        // differ from the path that is opened.
        map["path"] = Value::string(utf8_lossy(unix_path->path));
    } else {
        // The two tests above have ruled out the other alternatives, so this get finds the HTTP
        // one.
        map["base_url"] = Value::string(std::get<HttpTarget>(where).base_url);
    }
    return Value::map(std::move(map));
}

// Builds the session settings anew from the options at each call. An unset charset stays unset and
// is not replaced by a default.
MySqlSessionConfig DataSourceOptions::mysql_session_config() const
{
    MySqlSessionConfig config;
    config.default_schema = default_schema;
    if (charset)
        config.charset = ascii_lower(*charset);
    config.time_zone = time_zone;
    // The source map is in byte order, so of two names equal once lowered the later one wins.
    for (auto const& [name, value] : session_variables)
        config.variables.insert_or_assign(ascii_lower(name), value);
    return config;
}

Value mysql_session_config_value(MySqlSessionConfig const& config)
{
    ValueMap map;
    put_text(map, "charset", config.charset);
    put_text(map, "default_schema", config.default_schema);
    put_text(map, "time_zone", config.time_zone);
    ValueMap variables;
    for (auto const& [name, value] : config.variables)
        variables[name] = session_value(value);
    // Added even when no variable is set, so scripts find an empty map here, unlike the texts
    // above, which go missing.
    map["variables"] = Value::map(std::move(variables));
    return Value::map(std::move(map));
}

Value DataSourceOptions::metadata_value() const
{
    ValueMap map;
    map["allow_cleartext_password"] = Value::boolean(allow_cleartext_password);
    // Shown only when switched on, unlike the other flags here; a script has to take a missing key
    // as false.
    if (allow_public_key_retrieval)
        map["allow_public_key_retrieval"] = Value::boolean(true);
    // The charset as it was configured; the copy inside "mysql_session" has its ASCII letters
    // lowered, so the two can differ in case.
    put_text(map, "charset", charset);
    put_integer(map, "connect_timeout_ms", connect_timeout_ms);
    put_text(map, "default_schema", default_schema);
    map["mysql_pool_reset_policy"] = Value::string(pool_reset_policy_name(pool_reset_policy));
    map["mysql_session"] = mysql_session_config_value(mysql_session_config());
    put_integer(map, "read_timeout_ms", read_timeout_ms);
    map["require_tls"] = Value::boolean(require_tls);
    map["server_public_key_pem_configured"] = Value::boolean(server_public_key_pem.has_value());
    put_text(map, "time_zone", time_zone);
    map["tls_accept_invalid_certs"] = Value::boolean(tls_accept_invalid_certs);
    map["tls_ca_pem_configured"] = Value::boolean(tls_ca_pem.has_value());
    put_text(map, "tls_server_name", tls_server_name);
    put_integer(map, "write_timeout_ms", write_timeout_ms);
    return Value::map(std::move(map));
}

Value DataSource::metadata_value() const
{
    ValueMap map;
    map["connection"] = target.metadata_value();
    map["has_password"] = Value::boolean(password.has_value());
    map["kind"] = Value::string(data_source_kind_name(kind));
    // The same settings also appear inside "options", both built by the same two functions, so a
    // change to either function shows in both places.
    map["mysql_session"] = mysql_session_config_value(options.mysql_session_config());
    map["name"] = Value::string(name);
    map["options"] = options.metadata_value();
    put_text(map, "username", username);
    return Value::map(std::move(map));
}

TanvoError unsupported_database_error(DataSource const& source, std::string_view request_label, std::string_view detail)
{
    // The message names the source and the kinds of database and target, but takes neither the
    // host nor the login from the source.
    return TanvoError(fmt::format("unsupported database datasource `{}` (kind {}, target {}): {}; requested {}", source.name,
        data_source_kind_name(source.kind), source.target.kind_name(), detail, request_label));
}

}
