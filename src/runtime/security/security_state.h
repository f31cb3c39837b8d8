// The security state of one interpreter: the user a script declared, that user's roles and
// permissions, and the named policies.
#pragma once

#include "runtime/security/registry.h"
#include "runtime/state.h"
#include "runtime/topics.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tanvo {

struct SecurityState : TopicState {
    static constexpr Topic slot = Topic::Security;

    std::optional<std::string> authenticated_user;
    // As given, not lower-cased: the listings show them so.
    std::vector<std::string> roles;
    std::vector<std::string> permissions;
    // Lower-cased policy name to allowed.
    std::map<std::string, bool, std::less<>> security_policies;
    runtime::security::RuntimeSecurityRegistry registry;
};

}
