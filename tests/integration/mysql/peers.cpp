// Starts MariaDB (peer.sh) and the fake server (fake_mysql.py) once for the test program.
// Each prints its settings and "ready", and stops when its standard input closes, so even a
// test program that dies leaves nothing running.
#include "peers.h"

#include "../mariadb/mariadb_source.h"
#include "../peer_process.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tanvo::db::test {

namespace {

using test_peers::Peer;
using test_peers::port_of;
using test_peers::spawn;
using test_peers::stop;
using test_peers::wait_ready;

// Holds the two server processes for the whole run and builds the data sources that point at them.
// The environment is registered during static initialisation, so its SetUp fills both Peer objects
// before the first test. The accessors and source builders read the settings from there and are of
// use only after that.
Peer s_mariadb;
Peer s_fake;

class PeersEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        std::string root = TANVO_SOURCE_DIR;
        s_mariadb = spawn({ "/bin/bash", root + "/tests/integration/mariadb/peer.sh" });
        s_fake = spawn({ "/usr/bin/python3", root + "/tests/integration/mysql/fake_mysql.py" });
        // Both are spawned before the wait, so they start side by side.
        wait_ready({ &s_mariadb, &s_fake }, std::chrono::seconds(60));
    }
    void TearDown() override
    {
        stop(s_fake);
        stop(s_mariadb);
    }
};

// Must run before main starts the tests. GoogleTest owns the object and deletes it.
[[maybe_unused]] testing::Environment* const s_environment = testing::AddGlobalTestEnvironment(new PeersEnvironment);

}

std::map<std::string, std::string> const& mariadb() { return s_mariadb.values; }
std::map<std::string, std::string> const& fake() { return s_fake.values; }

DataSource mariadb_tcp(std::string user, std::optional<std::string> password)
{
    return mariadb_tcp_source(mariadb(), std::move(user), std::move(password));
}

DataSource mariadb_socket(std::string user, std::optional<std::string> password)
{
    DataSource source = mariadb_tcp(std::move(user), std::move(password));
    // Only the target differs from the TCP source; at() throws if the peer gave no "socket".
    source.target = ConnectionTarget::unix_socket(mariadb().at("socket"));
    return source;
}

DataSource fake_source(std::string const& scenario, std::optional<std::string> password)
{
    DataSource source;
    source.name = "fake";
    // The port alone selects the scenario.
    source.target = ConnectionTarget::tcp("127.0.0.1", port_of(fake(), scenario));
    source.username = "tanvo";
    source.password = std::move(password);
    // Bounds the wait when a scenario stops answering.
    source.options.read_timeout_ms = 10'000;
    source.options.write_timeout_ms = 10'000;
    return source;
}

}
