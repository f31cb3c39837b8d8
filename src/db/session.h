// What binds a MySQL connection to its data source: session setup and the pool key.
#pragma once

#include "db/datasource.h"
#include "db/mysql.h"
#include "error.h"

#include <string>
#include <vector>

namespace tanvo::db {

// The statements every new or reset connection runs, or the first setting that is refused.
Result<std::vector<std::string>> build_mysql_session_setup(DataSource const&);
Result<void> configure_session(MySqlClient&, DataSource const&);
// Every connection setting, and a keyed hash of the password, so that a pooled connection
// only ever serves the login it was opened with.
std::string pool_key(DataSource const&);

}
