/*
 * Keeps a table of named data sources, read from a file or added by the caller, and runs inline
 * requests against MySQL. A request becomes a data source, either found by name or made from its
 * own host, port or socket, and execute_mysql runs it on a connection chosen by the source's pool
 * key. A connection pinned by an open transaction comes first, then an idle one from the pool,
 * then a new one. The status flags of the answer decide where the connection goes next: pinned
 * again, back to the pool, or dropped.
 */
#include "db/dbal.h"

#include "db/session.h"
#include "db/sql.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tanvo::db {

namespace {

constexpr char const* LOST_TRANSACTION = "MySQL connection of the open transaction was lost; the transaction was rolled back";

// A rolled-back transaction whose connection is gone: what the rollback would have answered.
QueryResult rolled_back()
{
    QueryResult result;
    // Autocommit on and no transaction open, the same state that execute_mysql takes as finished,
    // so a caller reading the flags sees the transaction as over.
    result.status_flags = 0x0002;
    return result;
}

Result<MySqlClient> open_connection(DataSource const& source)
{
    // A setting the server would refuse is refused before anything is sent.
    TRY(build_mysql_session_setup(source));
    auto client = TRY(MySqlClient::connect(source));
    // A connection whose setup fails is not handed out, so callers of open_connection get one with
    // the source's session settings in place.
    TRY(configure_session(client, source));
    return client;
}

// The reply to the COM_RESET_CONNECTION sent when the connection went idle.
Result<void> finish_reset(MySqlClient& client, DataSource const& source)
{
    auto reply = TRY(client.read_packet());
    auto const& p = reply.payload;
    if (p.empty())
        return TanvoError("empty MySQL reset-connection response");
    uint8_t first = uint8_t(p[0]);
    if (first == 0xFF)
        return parse_err_packet(p);
    if (first != 0x00)
        return TanvoError(fmt::format("unexpected MySQL reset-connection response 0x{:02x}", first));
    // The low two bits are MySQL's "in transaction" (1) and "autocommit" (2). Only 2 will do: 3
    // means a transaction is still open and 0 means autocommit is off. Higher bits are masked away
    // and do not matter.
    if ((parse_ok_packet(p).status_flags & 0x0003) != 0x0002)
        return TanvoError("MySQL reset-connection response left the session non-reusable");
    // A reset puts session variables back to the server's defaults, so the source's own settings
    // have to be applied again.
    return configure_session(client, source);
}

TanvoError file_error(std::string const& path, size_t line, std::string_view message)
{
    return TanvoError(fmt::format("datasource file {} line {}: {}", path, line, message));
}

// The carriage return counts as blank so that a file with CRLF line ends reads the same: getline
// removes only the line feed. Text of nothing but blanks gives an empty string.
std::string trim(std::string_view text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// An unknown word gives no value rather than false, so that a misspelt flag is reported and does
// not quietly switch a setting off.
std::optional<bool> flag_of(std::string_view text)
{
    std::string t = lower_ascii(text);
    if (t == "true" || t == "yes" || t == "on" || t == "1")
        return true;
    if (t == "false" || t == "no" || t == "off" || t == "0")
        return false;
    return std::nullopt;
}

std::optional<uint64_t> number_of(std::string_view text)
{
    // Nineteen digits fit 64 unsigned bits even when all are nines, so stoull cannot overflow and
    // throw here. A sign, a space or a twentieth digit gives no value, even when that digit is a
    // leading zero.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(text));
}

// Picks the type of a session variable from how it is written, trying null and the flags, then an
// integer, then text. 42 becomes an integer and "42" in double quotes stays text without its
// quotes, which is how a file asks for a text that looks like a number or a flag.
MySqlSessionValue session_value_of(std::string const& text)
{
    std::string t = lower_ascii(text);
    if (t == "null")
        return std::monostate {};
    if (t == "true")
        return true;
    if (t == "false")
        return false;
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-')
        digits.remove_prefix(1);
    // The limit is tested on the digits without their sign, so the negation cannot overflow. The
    // lowest 64-bit number, -9223372036854775808, is therefore kept as text. An empty value or a
    // lone minus sign has no digits and also falls through to text.
    if (auto n = number_of(digits); n && *n <= uint64_t(INT64_MAX))
        return text[0] == '-' ? -int64_t(*n) : int64_t(*n);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

// A section while it is being read. Its host, port and socket may come in any order, so they wait
// here until settle_target can weigh them against each other.
struct PendingSource {
    DataSource source;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::optional<std::string> socket;
};

// A socket wins over a host, and a host that starts with a slash is taken as a socket path; the
// port is ignored in both cases. With only port 3307 given, the target is localhost:3307.
void settle_target(PendingSource& p)
{
    if (p.socket)
        p.source.target = ConnectionTarget::unix_socket(*p.socket);
    else if (p.host && !p.host->empty() && (*p.host)[0] == '/')
        p.source.target = ConnectionTarget::unix_socket(*p.host);
    else
        p.source.target = ConnectionTarget::tcp(p.host.value_or("localhost"), p.port.value_or(3306));
}

}

Dbal::~Dbal() = default;

Result<std::unique_ptr<Dbal>> Dbal::make()
{
    auto dbal = std::make_unique<Dbal>();
    // An unset or empty variable means no data sources and is not an error, but a file that is
    // named and cannot be loaded makes the whole call fail.
    char const* path = std::getenv("TANVO_DATASOURCES");
    if (path && *path)
        TRY(dbal->load_datasources_file(path));
    return dbal;
}

Result<Dbal*> dbal_of(std::unique_ptr<Dbal>& slot)
{
    // Made on first use. If making it fails, the slot stays empty, so the error comes back now and
    // the next call reads the file again.
    if (!slot)
        slot = TRY(Dbal::make());
    return slot.get();
}

// Names match without regard to ASCII case. The pointer reaches into the table itself, so adding a
// source under the same name changes what it points at; a caller that goes on to do more work
// should copy.
DataSource const* Dbal::datasource(std::string_view name) const
{
    auto it = m_datasources.find(lower_ascii(name));
    return it == m_datasources.end() ? nullptr : &it->second;
}

std::vector<std::string> Dbal::datasource_names() const
{
    std::vector<std::string> names;
    // Takes the name as it was written, not the lowered key, and the sort lowers both sides so
    // that case does not affect the order.
    for (auto const& [key, source] : m_datasources)
        names.push_back(source.name);
    std::stable_sort(names.begin(), names.end(),
        [](std::string const& a, std::string const& b) { return lower_ascii(a) < lower_ascii(b); });
    return names;
}

void Dbal::add_datasource(DataSource source)
{
    std::string key = lower_ascii(source.name);
    // A source whose name differs only in case replaces the earlier one whole; their settings are
    // not merged.
    m_datasources.insert_or_assign(std::move(key), std::move(source));
}

// Reads every section before registering one, so an error on any line leaves the table as it was.
// Each key is checked as it is met; the target is settled at the end.
Result<void> Dbal::load_datasources_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return TanvoError(fmt::format("cannot read datasource file {}", path));
    // Relative PEM paths start from the directory of the data source file, not from the working
    // directory: in /etc/app/sources.conf, ca.pem means /etc/app/ca.pem. A file directly under the
    // root gives an empty directory, which still joins correctly as /ca.pem.
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    auto read_pem = [&](std::string const& file, size_t line) -> Result<std::string> {
        std::string full = !file.empty() && file[0] == '/' ? file : dir + "/" + file;
        std::ifstream pem(full, std::ios::binary);
        if (!pem)
            return file_error(path, line, fmt::format("cannot read {}", file));
        std::stringstream text;
        text << pem.rdbuf();
        return text.str();
    };
    std::vector<PendingSource> sources;
    bool has_password = false;
    std::string raw;
    size_t number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = trim(raw);
        // Comments take whole lines only. A # or ; later in a line belongs to the value, so a
        // password may contain either.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // The least that passes is one character between the brackets, so [] is refused.
            if (line.back() != ']' || line.size() < 3)
                return file_error(path, number, "a section is written [name]");
            PendingSource p;
            p.source.name = trim(std::string_view(line).substr(1, line.size() - 2));
            sources.push_back(std::move(p));
            continue;
        }
        // The first equals sign divides the line, and later ones stay in the value: password = a=b
        // sets a=b.
        auto eq = line.find('=');
        if (eq == std::string::npos)
            return file_error(path, number, "expected key = value");
        if (sources.empty())
            return file_error(path, number, "a key before the first [name] section");
        std::string key = lower_ascii(trim(std::string_view(line).substr(0, eq)));
        std::string value = trim(std::string_view(line).substr(eq + 1));
        // These references are taken afresh for each line, because the push_back of a new section
        // may move the vector's elements.
        auto& p = sources.back();
        auto& s = p.source;
        auto& o = s.options;
        auto bad = [&](std::string_view what) { return file_error(path, number, fmt::format("{} for `{}`", what, key)); };
        auto set_flag = [&](bool& field) -> Result<void> {
            auto f = flag_of(value);
            if (!f)
                return bad("expected true or false");
            field = *f;
            return {};
        };
        auto set_ms = [&](std::optional<uint64_t>& field) -> Result<void> {
            auto n = number_of(value);
            if (!n)
                return bad("expected a number of milliseconds");
            field = *n;
            return {};
        };
        if (key == "kind") {
            std::string k = lower_ascii(value);
            if (k == "mysql" || k == "mariadb")
                s.kind = DataSourceKind::MySql;
            else if (k == "filemaker")
                s.kind = DataSourceKind::FileMaker;
            else if (k == "sqlite")
                s.kind = DataSourceKind::Sqlite;
            else if (k == "postgres" || k == "postgresql")
                s.kind = DataSourceKind::Postgres;
            else
                return bad("unknown kind");
        } else if (key == "host") {
            p.host = value;
        } else if (key == "port") {
            auto n = number_of(value);
            if (!n || *n == 0 || *n > 65535)
                return bad("expected a port number");
            p.port = uint16_t(*n);
        } else if (key == "socket") {
            p.socket = value;
        } else if (key == "database" || key == "default_schema") {
            o.default_schema = value;
        } else if (key == "username") {
            s.username = value;
        } else if (key == "password") {
            s.password = value;
            has_password = true;
        } else if (key == "connect_timeout_ms") {
            TRY(set_ms(o.connect_timeout_ms));
        } else if (key == "read_timeout_ms") {
            TRY(set_ms(o.read_timeout_ms));
        } else if (key == "write_timeout_ms") {
            TRY(set_ms(o.write_timeout_ms));
        } else if (key == "charset") {
            o.charset = value;
        } else if (key == "time_zone") {
            o.time_zone = value;
        } else if (key == "tls_server_name") {
            o.tls_server_name = value;
        } else if (key == "tls_ca_file") {
            o.tls_ca_pem = TRY(read_pem(value, number));
        } else if (key == "server_public_key_file") {
            o.server_public_key_pem = TRY(read_pem(value, number));
        } else if (key == "pool_reset_policy") {
            std::string v = lower_ascii(value);
            if (v == "reset" || v == "reset_connection")
                o.pool_reset_policy = PoolResetPolicy::ResetConnection;
            else if (v == "disconnect")
                o.pool_reset_policy = PoolResetPolicy::Disconnect;
            else
                return bad("expected reset or disconnect");
        } else if (key == "require_tls") {
            TRY(set_flag(o.require_tls));
        } else if (key == "tls_accept_invalid_certs") {
            TRY(set_flag(o.tls_accept_invalid_certs));
        } else if (key == "allow_cleartext_password") {
            TRY(set_flag(o.allow_cleartext_password));
        } else if (key == "allow_public_key_retrieval") {
            TRY(set_flag(o.allow_public_key_retrieval));
        } else if (key.starts_with("set.") && key.size() > 4) {
            // The key is already lowered, so set.SQL_MODE and set.sql_mode are one variable and
            // the later line wins. A bare "set." has no name after it and falls through to the
            // unknown-key error.
            o.session_variables[key.substr(4)] = session_value_of(value);
        } else {
            return file_error(path, number, fmt::format("unknown key `{}`", key));
        }
    }
    // Checked after the loop, since a password may stand in any section. Any permission bit for
    // group or others refuses the file: 0640 leaves 040 under the mask and fails, while 0600 and
    // 0400 leave nothing and pass.
    if (has_password) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0)
            return TanvoError(fmt::format(
                "datasource file {} holds a password and group or others can read it; make it 0600", path));
    }
    for (auto& p : sources) {
        settle_target(p);
        add_datasource(std::move(p.source));
    }
    return {};
}

