// The guards that answer an unauthorised request with an HTTP authentication challenge.
#pragma once

#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

namespace tanvo::runtime::security {

// Without a positional name: the authenticated user name, or null. With one: void when it is
// that user (case counts), else the challenge.
Value auth_user_call(Runtime&, EvaluatedArgs);
// Without a positional role: whether a user is declared. With one: void when held, else the challenge.
Value auth_group_call(Runtime&, EvaluatedArgs);
Value auth_admin_call(Runtime&, EvaluatedArgs);
// Status 401, WWW-Authenticate naming the realm, the body unless -noresponse, and the end of
// the page unless -noabort.
Value auth_challenge(Runtime&, EvaluatedArgs);

}
