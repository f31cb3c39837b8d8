// The LDAP search filter encoder over fuzz text. What it accepts must be one well-formed BER
// element whose constructed children read back to their ends.
#include "runtime/net/ber.h"
#include "runtime/net/ldap_filter.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime::ldap;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    FilterParser parser(input);
    auto encoded = parser.parse_filter();
    if (encoded.is_error())
        return 0;
    if (parser.position() > size)
        std::abort();
    std::vector<std::string_view> pending { encoded.value() };
    while (!pending.empty()) {
        std::string_view octets = pending.back();
        pending.pop_back();
        BerReader reader(octets);
        while (!reader.at_end()) {
            auto element = reader.read_tlv();
            if (element.is_error())
                std::abort();
            if (element.value().identifier & 0x20)
                pending.push_back(element.value().content);
        }
    }
    return 0;
}
