/*
 * Checks the member calls that scripts make on dates, durations and locale objects, and then the
 * global date functions. Member tests go through one fixture helper that asks whether the name
 * applies, dispatches the call and flattens the outcome to text, so errors, kinds and values are
 * all compared as strings. The global tests call their functions directly and look at the returned
 * values or error messages. Two pieces of state steer the results: the default format, which a
 * member call can change, and the local time zone, which a TimeZone object selects before the
 * dates that depend on it are used.
 */
#include "date_test_support.h"

#include <gtest/gtest.h>

namespace tanvo::runtime::date {

using namespace testing;

namespace {

// Each TEST_F gets a newly built fixture, so a default format changed in one test does not carry
// over into the next.
class Members : public ::testing::Test {
protected:
    // Turns a result into "kind value", "date ..." or "error: ...". The kind prefix matters: it
    // tells the integer 3 from the string "3", which would otherwise render alike.
    std::string call(Value const& receiver, std::string_view name, Args args = {})
    {
        // This check does not stop the helper. A name that fails it is still dispatched, so a
        // failing test reports both the missing name and the text that came back.
        EXPECT_TRUE(date_member_applies(receiver, name)) << name;
        auto result = call_date_member(receiver, name, args, default_format);
        if (result.is_error())
            return "error: " + std::string(result.error().message());
        // Dates are printed by show and not by render, and their text stays the full date and time
        // even after setformat has changed the default format.
        if (result.value().is(ValueKind::Date))
            return "date " + show(result.value().date());
        return std::string(result.value().type_name()) + " " + render(result.value());
    }

