// Dates to text: the choice of formatter, %-codes, the legacy pattern letters, the calendar counts
// they share, and the locale object.
#include "runtime/dates/date.h"
#include "runtime/dates/date_detail.h"
#include "runtime/dates/time_helpers.h"


namespace tanvo::runtime::date {

using namespace detail;

namespace {

// Sunday comes first because the weekday number, 0 to 6, is the index.
constexpr std::string_view WEEKDAYS[] = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" };
constexpr std::string_view MONTHS[] = { "January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December" };

int64_t day_number(CivilDateTime const& civil) { return days_from_civil(civil.year, int(civil.month), int(civil.day)); }

void append_clock(std::string& out, uint32_t hour, uint32_t minute, uint32_t second)
{
    append_two_digits(out, hour);
    out += ':';
    append_two_digits(out, minute);
    out += ':';
    append_two_digits(out, second);
}

// Hours 0 and 12 both read 12, and 13 reads 1.
int hour_of_ampm(uint32_t hour) { return hour % 12 == 0 ? 12 : int(hour % 12); }

// Pads to four digits, so year 33 reads 0033, and longer years are written whole.
void append_year(std::string& out, int64_t year) { append_number(out, year, 4, Fill::Zero); }

// The zone offset asks the C library for Local dates, so it is computed only when a code needs it.
class ZoneText {
public:
    // Keeps a reference, so the date must outlive this object.
    explicit ZoneText(DateValue const& date) : m_date(date) {}

    void append_gmt(std::string& out) { out += gmt_offset_label(offset()); }
    void append_numeric(std::string& out)
    {
        // Sign, hours and minutes without a colon: 19800 seconds give +0530 and -12600 give -0330.
        auto parts = offset_parts(offset());
        out += parts.sign;
        append_number(out, int64_t(parts.hours), 2, Fill::Zero);
        append_two_digits(out, parts.minutes);
    }
    void append_name(std::string& out)
    {
        switch (m_date.timezone.kind) {
        case DateTimeZone::Kind::Utc: out += "UTC"; break;
        case DateTimeZone::Kind::Offset:
            // A fixed offset shows the label it carries, and its GMT form when it has none.
            if (m_date.timezone.label)
                out += *m_date.timezone.label;
            else
                append_gmt(out);
            break;
        case DateTimeZone::Kind::Local: out += local_timezone_abbreviation_for_civil(m_date.timestamp); break;
        }
    }

private:
    int64_t offset()
    {
        // The offset is looked up on the first request and kept, so a pattern with several zone
        // codes pays for it once.
        if (!m_known)
            m_offset = date_zone_offset_seconds(m_date);
        m_known = true;
        return m_offset;
    }

