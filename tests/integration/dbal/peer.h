// The MariaDB of peer.sh, started once for the test program.
#pragma once

#include "../peer_process.h"
#include "db/datasource.h"

#include <map>
#include <optional>
#include <string>

namespace tanvo::db::dbal_test {

// "port", "socket", "ca" and "pid".
std::map<std::string, std::string> const& mariadb();
using test_peers::read_file;
// A TCP source for a MariaDB user, default schema tanvo_test.
DataSource mariadb_tcp(std::string user, std::optional<std::string> password);

}
