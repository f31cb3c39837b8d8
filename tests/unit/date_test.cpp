/*
 * Checks the date library below the script level: calendar arithmetic, building dates from values
 * and arguments, zone lookups, and durations. Much of it rests on one rule: a Local date's
 * timestamp counts seconds of the wall clock, while Utc and Offset dates store the real instant.
 * Reading the clock face therefore adds an offset only for Offset dates, and comparing a Local
 * date with a Utc one first needs the local offset removed. Tests that depend on the local zone
 * set TZ through a TimeZone object, which must outlive the calls it is meant to affect.
 */
#include "date_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo::runtime::date {

using namespace testing;

TEST(DateCalendar, PartsOfWallClockSeconds)
{
    struct Case {
        int64_t seconds;
        CivilDateTime parts;
    };
    // The parts start with the weekday, where 0 is Sunday, so 1970-01-01 has 4 for Thursday.
    // Second -1 must round down to the previous day and not towards zero. In the third row 3723 is
    // 1 hour, 2 minutes and 3 seconds. The last two rows step back over 1 March of year 0 and land
    // on 29 February, as year 0 is a leap year.
    Case const cases[] = {
        { 0, { 4, 1970, 1, 1, 0, 0, 0 } },
        { -1, { 3, 1969, 12, 31, 23, 59, 59 } },
        { 11016 * 86400 + 3723, { 2, 2000, 2, 29, 1, 2, 3 } },
        { -719468LL * 86400, { 3, 0, 3, 1, 0, 0, 0 } },
        { -719469LL * 86400, { 2, 0, 2, 29, 0, 0, 0 } },
    };
    for (auto const& c : cases) {
        auto p = civil_parts(c.seconds);
        EXPECT_EQ(p, c.parts) << c.seconds << " gave " << p.year << "-" << p.month << "-" << p.day << " wd " << p.weekday;
    }
}

TEST(DateCalendar, TheEarliestSecondSplitsWithoutOverflow)
{
    // The remainder by 86400 is -55808 here, and rounding down turns it into 86400 - 55808 = 30592
    // seconds, or 08:29:52. Multiplying the rounded day count back into seconds would fall below
    // the int64_t range.
    auto p = civil_parts(INT64_MIN);
    EXPECT_EQ(p.weekday, 0);
    EXPECT_EQ(p.hour, 8u);
    EXPECT_EQ(p.minute, 29u);
    EXPECT_EQ(p.second, 52u);
    EXPECT_EQ(civil_parts(INT64_MAX).second, 7u);
}

TEST(DateCalendar, WallClockFollowsOnlyOffsetZones)
{
    // The Offset date stores the instant, so its hour moves by 3600 seconds. The Local timestamp
    // is already wall clock time and must not be shifted again.
    EXPECT_EQ(date_parts({ 0, DateTimeZone::offset(3600), {} }).hour, 1u);
    EXPECT_EQ(date_parts({ 0, DateTimeZone::local(), {} }).hour, 0u);
    EXPECT_EQ(date_parts({ 0, DateTimeZone::utc(), {} }).hour, 0u);
}

TEST(DateCalendar, ClampingAndStrictConstructors)
{
    // A day that its month lacks is pulled back to the month's last day. 2100 is no leap year,
    // being divisible by 100 but not by 400, while 2000 is one.
    EXPECT_EQ(MUST(date_from_parts(2024, 2, 31, 0, 0, 0)), wall(2024, 2, 29));
    EXPECT_EQ(MUST(date_from_parts(2100, 2, 29, 0, 0, 0)), wall(2100, 2, 28));
    EXPECT_EQ(MUST(date_from_parts(2000, 2, 29, 0, 0, 0)), wall(2000, 2, 29));
    // Second 60 is accepted and carries into the next minute.
    EXPECT_EQ(MUST(date_from_parts(2024, 1, 1, 0, 0, 60)), wall(2024, 1, 1, 0, 1, 0));
    // Pulling back applies only to days 1 to 31; day 0 and day 32 are errors in any month.
    EXPECT_EQ(error_of(date_from_parts(2024, 1, 0, 0, 0, 0)), "invalid date parts");
    EXPECT_EQ(error_of(date_from_parts(2024, 1, 32, 0, 0, 0)), "invalid date parts");
    EXPECT_EQ(error_of(date_from_parts(2024, 1, 1, 24, 0, 0)), "invalid date parts");
    EXPECT_EQ(error_of(date_from_parts(2024, 1, 1, 0, 60, 0)), "invalid date parts");
    EXPECT_EQ(error_of(date_from_parts(2024, 13, 1, 0, 0, 0)), "invalid date parts");

    // This function does not pull days back: a day that the month lacks gives no result.
    EXPECT_FALSE(timestamp_from_utc_parts(2023, 2, 29, 0, 0, 0));
    EXPECT_FALSE(timestamp_from_utc_parts(2024, 4, 31, 0, 0, 0));
    EXPECT_FALSE(timestamp_from_utc_parts(2024, 1, 1, 0, 0, 61));
    EXPECT_EQ(timestamp_from_utc_parts(2024, 2, 29, 12, 0, 0), wall(2024, 2, 29, 12));
}

