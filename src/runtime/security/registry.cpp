// Users, groups and memberships of the security registry, and the password hash.
#include "runtime/security/registry.h"

#include "runtime/names.h"
#include "runtime/security/crypto.h"

#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tanvo::runtime::security {

namespace {

// Keeps users, groups and the links between them in ordered maps and sets, with ids as the main
// keys. A name is normalised and looked up in an index that yields an id, and the record is then
// fetched by id. Passwords pass through make_password_verifier when set, and through derive and
// verifies when checked. The name indexes mirror the records and the two membership sets mirror
// one another, so a method that changes one side must change the other in the same call.
constexpr int PBKDF2_ITERATIONS = 100'000;
// Paired with a key it sorts ahead of the pairs that hold real ids, which start at 1, so
// lower_bound on it finds where the key's run begins.
constexpr i128 LOWEST_ID = std::numeric_limits<i128>::min();

// Fills hash from the salt already in verifier, so the salt must be set first. Making and checking
// a password both come through here, which keeps the iteration count and digest the same for both.
Result<void> derive(std::string_view password, PasswordVerifier& verifier)
{
    int ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), verifier.salt.data(), int(verifier.salt.size()),
        PBKDF2_ITERATIONS, EVP_sha256(), int(verifier.hash.size()), verifier.hash.data());
    if (ok != 1)
        return TanvoError("security_registry password hashing failed: " + crypto::openssl_error_text());
    return {};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
bool verifies(PasswordVerifier const& stored, PasswordVerifier const& computed)
{
    return CRYPTO_memcmp(stored.hash.data(), computed.hash.data(), stored.hash.size()) == 0;
}

// The pointer is const when the map is, and it stays valid until that entry is erased, as map
// nodes do not move.
template<typename Map>
auto* find_in(Map& map, i128 id)
{
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

}

Result<PasswordVerifier> make_password_verifier(std::string_view password)
{
    // OpenSSL takes the password length as an int, so a longer one has to be refused before derive
    // casts it.
    if (password.size() > size_t(std::numeric_limits<int>::max()))
        return TanvoError("security_registry password is too long");
    PasswordVerifier verifier;
    if (RAND_bytes(verifier.salt.data(), int(verifier.salt.size())) != 1)
        return TanvoError("security_registry password hashing failed: " + crypto::openssl_error_text());
    TRY(derive(password, verifier));
    return verifier;
}

// ==== Users ====

Result<i128> RuntimeSecurityRegistry::add_user(std::string_view name, std::string_view password, bool enabled,
    std::string comment, std::string realm)
{
    // Hashed before anything changes, so a failure leaves the registry as it was.
    PasswordVerifier verifier = TRY(make_password_verifier(password));
    // An existing user keeps its id, its realm and the name as first spelt; the password, comment
    // and enabled flag are replaced.
    if (auto id = user_id(name, realm)) {
        SecurityRegistryUser& user = m_users.at(*id);
        user.verifier = verifier;
        user.comment = std::move(comment);
        user.enabled = enabled;
        return *id;
    }
    // Ids count up from 1 and are not reused after a removal, so an old id does not come to mean a
    // different user.
    i128 id = m_next_user_id++;
    // The index key copies realm, so this must come before the next line, which moves realm away.
    m_user_index.emplace(std::pair(realm, names::normalize(name)), id);
    m_users.emplace(id, SecurityRegistryUser { id, std::string(name), verifier, std::move(comment), std::move(realm), enabled });
    return id;
}

std::optional<i128> RuntimeSecurityRegistry::user_id(std::string_view name, std::string_view realm) const
{
    auto it = m_user_index.find(std::pair(std::string(realm), names::normalize(name)));
    if (it == m_user_index.end())
        return std::nullopt;
    return it->second;
}

SecurityRegistryUser const* RuntimeSecurityRegistry::user(i128 id) const { return find_in(m_users, id); }

