// FTP listing lines and FTP URLs. The first byte picks the reader; a line that parses must
// give a name inside the line, and a URL that parses a path that begins with "/" and a host.
#include "runtime/transfer/ftp.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo;
using namespace tanvo::transfer;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<char const*>(data) + 1, size - 1);
    if (data[0] & 1) {
        auto location = FtpLocation::parse(input);
        if (location.is_error())
            return 0;
        if (location.value().path.empty() || location.value().path[0] != '/' || location.value().host.empty())
            std::abort();
        (void)check_ftp_command_text(location.value());
        return 0;
    }
    // A fixed clock: the year of a time-of-day line depends on it.
    auto entry = parse_ftp_listing_line(input, 1718452800);
    if (entry && (entry->name.empty() || entry->name.size() > input.size() || entry->modified < 0))
        std::abort();
    Value value = ftp_listing_line_value(input);
    if (!value.is(ValueKind::Map) || !value.map_entries().contains("filetype"))
        std::abort();
    (void)percent_decode(input);
    return 0;
}
