/*
 * Checks date arithmetic and the reading, setting and clearing of single date fields by calling
 * the functions behind them directly. Most tests walk a table: each row becomes an argument list,
 * and the date, number or error that comes back is flattened to text and compared. The same rules
 * recur throughout: a keyword's name selects the unit or field, days too large for a month are cut
 * to its last day, and work on an Offset date follows that date's own wall clock.
 */
#include "date_test_support.h"

#include <climits>
#include <gtest/gtest.h>

namespace tanvo::runtime::date {

using namespace testing;

namespace {

// Lets one table hold dates, numbers and errors side by side. A date is printed by show with its
// time of day; other kinds are rendered without a prefix, so the kind itself is not checked here.
std::string shown(Result<Value> const& result)
{
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    if (result.value().is(ValueKind::Date))
        return show(result.value().date());
    return render(result.value());
}

// Overload for the functions that return a DateValue directly, so that both families of calls read
// the same in the tests.
std::string shown(Result<DateValue> const& result) { return show(result); }

Value date_value(DateValue date) { return Value::date(std::move(date)); }

}

TEST(DateArithmetic, AddAndSubtract)
{
    // One month after 31 January would be 31 February, so the day is cut to the last one of the
    // leap-year month.
    Args add_month { pos(str("2024-01-31")), kw("months", num(1)) };
    EXPECT_EQ(shown(date_offset_value(add_month, 1)), "2024-02-29 00:00:00");
    // The second parameter is the sign: with -1 the same arguments are subtracted, and 1 March
    // steps back onto the leap day.
    Args less_day { pos(str("2024-03-01")), kw("days", num(1)) };
    EXPECT_EQ(shown(date_offset_value(less_day, -1)), "2024-02-29 00:00:00");
    // A positional number without a unit counts as seconds.
    Args seconds { pos(str("2024-03-01")), pos(num(90)) };
    EXPECT_EQ(shown(date_offset_value(seconds, 1)), "2024-03-01 00:01:30");
    // The duration carries both an approximate length in seconds and its calendar parts. The parts
    // must win: one month from 31 January lands on 29 February at the same time of day, which
    // adding a fixed number of seconds would not ensure.
    DurationParts month { 0, 1, 0, 0, 0, 0, 0 };
    Args duration { pos(str("2024-01-31 10:00")), pos(Value::duration(duration_with_seconds_and_parts(approximate_seconds(month), month))) };
    EXPECT_EQ(shown(date_offset_value(duration, 1)), "2024-02-29 10:00:00");
    Args nothing_to_add { pos(str("2024-03-01")) };
    EXPECT_EQ(shown(date_offset_value(nothing_to_add, 1)), "2024-03-01 00:00:00");

    EXPECT_EQ(shown(date_offset_value({}, -1)), "error: date_add requires a date value");
    // The amount is text that reads as a number, so it is accepted as one and fails only because
    // the resulting offset is out of range.
    Args too_far { pos(str("2024-03-01")), kw("years", str("9223372036854775807")) };
    EXPECT_EQ(shown(date_offset_value(too_far, 1)), "error: date duration offset is out of range");
    Args bad_unit { pos(str("2024-03-01")), kw("fortnights", num(1)) };
    EXPECT_EQ(shown(date_offset_value(bad_unit, 1)), "error: duration unit `fortnights` is not supported");
}

TEST(DateArithmetic, LocalDatesMoveOnTheLocalCalendar)
{
    TimeZone zone(NEW_YORK);
    // Across the autumn change the wall clock keeps its time of day.
    Args month { kw("months", num(1)) };
    // New York leaves daylight saving on 3 November 2024. Adding the elapsed seconds and
    // converting back would show 22:30; moving on the calendar keeps 23:30.
    EXPECT_EQ(shown(date_offset_from_base(local_date(2024, 10, 31, 23, 30), month, 1)), "2024-11-30 23:30:00");
    Args day { kw("days", num(1)) };
    // The spring change comes on 10 March 2024 at 02:00, so noon to noon is just 23 hours. The
    // result is still noon, not 13:00.
    EXPECT_EQ(shown(date_offset_from_base(local_date(2024, 3, 9, 12), day, 1)), "2024-03-10 12:00:00");
}

TEST(DateArithmetic, Rolls)
{
    struct Case {
        DateValue date;
        std::string_view unit;
        int64_t amount;
        std::string_view expected;
    };
    // Rolling wraps a field without carrying into the next. Hours: (22 + 5) mod 24 = 3. Months: 3
    // + 14 = 17, less 12, is May. Weeks wrap within the year: 28 December 2023 is day 362, plus 7
    // is 369, less 365 is 4 January 2023. Minutes wrap downwards too: -61 mod 60 = 59.
    // Milliseconds are accepted but show no change in a date of whole seconds.
    Case const cases[] = {
        { utc_date(2024, 3, 5, 22, 10), "hours", 5, "2024-03-05 03:10:00" },
        { utc_date(2024, 1, 31), "days", 1, "2024-01-01 00:00:00" },
        { utc_date(2023, 1, 31), "months", 1, "2023-02-28 00:00:00" },
        { utc_date(2023, 12, 28), "weeks", 1, "2023-01-04 00:00:00" },
        { utc_date(2024, 2, 29), "years", 1, "2025-02-28 00:00:00" },
        { utc_date(2024, 3, 5, 0, 0, 0), "second", -1, "2024-03-05 00:00:59" },
        { utc_date(2024, 3, 5, 0, 0, 0), "min", -61, "2024-03-05 00:59:00" },
        { utc_date(2024, 3, 5), "ms", 7, "2024-03-05 00:00:00" },
        { utc_date(2024, 3, 5), "Months", 14, "2024-05-05 00:00:00" },
    };
    for (auto const& c : cases) {
        Args args { kw(std::string(c.unit), num(c.amount)) };
        EXPECT_EQ(shown(date_roll_from_base(c.date, args)), c.expected) << c.unit;
    }
    // A bare number rolls the seconds: 3 + 61 = 64, which wraps to 4 while the minute stays at 2.
    Args positional { pos(num(61)) };
    EXPECT_EQ(shown(date_roll_from_base(utc_date(2024, 3, 5, 1, 2, 3), positional)), "2024-03-05 01:02:04");
    Args usec { kw("usec", num(1)) };
    EXPECT_EQ(shown(date_roll_from_base(utc_date(2024, 3, 5), usec)), "error: date roll unit `usec` is not supported");
    Args text { kw("hours", str("x")) };
    EXPECT_EQ(shown(date_roll_from_base(utc_date(2024, 3, 5), text)), "error: date roll requires numeric values");

    // The date reads 22:00 on its own clock and 21:00 in UTC. Rolling the own clock gives 25 mod
    // 24 = 1, whereas rolling the UTC hour would give another result. Zone and stored format have
    // to survive the change.
    DateValue offset { wall(2024, 3, 5, 22) - 3600, DateTimeZone::offset(3600, "X"), std::string("%Y") };
    Args hours { kw("hours", num(3)) };
    auto rolled = MUST(date_roll_from_base(offset, hours));
    EXPECT_EQ(show(rolled), "2024-03-05 01:00:00");
    EXPECT_EQ(rolled.timezone, offset.timezone);
    EXPECT_EQ(rolled.format, offset.format);
}

TEST(DateArithmetic, Differences)
{
    struct Case {
        std::string_view unit, expected;
    };
    // Units are whole counts with the rest dropped, so one day is 0 weeks. A keyword that names no
    // known unit is not an error: the plain duration comes back, rendered as 24:00:00.
    Case const cases[] = {
        { "hours", "24" }, { "minutes", "1440" }, { "milliseconds", "86400000" }, { "day", "1" },
        { "weeks", "0" }, { "seconds", "86400" }, { "fortnight", "24:00:00" },
    };
    for (auto const& c : cases) {
        // The extra positional 5 and the keyword's value 0 are there to be ignored; only the
        // keyword's name may affect the answer.
        Args args { pos(str("2024-01-01")), pos(str("2024-01-02")), pos(num(5)), kw(std::string(c.unit), num(0)) };
        EXPECT_EQ(shown(date_difference_value(args)), c.expected) << c.unit;
    }
    // The result is the second date minus the first, so an end before the start gives a negative
    // duration.
    Args plain { pos(str("2024-01-02")), pos(str("2024-01-01")) };
    auto duration = MUST(date_difference_value(plain));
    ASSERT_TRUE(duration.is(ValueKind::Duration));
    EXPECT_EQ(duration.duration().seconds, BigInt(-86400));
    EXPECT_EQ(shown(date_difference_value({})), "error: date_difference requires a start date");
    Args one { pos(str("2024-01-01")) };
    EXPECT_EQ(shown(date_difference_value(one)), "error: date_difference requires an end date");
}

TEST(DateArithmetic, CountsBetweenDates)
{
    // The later date is 36 hours ahead and the earlier one 36 hours behind, which gives 1 and -1
    // days: a part of a day is dropped towards zero in both directions.
    DateValue start = utc_date(2024, 3, 4, 12);
    Value later = date_value(utc_date(2024, 3, 6, 0));
    Value earlier = date_value(utc_date(2024, 3, 3, 0));
    EXPECT_EQ(shown(date_between_value(start, &later, BetweenUnit::Days)), "1");
    EXPECT_EQ(shown(date_between_value(start, &earlier, BetweenUnit::Days)), "-1");
    EXPECT_EQ(shown(date_between_value(start, &later, BetweenUnit::Hours)), "36");
    EXPECT_EQ(shown(date_between_value(start, &later, BetweenUnit::Minutes)), "2160");
    EXPECT_EQ(shown(date_between_value(start, &later, BetweenUnit::Seconds)), "129600");
    // A null pointer stands for an argument the caller did not pass, and yields an error instead
    // of being read.
    EXPECT_EQ(shown(date_between_value(start, nullptr, BetweenUnit::Days)), "error: date between requires another date");

    struct Case {
        int from_day, to_day;
        int64_t count;
    };
    // March 2024: the 4th is a Monday.
    Case const business[] = {
        { 4, 11, 5 }, { 11, 4, -5 }, { 4, 4, 0 }, { 8, 9, 0 }, { 8, 11, 1 }, { 1, 4, 1 }, { 2, 3, 0 },
        { 4, 29, 19 }, { 29, 4, -19 }, { 9, 8, -1 },
    };
    // The day left is not counted and the day reached is, in both directions. Friday 8 to Saturday
    // 9 gives 0, yet Saturday 9 back to Friday 8 gives -1, so swapping the dates does not always
    // just flip the sign.
    for (auto const& c : business) {
        // Starting at 23:00 and ending at 01:00 shows that only the calendar days matter: the 8th
        // to the 9th spans just two hours here.
        Value to = date_value(utc_date(2024, 3, c.to_day, 1));
        EXPECT_EQ(shown(date_between_value(utc_date(2024, 3, c.from_day, 23), &to, BetweenUnit::BusinessDays)),
            std::to_string(c.count))
            << c.from_day << " to " << c.to_day;
    }
}

TEST(DateFields, Get)
{
    struct Case {
        DateValue date;
        std::string_view field;
        std::string_view expected;
    };
    // Weekdays count from Sunday = 1, so Thursday 1 January 1970 is 5. The first days of 2021
    // still belong to week 53 of week-year 2020. Milliseconds in the day are (3600 + 2 * 60 + 3) *
    // 1000 = 3723000. Capitals and underscores in a field name are accepted, as Extended_Year
    // shows.
    Case const cases[] = {
        { utc_date(2024, 3, 8, 0, 30), "hourofampm", "12" },
        { utc_date(2024, 3, 8, 13, 30), "hourofampm", "1" },
        { utc_date(2024, 3, 8, 12), "ampm", "1" },
        { utc_date(2024, 3, 8, 11, 59), "ampm", "0" },
        { utc_date(1970, 1, 1), "dayofweek", "5" },
        { utc_date(2024, 3, 8), "weekofmonth", "2" },
        { utc_date(2024, 3, 7), "dayofweekinmonth", "1" },
        { utc_date(2021, 1, 1), "week", "53" },
        { utc_date(2021, 1, 1), "yearwoy", "2020" },
        { utc_date(2024, 12, 31), "dayofyear", "366" },
        { utc_date(2000, 3, 1), "julianday", "2451605" },
        { utc_date(2024, 3, 8, 1, 2, 3), "millisecondsinday", "3723000" },
        { utc_date(2024, 3, 8, 1, 2, 3), "millisecond", "0" },
        { utc_date(2024, 3, 8, 1, 2, 3), "Extended_Year", "2024" },
        { DateValue { 0, DateTimeZone::offset(-3600), {} }, "zoneoffset", "-3600" },
        { utc_date(2024, 3, 8), "dstoffset", "0" },
        { utc_date(2024, 3, 8), "era", "error: date field `era` is not supported" },
    };
    for (auto const& c : cases) {
        // The leading 7 must be passed over in favour of the keyword, whose value plays no part in
        // a read.
        Args args { pos(num(7)), kw(std::string(c.field), Value::boolean(true)) };
        EXPECT_EQ(shown(date_get_field_value(c.date, args)), c.expected) << c.field;
    }
    // With no keyword at all, the positional text names the field.
    Args positional { pos(str("Year")) };
    EXPECT_EQ(shown(date_get_field_value(utc_date(2024, 3, 8), positional)), "2024");
    EXPECT_EQ(shown(date_get_field_value(utc_date(2024, 3, 8), {})), "error: date->get requires one field keyword");
}

TEST(DateFields, Set)
{
    struct Case {
        DateValue date;
        std::string_view field;
        i128 value;
        std::string_view expected;
    };
    // Some fields reject bad values and others adapt them. Month 13, hour 24 and day 0 are errors,
    // but day 31 in April is cut to 30. Day 367 of 2024 runs on into 1 January 2025. Weekdays wrap
    // by seven, so 9 means 2, the Monday of that week; INT64_MIN wraps to 6, the Friday the date
    // already has. Setting hourofampm keeps the half of the day, so 12 at 15:00 gives noon.
    // Setting zoneoffset is accepted without effect.
    Case const cases[] = {
        { utc_date(2024, 3, 8), "millisecondsinday", 86400000, "error: millisecondsInDay must be 0..86399999" },
        { utc_date(2024, 3, 8), "millisecondsinday", -1, "error: millisecondsInDay must be 0..86399999" },
        { utc_date(2024, 3, 8), "millisecondsinday", 3723000, "2024-03-08 01:02:03" },
        { utc_date(2024, 4, 8), "day", 31, "2024-04-30 00:00:00" },
        { utc_date(2024, 1, 31), "month", 2, "2024-02-29 00:00:00" },
        { utc_date(2023, 1, 31), "month", 2, "2023-02-28 00:00:00" },
        { utc_date(2024, 3, 8, 15), "hourofampm", 12, "2024-03-08 12:00:00" },
        { utc_date(2024, 3, 8, 3), "hourofampm", 0, "2024-03-08 01:00:00" },
        { utc_date(2024, 3, 8, 3), "ampm", 1, "2024-03-08 15:00:00" },
        { utc_date(2024, 3, 8, 15), "ampm", 0, "2024-03-08 03:00:00" },
        { utc_date(2024, 3, 8, 9), "dayofweek", 1, "2024-03-03 09:00:00" },  // Friday to that week's Sunday
        { utc_date(2024, 3, 8, 9), "dayofweek", 7, "2024-03-09 09:00:00" },
        { utc_date(2024, 3, 8, 9), "dayofweek", 9, "2024-03-04 09:00:00" },
        { utc_date(2024, 3, 8, 9), "dayofyear", 1, "2024-01-01 09:00:00" },
        { utc_date(2024, 3, 8, 9), "dayofyear", 367, "2025-01-01 09:00:00" },
        { utc_date(2024, 3, 8, 9), "dayofyear", 0, "2023-12-31 09:00:00" },
        { utc_date(2024, 3, 8, 9), "julianday", 2451605, "2000-03-01 09:00:00" },
        { utc_date(2024, 3, 8, 9), "yearwoy", 2023, "2023-03-10 09:00:00" },  // week 10, Friday
        { utc_date(2024, 3, 8), "month", 13, "error: invalid date parts" },
        { utc_date(2024, 3, 8), "hour", 24, "error: invalid date parts" },
        { utc_date(2024, 3, 8), "day", 0, "error: invalid date parts" },
        { utc_date(2024, 3, 8), "zoneoffset", 5, "2024-03-08 00:00:00" },
        { utc_date(2024, 3, 8), "era", 1, "error: date set field `era` is not supported" },
        { utc_date(2024, 3, 8), "julianday", INT64_MIN, "error: invalid date parts" },
        { utc_date(2024, 3, 8), "dayofyear", INT64_MAX, "error: invalid date parts" },
        { utc_date(2024, 3, 8), "dayofweek", INT64_MIN, "2024-03-08 00:00:00" },
    };
    for (auto const& c : cases) {
        Args args { pos(num(99)), kw(std::string(c.field), num(c.value)) };
        // The value is narrowed to int64_t for the failure message; all the values in the table
        // fit.
        EXPECT_EQ(shown(date_set_value(c.date, args)), c.expected) << c.field << " = " << int64_t(c.value);
    }
    // The bad year value is reported, not the unsupported era that follows it.
    Args text { kw("year", str("x")), kw("era", num(1)) };
    EXPECT_EQ(shown(date_set_value(utc_date(2024, 3, 8), text)), "error: date->set requires numeric field values");
    // Worked through in argument order: month 2 cuts 31 January to 29 February, day 30 is cut to
    // 29 again, and year 2023 cuts that to 28. No step may fail because of an impossible day in
    // between.
    Args in_order { kw("month", num(2)), kw("day", num(30)), kw("year", num(2023)) };
    EXPECT_EQ(shown(date_set_value(utc_date(2024, 1, 31), in_order)), "2023-02-28 00:00:00");
}

TEST(DateFields, Clear)
{
    DateValue date = utc_date(2024, 3, 8, 10, 20, 30);
    struct Case {
        std::string_view field, expected;
    };
    // A cleared field drops to its lowest or epoch value and the others stay: the month becomes
    // January with day 8 kept, the week-year becomes 1970, and clearing the week of the year puts
    // the day at 1. Clearing dstoffset is accepted and changes nothing, while an unknown field is
    // an error.
    Case const cases[] = {
        { "millisecondsinday", "2024-03-08 00:20:30" },
        { "millisecond", "2024-03-08 10:20:00" },
        { "yearwoy", "1970-03-08 10:20:30" },
        { "month", "2024-01-08 10:20:30" },
        { "weekofyear", "2024-03-01 10:20:30" },
        { "minute", "2024-03-08 10:00:30" },
        { "dstoffset", "2024-03-08 10:20:30" },
        { "era", "error: date clear field `era` is not supported" },
    };
    for (auto const& c : cases) {
        Args args { kw(std::string(c.field), Value::null()) };
        EXPECT_EQ(shown(date_clear_value(date, args)), c.expected) << c.field;
    }
    // No arguments clears the whole date to the epoch. A positional argument does not select a
    // field, but it does prevent this full clear, so the next date comes back unchanged.
    EXPECT_EQ(shown(date_clear_value(date, {})), "1970-01-01 00:00:00");
    Args positional_only { pos(str("year")) };
    EXPECT_EQ(shown(date_clear_value(date, positional_only)), "2024-03-08 10:20:30");
    // The Offset date's own wall clock is cleared.
    DateValue offset { wall(2024, 3, 8, 10) - 7200, DateTimeZone::offset(7200), {} };
    Args hour { kw("hour", num(0)) };
    // Midnight on the +2 clock is 22:00 UTC of the previous day. Clearing the UTC hour instead
    // would show 02:00.
    EXPECT_EQ(shown(date_clear_value(offset, hour)), "2024-03-08 00:00:00");
}

}
