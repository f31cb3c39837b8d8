// Listening sockets of both servers: a TCP address or a local socket, non-blocking, bound and
// listening, or the operating system's error.
#pragma once

#include "error.h"

#include <string_view>

namespace tanvo::service {

// "host:port", with the host in brackets for IPv6; the first address that binds wins.
Result<int> listen_tcp(std::string_view addr);
// Created 0660; an existing file at the path is left alone, so binding over it fails.
Result<int> listen_unix(std::string_view socket_path);

}
