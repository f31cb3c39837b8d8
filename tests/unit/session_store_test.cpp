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
    // Text and key stand in single quotes for the shell, so neither may contain one. printf %s
    // adds no newline, which would otherwise be part of the digest.
    std::string command = "printf %s '" + text + "' | openssl dgst -sha256 -hmac '" + key + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // The text returned here equals no digest, so a comparison fails instead of being skipped.
    if (!pipe)
        return "(no openssl)";
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    pclose(pipe);
    // openssl prints a label before the digest, so what follows the last blank is kept. Without a
    // blank the whole output is taken.
    auto space = out.rfind(' ');
    out = out.substr(space == std::string::npos ? 0 : space + 1);
    // fgets keeps the line end, which would spoil the comparison.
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
    // The rows run in this order on purpose: the last four change the id or the secret one at a
    // time and then repeat a pair, so a result carried over from the previous row would show.
    Case const cases[] = { { "abc", "S" }, { "x_cart", "a longer secret with blanks" },
        { "0123456789abcdef0123456789abcdef", "k" },
        // One after another: another id under the same secret, the same id under another.
        { "abd", "k" }, { "abd", "S" }, { "abd", "S" } };
    for (auto const& c : cases) {
        auto cookie = sign_session_id(c.id, c.secret);
        ASSERT_FALSE(cookie.is_error());
        // The expected signature is worked out by the openssl program, independently of the code
        // under test.
        EXPECT_EQ(cookie.value(), c.id + "." + openssl_hmac(c.id, c.secret)) << c.id;
        EXPECT_EQ(verify_session_cookie(cookie.value(), c.secret), c.id);
        // One more character in the secret must be enough to refuse the cookie.
        EXPECT_EQ(verify_session_cookie(cookie.value(), c.secret + "x"), std::nullopt);
    }
}

TEST(SessionStore, ForgedCookiesAreDropped)
{
    auto good = sign_session_id("abc", "S").value();
    std::string flipped = good;
    // Picks a digit that differs from the present one whatever it is, so the signature is sure to
    // change.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // The good cookie is "abc." and 64 hex digits, so substr(3) starts at the dot and substr(4)
    // after it. The rows cover a missing, empty, altered, shortened and lengthened signature, the
    // signature of another id, an empty id, an id with a path and an empty cookie.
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
    // An id is 1 to 128 ASCII letters, digits, underscores or hyphens. The dot is refused because
    // it separates id and signature in the cookie, and the slash because the id becomes part of a
    // file name.
    Case const cases[] = { { "abc", true }, { "A-b_9", true }, { "", false }, { "a.b", false }, { "../etc", false },
        { "a/b", false }, { "a b", false }, { std::string(128, 'a'), true }, { std::string(129, 'a'), false },
        { "\xC3\xA9", false } };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;

    // A repeated id would not enlarge the set, so the final size of 64 shows that the ids differ.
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
        // An error comes back as its message, so a failed comparison prints the cause.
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

// Owns one folder for a test. Declared ahead of the EnvVars that point into it, it is destroyed
// after them, so the environment is restored before the folder goes.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tanvo-session-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Returns just the permission bits. lstat looks at a link itself and not at its target, and a
// missing path leaves the zeroed struct, giving mode 0, which matches none of the expected modes.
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
    // The folder does not exist yet: the write has to create it, and with mode 0700.
    ASSERT_FALSE(write_session_file(folder, "abc", "one").is_error());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder + "/abc.session"), 0600u);
    ASSERT_FALSE(write_session_file(folder, "abc", "two").is_error());
    EXPECT_EQ(read_session_file(folder, "abc").value(), "two");
    // A missing session is a successful read without a value, not an error.
    EXPECT_EQ(read_session_file(folder, "missing").value(), std::nullopt);
    EXPECT_TRUE(write_session_file(folder, "../x", "bad").is_error());
    // The path would lead back to the existing abc.session, so nullopt here shows that the id is
    // checked and not merely the file's presence.
    EXPECT_EQ(read_session_file(folder, "../sessions/abc").value(), std::nullopt);

    // A link in the folder is not followed, and a file over the limit reads as none.
    std::ofstream(temp.path + "/outside") << "secret";
    ASSERT_EQ(symlink((temp.path + "/outside").c_str(), (folder + "/link.session").c_str()), 0);
    EXPECT_EQ(read_session_file(folder, "link").value(), std::nullopt);
    // The write accepts one byte more than the limit; it is the read that applies it. The file of
    // exactly the limit below still reads back whole.
    ASSERT_FALSE(write_session_file(folder, "big", std::string(MAX_SESSION_FILE_BYTES + 1, 'x')).is_error());
    EXPECT_EQ(read_session_file(folder, "big").value(), std::nullopt);
    ASSERT_FALSE(write_session_file(folder, "max", std::string(MAX_SESSION_FILE_BYTES, 'x')).is_error());
    EXPECT_EQ(read_session_file(folder, "max").value()->size(), MAX_SESSION_FILE_BYTES);
    // Leaves three entries, link, big and max, which is the number the count below expects; ls -A
    // would also show a leftover with a leading dot.
    remove_session_file(folder, "abc");
    EXPECT_EQ(read_session_file(folder, "abc").value(), std::nullopt);

    // Only the session files are left: no temporary file survives a write.
    EXPECT_EQ(std::system(("test $(ls -A '" + folder + "' | wc -l) -eq 3").c_str()), 0);

    // A folder open to others, or a link to a private one, is refused.
    chmod(folder.c_str(), 0755);
    // "max" read well a moment ago, so the folder's mode is the sole reason for this error.
    auto refused = read_session_file(folder, "max");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().code(), 500);
    // Made private again so that the next refusal is due to the link and not to the mode.
    chmod(folder.c_str(), 0700);
    ASSERT_EQ(symlink(folder.c_str(), (temp.path + "/alias").c_str()), 0);
    EXPECT_TRUE(write_session_file(temp.path + "/alias", "abc", "x").is_error());
}

