// Dates and durations as scripts make and use them: construction, parsing, formatting, time zones,
// arithmetic and fields. Plain functions over values; the only outside inputs are the system clock
// and the C library's local zone.
//
// A date's wall clock is its timestamp plus the zone's seconds for an Offset zone and the timestamp
// alone otherwise. A Local date therefore stores its local wall-clock reading counted as if it were
// UTC, whether it was parsed, built from parts or read from the clock; the local offset is asked of
// the C library only where an instant is needed.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime::date {

// The wall-clock parts of a date.
struct CivilDateTime {
    int64_t weekday = 4;    // 0 = Sunday ... 6 = Saturday
    int32_t year = 1970;    // astronomical: year 0 is 1 BC
    uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(CivilDateTime const&) const = default;
};

// ==== Calendar and construction (date.cpp) ====

int64_t wall_clock_seconds(DateValue const&);
CivilDateTime civil_parts(int64_t wall_seconds);
CivilDateTime date_parts(DateValue const&);
// Turns a changed wall clock back into a timestamp of that date's zone.
int64_t timestamp_from_wall_clock(DateValue const&, int64_t wall_seconds);

// Clamps the day to the month's length; "invalid date parts" for anything else out of range.
Result<int64_t> date_from_parts(int32_t year, uint32_t month, uint32_t day, uint64_t hour, uint64_t minute,
    uint64_t second);
// Refuses every impossible part, the day included.
std::optional<int64_t> timestamp_from_utc_parts(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
    uint32_t minute, uint32_t second);
// How a parsed date records its zone; `text` is quoted in the error.
Result<DateValue> date_value_from_parts_with_timezone(int64_t year, int64_t month, int64_t day, int64_t hour,
    int64_t minute, int64_t second, std::optional<int64_t> zone_offset, std::string_view text);
// "GMT+05:30" for 19800.
std::string gmt_offset_label(int64_t offset);

Result<DateValue> date_value_from_value_with_format(Value const&, std::optional<std::string_view> format);
std::optional<std::string_view> date_parse_format_arg(EvaluatedArgs);
Result<DateValue> date_value_from_args(EvaluatedArgs);

Result<int64_t> current_timestamp();
u128 current_millis();
// The clock as a Local date (its local wall-clock reading) and as a Utc date.
Result<DateValue> current_local_date();
Result<DateValue> current_utc_date();

// ==== Time zones (date.cpp) ====

int64_t date_zone_offset_seconds(DateValue const&);
int64_t date_dst_offset_seconds(DateValue const&);
std::string date_timezone_name(DateValue const&);
std::string local_timezone_name_long();
std::string local_timezone_offset_string();
int64_t local_timezone_offset_seconds_at_utc(int64_t timestamp);
int64_t local_timezone_offset_seconds_for_civil(int64_t wall_seconds);
bool local_timezone_is_dst_for_civil(int64_t wall_seconds);
std::string local_timezone_abbreviation_for_civil(int64_t wall_seconds);
// The instant a date names, in seconds since 1970-01-01 UTC.
int64_t date_instant(DateValue const&);
// Seconds from one date to another: wall clock against wall clock when both are Local (so a
// daylight-saving change does not shorten a day), instant against instant otherwise.
i128 seconds_between(DateValue const& start, DateValue const& end);
DateValue date_gmt_to_local(DateValue);
DateValue date_local_to_gmt(DateValue);

// ==== Durations (date.cpp) ====

enum class DurationComponent : uint8_t { Years, Months, Weeks, Days };

Result<Value> duration_value_from_args(EvaluatedArgs);
Result<DurationValue> duration_value_from_value(Value const&);
Result<BigInt> duration_seconds_from_value(Value const&);
Result<DurationValue> duration_from_args(EvaluatedArgs);
Value duration_component(DurationValue const&, DurationComponent);

// ==== Parsing (date_parse.cpp) ====

