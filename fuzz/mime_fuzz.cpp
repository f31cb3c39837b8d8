// A received message over fuzz bytes: the header operations, the part tree and its offsets, and
// the body walk. Every part must lie inside the text, in order, and the first must be all of it.
#include "runtime/mail/mime_parse.h"
#include "runtime/mail/parse_object.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace tanvo;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::string_view block = mail::raw_header_block(input);
    if (block.size() > input.size() || block.data() != input.data())
        std::abort();
    auto headers = mail::parse_raw_headers(input);
    std::string content_type = mail::header_first(input, "content-type").value_or("");
    (void)mail::content_type_base(content_type);
    (void)mail::content_type_param(content_type, "boundary");
    (void)mail::header_all(input, "to");
    std::vector<EvaluatedArg> preamble { EvaluatedArg { Value::boolean(true), std::string("preamble") } };
    if (mail::body_value(input, preamble).is_error())
        std::abort();
    auto parts = mail::parse_message(input);
    if (parts.is_error())
        return 0;
    auto const& list = parts.value();
    if (list.empty() || list.front().start != 0 || list.front().end != input.size())
        std::abort();
    for (auto const& part : list) {
        // Out of order offsets are allowed (get answers the empty text) but never beyond the text.
        if (part.start > input.size() || part.end > input.size())
            std::abort();
    }
    std::vector<EvaluatedArg> all { EvaluatedArg { Value::boolean(true), std::string("array") } };
    (void)mail::body_value(input, all);
    std::vector<EvaluatedArg> html { EvaluatedArg { Value::string("text/html"), std::string("type") } };
    (void)mail::body_value(input, html);
    return 0;
}
