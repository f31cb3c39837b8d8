/*
 * Checks how dates turn into text along three routes: percent codes, ICU patterns, and the small
 * set of letters that takes over when ICU refuses a pattern. format_date_value picks the route
 * from the pattern, while the ICU and fallback formatters are also called directly to pin down
 * each one's own rules. Further tests cover the week numbering used by the codes, the use of
 * formatters from several threads, and how locale objects and arguments become the tags that ICU
 * receives.
 */
#include "date_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace tanvo::runtime::date {

using namespace testing;

TEST(DateFormat, PercentCodes)
{
    // Day, month, hour, minute and second are all single digits, so each code shows whether it
    // pads with a zero, with a space or not at all.
    DateValue thursday = utc_date(2024, 3, 7, 9, 5, 3);
    struct Case {
        std::string_view pattern, expected;
    };
    // A "-" after the percent sign removes padding and "_" pads with a space, except that %_j and
    // %_W keep their zero. Unknown codes and doubled flags are copied through as written, and a
    // flag at the very end leaves a lone "%". Bytes outside ASCII pass unchanged. For a Thursday
    // %u gives 4, counting from Monday, and %w gives 5, counting from Sunday.
    Case const cases[] = {
        { "%Y-%m-%d %H:%M:%S", "2024-03-07 09:05:03" },
        { "%-d/%-m", "7/3" },
        { "%_d|%_m|%_H|%_M|%_S|%_h", " 7| 3| 9| 5| 3| 9" },
        { "%_j %-j %j", "067 67 067" },
        { "%_W %-W %W", "10 10 10" },
        { "%a %A %b %B", "Thu Thursday Mar March" },
        { "%D %Q %q %T", "03/07/2024 2024-03-07 20240307090503 09:05:03" },
        { "%u %w %p %r %y", "4 5 AM 09:05:03 AM 24" },
        { "%z %G %Z", "+0000 GMT+00:00 UTC" },
        { "100%", "100%" },
        { "%-", "%" },
        { "%_", "%" },
        { "%e %-e %_e %-_e", "%e %-e %_e %-_e" },
        { "%_-d", "%_-d" },
        { "%%d", "%d" },
        { "d\xC3\xA9j\xC3\xA0 %d", "d\xC3\xA9j\xC3\xA0 07" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_date_value(thursday, c.pattern), c.expected) << c.pattern;
}

TEST(DateFormat, HoursYearsAndWeekdays)
{
    EXPECT_EQ(format_date_value(utc_date(2024, 3, 7, 0, 30), "%h %r"), "12 12:30:00 AM");
    EXPECT_EQ(format_date_value(utc_date(2024, 3, 7, 12), "%p %h"), "PM 12");
    EXPECT_EQ(format_date_value(utc_date(2024, 3, 3), "%u %w"), "7 1");   // Sunday
    EXPECT_EQ(format_date_value(utc_date(2024, 3, 4), "%u %w"), "1 2");   // Monday
    EXPECT_EQ(format_date_value(utc_date(2024, 12, 31), "%j"), "366");
    EXPECT_EQ(format_date_value(utc_date(2005, 1, 1), "%y"), "05");
    // Years are padded to four characters with the sign included, so -12 becomes "-012". Longer
    // years are not cut.
    EXPECT_EQ(format_date_value(utc_date(5, 1, 1), "%Y"), "0005");
    EXPECT_EQ(format_date_value(utc_date(-12, 1, 1), "%Y"), "-012");
    // The two-digit year is a modulo that stays positive: -1 mod 100 is 99.
    EXPECT_EQ(format_date_value(utc_date(-1, 1, 1), "%y"), "99");
    EXPECT_EQ(format_date_value(utc_date(12345, 1, 1), "%Y %D"), "12345 01/01/12345");
}

TEST(DateFormat, ZoneCodes)
{
    // 19800 seconds is 5 hours 30 minutes, and timestamp 0 accordingly prints as 05:30. With no
    // label on the offset, %Z falls back to the GMT form.
    DateValue india { 0, DateTimeZone::offset(19800), {} };
    EXPECT_EQ(format_date_value(india, "%z %G %Z %H:%M"), "+0530 GMT+05:30 GMT+05:30 05:30");
    // -12600 is minus 3:30. The sign is written once in front of the hours and minutes of the
    // magnitude; rounding down to -4 hours would give a wrong text. The label replaces only %Z.
    DateValue labelled { 0, DateTimeZone::offset(-12600, "NST"), {} };
    EXPECT_EQ(format_date_value(labelled, "%z %G %Z"), "-0330 GMT-03:30 NST");
    TimeZone zone(NEW_YORK);
    // Offset and abbreviation are looked up for the date itself, so July and January differ within
    // one zone.
    EXPECT_EQ(format_date_value(local_date(2024, 7, 1, 12), "%H %z %Z"), "12 -0400 EDT");
    EXPECT_EQ(format_date_value(local_date(2024, 1, 1, 12), "%H %z %G %Z"), "12 -0500 GMT-05:00 EST");
}

TEST(DateFormat, SundayWeeks)
{
    struct Case {
        int64_t year;
        int month, day;
        int32_t week_year;
        int week;
    };
    // The rows fit one rule: weeks start on Sunday, and week 1 is the first with at least four
    // days in the new year. The week from 29 December 2024 has 1 to 4 January in it and so opens
    // 2025; the one from 28 December 2025 has just three days of 2026 and stays week 53.
    Case const cases[] = {
        { 2021, 1, 1, 2020, 53 },   // a Friday: before week 1, which starts on Sunday 3 January
        { 2021, 1, 3, 2021, 1 },
        { 2024, 12, 30, 2025, 1 },  // week 1 of 2025 starts on Sunday 29 December
        { 2023, 1, 1, 2023, 1 },    // a Sunday
        { 2026, 1, 1, 2025, 53 },   // a Thursday; week 1 of 2026 starts on 4 January
        { 2026, 1, 4, 2026, 1 },
        { 2024, 3, 7, 2024, 10 },
    };
    for (auto const& c : cases) {
        auto civil = date_parts(utc_date(c.year, c.month, c.day));
        EXPECT_EQ(week_year(civil), c.week_year) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(week_of_year(civil), c.week) << c.year << "-" << c.month << "-" << c.day;
    }
    EXPECT_EQ(format_date_value(utc_date(2021, 1, 1), "%W"), "53");
    EXPECT_EQ(format_date_value(utc_date(2024, 12, 30), "%W"), "01");
    // The epoch has Julian day 2440588, and 1 March 2000 lies 10957 + 60 = 11017 days later, which
    // gives 2451605.
    EXPECT_EQ(julian_day(date_parts(utc_date(2000, 3, 1))), 2451605);
    EXPECT_EQ(julian_day(date_parts(utc_date(1970, 1, 1))), 2440588);
    EXPECT_EQ(day_of_year(date_parts(utc_date(2023, 12, 31))), 365);
}

TEST(DateFormat, LegacyLetters)
{
    auto civil = date_parts(utc_date(2024, 3, 7, 13, 5, 9));
    struct Case {
        std::string_view pattern, expected;
    };
    // This formatter knows few letters and copies the rest. The year needs capital YYYY, as yyyy
    // and YY pass through untouched; EEEE gives the short weekday; "a" is not replaced; and quotes
    // are ordinary characters that stay in the output.
    Case const cases[] = {
        { "yyyy-MM-dd", "yyyy-03-07" },
        { "YYYY/M/d", "2024/3/7" },
        { "EEEE, MMMM d", "Thu, March 7" },
        { "h:mm a", "1:05 a" },
        { "HH:m:ss s", "13:5:09 9" },
        { "MMM YY 'q'", "Mar YY 'q'" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_legacy_ldml_date(civil, c.pattern), c.expected) << c.pattern;
}

TEST(DateIcu, Patterns)
{
    int64_t thursday = wall(2024, 3, 7, 13, 5, 3);
    struct Case {
        std::string_view pattern;
        std::optional<std::string_view> locale;
        std::string_view expected;
    };
    // In ICU a capital Y is the week-based year, so YYYY outside quotes has to be treated as the
    // calendar year, while quoted text is left alone. Locale tags are trimmed, an unusable one
    // falls back to English, and a calendar requested in the tag is not followed: the Thai
    // Buddhist tag still prints 2024.
    Case const cases[] = {
        { "YYYY-MM-dd HH:mm:ss", std::nullopt, "2024-03-07 13:05:03" },
        { "yyyy-MM-dd", std::nullopt, "2024-03-07" },
        { "'Year' YYYY", std::nullopt, "Year 2024" },
        { "'YYYY' YYYY", std::nullopt, "YYYY 2024" },
        { "yyyy''MM", std::nullopt, "2024'03" },
        { "EEEE h:mm a", std::nullopt, "Thursday 1:05 PM" },
        { "EEEE d MMMM", "fr_FR", "jeudi 7 mars" },
        { "EEEE d MMMM", " de ", "Donnerstag 7 März" },
        { "yyyy-MM-dd", "th-TH-u-ca-buddhist", "2024-03-07" },
        { "MMMM", "!!", "March" },
    };
    for (auto const& c : cases) {
        auto text = date_icu::format_pattern(thursday, c.pattern, c.locale);
        ASSERT_FALSE(text.is_error()) << c.pattern << ": " << error_of(text);
        EXPECT_EQ(text.value(), c.expected) << c.pattern;
    }
    // Before the Julian calendar's end the dates stay on the Gregorian calendar.
    EXPECT_EQ(MUST(date_icu::format_pattern(wall(1000, 2, 29), "yyyy-MM-dd")), "1000-03-01");
    // ICU's usual calendar jumps from 4 to 15 October 1582. The 5th can print as itself only if
    // that switch is turned off.
    EXPECT_EQ(MUST(date_icu::format_pattern(wall(1582, 10, 5), "yyyy-MM-dd")), "1582-10-05");
}

TEST(DateIcu, NumericFastPathAnswersAsIcuDoes)
{
    // Without a locale the numeric fields skip ICU; with the same locale named they do not.
    std::string_view const patterns[] = { "yyyy-MM-dd HH:mm:ss", "YYYY/M/d H:m:s", "yy.MM.dd", "dd/MM/yyyy, HH:mm",
        "y", "yyy", "yyyyy", "MMM d", "yyyy-MM-dd'T'HH", "HH 'h' mm", "ss|mm|HH", "" };
    // The years are chosen for their width and sign: one, three, four and five digits, year 0 and
    // a negative year. Those are where hand-written padding or era handling would first differ
    // from ICU.
    int64_t const seconds[] = { wall(1, 1, 1), wall(9, 9, 9, 9, 9, 9), wall(999, 12, 31, 23, 59, 59),
        wall(1970, 1, 1), wall(2024, 2, 29, 13, 5, 7), wall(9999, 12, 31, 23, 59, 59), wall(10000, 1, 1),
        wall(0, 6, 15), wall(-44, 3, 15, 12) };
    for (auto pattern : patterns) {
        for (int64_t s : seconds) {
            auto fast = date_icu::format_pattern(s, pattern);
            auto general = date_icu::format_pattern(s, pattern, "en-US");
            ASSERT_FALSE(general.is_error()) << pattern << " at " << s;
            ASSERT_FALSE(fast.is_error()) << pattern << " at " << s;
            EXPECT_EQ(fast.value(), general.value()) << pattern << " at " << s;
        }
    }
}

TEST(DateIcu, RefusedPatternsFallBackToLegacyLetters)
{
    auto refused = date_icu::format_pattern(0, "yyyy J");
    EXPECT_EQ(error_of(refused), "invalid ICU date pattern `yyyy J`: U_INVALID_FORMAT_ERROR");
    // The message quotes the pattern with YYYY already turned into yyyy, as it was handed to ICU.
    EXPECT_EQ(error_of(date_icu::format_pattern(0, "JJ YYYY")), "invalid ICU date pattern `JJ yyyy`: U_INVALID_FORMAT_ERROR");
    // The fallback must receive the pattern as first written. Its letters include YYYY but not
    // yyyy, so the rewritten form would leave the year unfilled.
    EXPECT_EQ(format_date_value(utc_date(2024, 3, 7), "JJ YYYY-MM-dd"), "JJ 2024-03-07");
    EXPECT_EQ(format_date_value(utc_date(2024, 3, 7), "yyyy-MM-dd"), "2024-03-07");
    // Far beyond ICU's calendar the plain letters still answer.
    int64_t far = int64_t(1) << 50;
    // 2^50 seconds is more than 35 million years. The expected text is taken from the fallback
    // formatter itself, which proves the route without spelling out such a year.
    EXPECT_EQ(format_date_value({ far, DateTimeZone::utc(), {} }, "YYYY"), format_legacy_ldml_date(civil_parts(far), "YYYY"));
}

TEST(DateIcu, FormattersAreSafeAcrossThreads)
{
    // Each thread's formatters are its own; shared ones would mix up each other's calendars.
    struct Pair {
        std::string_view icu, percent, locale;
    };
    // Each row pairs an ICU pattern with percent codes that must print the same text, so the
    // second formatter supplies the expected answer. Being static, the table can be used in the
    // lambda without a capture.
    static constexpr Pair PAIRS[] = {
        { "yyyy-MM-dd", "%Q", "en-US" },
        { "MMMM d, y", "%B %-d, %Y", "en-US" },
        { "HH:mm:ss dd.MM.yyyy", "%T %d.%m.%Y", "de" },
    };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 300; ++i) {
                // Days stay within 1 to 28, so each month accepts them, and the year and seconds
                // depend on t, so threads work on different dates at the same time.
                DateValue date { wall(1990 + t, 1 + i % 12, 1 + i % 28, i % 24, i % 60, t), DateTimeZone::utc(), {} };
                auto const& pair = PAIRS[i % 3];
                auto text = date_icu::format_pattern(date.timestamp, pair.icu, pair.locale);
                // Mismatches are counted in an atomic and checked once after the threads end. The
                // error test comes first because a failed result has no text to compare.
                if (text.is_error() || text.value() != format_date_value(date, pair.percent))
                    ++wrong;
            }
        });
    }
    // Joining must come before the count is read, and before it goes out of scope, since the
    // threads hold a reference to it.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DateIcu, LocaleTagsAndLongDates)
{
    EXPECT_EQ(date_icu::normalize_locale_tag("   "), "en-US");
    EXPECT_EQ(date_icu::normalize_locale_tag("fr_CA"), "fr-CA");
    EXPECT_EQ(date_icu::normalize_locale_tag(" de_CH "), "de-CH");
    int64_t day = wall(2024, 3, 7);
    // Canadian French has a day-first layout of its own. The British and German tags get the
    // month-first layout, with month names in their own language. The lower-case "fr-ca" is
    // recognised too.
    EXPECT_EQ(MUST(date_icu::locale_long_date(day, "fr-ca")), "7 mars, 2024");
    EXPECT_EQ(MUST(date_icu::locale_long_date(day, "en-GB")), "March 7, 2024");
    EXPECT_EQ(MUST(date_icu::locale_long_date(day, "de")), "März 7, 2024");
}

