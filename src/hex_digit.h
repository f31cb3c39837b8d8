// The value of one hexadecimal digit, either case, as escapes, percent-encoding, colours and
// filter values write them.
#pragma once

namespace tanvo {

// -1 for anything that is not a hex digit.
inline int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}
