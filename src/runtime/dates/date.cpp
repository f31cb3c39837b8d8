// Dates from parts, values and the clock; the local zone through the C library; durations.
#include "runtime/dates/date.h"
#include "runtime/dates/date_detail.h"
#include "runtime/dates/time_helpers.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace tanvo::runtime::date {

using namespace detail;

// ==== Shared helpers ====

namespace detail {

// Builds dates and durations from text, parts, values and the clock, and converts between wall
// clock readings and UTC instants. The meaning of a DateValue's timestamp depends on its zone
// kind: Local stores the wall clock reading as seconds, while Utc and Offset store the instant.
// Code that needs one or the other goes through wall_clock_seconds or date_instant rather than
// reading the field blindly. Local offsets are found by comparing a wall reading with the instant
// that the C library's zone rules give for it. Durations total their seconds in BigInt and keep
// calendar units apart as 64-bit parts.
std::optional<int64_t> parse_i64(std::string_view text)
{
    bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    // The negative side reaches one further, so that INT64_MIN can be read.
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (char c : text) {
        if (!is_ascii_digit(c))
            return std::nullopt;
        unsigned digit = c - '0';
        // The test comes before the multiplication, which could overflow otherwise. At magnitude
        // 922337203685477580 a positive number may still take the digit 7, but 8 makes the right
        // side one smaller and is refused.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Negating as unsigned keeps a magnitude of 2^63 well defined; it becomes INT64_MIN.
    return negative ? static_cast<int64_t>(uint64_t(0) - magnitude) : static_cast<int64_t>(magnitude);
}

// A plus sign is accepted but a minus sign is not. Checking the limit after each digit keeps the
// value small enough that the next step cannot overflow 64 bits.
std::optional<uint32_t> parse_u32(std::string_view text)
{
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c))
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The index must lie inside the text. A stray, cut-off or badly continued sequence yields its
// first byte with length 1, so a caller that advances by the length still makes progress.
Utf8Char utf8_char_at(std::string_view text, size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 1 || length == 0 || at + length > text.size())
        return { lead, 1 };
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. The bytes C3 A9 give 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t code_point = lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return { lead, 1 };
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return { code_point, length };
}

