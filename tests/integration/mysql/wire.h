// A client over one end of a socket pair, the test playing the server at the other.
#pragma once

#include "db/mysql.h"

#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace tanvo::db::test {

// Frames a payload as a MySQL packet: a three-byte length, lowest byte first, then the sequence
// number. 300 bytes give the header 2C 01 00. The length has 24 bits, so a payload must stay below
// 16 MB.
inline std::string packet(uint8_t sequence_id, std::string_view payload)
{
    std::string out;
    size_t n = payload.size();
    out.push_back(char(n & 0xFF));
    out.push_back(char((n >> 8) & 0xFF));
    out.push_back(char((n >> 16) & 0xFF));
    out.push_back(char(sequence_id));
    out += payload;
    return out;
}

inline std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back(char(b));
    return out;
}

// The length is a single byte, so the text must be at most 250 bytes: from 251 on, the protocol
// reads that byte as a marker.
inline std::string lenenc_text(std::string_view text) { return char(text.size()) + std::string(text); }

inline std::string column_definition(std::string_view name, uint8_t type, uint16_t flags = 0, uint16_t charset = 45,
    uint8_t decimals = 0)
{
    // The final 0x0c is the length, 12, of the fixed fields appended next: 2 + 4 + 1 + 2 + 1 + 2
    // bytes.
    std::string out = lenenc_text("def") + lenenc_text("shop") + lenenc_text("t") + lenenc_text("t") + lenenc_text(name)
        + lenenc_text(name) + "\x0c";
    out += bytes({ charset & 0xFF, charset >> 8, 255, 0, 0, 0, type, flags & 0xFF, flags >> 8, decimals, 0, 0 });
    return out;
}

struct Wire {
    Wire()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        server = fds[1];
        client.emplace(MySqlStream::unix_socket(fds[0]));
    }
    ~Wire()
    {
        client.reset();
        ::close(server);
    }
    // Small replies only: a socket pair holds a few hundred kilobytes.
    void send(std::string_view bytes) const
    {
        // A write may take only part of the bytes, so the rest is sent in further rounds.
        while (!bytes.empty()) {
            ssize_t n = ::write(server, bytes.data(), bytes.size());
            if (n <= 0)
                return;
            bytes.remove_prefix(size_t(n));
        }
    }
    // Closes one direction only: the client reads end of file after what was sent, while
    // received() can still read its bytes.
    void hang_up() const { ::shutdown(server, SHUT_WR); }
    // What the client has written so far.
    std::string received() const
    {
        std::string out;
        char buffer[65536];
        for (;;) {
            // Does not wait, and takes the bytes out of the socket, so a later call returns only
            // newer ones.
            ssize_t n = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.append(buffer, size_t(n));
        }
    }

    int server = -1;
    std::optional<MySqlClient> client;
};

}