TEST(DateCalendar, ParsedZonesAndTheirLabels)
{
    // An offset of zero becomes the Utc zone itself, not an Offset of 0 with a label.
    auto utc = MUST(date_value_from_parts_with_timezone(2024, 3, 5, 10, 0, 0, 0, "x"));
    EXPECT_EQ(utc.timezone, DateTimeZone::utc());
    auto india = MUST(date_value_from_parts_with_timezone(2024, 3, 5, 10, 0, 0, 19800, "x"));
    EXPECT_EQ(india.timezone, DateTimeZone::offset(19800, "GMT+05:30"));
    // The given parts are wall clock time, so the stored instant is 19800 seconds earlier.
    EXPECT_EQ(india.timestamp, wall(2024, 3, 5, 10) - 19800);
    EXPECT_EQ(gmt_offset_label(-28800), "GMT-08:00");
    auto local = MUST(date_value_from_parts_with_timezone(2024, 3, 5, 10, 0, 0, std::nullopt, "x"));
    EXPECT_EQ(local.timezone, DateTimeZone::local());
    // The last argument is the source text, quoted in the message as it came, leading space
    // included.
    EXPECT_EQ(error_of(date_value_from_parts_with_timezone(2023, 2, 29, 0, 0, 0, std::nullopt, " 2023-02-29")),
        "invalid date ` 2023-02-29`");
}

TEST(DateConstruction, FromValues)
{
    // Numbers are taken as seconds, with true as 1 and the fraction of 1.9 dropped.
    EXPECT_EQ(show(date_value_from_value_with_format(Value::boolean(true), std::nullopt)), "1970-01-01 00:00:01");
    EXPECT_EQ(show(date_value_from_value_with_format(Value::decimal(1.9), std::nullopt)), "1970-01-01 00:00:01");
    EXPECT_EQ(show(date_value_from_value_with_format(str("03/05/2024"), std::nullopt)), "2024-03-05 00:00:00");
    EXPECT_EQ(show(date_value_from_value_with_format(str("05.03.2024"), "%d.%m.%Y")), "2024-03-05 00:00:00");
    EXPECT_EQ(error_of(date_value_from_value_with_format(Value::array(), std::nullopt)),
        "date requires a date-compatible value");
    // An integer too large for a 64-bit timestamp is refused with the same message as a wrong
    // type, not wrapped.
    EXPECT_EQ(error_of(date_value_from_value_with_format(Value::integer(*BigInt::parse("99999999999999999999")),
                  std::nullopt)),
        "date requires a date-compatible value");

    DateValue offset { 5, DateTimeZone::offset(60, "X"), std::string("%Y") };
    // A value that is already a date passes through with its zone, label and own format; the
    // format argument has no effect on it.
    auto copy = MUST(date_value_from_value_with_format(Value::date(offset), "%d"));
    EXPECT_EQ(copy, offset);
}

