// Lookups on the request record that every request built-in shares.
#include "runtime/web/context.h"

namespace tanvo {

namespace {

// Only A to Z are folded, so bytes above 127 must match exactly and no locale plays a part.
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
    // The returned view points into the request's own map, so it lasts only as long as that entry.
    if (auto exact = request.server_vars.find(name); exact != request.server_vars.end())
        return std::string_view(exact->second);
    // Walks in byte order: with both "HOST" and "Host" present, asking for "host" gives "HOST".
    for (auto const& [key, value] : request.server_vars) {
        if (equal_ignoring_ascii_case(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

}