// The sign counts towards the width. Blanks go before it and zeros after it, so -5 at width 4
// becomes "  -5" or "-005". A longer number is not cut.
void append_number(std::string& out, int64_t n, int width, Fill fill)
{
    // Unsigned negation also covers INT64_MIN, whose magnitude does not fit in int64_t.
    char digits[24];
    int length = 0;
    uint64_t magnitude = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    // The loop body runs at least once so that 0 prints a digit. Digits come out lowest first and
    // are written back in reverse.
    do {
        digits[length++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    int shown = length + (n < 0);
    if (fill == Fill::Blank && shown < width)
        out.append(size_t(width - shown), ' ');
    if (n < 0)
        out += '-';
    if (fill == Fill::Zero && shown < width)
        out.append(size_t(width - shown), '0');
    while (length)
        out += digits[--length];
}

// The first exact match wins. The pointer refers to the caller's arguments and must not outlive
// them.
EvaluatedArg const* named_arg(EvaluatedArgs args, std::string_view name)
{
    for (auto const& arg : args) {
        if (arg.name && *arg.name == name)
            return &arg;
    }
    return nullptr;
}

WallClock wall_clock_of(CivilDateTime const& civil)
{
    return { civil.year, civil.month, civil.day, civil.hour, civil.minute, civil.second };
}

// A field of -1 becomes a huge unsigned number in the casts, which the range check in
// date_from_parts then refuses.
Result<int64_t> wall_clock_seconds_of(WallClock const& clock)
{
    return date_from_parts(static_cast<int32_t>(clock.year), static_cast<uint32_t>(clock.month),
        static_cast<uint32_t>(clock.day), static_cast<uint64_t>(clock.hour), static_cast<uint64_t>(clock.minute),
        static_cast<uint64_t>(clock.second));
}

}

namespace {

CivilTime civil_time_of(int64_t wall_seconds) { return civil_from_seconds(wall_seconds); }

// An integer outside the 64-bit range is treated like a missing one.
std::optional<int64_t> fits_i64(std::optional<i128> n)
{
    if (!n || *n < INT64_MIN || *n > INT64_MAX)
        return std::nullopt;
    return static_cast<int64_t>(*n);
}

}

// ==== Calendar and construction ====

int64_t wall_clock_seconds(DateValue const& date)
{
    // Only an Offset date needs shifting: a Local timestamp is already a wall reading, and for UTC
    // the two are equal.
    if (date.timezone.kind == DateTimeZone::Kind::Offset)
        return saturating_add(date.timestamp, date.timezone.seconds);
    return date.timestamp;
}

int64_t timestamp_from_wall_clock(DateValue const& date, int64_t wall_seconds)
{
    // This is the inverse of wall_clock_seconds. The offset is limited to -INT64_MAX first because
    // INT64_MIN cannot be negated.
    if (date.timezone.kind == DateTimeZone::Kind::Offset)
        return saturating_add(wall_seconds, -std::max(date.timezone.seconds, -INT64_MAX));
    return wall_seconds;
}

CivilDateTime civil_parts(int64_t wall_seconds)
{
    // Floor division keeps times before 1970 right: -1 is day -1 with second 86399, which is
    // 23:59:59 on 31 December 1969. Truncation would give day 0 and a negative time.
    int64_t days = floor_div(wall_seconds, SECONDS_PER_DAY);
    int64_t second_of_day = floor_mod(wall_seconds, SECONDS_PER_DAY);
    CivilDate civil = civil_from_days(days);
    CivilDateTime parts;
    // Day 0, 1 January 1970, was a Thursday, so adding 4 numbers the weekdays from Sunday as 0.
    parts.weekday = floor_mod(days + 4, 7);
    // Beyond about 784 billion days the year no longer fits; it keeps its low 32 bits.
    parts.year = static_cast<int32_t>(static_cast<uint32_t>(civil.year));
    parts.month = static_cast<uint32_t>(civil.month);
    parts.day = static_cast<uint32_t>(civil.day);
    parts.hour = static_cast<uint32_t>(second_of_day / 3600);
    parts.minute = static_cast<uint32_t>(second_of_day % 3600 / 60);
    parts.second = static_cast<uint32_t>(second_of_day % 60);
    return parts;
}

CivilDateTime date_parts(DateValue const& date) { return civil_parts(wall_clock_seconds(date)); }

Result<int64_t> date_from_parts(int32_t year, uint32_t month, uint32_t day, uint64_t hour, uint64_t minute,
    uint64_t second)
{
    // Second 60 is accepted and runs over into the next minute, as the sum below simply adds it.
    if (second > 60 || minute > 59 || hour > 23 || month < 1 || month > 12 || day < 1 || day > 31)
        return TanvoError("invalid date parts");
    // A day past the end of its month is pulled back, so 31 February 2023 becomes the 28th.
    // timestamp_from_utc_parts refuses such a day instead.
    int clamped_day = std::min(static_cast<int>(day), days_in_month(year, static_cast<int>(month)));
    return days_from_civil(year, static_cast<int>(month), clamped_day) * SECONDS_PER_DAY
        + static_cast<int64_t>(hour * 3600 + minute * 60 + second);
}

// The day must exist in that month here, with no clamping. The result counts the fields as UTC, so
// callers can also use it to turn any wall reading into seconds.
std::optional<int64_t> timestamp_from_utc_parts(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
    uint32_t minute, uint32_t second)
{
    if (month < 1 || month > 12 || day < 1 || day > uint32_t(days_in_month(year, int(month))) || hour > 23
        || minute > 59 || second > 60)
        return std::nullopt;
    return days_from_civil(year, int(month), int(day)) * SECONDS_PER_DAY + int64_t(hour) * 3600
        + int64_t(minute) * 60 + second;
}

std::string gmt_offset_label(int64_t offset)
{
    auto parts = offset_parts(offset);
    return fmt::format("GMT{}{:02}:{:02}", parts.sign, parts.hours, parts.minutes);
}

Result<DateValue> date_value_from_parts_with_timezone(int64_t year, int64_t month, int64_t day, int64_t hour,
    int64_t minute, int64_t second, std::optional<int64_t> zone_offset, std::string_view text)
{
    // The ranges are checked before narrowing; otherwise a month of 4294967297 would wrap to 1 and
    // pass as January.
    auto in_u32 = [](int64_t n) { return n >= 0 && n <= UINT32_MAX; };
    std::optional<int64_t> wall;
    if (year >= INT32_MIN && year <= INT32_MAX && in_u32(month) && in_u32(day) && in_u32(hour) && in_u32(minute)
        && in_u32(second))
        wall = timestamp_from_utc_parts(int32_t(year), uint32_t(month), uint32_t(day), uint32_t(hour),
            uint32_t(minute), uint32_t(second));
    if (!wall)
        return TanvoError(fmt::format("invalid date `{}`", text));
    DateValue date;
    date.timestamp = *wall;
    // Without an offset the wall reading is stored as it is, with Local as its zone. An offset of
    // zero becomes plain UTC, not an Offset zone.
    if (!zone_offset) {
        date.timezone = DateTimeZone::local();
    } else if (*zone_offset == 0) {
        date.timezone = DateTimeZone::utc();
    } else {
        date.timezone = DateTimeZone::offset(*zone_offset, gmt_offset_label(*zone_offset));
        // An Offset date stores the instant: 12:00 at an offset of 3600 is kept as 11:00 UTC.
        date.timestamp = *wall - *zone_offset;
    }
    return date;
}

// A date is returned with its zone, and the format matters only for text. A bare integer is taken
// as a local wall reading, not as a UTC instant.
Result<DateValue> date_value_from_value_with_format(Value const& value, std::optional<std::string_view> format)
{
    if (value.is(ValueKind::Date))
        return value.date();
    if (value.is_text())
        return format ? parse_date_value_with_format_object(value.text(), *format) : parse_date_value_object(value.text());
    if (auto seconds = fits_i64(as_integer(value)))
        return DateValue { *seconds, DateTimeZone::local(), {} };
    return TanvoError("date requires a date-compatible value");
}

std::optional<std::string_view> date_parse_format_arg(EvaluatedArgs args)
{
    EvaluatedArg const* format = named_arg(args, "format");
    if (format && format->value.is_text())
        return std::string_view(format->value.text());
    return std::nullopt;
}

// The first unnamed argument decides the date, and of the named ones only format is then looked
// at. No arguments means now.
Result<DateValue> date_value_from_args(EvaluatedArgs args)
{
    if (args.empty())
        return current_local_date();
    for (auto const& arg : args) {
        if (!arg.name)
            return date_value_from_value_with_format(arg.value, date_parse_format_arg(args));
    }

    // Keywords only: the fields not given keep the local wall clock's reading now.
    DateValue now = TRY(current_local_date());
    WallClock clock = wall_clock_of(date_parts(now));
    struct Field {
        std::string_view first, second;
        int64_t* target;
    };
    Field const fields[] = {
        { "year", "year", &clock.year },
        { "month", "month", &clock.month },
        { "dayofmonth", "day", &clock.day },
        { "hourofday", "hour", &clock.hour },
        { "minute", "minute", &clock.minute },
        { "second", "second", &clock.second },
    };
    for (auto const& field : fields) {
        for (auto const& arg : args) {
            // The name can be dereferenced without a check because the loop above has already
            // returned if an unnamed argument was present.
            if (*arg.name != field.first && *arg.name != field.second)
                continue;
            // The first argument that names the field settles it. If its value is not a 64-bit
            // integer, the current reading stays and later duplicates are not tried.
            if (auto n = fits_i64(as_integer(arg.value)))
                *field.target = *n;
            break;
        }
    }
    // The day may be carried over from today, so date_from_parts can clamp it: only month=2 given
    // on the 31st yields the last day of February.
    return DateValue { TRY(wall_clock_seconds_of(clock)), DateTimeZone::local(), {} };
}

Result<int64_t> current_timestamp()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // A clock set before 1970 is an error, not a negative timestamp.
    if (now.tv_sec < 0)
        return TanvoError("second time provided was later than self");
    return static_cast<int64_t>(now.tv_sec);
}