TEST(DateLocale, ObjectsAndArguments)
{
    // Joins the type name and the three fields into one string. The fields are dereferenced
    // without a check, so a locale object must carry all of them, even those that were not given.
    auto fields = [](Value const& value) {
        auto object = value.object();
        return object.type_name() + ":" + render(*object.get_field("language")) + "/"
            + render(*object.get_field("country")) + "/" + render(*object.get_field("variant"));
    };
    EXPECT_EQ(fields(locale_object({})), "locale:en//");
    // Language and country are taken from the positional arguments in order; the keyword between
    // them must not shift the country out of place.
    Args swiss { pos(str("de")), kw("x", str("y")), pos(str("CH")) };
    EXPECT_EQ(fields(locale_object(swiss)), "locale:de/CH/");

    Args text { kw("locale", str(" en_US ")) };
    EXPECT_EQ(date_locale_arg(text), "en-US");
    // A blank text or a number gives no locale at all instead of a default, so the caller can tell
    // that none was named.
    Args blank { kw("locale", str("  ")) };
    EXPECT_EQ(date_locale_arg(blank), std::nullopt);
    Args number { kw("locale", num(5)) };
    EXPECT_EQ(date_locale_arg(number), std::nullopt);
    // An object is turned into a tag by joining its language and country with a hyphen.
    Args object { kw("locale", locale_object(swiss)) };
    EXPECT_EQ(date_locale_arg(object), "de-CH");
    Args empty_language { kw("locale", Value::object(ObjectValue::make("locale", {}, {}, { { "language", str("") } }))) };
    EXPECT_EQ(date_locale_arg(empty_language), "en");
}

