// The data source of a user of peer.sh's MariaDB over TCP, as the database tests use it.
#pragma once

#include "../peer_process.h"
#include "db/datasource.h"

#include <map>
#include <optional>
#include <string>

namespace tanvo::db {

// Default schema tanvo_test; `settings` are what peer.sh printed.
inline DataSource mariadb_tcp_source(std::map<std::string, std::string> const& settings, std::string user,
    std::optional<std::string> password)
{
    DataSource source;
    source.name = "mariadb";
    source.target = ConnectionTarget::tcp("127.0.0.1", test_peers::port_of(settings, "port"));
    source.username = std::move(user);
    source.password = std::move(password);
    source.options.default_schema = "tanvo_test";
    source.options.read_timeout_ms = 20'000;
    source.options.write_timeout_ms = 20'000;
    return source;
}

}
