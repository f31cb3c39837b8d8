// Reading dates from text: the free-form parser and the parser that follows a %-code or letter layout.
#include "runtime/dates/date.h"
#include "runtime/dates/date_detail.h"
#include "runtime/dates/time_helpers.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace tanvo::runtime::date {

using namespace detail;

namespace {

// Sets length to the size in bytes of the character at that place whether or not it is white
// space, so a caller can step on by it in both cases. Callers check that the place is inside the
// text first.
bool white_space_at(std::string_view text, size_t at, size_t& length)
{
    auto c = utf8_char_at(text, at);
    length = c.length;
    return is_white_space(c.code_point);
}

// The words are views into the text, so the text must outlive them. A run of white space gives no
// empty words, since a word is pushed at the first white space after it and start is then cleared.
std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    for (size_t at = 0, length = 0; at < text.size(); at += length) {
        if (white_space_at(text, at, length)) {
            if (start != std::string_view::npos)
                words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that reaches the end of the text has no white space after it to close it.
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

TanvoError invalid_date(std::string_view text) { return TanvoError(fmt::format("invalid date `{}`", text)); }

// ==== Free-form forms ====

struct ClockTime {
    // The zeros mean midnight when a form finds no clock time.
    uint32_t hour = 0, minute = 0, second = 0;
};

// Nothing when the form does not apply and the next form is to be tried.
std::optional<Result<DateValue>> month_name_form(std::string_view joined, std::optional<int64_t> zone,
    std::string_view text)
{
    // A copy, because commas turn into spaces: "March 5,2024" must split into three words. The
    // words below are views into this copy.
    std::string spaced(joined);
    for (char& c : spaced) {
        if (c == ',')
            c = ' ';
    }
    auto words = split_white_space(spaced);
    size_t month_word = words.size();
    std::optional<int> month;
    // The first word that names a month wins. Later month names are treated as ordinary words.
    for (size_t i = 0; i < words.size() && !month; ++i) {
        if ((month = month_number_from_name(words[i])))
            month_word = i;
    }
    if (!month)
        return std::nullopt;

    ClockTime time;
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i == month_word)
            continue;
        std::string_view word = words[i];
        if (word.find(':') == std::string_view::npos) {
            // A word that is not a number, such as a weekday name, is passed over without failing
            // the form.
            if (auto n = parse_i64(word))
                numbers.push_back(*n);
            continue;
        }
        // Starts as zeros, so "10:30" leaves the second at 0.
        std::array<uint32_t, 3> pieces {};
        size_t count = 0;
        for (size_t start = 0;;) {
            size_t colon = word.find(':', start);
            // After the last colon the count passed to substr is huge, and substr cuts it to the
            // end of the word.
            auto piece = parse_u32(word.substr(start, colon - start));
            // The count is tested before the write below, so a fourth piece, as in "1:2:3:4",
            // makes the form decline instead of writing past the array.
            if (!piece || count == 3)
                return std::nullopt;
            pieces[count++] = *piece;
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
        if (count < 2)
            return std::nullopt;
        time = { pieces[0], pieces[1], pieces[2] };
    }
    if (numbers.size() < 2)
        return std::nullopt;
    // The year is the first number of magnitude 1000 or more. In "March 5, 2024" the numbers are 5
    // and 2024, so 5 is passed over as a year and serves as the day.
    for (int64_t year : numbers) {
        if (year >= 1000 || year <= -1000)
            return date_value_from_parts_with_timezone(year, *month, numbers[0], time.hour, time.minute,
                time.second, zone, text);
    }
    // With no number large enough to be a year, the text is left to the forms that follow.
    return std::nullopt;
}

// Does no checks: the caller passes digits alone, four at most, so the value cannot overflow.
int64_t digits_value(std::string_view digits)
{
    int64_t value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Takes dates whose digits run together: 8 digits are year, month and day, 12 add hour and minute,
// 14 add the second. Other characters are dropped first, so "20240305 14:30" becomes 202403051430
// and reads as 5 March 2024, 14:30.
std::optional<Result<DateValue>> compact_form(std::string_view joined, std::optional<int64_t> zone,
    std::string_view text)
{
    // A slash or dash marks separate fields, which numeric_form splits. Without this test
    // "2024/12/05" would also count as 8 digits and be taken here.
    if (joined.find_first_of("/-") != std::string_view::npos)
        return std::nullopt;
    std::string digits;
    for (char c : joined) {
        if (is_ascii_digit(c))
            digits += c;
    }
    if (digits.size() != 8 && digits.size() != 12 && digits.size() != 14)
        return std::nullopt;
    std::string_view d = digits;
    // A position past the last digit gives 0, so 8 digits mean midnight and 12 mean second 0.
    auto part = [&](size_t at) { return at + 2 <= d.size() ? digits_value(d.substr(at, 2)) : 0; };
    return date_value_from_parts_with_timezone(digits_value(d.substr(0, 4)), part(4), part(6), part(8), part(10),
        part(12), zone, text);
}

// The last form to be tried, so it answers with an error where the others decline.
Result<DateValue> numeric_form(std::string_view joined, std::optional<int64_t> zone, std::string_view text)
{
    // Whatever stands between two runs of digits is just a separator: "2024-03-05T14:30:00" gives
    // 2024, 03, 05, 14, 30 and 00. Runs after the sixth, such as a fraction of a second, are not
    // used.
    std::vector<std::string_view> runs;
    for (size_t at = 0; at < joined.size();) {
        if (!is_ascii_digit(joined[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < joined.size() && is_ascii_digit(joined[end]))
            ++end;
        runs.push_back(joined.substr(at, end - at));
        at = end;
    }
    if (runs.size() < 3)
        return invalid_date(text);
    int64_t first[3];
    for (size_t i = 0; i < 3; ++i) {
        // A run of digits can still be refused when it is too large for 64 bits.
        auto n = parse_i64(runs[i]);
        if (!n)
            return invalid_date(text);
        first[i] = *n;
    }
    // Four leading digits, or a dash anywhere, mean year, month, day. Otherwise the order is
    // month, day, year: "3/5/2024" is 5 March 2024.
    bool year_first = runs[0].size() == 4 || joined.find('-') != std::string_view::npos;
    int64_t year = year_first ? first[0] : first[2];
    int64_t month = year_first ? first[1] : first[0];
    int64_t day = year_first ? first[2] : first[1];
    // A missing time run, or one that parse_u32 refuses, counts as 0 and does not fail the date.
    auto time_part = [&](size_t i) -> int64_t { return i < runs.size() ? parse_u32(runs[i]).value_or(0) : 0; };
    return date_value_from_parts_with_timezone(year, month, day, time_part(3), time_part(4), time_part(5), zone, text);
}

// ==== Formatted parsing ====

enum class AmPm : uint8_t { None, Am, Pm };

// What a layout has read so far; an empty field was not in the layout. The two year widths and the
// two hour kinds stay apart because the century and the half of the day are settled only after the
// whole layout is read, as the marker may come before or after the hour.
struct ParsedFields {
    std::optional<uint32_t> year4, year2, month, day, hour24, hour12, minute, second;
    AmPm marker = AmPm::None;
    std::optional<int64_t> zone;
};

// A cursor over the text, which it views and does not own. The layout parsers stop at the first
// read that fails, so a failed read need not put the position back.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_at >= m_text.size(); }
    std::string_view rest() const { return m_text.substr(m_at); }

    // A white-space character of the layout takes the whole run of white space in the text.
    bool consume_literal(std::string_view character)
    {
        size_t length;
        if (is_white_space(utf8_char_at(character, 0).code_point)) {
            if (at_end() || !white_space_at(m_text, m_at, length))
                return false;
            skip_white_space();
            return true;
        }
        // Compares bytes, so a letter in the layout must match in case too.
        if (!rest().starts_with(character))
            return false;
        m_at += character.size();
        return true;
    }

    // Finding no white space is not a failure here, unlike in consume_literal.
    void skip_white_space()
    {
        size_t length;
        while (!at_end() && white_space_at(m_text, m_at, length))
            m_at += length;
    }

    // Takes as many digits as it can up to the larger limit, and moves only when there are enough.
    // Reading exactly two from "0305" gives 3 and leaves "05", which lets fields stand side by
    // side. Callers ask for four digits at most, so the value fits in 32 bits.
    std::optional<uint32_t> read_number(size_t fewest, size_t most)
    {
        size_t count = 0;
        uint32_t value = 0;
        while (count < most && m_at + count < m_text.size() && is_ascii_digit(m_text[m_at + count]))
            value = value * 10 + uint32_t(m_text[m_at + count++] - '0');
        if (count < fewest)
            return std::nullopt;
        m_at += count;
        return value;
    }

    // Stops before other characters: "Mon," gives "Mon", and the layout has to match the comma
    // itself.
    std::optional<std::string_view> read_word()
    {
        return read_run([](char c) { return is_ascii_letter(c) || c == '/' || c == '_'; });
    }

    // The word is consumed even when it names no month; the caller then fails the whole layout.
    std::optional<int> read_month_name()
    {
        auto word = read_word();
        return word ? month_number_from_name(*word) : std::nullopt;
    }

    AmPm read_ampm()
    {
        struct Marker {
            std::string_view text;
            AmPm marker;
        };
        // The texts must be in lower case, because the input is lowered before it is compared.
        static constexpr Marker MARKERS[] = { { "am", AmPm::Am }, { "pm", AmPm::Pm }, { "a.m.", AmPm::Am },
            { "p.m.", AmPm::Pm } };
        for (auto const& m : MARKERS) {
            std::string_view next = rest().substr(0, m.text.size());
            if (next.size() == m.text.size() && lower(next) == m.text) {
                m_at += m.text.size();
                return m.marker;
            }
        }
        return AmPm::None;
    }

    // After a sign come up to six digits or colons, enough for "+05:30", and the rest of the text
    // stays for the layout. Without a leading sign the designator is taken as a name.
    std::optional<std::string_view> read_timezone_designator()
    {
        if (!at_end() && (m_text[m_at] == '+' || m_text[m_at] == '-')) {
            size_t end = m_at + 1;
            while (end < m_text.size() && end - m_at <= 6 && (is_ascii_digit(m_text[end]) || m_text[end] == ':'))
                ++end;
            std::string_view designator = m_text.substr(m_at, end - m_at);
            m_at = end;
            return designator;
        }
        return read_run([](char c) { return is_ascii_letter(c) || c == '+' || c == '-' || c == '/' || c == ':' || c == '_'; });
    }

private:
    // An empty run gives nothing and leaves the position alone, so callers can tell a missing word
    // from one they read.
    template<typename Test>
    std::optional<std::string_view> read_run(Test test)
    {
        size_t end = m_at;
        while (end < m_text.size() && test(m_text[end]))
            ++end;
        if (end == m_at)
            return std::nullopt;
        std::string_view run = m_text.substr(m_at, end - m_at);
        m_at = end;
        return run;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

// Fails only when there is no designator at all.
bool read_zone(Reader& reader, ParsedFields& fields)
{
    auto designator = reader.read_timezone_designator();
    if (!designator)
        return false;
    // An unknown zone (CET, Europe/Paris) is read over and leaves the date without one.
    if (auto offset = parse_timezone_token(*designator))
        fields.zone = offset;
    return true;
}

// Replaces what an earlier code stored in the same field, and leaves the field empty on failure.
bool read_into(Reader& reader, std::optional<uint32_t>& field, size_t fewest, size_t most)
{
    field = reader.read_number(fewest, most);
    return field.has_value();
}

// The caller chooses the hour field: the 24-hour one for %T, the 12-hour one for %r. All three
// parts are required, so "14:30" does not match.
bool read_clock(Reader& reader, std::optional<uint32_t>& hour, ParsedFields& fields)
{
    return read_into(reader, hour, 1, 2) && reader.consume_literal(":") && read_into(reader, fields.minute, 1, 2)
        && reader.consume_literal(":") && read_into(reader, fields.second, 1, 2);
}

bool read_marker(Reader& reader, ParsedFields& fields)
{
    fields.marker = reader.read_ampm();
    return fields.marker != AmPm::None;
}

// Reads what one code stands for and tells whether the text matched. Several letters differ from
// C's strftime: %h is the 12-hour hour, and %G reads a zone.
bool read_strftime_code(Reader& reader, char code, ParsedFields& fields)
{
    switch (code) {
    case '%': return reader.consume_literal("%");
    case 'A':
    // A weekday must be present as a word, but it is not checked against the date.
    case 'a': return reader.read_word().has_value();
    case 'B':
    case 'b': return (fields.month = reader.read_month_name()).has_value();
    case 'D':
        // The year needs four digits, so "03/05/24" does not match.
        return read_into(reader, fields.month, 1, 2) && reader.consume_literal("/") && read_into(reader, fields.day, 1, 2)
            && reader.consume_literal("/") && read_into(reader, fields.year4, 4, 4);
    case 'Q':
        return read_into(reader, fields.year4, 4, 4) && reader.consume_literal("-") && read_into(reader, fields.month, 1, 2)
            && reader.consume_literal("-") && read_into(reader, fields.day, 1, 2);
    case 'q':
        // With no separators the widths must be fixed: "20240305143000" splits into 2024, 03, 05,
        // 14, 30 and 00.
        return read_into(reader, fields.year4, 4, 4) && read_into(reader, fields.month, 2, 2)
            && read_into(reader, fields.day, 2, 2) && read_into(reader, fields.hour24, 2, 2)
            && read_into(reader, fields.minute, 2, 2) && read_into(reader, fields.second, 2, 2);
    case 'Y': return read_into(reader, fields.year4, 4, 4);
    case 'y': return read_into(reader, fields.year2, 2, 2);
    case 'm': return read_into(reader, fields.month, 1, 2);
    case 'd': return read_into(reader, fields.day, 1, 2);
    case 'H': return read_into(reader, fields.hour24, 1, 2);
    case 'h': return read_into(reader, fields.hour12, 1, 2);
    case 'M': return read_into(reader, fields.minute, 1, 2);
    case 'S': return read_into(reader, fields.second, 1, 2);
    case 'T': return read_clock(reader, fields.hour24, fields);
    case 'r':
        if (!read_clock(reader, fields.hour12, fields))
            return false;
        // The space before the marker is optional, so both "2:30:00 PM" and "2:30:00PM" match.
        if (reader.rest().starts_with(' '))
            reader.skip_white_space();
        return read_marker(reader, fields);
    case 'p': return read_marker(reader, fields);
    case 'W':
    // The number has to be there, but its value is dropped.
    case 'w': return reader.read_number(1, 2).has_value();
    case 'G':
    case 'Z':
    case 'z': return read_zone(reader, fields);
    default: return false;
    }
}

// Walks the layout and the text together and stops at the first mismatch. What is left of the text
// afterwards is for the caller to check.
bool parse_strftime_layout(Reader& reader, std::string_view format, ParsedFields& fields)
{
    for (size_t at = 0; at < format.size();) {
        if (format[at] != '%') {
            // Literals go over as whole UTF-8 characters, so that consume_literal can recognise
            // white space of more than one byte.
            size_t length = utf8_char_at(format, at).length;
            if (!reader.consume_literal(format.substr(at, length)))
                return false;
            at += length;
            continue;
        }
        // One flag after the percent sign is skipped, so "%-d" reads as "%d".
        if (++at < format.size() && (format[at] == '_' || format[at] == '-'))
            ++at;
        // A layout that ends right after the percent sign or its flag does not match. The bounds
        // test has to come before format[at] is read.
        if (at >= format.size() || !read_strftime_code(reader, format[at], fields))
            return false;
        ++at;
    }
    return true;
}

// D: a day of the year counted from 1 January of the four-digit year read so far.
bool read_day_of_year(Reader& reader, size_t count, ParsedFields& fields)
{
    auto day = reader.read_number(count >= 2 ? 2 : 1, 3);
    if (!day)
        return false;
    // The year has to stand before D in the layout to be used; otherwise 1970 decides where leap
    // days fall.
    int64_t year = fields.year4 ? int64_t(*fields.year4) : 1970;
    // The first day is 1, hence the minus one: day 60 of 2024 is 59 days after 1 January, which is
    // 29 February.
    CivilDate date = civil_from_days(days_from_civil(year, 1, 1) + int64_t(*day) - 1);
    fields.month = uint32_t(date.month);
    fields.day = uint32_t(date.day);
    return true;
}

// Reads the field for one run of the same letter, where the length of the run sets the width or
// the style. A letter without a case fails the layout.
bool read_pattern_field(Reader& reader, char letter, size_t count, ParsedFields& fields)
{
    // The fewest digits allowed, not the exact number: "M" takes "3" or "03", while "MM" needs two
    // digits.
    size_t exact = count >= 2 ? 2 : 1;
    switch (letter) {
    case 'y':
    case 'Y':
        if (count == 2)
            return read_into(reader, fields.year2, 2, 2);
        // Capped at 4 because the read takes at most four digits: without the cap "yyyyy" would
        // ask for five and could not match. A single "y" takes one to four digits.
        return read_into(reader, fields.year4, std::min<size_t>(count, 4), 4);
    case 'M':
        // The length does not choose between short and full names: "MMM" and "MMMM" both accept
        // "Mar" and "March".
        if (count >= 3)
            return (fields.month = reader.read_month_name()).has_value();
        return read_into(reader, fields.month, exact, 2);
    case 'd': return read_into(reader, fields.day, exact, 3);
    case 'D': return read_day_of_year(reader, count, fields);
    case 'H': return read_into(reader, fields.hour24, exact, 2);
    case 'h':
    case 'K': return read_into(reader, fields.hour12, exact, 2);
    case 'm': return read_into(reader, fields.minute, exact, 2);
    case 's': return read_into(reader, fields.second, exact, 2);
    case 'a': return read_marker(reader, fields);
    case 'E':
    case 'c':
    // As with %a, the weekday is read over and not checked.
    case 'e': return reader.read_word().has_value();
    case 'O':
    case 'X':
    case 'x':
    case 'Z':
    case 'z': return read_zone(reader, fields);
    default: return false;
    }
}

// Each ASCII letter outside quotes is a field, so literal letters need quotes, as in
// "yyyy-MM-dd'T'HH:mm". Other characters must match the text as they stand.
bool parse_letter_layout(Reader& reader, std::string_view format, ParsedFields& fields)
{
    for (size_t at = 0; at < format.size();) {
        char c = format[at];
        if (c == '\'') {
            // Two apostrophes stand for one, inside quotes and out; an unclosed quote runs to the end.
            if (at + 1 < format.size() && format[at + 1] == '\'') {
                if (!reader.consume_literal("'"))
                    return false;
                at += 2;
                continue;
            }
            // Steps past the opening apostrophe, then matches up to the closing one. The layout
            // 'o''clock' therefore matches the text o'clock.
            for (++at; at < format.size(); ) {
                if (format[at] == '\'') {
                    // This has to be tested before the quote is closed, or a doubled apostrophe
                    // would end it early.
                    if (at + 1 < format.size() && format[at + 1] == '\'') {
                        if (!reader.consume_literal("'"))
                            return false;
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                size_t length = utf8_char_at(format, at).length;
                if (!reader.consume_literal(format.substr(at, length)))
                    return false;
                at += length;
            }
            // The position is already past the quote, so the steps below must not run for it.
            continue;
        }
        if (is_ascii_letter(c)) {
            // The whole run goes over at once, because its length is part of the field's meaning.
            size_t count = 1;
            while (at + count < format.size() && format[at + count] == c)
                ++count;
            if (!read_pattern_field(reader, c, count, fields))
                return false;
            at += count;
            continue;
        }
        size_t length = utf8_char_at(format, at).length;
        if (!reader.consume_literal(format.substr(at, length)))
            return false;
        at += length;
    }
    return true;
}

}

// ==== Zones and month names ====

std::optional<int> month_number_from_name(std::string_view word)
{
    // In lower case, to match the lowered word, and in calendar order, because the index plus one
    // is the month number.
    static constexpr std::string_view NAMES[] = { "january", "february", "march", "april", "may", "june", "july",
        "august", "september", "october", "november", "december" };
    std::string name = lower(word);
    // The one four-letter abbreviation accepted; the loop below knows full names and their first
    // three letters.
    if (name == "sept")
        return 9;
    for (int i = 0; i < 12; ++i) {
        if (name == NAMES[i] || name == NAMES[i].substr(0, 3))
            return i + 1;
    }
    return std::nullopt;
}

// Gives seconds east of UTC for a sign followed by hours and minutes with a colon, by two digits
// of hours, or by four digits. "-0830" gives -(8 * 3600 + 30 * 60) = -30600.
std::optional<int64_t> parse_numeric_timezone_offset(std::string_view text)
{
    if (text.empty() || (text[0] != '+' && text[0] != '-'))
        return std::nullopt;
    // The sign is kept apart so that it applies to the minutes as well as to the hours.
    int64_t sign = text[0] == '-' ? -1 : 1;
    std::string_view rest = text.substr(1);
    std::optional<int64_t> hours, minutes;
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
        hours = parse_i64(rest.substr(0, colon));
        minutes = parse_i64(rest.substr(colon + 1));
    } else if (rest.size() == 2) {
        hours = parse_i64(rest);
        minutes = 0;
    } else if (rest.size() == 4) {
        hours = parse_i64(rest.substr(0, 2));
        minutes = parse_i64(rest.substr(2));
    }
    // A text of another length has left both values empty, so this one test refuses it along with
    // hours over 23 and minutes over 59.
    if (!hours || !minutes || *hours > 23 || *minutes > 59)
        return std::nullopt;
    return sign * (*hours * 3600 + *minutes * 60);
}

// Reads one word as a zone, first by name and then as an offset. Nothing means the word is not a
// known zone, which the free-form parser takes as a sign that it belongs to the date.
std::optional<int64_t> parse_timezone_token(std::string_view word)
{
    // Lets a zone be written as "(UTC)" or be followed by a comma.
    constexpr std::string_view STRIPPED = "()[],";
    while (!word.empty() && STRIPPED.find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
    while (!word.empty() && STRIPPED.find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    if (word.empty())
        return std::nullopt;
    std::string upper(word);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    }
    struct Zone {
        std::string_view name;
        int64_t offset;
    };
    // Offsets are in seconds: EST is -5 * 3600 = -18000. Daylight time has its own names, so the
    // date plays no part in the choice.
    static constexpr Zone ZONES[] = {
        { "Z", 0 }, { "UT", 0 }, { "GMT", 0 }, { "UTC", 0 },
        { "EST", -18000 }, { "EDT", -14400 }, { "CST", -21600 }, { "CDT", -18000 },
        { "MST", -25200 }, { "MDT", -21600 }, { "PST", -28800 }, { "PDT", -25200 },
    };
    for (auto const& zone : ZONES) {
        if (upper == zone.name)
            return zone.offset;
    }
    std::string_view rest = upper;
    // "GMT+0200" goes on as "+0200" and gives 7200. Plain "GMT" has already been found in the
    // table.
    if (rest.size() >= 4 && rest.starts_with("GMT"))
        rest.remove_prefix(3);
    return parse_numeric_timezone_offset(rest);
}

// ==== The parsers ====

Result<DateValue> parse_date_value_object(std::string_view text)
{
    // Zone words are taken out wherever they stand, so that the forms see only the date and time.
    // If there are several, the last one counts.
    std::optional<int64_t> zone;
    std::string joined;
    for (std::string_view word : split_white_space(trim_white_space(text))) {
        if (auto offset = parse_timezone_token(word)) {
            zone = offset;
            continue;
        }
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    // Reached for empty text and also for text that holds nothing but a zone.
    if (joined.empty())
        return invalid_date(text);
    // The month name must be tried first, because compact_form drops letters: "March 05, 2024
    // 10:30:00" has 12 digits and would be read there as the year 0520.
    if (auto date = month_name_form(joined, zone, text))
        return std::move(*date);
    // Goes before numeric_form, which would take the first run of "20240305 14:30:15" as a month.
    if (auto date = compact_form(joined, zone, text))
        return std::move(*date);
    return numeric_form(joined, zone, text);
}

Result<int64_t> parse_date_value(std::string_view text) { return TRY(parse_date_value_object(text)).timestamp; }

Result<DateValue> parse_date_value_with_format_object(std::string_view text, std::string_view format)
{
    // Both are trimmed before the lambda is made, so messages show the trimmed text and layout.
    text = trim_white_space(text);
    format = trim_white_space(format);
    auto mismatch = [&] { return TanvoError(fmt::format("invalid date `{}` for format `{}`", text, format)); };

    Reader reader(text);
    ParsedFields fields;
    // A single percent sign anywhere selects the %-codes, so a letter layout cannot hold one, even
    // in quotes.
    bool matched = format.find('%') != std::string_view::npos ? parse_strftime_layout(reader, format, fields)
                                                              : parse_letter_layout(reader, format, fields);
    reader.skip_white_space();
    // Text left over after the layout has ended is a mismatch as well.
    if (!matched || !reader.at_end())
        return mismatch();

    // A four-digit year wins over a two-digit one. Two digits below 69 belong to the 2000s, so 68
    // is 2068 and 69 is 1969.
    int64_t year;
    if (fields.year4)
        year = *fields.year4;
    else if (fields.year2)
        year = *fields.year2 < 69 ? 2000 + *fields.year2 : 1900 + *fields.year2;
    else
        return mismatch();
    // Both are required: a layout with just a year and a month gives no date. A day of the year
    // fills both.
    if (!fields.month || !fields.day)
        return mismatch();

    int64_t hour = fields.hour24.value_or(0);
    if (fields.hour12) {
        // A 12-hour field replaces the 24-hour one. The remainder turns 12 into 0 before the PM
        // hours are added, so 12 AM is 0, 12 PM is 12 and 3 PM is 15. Without a marker the hour
        // counts as AM.
        hour = std::clamp<uint32_t>(*fields.hour12, 1, 12) % 12;
        if (fields.marker == AmPm::Pm)
            hour += 12;
    }
    // Month, day and time go on as they were read; no range check is made here.
    return date_value_from_parts_with_timezone(year, *fields.month, *fields.day, hour, fields.minute.value_or(0),
        fields.second.value_or(0), fields.zone, text);
}

Result<int64_t> parse_date_value_with_format(std::string_view text, std::string_view format)
{
    return TRY(parse_date_value_with_format_object(text, format)).timestamp;
}

}
