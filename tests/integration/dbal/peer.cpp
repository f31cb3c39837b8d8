// Starts MariaDB (peer.sh) once for the test program. It prints its settings and "ready", and stops when its standard input closes, so even a
// test program that dies leaves nothing running.
#include "peer.h"

#include "../mariadb/mariadb_source.h"
#include "../peer_process.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tanvo::db::dbal_test {

namespace {

using test_peers::Peer;
using test_peers::spawn;
using test_peers::stop;
using test_peers::wait_ready;

Peer s_mariadb;

class PeersEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        std::string root = TANVO_SOURCE_DIR;
        s_mariadb = spawn({ "/bin/bash", root + "/tests/integration/mariadb/peer.sh" });
        wait_ready({ &s_mariadb }, std::chrono::seconds(60));
    }
    void TearDown() override
    {
        stop(s_mariadb);
    }
};

[[maybe_unused]] testing::Environment* const s_environment = testing::AddGlobalTestEnvironment(new PeersEnvironment);

}

std::map<std::string, std::string> const& mariadb() { return s_mariadb.values; }

DataSource mariadb_tcp(std::string user, std::optional<std::string> password)
{
    return mariadb_tcp_source(mariadb(), std::move(user), std::move(password));
}

}
