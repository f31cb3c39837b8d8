// Any bytes as one HTTP connection, against a root with one page and one file: the server
// answers every input with one well-formed reply whose length is what it says, or a read error.
#include "service/http_request.h"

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
    static fuzz_site::PageSite instance("http",
        { { "index.rorar", "var(x = 1)\n'page ' + $x\n" }, { "s.css", "p { color: red }" } });
    return instance;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    MemoryByteReader connection(bytes);
    auto reply = handle_request(connection, site().root, PeerInfo { "127.0.0.1", "40000", false, false });
    if (reply.is_error())
        return 0;
    std::string_view text = reply.value();
    if (!text.starts_with("HTTP/1.1 "))
        std::abort();
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        std::abort();
    std::string_view head = text.substr(0, end + 2);
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos)
        std::abort();
    uint64_t length = std::strtoull(head.data() + at + 18, nullptr, 10);
    if (length != text.size() - end - 4)
        std::abort();
    return 0;
}