TEST(DateLocale, FormatMember)
{
    Value day = Value::date(utc_date(2024, 3, 7, 13, 5, 9));
    Args canada_args { pos(str("fr")), pos(str("CA")) };
    auto canada = locale_object(canada_args).object();
    Args us_args { pos(str("en")), pos(str("US")) };
    auto us = locale_object(us_args).object();
    // The style is passed by pointer, and null means none was given. Style 1 selects the long
    // date; without a style the result is numeric and includes the time.
    Value long_style = num(1);
    EXPECT_EQ(render(MUST(locale_format_value(canada, day, &long_style))), "7 mars, 2024");
    EXPECT_EQ(render(MUST(locale_format_value(canada, day, nullptr))), "2024-03-07 13:05:09");
    // The US numeric form has no leading zeros on month and day and uses a 12-hour clock without a
    // half-day mark: 13:05:09 prints as 1:05:09.
    EXPECT_EQ(render(MUST(locale_format_value(us, day, nullptr))), "3/7/2024 1:05:09");
    EXPECT_EQ(render(MUST(locale_format_value(us, day, &long_style))), "March 7, 2024");
    // An Offset date shows its own wall clock, as every other formatter does.
    Value offset = Value::date({ wall(2024, 3, 7, 11), DateTimeZone::offset(7200), {} });
    // The stored 11:00 is UTC, and 7200 seconds on top make the 13:00 shown.
    EXPECT_EQ(render(MUST(locale_format_value(canada, offset, nullptr))), "2024-03-07 13:00:00");
    EXPECT_EQ(error_of(locale_format_value(us, Value::array(), nullptr)), "date requires a date-compatible value");
}

}
