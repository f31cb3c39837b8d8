// A page run's session: loaded from the store before the page, stored and sent as a cookie after.
#include "runtime/web/sessions.h"

#include "runtime/args.h"
#include "runtime/state.h"
#include "runtime/web/context.h"
#include "runtime/web/session_globals.h"
#include "runtime/web/session_state.h"
#include "service/session_store.h"

namespace tanvo::sessions {

void take_session_secret_from_environment() { service::take_session_secret_from_environment(); }

void begin_request_session(Runtime& rt, std::optional<std::string_view> cookie, bool https)
{
    // Made now, so that the secret leaves the environment before the first page runs.
    service::ensure_session_signing_key();
    std::optional<std::string> id;
    ValueMap values;
    if (cookie) {
        // Only an id that a store holds is taken up: a client cannot choose the id of a session
        // it is about to start.
        if (auto signed_id = service::decode_session_cookie(*cookie)) {
            if (auto loaded = service::load_session_values(service::session_store(), *signed_id,
                    args::current_unix_seconds())) {
                id = std::move(signed_id);
                values = std::move(*loaded);
            }
        }
    }
    seed_session(rt, std::move(id), std::move(values));
    rt.topic<SessionState>().https = https;
}

namespace {

ResponseCookie session_cookie(SessionState const& s, std::string value, std::optional<int64_t> max_age)
{
    ResponseCookie cookie;
    cookie.value = std::move(value);
    cookie.max_age = max_age;
    cookie.path = s.cookie_path ? *s.cookie_path : std::string("/");
    cookie.domain = s.cookie_domain;
    cookie.http_only = s.cookie_http_only;
    cookie.secure = s.cookie_secure || s.https;
    cookie.same_site = "Lax";
    return cookie;
}

}

Result<void> finish_request_session(Runtime& rt, ResponseContext& response)
{
    SessionState* s = rt.topic_if_made<SessionState>();
    if (!s)
        return {};
    std::string name(SESSION_COOKIE_NAME);
    if (s->ended) {
        auto const& gone = s->ended_id ? s->ended_id : s->id;
        if (gone)
            (void)service::delete_session_values(service::session_store(), *gone);
        response.cookies.insert_or_assign(name, session_cookie(*s, std::string(), 0));
        return {};
    }
    // A page that kept no session reads no store settings.
    if ((!s->started && !s->dirty) || !s->id)
        return {};
    TRY(service::save_session_values(service::session_store(), *s->id, session_values_snapshot(rt), s->expires_at,
        args::current_unix_seconds()));
    auto value = service::session_cookie_value(*s->id);
    if (value.is_error()) {
        TanvoError error = value.release_error();
        error.data().code = 500;
        return error;
    }
    response.cookies.insert_or_assign(name, session_cookie(*s, value.release_value(), s->cookie_max_age));
    return {};
}

void reset_request_session(Runtime& rt)
{
    if (rt.topic_if_made<SessionState>())
        rt.topic<SessionState>() = SessionState();
}

}
