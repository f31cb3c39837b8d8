// Date patterns in a locale, written by ICU over the proleptic Gregorian calendar.
#include "runtime/date.h"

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
    auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), locale, status);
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
    std::string tag = locale ? normalize_locale_tag(*locale) : std::string("en-US");
    return write_pattern(wall_seconds, rewrite_pattern(pattern), tag);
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
