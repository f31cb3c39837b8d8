// Calendar arithmetic, durations, local-zone conversion and the wall clock.
#pragma once

#include "runtime/env_lock.h"
#include "value.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tanvo::runtime {

using tanvo::environment_lock;

// ==== Proleptic Gregorian calendar ====

struct CivilDate {
    int64_t year = 1970;
    int month = 1;   // 1 to 12
    int day = 1;     // 1 to the month's length
    bool operator==(CivilDate const&) const = default;
};

struct CivilTime {
    CivilDate date;
    int hour = 0, minute = 0, second = 0;
    bool operator==(CivilTime const&) const = default;
};

// Rounds toward negative infinity, so instants before 1970 fall on the earlier day.
inline int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// From the remainder, not a - floor_div(a, b) * b: that product overflows near INT64_MIN.
inline int64_t floor_mod(int64_t a, int64_t b)
{
    int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

bool is_leap_year(int64_t year);
int days_in_month(int64_t year, int month);
// Day 0 is 1970-01-01. Valid for years within +-2^40, far beyond what dates use.
int64_t days_from_civil(int64_t year, int month, int day);
CivilDate civil_from_days(int64_t days);
// Seconds read on the UTC calendar: the caller adds a zone's offset first when it has one.
CivilTime civil_from_seconds(int64_t seconds);
int64_t seconds_from_civil(CivilTime const&);

// ==== The machine's local zone, through the C library ====

struct LocalTime {
    CivilTime time;
    int64_t utc_offset = 0;      // seconds east of UTC at that instant
    bool daylight_saving = false;
    std::string abbreviation;    // "CET", "EDT", ...
};

// Nothing when the C library cannot represent the instant.
std::optional<LocalTime> local_time(int64_t timestamp);
int64_t local_utc_offset(int64_t timestamp);
// The instant that the wall-clock time names in the local zone; a time that a daylight-saving
// change skips or repeats is resolved the way mktime resolves it.
std::optional<int64_t> timestamp_from_local(CivilTime const&);

// ==== Dates and durations ====

DateValue with_timestamp(DateValue const&, int64_t timestamp);
DateValue with_timezone(DateValue const&, DateTimeZone);
// Calendar parts move by calendar rules (the day clamps to the month's end), the other parts and
// any seconds the parts do not explain by fixed lengths. Nothing when a step overflows.
std::optional<DateValue> add_duration(DateValue const&, DurationValue const&, int64_t factor);

BigInt approximate_seconds(DurationParts const&);
DurationValue duration_of_seconds(BigInt seconds);
DurationValue duration_with_seconds_and_parts(BigInt seconds, DurationParts);
DurationValue duration_between(DateValue start, DateValue end);
DurationValue negated(DurationValue);
DurationValue plus(DurationValue const&, DurationValue const&);
DurationValue plus_seconds(DurationValue, BigInt const& seconds);
int64_t months_between_duration(DurationValue const&);

// ==== The wall clock ====

// Microseconds since 1970-01-01 00:00:00 UTC; 0 when the clock stands before that.
u128 current_micros();

}
