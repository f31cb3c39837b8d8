// Changing and comparing dates: offsets by durations, rolling fields, differences, counts between
// dates, and reading, setting and clearing named fields.
#include "runtime/dates/date.h"
#include "runtime/dates/date_detail.h"
#include "runtime/dates/time_helpers.h"

#include <climits>

#include <fmt/format.h>

namespace tanvo::runtime::date {

using namespace detail;

namespace {

// Matches exact bytes, so the lists hold lower-case spellings and callers pass user keywords
// through lower() before they get here.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    for (auto candidate : names) {
        if (name == candidate)
            return true;
    }
    return false;
}

// Rebuilds the date from a changed wall clock, keeping its zone and format.
Result<DateValue> rebuilt(DateValue const& date, WallClock const& clock)
{
    // The clock holds time as the date's own zone shows it, so the checked seconds must be turned
    // back into a timestamp for that zone before with_timestamp stores them. Storing the wall
    // seconds directly would shift any date whose zone is not at zero offset.
    int64_t wall = TRY(wall_clock_seconds_of(clock));
    return with_timestamp(date, timestamp_from_wall_clock(date, wall));
}

int64_t month_length(WallClock const& clock)
{
    // A month outside 1..12 counts as January, so days_in_month gets a valid month and wrap() gets
    // a positive modulus.
    int64_t month = clock.month >= 1 && clock.month <= 12 ? clock.month : 1;
    return days_in_month(clock.year, int(month));
}

// Moves the calendar date to a day number, keeping the time of day; a day beyond the years a
// date can hold fails as the final rebuild would.
Result<void> move_to_day(WallClock& clock, i128 day)
{
    // The first and last day numbers whose year fits in 32 bits, worked out once on the first
    // call.
    static int64_t const first = days_from_civil(INT32_MIN, 1, 1);
    static int64_t const last = days_from_civil(INT32_MAX, 12, 31);
    // The comparison is made in 128 bits, because callers add unbounded 64-bit amounts to a day
    // number. Only after it passes is the narrowing below lossless.
    if (day < first || day > last)
        return TanvoError("invalid date parts");
    CivilDate date = civil_from_days(static_cast<int64_t>(day));
    clock.year = date.year;
    clock.month = date.month;
    clock.day = date.day;
    return {};
}

// The day number of the clock's date, with a day past the month's end clamped as the final
// rebuild would clamp it.
int64_t day_of(WallClock const& clock)
{
    // The month is clamped before the day because the day's upper limit depends on it: 31 with
    // month 2 of 2023 becomes 28.
    int64_t month = std::clamp<int64_t>(clock.month, 1, 12);
    int64_t day = std::clamp<int64_t>(clock.day, 1, days_in_month(clock.year, int(month)));
    return days_from_civil(clock.year, int(month), int(day));
}

CivilDateTime civil_of(WallClock const& clock)
{
    // The result is midnight of that day; its caller reads just the weekday and the week year, so
    // the time of day can be dropped.
    return civil_parts(day_of(clock) * SECONDS_PER_DAY);
}

// Brings a value into 0..modulus-1 for a positive modulus. The remainder in C++ takes the sign of
// the dividend, so -1 with modulus 60 gives -1 and needs the modulus added to reach 59. The
// 128-bit input lets callers add two 64-bit numbers without overflow.
int64_t wrap(i128 value, int64_t modulus)
{
    i128 r = value % modulus;
    return static_cast<int64_t>(r < 0 ? r + modulus : r);
}

