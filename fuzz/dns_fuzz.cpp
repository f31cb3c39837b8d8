// The DNS message parser and the three views scripts see, over fuzz bytes. A message that
// parses must give the same answers through the object as through the views from bytes.
#include "runtime/net/dns_lookup.h"
#include "runtime/net/dns_message.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::runtime::dns;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto parsed = dns_parse_message(input);
    std::string text = dns_format_message(input);
    Value answers = dns_answer_values(input);
    std::string dump = dns_bit_format(input);
    if (!text.starts_with("Length: " + std::to_string(size)) || dump.size() < 46)
        std::abort();
    if (parsed.is_error() && (!answers.array_items().empty() || !text.ends_with("Invalid DNS message")))
        std::abort();
    Value object = dns_response_object(std::string(input));
    auto format = call_dns_response_object_member(object, "format");
    if (!format || format->is_error() || render(format->value()) != text)
        std::abort();
    return 0;
}
