// Any bytes as one FastCGI connection against a root with one page: whatever comes in, the
// connection ends, and what it wrote is whole version-1 records padded to 8 bytes, each
// END_REQUEST with its 8-byte body.
#include "service/fastcgi_connection.h"

#include "page_site.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::service;

namespace {

fuzz_site::PageSite const& site()
{
    static fuzz_site::PageSite instance("fastcgi", { { "index.rorar", "var(x = 1)\n'page ' + $x\n" } });
    return instance;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FastCgiOptions options;
    options.docroot = site().root;
    options.max_children = 2;
    options.max_requests = data && size ? data[0] % 4 : 0;
    options.multiplex = size % 2 == 0;
    MemoryFastCgiStream stream(std::string_view(reinterpret_cast<char const*>(data), size));
    (void)handle_fastcgi_connection_with_config(stream, options, nullptr);
    std::string_view out = stream.output();
    while (!out.empty()) {
        if (out.size() < FASTCGI_HEADER_BYTES)
            std::abort();
        auto header = parse_fastcgi_header(out);
        size_t whole = FASTCGI_HEADER_BYTES + header.content_length + header.padding_length;
        if (header.version != 1 || whole % 8 != 0 || header.padding_length >= 8 || whole > out.size())
            std::abort();
        if (header.type == uint8_t(FastCgiType::EndRequest) && header.content_length != 8)
            std::abort();
        out.remove_prefix(whole);
    }
    return 0;
}
