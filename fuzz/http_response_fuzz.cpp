// Any bytes as the answer of an HTTP server: the split, the status, the headers and the chunk
// decoding either give a response whose parts add up or fail with an error, and never read
// past the input.
#include "runtime/transfer/http_client.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tanvo::transfer;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string raw(reinterpret_cast<char const*>(data), size);
    auto response = parse_http_response(raw);
    if (!response.is_error()) {
        auto const& r = response.value();
        if (raw.compare(0, r.header_bytes.size(), r.header_bytes) != 0)
            std::abort();
        // A decoded body is never longer than what followed the head.
        if (r.body.size() + r.header_bytes.size() + 4 > raw.size())
            std::abort();
    }
    // The decoder alone, on the whole input: its output never outgrows its input.
    std::string body = raw;
    auto decoded = decode_http_chunked_body(body);
    if (!decoded.is_error() && body.size() > raw.size())
        std::abort();
    return 0;
}