Result<std::vector<std::string>> Dbal::datasource_table_names(std::string_view name)
{
    DataSource const* source = datasource(name);
    if (!source)
        return TanvoError(fmt::format("no datasource named `{}` is configured", name));
    // Other kinds are refused here, before execute_inline would do it, so that the error names the
    // schema request and not an SQL statement.
    if (source->kind == DataSourceKind::FileMaker)
        return unsupported_database_error(*source, "database_tableNames schema inspection",
            "FileMaker table-name introspection is not implemented");
    if (source->kind != DataSourceKind::MySql)
        return unsupported_database_error(*source, "database_tableNames schema inspection",
            "this datasource kind is registered for metadata only; query execution is not implemented");
    InlineRequest request;
    // Going through execute_inline by name gives this query the same connection choice as any
    // other, so while a transaction is open for the source it runs on the pinned connection.
    request.database = source->name;
    request.sql = "SHOW TABLES";
    auto result = TRY(execute_inline(std::move(request)));
    std::vector<std::string> names;
    for (auto const& row : result.rows) {
        auto const& entries = row;
        // The table name is the first column of each row, whatever the server calls that column.
        if (!entries.empty())
            names.push_back(render(entries.begin()->second));
    }
    return names;
}

void Dbal::configure_pool(uint64_t size)
{
    // A cap on idle connections for each key, not on connections in use. Pinned ones are not
    // touched here, so changing the pool does not disturb an open transaction.
    m_max_handles = size;
    m_pool_enabled = size != 0;
    if (size == 0) {
        m_pool.clear();
        return;
    }
    for (auto it = m_pool.begin(); it != m_pool.end();) {
        // Trims from the end: with five idle connections and a size of 2, the first two stay.
        // Lists that are empty, including those borrow has drained, lose their key, and erase
        // returns the next position so the walk stays valid.
        if (it->second.size() > size)
            it->second.erase(it->second.begin() + std::ptrdiff_t(size), it->second.end());
        it = it->second.empty() ? m_pool.erase(it) : std::next(it);
    }
}

