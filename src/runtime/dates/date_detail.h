// Small text and argument helpers that the date files share; not for other families.
#pragma once

#include "runtime/dates/date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::runtime::date::detail {

constexpr int64_t SECONDS_PER_DAY = 86400;

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

inline std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lower_ascii(c);
    return out;
}

// An optional sign (a minus only when signed) and at least one digit, nothing else, in range.
std::optional<int64_t> parse_i64(std::string_view);
std::optional<uint32_t> parse_u32(std::string_view);

// The code point at `at` and the bytes it takes; a malformed byte reads as itself, one byte long.
struct Utf8Char {
    char32_t code_point;
    size_t length;
};
Utf8Char utf8_char_at(std::string_view, size_t at);

inline int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// "+" for zero and up; hours and minutes of the magnitude.
struct OffsetParts {
    char sign;
    uint64_t hours, minutes;
};
inline OffsetParts offset_parts(int64_t offset)
{
    uint64_t magnitude = offset < 0 ? uint64_t(0) - uint64_t(offset) : uint64_t(offset);
    return { offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60 };
}

enum class Fill : uint8_t { Zero, None, Blank };

// At least `width` characters: zeros after the sign, or blanks before it.
void append_number(std::string& out, int64_t n, int width, Fill fill);
// Numbers below 100.
inline void append_two_digits(std::string& out, uint64_t n)
{
    out += char('0' + n / 10 % 10);
    out += char('0' + n % 10);
}

// The first argument with that keyword, or nullptr.
EvaluatedArg const* named_arg(EvaluatedArgs, std::string_view name);

// Wall-clock fields as built-ins change them: wide enough that no step overflows before the
// final check of date_from_parts.
struct WallClock {
    int64_t year, month, day, hour, minute, second;
};
WallClock wall_clock_of(CivilDateTime const&);
// The year keeps its low 32 bits, month and day theirs; the rest goes through date_from_parts.
Result<int64_t> wall_clock_seconds_of(WallClock const&);

}
