// A port or a 16-bit code written in decimal, as URLs, CGI variables and DNS query names carry
// them: digits only, an optional leading "+", nothing above 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo {

inline std::optional<uint16_t> parse_decimal_u16(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return uint16_t(value);
}

}
