// Starts MariaDB (peer.sh) and the fake server (fake_mysql.py) once for the test program.
// Each prints its settings and "ready", and stops when its standard input closes, so even a
// test program that dies leaves nothing running.
#include "peers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace tanvo::db::test {

namespace {

struct Peer {
    pid_t pid = -1;
    int input = -1;   // closing it tells the peer to stop
    int output = -1;
    std::string pending;
    std::map<std::string, std::string> values;
    bool ready = false;
};

Peer spawn(std::vector<std::string> const& argv)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Peer peer;
    int rc = posix_spawn(&peer.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    peer.input = in[1];
    peer.output = out[0];
    return peer;
}

// Reads what the peers print until both are ready, within the bound.
void wait_ready(std::vector<Peer*> const& peers, std::chrono::seconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Peer*> waiting;
        for (auto* peer : peers)
            if (!peer->ready) {
                fds.push_back({ peer->output, POLLIN, 0 });
                waiting.push_back(peer);
            }
        if (fds.empty())
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("a test peer did not become ready in time");
        int n = poll(fds.data(), fds.size(), int(left.count()));
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
                throw std::runtime_error("a test peer ended before it was ready");
            auto* peer = waiting[i];
            peer->pending.append(buffer, size_t(got));
            size_t end;
            while ((end = peer->pending.find('\n')) != std::string::npos) {
                std::string line = peer->pending.substr(0, end);
                peer->pending.erase(0, end + 1);
                if (line == "ready") {
                    peer->ready = true;
                } else if (auto eq = line.find('='); eq != std::string::npos) {
                    peer->values[line.substr(0, eq)] = line.substr(eq + 1);
                } else if (auto blank = line.find(' '); blank != std::string::npos) {
                    peer->values[line.substr(0, blank)] = line.substr(blank + 1);
                }
            }
        }
    }
}

void stop(Peer& peer)
{
    if (peer.pid < 0)
        return;
    close(peer.input);
    close(peer.output);
    // Bounded: the peer stops its server first, which may take a few seconds.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(peer.pid, nullptr, WNOHANG) == peer.pid) {
            peer.pid = -1;
            return;
        }
        usleep(50'000);
    }
    kill(peer.pid, SIGTERM);
    waitpid(peer.pid, nullptr, 0);
    peer.pid = -1;
}

Peer s_mariadb;
Peer s_fake;

class PeersEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        std::string root = TANVO_SOURCE_DIR;
        s_mariadb = spawn({ "/bin/bash", root + "/tests/integration/mariadb/peer.sh" });
        s_fake = spawn({ "/usr/bin/python3", root + "/tests/integration/mysql/fake_mysql.py" });
        wait_ready({ &s_mariadb, &s_fake }, std::chrono::seconds(60));
    }
    void TearDown() override
    {
        stop(s_fake);
        stop(s_mariadb);
    }
};

[[maybe_unused]] testing::Environment* const s_environment = testing::AddGlobalTestEnvironment(new PeersEnvironment);

uint16_t port_of(std::map<std::string, std::string> const& values, std::string const& key)
{
    auto it = values.find(key);
    if (it == values.end())
        throw std::runtime_error("no port for " + key);
    return uint16_t(std::stoi(it->second));
}

}

std::map<std::string, std::string> const& mariadb() { return s_mariadb.values; }
std::map<std::string, std::string> const& fake() { return s_fake.values; }

std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

DataSource mariadb_tcp(std::string user, std::optional<std::string> password)
{
    DataSource source;
    source.name = "mariadb";
    source.target = ConnectionTarget::tcp("127.0.0.1", port_of(mariadb(), "port"));
    source.username = std::move(user);
    source.password = std::move(password);
    source.options.default_schema = "tanvo_test";
    source.options.read_timeout_ms = 20'000;
    source.options.write_timeout_ms = 20'000;
    return source;
}

DataSource mariadb_socket(std::string user, std::optional<std::string> password)
{
    DataSource source = mariadb_tcp(std::move(user), std::move(password));
    source.target = ConnectionTarget::unix_socket(mariadb().at("socket"));
    return source;
}

DataSource fake_source(std::string const& scenario, std::optional<std::string> password)
{
    DataSource source;
    source.name = "fake";
    source.target = ConnectionTarget::tcp("127.0.0.1", port_of(fake(), scenario));
    source.username = "tanvo";
    source.password = std::move(password);
    source.options.read_timeout_ms = 10'000;
    source.options.write_timeout_ms = 10'000;
    return source;
}

}
