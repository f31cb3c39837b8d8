/*
 * Runs helper programs over a pair of pipes, one to standard input and one from standard output. A
 * peer is spawned, then polled until it has printed "ready", with the settings printed on the way
 * kept in its map for port_of to look up. Stopping it means closing its input and reaping the
 * process. The Peer struct carries the process id, pipe ends and unfinished text between these
 * calls.
 */
#include "peer_process.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tanvo::test_peers {

Peer spawn(std::vector<std::string> const& argv)
{
    int in[2], out[2];
    // Close-on-exec keeps these ends out of peers spawned later. A copy of the input's write end
    // held by another peer would keep this one from seeing end of file in stop(). The dup2 copies
    // on 0 and 1 do stay open.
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
    // With the parent's copy of the write end closed, reading the output reaches end of file once
    // the peer has exited.
    close(in[0]);
    close(out[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    peer.input = in[1];
    peer.output = out[0];
    return peer;
}

void wait_ready(std::vector<Peer*> const& peers, std::chrono::seconds bound)
{
    // One deadline covers all peers together, and each round polls only for the time left.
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
        // After an interrupted poll the revents are still zero, so the loop below skips every peer
        // and the next round polls again.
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
            // A read can end in mid-line: "port=80" stays in pending until "81\n" arrives, then
            // gives port → 8081.
            while ((end = peer->pending.find('\n')) != std::string::npos) {
                std::string line = peer->pending.substr(0, end);
                peer->pending.erase(0, end + 1);
                if (line == "ready") {
                    peer->ready = true;
                } else if (auto eq = line.find('='); eq != std::string::npos) {
                    // The first '=' splits the line even if a blank comes earlier; the value keeps
                    // any further '='.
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
    // The pid is -1 before a start and after a stop, so a second call does nothing.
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
    // Reached after 300 polls 50 ms apart, about 15 seconds.
    kill(peer.pid, SIGTERM);
    waitpid(peer.pid, nullptr, 0);
    peer.pid = -1;
}

// A key the peer never printed throws with its name, so a test does not go on with port 0.
uint16_t port_of(std::map<std::string, std::string> const& values, std::string const& key)
{
    auto it = values.find(key);
    if (it == values.end())
        throw std::runtime_error("no port for " + key);
    return uint16_t(std::stoi(it->second));
}

std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}