// Changes one field within its own range and carries nothing into the next larger one: 50 seconds
// rolled by 20 gives 10 and the minute stays. The name must already be in lower case, and the
// clock is left as it was when an error is returned.
Result<void> roll_field(WallClock& clock, std::string_view name, int64_t amount)
{
    if (is_one_of(name, { "second", "seconds", "sec", "secs", "s" })) {
        clock.second = wrap(i128(clock.second) + amount, 60);
    } else if (is_one_of(name, { "minute", "minutes", "min", "mins" })) {
        clock.minute = wrap(i128(clock.minute) + amount, 60);
    } else if (is_one_of(name, { "hour", "hours", "hr", "hrs" })) {
        clock.hour = wrap(i128(clock.hour) + amount, 24);
    } else if (is_one_of(name, { "day", "days" })) {
        // Days start at 1 and wrap() at 0, hence the shift down and back up. In a 31-day month,
        // day 30 rolled by 3 is (29 + 3) % 31 + 1 = 2.
        clock.day = wrap(i128(clock.day) - 1 + amount, month_length(clock)) + 1;
    } else if (is_one_of(name, { "week", "weeks" })) {
        int64_t first = days_from_civil(clock.year, 1, 1);
        int64_t length = is_leap_year(clock.year) ? 366 : 365;
        // Weeks roll inside the calendar year by wrapping the zero-based day of the year. For 28
        // December 2023 that index is 361; one week on is 368 % 365 = 3, which is 4 January 2023,
        // so the weekday can change. Multiplying in 128 bits keeps a huge amount from overflowing.
        TRY(move_to_day(clock, first + wrap(i128(day_of(clock) - first) + i128(amount) * 7, length)));
    } else if (is_one_of(name, { "month", "months" })) {
        clock.month = wrap(i128(clock.month) - 1 + amount, 12) + 1;
        // Must follow the month change, since month_length reads the new month: 31 January rolled
        // by one month becomes 28 or 29 February.
        clock.day = std::min(clock.day, month_length(clock));
    } else if (is_one_of(name, { "year", "years" })) {
        // Adding as unsigned 32-bit numbers wraps without signed overflow and keeps the low 32
        // bits, the width of a date's year.
        clock.year = static_cast<int32_t>(static_cast<uint32_t>(clock.year) + static_cast<uint32_t>(amount));
    } else if (!is_one_of(name, { "millisecond", "milliseconds", "millis", "ms", "msec", "msecs" })) {
        // Sub-second units were excluded by the condition above: they are accepted but change
        // nothing, since the clock counts whole seconds.
        return TanvoError(fmt::format("date roll unit `{}` is not supported", name));
    }
    return {};
}

// Reduces an integer modulo 2^64, so 2^64 + 5 becomes 5. No value comes back when the argument is
// not an integer, which the caller turns into its error.
std::optional<int64_t> low_64_bits(Value const& value)
{
    auto n = as_integer(value);
    if (!n)
        return std::nullopt;
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<u128>(*n)));
}

// Each day stepped onto counts when it is Monday to Friday; the starting day never counts.
int64_t business_days_between(int64_t start_day, int64_t end_day)
{
    int64_t step = end_day >= start_day ? 1 : -1;
    // Multiplying by the step makes the span zero or positive in both directions.
    int64_t span = (end_day - start_day) * step;
    int64_t weeks = span / 7;
    // Any seven days in a row hold exactly five from Monday to Friday, so whole weeks need no
    // stepping and the loop below runs at most six times, however far apart the dates are.
    int64_t count = weeks * 5;
    for (int64_t day = start_day + weeks * 7 * step; day != end_day;) {
        day += step;
        // Day 0 is 1 January 1970, a Thursday, so adding 4 makes Sunday 0 and Saturday 6. The
        // floored remainder keeps this true for days before 1970.
        int64_t weekday = floor_mod(day + 4, 7);
        count += weekday >= 1 && weekday <= 5;
    }
    // The sign follows the direction. Friday to the next Monday steps onto Saturday, Sunday and
    // Monday and gives 1; Monday back to that Friday gives -1.
    return count * step;
}

