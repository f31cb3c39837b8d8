// The request body as the form readers take it, whichever server received it.
#pragma once

#include "error.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tanvo::service {

// The HTTP body reader and FastCGI's STDIN buffer implement it; readers never ask for more than
// they can hold, so an implementation need not bound a read itself.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Fills the front of `buffer`; 0 only at the end of the body.
    virtual Result<size_t> read(std::span<char> buffer) = 0;
};

// A body already in memory, such as FastCGI's STDIN stream.
class MemoryByteReader final : public ByteReader {
public:
    explicit MemoryByteReader(std::string_view bytes) : m_rest(bytes) {}
    Result<size_t> read(std::span<char> buffer) override;

private:
    std::string_view m_rest;
};

// The whole rest of the body, read in bounded pieces.
Result<std::string> read_all(ByteReader&);

}