u128 current_millis() { return current_micros() / 1000; }

Result<DateValue> current_local_date()
{
    int64_t now = TRY(current_timestamp());
    // The offset is added because a Local date holds the wall reading, not the instant.
    return DateValue { saturating_add(now, local_timezone_offset_seconds_at_utc(now)), DateTimeZone::local(), {} };
}

Result<DateValue> current_utc_date()
{
    return DateValue { TRY(current_timestamp()), DateTimeZone::utc(), {} };
}

// ==== Time zones ====

int64_t local_timezone_offset_seconds_for_civil(int64_t wall_seconds)
{
    // The offset is the wall reading minus its instant: wall 7200 at instant 3600 gives 3600. A
    // reading that cannot be mapped to an instant counts as offset 0.
    auto instant = timestamp_from_local(civil_time_of(wall_seconds));
    return instant ? wall_seconds - *instant : 0;
}

bool local_timezone_is_dst_for_civil(int64_t wall_seconds)
{
    auto instant = timestamp_from_local(civil_time_of(wall_seconds));
    // A reading without an instant is reported as standard time.
    if (!instant)
        return false;
    auto local = local_time(*instant);
    return local && local->daylight_saving;
}

// The local fields of the instant are read back as if they were UTC, and the difference is the
// offset. Instant 0 in a zone one hour ahead reads 01:00, which gives 3600.
int64_t local_timezone_offset_seconds_at_utc(int64_t timestamp)
{
    auto local = local_time(timestamp);
    // The year is checked before it is narrowed to 32 bits below; a failed lookup gives offset 0.
    if (!local || local->time.date.year < INT32_MIN || local->time.date.year > INT32_MAX)
        return 0;
    auto const& t = local->time;
    auto wall = timestamp_from_utc_parts(int32_t(t.date.year), uint32_t(t.date.month), uint32_t(t.date.day),
        uint32_t(t.hour), uint32_t(t.minute), uint32_t(std::max(t.second, 0)));
    return wall ? *wall - timestamp : 0;
}