TEST(DateConstruction, DateGlobalArguments)
{
    // A format that is not a string is ignored, and the text is parsed freely.
    Args text_with_bad_format { pos(str("2024-03-05")), kw("format", num(5)) };
    EXPECT_EQ(show(date_value_from_args(text_with_bad_format)), "2024-03-05 00:00:00");

    // When both are given, day wins over dayofmonth. Day 31 is then pulled back to 30, as April
    // has no 31st.
    Args parts { kw("year", num(2023)), kw("month", num(4)), kw("day", num(31)), kw("dayofmonth", num(4)),
        kw("hour", num(7)), kw("minute", num(8)), kw("second", num(9)) };
    auto date = MUST(date_value_from_args(parts));
    EXPECT_EQ(show(date), "2023-04-30 07:08:09");
    EXPECT_EQ(date.timezone, DateTimeZone::local());

    Args bad_month { kw("year", num(2024)), kw("month", num(13)) };
    EXPECT_EQ(error_of(date_value_from_args(bad_month)), "invalid date parts");

    // A field that is not a number keeps the clock's reading.
    auto now = MUST(current_local_date());
    Args year_only { kw("year", str("x")) };
    EXPECT_EQ(date_parts(MUST(date_value_from_args(year_only))).year, date_parts(now).year);
}

TEST(DateConstruction, ClockDatesReadTheLocalWallClock)
{
    TimeZone zone("XST-02");  // two hours east, no daylight saving
    auto local = MUST(current_local_date());
    auto utc = MUST(current_utc_date());
    EXPECT_EQ(local.timezone, DateTimeZone::local());
    EXPECT_EQ(utc.timezone, DateTimeZone::utc());
    // The Local timestamp runs 7200 seconds ahead of the Utc one, and the tolerance covers a
    // second that ticks over between the two readings.
    EXPECT_NEAR(double(local.timestamp - utc.timestamp), 7200.0, 1.0);
    auto no_args = MUST(date_value_from_args({}));
    EXPECT_NEAR(double(no_args.timestamp - local.timestamp), 0.0, 1.0);
    // The same instant, whichever way it was read.
    EXPECT_NEAR(double(seconds_between(local, utc)), 0.0, 1.0);
    // Taking 7200 off turns the local reading back into UTC seconds; the 2000 milliseconds are
    // slack.
    EXPECT_GT(current_millis(), u128(local.timestamp - 7200) * 1000 - 2000);
}

TEST(DateZones, LocalZoneQueries)
{
    TimeZone zone(NEW_YORK);
    int64_t summer = wall(2024, 7, 1, 12);
    int64_t winter = wall(2024, 1, 15, 12);
    // The functions ending in for_civil take wall clock seconds, the one ending in at_utc takes an
    // instant. Noon in summer is 16:00 UTC, so both lookups must agree on -14400.
    EXPECT_EQ(local_timezone_offset_seconds_for_civil(summer), -14400);
    EXPECT_EQ(local_timezone_offset_seconds_for_civil(winter), -18000);
    EXPECT_TRUE(local_timezone_is_dst_for_civil(summer));
    EXPECT_FALSE(local_timezone_is_dst_for_civil(winter));
    EXPECT_EQ(local_timezone_abbreviation_for_civil(summer), "EDT");
    EXPECT_EQ(local_timezone_abbreviation_for_civil(winter), "EST");
    EXPECT_EQ(local_timezone_offset_seconds_at_utc(wall(2024, 7, 1, 16)), -14400);
    EXPECT_EQ(date_dst_offset_seconds({ summer, DateTimeZone::local(), {} }), 3600);
    EXPECT_EQ(date_dst_offset_seconds({ winter, DateTimeZone::local(), {} }), 0);
    // Daylight saving is looked up only for Local dates, so a Utc date at a summer time has none.
    EXPECT_EQ(date_dst_offset_seconds({ summer, DateTimeZone::utc(), {} }), 0);
    EXPECT_EQ(date_zone_offset_seconds({ summer, DateTimeZone::utc(), {} }), 0);
    EXPECT_EQ(date_zone_offset_seconds({ summer, DateTimeZone::local(), {} }), -14400);
    EXPECT_EQ(date_timezone_name({ summer, DateTimeZone::local(), {} }), NEW_YORK);
    // This offset is that of the current moment, so either value is right depending on when the
    // test runs.
    EXPECT_TRUE(local_timezone_offset_string() == "-0500" || local_timezone_offset_string() == "-0400");
}