Result<std::optional<i128>> RuntimeSecurityRegistry::check_user(std::string_view name, std::string_view password,
    std::string_view realm) const
{
    // No such password can have been stored, since make_password_verifier refuses it, so this is a
    // plain mismatch and not an error.
    if (password.size() > size_t(std::numeric_limits<int>::max()))
        return std::optional<i128> {};
    auto id = user_id(name, realm);
    SecurityRegistryUser const* found = id ? user(*id) : nullptr;
    // Without a user the hash runs under a zero salt and is thrown away: the same work either way.
    PasswordVerifier computed;
    if (found)
        computed.salt = found->verifier.salt;
    TRY(derive(password, computed));
    // Without a user the computed hash is compared with itself and matches comes out true; the
    // test of found below is what refuses the login.
    PasswordVerifier const& stored = found ? found->verifier : computed;
    bool matches = verifies(stored, computed);
    if (!found || !found->enabled || !matches)
        return std::optional<i128> {};
    return id;
}

// The pointers lead into m_users: they survive the adding of other users but not the removal of
// their own. The map gives them in ascending id order.
std::vector<SecurityRegistryUser const*> RuntimeSecurityRegistry::users() const
{
    std::vector<SecurityRegistryUser const*> out;
    out.reserve(m_users.size());
    for (auto const& [id, user] : m_users)
        out.push_back(&user);
    return out;
}

Result<void> RuntimeSecurityRegistry::set_user_password(i128 id, std::string_view password)
{
    PasswordVerifier verifier = TRY(make_password_verifier(password));
    // An unknown id is no error: the new hash is dropped and the call succeeds.
    if (auto* user = find_in(m_users, id))
        user->verifier = verifier;
    return {};
}

void RuntimeSecurityRegistry::set_user_enabled(i128 id, bool enabled)
{
    if (auto* user = find_in(m_users, id))
        user->enabled = enabled;
}

void RuntimeSecurityRegistry::set_user_comment(i128 id, std::string comment)
{
    if (auto* user = find_in(m_users, id))
        user->comment = std::move(comment);
}

bool RuntimeSecurityRegistry::remove_user(i128 id)
{
    remove_user_memberships(id);
    auto it = m_users.find(id);
    if (it == m_users.end())
        return false;
    // The index key is rebuilt from the stored realm and name, so this must happen before the
    // record is erased.
    m_user_index.erase(std::pair(it->second.realm, names::normalize(it->second.name)));
    m_users.erase(it);
    return true;
}

// ==== Groups ====

i128 RuntimeSecurityRegistry::add_group(std::string_view name, bool enabled, std::string comment)
{
    if (auto id = group_id(name)) {
        SecurityRegistryGroup& group = m_groups.at(*id);
        group.enabled = enabled;
        group.comment = std::move(comment);
        return *id;
    }
    i128 id = m_next_group_id++;
    m_group_index.emplace(names::normalize(name), id);
    m_groups.emplace(id, SecurityRegistryGroup { id, std::string(name), std::move(comment), enabled });
    return id;
}

std::optional<i128> RuntimeSecurityRegistry::group_id(std::string_view name) const
{
    std::string key = names::normalize(name);
    // Groups may share a name, so the index holds (name, id) pairs. With (staff, 2) and (staff, 5)
    // the search from (staff, LOWEST_ID) stops at 2; with no staff it stops at a later name or at
    // the end.
    auto it = m_group_index.lower_bound(std::pair(key, LOWEST_ID));
    if (it == m_group_index.end() || it->first != key)
        return std::nullopt;
    return it->second;
}

SecurityRegistryGroup const* RuntimeSecurityRegistry::group(i128 id) const { return find_in(m_groups, id); }

std::vector<SecurityRegistryGroup const*> RuntimeSecurityRegistry::groups() const
{
    std::vector<SecurityRegistryGroup const*> out;
    out.reserve(m_groups.size());
    for (auto const& [id, group] : m_groups)
        out.push_back(&group);
    return out;
}

