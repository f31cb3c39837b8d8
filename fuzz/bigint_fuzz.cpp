// Digit strings as number literals bring them: parse in every base and print back.
#include "bigint.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// What a valid parse must print back: the digits in lower case without leading zeros.
std::string canonical(std::string_view digits)
{
    size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos)
        return "0";
    std::string text;
    for (char c : digits.substr(first))
        text += lower(c);
    return text;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    int base = 2 + data[0] % 35;
    std::string_view digits(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto number = tanvo::BigInt::parse(digits, base);
    if (!number)
        return 0;
    if (number->to_string(base) != canonical(digits))
        std::abort();
    if (number->fits_i64() && tanvo::BigInt(number->to_i64()) != *number)
        std::abort();
    return 0;
}