// Plain fields are stored unchecked and left for the rebuild, while the others are worked out from
// what the clock holds at that moment. Keyword order therefore matters: hour 3 followed by ampm 1
// gives 15, but ampm 1 followed by hour 3 gives 3.
Result<void> set_field(WallClock& clock, std::string_view name, int64_t v)
{
    if (is_one_of(name, { "year", "extendedyear" })) {
        clock.year = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (name == "month") {
        clock.month = v;
    } else if (is_one_of(name, { "day", "dayofmonth" })) {
        clock.day = v;
    } else if (is_one_of(name, { "hour", "hourofday" })) {
        clock.hour = v;
    } else if (name == "minute") {
        clock.minute = v;
    } else if (name == "second") {
        clock.second = v;
    } else if (name == "ampm") {
        // Strips the half of the day and adds the wanted one: 15 with value 0 becomes 3, and 3
        // with value 1 becomes 15. Any value but 0 means afternoon.
        clock.hour = floor_mod(clock.hour, 12) + (v == 0 ? 0 : 12);
    } else if (name == "hourofampm") {
        // The unsigned cast turns a negative value into a large one, which clamps to 12, while 0
        // clamps to 1. The remainder then makes 12 the zeroth hour of its half.
        int64_t hour = std::clamp<uint32_t>(static_cast<uint32_t>(v), 1, 12) % 12;
        // Keeps the half of the day the clock is in.
        clock.hour = hour + (clock.hour >= 12 ? 12 : 0);
    } else if (is_one_of(name, { "dayofweek", "dowlocal" })) {
        int64_t day = day_of(clock);
        int64_t weekday = floor_mod(day + 4, 7);
        // Value 1 is Sunday and 7 is Saturday, and others wrap, so 8 is Sunday again. The date
        // stays in its Sunday-to-Saturday week: a Wednesday set to 2 moves back three days and on
        // one, to Monday.
        TRY(move_to_day(clock, day - weekday + wrap(i128(v) - 1, 7)));
    } else if (name == "dayofyear") {
        // A number past the year's end runs on into the next: 366 in 2023 is 1 January 2024.
        TRY(move_to_day(clock, i128(days_from_civil(clock.year, 1, 1)) + v - 1));
    } else if (name == "julianday") {
        // 2440588 is the Julian day of 1 January 1970, the same number julian_day gives for that
        // date.
        TRY(move_to_day(clock, i128(v) - 2440588));
    } else if (is_one_of(name, { "yearwoy", "yearofweekofyear" })) {
        CivilDateTime civil = civil_of(clock);
        // The week is counted in the week year the date belongs to now, which near January can
        // differ from its calendar year.
        int64_t week = std::max<int64_t>(1, (day_of(clock) - week_one_start_day(week_year(civil))) / 7 + 1);
        // Week number and weekday carry over to the new week year. Week 53 moved to a year with 52
        // weeks lands in the first week of the year after.
        TRY(move_to_day(clock, i128(week_one_start_day(static_cast<int32_t>(static_cast<uint32_t>(v)))) + (week - 1) * 7
            + civil.weekday));
    } else if (name == "millisecondsinday") {
        if (v < 0 || v >= 86400000)
            return TanvoError("millisecondsInDay must be 0..86399999");
        // 45296789 gives 12:34:56; the 789 milliseconds are dropped.
        clock.hour = v / 3600000;
        clock.minute = v / 1000 % 3600 / 60;
        clock.second = v / 1000 % 60;
    } else if (!is_one_of(name, { "millisecond", "zoneoffset", "dstoffset" })) {
        // Milliseconds and the two zone offsets pass without effect, so scripts may name them, and
        // only unknown names get here.
        return TanvoError(fmt::format("date set field `{}` is not supported", name));
    }
    return {};
}

// Puts fields back to their 1970-01-01 00:00:00 values. Each branch writes a constant, so unlike
// in set_field the order of keywords makes no difference.
Result<void> clear_field(WallClock& clock, std::string_view name)
{
    if (is_one_of(name, { "year", "extendedyear", "yearwoy", "yearofweekofyear" })) {
        clock.year = 1970;
    } else if (name == "month") {
        clock.month = 1;
    } else if (is_one_of(name, { "day", "dayofmonth", "week", "weekofyear", "weekofmonth", "dayofweek", "dowlocal",
                   "dayofyear", "julianday", "dayofweekinmonth" })) {
        clock.day = 1;
    } else if (is_one_of(name, { "hour", "hourofday", "hourofampm", "ampm", "millisecondsinday" })) {
        clock.hour = 0;
    } else if (name == "minute") {
        clock.minute = 0;
    } else if (is_one_of(name, { "second", "millisecond" })) {
        clock.second = 0;
    } else if (!is_one_of(name, { "zoneoffset", "dstoffset" })) {
        return TanvoError(fmt::format("date clear field `{}` is not supported", name));
    }
    return {};
}

// Reads one field, with an empty result for an unknown name so that the caller words the error.
std::optional<Value> field_value(DateValue const& date, CivilDateTime const& c, std::string_view name)
{
    auto integer = [](i128 n) { return Value::small_integer(n); };
    if (is_one_of(name, { "year", "extendedyear", "extended_year" }))
        return integer(c.year);
    if (name == "month")
        return integer(c.month);
    if (is_one_of(name, { "day", "dayofmonth" }))
        return integer(c.day);
    if (is_one_of(name, { "week", "weekofyear" }))
        return integer(week_of_year(c));
    if (is_one_of(name, { "yearwoy", "yearofweekofyear", "year_of_week_of_year" }))
        return integer(week_year(c));
    // Weekdays count from 0 for Sunday inside and from 1 for scripts, matching what set_field
    // accepts.
    if (is_one_of(name, { "weekday", "dayofweek", "dayofweeklocal", "day_of_week_local", "dowlocal" }))
        return integer(c.weekday + 1);
    if (name == "dayofyear")
        return integer(day_of_year(c));
    if (is_one_of(name, { "julianday", "julian_day" }))
        return integer(julian_day(c));
    // Counts sevens from the first of the month: days 1 to 7 give 1, day 8 gives 2.
    if (is_one_of(name, { "weekofmonth", "dayofweekinmonth" }))
        return integer((c.day - 1) / 7 + 1);
    if (is_one_of(name, { "hour", "hourofday" }))
        return integer(c.hour);
    if (name == "hourofampm")
        return integer(c.hour % 12 == 0 ? 12 : c.hour % 12);
    if (name == "ampm")
        return integer(c.hour < 12 ? 0 : 1);
    if (name == "minute")
        return integer(c.minute);
    if (name == "second")
        return integer(c.second);
    if (name == "millisecond")
        return integer(0);
    if (is_one_of(name, { "millisecondsinday", "milliseconds_in_day" }))
        return integer((i128(c.hour) * 3600 + c.minute * 60 + c.second) * 1000);
    // The two offsets depend on the zone, which the civil fields lack; this is why the date is
    // passed along with them.
    if (name == "zoneoffset")
        return integer(date_zone_offset_seconds(date));
    if (name == "dstoffset")
        return integer(date_dst_offset_seconds(date));
    return std::nullopt;
}

}