    DateValue const& m_date;
    int64_t m_offset = 0;
    bool m_known = false;
};

// Writes one directive; false for a code outside the table.
bool append_code(std::string& out, char code, bool no_fill, bool blank_fill, CivilDateTime const& c, ZoneText& zone)
{
    // The "-" flag drops the fill of every number code; "_" pads with blanks only the two-digit fields.
    Fill number_fill = no_fill ? Fill::None : blank_fill ? Fill::Blank : Fill::Zero;
    // The day of the year and the week number ignore the "_" flag: day 5 is 005 with or without
    // it, and 5 with "-".
    Fill count_fill = no_fill ? Fill::None : Fill::Zero;
    switch (code) {
    case '%': out += '%'; break;
    case 'a': out += weekday_abbreviation(c.weekday); break;
    case 'A': out += weekday_name(c.weekday); break;
    case 'b': out += month_abbreviation(c.month); break;
    case 'B': out += month_name(c.month); break;
    case 'd': append_number(out, c.day, 2, number_fill); break;
    // The combined codes have fixed widths, so neither flag affects them.
    case 'D':
        append_two_digits(out, c.month);
        out += '/';
        append_two_digits(out, c.day);
        out += '/';
        append_year(out, c.year);
        break;
    case 'G': zone.append_gmt(out); break;
    case 'h': append_number(out, hour_of_ampm(c.hour), 2, number_fill); break;
    case 'H': append_number(out, c.hour, 2, number_fill); break;
    case 'j': append_number(out, day_of_year(c), 3, count_fill); break;
    case 'm': append_number(out, c.month, 2, number_fill); break;
    case 'M': append_number(out, c.minute, 2, number_fill); break;
    case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
    // Year to second with no separators, such as 20240305140709.
    case 'q':
        append_year(out, c.year);
        for (uint32_t part : { c.month, c.day, c.hour, c.minute, c.second })
            append_two_digits(out, part);
        break;
    case 'Q':
        append_year(out, c.year);
        out += '-';
        append_two_digits(out, c.month);
        out += '-';
        append_two_digits(out, c.day);
        break;
    case 'r':
        append_clock(out, hour_of_ampm(c.hour), c.minute, c.second);
        out += c.hour < 12 ? " AM" : " PM";
        break;
    case 'S': append_number(out, c.second, 2, number_fill); break;
    case 'T': append_clock(out, c.hour, c.minute, c.second); break;
    // Here Monday is 1 and Sunday 7, while the next code runs from 1 for Sunday to 7 for Saturday.
    case 'u': append_number(out, c.weekday == 0 ? 7 : c.weekday, 1, Fill::None); break;
    case 'w': append_number(out, c.weekday + 1, 1, Fill::None); break;
    case 'W': append_number(out, week_of_year(c), 2, count_fill); break;
    // The floored remainder stays within 0 to 99 for negative years as well: -1 gives 99.
    case 'y': append_number(out, floor_mod(c.year, 100), 2, Fill::Zero); break;
    case 'Y': append_year(out, c.year); break;
    case 'z': zone.append_numeric(out); break;
    case 'Z': zone.append_name(out); break;
    // Nothing has been written at this point, so the caller can copy the directive out as it
    // stood.
    default: return false;
    }
    return true;
}

// A missing field reads as empty text, so callers have one case to test instead of two.
std::string render_field(ObjectValue const& object, std::string_view name)
{
    auto value = object.get_field(name);
    return value ? render(*value) : std::string();
}

std::string locale_language(ObjectValue const& locale)
{
    std::string language = render_field(locale, "language");
    return language.empty() ? "en" : language;
}

// Changes ASCII letters only and leaves other bytes alone, which is enough for comparing country
// codes.
std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    }
    return text;
}

}

// ==== Names and calendar counts ====

std::string_view weekday_name(int64_t weekday) { return weekday >= 0 && weekday < 7 ? WEEKDAYS[weekday] : ""; }
// An out-of-range number has an empty name, and cutting that from position 0 is valid and stays
// empty.
std::string_view weekday_abbreviation(int64_t weekday) { return weekday_name(weekday).substr(0, 3); }
std::string_view month_name(uint32_t month) { return month >= 1 && month <= 12 ? MONTHS[month - 1] : ""; }
std::string_view month_abbreviation(uint32_t month) { return month_name(month).substr(0, 3); }

int day_of_year(CivilDateTime const& civil)
{
    // 1 January is day 1; 1 March 2024 is day 61.
    return int(day_number(civil) - days_from_civil(civil.year, 1, 1)) + 1;
}

int64_t julian_day(CivilDateTime const& civil)
{
    // The year is taken to begin in March, so January and February belong to the year before and a
    // leap day falls at the very end.
    int64_t y = int64_t(civil.year) - (civil.month <= 2);
    int64_t m = civil.month > 2 ? int64_t(civil.month) - 3 : int64_t(civil.month) + 9;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April. Floored divisions keep the leap-year count right for negative years. For 1
    // January 1970, y is 1969 and m is 10, and the sum is 2440588, the constant set_field
    // subtracts.
    return int64_t(civil.day) + (153 * m + 2) / 5 + 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400)
        + 1721119;
}

