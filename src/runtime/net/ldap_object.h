// The ldap object and the ldap globals: settings kept in the object's fields, one connection per
// operation, the password in a hidden field.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/net/ldap_client.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo::runtime::ldap {

// Rendering, listing, JSON, serialization and the value graph skip it.
inline constexpr std::string_view PASSWORD_FIELD = "__tanvo_secret_password";

bool global_serves(std::string_view normalised);
std::optional<Result<Value>> call_global(CallContext&);
std::optional<Result<Value>> call_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

Result<LdapConfig> ldap_config(ObjectValue const&);
Value ldap_results_value(std::vector<LdapEntry>);
bool is_loopback_host(std::string_view host);

}
