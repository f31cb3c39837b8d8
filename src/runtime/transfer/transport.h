// The byte stream under one HTTP exchange: a TCP connection, with TLS over it for https.
#pragma once

#include "error.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace tanvo::transfer {

struct CurlRequestOptions;
struct ParsedUrl;

class Transport {
public:
    // Connects to the URL's host and port, sets the time limits and, for https, shakes hands.
    static Result<Transport> open(ParsedUrl const& url, CurlRequestOptions const& options);

    Transport(Transport&&) noexcept;
    Transport& operator=(Transport&&) noexcept;
    ~Transport();

    Result<void> write_all(std::string_view data);
    // What the peer sent next, at most size bytes; 0 at the end of the stream.
    Result<size_t> read(char* buffer, size_t size);

    struct Impl;

private:
    explicit Transport(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
