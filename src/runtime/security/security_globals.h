// The security globals: the declared user, roles, permissions and policies, and the guards.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime::security {

std::span<Builtin const> security_globals();

// Exactly the names of the family's table, compared with the lower-cased name.
bool is_security_global_name(std::string_view normalised);
// The router's security link; declines every other name.
std::optional<Result<Value>> call_security_global(CallContext&);

// An administrator holds every role and every permission.
bool is_admin_user(std::span<std::string const> roles);
bool current_user_is_admin(Runtime const&);
bool has_role(Runtime const&, std::string_view role);
bool has_permission(Runtime const&, std::string_view permission);
// The declared user, else the user name the front end authenticated; never a request header.
std::optional<std::string> authenticated_user_name(Runtime const&);
bool has_current_user(Runtime const&);

Value security_policy_object(std::string name, bool allowed);

}
