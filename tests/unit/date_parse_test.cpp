/*
 * Runs tables of input text through the date parsers and compares each result with one line of
 * text. Free-form parsing, single zone words and parsing by an explicit format have a table each.
 * The object forms keep the wall clock and the zone, which parsed() flattens into that line; the
 * plain forms return only seconds, with the zone's offset already taken off. Errors go through the
 * same tables, so their exact wording is part of what is checked.
 */
#include "date_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo::runtime::date {

using namespace testing;

namespace {

// The wall clock and the zone, as one line: "2024-03-05 10:30:00 local".
std::string parsed(Result<DateValue> const& result)
{
    // Turning an error into text lets a failing row sit in the same table as the good ones.
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    auto const& date = result.value();
    switch (date.timezone.kind) {
    case DateTimeZone::Kind::Local: return show(date) + " local";
    case DateTimeZone::Kind::Utc: return show(date) + " utc";
    // Leaves the switch for the line below, which also prints the offset in seconds and the label,
    // or "-" when there is none.
    case DateTimeZone::Kind::Offset: break;
    }
    return fmt::format("{} {} {}", show(date), date.timezone.seconds, date.timezone.label.value_or("-"));
}

}

TEST(DateParse, FreeForm)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Rows that look alike take different paths. Dashes put the year first and slashes the month,
    // so 24-03-05 is the year 24 and 05-03-2024 fails. A run of 8 or 14 digits is a packed date,
    // while 10 digits are refused. A zone word counts when it stands apart: " Z" gives utc, but
    // the Z stuck to the time in the T form leaves the date local. An offset of +0000 becomes utc,
    // and EST is stored under the label GMT-05:00.
    Case const cases[] = {
        { "Tuesday, March 5, 2024 10:30", "2024-03-05 10:30:00 local" },
        { "5 Mar 2024", "2024-03-05 00:00:00 local" },
        { "March 5 2024", "2024-03-05 00:00:00 local" },
        { "sept 9 2024 1:02:03", "2024-09-09 01:02:03 local" },
        { "2024 March 5", "error: invalid date `2024 March 5`" },  // the first number is the day
        { "March 5 99", "error: invalid date `March 5 99`" },
        { "2024-03-05 10:30:00 EST", "2024-03-05 10:30:00 -18000 GMT-05:00" },
        { "2024-03-05 10:30:00 (EST)", "2024-03-05 10:30:00 -18000 GMT-05:00" },
        { "2024-03-05 10:30:00 EST,", "2024-03-05 10:30:00 -18000 GMT-05:00" },
        { "2024-03-05 10:30 +0000", "2024-03-05 10:30:00 utc" },
        { "2024-03-05 10:30 +05", "2024-03-05 10:30:00 18000 GMT+05:00" },
        { "2024-03-05 10:30 GMT+5:30", "2024-03-05 10:30:00 19800 GMT+05:30" },
        { "2024-03-05 10:30 -5", "2024-03-05 10:30:05 local" },  // -5 is no zone, so a sixth run
        { "2024-03-05 10:30:00 Z", "2024-03-05 10:30:00 utc" },
        { "2024-03-05T10:30:00Z", "2024-03-05 10:30:00 local" },
        { "20240305", "2024-03-05 00:00:00 local" },
        { "2024.03.05 10:30", "2024-03-05 10:30:00 local" },
        { "20240305103000", "2024-03-05 10:30:00 local" },
        { "2024030510", "error: invalid date `2024030510`" },
        { "03/05/2024", "2024-03-05 00:00:00 local" },
        { "24-03-05", "0024-03-05 00:00:00 local" },  // the - makes it year first
        { "05-03-2024", "error: invalid date `05-03-2024`" },
        { " 2023-02-29", "error: invalid date ` 2023-02-29`" },
        { "2024-02-30", "error: invalid date `2024-02-30`" },
        { "2024-03-05 24:00", "error: invalid date `2024-03-05 24:00`" },
        { "UTC", "error: invalid date `UTC`" },
        { "   ", "error: invalid date `   `" },
        { "2024-03-99999999999999999999", "error: invalid date `2024-03-99999999999999999999`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parsed(parse_date_value_object(c.text)), c.expected) << c.text;
    // The plain form returns UTC seconds: 10:30 at five hours behind UTC is 15:30.
    EXPECT_EQ(MUST(parse_date_value("2024-03-05 10:30:00 EST")), wall(2024, 3, 5, 15, 30));
}

TEST(DateParse, ZoneWords)
{
    struct Case {
        std::string_view word;
        // Empty means that the word is no zone at all, which differs from 0, the offset of UTC.
        std::optional<int64_t> offset;
    };
    // Case and surrounding brackets are ignored. An offset needs two hour digits, four digits, or
    // a colon, so +5:30 gives 5 * 3600 + 30 * 60 = 19800 while -8 is refused. Hour 24 and minute
    // 60 are out of range. The last row puts a two-byte character where digits belong, which must
    // be refused and not read as a number.
    Case const cases[] = {
        { "z", 0 }, { "ut", 0 }, { "GMT", 0 }, { "[utc]", 0 }, { "PDT", -25200 }, { "cdt", -18000 },
        { "+0530", 19800 }, { "+5:30", 19800 }, { "+05", 18000 }, { "-0800", -28800 }, { "GMT-08", -28800 },
        { "-8", std::nullopt }, { "UTC+05", std::nullopt }, { "+2400", std::nullopt }, { "+0060", std::nullopt },
        { "CET", std::nullopt }, { "()", std::nullopt }, { "+0\xC3\xA9", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_timezone_token(c.word), c.offset) << c.word;
    EXPECT_EQ(month_number_from_name("SEPTEMBER"), 9);
    EXPECT_EQ(month_number_from_name("Sept"), 9);
    EXPECT_EQ(month_number_from_name("Mar."), std::nullopt);
    EXPECT_EQ(month_number_from_name("märz"), std::nullopt);
}

TEST(DateParse, WithFormat)
{
    struct Case {
        std::string_view text, format, expected;
    };
    // Formats come in two styles, percent codes and letter patterns such as yyyy-MM-dd. %H takes a
    // single digit, but yyyy and MM insist on their full width. %y splits at 69: 68 is 2068 and 69
    // is 1969. Hour 12 under %h without %p is midnight. %Z accepts CET yet leaves the date local.
    // Day 065 of 2024 is 31 + 29 + 5, so March 5. For 2023-02-29 the text fits the format and only
    // the calendar refuses it, hence the message without the format.
    Case const cases[] = {
        { "2024-03-05 9:07", "%Y-%m-%d %H:%M", "2024-03-05 09:07:00 local" },
        { "2024-03-05   9:07  ", "%Y-%m-%d %H:%M", "2024-03-05 09:07:00 local" },
        { "2024-03-05 9:07 extra", "%Y-%m-%d %H:%M",
            "error: invalid date `2024-03-05 9:07 extra` for format `%Y-%m-%d %H:%M`" },
        { "03/05/68", "%m/%d/%y", "2068-03-05 00:00:00 local" },
        { "03/05/69", "%m/%d/%y", "1969-03-05 00:00:00 local" },
        { "12:15 am 2024-03-05", "%h:%M %p %Q", "2024-03-05 00:15:00 local" },
        { "12:15 PM 2024-03-05", "%h:%M %p %Q", "2024-03-05 12:15:00 local" },
        { "12:15 2024-03-05", "%h:%M %Q", "2024-03-05 00:15:00 local" },
        { "01:02:03  p.m. 03/05/2024", "%r %D", "2024-03-05 13:02:03 local" },
        { "20240305101112", "%q", "2024-03-05 10:11:12 local" },
        { "Tue 5 March 2024 10:00:00 +0100", "%a %d %B %Y %T %z", "2024-03-05 10:00:00 3600 GMT+01:00" },
        { "2024-03-05 10:00 CET", "%Y-%m-%d %H:%M %Z", "2024-03-05 10:00:00 local" },
        { "2024-03-05 10:00 EST", "%Y-%m-%d %H:%M %Z", "2024-03-05 10:00:00 -18000 GMT-05:00" },
        { "100% 2024-03-05", "100%% %Q", "2024-03-05 00:00:00 local" },
        { "2024-03", "%Y-%m", "error: invalid date `2024-03` for format `%Y-%m`" },
        { "2024-03-05", "%Y-%m-%d%", "error: invalid date `2024-03-05` for format `%Y-%m-%d%`" },
        { "2024-03-05", "%Y-%m-%e", "error: invalid date `2024-03-05` for format `%Y-%m-%e`" },
        { "2023-02-29", "%Y-%m-%d", "error: invalid date `2023-02-29`" },
        { "2024-3-5", "%_Y-%-m-%d", "2024-03-05 00:00:00 local" },
        { "2024-03-05T09:07", "yyyy-MM-dd'T'HH:mm", "2024-03-05 09:07:00 local" },
        { "05 Mar 2024", "dd MMM yyyy", "2024-03-05 00:00:00 local" },
        { "5-3-24", "d-M-yy", "2024-03-05 00:00:00 local" },
        { "2024 065", "yyyy DDD", "2024-03-05 00:00:00 local" },
        { "2023 367", "yyyy DDD", "2023-01-02 00:00:00 local" },  // past the year's end, the year stays
        { "o'clock 2024-03-05", "'o''clock' yyyy-MM-dd", "2024-03-05 00:00:00 local" },
        { "it's 2024-03-05", "'it''s' yyyy-MM-dd", "2024-03-05 00:00:00 local" },
        { "1:05 PM Thursday 2024-03-07", "h:mm a EEEE yyyy-MM-dd", "2024-03-07 13:05:00 local" },
        { "2024-03-05 +05:30", "yyyy-MM-dd XXX", "2024-03-05 00:00:00 19800 GMT+05:30" },
        { "2024-03-05", "yyyy-MM-dd QQ", "error: invalid date `2024-03-05` for format `yyyy-MM-dd QQ`" },
        { "24-03-05", "yyyy-MM-dd", "error: invalid date `24-03-05` for format `yyyy-MM-dd`" },
        { "2024-3-05", "yyyy-MM-dd", "error: invalid date `2024-3-05` for format `yyyy-MM-dd`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parsed(parse_date_value_with_format_object(c.text, c.format)), c.expected) << c.text << " / " << c.format;
    // Midnight EST is 05:00 UTC, so the zone read by %Z must reach the returned seconds.
    EXPECT_EQ(MUST(parse_date_value_with_format("2024-03-05 EST", "%Q %Z")), wall(2024, 3, 5, 5));
}

}