size_t Dbal::idle_connections() const
{
    size_t count = 0;
    for (auto const& [key, list] : m_pool)
        count += list.size();
    return count;
}

size_t Dbal::pinned_connections() const { return m_pinned.size(); }

Result<QueryResult> Dbal::execute_inline(InlineRequest request)
{
    // An empty host counts as not given, so with nothing else set the request falls to the named
    // source below. A port alone is enough to make a connection of its own, to localhost.
    bool host_counts = request.host && !request.host->empty();
    if (host_counts || request.port || request.socket) {
        DataSource source;
        source.name = request.database.value_or("__inline_mysql__");
        // On this path the database is a schema on the given server; it is not looked up among the
        // configured sources.
        source.options.default_schema = request.database;
        source.username = request.username;
        source.password = request.password;
        if (request.socket)
            source.target = ConnectionTarget::unix_socket(*request.socket);
        else if (host_counts && (*request.host)[0] == '/')
            source.target = ConnectionTarget::unix_socket(*request.host);
        else
            source.target = ConnectionTarget::tcp(host_counts ? *request.host : "localhost", request.port.value_or(3306));
        return execute_mysql(source, request);
    }
    if (!request.database)
        return TanvoError("inline requires -database until inherited inline contexts are implemented");
    DataSource const* found = datasource(*request.database);
    if (!found)
        return TanvoError(fmt::format("no datasource named `{}` is configured", *request.database));
    // A copy: a request may not keep a reference into the table it could change.
    DataSource source = *found;
    switch (source.kind) {
    case DataSourceKind::MySql:
        return execute_mysql(source, request);
    case DataSourceKind::FileMaker:
        return unsupported_database_error(
            source, inline_request_label(request), "FileMaker Data API/XML gateway execution is not implemented");
    case DataSourceKind::Sqlite:
    case DataSourceKind::Postgres:
        break;
    }
    std::string_view driver = source.kind == DataSourceKind::Sqlite ? "SQLite" : "PostgreSQL";
    return unsupported_database_error(source, inline_request_label(request),
        fmt::format("{} query execution is not implemented; configure a MySQL datasource for inline database operations",
            driver));
}

