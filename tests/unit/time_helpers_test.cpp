/*
 * Tests for the runtime's date arithmetic, built up in layers: conversion between seconds and the
 * civil calendar, moving a date by a duration, arithmetic on durations themselves, and finally the
 * local zone and the clock. Timestamps are signed seconds from 1970 in UTC. A duration carries an
 * exact total of seconds together with calendar parts and, when it was made from two dates, those
 * dates as its start and end. The helpers below turn readable dates into timestamps and back, so
 * the tables can be checked by eye. Tests of local time first create a TimeZone object, since
 * their results depend on the zone in force.
 */
#include "runtime/dates/time_helpers.h"

#include "date_test_support.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace tanvo::runtime {

using date::testing::TimeZone;

namespace {

// Lets the tables name instants as UTC dates; show() goes the other way.
int64_t utc(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return seconds_from_civil({ { year, month, day }, hour, minute, second });
}

// The format is set so that tests can see whether add_duration carries it over to the new date.
DateValue date_at(int64_t timestamp, DateTimeZone zone = DateTimeZone::utc())
{
    return { timestamp, std::move(zone), std::optional<std::string>("%Q") };
}

// Gives the duration exactly the seconds its parts are worth, so no residual is left and the parts
// alone move the date.
DurationValue calendar(DurationParts parts)
{
    return duration_with_seconds_and_parts(approximate_seconds(parts), parts);
}

// Compares dates as text so that a failure prints something readable. The year is padded to four
// digits but may be longer or negative, hence the long long cast and the roomy buffer.
std::string show(int64_t timestamp)
{
    auto t = civil_from_seconds(timestamp);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.date.year),
        t.date.month, t.date.day, t.hour, t.minute, t.second);
    return text;
}

}