std::string local_timezone_abbreviation_for_civil(int64_t wall_seconds)
{
    CivilTime civil = civil_time_of(wall_seconds);
    if (auto instant = timestamp_from_local(civil)) {
        auto local = local_time(*instant);
        if (!local)
            return "";
        if (!local->abbreviation.empty() && is_valid_utf8(local->abbreviation))
            return local->abbreviation;
    }
    auto again = timestamp_from_local(civil);
    // Reached without an instant or without a usable abbreviation. "UTC" is returned if there is
    // no instant or the offset is zero; for another offset the name stays empty rather than wrong.
    return !again || *again == wall_seconds ? "UTC" : "";
}

// TZ takes precedence over /etc/timezone, and "UTC" is the last resort when neither gives a name.
std::string local_timezone_name_long()
{
    std::optional<std::string> zone;
    {
        // getenv returns a pointer that a change of the environment can invalidate, so the value
        // is copied while the lock is held.
        std::lock_guard guard(environment_lock());
        if (char const* value = std::getenv("TZ"))
            zone = value;
    }
    std::string name;
    if (zone && is_valid_utf8(*zone) && !trim_white_space(*zone).empty()) {
        name = std::move(*zone);
    } else {
        std::ifstream file("/etc/timezone", std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.is_open() && is_valid_utf8(content))
            name = trim_white_space(content);
        if (name.empty())
            name = "UTC";
    }
    return name == "Etc/UTC" || name == "Etc/GMT" ? "UTC" : name;
}

std::string local_timezone_offset_string()
{
    auto now = current_timestamp();
    // If the clock cannot be read, the offset at instant 0 is used instead of failing.
    auto parts = offset_parts(local_timezone_offset_seconds_at_utc(now.is_error() ? 0 : now.value()));
    return fmt::format("{}{:02}{:02}", parts.sign, parts.hours, parts.minutes);
}

int64_t date_zone_offset_seconds(DateValue const& date)
{
    switch (date.timezone.kind) {
    case DateTimeZone::Kind::Utc: return 0;
    case DateTimeZone::Kind::Offset: return date.timezone.seconds;
    case DateTimeZone::Kind::Local: break;
    }
    // A Local timestamp is a wall reading, so the lookup by civil time is the right one here.
    return local_timezone_offset_seconds_for_civil(date.timestamp);
}

