// Lookups on the request record that every request built-in shares.
#include "runtime/web/context.h"

#include "bigint.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tanvo {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x + 0x20);
        if (y >= 'A' && y <= 'Z')
            y = char(y + 0x20);
        if (x != y)
            return false;
    }
    return true;
}

}

std::optional<std::string_view> request_server_var(RequestContext const& request, std::string_view name)
{
    if (auto exact = request.server_vars.find(name); exact != request.server_vars.end())
        return std::string_view(exact->second);
    for (auto const& [key, value] : request.server_vars) {
        if (equal_ignoring_ascii_case(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

std::string response_status_message(ResponseContext const& response)
{
    if (response.status_message)
        return *response.status_message;
    switch (response.status) {
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "OK";
    }
}

std::optional<std::string> response_header_lookup_context(ResponseContext const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers)
        if (equal_ignoring_ascii_case(key, name))
            return value;
    for (auto const& [key, value] : response.extra_headers)
        if (equal_ignoring_ascii_case(key, name))
            return value;
    return std::nullopt;
}

namespace {

std::optional<int64_t> fits_int64(i128 n)
{
    if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return int64_t(n);
}

// "%a, %d %b %Y %H:%M:%S GMT" with English names whatever the locale.
std::string http_date(int64_t timestamp)
{
    static constexpr char const* DAYS[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr char const* MONTHS[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
        "Nov", "Dec" };
    time_t t = time_t(timestamp);
    tm parts {};
    if (!gmtime_r(&t, &parts))
        return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday], parts.tm_mday,
        MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

}

ResponseCookie response_cookie_from_args(std::string_view value, EvaluatedArgs args)
{
    ResponseCookie cookie;
    cookie.value = std::string(value);
    for (auto const& arg : args) {
        if (!arg.name)
            continue;
        auto const& name = *arg.name;
        auto const& v = arg.value;
        if (name == "path") {
            cookie.path = render(v);
        } else if (name == "domain") {
            cookie.domain = render(v);
        } else if (name == "maxage" || name == "max_age") {
            auto n = as_integer(v);
            cookie.max_age = n ? std::optional<int64_t>(int64_t(uint64_t(*n))) : std::nullopt;
        } else if (name == "secure") {
            cookie.secure = v.is_truthy();
        } else if (name == "httponly" || name == "http_only") {
            cookie.http_only = v.is_truthy();
        } else if (name == "samesite" || name == "same_site") {
            cookie.same_site = render(v);
        } else if (name == "expires" || name == "expiration") {
            if (v.is_void_or_null())
                continue;
            if (v.is_integer()) {
                auto minutes = as_integer(v);
                auto fitted = minutes ? fits_int64(*minutes) : std::nullopt;
                if (!fitted) {
                    cookie.max_age.reset();
                } else {
                    i128 seconds = i128(*fitted) * 60;
                    seconds = std::clamp<i128>(seconds, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max());
                    cookie.max_age = int64_t(seconds);
                }
            } else if (v.is(ValueKind::Duration)) {
                auto const& seconds = v.duration().seconds;
                cookie.max_age = seconds.fits_i128() ? fits_int64(seconds.to_i128()) : std::nullopt;
            } else if (v.is(ValueKind::Date)) {
                cookie.expires = http_date(v.date().timestamp);
            } else {
                cookie.expires = render(v);
            }
        }
    }
    return cookie;
}

}