    // Local and Utc dates meet in some calls, so the local zone must be known.
    TimeZone zone { "UTC0" };
    // Handed to call_date_member on each call and writable by it: setformat stores its pattern
    // here, and later format calls in the same test read it back.
    std::string default_format = "YYYY-MM-dd HH:mm:ss";
};

Value date_at(DateValue date) { return Value::date(std::move(date)); }

}

TEST_F(Members, Applicability)
{
    Value text = str("abc");
    Value date = date_at(utc_date(2024, 3, 8));
    // These names apply to text as well as to dates. Applying only means that the name is claimed
    // as a date member; the call itself can still fail, as ReceiverKinds shows for year on "abc".
    for (std::string_view name : { "year", "am", "tz", "business_days_between", "subtractseconds", "dst_offset", "monthshortname" }) {
        EXPECT_TRUE(date_member_applies(text, name)) << name;
        EXPECT_TRUE(date_member_applies(date, name)) << name;
    }
    // Names as general as get or set are claimed for date receivers but not for text.
    for (std::string_view name : { "get", "set", "clear", "difference" }) {
        EXPECT_FALSE(date_member_applies(text, name)) << name;
        EXPECT_TRUE(date_member_applies(date, name)) << name;
    }
    // Near misses are refused even on a date. The match is exact and case-sensitive here, so
    // "Year" fails where "year" succeeds, and julianday is a field for get and set but not a
    // member of its own.
    for (std::string_view name : { "second", "seconds", "julianday", "date", "Year" })
        EXPECT_FALSE(date_member_applies(date, name)) << name;
}

// Calls whose name is recognised but whose receiver has no such value. The map holds a "year" key
// on purpose: the date member must report an error and not read the entry.
TEST_F(Members, ReceiverKinds)
{
    EXPECT_EQ(call(str("abc"), "year"), "error: year is not defined for string");
    EXPECT_EQ(call(str("abc"), "format"), "error: format is not defined for string");
    EXPECT_EQ(call(Value::map({ { "year", num(5) } }), "year"), "error: year is not defined for map");
    // The message carries the member's canonical spelling, not the one used in the call:
    // hourofampm is reported as hourOfAMPM, and dayname below as weekdayName.
    EXPECT_EQ(call(num(5), "hourofampm"), "error: hourOfAMPM is not defined for integer");
    Value duration = Value::duration(duration_of_seconds(BigInt(5400)));
    EXPECT_EQ(call(duration, "dayname"), "error: weekdayName is not defined for duration");
    Value other_object = Value::object(ObjectValue::make("place"));
    EXPECT_EQ(call(other_object, "format", { pos(num(1)) }), "error: format is not defined for object");
}

TEST_F(Members, ClockFields)
{
    // On the 12-hour clock hour 0 reads as 12, so 00:30 gives hour 12 with ampm 0. Noon gives the
    // same 12 with ampm 1, and only that half-day flag separates the two.
    Value half_past_midnight = date_at(utc_date(2024, 3, 8, 0, 30));
    EXPECT_EQ(call(half_past_midnight, "hourofampm"), "integer 12");
    EXPECT_EQ(call(half_past_midnight, "ampm"), "integer 0");
    EXPECT_EQ(call(half_past_midnight, "am"), "boolean true");
    EXPECT_EQ(call(half_past_midnight, "pm"), "boolean false");
    Value noon = date_at(utc_date(2024, 3, 8, 12));
    EXPECT_EQ(call(noon, "hourofampm"), "integer 12");
    EXPECT_EQ(call(noon, "ampm"), "integer 1");
    EXPECT_EQ(call(noon, "pm"), "boolean true");
    EXPECT_EQ(call(date_at(utc_date(2024, 3, 8, 13, 5)), "hourofampm"), "integer 1");
    EXPECT_EQ(call(date_at(utc_date(2024, 3, 8, 13, 5, 9)), "time"), "string 13:05:09");
    EXPECT_EQ(call(noon, "millisecond"), "integer 0");
}

TEST_F(Members, CalendarFields)
{
    Value friday = date_at(utc_date(2024, 3, 8));
    // Weeks of the month are counted in sevens from day 1, whatever the weekday: (8 - 1) / 7 + 1 =
    // 2, while the 7th still gives 1. A calendar row starting on Sunday would already put the 7th
    // in row 2.
    EXPECT_EQ(call(friday, "weekofmonth"), "integer 2");
    EXPECT_EQ(call(friday, "dayofweekinmonth"), "integer 2");
    EXPECT_EQ(call(date_at(utc_date(2024, 3, 7)), "weekofmonth"), "integer 1");
    EXPECT_EQ(call(friday, "month"), "integer 3");
    EXPECT_EQ(call(friday, "month", { kw("long", Value::boolean(true)) }), "string March");
    EXPECT_EQ(call(friday, "month", { kw("short", Value::boolean(true)) }), "string Mar");
    // When both keywords are true, long wins over short, and the number 1 counts as true. A false
    // long is the same as none, so the next call returns the integer again.
    EXPECT_EQ(call(friday, "month", { kw("short", Value::boolean(true)), kw("long", num(1)) }), "string March");
    EXPECT_EQ(call(friday, "month", { kw("long", Value::boolean(false)) }), "integer 3");
    // Weekdays run from Sunday = 1 to Saturday = 7, which makes Friday 6.
    EXPECT_EQ(call(friday, "weekday"), "integer 6");
    EXPECT_EQ(call(friday, "dayname"), "string Friday");
    EXPECT_EQ(call(friday, "monthabbrev"), "string Mar");
    // 31 days of January plus 29 of February plus 8 gives 68.
    EXPECT_EQ(call(friday, "dayofyear"), "integer 68");
    // 1 January 2021 falls before the first week of its year, so it takes the last week number of
    // 2020.
    EXPECT_EQ(call(date_at(utc_date(2021, 1, 1)), "week"), "integer 53");
    EXPECT_EQ(call(friday, "tz"), "string UTC");
    EXPECT_EQ(call(friday, "gmt"), "boolean true");
    Value east = date_at({ 0, DateTimeZone::offset(7200), {} });
    EXPECT_EQ(call(east, "zone_offset"), "integer 7200");
    EXPECT_EQ(call(east, "gmt"), "boolean false");
    EXPECT_EQ(call(east, "dst"), "boolean false");
}

TEST_F(Members, LocalZoneFields)
{
    // Replaces the fixture's UTC0 zone, which has no daylight saving, before the local dates below
    // are asked for their offsets.
    TimeZone new_york(NEW_YORK);
    Value summer = date_at(local_date(2024, 7, 1, 12));
    EXPECT_EQ(call(summer, "dst"), "boolean true");
    EXPECT_EQ(call(summer, "dstoffset"), "integer 3600");
    // The zone offset already includes daylight saving: -18000 standard plus 3600 gives -14400.
    EXPECT_EQ(call(summer, "zoneoffset"), "integer -14400");
    EXPECT_EQ(call(summer, "gmt"), "boolean false");
    EXPECT_EQ(call(date_at(local_date(2024, 1, 1, 12)), "dst"), "boolean false");
    EXPECT_EQ(call(summer, "format", { pos(str("%H:%M %Z")) }), "string 12:00 EDT");
    // A Local date's timestamp holds wall-clock seconds, so formatutc prints the same 12:00 and
    // changes just the zone name. An Offset date holds UTC seconds and does shift, as the Formats
    // test shows.
    EXPECT_EQ(call(summer, "formatutc", { pos(str("%H:%M %Z")) }), "string 12:00 UTC");
}

TEST_F(Members, DurationFields)
{
    // Each field is the whole duration in that unit, not the remainder after larger units: 5400
    // seconds is 1 hour and also 90 minutes.
    Value duration = Value::duration(duration_of_seconds(BigInt(5400)));
    EXPECT_EQ(call(duration, "hour"), "integer 1");
    EXPECT_EQ(call(duration, "minute"), "integer 90");
    Value negative = Value::duration(duration_of_seconds(BigInt(-5400)));
    // Fractions are dropped towards zero, so -1.5 hours gives -1 and not -2.
    EXPECT_EQ(call(negative, "hour"), "integer -1");
    // A duration given as 13 calendar months. Years come from the months, 13 / 12 = 1, while weeks
    // and days come out as totals: 395 days, and 395 / 7 = 56 whole weeks.
    DurationParts months { 0, 13, 0, 0, 0, 0, 0 };
    Value calendar = Value::duration(duration_with_seconds_and_parts(approximate_seconds(months), months));
    EXPECT_EQ(call(calendar, "year"), "integer 1");
    EXPECT_EQ(call(calendar, "month"), "integer 13");
    EXPECT_EQ(call(calendar, "weekofyear"), "integer 56");
    EXPECT_EQ(call(calendar, "dayofmonth"), "integer 395");
}

// The order of the calls matters up to the check of default_format: the first format call needs
// the initial pattern, and those after setformat need the replaced one.
TEST_F(Members, Formats)
{
    Value date = date_at(utc_date(2024, 3, 8, 9, 5, 3));
    EXPECT_EQ(call(date, "format"), "string 2024-03-08 09:05:03");
    EXPECT_EQ(call(date, "getformat"), "string YYYY-MM-dd HH:mm:ss");
    EXPECT_EQ(call(date, "setformat", { pos(str("%Y")) }), "date 2024-03-08 09:05:03");
    // A different date now prints with %Y as well, so setformat changed the shared default and not
    // a format kept on its receiver.
    EXPECT_EQ(call(date_at(utc_date(1999, 1, 1)), "format"), "string 1999");
    EXPECT_EQ(call(date, "get_format"), "string %Y");
    // The failed call must leave the stored pattern alone, which the check after it confirms.
    EXPECT_EQ(call(date, "set_format"), "error: date->setFormat requires a format string");
    EXPECT_EQ(default_format, "%Y");
    // The format keyword beats a positional pattern in either order, so "x" is ignored in both
    // calls.
    EXPECT_EQ(call(date, "format", { kw("format", str("%m")), pos(str("x")) }), "string 03");
    EXPECT_EQ(call(date, "format", { pos(str("x")), kw("format", str("%m")) }), "string 03");
    EXPECT_EQ(call(date, "format", { pos(str("EEEE d MMMM")), kw("locale", str("fr_FR")) }), "string vendredi 8 mars");
    // A pattern ICU refuses falls back without an error, with or without a locale.
    EXPECT_EQ(call(date, "format", { pos(str("JJ YYYY")), kw("locale", str("de")) }), "string JJ 2024");

    // Offset dates store UTC seconds, so 7200 is taken off to make the wall clock read 12:00. The
    // GMT form then shows 10:00, and naming a locale must not lose the offset.
    Value east = date_at({ wall(2024, 3, 8, 12) - 7200, DateTimeZone::offset(7200), {} });
    EXPECT_EQ(call(east, "format", { pos(str("HH:mm")) }), "string 12:00");
    EXPECT_EQ(call(east, "formatgmt", { pos(str("HH:mm")) }), "string 10:00");
    EXPECT_EQ(call(east, "format", { pos(str("HH:mm")), kw("locale", str("en-GB")) }), "string 12:00");
    // Without a pattern formatutc prints the full date and time, even though the default format is
    // "%Y" by now.
    EXPECT_EQ(call(east, "formatutc"), "string 2024-03-08 10:00:00");

    Args canada_args { pos(str("fr")), pos(str("CA")) };
    Value canada = locale_object(canada_args);
    // Here the locale is the receiver and the date an argument; the second argument, 1, asks for
    // the long style.
    EXPECT_EQ(call(canada, "format", { pos(date), pos(num(1)) }), "string 8 mars, 2024");
    EXPECT_EQ(call(canada, "format"), "error: locale->format requires a value");
}

TEST_F(Members, ChangesAndCounts)
{
    Value date = date_at(utc_date(2024, 1, 31, 10));
    EXPECT_EQ(call(date, "add", { kw("day", num(1)) }), "date 2024-02-01 10:00:00");
    EXPECT_EQ(call(date, "addseconds", { pos(num(60)) }), "date 2024-01-31 10:01:00");
    // Two months back from 31 January is November, which has 30 days, so the day is cut to 30.
    EXPECT_EQ(call(date, "subtract", { kw("months", num(2)) }), "date 2023-11-30 10:00:00");
    // Rolling wraps inside the field and leaves the larger ones alone: (10 + 15) mod 24 = 1, still
    // on the 31st.
    EXPECT_EQ(call(date, "roll", { kw("hours", num(15)) }), "date 2024-01-31 01:00:00");
    EXPECT_EQ(call(date, "get", { kw("dayofyear", Value::null()) }), "integer 31");
    EXPECT_EQ(call(date, "set", { kw("month", num(2)) }), "date 2024-02-29 10:00:00");
    EXPECT_EQ(call(date, "clear", { kw("hour", Value::null()) }), "date 2024-01-31 00:00:00");
    // The keyword's name picks the unit and its value is not used, so hours = 0 still yields the
    // 24 hours between the dates.
    EXPECT_EQ(call(date, "difference", { pos(str("2024-02-01 10:00")), kw("hours", num(0)) }), "integer 24");
    EXPECT_EQ(call(date, "difference"), "error: date_difference requires an end date");
    // Days are full 24-hour spans cut towards zero. 31 January 10:00 to 1 February 22:00 is 36
    // hours, hence 1; the next call goes 36 hours back, hence -1, although two midnights lie
    // between.
    EXPECT_EQ(call(date, "daysbetween", { pos(date_at(utc_date(2024, 2, 1, 22))) }), "integer 1");
    EXPECT_EQ(call(date, "days_between", { pos(date_at(utc_date(2024, 1, 29, 22))) }), "integer -1");
    EXPECT_EQ(call(date, "hoursbetween", { pos(str("2024-01-31 12:30")) }), "integer 2");
    EXPECT_EQ(call(date, "minutes_between", { pos(str("2024-01-31 12:30")) }), "integer 150");
    EXPECT_EQ(call(date, "secondsbetween", { pos(date_at(utc_date(1970, 1, 1))) }), "integer -1706695200");
    // Counts the weekdays reached after the starting day: Wednesday 31 January is left out, then
    // Thursday, Friday and Monday 5 February give 3.
    EXPECT_EQ(call(date, "businessdaysbetween", { pos(str("2024-02-05")) }), "integer 3");
    EXPECT_EQ(call(date, "secondsbetween"), "error: date between requires another date");
    // The largest 64-bit number of years must come back as an error instead of overflowing.
    EXPECT_EQ(call(date, "add", { kw("years", str("9223372036854775807")) }), "error: date duration offset is out of range");
}

TEST(DateGlobals, ZoneShifts)
{
    // The message repeats the name that was passed in, so each spelling of the function reports
    // itself.
    EXPECT_EQ(error_of(date_zone_shift_value({}, "date_GMTtoLocal", true)), "date_GMTtoLocal requires a date value");
    EXPECT_EQ(error_of(date_zone_shift_value({}, "dateLocalToGMT", false)), "dateLocalToGMT requires a date value");
    // POSIX zone strings count hours west of UTC, so "XST-02" means two hours ahead of it.
    // Midnight UTC therefore becomes 02:00 Local, and shifting back restores the original date.
    TimeZone zone("XST-02");
    Args midnight { pos(str("2024-03-05 00:00 UTC")) };
    auto local = MUST(date_zone_shift_value(midnight, "date_gmttolocal", true));
    EXPECT_EQ(local.date().timezone, DateTimeZone::local());
    EXPECT_EQ(local.date().timestamp, wall(2024, 3, 5, 2));
    Args back { pos(local) };
    auto utc = MUST(date_zone_shift_value(back, "date_localtogmt", false));
    EXPECT_EQ(utc.date(), utc_date(2024, 3, 5));
    Args nonsense { pos(str("nonsense")) };
    EXPECT_EQ(error_of(date_zone_shift_value(nonsense, "x", true)), "invalid date `nonsense`");
}

TEST(DateGlobals, ParseAndFormat)
{
    EXPECT_EQ(error_of(date_parse_global_value({})), "date_parse requires a date string");
    Args plain { pos(str("2024-03-05 10:30 EST")) };
    auto parsed = MUST(date_parse_global_value(plain));
    // An abbreviation in the text becomes a fixed offset, -5 * 3600 = -18000, labelled in GMT form
    // and not with the "EST" that was read. Parsing with an explicit format gives the same zone.
    EXPECT_EQ(parsed.date().timezone, DateTimeZone::offset(-18000, "GMT-05:00"));
    Args formatted { pos(str("05.03.2024 EST")), kw("format", str("%d.%m.%Y %Z")) };
    parsed = MUST(date_parse_global_value(formatted));
    EXPECT_EQ(parsed.date().timezone, DateTimeZone::offset(-18000, "GMT-05:00"));
    EXPECT_EQ(show(parsed.date()), "2024-03-05 00:00:00");
    Args number { pos(num(20240305)) };  // rendered, then read as digits
    EXPECT_EQ(show(MUST(date_parse_global_value(number)).date()), "2024-03-05 00:00:00");

    EXPECT_EQ(error_of(date_format_global_value({}, "%Y")), "date_format requires a date value");
    Args one { pos(str("2024-03-05 10:30")) };
    EXPECT_EQ(render(MUST(date_format_global_value(one, "YYYY-MM-dd HH:mm:ss"))), "2024-03-05 10:30:00");
    EXPECT_EQ(render(MUST(date_format_global_value(one, "%d"))), "05");
    // A second argument that is not text is rendered and used as the pattern. "5" holds no codes,
    // so it is printed unchanged, and the "%d" default is not consulted.
    Args second_not_text { pos(str("2024-03-05 10:30")), pos(num(5)) };
    EXPECT_EQ(render(MUST(date_format_global_value(second_not_text, "%d"))), "5");
    Args keyword { pos(str("2024-03-05 10:30")), pos(str("%Y")), kw("format", str("%m")) };
    EXPECT_EQ(render(MUST(date_format_global_value(keyword, "%d"))), "03");
    // The locale path must also print the date's own wall clock: 10:30 at +0200, not the 08:30 it
    // is in UTC.
    Args offset_locale { pos(str("2024-03-05 10:30 +0200")), pos(str("HH:mm")), kw("locale", str("de")) };
    EXPECT_EQ(render(MUST(date_format_global_value(offset_locale, "%d"))), "10:30");

    // A keyword other than format is skipped, even when it comes first, and does not count as the
    // pattern when it stands alone either.
    Args setformat { kw("other", str("%H")), pos(str("%m")) };
    EXPECT_EQ(MUST(date_setformat_arg(setformat)), "%m");
    // The keyword wins here too, and its number is turned into text.
    Args keyword_format { pos(str("%m")), kw("format", num(7)) };
    EXPECT_EQ(MUST(date_setformat_arg(keyword_format)), "7");
    Args others { kw("other", str("%H")) };
    EXPECT_EQ(error_of(date_setformat_arg(others)), "date_setFormat requires a format string");
}

TEST(DateGlobals, FixedDatesAndTheLocalZone)
{
    EXPECT_EQ(date_minimum_value().date(), local_date(1, 1, 1));
    EXPECT_EQ(date_maximum_value().date(), local_date(9999, 12, 31, 23, 59, 59));
    // The sign is reversed as in every POSIX zone string: "XST5" lies five hours behind UTC and
    // prints as -0500. A true long asks for the zone's name instead, and 0 counts as false.
    TimeZone zone("XST5");
    EXPECT_EQ(render(date_getlocaltimezone_value({})), "-0500");
    Args long_name { kw("long", Value::boolean(true)) };
    EXPECT_EQ(render(date_getlocaltimezone_value(long_name)), "XST5");
    Args not_long { kw("long", num(0)) };
    EXPECT_EQ(render(date_getlocaltimezone_value(not_long)), "-0500");
}

}