std::string date_timezone_name(DateValue const& date)
{
    switch (date.timezone.kind) {
    case DateTimeZone::Kind::Utc: return "UTC";
    // A label stored with the date wins over one made from the offset.
    case DateTimeZone::Kind::Offset: return date.timezone.label ? *date.timezone.label : gmt_offset_label(date.timezone.seconds);
    case DateTimeZone::Kind::Local: break;
    }
    return local_timezone_name_long();
}

// Gives how far daylight saving moves the clock at this date, as the current offset minus the
// zone's standard one. Utc and Offset dates have none.
int64_t date_dst_offset_seconds(DateValue const& date)
{
    if (date.timezone.kind != DateTimeZone::Kind::Local)
        return 0;
    int64_t wall = date.timestamp;
    if (!local_timezone_is_dst_for_civil(wall))
        return 0;
    auto offset_at = [](CivilTime const& civil) -> std::optional<int64_t> {
        auto instant = timestamp_from_local(civil);
        if (!instant)
            return std::nullopt;
        return seconds_from_civil(civil) - *instant;
    };
    int64_t current = offset_at(civil_time_of(wall)).value_or(0);
    int64_t year = civil_time_of(wall).date.year;
    // The standard offset is the one of a probe outside daylight saving; a zone in daylight saving
    // all year (all four probes) counts its smaller offset as standard.
    for (int month : { 1, 7, 4, 10 }) {
        CivilTime probe { { year, month, 1 }, 12, 0, 0 };
        auto instant = timestamp_from_local(probe);
        if (!instant)
            return 0;
        auto local = local_time(*instant);
        // The first probe in standard time settles it. With 7200 now and 3600 in January the
        // result is 3600; where January itself is in daylight saving, July is tried next.
        if (local && !local->daylight_saving)
            return current - offset_at(probe).value_or(0);
    }
    // Reached when no probe was confirmed as standard time. With equal January and July offsets, a
    // current offset equal to them gives 0.
    int64_t january = offset_at({ { year, 1, 1 }, 12, 0, 0 }).value_or(0);
    int64_t july = offset_at({ { year, 7, 1 }, 12, 0, 0 }).value_or(0);
    return current - std::min(january, july);
}

int64_t date_instant(DateValue const& date)
{
    // This is the reverse of date_gmt_to_local: the offset is taken off the wall reading. Utc and
    // Offset timestamps are instants already.
    if (date.timezone.kind == DateTimeZone::Kind::Local)
        return saturating_add(date.timestamp, -local_timezone_offset_seconds_for_civil(date.timestamp));
    return date.timestamp;
}

i128 seconds_between(DateValue const& start, DateValue const& end)
{
    // Two local dates are compared by wall reading, so a clock change between them does not count:
    // midnight to midnight is 86400 even on a day of 23 hours. Other pairs are compared as
    // instants.
    bool both_local = start.timezone.kind == DateTimeZone::Kind::Local && end.timezone.kind == DateTimeZone::Kind::Local;
    // The subtraction is done in 128 bits because two 64-bit timestamps can differ by more than 64
    // bits hold.
    if (both_local)
        return i128(end.timestamp) - start.timestamp;
    return i128(date_instant(end)) - date_instant(start);
}

DateValue date_gmt_to_local(DateValue date)
{
    // The timestamp is read as a UTC instant whatever zone the date carries, so the offset is
    // looked up by instant.
    int64_t moved = saturating_add(date.timestamp, local_timezone_offset_seconds_at_utc(date.timestamp));
    return DateValue { moved, DateTimeZone::local(), {} };
}

DateValue date_local_to_gmt(DateValue date)
{
    // The timestamp is read as a local wall reading, so the offset is looked up by civil time and
    // subtracted.
    int64_t moved = saturating_add(date.timestamp, -local_timezone_offset_seconds_for_civil(date.timestamp));
    return DateValue { moved, DateTimeZone::utc(), {} };
}

// ==== Durations ====

