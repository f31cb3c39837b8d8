// The request text parsers over any bytes: none fails, and everything they give is UTF-8.
#include "runtime/web/context.h"
#include "service/form_body.h"
#include "service/request_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo;
using namespace tanvo::service;

namespace {

void check(std::string_view text)
{
    if (!is_valid_utf8(text))
        std::abort();
}

void check(TextMap const& map)
{
    for (auto const& [name, value] : map) {
        check(name);
        check(value);
    }
}

// A value must be a string before its text is checked, so any other kind aborts.
void check(ValueMap const& map)
{
    for (auto const& [name, value] : map) {
        check(name);
        if (!value.is(ValueKind::String))
            std::abort();
        check(value.text());
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto target = split_target(text);
    check(target.path);
    check(target.query);
    check(percent_decode(text));
    check(form_decode(text));
    check(parse_query(text));
    check(parse_cookies(text));
    TextMap headers = parse_headers(text);
    check(headers);
    // Names must hold no ASCII capitals, so "Host" has to arrive as "host". This loop has to run
    // before headers is moved into the request below.
    for (auto const& [name, value] : headers) {
        for (char c : name) {
            if (c >= 'A' && c <= 'Z')
                std::abort();
        }
    }

    // The same input now serves as both the request target and the header block of one request.
    // The fields are checked only after both steps, so text that either one stores there must be
    // UTF-8 too.
    RequestContext request;
    apply_request_target(request, text);
    apply_request_headers(request, std::move(headers));
    check(request.path);
    check(request.query_string);
    check(request.query_params);
    check(request.cookies);
    return 0;
}