TEST(DateZones, ZoneNames)
{
    {
        TimeZone zone("Etc/UTC");
        EXPECT_EQ(local_timezone_name_long(), "UTC");
    }
    {
        TimeZone zone("Europe/Berlin");
        EXPECT_EQ(local_timezone_name_long(), "Europe/Berlin");
    }
    {
        TimeZone zone("UTC0");
        EXPECT_EQ(local_timezone_offset_string(), "+0000");
        EXPECT_EQ(local_timezone_abbreviation_for_civil(0), "UTC");
    }
    {
        // In a POSIX TZ string a positive number means west of Greenwich, so the sign flips in the
        // result.
        TimeZone zone("XST5");
        EXPECT_EQ(local_timezone_offset_string(), "-0500");
    }
    // Without a label the name is built from the seconds; with one, the label wins.
    EXPECT_EQ(date_timezone_name({ 0, DateTimeZone::offset(19800), {} }), "GMT+05:30");
    EXPECT_EQ(date_timezone_name({ 0, DateTimeZone::offset(19800, "IST"), {} }), "IST");
    EXPECT_EQ(date_timezone_name({ 0, DateTimeZone::offset(-18000), {} }), "GMT-05:00");
    EXPECT_EQ(date_timezone_name({ 0, DateTimeZone::utc(), {} }), "UTC");
}

TEST(DateZones, ShiftsBetweenUtcAndLocal)
{
    TimeZone zone("XST-02");
    // The shift adds 7200 to the timestamp and marks it Local, so the stored number changes while
    // the instant stays the same. The way back must undo both.
    auto local = date_gmt_to_local(utc_date(2024, 3, 5));
    EXPECT_EQ(local.timezone, DateTimeZone::local());
    EXPECT_EQ(show(local), "2024-03-05 02:00:00");
    auto back = date_local_to_gmt(local);
    EXPECT_EQ(back, utc_date(2024, 3, 5));
    EXPECT_EQ(date_instant(local), utc_date(2024, 3, 5).timestamp);
}

TEST(DateZones, DifferencesOfLocalDatesKeepTheirWallClocks)
{
    TimeZone zone(NEW_YORK);
    // The day of the spring change has 23 hours on the clock's instants but is one calendar day.
    EXPECT_EQ(seconds_between(local_date(2024, 3, 9, 12), local_date(2024, 3, 10, 12)), 86400);
    // A Local date against a Utc one compares instants: 12:00 EDT is 16:00 UTC.
    EXPECT_EQ(seconds_between(local_date(2024, 7, 1, 12), utc_date(2024, 7, 1, 16)), 0);
}

TEST(Durations, FromArguments)
{
    Args hours_and_minutes { kw("hours", num(1)), kw("minutes", num(30)) };
    auto d = MUST(duration_from_args(hours_and_minutes));
    // A duration holds a total in seconds and the calendar parts as they were given, so 1 hour 30
    // minutes is both 5400 and the parts 1 and 30.
    EXPECT_EQ(d.seconds, BigInt(5400));
    EXPECT_EQ(d.parts, (DurationParts { 0, 0, 0, 0, 1, 30, 0 }));

    // Milliseconds go into the total only and leave the parts at zero. They are cut towards zero,
    // so -1500 gives -1 and not -2.
    Args millis { kw("ms", num(1500)) };
    d = MUST(duration_from_args(millis));
    EXPECT_EQ(d.seconds, BigInt(1));
    EXPECT_TRUE(d.parts.is_zero());
    Args negative_millis { kw("ms", num(-1500)) };
    EXPECT_EQ(MUST(duration_from_args(negative_millis)).seconds, BigInt(-1));

    // A bare number counts as seconds and adds to the keywords: 30 + 60 = 90.
    Args mixed { pos(num(30)), kw("minutes", num(1)) };
    d = MUST(duration_from_args(mixed));
    EXPECT_EQ(d.seconds, BigInt(90));
    EXPECT_EQ(d.parts.minutes, 1);

    // Colon text is turned into seconds first, and that number is then the count of the unit: 3600
    // hours, not one.
    Args colon_hours { kw("hours", str("1:00:00")) };
    EXPECT_EQ(MUST(duration_from_args(colon_hours)).parts.hours, 3600);

    Args fortnight { kw("fortnight", num(1)) };
    EXPECT_EQ(error_of(duration_from_args(fortnight)), "duration unit `fortnight` is not supported");
    // The range of the number is checked before the unit name, so an unknown unit with a huge
    // value reports the range.
    Args huge { kw("fortnight", str("123456789012345678901234567890")) };
    EXPECT_EQ(error_of(duration_from_args(huge)), "duration unit `fortnight` is out of range");
    EXPECT_EQ(MUST(duration_from_args({})).seconds, BigInt(0));
}