// ==== Offsets and rolls ====

Result<Value> date_offset_value(EvaluatedArgs args, int64_t factor)
{
    if (args.empty())
        return TanvoError("date_add requires a date value");
    DateValue base = TRY(date_value_from_value_with_format(args[0].value, std::nullopt));
    return date_offset_from_base(std::move(base), args.subspan(1), factor);
}

Result<Value> date_offset_from_base(DateValue base, EvaluatedArgs args, int64_t factor)
{
    // A single unnamed argument is a duration in itself; anything else is read as a list of
    // duration parts.
    DurationValue duration = args.size() == 1 && !args[0].name ? TRY(duration_value_from_value(args[0].value))
                                                                     : TRY(duration_from_args(args));
    auto moved = add_duration(base, duration, factor);
    if (!moved)
        return TanvoError("date duration offset is out of range");
    return Value::date(std::move(*moved));
}

Result<DateValue> date_roll_from_base(DateValue base, EvaluatedArgs args)
{
    // The rolls act on one clock in argument order, and the date is rebuilt once at the end. Order
    // can matter: 31 January 2023 rolled by month 1 then day -1 gives 27 February, the other way
    // round 28 February.
    WallClock clock = wall_clock_of(date_parts(base));
    for (auto const& arg : args) {
        auto amount = low_64_bits(arg.value);
        if (!amount)
            return TanvoError("date roll requires numeric values");
        // An amount without a keyword rolls the seconds.
        TRY(roll_field(clock, arg.name ? lower(*arg.name) : std::string("second"), *amount));
    }
    return rebuilt(base, clock);
}

// ==== Differences ====

