// Data sources: which database, where it lives, how to log in, and its connection settings.
#pragma once

#include "error.h"
#include "value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tanvo::db {

enum class DataSourceKind : uint8_t { MySql, FileMaker, Sqlite, Postgres };
std::string_view data_source_kind_name(DataSourceKind);

struct TcpTarget {
    std::string host;
    uint16_t port = 3306;
};
// The path is raw file-system bytes, not necessarily UTF-8.
struct UnixTarget {
    std::string path;
};
struct HttpTarget {
    std::string base_url;
};

struct ConnectionTarget {
    std::variant<TcpTarget, UnixTarget, HttpTarget> where;

    static ConnectionTarget tcp(std::string host, uint16_t port) { return { TcpTarget { std::move(host), port } }; }
    static ConnectionTarget unix_socket(std::string path) { return { UnixTarget { std::move(path) } }; }
    static ConnectionTarget http(std::string base_url) { return { HttpTarget { std::move(base_url) } }; }

    TcpTarget const* tcp_target() const { return std::get_if<TcpTarget>(&where); }
    UnixTarget const* unix_target() const { return std::get_if<UnixTarget>(&where); }
    std::string_view kind_name() const;
    Value metadata_value() const;
};

// Null, a flag, a signed 64-bit integer or a text.
using MySqlSessionValue = std::variant<std::monostate, bool, int64_t, std::string>;

enum class PoolResetPolicy : uint8_t { ResetConnection, Disconnect };
std::string_view pool_reset_policy_name(PoolResetPolicy);

struct MySqlSessionConfig {
    std::optional<std::string> default_schema;
    std::optional<std::string> charset;  // ASCII letters lowered
    std::optional<std::string> time_zone;
    std::map<std::string, MySqlSessionValue> variables;  // names ASCII-lowered
};

Value mysql_session_config_value(MySqlSessionConfig const&);

struct DataSourceOptions {
    std::optional<uint64_t> connect_timeout_ms;
    std::optional<uint64_t> read_timeout_ms;
    std::optional<uint64_t> write_timeout_ms;
    std::optional<std::string> default_schema;
    std::optional<std::string> charset;
    std::optional<std::string> time_zone;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> tls_ca_pem;
    std::optional<std::string> server_public_key_pem;
    std::map<std::string, MySqlSessionValue> session_variables;
    PoolResetPolicy pool_reset_policy = PoolResetPolicy::ResetConnection;
    bool require_tls = false;
    bool tls_accept_invalid_certs = false;
    bool allow_cleartext_password = false;
    // Asking the server for its RSA key over an unverified channel lets a peer in the middle
    // hand over its own key and read the password, so it takes an explicit opt-in.
    bool allow_public_key_retrieval = false;

    MySqlSessionConfig mysql_session_config() const;
    // Never shows a PEM text, only whether one is set.
    Value metadata_value() const;
};

struct DataSource {
    std::string name;
    DataSourceKind kind = DataSourceKind::MySql;
    ConnectionTarget target = ConnectionTarget::tcp("127.0.0.1", 3306);
    std::optional<std::string> username;
    std::optional<std::string> password;
    DataSourceOptions options;

    // Shows whether a password is set, never the password.
    Value metadata_value() const;
};

// What a back end other than MySQL answers; the label names the request that was refused.
TanvoError unsupported_database_error(DataSource const&, std::string_view request_label, std::string_view detail);

}
