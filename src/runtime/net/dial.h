// Outgoing TCP connections for every client of the runtime (socket objects, HTTP, mail).
#pragma once

#include "runtime/net/socket_table.h"

#include <cstdint>
#include <string>
#include <variant>

namespace tanvo::net {

enum class DialStep : uint8_t {
    Lookup,     // the resolver failed; text is its message
    NoAddress,  // the resolver answered no address
    Connect,    // no address connected; text is the last failure's
};
struct DialFailure {
    DialStep step;
    std::string text;
};

struct DialOptions {
    // One deadline for every attempt together; 0 lets each attempt wait as the system does.
    uint64_t timeout_ms = 0;
    bool first_address_only = false;
};

// A connected, blocking stream with TCP no-delay on; the resolver's addresses are tried in order.
std::variant<Fd, DialFailure> dial_tcp(std::string const& host, uint16_t port, DialOptions const& options);

}