void RuntimeSecurityRegistry::rename_group(i128 id, std::string name)
{
    auto* group = find_in(m_groups, id);
    if (!group)
        return;
    // The old entry is found by the old name, so this must happen before group->name changes. No
    // clash is looked for: another group with the new name keeps its own entry, as the id is part
    // of the key.
    m_group_index.erase(std::pair(names::normalize(group->name), id));
    m_group_index.emplace(names::normalize(name), id);
    group->name = std::move(name);
}

void RuntimeSecurityRegistry::set_group_enabled(i128 id, bool enabled)
{
    if (auto* group = find_in(m_groups, id))
        group->enabled = enabled;
}

void RuntimeSecurityRegistry::set_group_comment(i128 id, std::string comment)
{
    if (auto* group = find_in(m_groups, id))
        group->comment = std::move(comment);
}

bool RuntimeSecurityRegistry::remove_group(i128 id)
{
    remove_group_memberships(id);
    auto it = m_groups.find(id);
    if (it == m_groups.end())
        return false;
    m_group_index.erase(std::pair(names::normalize(it->second.name), id));
    m_groups.erase(it);
    return true;
}

// ==== Memberships ====

bool RuntimeSecurityRegistry::add_membership(i128 user, i128 group)
{
    if (!m_users.contains(user) || !m_groups.contains(group))
        return false;
    // A pair that is already there is left alone, and the result is still true.
    m_memberships.emplace(user, group);
    m_group_members.emplace(group, user);
    return true;
}

bool RuntimeSecurityRegistry::remove_membership(i128 user, i128 group)
{
    m_group_members.erase(std::pair(group, user));
    return m_memberships.erase(std::pair(user, group)) > 0;
}

size_t RuntimeSecurityRegistry::remove_user_memberships(i128 user)
{
    // Walks the run of pairs for one user: with (1, 7), (2, 4), (2, 9), (3, 4) and user 2, first
    // is at (2, 4), last ends at (3, 4) and count is 2. Mirror entries are erased on the way, but
    // the run itself only after the loop, because the loop still reads it.
    auto first = m_memberships.lower_bound(std::pair(user, LOWEST_ID));
    auto last = first;
    size_t count = 0;
    for (; last != m_memberships.end() && last->first == user; ++last, ++count)
        m_group_members.erase(std::pair(last->second, user));
    m_memberships.erase(first, last);
    return count;
}

size_t RuntimeSecurityRegistry::remove_group_memberships(i128 group)
{
    // The same walk from the group side, with m_memberships as the mirror.
    auto first = m_group_members.lower_bound(std::pair(group, LOWEST_ID));
    auto last = first;
    size_t count = 0;
    for (; last != m_group_members.end() && last->first == group; ++last, ++count)
        m_memberships.erase(std::pair(last->second, group));
    m_group_members.erase(first, last);
    return count;
}

size_t RuntimeSecurityRegistry::group_member_count(i128 group) const
{
    // Counts by walking the group's run, so the cost grows with its members; an unknown group
    // gives 0.
    size_t count = 0;
    for (auto it = m_group_members.lower_bound(std::pair(group, LOWEST_ID));
         it != m_group_members.end() && it->first == group; ++it)
        ++count;
    return count;
}

std::vector<SecurityRegistryUser const*> RuntimeSecurityRegistry::users_of_group(i128 group) const
{
    std::vector<SecurityRegistryUser const*> out;
    for (auto it = m_group_members.lower_bound(std::pair(group, LOWEST_ID));
         it != m_group_members.end() && it->first == group; ++it) {
        if (auto const* found = user(it->second))
            out.push_back(found);
    }
    return out;
}

std::vector<SecurityRegistryGroup const*> RuntimeSecurityRegistry::groups_of_user(i128 user) const
{
    std::vector<SecurityRegistryGroup const*> out;
    for (auto it = m_memberships.lower_bound(std::pair(user, LOWEST_ID)); it != m_memberships.end() && it->first == user;
         ++it) {
        if (auto const* found = group(it->second))
            out.push_back(found);
    }
    return out;
}

}
