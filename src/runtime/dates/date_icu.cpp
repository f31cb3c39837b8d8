// Date patterns in a locale, written by ICU over the proleptic Gregorian calendar.
#include "runtime/dates/date.h"
#include "runtime/dates/date_detail.h"

#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace tanvo::runtime::date_icu {

namespace {

// Doubles hold whole seconds times 1000 exactly only below 2^53 / 125 seconds (about 2.2 million
// years); past that a second could print one lower, so such dates go to the plain formatters.
constexpr int64_t LARGEST_WALL_SECONDS = int64_t(1) << 46;

// A formatter keeps its own calendar and is not safe to share between threads, so each thread
// keeps its own. Entries remember a refused pattern too, so that a legacy-letter pattern is not
// handed to ICU again on every call.
struct CachedFormatter {
    std::unique_ptr<icu::SimpleDateFormat> format;
    std::string error;
};
constexpr size_t CACHE_LIMIT = 128;

std::string rewrite_pattern(std::string_view pattern)
{
    std::string out(pattern);
    bool quoted = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\'') {
            if (i + 1 < out.size() && out[i + 1] == '\'')
                ++i;
            else
                quoted = !quoted;
        } else if (!quoted && out[i] == 'Y') {
            out[i] = 'y';
        }
    }
    return out;
}

icu::Locale locale_for(std::string_view normalized_tag)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(normalized_tag.data(), int32_t(normalized_tag.size())), status);
    if (U_FAILURE(status) || locale.isBogus())
        locale = icu::Locale("en", "US");
    // Names come from the Gregorian calendar whatever calendar the tag asks for.
    status = U_ZERO_ERROR;
    locale.setKeywordValue("calendar", "gregorian", status);
    return locale;
}

std::string error_text(UErrorCode status) { return u_errorName(status); }

// ICU builds its fixed zones on first use behind a once-flag of its own; the guard of a local
// static puts every thread's first formatter after that build where ThreadSanitizer sees it too.
icu::TimeZone const* gmt_zone()
{
    static icu::TimeZone const* const zone = icu::TimeZone::getGMT();
    return zone;
}

CachedFormatter build_formatter(std::string const& pattern, std::string_view tag)
{
    CachedFormatter entry;
    icu::Locale locale = locale_for(tag);
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), locale, status);
    if (U_FAILURE(status)) {
        entry.error = status == U_MISSING_RESOURCE_ERROR
            ? "failed to load ICU date names: " + error_text(status)
            : fmt::format("invalid ICU date pattern `{}`: {}", pattern, error_text(status));
        return entry;
    }
    status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(gmt_zone()->clone(), locale, status);
    if (U_SUCCESS(status))
        calendar->setGregorianChange(-1e300, status);  // proleptic: no Julian centuries
    if (U_FAILURE(status)) {
        entry.error = "failed to load ICU date pattern data: " + error_text(status);
        return entry;
    }
    format->adoptCalendar(calendar.release());
    // ICU meets an unknown pattern letter only while writing; a probe finds it once, here.
    icu::UnicodeString probe;
    status = U_ZERO_ERROR;
    format->format(0.0, probe, nullptr, status);
    if (status == U_INVALID_FORMAT_ERROR) {
        entry.error = fmt::format("invalid ICU date pattern `{}`: {}", pattern, error_text(status));
        return entry;
    }
    entry.format = std::move(format);
    return entry;
}

CachedFormatter const& cached_formatter(std::string const& pattern, std::string_view tag)
{
    thread_local std::unordered_map<std::string, CachedFormatter> cache;
    std::string key;
    key.reserve(tag.size() + 1 + pattern.size());
    key.append(tag).append(1, '\0').append(pattern);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    if (cache.size() >= CACHE_LIMIT)
        cache.clear();
    return cache.emplace(std::move(key), build_formatter(pattern, tag)).first->second;
}

Result<std::string> write_pattern(int64_t wall_seconds, std::string const& pattern, std::string_view tag)
{
    CachedFormatter const& entry = cached_formatter(pattern, tag);
    if (!entry.format)
        return TanvoError(entry.error);
    if (wall_seconds > LARGEST_WALL_SECONDS || wall_seconds < -LARGEST_WALL_SECONDS)
        return TanvoError("invalid ICU date: the year is out of range");
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    entry.format->format(double(wall_seconds) * 1000.0, text, nullptr, status);
    if (U_FAILURE(status))
        return TanvoError("failed to format ICU date: " + error_text(status));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The numeric fields of the default locale, written without ICU: the same ASCII digits for the
// years 1 to 9999, at a tenth of the cost. Anything else (names, other letters, quotes, other
// years) is left to ICU.
std::optional<std::string> format_numeric_pattern(int64_t wall_seconds, std::string_view pattern)
{
    using date::detail::Fill;
    using date::detail::append_number;
    date::CivilDateTime c = date::civil_parts(wall_seconds);
    if (c.year < 1 || c.year > 9999)
        return std::nullopt;
    std::string out;
    out.reserve(pattern.size() + 4);
    for (size_t at = 0; at < pattern.size();) {
        char letter = pattern[at];
        if (letter == '\'' || static_cast<unsigned char>(letter) >= 0x80)
            return std::nullopt;
        size_t count = 1;
        while (at + count < pattern.size() && pattern[at + count] == letter)
            ++count;
        if (!date::detail::is_ascii_letter(letter)) {
            out.append(count, letter);
            at += count;
            continue;
        }
        if (count > (letter == 'y' ? 4 : 2) || (letter == 'y' && count != 2 && count != 4))
            return std::nullopt;
        int64_t value;
        switch (letter) {
        case 'y': value = count == 2 ? c.year % 100 : c.year; break;
        case 'M': value = c.month; break;
        case 'd': value = c.day; break;
        case 'H': value = c.hour; break;
        case 'm': value = c.minute; break;
        case 's': value = c.second; break;
        default: return std::nullopt;
        }
        append_number(out, value, int(count), Fill::Zero);
        at += count;
    }
    return out;
}

}

std::string normalize_locale_tag(std::string_view text)
{
    std::string tag(trim_white_space(text));
    if (tag.empty())
        return "en-US";
    for (char& c : tag) {
        if (c == '_')
            c = '-';
    }
    return tag;
}

Result<std::string> format_pattern(int64_t wall_seconds, std::string_view pattern, std::optional<std::string_view> locale)
{
    std::string rewritten = rewrite_pattern(pattern);
    if (!locale) {
        if (auto text = format_numeric_pattern(wall_seconds, rewritten))
            return std::move(*text);
    }
    return write_pattern(wall_seconds, rewritten, locale ? normalize_locale_tag(*locale) : std::string("en-US"));
}

Result<std::string> locale_long_date(int64_t wall_seconds, std::string_view locale)
{
    std::string tag = normalize_locale_tag(locale);
    std::string_view region;
    if (size_t dash = tag.find('-'); dash != std::string::npos)
        region = std::string_view(tag).substr(dash + 1, tag.find('-', dash + 1) - dash - 1);
    bool canada = region.size() == 2 && (region[0] | 0x20) == 'c' && (region[1] | 0x20) == 'a';
    return write_pattern(wall_seconds, canada ? "d MMMM, y" : "MMMM d, y", tag);
}

}
