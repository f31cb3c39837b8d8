// A peer process of the integration tests: it prints `key=value` (or `key value`) lines, then
// "ready", and stops when its standard input closes, so even a test program that dies leaves
// nothing running.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tanvo::test_peers {

struct Peer {
    pid_t pid = -1;
    int input = -1;   // closing it tells the peer to stop
    int output = -1;
    std::string pending;
    std::map<std::string, std::string> values;
    bool ready = false;
};

Peer spawn(std::vector<std::string> const& argv);
// Reads what the peers print until all are ready, within the bound.
void wait_ready(std::vector<Peer*> const& peers, std::chrono::seconds bound);
void stop(Peer& peer);
uint16_t port_of(std::map<std::string, std::string> const& values, std::string const& key);
// The whole file (a peer's log, key or certificate); empty when it cannot be read.
std::string read_file(std::string const& path);

}
