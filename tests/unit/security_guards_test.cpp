/*
 * Checks the access guards through the same entry that runs a call by name, and then reads what
 * they left on the runtime. Each guard either lets the request pass, giving void and leaving
 * status 200, or issues a challenge that sets status 401, a header and a body and, unless told
 * otherwise, the aborted flag. All of that state lives in the Runtime, so tests build a new one
 * wherever earlier results could leak into later checks. Calls that share one Runtime depend on
 * their order, since a declared user or an earlier challenge stays in force.
 */
#include "runtime/dispatch.h"
#include "runtime/security/auth_guards.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

EvaluatedArg pos(std::string_view text) { return { Value::string(text), std::nullopt }; }
EvaluatedArg kw(std::string name, Value value) { return { std::move(value), std::move(name) }; }

// An error is recorded as a test failure but does not stop the test: the caller gets null, which
// is neither void nor truthy, so a check for a passing guard fails as well.
Value call(Runtime& rt, std::string_view name, std::vector<EvaluatedArg> args = {})
{
    auto result = call_with_block(rt, name, std::move(args));
    EXPECT_FALSE(result.is_error()) << result.error().message();
    return result.is_error() ? Value::null() : result.release_value();
}

std::string header(Runtime const& rt, std::string const& name)
{
    auto it = rt.response.headers.find(name);
    return it == rt.response.headers.end() ? std::string("<none>") : it->second;
}

TEST(SecurityGuards, AuthUserReadsOnlyTheFrontEndsVariables)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;  // "<null>" for no user
    };
    // In the first row an empty REMOTE_USER counts as missing, so the lookup goes on to AUTH_USER
    // and gives bob. With both filled in, REMOTE_USER wins. The lower-case remote_user row shows
    // that variable names are matched with their case.
    Case const cases[] = {
        { { { "REMOTE_USER", "" }, { "AUTH_USER", "bob" } }, {}, "bob" },
        { { { "PHP_AUTH_USER", "carol" } }, {}, "carol" },
        { { { "REMOTE_USER", "ann" }, { "AUTH_USER", "bob" } }, {}, "ann" },
        // A client's own header reaches the variables only under an HTTP_ name.
        { { { "HTTP_REMOTE_USER", "mallory" } }, { { "remote-user", "mallory" } }, "<null>" },
        { { { "remote_user", "mallory" } }, {}, "<null>" },
        { {}, {}, "<null>" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        for (auto const& [name, value] : c.vars)
            rt.request.server_vars[name] = value;
        for (auto const& [name, value] : c.headers)
            rt.request.headers[name] = value;
        Value user = call(rt, "auth_user");
        // Null is given its own text, so that a missing user cannot be confused with a user whose
        // name is empty.
        std::string shown = user.is(ValueKind::Null) ? "<null>" : render(user);
        EXPECT_EQ(shown, c.expected) << (c.vars.empty() ? "no variables" : c.vars.front().first);
        EXPECT_FALSE(rt.aborted);
    }
}

TEST(SecurityGuards, DeclaredUserWinsAndCaseCounts)
{
    Runtime rt;
    rt.request.server_vars["REMOTE_USER"] = "web";
    // The declared name replaces the server's "web" from here on, also for the authuser spelling
    // of the call.
    call(rt, "security_set_user", { pos("alice") });
    EXPECT_EQ(render(call(rt, "authuser")), "alice");
    EXPECT_TRUE(call(rt, "auth_user", { pos("alice") }).is(ValueKind::Void));
    EXPECT_EQ(rt.response.status, 200);
    EXPECT_FALSE(rt.aborted);

    // User names are compared exactly: "Alice" is not the declared "alice", so the same guard that
    // has just passed now challenges.
    call(rt, "auth_user", { pos("Alice") });
    EXPECT_EQ(rt.response.status, 401);
    EXPECT_TRUE(rt.aborted);
}

TEST(SecurityGuards, ServerUserPassesAuthUserButNotAuthGroup)
{
    Runtime rt;
    rt.request.server_vars["REMOTE_USER"] = "bob";
    EXPECT_TRUE(call(rt, "auth_user", { pos("bob") }).is(ValueKind::Void));
    EXPECT_EQ(rt.response.status, 200);
    // A name from the server variables alone satisfies the user guard, but it does not count as a
    // signed-in user. Only after security_set_user does the group call become truthy.
    EXPECT_FALSE(call(rt, "auth_group").is_truthy());
    EXPECT_FALSE(call(rt, "auth_is_authenticated").is_truthy());
    call(rt, "security_set_user", { pos("bob") });
    EXPECT_TRUE(call(rt, "authgroup").is_truthy());
}

TEST(SecurityGuards, ChallengeWritesStatusHeaderAndBodyAndAborts)
{
    Runtime rt;
    // The message and the differently cased header are planted so that the challenge has something
    // to clear. If either stayed, the answer would carry the old status text or two challenge
    // headers.
    rt.response.status_message = "Fine";
    rt.response.extra_headers.emplace_back("www-authenticate", "Basic");
    EXPECT_TRUE(call(rt, "auth_user", { pos("alice") }).is(ValueKind::Void));
    EXPECT_EQ(rt.response.status, 401);
    EXPECT_FALSE(rt.response.status_message.has_value());
    EXPECT_EQ(header(rt, "WWW-Authenticate"), "Digest realm=\"Rovez Urazeviz\"");
    EXPECT_TRUE(rt.response.extra_headers.empty());
    EXPECT_EQ(rt.response.body.value_or("<none>"), "Not Authorized");
    // The same text also goes to the content_body thread variable, so script code that reads the
    // page body sees what the response will send.
    EXPECT_EQ(render(rt.thread_vars.at("content_body")), "Not Authorized");
    EXPECT_TRUE(rt.aborted);
}

