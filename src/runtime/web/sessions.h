// Sessions around a page run: what the page runner calls before and after each page.
//
//   process start:  take_session_secret_from_environment()   (once, before any worker runs)
//   each request:   begin_request_session(rt, cookie, https)  (after the request is in rt)
//                   ... the page runs ...
//                   finish_request_session(rt, response)      (on the copy that is written)
//                   reset_request_session(rt)                 (or Runtime::reset)
#pragma once

#include "error.h"
#include "forward.h"

#include <optional>
#include <string_view>

namespace tanvo {

struct ResponseContext;

namespace sessions {

inline constexpr std::string_view SESSION_COOKIE_NAME = "tanvo_session";

// Takes TANVO_SESSION_SECRET out of the environment, so that no page or child process sees it,
// and keeps it for signing cookies. Without one (unset or empty) the process signs with a random
// key of its own, so its cookies do not outlive it. Called again, it takes a secret set since,
// and otherwise keeps its key. begin_request_session takes the secret too when this was never
// called, so no page sees it either way.
void take_session_secret_from_environment();

// Before the page: `cookie` is the value of the request's tanvo_session cookie, if it sent one,
// and `https` whether the request reached us over TLS (the session cookie is then Secure). A
// cookie whose signature does not match, or whose session no store holds (unknown, expired,
// unreadable), is dropped: the page starts without an id, so a start makes a new one.
void begin_request_session(Runtime&, std::optional<std::string_view> cookie, bool https);

// After the page: stores the live session (or deletes an ended one) and sets the tanvo_session
// cookie in `response`, replacing any of that name. A session that cannot be stored fails with
// code 500 and sets no cookie; the servers answer 500 then.
Result<void> finish_request_session(Runtime&, ResponseContext& response);

// The state's session back to that of a state that served nothing; the stores keep their data.
void reset_request_session(Runtime&);

}

}