Result<Value> date_difference_value(EvaluatedArgs args)
{
    if (args.empty())
        return TanvoError("date_difference requires a start date");
    // The start is converted before the end is asked for, so an unusable start is reported ahead
    // of a missing end.
    DateValue start = TRY(date_value_from_value_with_format(args[0].value, std::nullopt));
    if (args.size() < 2)
        return TanvoError("date_difference requires an end date");
    DateValue end = TRY(date_value_from_value_with_format(args[1].value, std::nullopt));
    i128 d = seconds_between(start, end);

    // The first argument with a keyword settles the result; unnamed ones are passed over.
    for (auto const& arg : args.subspan(2)) {
        if (!arg.name)
            continue;
        std::string unit = lower(*arg.name);
        struct Divisor {
            std::string_view singular, plural;
            i128 seconds;
        };
        // Months and years have fixed lengths here: a year is 365 days and a month a twelfth of
        // that, 2628000 seconds, whatever the calendar says.
        static constexpr Divisor DIVISORS[] = { { "second", "seconds", 1 }, { "minute", "minutes", 60 },
            { "hour", "hours", 3600 }, { "day", "days", 86400 }, { "week", "weeks", 604800 },
            { "month", "months", 2628000 }, { "year", "years", 31536000 } };
        for (auto const& divisor : DIVISORS) {
            // Integer division drops the fraction toward zero, so 90000 seconds are 1 day and
            // -90000 are -1.
            if (unit == divisor.singular || unit == divisor.plural)
                return Value::small_integer(d / divisor.seconds);
        }
        if (unit == "millisecond" || unit == "milliseconds")
            return Value::small_integer(d * 1000);
        // An unknown keyword ends the search, even if a known unit follows, and the answer is then
        // a duration.
        break;
    }
    DurationValue between = duration_between(std::move(start), std::move(end));
    // The seconds are replaced by the total taken above, before start and end were moved from.
    between.seconds = BigInt::from_i128(d);
    return Value::duration(std::move(between));
}

Result<Value> date_between_value(DateValue const& date, Value const* other_value, BetweenUnit unit)
{
    if (!other_value)
        return TanvoError("date between requires another date");
    DateValue other = TRY(date_value_from_value_with_format(*other_value, std::nullopt));
    i128 d = seconds_between(date, other);
    switch (unit) {
    case BetweenUnit::Seconds: return Value::small_integer(d);
    case BetweenUnit::Minutes: return Value::small_integer(d / 60);
    case BetweenUnit::Hours: return Value::small_integer(d / 3600);
    case BetweenUnit::Days: return Value::small_integer(d / SECONDS_PER_DAY);
    case BetweenUnit::BusinessDays: break;
    }
    // Calendar days as each date shows them.
    int64_t start_day = floor_div(wall_clock_seconds(date), SECONDS_PER_DAY);
    // Flooring keeps times before 1970 on their own day: -1 second belongs to day -1, where plain
    // division would give 0.
    int64_t end_day = floor_div(wall_clock_seconds(other), SECONDS_PER_DAY);
    return Value::small_integer(business_days_between(start_day, end_day));
}

// ==== Fields ====

Result<Value> date_get_field_value(DateValue const& date, EvaluatedArgs args)
{
    if (args.empty())
        return TanvoError("date->get requires one field keyword");
    std::string name;
    for (auto const& arg : args) {
        if (arg.name) {
            name = lower(*arg.name);
            break;
        }
    }
    // Without a keyword the first argument's text names the field.
    if (name.empty())
        name = lower(render(args[0].value));
    if (auto value = field_value(date, date_parts(date), name))
        return std::move(*value);
    return TanvoError(fmt::format("date field `{}` is not supported", name));
}

Result<DateValue> date_set_value(DateValue date, EvaluatedArgs args)
{
    // The fields gather in one clock and are checked once at the end, so a February date can take
    // day 31 and month 1 in either order.
    WallClock clock = wall_clock_of(date_parts(date));
    for (auto const& arg : args) {
        if (!arg.name)
            continue;
        auto v = as_integer(arg.value);
        if (!v)
            return TanvoError("date->set requires numeric field values");
        // Wider values wrap to 64 bits; every field then fails its range check or wraps as it would.
        TRY(set_field(clock, lower(*arg.name), static_cast<int64_t>(static_cast<uint64_t>(static_cast<u128>(*v)))));
    }
    return rebuilt(date, clock);
}

Result<DateValue> date_clear_value(DateValue date, EvaluatedArgs args)
{
    WallClock clock = wall_clock_of(date_parts(date));
    // With no arguments everything is cleared, to midnight of 1 January 1970 as the date's own
    // zone shows it.
    if (args.empty())
        clock = { 1970, 1, 1, 0, 0, 0 };
    for (auto const& arg : args) {
        if (arg.name)
            TRY(clear_field(clock, lower(*arg.name)));
    }
    return rebuilt(date, clock);
}

}
