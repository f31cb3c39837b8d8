// Signed session cookies and the ids a session store accepts.
#include "runtime/security/hmac.h"
#include "service/session_cookie.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

using namespace tanvo;
using namespace tanvo::service;

namespace {

// The hex digits `openssl dgst` gives for the text under the key.
std::string openssl_hmac(std::string const& text, std::string const& key)
{
    std::string command = "printf %s '" + text + "' | openssl dgst -sha256 -hmac '" + key + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "(no openssl)";
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    pclose(pipe);
    auto space = out.rfind(' ');
    out = out.substr(space == std::string::npos ? 0 : space + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}

TEST(SessionStore, CookieIsIdDotHmacOfTheId)
{
    struct Case {
        std::string id;
        std::string secret;
    };
    Case const cases[] = { { "abc", "S" }, { "x_cart", "a longer secret with blanks" },
        { "0123456789abcdef0123456789abcdef", "k" } };
    for (auto const& c : cases) {
        auto cookie = sign_session_id(c.id, c.secret);
        ASSERT_FALSE(cookie.is_error());
        EXPECT_EQ(cookie.value(), c.id + "." + openssl_hmac(c.id, c.secret)) << c.id;
        EXPECT_EQ(verify_session_cookie(cookie.value(), c.secret), c.id);
        EXPECT_EQ(verify_session_cookie(cookie.value(), c.secret + "x"), std::nullopt);
    }
}

TEST(SessionStore, ForgedCookiesAreDropped)
{
    auto good = sign_session_id("abc", "S").value();
    std::string flipped = good;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string const forged[] = { "abc", "abc.", flipped, good.substr(0, good.size() - 1), good + "0",
        "abd" + good.substr(3), "." + good.substr(4), "../x." + good.substr(4), "" };
    for (auto const& cookie : forged)
        EXPECT_EQ(verify_session_cookie(cookie, "S"), std::nullopt) << cookie;
}

TEST(SessionStore, IdsAndRandomness)
{
    struct Case {
        std::string id;
        bool valid;
    };
    Case const cases[] = { { "abc", true }, { "A-b_9", true }, { "", false }, { "a.b", false }, { "../etc", false },
        { "a/b", false }, { "a b", false }, { std::string(128, 'a'), true }, { std::string(129, 'a'), false },
        { "\xC3\xA9", false } };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;

    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = runtime::crypto::random_id();
        ASSERT_FALSE(id.is_error());
        EXPECT_EQ(id.value().size(), 32u);
        EXPECT_TRUE(is_valid_session_id(id.value()));
        seen.insert(id.value());
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_TRUE(runtime::crypto::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(runtime::crypto::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(runtime::crypto::constant_time_equal("abc", "ab"));
    // RFC 4231, test case 2, and an empty key, which OpenSSL must not read as "no key".
    auto hmac_hex = [](std::string_view key, std::string_view text) {
        auto mac = runtime::crypto::hmac_bytes(runtime::crypto::DigestAlgorithm::Sha256, key, text);
        return mac.is_error() ? std::string(mac.error().message()) : runtime::crypto::hex_encode_bytes(mac.value());
    };
    EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

#include "service/session_files.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TempFolder {
    std::string path;
    TempFolder()
    {
        char pattern[] = "/tmp/tanvo-session-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

mode_t mode_of(std::string const& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}

TEST(SessionStore, FilesArePrivateAndBounded)
{
    TempFolder temp;
    auto folder = temp.path + "/sessions";
    ASSERT_FALSE(write_session_file(folder, "abc", "one").is_error());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder + "/abc.session"), 0600u);
    ASSERT_FALSE(write_session_file(folder, "abc", "two").is_error());
    EXPECT_EQ(read_session_file(folder, "abc").value(), "two");
    EXPECT_EQ(read_session_file(folder, "missing").value(), std::nullopt);
    EXPECT_TRUE(write_session_file(folder, "../x", "bad").is_error());
    EXPECT_EQ(read_session_file(folder, "../sessions/abc").value(), std::nullopt);

    // A link in the folder is not followed, and a file over the limit reads as none.
    std::ofstream(temp.path + "/outside") << "secret";
    ASSERT_EQ(symlink((temp.path + "/outside").c_str(), (folder + "/link.session").c_str()), 0);
    EXPECT_EQ(read_session_file(folder, "link").value(), std::nullopt);
    ASSERT_FALSE(write_session_file(folder, "big", std::string(MAX_SESSION_FILE_BYTES + 1, 'x')).is_error());
    EXPECT_EQ(read_session_file(folder, "big").value(), std::nullopt);
    ASSERT_FALSE(write_session_file(folder, "max", std::string(MAX_SESSION_FILE_BYTES, 'x')).is_error());
    EXPECT_EQ(read_session_file(folder, "max").value()->size(), MAX_SESSION_FILE_BYTES);
    remove_session_file(folder, "abc");
    EXPECT_EQ(read_session_file(folder, "abc").value(), std::nullopt);

    // Only the session files are left: no temporary file survives a write.
    EXPECT_EQ(std::system(("test $(ls -A '" + folder + "' | wc -l) -eq 3").c_str()), 0);

    // A folder open to others, or a link to a private one, is refused.
    chmod(folder.c_str(), 0755);
    auto refused = read_session_file(folder, "max");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().code(), 500);
    chmod(folder.c_str(), 0700);
    ASSERT_EQ(symlink(folder.c_str(), (temp.path + "/alias").c_str()), 0);
    EXPECT_TRUE(write_session_file(temp.path + "/alias", "abc", "x").is_error());
}