int64_t week_one_start_day(int64_t year)
{
    int64_t first = days_from_civil(year, 1, 1);
    int64_t weekday = floor_mod(first + 4, 7);
    // Weeks start on Sunday, and week one is the first with at least four days in the year. When 1
    // January falls on Sunday to Wednesday its own week qualifies, so the start may lie in
    // December; otherwise the next Sunday is taken. In 2021 it is a Friday, weekday 5, so week one
    // starts on 3 January.
    return weekday <= 3 ? first - weekday : first + 7 - weekday;
}

int32_t week_year(CivilDateTime const& civil)
{
    int64_t day = day_number(civil);
    // Days ahead of week one belong to the previous year's last week: 1 January 2021 has week year
    // 2020.
    if (day < week_one_start_day(civil.year))
        return civil.year - 1;
    // Late December may already be in the next year's week one: 29 December 2024 has week year
    // 2025. The year is widened before adding 1 so that the largest one does not overflow.
    if (day >= week_one_start_day(int64_t(civil.year) + 1))
        return civil.year + 1;
    return civil.year;
}

int week_of_year(CivilDateTime const& civil)
{
    // Counting from the week year's own start keeps the difference from going negative. 1 January
    // 2021 lies 369 days after 29 December 2019, and 369 / 7 + 1 is week 53.
    return int((day_number(civil) - week_one_start_day(week_year(civil))) / 7) + 1;
}

// ==== Formatters ====

std::string format_date_value(DateValue const& date, std::string_view pattern)
{
    int64_t wall = wall_clock_seconds(date);
    CivilDateTime civil = civil_parts(wall);
    // A single percent sign anywhere selects the %-codes for the whole pattern; letters outside a
    // directive are then plain text.
    if (pattern.find('%') != std::string_view::npos)
        return format_strftime_date_with_zone(date.timestamp, civil, pattern, date);
    auto text = date_icu::format_pattern(wall, pattern);
    // When ICU reports an error, the small built-in letter formatter takes over, so the caller
    // gets text either way.
    if (text.is_error())
        return format_legacy_ldml_date(civil, pattern);
    return text.release_value();
}

std::string format_strftime_date_with_zone(int64_t, CivilDateTime const& civil, std::string_view pattern,
    DateValue const& date)
{
    std::string out;
    out.reserve(pattern.size() + 16);
    // One object serves the whole pattern, which is what lets its cached offset be shared between
    // codes.
    ZoneText zone(date);
    for (size_t at = 0; at < pattern.size(); ++at) {
        if (pattern[at] != '%') {
            out += pattern[at];
            continue;
        }
        // The flags are read in a fixed order, "-" and then "_". In "%_-d" the "-" is therefore
        // taken as the code, which is unknown, and the text comes out unchanged.
        bool no_fill = at + 1 < pattern.size() && pattern[at + 1] == '-';
        at += no_fill;
        bool blank_fill = at + 1 < pattern.size() && pattern[at + 1] == '_';
        at += blank_fill;
        // The pattern ended before a code, so a percent sign is written and the loop stops instead
        // of reading past the end.
        if (at + 1 >= pattern.size()) {
            out += '%';
            break;
        }
        char code = pattern[++at];
        if (!append_code(out, code, no_fill, blank_fill, civil, zone)) {
            // An unknown directive is put back together with its flags, so "%-x" comes out as
            // "%-x".
            out += '%';
            if (no_fill)
                out += '-';
            if (blank_fill)
                out += '_';
            out += code;
        }
    }
    return out;
}