Result<DateValue> parse_date_value_object(std::string_view text);
Result<int64_t> parse_date_value(std::string_view text);
Result<DateValue> parse_date_value_with_format_object(std::string_view text, std::string_view format);
Result<int64_t> parse_date_value_with_format(std::string_view text, std::string_view format);
std::optional<int64_t> parse_timezone_token(std::string_view word);
std::optional<int64_t> parse_numeric_timezone_offset(std::string_view text);
std::optional<int> month_number_from_name(std::string_view word);

// ==== Formatting (date_format.cpp) ====

// Every date-to-text road: %-codes when the pattern holds a %, else an ICU pattern, else the
// legacy letters when ICU refuses the pattern. Never fails.
std::string format_date_value(DateValue const&, std::string_view pattern);
std::string format_strftime_date_with_zone(int64_t timestamp, CivilDateTime const&, std::string_view pattern,
    DateValue const&);
std::string format_legacy_ldml_date(CivilDateTime const&, std::string_view pattern);

int day_of_year(CivilDateTime const&);
int64_t julian_day(CivilDateTime const&);
// Weeks run Sunday to Saturday; week 1 holds the year's first Wednesday.
int32_t week_year(CivilDateTime const&);
int week_of_year(CivilDateTime const&);
int64_t week_one_start_day(int64_t year);

std::string_view weekday_name(int64_t weekday);
std::string_view weekday_abbreviation(int64_t weekday);
std::string_view month_name(uint32_t month);
std::string_view month_abbreviation(uint32_t month);

Value locale_object(EvaluatedArgs);
std::optional<std::string> date_locale_arg(EvaluatedArgs);
Result<Value> locale_format_value(ObjectValue const& locale, Value const& date, Value const* style);

// ==== Arithmetic, differences and fields (date_fields.cpp) ====

enum class BetweenUnit : uint8_t { Seconds, Minutes, Hours, Days, BusinessDays };

Result<Value> date_offset_value(EvaluatedArgs, int64_t factor);
Result<Value> date_offset_from_base(DateValue, EvaluatedArgs, int64_t factor);
Result<DateValue> date_roll_from_base(DateValue, EvaluatedArgs);
Result<Value> date_difference_value(EvaluatedArgs);
Result<Value> date_between_value(DateValue const&, Value const* other, BetweenUnit);
Result<Value> date_get_field_value(DateValue const&, EvaluatedArgs);
Result<DateValue> date_set_value(DateValue, EvaluatedArgs);
Result<DateValue> date_clear_value(DateValue, EvaluatedArgs);

// ==== Globals and members as scripts call them (date_calls.cpp) ====

// date_gmttolocal and date_localtogmt; `called_name` is the name as the script wrote it.
Result<Value> date_zone_shift_value(EvaluatedArgs, std::string_view called_name, bool to_local);
Result<Value> date_parse_global_value(EvaluatedArgs);
Result<Value> date_format_global_value(EvaluatedArgs, std::string_view default_format);
// The new default format that date_setformat asks for.
Result<std::string> date_setformat_arg(EvaluatedArgs);
Value date_minimum_value();
Value date_maximum_value();
Value date_getlocaltimezone_value(EvaluatedArgs);

// Whether the date family has a row for this receiver and name; the rows themselves are
// date_member_family in member_router.h, asked before every other family.
bool date_member_applies(Value const& receiver, std::string_view normalized_name);
// Only for names that date_member_applies accepted. `default_format` is the interpreter state's.
Result<Value> call_date_member(Value const& receiver, std::string_view normalized_name, EvaluatedArgs,
    std::string& default_format);

}

// ==== Pattern formatting over ICU (date_icu.cpp) ====

namespace tanvo::runtime::date_icu {

// Formatters are built once per (pattern, locale) and thread, then reused.
Result<std::string> format_pattern(int64_t wall_seconds, std::string_view pattern,
    std::optional<std::string_view> locale = {});
Result<std::string> locale_long_date(int64_t wall_seconds, std::string_view locale);
std::string normalize_locale_tag(std::string_view);

}
