// Sessions around a page: the request's cookie in, the response's cookie out.
#include "service/page_sessions.h"

#include "runtime/state.h"
#include "runtime/web/sessions.h"
#include "service/ascii.h"

namespace tanvo::service {

// Hands a page's request cookie to the session code before the page runs and the response after
// it, once the secret has been taken from the environment.
void prepare_page_sessions() { sessions::take_session_secret_from_environment(); }

void begin_page_session(Runtime& rt)
{
    std::optional<std::string_view> cookie;
    if (auto it = rt.request.cookies.find(sessions::SESSION_COOKIE_NAME); it != rt.request.cookies.end())
        cookie = it->second;
    // A request without a scheme counts as not https; "HTTPS" matches too.
    bool https = rt.request.scheme && ascii_iequal(*rt.request.scheme, "https");
    sessions::begin_request_session(rt, cookie, https);
}

Result<void> finish_page_session(Runtime& rt, ResponseContext& response)
{
    return sessions::finish_request_session(rt, response);
}

}