TEST(Calendar, CivilDaysRoundTrip)
{
    struct Case {
        int64_t days;
        CivilDate date;
    };
    // Covers both sides of the epoch, leap days and the step below year 0: this calendar has a
    // year 0, and the day before its first is 31 December of year -1.
    Case const cases[] = {
        { 0, { 1970, 1, 1 } },
        { -1, { 1969, 12, 31 } },
        { 11016, { 2000, 2, 29 } },
        { 19782, { 2024, 2, 29 } },
        { -719528, { 0, 1, 1 } },
        { -719529, { -1, 12, 31 } },
        { 2932896, { 9999, 12, 31 } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
        EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    }
    // Walks from about year -220 to 4160 in steps of 97 days, so the samples fall on changing days
    // and months. ASSERT stops at the first mismatch instead of reporting thousands.
    for (int64_t days = -800000; days < 800000; days += 97) {
        CivilDate d = civil_from_days(days);
        ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
        ASSERT_LE(d.day, days_in_month(d.year, d.month));
    }
}

TEST(Calendar, SecondsBefore1970FallOnTheEarlierDay)
{
    // Division that truncates would put -1 on day 0. It has to round down, to day -1 with 86399
    // seconds left, which is 23:59:59.
    EXPECT_EQ(show(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(show(-86400), "1969-12-31 00:00:00");
    EXPECT_EQ(show(86399), "1970-01-01 23:59:59");
    // The smallest timestamp lies some 292 billion years back; checking the first digits is enough
    // to show that the conversion did not overflow.
    EXPECT_EQ(show(INT64_MIN).substr(0, 5), "-2922");
}

TEST(Calendar, LeapYears)
{
    // A century year is leap only when 400 divides it, so 2000 is and 1900 is not. The rule also
    // has to hold for negative years.
    EXPECT_TRUE(is_leap_year(2024));
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_FALSE(is_leap_year(1900));
    EXPECT_FALSE(is_leap_year(2023));
    EXPECT_TRUE(is_leap_year(-4));
    EXPECT_EQ(days_in_month(2024, 2), 29);
    EXPECT_EQ(days_in_month(2100, 2), 28);
    EXPECT_EQ(days_in_month(2023, 4), 30);
}

TEST(AddDuration, CalendarPartsFollowMonthLengths)
{
    struct Case {
        int64_t from;
        DurationParts parts;
        int64_t factor;
        char const* expected;
    };
    // Years and months move first, and a day the new month lacks becomes its last day; weeks, days
    // and time are then added at fixed length. For 31 March plus one month and one day, April has
    // 30 days, so the date goes to 30 April and then to 1 May. Adding the day first would give
    // another result. Going back 25 months from January 2024 crosses two year ends and lands in
    // December 2021.
    Case const cases[] = {
        { utc(2024, 1, 31, 10), { .months = 1 }, 1, "2024-02-29 10:00:00" },
        { utc(2023, 1, 31), { .months = 1 }, 1, "2023-02-28 00:00:00" },
        { utc(2024, 2, 29), { .years = 1 }, 1, "2025-02-28 00:00:00" },
        { utc(2024, 3, 31), { .months = 1 }, -1, "2024-02-29 00:00:00" },
        { utc(2024, 12, 15), { .months = 1 }, 1, "2025-01-15 00:00:00" },
        { utc(2024, 1, 15), { .months = 1 }, -1, "2023-12-15 00:00:00" },
        { utc(2024, 1, 15), { .months = 13 }, 1, "2025-02-15 00:00:00" },
        { utc(2024, 1, 15), { .months = 25 }, -1, "2021-12-15 00:00:00" },
        { utc(1969, 12, 31, 23, 59, 59), { .months = 2 }, 1, "1970-02-28 23:59:59" },
        { utc(2024, 3, 31), { .months = 1, .days = 1 }, 1, "2024-05-01 00:00:00" },
        { utc(2024, 1, 1), { .weeks = 1, .days = 1, .hours = 1, .minutes = 1, .seconds = 1 }, 1,
            "2024-01-09 01:01:01" },
        { utc(2024, 1, 1), { .hours = 25 }, -1, "2023-12-30 23:00:00" },
    };
    for (auto const& c : cases) {
        auto moved = add_duration(date_at(c.from), calendar(c.parts), c.factor);
        ASSERT_TRUE(moved) << c.expected;
        EXPECT_EQ(show(moved->timestamp), c.expected);
        EXPECT_EQ(moved->format, "%Q");
    }
}

TEST(AddDuration, OffsetZoneUsesItsOwnCalendarLocalZoneUsesUtc)
{
    // 2024-01-31 23:30 at +01:00 is 22:30 UTC; on the UTC calendar it would stay in January.
    auto zone = DateTimeZone::offset(3600, "CET");
    auto moved = add_duration(date_at(utc(2024, 1, 31, 22, 30), zone), calendar({ .months = 1 }), 1);
    ASSERT_TRUE(moved);
    // Adding the offset back shows the time on the zone's own clock, where 31 January is cut to 29
    // February and 23:30 is kept.
    EXPECT_EQ(show(moved->timestamp + 3600), "2024-02-29 23:30:00");
    EXPECT_EQ(moved->timezone, zone);

    // A POSIX TZ offset is what must be added to reach UTC, so XST-5 lies five hours ahead, and
    // 22:30 UTC is already 03:30 on 1 February there.
    TimeZone tz("XST-5");
    auto local = add_duration(date_at(utc(2024, 1, 31, 22, 30), DateTimeZone::local()), calendar({ .months = 1 }), 1);
    ASSERT_TRUE(local);
    EXPECT_EQ(show(local->timestamp), "2024-02-29 22:30:00");
    EXPECT_EQ(local->timezone.kind, DateTimeZone::Kind::Local);
}

TEST(AddDuration, ResidualSecondsMoveByFixedLength)
{
    int64_t from = utc(2024, 1, 31);
    // This duration has no parts, so all 90 seconds are residual, and the factor -1 moves the date
    // back by them.
    auto plain = add_duration(date_at(from), duration_of_seconds(BigInt(90)), -1);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->timestamp, from - 90);

    // Seconds equal to the parts' approximate length add nothing beyond the parts.
    auto month = add_duration(date_at(from), duration_with_seconds_and_parts(BigInt(2628000), { .months = 1 }), 1);
    ASSERT_TRUE(month);
    EXPECT_EQ(show(month->timestamp), "2024-02-29 00:00:00");

    // One month is taken as 2628000 seconds, a twelfth of 365 days. The 10 seconds beyond that are
    // residual and are added after the calendar step.
    auto month_and_a_bit = add_duration(date_at(from), duration_with_seconds_and_parts(BigInt(2628010), { .months = 1 }), 1);
    ASSERT_TRUE(month_and_a_bit);
    EXPECT_EQ(show(month_and_a_bit->timestamp), "2024-02-29 00:00:10");
}

TEST(AddDuration, OverflowGivesNothing)
{
    // Every step that can leave the 64-bit range must give an empty result instead of wrapping.
    // 2^100 seconds do not fit at all, and 2^62 weeks overflow once turned into days.
    BigInt huge = BigInt::from_i128(i128(1) << 100);
    EXPECT_FALSE(add_duration(date_at(0), duration_of_seconds(huge), 1));
    EXPECT_FALSE(add_duration(date_at(INT64_MAX - 10), duration_of_seconds(BigInt(11)), 1));
    EXPECT_FALSE(add_duration(date_at(INT64_MIN + 10), duration_of_seconds(BigInt(11)), -1));
    EXPECT_FALSE(add_duration(date_at(0), calendar({ .years = int64_t(1) << 40 }), 1));
    EXPECT_FALSE(add_duration(date_at(0), calendar({ .months = INT64_MIN }), 1));
    EXPECT_FALSE(add_duration(date_at(0), calendar({ .weeks = int64_t(1) << 62 }), 1));
    // The shift into the zone's own time already overflows by one second, so the move fails
    // although its result, a day earlier, would fit.
    EXPECT_FALSE(add_duration(date_at(INT64_MAX, DateTimeZone::offset(1)), calendar({ .days = 1 }), -1));
    EXPECT_FALSE(add_duration(date_at(INT64_MAX - 86400), calendar({ .days = 1 }), 1));
    // Landing exactly on INT64_MAX is still allowed; one second more fails, as tested above.
    EXPECT_TRUE(add_duration(date_at(INT64_MAX - 10), duration_of_seconds(BigInt(10)), 1));
}

TEST(Durations, ApproximateSecondsSumsExactly)
{
    // A year counts 365 days: 31536000 + 2628000 + 86400 = 34250400.
    EXPECT_EQ(approximate_seconds({ .years = 1, .months = 1, .days = 1 }), BigInt(34250400));
    // All seven fields at their maximum give a sum far beyond 64 bits, so it has to be added up in
    // BigInt.
    DurationParts extreme { INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX };
    BigInt expected = BigInt(INT64_MAX) * BigInt(31536000 + 2628000 + 604800 + 86400 + 3600 + 60 + 1);
    EXPECT_EQ(approximate_seconds(extreme), expected);
}

TEST(Durations, BetweenAndNegation)
{
    // The length is end minus start, 40 - 100 = -60, and it holds no calendar parts.
    auto between = duration_between(date_at(100), date_at(40));
    EXPECT_EQ(between.seconds, BigInt(-60));
    EXPECT_TRUE(between.parts.is_zero());
    // Negating also swaps start and end, so the seconds still equal end minus start: 100 - 40 =
    // 60.
    auto back = negated(between);
    EXPECT_EQ(back.seconds, BigInt(60));
    ASSERT_TRUE(back.start && back.end);
    EXPECT_EQ(back.start->timestamp, 40);
    EXPECT_EQ(back.end->timestamp, 100);

    auto parts = negated(duration_with_seconds_and_parts(BigInt(5), { .years = 1, .seconds = -3 }));
    EXPECT_EQ(parts.parts, (DurationParts { .years = -1, .seconds = 3 }));
    // INT64_MIN has no positive counterpart in 64 bits. All the parts are dropped then, the years
    // as well, and the exact seconds alone carry the length.
    auto unnegatable = negated(duration_with_seconds_and_parts(BigInt(5), { .years = 1, .days = INT64_MIN }));
    EXPECT_TRUE(unnegatable.parts.is_zero());
    EXPECT_EQ(unnegatable.seconds, BigInt(-5));
}

TEST(Durations, PlusKeepsExactSecondsAndAnchors)
{
    auto a = duration_between(date_at(0), date_at(10));
    auto b = duration_with_seconds_and_parts(BigInt(86400) * BigInt(INT64_MAX), { .days = INT64_MAX });
    // Adding b to itself overflows the days, so the parts are dropped while the seconds stay
    // exact. The sum takes its start from the first operand and its end from the second.
    auto sum = plus(plus(b, b), a);
    EXPECT_EQ(sum.seconds, BigInt(86400) * BigInt(INT64_MAX) * BigInt(2) + BigInt(10));
    EXPECT_TRUE(sum.parts.is_zero());
    EXPECT_FALSE(sum.start);  // the first operand has none, whatever the second has
    ASSERT_TRUE(sum.end);
    EXPECT_EQ(sum.end->timestamp, 10);

    // The second operand has no end, so the first one's is kept as it was; the 5 added seconds do
    // not move it.
    auto anchored = plus(a, duration_of_seconds(BigInt(5)));
    ASSERT_TRUE(anchored.start && anchored.end);
    EXPECT_EQ(anchored.end->timestamp, 10);

    auto parts = plus(calendar({ .months = 1 }), calendar({ .months = 2, .hours = 1 }));
    EXPECT_EQ(parts.parts, (DurationParts { .months = 3, .hours = 1 }));

    // Only the seconds change, 10 - 3 = 7, and both anchors stay.
    auto longer = plus_seconds(a, BigInt(-3));
    EXPECT_EQ(longer.seconds, BigInt(7));
    EXPECT_TRUE(longer.start && longer.end);
}

TEST(Durations, MonthsBetween)
{
    struct Case {
        int64_t start, end;
        int64_t months;
    };
    // Counts whole months by comparing days of the month: from 31 January to 29 February none is
    // complete. Backwards, 15 March to 20 January is one full month and to 10 January two.
    Case const cases[] = {
        { utc(2024, 1, 31), utc(2024, 2, 29), 0 },
        { utc(2024, 1, 15), utc(2024, 3, 15), 2 },
        { utc(2024, 3, 15), utc(2024, 1, 20), -1 },
        { utc(2024, 3, 15), utc(2024, 1, 10), -2 },
        { utc(2024, 1, 15, 23), utc(2024, 2, 15, 1), 1 },  // the time of day plays no part
        { utc(2023, 12, 1), utc(2025, 1, 1), 13 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(months_between_duration(duration_between(date_at(c.start), date_at(c.end))), c.months)
            << show(c.start) << " to " << show(c.end);

    // Zones are ignored: both ends are read on the UTC calendar.
    auto zoned = duration_between(date_at(utc(2024, 1, 31, 23), DateTimeZone::offset(7200)),
        date_at(utc(2024, 2, 29), DateTimeZone::offset(-7200)));
    EXPECT_EQ(months_between_duration(zoned), 0);

    // Without start and end the seconds are divided by 2628000 and cut toward zero, so 5256000
    // gives 2 and one second short of a month gives 0.
    EXPECT_EQ(months_between_duration(duration_of_seconds(BigInt(5256000))), 2);
    EXPECT_EQ(months_between_duration(duration_of_seconds(BigInt(-5256000))), -2);
    EXPECT_EQ(months_between_duration(duration_of_seconds(BigInt(2627999))), 0);
    // 2^80 seconds do not fit in 64 bits, and the answer is 0 rather than a wrapped count.
    EXPECT_EQ(months_between_duration(duration_of_seconds(BigInt::from_i128(i128(1) << 80))), 0);
}

TEST(LocalZone, ConvertsThroughTheCLibrary)
{
    // The TZ rule puts the zone one hour ahead of UTC and two hours from the last Sunday of March
    // to the last Sunday of October, so noon UTC in July is 14:00 and the January offset is 3600.
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    auto summer = local_time(utc(2024, 7, 1, 12));
    ASSERT_TRUE(summer);
    EXPECT_EQ(summer->time, (CivilTime { { 2024, 7, 1 }, 14, 0, 0 }));
    EXPECT_EQ(summer->utc_offset, 7200);
    EXPECT_TRUE(summer->daylight_saving);
    EXPECT_EQ(summer->abbreviation, "CEST");
    EXPECT_EQ(local_utc_offset(utc(2024, 1, 15)), 3600);

    EXPECT_EQ(timestamp_from_local({ { 2024, 7, 1 }, 14, 0, 0 }), utc(2024, 7, 1, 12));
    // Half past midnight on New Year's Day is still 23:30 of the old year in UTC, so the
    // conversion must carry back across the year.
    EXPECT_EQ(timestamp_from_local({ { 2024, 1, 1 }, 0, 30, 0 }), utc(2023, 12, 31, 23, 30));
}

TEST(LocalZone, FollowsTzChanges)
{
    {
        // The inner block ends the life of this TimeZone object before the next is created, so two
        // zones are tried in one process and neither offset may be remembered from the other.
        TimeZone tz("UTC0");
        EXPECT_EQ(local_utc_offset(0), 0);
        // mktime's -1 is a real instant here, not a failure.
        EXPECT_EQ(timestamp_from_local({ { 1969, 12, 31 }, 23, 59, 59 }), -1);
    }
    TimeZone tz("EST5");
    EXPECT_EQ(local_utc_offset(0), -5 * 3600);
    // The C library's struct tm keeps the year in an int, so a year of 2^40 cannot be passed on
    // and must give nothing.
    EXPECT_FALSE(timestamp_from_local({ { int64_t(1) << 40, 1, 1 }, 0, 0, 0 }));
}

TEST(Clock, MicrosAgreeWithTheSystemClock)
{
    // The clock is read before and after the call, and the result must lie between the two, ends
    // included. An exact match cannot be asked for because time passes between the readings.
    auto before = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    u128 micros = current_micros();
    auto after = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(micros, u128(before));
    EXPECT_LE(micros, u128(after));
}

}