TEST(Durations, SecondsFromValues)
{
    struct Case {
        std::string_view text;
        std::optional<int64_t> seconds;
    };
    // Colon text needs exactly three fields, and an inner field may carry its own sign: 1:-30:00
    // is 3600 - 1800 = 1800. Underscores may stand between digits but not in front. Outer spaces
    // are trimmed, inner ones are refused.
    Case const cases[] = {
        { "-1:30:00", -5400 }, { "--1:30:00", -5400 }, { " 1:30:00 ", 5400 }, { "1:-30:00", 1800 },
        { "1_000", 1000 }, { "+5", 5 }, { "-5", -5 },
        { "1:30", std::nullopt }, { "_1000", std::nullopt }, { "", std::nullopt }, { "-+5", std::nullopt },
        { "++5", std::nullopt }, { "5x", std::nullopt }, { "1:2:3:4", std::nullopt }, { "1: 2:3", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = duration_seconds_from_value(str(c.text));
        if (!c.seconds) {
            EXPECT_EQ(error_of(result), fmt::format("invalid duration `{}`", c.text)) << c.text;
            continue;
        }
        // Stops the test here, since value() below needs a successful result.
        ASSERT_FALSE(result.is_error()) << c.text << ": " << error_of(result);
        EXPECT_EQ(result.value(), BigInt(*c.seconds)) << c.text;
    }
    EXPECT_EQ(MUST(duration_seconds_from_value(Value::decimal(90.7))), BigInt(90));
    EXPECT_EQ(error_of(duration_seconds_from_value(Value::array())), "duration requires numeric values");
}

TEST(Durations, GlobalForms)
{
    Args two_dates { pos(str("2024-01-02")), pos(str("2024-01-01")) };
    auto between = MUST(duration_value_from_args(two_dates));
    // The result is the second date minus the first, so an earlier second date gives a negative
    // duration. Both ends are kept with it.
    EXPECT_EQ(between.duration().seconds, BigInt(-86400));
    EXPECT_TRUE(between.duration().start && between.duration().end);

    Args bad_first { pos(str("nonsense")), pos(Value::array()) };
    // Both arguments are bad, and the error must be about the first one.
    EXPECT_EQ(error_of(duration_value_from_args(bad_first)), "invalid date `nonsense`");

    DurationValue calendar = duration_with_seconds_and_parts(BigInt(2628000), { 0, 1, 0, 0, 0, 0, 0 });
    Args one_duration { pos(Value::duration(calendar)) };
    // A duration passed in keeps its calendar parts; rebuilding it from seconds alone would lose
    // the month.
    EXPECT_EQ(MUST(duration_value_from_args(one_duration)).duration().parts.months, 1);
}

TEST(Durations, Components)
{
    // Fills the total from the parts, because both are needed: a duration of one month has no day
    // part, yet asking it for days gives 30.
    auto months = [](int64_t n) {
        DurationParts parts { 0, n, 0, 0, 0, 0, 0 };
        return duration_with_seconds_and_parts(approximate_seconds(parts), parts);
    };
    EXPECT_EQ(duration_component(months(1), DurationComponent::Months), num(1));
    EXPECT_EQ(duration_component(months(1), DurationComponent::Days), num(30));
    EXPECT_EQ(duration_component(months(13), DurationComponent::Years), num(1));
    // Years are whole months divided by 12 and rounded down, so -13 gives -2 and -1 gives -1.
    EXPECT_EQ(duration_component(months(-13), DurationComponent::Years), num(-2));
    EXPECT_EQ(duration_component(months(-1), DurationComponent::Years), num(-1));
    // One second short of 14 days, so only one week is complete.
    EXPECT_EQ(duration_component(duration_of_seconds(BigInt(1209599)), DurationComponent::Weeks), num(1));

    auto anchored = duration_between(utc_date(2024, 1, 31), utc_date(2025, 3, 30));
    // Thirteen months after 31 January 2024 is the end of February 2025; the fourteenth would be
    // complete on 31 March, one day after the end date.
    EXPECT_EQ(duration_component(anchored, DurationComponent::Months), num(13));
    EXPECT_EQ(duration_component(anchored, DurationComponent::Years), num(1));
}

}