// Takes the connection returned last, from the back of the list. A pending reset has its reply
// read first, since otherwise the next command would read that reply as its own answer.
Result<MySqlClient> Dbal::borrow(std::string const& key, DataSource const& source)
{
    if (auto it = m_pool.find(key); it != m_pool.end()) {
        while (!it->second.empty()) {
            PooledHandle handle = std::move(it->second.back());
            it->second.pop_back();
            // A connection that fails its reset is dropped; the next one, or a new one, serves.
            if (handle.reset_pending && finish_reset(handle.client, source).is_error())
                continue;
            return std::move(handle.client);
        }
    }
    return open_connection(source);
}

// The client is held by value, so each early return drops the connection instead of keeping it.
// That happens with pooling off, with the disconnect policy, with a full list, or when the session
// setup cannot be built.
void Dbal::give_back(std::string const& key, MySqlClient client, DataSource const& source)
{
    if (!m_pool_enabled || m_max_handles == 0 || source.options.pool_reset_policy == PoolResetPolicy::Disconnect)
        return;
    auto& list = m_pool[key];
    if (list.size() >= m_max_handles)
        return;
    auto setup = build_mysql_session_setup(source);
    if (setup.is_error())
        return;
    // The reset and the setup go out with the next command, so reuse costs no round trip.
    client.defer_reset(setup.value());
    list.push_back(PooledHandle { std::move(client), false });
}

