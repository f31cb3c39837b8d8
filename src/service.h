// The entries of the HTTP server and the FastCGI responder that the server commands start.
#pragma once

#include "error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tanvo {

struct FastCgiServiceConfig {
    std::string docroot;
    uint64_t max_children = 4;           // connections served at once, at least 1
    uint64_t max_requests = 0;           // per kept-open connection; 0 means no limit
    uint64_t worker_stack_bytes = 16777216;
    bool multiplex = true;
};

// Each serves until the process ends; they return only with the error that stopped them.
Result<void> serve_tcp(std::string_view addr, std::string_view docroot);
Result<void> serve_unix(std::string_view socket_path, std::string_view docroot);
Result<void> serve_fastcgi_tcp_with_config(std::string_view addr, FastCgiServiceConfig const&);
Result<void> serve_fastcgi_unix_with_config(std::string_view socket_path, FastCgiServiceConfig const&);

}
