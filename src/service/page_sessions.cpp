// Sessions around a page. Where the session stores are not part of the build (CMake defines
// TANVO_HAS_SESSIONS when they are), pages run without them: no cookie is read or set.
#include "service/page_sessions.h"

#include "runtime/state.h"
#include "service/ascii.h"

// A define on the command line rather than __has_include: a compiler cache that hashes the
// headers a file read would not notice the header appearing.
#ifdef TANVO_HAS_SESSIONS
#include "runtime/web/sessions.h"
#endif

namespace tanvo::service {

#ifdef TANVO_HAS_SESSIONS

void prepare_page_sessions() { sessions::take_session_secret_from_environment(); }

void begin_page_session(Runtime& rt)
{
    std::optional<std::string_view> cookie;
    if (auto it = rt.request.cookies.find(sessions::SESSION_COOKIE_NAME); it != rt.request.cookies.end())
        cookie = it->second;
    bool https = rt.request.scheme && ascii_iequal(*rt.request.scheme, "https");
    sessions::begin_request_session(rt, cookie, https);
}

Result<void> finish_page_session(Runtime& rt, ResponseContext& response)
{
    return sessions::finish_request_session(rt, response);
}

#else

void prepare_page_sessions() { }
void begin_page_session(Runtime&) { }
Result<void> finish_page_session(Runtime&, ResponseContext&) { return {}; }

#endif

}