namespace {

TanvoError invalid_duration(std::string_view text) { return TanvoError(fmt::format("invalid duration `{}`", text)); }

// The duration form of an integer: no surrounding white space, [-][+]digits with '_' separators.
std::optional<BigInt> duration_integer(std::string_view text)
{
    // Refusing blank edges and empty text also applies to the pieces between colons, so "1: 30:00"
    // and "1::00" are invalid.
    if (text.empty() || trim_white_space(text).size() != text.size())
        return std::nullopt;
    return bigint_from_text(text);
}

// Text without a colon is a count of seconds; with colons it must have exactly three pieces for
// hours, minutes and seconds. Errors quote the text as it was given.
Result<BigInt> duration_seconds_from_text(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.find(':') == std::string_view::npos) {
        if (auto n = duration_integer(trimmed))
            return std::move(*n);
        return invalid_duration(text);
    }
    // The sign is taken off first and applied to the total, so "-1:30:00" is -5400. Left on the
    // hours it would give -3600 + 1800 = -1800.
    bool negative = trimmed.starts_with('-');
    while (trimmed.starts_with('-'))
        trimmed.remove_prefix(1);
    std::optional<BigInt> pieces[3];
    size_t count = 0;
    for (size_t start = 0;;) {
        size_t colon = trimmed.find(':', start);
        // The check comes before the write, so a fourth piece is refused instead of landing
        // outside the array.
        if (count == 3)
            return invalid_duration(text);
        // For the last piece colon is npos, and substr cuts the oversized length at the end of the
        // text.
        pieces[count] = duration_integer(trimmed.substr(start, colon - start));
        if (!pieces[count++])
            return invalid_duration(text);
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (count != 3)
        return invalid_duration(text);
    // Minutes and seconds are not held below 60: "1:90:00" is 3600 + 5400 = 9000.
    BigInt total = *pieces[0] * BigInt(3600) + *pieces[1] * BigInt(60) + *pieces[2];
    return negative ? -total : total;
}

// The units down to Seconds have a slot in DurationParts. Millis and Micros do not and go straight
// into the total as whole seconds.
enum class Unit : uint8_t { Years, Months, Weeks, Days, Hours, Minutes, Seconds, Millis, Micros };

std::optional<Unit> duration_unit(std::string_view name)
{
    struct Entry {
        std::string_view name;
        Unit unit;
    };
    static constexpr Entry UNITS[] = {
        { "year", Unit::Years }, { "years", Unit::Years },
        { "month", Unit::Months }, { "months", Unit::Months },
        { "week", Unit::Weeks }, { "weeks", Unit::Weeks },
        { "day", Unit::Days }, { "days", Unit::Days },
        { "hour", Unit::Hours }, { "hours", Unit::Hours }, { "hr", Unit::Hours }, { "hrs", Unit::Hours },
        { "minute", Unit::Minutes }, { "minutes", Unit::Minutes }, { "min", Unit::Minutes }, { "mins", Unit::Minutes },
        { "second", Unit::Seconds }, { "seconds", Unit::Seconds }, { "sec", Unit::Seconds },
        { "secs", Unit::Seconds }, { "s", Unit::Seconds },
        { "millisecond", Unit::Millis }, { "milliseconds", Unit::Millis }, { "millis", Unit::Millis },
        { "ms", Unit::Millis }, { "msec", Unit::Millis }, { "msecs", Unit::Millis },
        { "microsecond", Unit::Micros }, { "microseconds", Unit::Micros }, { "us", Unit::Micros },
        { "usec", Unit::Micros }, { "usecs", Unit::Micros },
    };
    for (auto const& entry : UNITS) {
        // The comparison is exact and the table is in lower case, so the caller lowers the name
        // first.
        if (entry.name == name)
            return entry.unit;
    }
    return std::nullopt;
}

void wrapping_add(int64_t& part, int64_t amount)
{
    // Adding as unsigned makes an overflow wrap around, where signed addition would be undefined:
    // INT64_MAX plus 1 becomes INT64_MIN.
    part = static_cast<int64_t>(static_cast<uint64_t>(part) + static_cast<uint64_t>(amount));
}

}

Result<BigInt> duration_seconds_from_value(Value const& value)
{
    if (value.is(ValueKind::Duration))
        return value.duration().seconds;
    if (value.is_text())
        return duration_seconds_from_text(value.text());
    if (auto n = as_bigint(value))
        return std::move(*n);
    return TanvoError("duration requires numeric values");
}

Result<DurationValue> duration_value_from_value(Value const& value)
{
    // A duration is handed back with its parts, which a trip through seconds alone would lose.
    if (value.is(ValueKind::Duration))
        return value.duration();
    return duration_of_seconds(TRY(duration_seconds_from_value(value)));
}

