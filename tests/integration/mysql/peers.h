// The servers the MySQL tests talk to, started once for the whole test program.
#pragma once

#include "../peer_process.h"
#include "db/datasource.h"

#include <map>
#include <string>

namespace tanvo::db::test {

// "port", "socket", "ca" and "pid" of the MariaDB from peer.sh.
std::map<std::string, std::string> const& mariadb();
// Scenario name to port, and "public_key" and "ca" files, of the fake server.
std::map<std::string, std::string> const& fake();

using test_peers::read_file;

// A TCP data source for a MariaDB user, or for a scenario of the fake server.
DataSource mariadb_tcp(std::string user, std::optional<std::string> password);
DataSource mariadb_socket(std::string user, std::optional<std::string> password);
DataSource fake_source(std::string const& scenario, std::optional<std::string> password = "secret");

}
