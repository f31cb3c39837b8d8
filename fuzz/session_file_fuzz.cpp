// What a client or a damaged session folder can hand the session loader: session file text, a
// cookie value, bare JSON. The first byte picks which. At worst an empty session comes out, and
// whatever is accepted writes back to text that reads back to the same.
#include "runtime/json/json.h"
#include "service/session_store.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::service;

namespace {

void check_file_text(std::string_view text)
{
    auto content = parse_session_file_text(text);
    if (!content)
        return;
    auto written = session_file_text(content->values, content->expires_at);
    // Values read from at most 1 MiB may still write back larger (escapes are longer than bytes).
    if (written.is_error())
        return;
    auto again = parse_session_file_text(written.value());
    if (!again || again->expires_at != content->expires_at)
        std::abort();
    auto rewritten = session_file_text(again->values, again->expires_at);
    if (rewritten.is_error() || rewritten.value() != written.value())
        std::abort();
}

void check_cookie(std::string_view text)
{
    auto id = decode_session_cookie(text);
    if (!id)
        return;
    auto signed_id = session_cookie_value(*id);
    if (signed_id.is_error() || signed_id.value() != text)
        std::abort();
}

void check_json(std::string_view text)
{
    auto value = json::decode_value(text);
    if (value.is_error())
        return;
    auto written = json::encode_value(value.value());
    if (written.is_error())
        std::abort();
    auto again = json::decode_value(written.value());
    if (again.is_error())
        std::abort();
    auto rewritten = json::encode_value(again.value());
    if (rewritten.is_error() || rewritten.value() != written.value())
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: check_file_text(text); break;
    case 1: check_cookie(text); break;
    default: check_json(text); break;
    }
    return 0;
}
