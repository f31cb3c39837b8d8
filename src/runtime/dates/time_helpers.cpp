// Calendar arithmetic, durations, local-zone conversion and the wall clock.
#include "runtime/dates/time_helpers.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <utility>

namespace tanvo::runtime {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// Works like floor_div in the header, for 128 bits. A plain division would turn a total of -1
// month into year 0, where this gives year -1 and leaves month index 11, December.
i128 floor_div_128(i128 a, i128 b)
{
    i128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool fits_i64(i128 n) { return n >= INT64_MIN && n <= INT64_MAX; }

// Every zone kind other than Offset counts as 0, so add_duration then splits the instant on the
// UTC calendar.
int64_t zone_offset(DateTimeZone const& zone)
{
    // A local-zone date moves on the UTC calendar, like a UTC date.
    return zone.kind == DateTimeZone::Kind::Offset ? zone.seconds : 0;
}

}

// ==== Proleptic Gregorian calendar ====

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table without a check.
int days_in_month(int64_t year, int month)
{
    static constexpr int LENGTHS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap_year(year) ? 29 : LENGTHS[month - 1];
}

// Counts in 400-year eras of 146097 days, with years starting in March so that the leap day
// falls at the end of each year.
int64_t days_from_civil(int64_t year, int month, int day)
{
    // January and February close the previous March-based year, so 1970-01-01 is counted in year
    // 1969.
    year -= month <= 2;
    int64_t era = floor_div(year, 400);
    int64_t year_of_era = year - era * 400;
    // Counts the days before the month, with March as 0, and then adds the day. January is month
    // 10, and (153 * 10 + 2) / 5 = 306 days come before it.
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date has era 4 and
    // day_of_era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(int64_t days)
{
    days += 719468;
    int64_t era = floor_div(days, 146097);
    int64_t day_of_era = days - era * 146097;
    // Taking out the leap days first lets a division by 365 find the year. The era's last day,
    // 146096, becomes 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * day_of_year + 2) / 153;
    int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // January and February go back to the calendar year that days_from_civil took them out of.
    return { year_of_era + era * 400 + (month <= 2), month, day };
}

CivilTime civil_from_seconds(int64_t seconds)
{
    // Flooring keeps the time of day positive before 1970: -1 becomes day -1 and second 86399,
    // which is 1969-12-31 23:59:59.
    int64_t second_of_day = floor_mod(seconds, SECONDS_PER_DAY);
    return {
        civil_from_days(floor_div(seconds, SECONDS_PER_DAY)),
        static_cast<int>(second_of_day / 3600),
        static_cast<int>(second_of_day / 60 % 60),
        static_cast<int>(second_of_day % 60),
    };
}

// The fields are summed without range checks, so a second of 60 lands on the first second of the
// next minute.
int64_t seconds_from_civil(CivilTime const& time)
{
    return days_from_civil(time.date.year, time.date.month, time.date.day) * SECONDS_PER_DAY
        + time.hour * 3600 + time.minute * 60 + time.second;
}

// ==== The machine's local zone ====

std::optional<LocalTime> local_time(int64_t timestamp)
{
    time_t instant = static_cast<time_t>(timestamp);
    struct tm parts {};
    LocalTime result;
    {
        // The lock covers tzset, the conversion and the copy of the abbreviation, because all
        // three depend on the process-wide zone state.
        std::lock_guard guard(environment_lock());
        // localtime_r reads TZ only once unless told again; a script may have changed it.
        tzset();
        if (!localtime_r(&instant, &parts))
            return std::nullopt;
        // tm_zone points into the C library's zone data, which the next tzset may free.
        result.abbreviation = parts.tm_zone ? parts.tm_zone : "";
    }
    // tm_year counts from 1900 and tm_mon from 0. The year is widened before the addition, so a
    // tm_year near INT_MAX cannot overflow.
    result.time = { { int64_t(parts.tm_year) + 1900, parts.tm_mon + 1, parts.tm_mday },
        parts.tm_hour, parts.tm_min, parts.tm_sec };
    result.utc_offset = parts.tm_gmtoff;
    // A negative tm_isdst means that the C library does not know, and is reported as no daylight
    // saving.
    result.daylight_saving = parts.tm_isdst > 0;
    return result;
}

int64_t local_utc_offset(int64_t timestamp)
{
    // An instant that local_time cannot represent yields 0, which a caller cannot tell from a zone
    // at UTC.
    auto local = local_time(timestamp);
    return local ? local->utc_offset : 0;
}

std::optional<int64_t> timestamp_from_local(CivilTime const& time)
{
    // tm_year is an int counted from 1900, so the range is tested on the 64-bit value before it is
    // narrowed.
    int64_t year = time.date.year - 1900;
    if (year < INT_MIN || year > INT_MAX)
        return std::nullopt;
    struct tm parts {};
    parts.tm_year = static_cast<int>(year);
    parts.tm_mon = time.date.month - 1;
    parts.tm_mday = time.date.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    // A negative value asks mktime to work out for itself whether daylight saving applies.
    parts.tm_isdst = -1;
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC; an untouched
    // weekday tells them apart.
    parts.tm_wday = -1;
    time_t instant;
    {
        // mktime reads TZ as tzset does, so it needs the same lock as local_time.
        std::lock_guard guard(environment_lock());
        instant = mktime(&parts);
    }
    // In UTC, 1969-12-31 23:59:59 also gives -1, but mktime has then set tm_wday to 3, so it is
    // returned as a real instant.
    if (instant == -1 && parts.tm_wday == -1)
        return std::nullopt;
    return static_cast<int64_t>(instant);
}

// ==== Dates and durations ====

DateValue with_timestamp(DateValue const& date, int64_t timestamp)
{
    DateValue result = date;
    result.timestamp = timestamp;
    return result;
}

DateValue with_timezone(DateValue const& date, DateTimeZone zone)
{
    DateValue result = date;
    result.timezone = std::move(zone);
    return result;
}

// The factor scales the whole duration, so -1 subtracts it. Years and months move first on the
// calendar, then the fixed-length parts and the residual seconds are added.
std::optional<DateValue> add_duration(DateValue const& date, DurationValue const& duration, int64_t factor)
{
    auto const& parts = duration.parts;
    if (parts.is_zero()) {
        // No calendar step: the seconds move the instant directly, whatever its year.
        int64_t moved;
        if (!duration.seconds.fits_i64() || __builtin_mul_overflow(duration.seconds.to_i64(), factor, &moved)
            || __builtin_add_overflow(date.timestamp, moved, &moved))
            return std::nullopt;
        return with_timestamp(date, moved);
    }

    // The calendar step works on the zone's own wall clock, so the offset is added here and taken
    // off again in the last sum.
    int64_t offset = zone_offset(date.timezone);
    int64_t local;
    if (__builtin_add_overflow(date.timestamp, offset, &local))
        return std::nullopt;
    int64_t second_of_day = floor_mod(local, SECONDS_PER_DAY);
    CivilDate civil = civil_from_days(floor_div(local, SECONDS_PER_DAY));

    // The residual is what the total holds beyond its parts. One month with 2628010 seconds leaves
    // 10, and the month itself moves by the calendar, not by 2628000 seconds.
    BigInt residual_seconds = duration.seconds - approximate_seconds(duration.parts);
    int64_t residual;
    if (!residual_seconds.fits_i64() || __builtin_mul_overflow(residual_seconds.to_i64(), factor, &residual))
        return std::nullopt;

    // Products of two 64-bit numbers always fit in 128 bits.
    i128 year = i128(civil.year) + i128(parts.years) * factor;
    // Months count from 0 here. 2024-01-31 plus one month gives 24288 + 0 + 1 = 24289, which is
    // year 2024 and month index 1; the day then clamps to 29.
    i128 total_months = year * 12 + (civil.month - 1) + i128(parts.months) * factor;
    i128 target_year = floor_div_128(total_months, 12);
    // This bound also keeps the narrowing casts and the later multiplication of days by 86400
    // within 64 bits.
    if (target_year < INT32_MIN || target_year > INT32_MAX)
        return std::nullopt;
    int target_month = static_cast<int>(total_months - target_year * 12) + 1;
    // The factor is applied before the clamp, so January 31 plus two times one month is March 31,
    // with no stop at the end of February.
    int target_day = std::min(civil.day, days_in_month(static_cast<int64_t>(target_year), target_month));

    i128 linear = i128(parts.weeks) * 604800 + i128(parts.days) * SECONDS_PER_DAY + i128(parts.hours) * 3600
        + i128(parts.minutes) * 60 + parts.seconds;
    // The unscaled sum is tested first, because only a 64-bit value times the factor is sure to
    // fit in 128 bits.
    if (!fits_i64(linear) || !fits_i64(linear * factor))
        return std::nullopt;

    int64_t moved = days_from_civil(static_cast<int64_t>(target_year), target_month, target_day) * SECONDS_PER_DAY
        + second_of_day;
    // Each sum is checked by itself, so an overflow midway gives nothing even if a later term
    // would have brought the result back into range.
    if (__builtin_add_overflow(moved, static_cast<int64_t>(linear * factor), &moved)
        || __builtin_add_overflow(moved, residual, &moved)
        || __builtin_sub_overflow(moved, offset, &moved))
        return std::nullopt;
    return with_timestamp(date, moved);
}

// A year counts as 365 days and a month as a twelfth of that, 2628000 seconds, so twelve months
// equal one year exactly.
BigInt approximate_seconds(DurationParts const& parts)
{
    // Each product is below 2^89 and the sum of seven below 2^92: 128 bits hold it exactly.
    i128 total = i128(parts.years) * 31536000 + i128(parts.months) * 2628000 + i128(parts.weeks) * 604800
        + i128(parts.days) * SECONDS_PER_DAY + i128(parts.hours) * 3600 + i128(parts.minutes) * 60
        + parts.seconds;
    return BigInt::from_i128(total);
}

DurationValue duration_of_seconds(BigInt seconds)
{
    DurationValue result;
    result.seconds = std::move(seconds);
    return result;
}

// The seconds are the full total, parts included. They are not compared with the parts;
// add_duration treats a difference as residual.
DurationValue duration_with_seconds_and_parts(BigInt seconds, DurationParts parts)
{
    DurationValue result;
    result.seconds = std::move(seconds);
    result.parts = parts;
    return result;
}

DurationValue duration_between(DateValue start, DateValue end)
{
    DurationValue result;
    // The subtraction is done in BigInt because two 64-bit timestamps can lie further apart than
    // 64 bits hold. It must come before the dates are moved away.
    result.seconds = BigInt(end.timestamp) - BigInt(start.timestamp);
    result.start = std::move(start);
    result.end = std::move(end);
    return result;
}

DurationValue negated(DurationValue duration)
{
    duration.seconds = -duration.seconds;
    auto& p = duration.parts;
    int64_t* fields[] = { &p.years, &p.months, &p.weeks, &p.days, &p.hours, &p.minutes, &p.seconds };
    bool negatable = true;
    // INT64_MIN has no positive counterpart. All fields are tested before one is changed, so the
    // parts are never left half negated.
    for (int64_t* field : fields)
        negatable = negatable && *field != INT64_MIN;
    if (negatable) {
        for (int64_t* field : fields)
            *field = -*field;
    } else {
        // The parts are dropped but the negated total stays, so the duration then moves a date by
        // seconds alone.
        p = {};
    }
    std::swap(duration.start, duration.end);
    return duration;
}

DurationValue plus(DurationValue const& left, DurationValue const& right)
{
    DurationValue result;
    result.seconds = left.seconds + right.seconds;
    auto const& a = left.parts;
    auto const& b = right.parts;
    auto& p = result.parts;
    bool overflow = __builtin_add_overflow(a.years, b.years, &p.years);
    overflow |= __builtin_add_overflow(a.months, b.months, &p.months);
    overflow |= __builtin_add_overflow(a.weeks, b.weeks, &p.weeks);
    overflow |= __builtin_add_overflow(a.days, b.days, &p.days);
    overflow |= __builtin_add_overflow(a.hours, b.hours, &p.hours);
    overflow |= __builtin_add_overflow(a.minutes, b.minutes, &p.minutes);
    overflow |= __builtin_add_overflow(a.seconds, b.seconds, &p.seconds);
    // One overflowing field clears all the parts, since a partial set would disagree with the
    // total, which BigInt still holds exactly.
    if (overflow)
        p = {};
    result.start = left.start;
    result.end = right.end ? right.end : left.end;
    return result;
}

// The parts stay as they are, so add_duration sees the added seconds as residual.
DurationValue plus_seconds(DurationValue duration, BigInt const& seconds)
{
    duration.seconds = duration.seconds + seconds;
    return duration;
}

int64_t months_between_duration(DurationValue const& duration)
{
    if (duration.start && duration.end) {
        // Zones play no part: both dates are read on the UTC calendar.
        int64_t start_timestamp = duration.start->timestamp;
        int64_t end_timestamp = duration.end->timestamp;
        CivilDate start = civil_from_days(floor_div(start_timestamp, SECONDS_PER_DAY));
        CivilDate end = civil_from_days(floor_div(end_timestamp, SECONDS_PER_DAY));
        int64_t months = 12 * (end.year - start.year) + (end.month - start.month);
        // A month counts once its day is reached: January 31 to February 28 is 0. Backwards, March
        // 15 to January 20 goes from -2 to -1. The time of day is not compared.
        if (end_timestamp >= start_timestamp && end.day < start.day)
            --months;
        else if (end_timestamp < start_timestamp && end.day > start.day)
            ++months;
        return months;
    }
    if (!duration.seconds.fits_i64())
        return 0;
    // Without both dates the count uses the month length of approximate_seconds and truncates
    // toward zero.
    return duration.seconds.to_i64() / 2628000;
}

// ==== The wall clock ====

u128 current_micros()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0)
        return 0;
    return u128(now.tv_sec) * 1000000 + u128(now.tv_nsec / 1000);
}

}