#include "runtime/state.h"
#include "runtime/web/context.h"
#include "runtime/web/sessions.h"
#include "service/http_writer.h"
#include "service/session_store.h"

#include <cstdlib>
#include <sstream>
#include <atomic>
#include <thread>

namespace {

// Sets or unsets one variable for the test's lifetime.
struct EnvVar {
    std::string name;
    // nullopt means the variable was not set, which the destructor restores by unsetting it, not
    // by making it empty.
    std::optional<std::string> old;
    EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n))
    {
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (char const* was = getenv(name.c_str()))
            old = was;
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // Several of these may hold the same name in one scope. They are destroyed in reverse order,
    // so each puts back what the one before it had set and the first restores the original.
    ~EnvVar()
    {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// What is left of one request: the rendered result or script error in output, the response with
// its cookies, and the runtime that ran it.
struct Page {
    std::string output;
    ResponseContext response;
    // Set when storing the session failed. An error in the script itself goes into output instead,
    // with "error: " in front.
    std::optional<std::string> error;
    Runtime rt;

    std::optional<ResponseCookie> cookie() const
    {
        auto found = response.cookies.find("tanvo_session");
        return found == response.cookies.end() ? std::nullopt : std::optional(found->second);
    }
    // The placeholder lets a test without a cookie fail on a readable comparison instead of
    // reading an empty optional.
    std::string cookie_value() const { return cookie() ? cookie()->value : "(no cookie)"; }
};

// One request: the session loaded from the cookie, the page, the session stored.
std::unique_ptr<Page> run_page(std::string const& source, std::optional<std::string> cookie = std::nullopt,
    bool https = false)
{
    auto page = std::make_unique<Page>();
    // Comes before the evaluation because the script may read session values without calling
    // session_start.
    sessions::begin_request_session(page->rt, cookie, https);
    auto result = page->rt.eval_source(source);
    if (result.is_error())
        page->output = "error: " + std::string(result.error().message());
    else
        page->output = render(result.value());
    // Runs after a failed script as well, and fills in the response's cookie, so the page must not
    // be inspected earlier.
    auto finished = sessions::finish_request_session(page->rt, page->response);
    if (finished.is_error()) {
        page->error = std::string(finished.error().message());
        // Storage errors are expected to carry code 500. Another code changes the message, so
        // tests that compare the text also notice a wrong code.
        if (finished.error().code() != 500)
            page->error = "(not 500) " + *page->error;
    }
    return page;
}

// A file that cannot be opened gives an empty string, which the checks on the text then reject.
std::string read_all(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int64_t now() { return int64_t(time(nullptr)); }

}

TEST(SessionStore, FileStoreKeepsValuesInPrivateFiles)
{
    TempFolder temp;
    // Neither "a" nor "sessions" exists, so the store has to create the parent folder too.
    std::string folder = temp.path + "/a/sessions";
    EnvVar store("TANVO_SESSION_STORE", "Files");
    EnvVar dir("TANVO_SESSION_DIR", folder);

    auto first = run_page("session_start('cart'); session_set('user', 'bob'); session_set('n', 42); session_id");
    ASSERT_EQ(first->error, std::nullopt);
    std::string id = first->output;
    std::string file = folder + "/" + id + ".session";
    std::string text = read_all(file);
    // The marker line is 28 characters and its newline, hence 29.
    EXPECT_EQ(text.substr(0, 29), "tanvo-session-value-graph-v1\n");
    EXPECT_NE(text.find("\"expires_at\":"), std::string::npos);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);

    auto second = run_page("session_start('cart'); array(session_id, session_result, session_get('user'), session_get('n') + 1, $user)",
        first->cookie_value());
    // The second page has a new Runtime and shares just the cookie and the folder with the first.
    // 42 read back plus 1 gives 43, so the number kept its type, and the session value is also
    // visible as $user.
    EXPECT_EQ(second->output, id + ", load, bob, 43, bob");

    // The values outlive the process: a session file is all the next one needs.
    auto content = parse_session_file_text(text);
    ASSERT_TRUE(content);
    EXPECT_EQ(render(Value::map(content->values)), "n=42, user=bob");
    ASSERT_TRUE(content->expires_at);
    // A session lasts 15 minutes by default, 900 seconds from now. The 5 seconds allow for the
    // time between saving and this check.
    EXPECT_NEAR(double(*content->expires_at), double(now() + 15 * 60), 5);
}

TEST(SessionStore, CookieIsSignedWithTheSecretTakenFromTheEnvironment)
{
    EnvVar store("TANVO_SESSION_STORE", "memory");
    EnvVar secret("TANVO_SESSION_SECRET", "S");
    // Moves the secret from the environment into the process, where it becomes the signing key.
    // The EnvVar restores the variable later but does not undo the change of key.
    ASSERT_TRUE(take_session_secret_from_environment());
    EXPECT_EQ(getenv("TANVO_SESSION_SECRET"), nullptr);

    auto page = run_page("session_start(); session_id");
    std::string id = page->output;
    EXPECT_EQ(page->cookie_value(), id + "." + openssl_hmac(id, "S"));
    // Without TLS or settings from the script, the line has no Secure, Domain or Max-Age part.
    EXPECT_EQ(set_cookie_line("tanvo_session", *page->cookie()),
        "Set-Cookie: tanvo_session=" + page->cookie_value() + "; Path=/; HttpOnly; SameSite=Lax\r\n");

    // Over TLS the cookie is Secure, and the script's own settings reach it.
    auto https = run_page("session_start(-path='/app', -domain='example.org', -cookieexpires=2, -httponly=false)",
        std::nullopt, true);
    // -cookieexpires counts minutes, so 2 becomes Max-Age=120, and -httponly=false removes the
    // HttpOnly part.
    EXPECT_EQ(set_cookie_line("tanvo_session", *https->cookie()),
        "Set-Cookie: tanvo_session=" + https->cookie_value()
            + "; Path=/app; Domain=example.org; Max-Age=120; Secure; SameSite=Lax\r\n");

    // Without a secret the process keeps the key it has.
    EnvVar none("TANVO_SESSION_SECRET", std::nullopt);
    EXPECT_FALSE(take_session_secret_from_environment());
    // The id is chosen by the script here, so the expected cookie can be computed in full under
    // the key "S" taken above.
    EXPECT_EQ(run_page("session_start(-id='kept')")->cookie_value(), "kept." + openssl_hmac("kept", "S"));
}

TEST(SessionStore, ForgedAndUnknownCookiesStartNewSessions)
{
    EnvVar store("TANVO_SESSION_STORE", "memory");
    auto known = run_page("session_set('k', 1); session_id");
    std::string id = known->output;
    // A cookie that verifies brings back id and values without a session_start in the page.
    EXPECT_EQ(run_page("array(session_id, session_get('k'))", known->cookie_value())->output, id + ", 1");

    // Correctly signed, but no session was stored under the id: the signature passes and the
    // lookup finds nothing.
    auto unknown = session_cookie_value("never-stored").value();
    std::string const dropped[] = { id, id + ".", id + ".00", unknown, id + "." + std::string(64, '0') };
    for (auto const& cookie : dropped) {
        // No id, no values, and a start makes a new id: the client cannot pick it.
        auto page = run_page("array(session_id, session_map->size) + array(session_start) + array(session_result, session_id)",
            cookie);
        auto parts = page->output;
        // The rendered parts are an empty id, size 0, the empty result of session_start, "new" and
        // the generated id. The first two come from before the start, so the refused cookie left
        // no trace.
        EXPECT_TRUE(parts.starts_with(", 0, , new, tanvo-session-")) << cookie << ": " << parts;
        EXPECT_EQ(parts.find(id), std::string::npos) << cookie;
        EXPECT_EQ(parts.find("never-stored"), std::string::npos) << cookie;
    }
}

TEST(SessionStore, ExpiryIsKeptInTheSessionFile)
{
    TempFolder temp;
    // Passed straight to the store functions, so this part depends on neither the environment nor
    // the clock.
    SessionStore store { SessionStoreKind::Files, temp.path + "/s" };
    ValueMap values;
    values.emplace("k", Value::string("v"));
    // The last two arguments are the expiry and the current time: saved at 0, expires at 1000.
    ASSERT_FALSE(save_session_values(store, "old", values, 1000, 0).is_error());
    ASSERT_FALSE(save_session_values(store, "forever", values, std::nullopt, 0).is_error());
    // Another process, or this one after a restart, reads the time from the file itself.
    EXPECT_TRUE(load_session_values(store, "old", 999));
    // The expiry second itself already counts as expired: 999 still loads and 1000 does not.
    EXPECT_FALSE(load_session_values(store, "old", 1000));
    // Loading an expired session also deletes its file.
    EXPECT_EQ(access((store.folder + "/old.session").c_str(), F_OK), -1);
    EXPECT_TRUE(load_session_values(store, "forever", INT64_MAX));

    // -expires=0 reads as expired on the next request.
    EnvVar kind("TANVO_SESSION_STORE", "file");
    EnvVar dir("TANVO_SESSION_DIR", store.folder);
    auto page = run_page("session_start(-expires=0); session_set('a', 1)");
    // Two empty values joined by the separator: neither the id nor 'a' came back, although the
    // cookie is correctly signed.
    EXPECT_EQ(run_page("array(session_id, session_get('a'))", page->cookie_value())->output, ", ");
}

TEST(SessionStore, MemoryStoreDropsExpiredEntriesAsItSaves)
{
    SessionStore store { SessionStoreKind::Memory, {} };
    ValueMap values;
    values.emplace("k", Value::small_integer(1));
    // Saved at 50 with expiry 100, so the load at 60 must still find it.
    ASSERT_FALSE(save_session_values(store, "sweep-a", values, 100, 50).is_error());
    EXPECT_TRUE(load_session_values(store, "sweep-a", 60));
    // Saving another session at 200 takes the expired one out, whenever it is next asked for.
    ASSERT_FALSE(save_session_values(store, "sweep-b", values, std::nullopt, 200).is_error());
    // Asks at 60, before the entry's expiry of 100. A mere time check on loading would still
    // return it, so nullopt shows that the save at 200 removed it.
    EXPECT_FALSE(load_session_values(store, "sweep-a", 60));
    EXPECT_TRUE(load_session_values(store, "sweep-b", 60));
    // A save refreshes the expiry: without one the session never expires.
    ASSERT_FALSE(save_session_values(store, "sweep-c", values, 300, 0).is_error());
    ASSERT_FALSE(save_session_values(store, "sweep-c", values, std::nullopt, 0).is_error());
    ASSERT_FALSE(save_session_values(store, "sweep-d", values, std::nullopt, 400).is_error());
    // The second save replaced the expiry of 300 with none. Otherwise the sweep at 400, made by
    // saving sweep-d, would have removed the entry.
    EXPECT_TRUE(load_session_values(store, "sweep-c", 500));
    ASSERT_FALSE(delete_session_values(store, "sweep-c").is_error());
    EXPECT_FALSE(load_session_values(store, "sweep-c", 0));
}

TEST(SessionStore, EndAbortAndTheDisabledStore)
{
    EnvVar store("TANVO_SESSION_STORE", "memory");
    auto first = run_page("session_set('k', 1); session_id");
    auto ended = run_page("session_end", first->cookie_value());
    ASSERT_TRUE(ended->cookie());
    // An empty value with Max-Age=0 makes the browser discard its cookie at once.
    EXPECT_EQ(set_cookie_line("tanvo_session", *ended->cookie()),
        "Set-Cookie: tanvo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax\r\n");
    // Ending also removes the stored values, so an old copy of the cookie has nothing to load.
    EXPECT_FALSE(load_session_values(session_store(), first->output, now()));

    // An aborted run stores nothing and sends no cookie.
    auto kept = run_page("session_set('k', 1); session_id");
    auto aborted = run_page("session_set('k', 2); session_abort", kept->cookie_value());
    EXPECT_FALSE(aborted->cookie());
    // The value is still 1: the 2 set before session_abort was thrown away, and the stored session
    // itself was not deleted.
    EXPECT_EQ(run_page("session_get('k')", kept->cookie_value())->output, "1");

    // A page that never touches the session sends no cookie either.
    EXPECT_FALSE(run_page("1 + 1")->cookie());

    EnvVar off("TANVO_SESSION_STORE", "off");
    auto disabled = run_page("session_set('k', 1); session_id");
    // With the store off, a page still gets its session and cookie, but nothing is kept, so the
    // next request has no session id.
    EXPECT_TRUE(disabled->cookie());
    EXPECT_EQ(run_page("session_id", disabled->cookie_value())->output, "");
}

TEST(SessionStore, StorageFailuresAre500AndSetNoCookie)
{
    TempFolder temp;
    std::string folder = temp.path + "/open";
    // Made beforehand with mode 0755, since a folder created by the store itself would be private.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EnvVar store("TANVO_SESSION_STORE", "files");
    EnvVar dir("TANVO_SESSION_DIR", folder);
    auto open = run_page("session_set('k', 1)");
    EXPECT_EQ(open->error, "session folder `" + folder + "` is not private to this user");
    // A cookie for a session that was not stored would point at nothing, so a failed save sends
    // none.
    EXPECT_FALSE(open->cookie());

    EnvVar memory("TANVO_SESSION_STORE", "memory");
    // An id from the script is treated differently from one in a cookie: a bad cookie is silently
    // dropped, whereas this is reported as an error.
    auto bad_id = run_page("session_start(-id='../x')");
    EXPECT_EQ(bad_id->error, "session id `../x` may hold only letters, digits, _ and -");
    EXPECT_FALSE(bad_id->cookie());

    // A capture has no stored form.
    EnvVar files("TANVO_SESSION_STORE", "files");
    EnvVar private_dir("TANVO_SESSION_DIR", temp.path + "/private");
    // The folder is usable this time, so the failure comes from the value and not from the
    // storage.
    auto capture = run_page("session_set('c', {1})");
    ASSERT_TRUE(capture->error);
    EXPECT_FALSE(capture->cookie());
}

TEST(SessionStore, StoreChoice)
{
    struct Case {
        std::optional<std::string> store;
        std::optional<std::string> dir;
        SessionStoreKind kind;
        char const* folder;
    };
    // Names are matched without regard to case, and a set folder alone selects files. The names
    // with a blank behave as if no store were named: " files" without a folder gives memory, and
    // "files " gives files with "/s" set. An empty folder setting falls back to the default one.
    Case const cases[] = {
        { std::nullopt, std::nullopt, SessionStoreKind::Memory, "" },
        { std::nullopt, "/s", SessionStoreKind::Files, "/s" },
        { "memory", "/s", SessionStoreKind::Memory, "" },
        { "MEM", std::nullopt, SessionStoreKind::Memory, "" },
        { "FILES", std::nullopt, SessionStoreKind::Files, "/t/tanvo-sessions" },
        { "Filesystem", "/s", SessionStoreKind::Files, "/s" },
        { " files", std::nullopt, SessionStoreKind::Memory, "" },
        { "files ", "/s", SessionStoreKind::Files, "/s" },
        { "Disabled", "/s", SessionStoreKind::Disabled, "" },
        { "none", std::nullopt, SessionStoreKind::Disabled, "" },
        { "off", std::nullopt, SessionStoreKind::Disabled, "" },
        { "file", "", SessionStoreKind::Files, "/t/tanvo-sessions" },
    };
    // The trailing slash must not be doubled in the default folder, "/t/tanvo-sessions".
    EnvVar tmp("TMPDIR", "/t/");
    for (auto const& c : cases) {
        // Created inside the loop, so both variables are restored before the next row sets its
        // own.
        EnvVar store("TANVO_SESSION_STORE", c.store);
        EnvVar dir("TANVO_SESSION_DIR", c.dir);
        auto chosen = session_store();
        EXPECT_EQ(chosen.kind, c.kind) << c.store.value_or("(unset)");
        EXPECT_EQ(chosen.folder, c.folder) << c.store.value_or("(unset)");
    }
}

TEST(SessionStore, SessionFileLayouts)
{
    struct Case {
        std::string text;
        char const* values;  // rendered, or (none)
    };
    // Two layouts are read: the marker line followed by JSON, and lines of name=tag:value. In the
    // lines, %41 decodes to A, the later age wins over 42, "i:4x" stays as the text 4x, "b:yes" is
    // false, and a line without `=` is skipped. After the marker, JSON that is malformed, has no
    // map as its root or has an expiry that is no number rejects the whole file.
    Case const cases[] = {
        { "tanvo-session-value-graph-v1\r\n"
          "{\"__tanvo_serialized\":\"value_graph\",\"version\":1,\"objects\":[],"
          "\"root\":{\"kind\":\"map\",\"entries\":{\"a\":{\"kind\":\"integer\",\"value\":\"7\"}}}}",
            "a=7" },
        { "n=s:Ann\nage=i:42\nbig=i:+123456789012345678901234567890123456789012\nbad=i:4x\nf=d:2.5\nz=n:\n"
          "t=b:true\nno=b:yes\nplain=text\n%41=s:a%3Db\nskipped line\nage=i:-43",
            "A=a=b, age=-43, bad=4x, big=123456789012345678901234567890123456789012, f=2.5, n=Ann, no=false, "
            "plain=text, t=true, z=" },
        { "", "" },
        { "tanvo-session-value-graph-v1\n{\"kind\":\"map\"}", "(none)" },
        { "tanvo-session-value-graph-v1\n[]", "(none)" },
        { "tanvo-session-value-graph-v1\n{", "(none)" },
        { "tanvo-session-value-graph-v1\n{\"__tanvo_serialized\":\"value_graph\",\"version\":1,\"objects\":[],"
          "\"root\":{\"kind\":\"string\",\"value\":\"x\"}}",
            "(none)" },
        { "tanvo-session-value-graph-v1\n{\"__tanvo_serialized\":\"value_graph\",\"version\":1,\"objects\":[],"
          "\"root\":{\"kind\":\"map\",\"entries\":{}},\"expires_at\":\"soon\"}",
            "(none)" },
    };
    for (auto const& c : cases) {
        auto content = parse_session_file_text(c.text);
        // "(none)" means that the text was refused. The empty text renders as "", because it is
        // read as a session without values.
        EXPECT_EQ(content ? render(Value::map(content->values)) : "(none)", c.values) << c.text;
    }
    auto age = parse_session_file_text("age=i:42");
    ASSERT_TRUE(age);
    // Rendering shows 42 the same way for a number and for text, so the type is checked
    // separately.
    EXPECT_TRUE(age->values.at("age").is_integer());
}

TEST(SessionStore, SessionVariablesAndExpiryAcrossRequests)
{
    EnvVar store("TANVO_SESSION_STORE", "memory");
    // An assignment after addvar is what the next request sees; the stored key keeps its spelling.
    auto first = run_page("session_start; session_addvar('Cnt'); $cnt = 5; $cnt += 1");
    auto second = run_page("array(session_get('Cnt'), $cnt, session_result, session_map)", first->cookie_value());
    // 5 plus 1 gives 6 under both names, although the page wrote $cnt and the key is Cnt. The
    // result is "none" because this page does not call session_start, which would report "load".
    EXPECT_EQ(second->output, "6, 6, none, Cnt=6");

    // The same check as for the file store, here against the store in memory.
    auto expired = run_page("session_start(-expires=0); session_set('a', 1)");
    EXPECT_EQ(run_page("array(session_id, session_get('a'))", expired->cookie_value())->output, ", ");
}

TEST(SessionStore, MemoryStoreUnderConcurrentRequests)
{
    SessionStore store { SessionStoreKind::Memory, {} };
    std::vector<std::thread> threads;
    std::atomic<int> wrong { 0 };
    // Four threads save, load and delete under the same seven ids. The times passed run from 0 to
    // 299 and the expiries start at 1001, so no entry expires and a missing one was deleted.
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; the shared
        // objects are captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                std::string id = "race-" + std::to_string(i % 7);
                ValueMap values;
                // The number matches the one in the id, whichever thread saves: "race-3" can hold
                // nothing but 3. That makes a mixed-up entry recognisable.
                values.emplace("n", Value::small_integer(i % 7));
                values.emplace("t", Value::small_integer(t));
                (void)save_session_values(store, id, values, i % 3 ? std::optional<int64_t>(1000 + i) : std::nullopt, i);
                // Finding nothing is allowed, since another thread may have just deleted the id.
                // What counts as wrong is a loaded entry with another type or number.
                if (auto loaded = load_session_values(store, id, 0); loaded && !loaded->at("n").is(ValueKind::SmallInteger))
                    ++wrong;
                else if (loaded && loaded->at("n").small_integer() != i % 7)
                    ++wrong;
                if (i % 5 == 0)
                    (void)delete_session_values(store, id);
            }
        });
    }
    // The threads use store and wrong by reference, so they must finish before the count is read
    // and these locals are destroyed.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