Result<QueryResult> Dbal::execute_mysql(DataSource const& source, InlineRequest const& request)
{
    // All that can fail before a connection is needed, the SQL and the bound values, comes before
    // the pin is taken out below, so such an error leaves an open transaction pinned as it was.
    auto sql = TRY(build_mysql_sql(request));
    std::vector<Value> values;
    bool prepared;
    // For SQL given as text, bind values win over named parameters, and parameters are bound only
    // if the request asks for a prepared run. For generated SQL the builder supplies the values,
    // and having any makes it prepared.
    if (request.sql) {
        if (!request.bind_values.empty()) {
            for (auto const& v : request.bind_values)
                values.push_back(TRY(bind_value(v)));
        } else if (request.prepared) {
            for (auto const& [name, v] : request.params)
                values.push_back(TRY(bind_value(v)));
        }
        prepared = !request.bind_values.empty() || request.prepared;
    } else {
        values = std::move(sql.values);
        prepared = !values.empty();
    }
    // Needed only if the pinned connection turns out to be lost: the server rolls back a
    // transaction whose connection ends, so a requested rollback can then be reported as done.
    bool rollback = !request.sql && effective_transaction_action(request) == TransactionAction::Rollback;
    std::string key = pool_key(source);
    bool pooled = m_pool_enabled && source.options.pool_reset_policy == PoolResetPolicy::ResetConnection;

    std::optional<MySqlClient> client;
    bool was_pinned = false;
    // Looked up before the pool and whatever the pool settings are, because a transaction lives on
    // one connection. It leaves the map while in use and has to be put back on each path that
    // keeps the transaction open.
    if (auto pin = m_pinned.find(key); pin != m_pinned.end()) {
        client.emplace(std::move(pin->second));
        m_pinned.erase(pin);
        was_pinned = true;
    } else if (pooled) {
        client.emplace(TRY(borrow(key, source)));
    } else {
        client.emplace(TRY(open_connection(source)));
    }

    // Captures by reference, so the second call uses whatever connection the client holds by then.
    auto run = [&] {
        return prepared ? client->execute_prepared(sql.text, values, RowFormat::BinaryAsText) : client->query(sql.text);
    };
    auto result = run();
    // An idle connection that the server dropped: the request never ran, so a new one runs it.
    if (result.is_error() && !was_pinned && client->lost_before_reset()) {
        client.emplace(TRY(open_connection(source)));
        result = run();
    }
    if (result.is_error()) {
        if (was_pinned) {
            // A server error leaves the transaction open on a connection that still works.
            if (client->at_command_boundary()) {
                m_pinned.insert_or_assign(key, std::move(*client));
                return result;
            }
            // The connection is not pinned again, so the next request for this key starts on
            // another one, outside any transaction.
            if (rollback)
                return rolled_back();
            return TanvoError(LOST_TRANSACTION);
        }
        return result;
    }
    // The same test as for a reset reply: anything but autocommit with no open transaction keeps
    // the connection. Flags 0x0003 after a BEGIN pin it, and so does 0x0000 with autocommit off;
    // 0x0022 masks to 2 and lets it go. This holds under the disconnect policy too.
    if ((result.value().status_flags & 0x0003) != 0x0002) {
        m_pinned.insert_or_assign(key, std::move(*client));
        return result;
    }
    // Only a connection with no open transaction gets this far. With pooling off or the disconnect
    // policy it is dropped when the function returns.
    if (pooled)
        give_back(key, std::move(*client), source);
    return result;
}

}
