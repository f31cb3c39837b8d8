// The one place where the page runner reaches the sessions: before and after each page.
#pragma once

#include "error.h"
#include "forward.h"

namespace tanvo {
struct RequestContext;
struct ResponseContext;
}

namespace tanvo::service {

// Once, before the first request is served.
void prepare_page_sessions();
// After the request record is in the state: restores the session its cookie names.
void begin_page_session(Runtime&);
// On the copy of the response that is written: stores the session and sets its cookie.
Result<void> finish_page_session(Runtime&, ResponseContext& response);

}