TEST(SecurityGuards, RealmIsQuotedAndKeptOnOneLine)
{
    struct Case {
        std::string realm;
        std::string header;
    };
    // A quote or backslash gets a backslash in front of it. Carriage return, line feed and NUL
    // each become one space, so "\r\n" leaves two spaces and cannot start a new header line. The
    // NUL row passes an explicit length of 3, because a plain literal would end after the "n".
    Case const cases[] = {
        { "Staff", "Digest realm=\"Staff\"" },
        { "", "Digest realm=\"\"" },
        { "a\"b", "Digest realm=\"a\\\"b\"" },
        { "a\\", "Digest realm=\"a\\\\\"" },
        { "x\r\nSet-Cookie: y", "Digest realm=\"x  Set-Cookie: y\"" },
        { std::string("n\0l", 3), "Digest realm=\"n l\"" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        runtime::security::auth_challenge(rt, std::vector<EvaluatedArg> { kw("realm", Value::string(c.realm)) });
        EXPECT_EQ(header(rt, "WWW-Authenticate"), c.header) << c.realm;
    }
}

TEST(SecurityGuards, ChallengeOptions)
{
    {
        Runtime rt;
        // An empty error response falls back to the standard body instead of sending nothing, and
        // noabort leaves the flag down although the challenge is issued.
        call(rt, "auth_admin", { kw("errorresponse", Value::string("")), kw("noabort", Value::boolean(true)) });
        EXPECT_EQ(rt.response.body.value_or("<none>"), "Not Authorized");
        EXPECT_FALSE(rt.aborted);
    }
    {
        Runtime rt;
        // With both spellings present, the underscored one, which also comes first here, supplies
        // the body.
        call(rt, "auth_admin", { kw("error_response", Value::string("Go away")), kw("errorresponse", Value::string("no")) });
        EXPECT_EQ(rt.response.body.value_or("<none>"), "Go away");
    }
    {
        Runtime rt;
        rt.response.body = "kept";
        // Only the body is spared by this option; the status still becomes 401.
        call(rt, "auth_group", { pos("x"), kw("no_response", Value::boolean(true)) });
        EXPECT_EQ(rt.response.body.value_or("<none>"), "kept");
        EXPECT_EQ(rt.response.status, 401);
    }
    {
        Runtime rt;
        rt.response.body = "replaced";
        // The option counts by its value, not by its presence: false behaves as if it had not been
        // given, and the old body is overwritten.
        call(rt, "auth_group", { pos("x"), kw("noresponse", Value::boolean(false)) });
        EXPECT_EQ(rt.response.body.value_or("<none>"), "Not Authorized");
    }
}

TEST(SecurityGuards, KeywordsAreNeverTheNameAndALaterChallengeReplacesTheHeader)
{
    Runtime rt;
    call(rt, "security_set_user", { pos("alice") });
    // The name to check is the first positional argument, even when a keyword stands before it.
    // Were the realm taken as the name, "Staff" would not match alice.
    EXPECT_TRUE(call(rt, "auth_user", { kw("realm", Value::string("Staff")), pos("alice") }).is(ValueKind::Void));
    EXPECT_EQ(rt.response.status, 200);
    call(rt, "auth_user", { kw("realm", Value::string("One")), kw("noabort", Value::boolean(true)), pos("bob") });
    call(rt, "auth_user", { kw("realm", Value::string("Two")), pos("bob") });
    EXPECT_EQ(header(rt, "WWW-Authenticate"), "Digest realm=\"Two\"");
    EXPECT_EQ(rt.response.headers.size(), 1u);
}

TEST(SecurityGuards, TheSecurityModuleSwitchRefusesEveryName)
{
    RuntimeModuleSet disabled;
    disabled.set_enabled(RuntimeModule::Security, false);
    Runtime rt(disabled);
    for (std::string_view name : { "auth_user", "Security_Has_Role", "adminpolicycheck", "security_registry" }) {
        auto result = call_with_block(rt, name, {});
        ASSERT_TRUE(result.is_error()) << name;
        // The message repeats the name as the caller wrote it, capitals included.
        EXPECT_EQ(result.error().message(),
            "runtime module `security` is disabled; `" + std::string(name) + "` is unavailable");
    }
    // The name lookup takes no runtime, so a switched-off module still has its names known; only
    // calling them is refused.
    EXPECT_TRUE(global_name_exists("security_has_role"));
    EXPECT_TRUE(global_name_exists("securityregistry"));
}

TEST(SecurityGuards, AdminAndGroupPassForAdministrators)
{
    // Administrator group names match without regard to case, and membership of one also satisfies
    // a group guard for a group the user is not in.
    for (std::string_view role : { "ADMIN", "Administrators" }) {
        Runtime rt;
        call(rt, "security_set_user", { pos("u"), pos(role) });
        EXPECT_TRUE(call(rt, "authadmin").is(ValueKind::Void)) << role;
        EXPECT_TRUE(call(rt, "auth_group", { pos("anything") }).is(ValueKind::Void)) << role;
        EXPECT_EQ(rt.response.status, 200) << role;
        EXPECT_FALSE(rt.aborted) << role;
    }
    Runtime rt;
    // The second argument is a comma-separated list. "Editors" matches its first entry in another
    // case, while the singular "administrator" does not open the admin guard.
    call(rt, "security_set_user", { pos("u"), pos("editors, administrator") });
    EXPECT_TRUE(call(rt, "auth_group", { pos("Editors") }).is(ValueKind::Void));
    EXPECT_FALSE(rt.aborted);
    call(rt, "auth_admin");
    EXPECT_EQ(rt.response.status, 401);
    EXPECT_TRUE(rt.aborted);
}

}

}
