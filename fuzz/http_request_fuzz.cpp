// Any bytes as one HTTP connection, against a root with one page and one file: the server
// answers every input with one well-formed reply whose length is what it says, or a read error.
#include "service/http_request.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tanvo;
using namespace tanvo::service;

namespace {

// Removed at exit; the page and the file never change, so every run sees the same site.
struct Site {
    std::string folder;
    std::string root;

    Site()
    {
        char pattern[] = "/tmp/tanvo-fuzz-http-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        folder = pattern;
        root = folder + "/site";
        ::mkdir(root.c_str(), 0700);
        std::ofstream(root + "/index.rorar") << "var(x = 1)\n'page ' + $x\n";
        std::ofstream(root + "/s.css") << "p { color: red }";
        // Uploads spool inside the fuzz folder, never beside other users' files.
        ::setenv("TANVO_UPLOAD_TMPDIR", (folder + "/spool").c_str(), 1);
    }
    ~Site()
    {
        std::string command = "rm -rf '" + folder + "'";
        (void)std::system(command.c_str());
    }
};

Site const& site()
{
    static Site instance;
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
