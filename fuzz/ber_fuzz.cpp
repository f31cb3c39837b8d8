// LDAP reply and entry decoding over fuzz bytes: whatever a server sends, decoding either
// fails with an ordinary error or gives views that lie inside the input.
#include "runtime/net/ber.h"
#include "runtime/net/ldap_client.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo;
using namespace tanvo::runtime::ldap;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto message = decode_ldap_message(input);
    if (!message.is_error()) {
        std::string_view content = message.value().content;
        if (!content.empty() && (content.data() < input.data() || content.data() + content.size() > input.data() + size))
            std::abort();
        if (message.value().identifier == 0x64)
            (void)decode_ldap_entry(content);
        (void)parse_referrals(content);
    }
    (void)decode_ldap_entry(input);
    return 0;
}