std::string format_legacy_ldml_date(CivilDateTime const& c, std::string_view pattern)
{
    std::string out;
    for (size_t at = 0; at < pattern.size();) {
        char letter = pattern[at];
        if (!is_ascii_letter(letter)) {
            out += letter;
            ++at;
            continue;
        }
        size_t count = 1;
        // A run of one letter is a single field, and its length picks the form.
        while (at + count < pattern.size() && pattern[at + count] == letter)
            ++count;
        // Two letters pad to two digits and any other count does not: day 5 is 05 for "dd" and 5
        // for "d".
        Fill fill = count == 2 ? Fill::Zero : Fill::None;
        switch (letter) {
        case 'E': out += weekday_abbreviation(c.weekday); break;
        case 'M':
            if (count >= 4)
                out += month_name(c.month);
            else if (count == 3)
                out += month_abbreviation(c.month);
            else
                append_number(out, c.month, 2, fill);
            break;
        case 'd': append_number(out, c.day, 2, fill); break;
        case 'H': append_number(out, c.hour, 2, fill); break;
        case 'h': append_number(out, hour_of_ampm(c.hour), 2, fill); break;
        case 'm': append_number(out, c.minute, 2, fill); break;
        case 's': append_number(out, c.second, 2, fill); break;
        case 'Y':
            if (count >= 4)
                append_year(out, c.year);
            else
                out.append(count, letter);
            break;
        // Letters without a meaning here are copied, the whole run at once.
        default: out.append(count, letter); break;
        }
        at += count;
    }
    return out;
}

// ==== The locale object ====

Value locale_object(EvaluatedArgs args)
{
    std::vector<std::string> texts;
    for (auto const& arg : args) {
        // Only the first three unnamed arguments count, as language, country and variant in that
        // order.
        if (!arg.name && texts.size() < 3)
            texts.push_back(render(arg.value));
    }
    if (texts.empty())
        texts.push_back("en");
    // Missing parts become empty strings, so the three reads below have an element each.
    texts.resize(3);
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("language", Value::string(std::move(texts[0])));
    fields.emplace("country", Value::string(std::move(texts[1])));
    fields.emplace("variant", Value::string(std::move(texts[2])));
    return Value::object(ObjectValue::make("locale", {}, {}, std::move(fields)));
}

std::optional<std::string> date_locale_arg(EvaluatedArgs args)
{
    EvaluatedArg const* arg = named_arg(args, "locale");
    if (!arg)
        return std::nullopt;
    Value const& value = arg->value;
    if (value.is_text()) {
        std::string tag(trim_white_space(value.text()));
        // Blank text counts as no locale at all.
        if (tag.empty())
            return std::nullopt;
        // Turns the underscore form into the hyphenated tag, en_CA into en-CA.
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
    }
    if (!value.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = value.object();
    if (object.type_name() != "locale")
        return std::nullopt;
    std::string tag = locale_language(object);
    // Empty parts are left out, so "fr" with country "CA" and no variant becomes fr-CA.
    for (std::string_view field : { "country", "variant" }) {
        std::string part = render_field(object, field);
        if (!part.empty())
            tag += "-" + part;
    }
    return tag;
}

Result<Value> locale_format_value(ObjectValue const& locale, Value const& date_value, Value const* style)
{
    DateValue date = TRY(date_value_from_value_with_format(date_value, std::nullopt));
    // The wall clock, as every other formatter shows it: an Offset date keeps its own clock time.
    int64_t seconds = wall_clock_seconds(date);
    // Only a style equal to the integer 1 asks for the long form; a missing or non-integer style
    // means the short one.
    bool long_style = style && as_integer(*style) == i128(1);
    std::string country = render_field(locale, "country");
    std::string tag = locale_language(locale);
    if (!country.empty())
        tag += "-" + country;

    if (long_style) {
        // A failure here is not returned: the long style goes on to the pattern below.
        if (auto text = date_icu::locale_long_date(seconds, tag); !text.is_error())
            return Value::string(text.release_value());
    }
    // Canada has its own patterns, and the country is compared in upper case so that "ca" works
    // too.
    bool canada = upper(country) == "CA";
    std::string_view pattern = long_style ? (canada ? "d MMMM, yyyy" : "MMMM d, yyyy")
                                          : (canada ? "yyyy-MM-dd HH:mm:ss" : "M/d/YYYY h:mm:ss");
    auto text = date_icu::format_pattern(seconds, pattern, tag);
    // ICU is tried with the tag, then without it, and the built-in formatter is the last resort.
    // An error can thus come only from converting the date argument at the top.
    if (text.is_error())
        text = date_icu::format_pattern(seconds, pattern);
    if (text.is_error())
        return Value::string(format_legacy_ldml_date(civil_parts(seconds), pattern));
    return Value::string(text.release_value());
}

}