Result<DurationValue> duration_from_args(EvaluatedArgs args)
{
    DurationParts parts;
    BigInt extra;
    for (auto const& arg : args) {
        // The amount for a unit goes through the same conversion as a plain duration, so
        // hours="0:00:02" means two hours.
        BigInt seconds = TRY(duration_seconds_from_value(arg.value));
        if (!arg.name) {
            // Unnamed amounts count as seconds in a BigInt and so need no range check.
            extra = extra + seconds;
            continue;
        }
        std::string name = lower(*arg.name);
        // The range is tested before the name is looked up, so an oversized amount under an
        // unknown name reports the range.
        if (!seconds.fits_i64())
            return TanvoError(fmt::format("duration unit `{}` is out of range", name));
        int64_t amount = seconds.to_i64();
        auto unit = duration_unit(name);
        if (!unit)
            return TanvoError(fmt::format("duration unit `{}` is not supported", name));
        switch (*unit) {
        case Unit::Years: wrapping_add(parts.years, amount); break;
        case Unit::Months: wrapping_add(parts.months, amount); break;
        case Unit::Weeks: wrapping_add(parts.weeks, amount); break;
        case Unit::Days: wrapping_add(parts.days, amount); break;
        case Unit::Hours: wrapping_add(parts.hours, amount); break;
        case Unit::Minutes: wrapping_add(parts.minutes, amount); break;
        case Unit::Seconds: wrapping_add(parts.seconds, amount); break;
        // The division drops the fraction separately for each argument: 1500 adds 1, and two
        // arguments of 999 add nothing.
        case Unit::Millis: extra = extra + BigInt(amount / 1000); break;
        case Unit::Micros: extra = extra + BigInt(amount / 1000000); break;
        }
    }
    // The total is the estimate for the parts plus the extra seconds, which do not appear in the
    // parts themselves.
    return duration_with_seconds_and_parts(approximate_seconds(parts) + extra, parts);
}

Result<Value> duration_value_from_args(EvaluatedArgs args)
{
    // Two unnamed values are the start and end of a span, not two amounts to add. Three unnamed
    // values are summed as seconds by duration_from_args.
    if (args.size() == 2 && !args[0].name && !args[1].name) {
        DateValue start = TRY(date_value_from_value_with_format(args[0].value, std::nullopt));
        DateValue end = TRY(date_value_from_value_with_format(args[1].value, std::nullopt));
        // The difference must be taken before the two dates are moved into duration_between.
        i128 seconds = seconds_between(start, end);
        DurationValue between = duration_between(std::move(start), std::move(end));
        // This replaces the total with the difference from seconds_between, so both ways of
        // measuring a span agree.
        between.seconds = BigInt::from_i128(seconds);
        return Value::duration(std::move(between));
    }
    if (args.size() == 1 && !args[0].name)
        return Value::duration(TRY(duration_value_from_value(args[0].value)));
    return Value::duration(TRY(duration_from_args(args)));
}

Value duration_component(DurationValue const& duration, DurationComponent component)
{
    auto const& p = duration.parts;
    // With no parts set, years and months are derived from the duration as a whole.
    bool has_parts = !p.is_zero();
    switch (component) {
    case DurationComponent::Years:
        // Months carry into years by floor division: 0 years and 14 months give 1, while 1 year
        // and -1 month give 0. Widening first keeps the sum from overflowing.
        if (has_parts)
            return Value::small_integer(i128(p.years) + floor_div(p.months, 12));
        return Value::small_integer(months_between_duration(duration) / 12);
    case DurationComponent::Months:
        // This is the total number of months, not the rest after whole years: 1 year and 2 months
        // give 14.
        if (has_parts)
            return Value::small_integer(i128(p.years) * 12 + p.months);
        return Value::small_integer(months_between_duration(duration));
    // Weeks and days both come from the total seconds, whatever the parts say, and neither is a
    // remainder: ten days give 1 week and 10 days.
    case DurationComponent::Weeks: return Value::integer(duration.seconds / BigInt(604800));
    case DurationComponent::Days: return Value::integer(duration.seconds / BigInt(SECONDS_PER_DAY));
    }
    return Value::small_integer(0);
}

}
