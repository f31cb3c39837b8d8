// The in-memory registry of users and groups of one interpreter state: users keep a salted
// PBKDF2 hash, never the password; lookups by name go through ordered indexes.
#pragma once

#include "error.h"
#include "value.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::security {

inline constexpr std::string_view DEFAULT_REALM = "Rovez Urazeviz";

struct PasswordVerifier {
    std::array<unsigned char, 16> salt {};
    std::array<unsigned char, 32> hash {};
};

// PBKDF2-HMAC-SHA256 of the password's bytes under a fresh random salt.
Result<PasswordVerifier> make_password_verifier(std::string_view password);

struct SecurityRegistryUser {
    i128 id = 0;
    std::string name;  // as first added
    PasswordVerifier verifier;
    std::string comment;
    std::string realm;
    bool enabled = true;
};

struct SecurityRegistryGroup {
    i128 id = 0;
    std::string name;
    std::string comment;
    bool enabled = true;
};

class RuntimeSecurityRegistry {
public:
    // Updates the user of that name (ASCII case ignored) and realm, else adds one; gives its id.
    Result<i128> add_user(std::string_view name, std::string_view password, bool enabled, std::string comment,
        std::string realm);
    std::optional<i128> user_id(std::string_view name, std::string_view realm) const;
    SecurityRegistryUser const* user(i128 id) const;
    // One hash whether or not an enabled user of that name exists, so the time tells nothing.
    Result<std::optional<i128>> check_user(std::string_view name, std::string_view password,
        std::string_view realm) const;
    std::vector<SecurityRegistryUser const*> users() const;
    Result<void> set_user_password(i128 id, std::string_view password);
    void set_user_enabled(i128 id, bool enabled);
    void set_user_comment(i128 id, std::string comment);
    // Also drops the user's memberships, whether or not the user exists.
    bool remove_user(i128 id);

    // Updates the first group of that name (ASCII case ignored), else adds one; gives its id.
    i128 add_group(std::string_view name, bool enabled, std::string comment);
    // The lowest id among the groups of that name.
    std::optional<i128> group_id(std::string_view name) const;
    SecurityRegistryGroup const* group(i128 id) const;
    std::vector<SecurityRegistryGroup const*> groups() const;
    void rename_group(i128 id, std::string name);
    void set_group_enabled(i128 id, bool enabled);
    void set_group_comment(i128 id, std::string comment);
    bool remove_group(i128 id);

    // Only between a user and a group that both exist.
    bool add_membership(i128 user, i128 group);
    bool remove_membership(i128 user, i128 group);
    size_t remove_user_memberships(i128 user);
    size_t group_member_count(i128 group) const;
    // Ascending ids; only users or groups that exist.
    std::vector<SecurityRegistryUser const*> users_of_group(i128 group) const;
    std::vector<SecurityRegistryGroup const*> groups_of_user(i128 user) const;

private:
    size_t remove_group_memberships(i128 group);

    i128 m_next_user_id = 1;
    i128 m_next_group_id = 1;
    std::map<i128, SecurityRegistryUser> m_users;
    std::map<i128, SecurityRegistryGroup> m_groups;
    std::set<std::pair<i128, i128>> m_memberships;      // (user, group)
    std::set<std::pair<i128, i128>> m_group_members;    // (group, user), the same pairs
    // Users are unique by realm and normalised name; groups may share a name after a rename.
    std::map<std::pair<std::string, std::string>, i128> m_user_index;  // (realm, name)
    std::set<std::pair<std::string, i128>> m_group_index;
};

}
