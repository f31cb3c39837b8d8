// The POP3 readers over fuzz bytes: single-line replies and dot-stuffed multi-line bodies. A
// body never holds its terminating line and every line of it ends in CR LF.
#include "runtime/mail/pop3.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto client = mail::PopClient::over_bytes(std::string(input));
    for (int i = 0; i < 64; ++i) {
        auto body = client.command_multiline("RETR 1");
        if (body.is_error()) {
            if (client.command_ok("NOOP").is_error())
                break;
            continue;
        }
        std::string const& text = body.value();
        if (!text.empty() && !text.ends_with("\r\n"))
            std::abort();
        if (text.starts_with(".\r\n") || text.find("\r\n.\r\n") != std::string::npos)
            std::abort();
    }
    return 0;
}
