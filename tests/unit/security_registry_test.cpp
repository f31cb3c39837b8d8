/*
 * Checks the store of users, groups and memberships, and the salted password hashes it relies on.
 * Ids are handed out when entries are added, and names are found through indexes that must follow
 * each rename and removal. A login check that finds nobody gives an empty result, not an error.
 */
#include "runtime/security/registry.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace tanvo {

namespace {

using runtime::security::make_password_verifier;
using runtime::security::PasswordVerifier;
using runtime::security::RuntimeSecurityRegistry;

// A failure is recorded, and an empty verifier lets the calling test run on.
PasswordVerifier verifier_of(std::string_view password)
{
    auto made = make_password_verifier(password);
    EXPECT_FALSE(made.is_error());
    return made.is_error() ? PasswordVerifier {} : made.release_value();
}

TEST(SecurityRegistry, VerifierIsPbkdf2Sha256With100000RoundsUnderItsSalt)
{
    PasswordVerifier verifier = verifier_of("correct horse");
    std::array<unsigned char, 32> expected {};
    // The expected hash is computed directly with OpenSSL from the verifier's own salt. 13 is the
    // length of "correct horse", and the call returns 1 on success.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("correct horse", 13, verifier.salt.data(), int(verifier.salt.size()), 100'000,
                  EVP_sha256(), int(expected.size()), expected.data()),
        1);
    EXPECT_EQ(verifier.hash, expected);
}

TEST(SecurityRegistry, EveryStoredPasswordGetsAFreshSalt)
{
    PasswordVerifier first = verifier_of("same");
    PasswordVerifier second = verifier_of("same");
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.hash, second.hash);
}

TEST(SecurityRegistry, IndexesFollowRenamesAndRemovals)
{
    RuntimeSecurityRegistry registry;
    i128 a = registry.add_group("A", true, "");
    i128 b = registry.add_group("B", true, "");
    registry.rename_group(a, "C");
    EXPECT_FALSE(registry.group_id("a").has_value());
    EXPECT_EQ(registry.group_id("c"), a);
    // Two groups may share a name. The lookup keeps giving the earlier holder, a, and moves to b
    // only once a is removed.
    registry.rename_group(b, "c");
    EXPECT_EQ(registry.group_id("C"), a);
    registry.remove_group(a);
    EXPECT_EQ(registry.group_id("C"), b);

    auto user = registry.add_user("Bob", "pw", true, "", "R");
    ASSERT_FALSE(user.is_error());
    EXPECT_TRUE(registry.add_membership(user.value(), b));
    // Removing a user also ends its memberships and frees the name within its realm. The id is not
    // reused, so old references cannot reach the new BOB.
    EXPECT_TRUE(registry.remove_user(user.value()));
    EXPECT_FALSE(registry.user_id("bob", "R").has_value());
    EXPECT_EQ(registry.group_member_count(b), 0u);
    auto again = registry.add_user("BOB", "pw", true, "", "R");
    ASSERT_FALSE(again.is_error());
    EXPECT_NE(again.value(), user.value());
    EXPECT_EQ(registry.user(again.value())->name, "BOB");
}

TEST(SecurityRegistry, CheckUserWithoutAMatchGivesNothing)
{
    RuntimeSecurityRegistry registry;
    ASSERT_FALSE(registry.add_user("off", "pw", false, "", "R").is_error());
    struct Case {
        std::string_view name;
        std::string_view password;
        std::string_view realm;
    };
    // The second row is right in name, password and realm, so only the disabled flag can refuse
    // it.
    constexpr Case cases[] = {
        { "nobody", "pw", "R" },
        { "off", "pw", "R" },    // disabled
        { "off", "pw", "S" },    // other realm
        { "off", "", "R" },
    };
    for (auto const& c : cases) {
        auto checked = registry.check_user(c.name, c.password, c.realm);
        ASSERT_FALSE(checked.is_error());
        EXPECT_FALSE(checked.value().has_value()) << c.name << " " << c.realm;
    }
    // Id 1 is the first user added. Enabling it makes the same password work, with the name in
    // another case.
    registry.set_user_enabled(1, true);
    auto checked = registry.check_user("OFF", "pw", "R");
    ASSERT_FALSE(checked.is_error());
    EXPECT_EQ(checked.value(), i128(1));
}

}

}
