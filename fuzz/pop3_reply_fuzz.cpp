// The POP3 readers over fuzz bytes: single-line replies and dot-stuffed multi-line bodies. Every
// line of a body ends in CR LF, and the body sent again dot-stuffed reads back the same.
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
        std::string again = "+OK\r\n";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n", at) + 2;
            if (text[at] == '.')
                again += '.';
            again.append(text, at, end - at);
            at = end;
        }
        again += ".\r\n";
        auto reread = mail::PopClient::over_bytes(std::move(again)).command_multiline("RETR 1");
        if (reread.is_error() || reread.value() != text)
            std::abort();
    }
    return 0;
}
