/*
 * Calls the runtime's system globals by name or from short scripts and checks their answers, their
 * error types and what they do to the process: its environment, working directory, links, standard
 * error and log files. The helpers wrap C++ values as arguments and send them through the
 * dispatcher, while `eval_source` serves the tests that need a block or several statements. Log
 * destinations and pipe ids belong to a `Runtime`, so those tests keep one and reset it to see the
 * defaults return. Environment variables and the working directory belong to the whole process, so
 * a test sets them before the call that reads them, and the file root, home and sleep cap are
 * cleared afterwards.
 */
#include "runtime/dispatch.h"
#include "runtime/env_lock.h"
#include "runtime/control/error_constants.h"
#include "runtime/system/logging.h"
#include "runtime/state.h"
#include "runtime/system/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tanvo {

namespace {

EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
// The name alone makes an argument a keyword argument; without it the argument counts by its
// position.
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }

// Goes through the same entry point as a call with a block, but leaves the block out.
Result<Value> call(Runtime& rt, std::string_view name, std::vector<EvaluatedArg> args = {})
{
    return call_with_block(rt, name, std::move(args));
}

// A null value removes the variable, any other replaces what is there. The C library does not make
// changes to the environment atomic for other threads, hence the lock; it is released on return,
// so a runtime call made next can take it.
void set_environment(char const* name, char const* value)
{
    std::lock_guard guard(environment_lock());
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// A scratch folder that the test runs in; the old working directory comes back afterwards.
class ScratchDirectory {
public:
    // The old directory is read in the initializer list, before the body changes it. The process
    // id in the folder name keeps test processes that run at the same time apart.
    explicit ScratchDirectory(std::string const& name)
        : m_old(std::filesystem::current_path())
        , m_path(std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid())))
    {
        // Clears what an earlier process with the same id may have left, so the folder starts
        // empty.
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
        std::filesystem::current_path(m_path);
    }
    ~ScratchDirectory()
    {
        // Steps out of the folder first, so that the process is never left in a directory that has
        // been removed.
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_path);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_old;
    std::filesystem::path m_path;
};

}

// ==== Environment ====

TEST(SystemGlobals, ServerStateRefusesTheReservedNames)
{
    struct Case {
        char const* global;
        char const* name;
        bool refused;
    };
    // Any name that starts with `TANVO_` is refused, the bare prefix included, but `RORAR9_HOME`
    // only as a whole. The last three names come close to these rules without meeting them, and
    // both spellings of the globals are covered.
    constexpr Case cases[] = {
        { "sys_setenv", "TANVO_FILE_ROOT", true },
        { "sys_setenv", "TANVO_", true },
        { "syssetenvironment", "RORAR9_HOME", true },
        { "sys_unsetenv", "TANVO_MAX_SLEEP_MS", true },
        { "sysunsetenvironment", "RORAR9_HOME", true },
        { "sys_setenv", "TANVOX_UNIT", false },
        { "sys_setenv", "RORAR9_HOME_UNIT", false },
        { "sys_unsetenv", "UNIT_TANVO_", false },
    };
    // Known values go in first, so the checks after the loop can tell a real refusal from a call
    // that reports an error and changes the variable all the same.
    set_environment("TANVO_MAX_SLEEP_MS", "77");
    set_environment("RORAR9_HOME", "/kept");
    for (auto const& c : cases) {
        Runtime rt;
        // This flag makes the names reserved; the runtime further down leaves it off and may
        // remove the same variable.
        rt.service = true;
        std::vector<EvaluatedArg> args { positional(Value::string(c.name)) };
        // The unsetting globals take just a name, the setting ones also need a value. The word
        // `unset` occurs in both spellings of the former and in neither of the latter.
        if (std::string_view(c.global).find("unset") == std::string_view::npos)
            args.push_back(positional(Value::string("changed")));
        auto result = call(rt, c.global, std::move(args));
        EXPECT_EQ(result.is_error(), c.refused) << c.global << " " << c.name;
        // EXPECT lets the test go on after a mismatch, so the result is tested again before its
        // error is read.
        if (c.refused && result.is_error()) {
            EXPECT_EQ(result.error().error_type(), std::optional<std::string>("security")) << c.name;
        }
    }
    EXPECT_STREQ(std::getenv("TANVO_MAX_SLEEP_MS"), "77");
    EXPECT_STREQ(std::getenv("RORAR9_HOME"), "/kept");
    // Counts on the variable being absent when the test starts, as nothing here clears it.
    EXPECT_EQ(std::getenv("TANVO_FILE_ROOT"), nullptr);

    Runtime command_line;
    ASSERT_FALSE(call(command_line, "sys_unsetenv", { positional(Value::string("TANVO_MAX_SLEEP_MS")) }).is_error());
    EXPECT_EQ(std::getenv("TANVO_MAX_SLEEP_MS"), nullptr);
    set_environment("RORAR9_HOME", nullptr);
}

TEST(SystemGlobals, GetenvGivesVoidForUnsetAndForBytesThatAreNotUtf8)
{
    Runtime rt;
    // The byte ff cannot occur in UTF-8, so the variable exists but has no text form. It is
    // answered with void, like an unset one, and not with an error.
    set_environment("UNIT_BAD_UTF8", "a\xff");
    set_environment("UNIT_UNSET", nullptr);
    // Each pair c3 a9 is one two-byte character. The letter between them is no hexadecimal digit,
    // so it ends the escape before it.
    set_environment("UNIT_GOOD", "\xc3\xa9t\xc3\xa9");
    auto bad = call(rt, "sys_getenv", { positional(Value::string("UNIT_BAD_UTF8")) });
    // The name may come by position, as `key` or as `name`; the three calls try one form each.
    auto unset = call(rt, "sys_getenv", { keyword("key", Value::string("UNIT_UNSET")) });
    auto good = call(rt, "sys_getenvironment", { keyword("name", Value::string("UNIT_GOOD")) });
    ASSERT_FALSE(bad.is_error() || unset.is_error() || good.is_error());
    EXPECT_EQ(bad.value().kind(), ValueKind::Void);
    EXPECT_EQ(unset.value().kind(), ValueKind::Void);
    EXPECT_EQ(good.value().kind(), ValueKind::String);
    EXPECT_EQ(render(good.value()), "\xc3\xa9t\xc3\xa9");
}

// ==== sys_exit ====

TEST(SystemGlobals, SysExitFailsWithItsTypeAndAlwaysACode)
{
    struct Case {
        std::vector<EvaluatedArg> args;
        i128 code;
    };
    // A code that is missing or not a number becomes 0, a decimal loses its fraction (2.9 gives
    // 2), a numeric text is read as a number, and arguments after the first are ignored.
    Case const cases[] = {
        { {}, 0 },
        { { positional(Value::small_integer(0)) }, 0 },
        { { positional(Value::string("abc")) }, 0 },
        { { positional(Value::small_integer(3)) }, 3 },
        { { keyword("code", Value::small_integer(3)) }, 3 },
        { { positional(Value::decimal(2.9)) }, 2 },
        { { positional(Value::string("-7")), positional(Value::small_integer(9)) }, -7 },
    };
    for (auto const& c : cases) {
        Runtime rt;
        auto result = call(rt, "sysexit", c.args);
        ASSERT_TRUE(result.is_error());
        auto const& error = result.error();
        EXPECT_EQ(error.message(), "sys_exit");
        EXPECT_EQ(error.error_type(), std::optional<std::string>("sys_exit"));
        // The code must be there even when no argument was given, so whoever handles the exit
        // needs no default.
        ASSERT_TRUE(error.code().has_value());
        // Compared inside EXPECT_TRUE, with `i128_text` for the output, because the standard
        // streams cannot print 128-bit integers.
        EXPECT_TRUE(*error.code() == c.code) << i128_text(c.code);
    }
}

// ==== Working directory and links ====

TEST(SystemGlobals, GetcwdShowsBackslashesAsSlashes)
{
    ScratchDirectory scratch("tanvo_getcwd");
    // On POSIX systems a backslash is an ordinary character in a file name, so this is one folder
    // named `a\b`, not two. The answer shows it as `/a/b` all the same.
    std::filesystem::create_directories("a\\b");
    std::filesystem::current_path("a\\b");
    Runtime rt;
    auto result = call(rt, "io_file_getcwd");
    ASSERT_FALSE(result.is_error());
    std::string text = render(result.value());
    EXPECT_TRUE(text.ends_with("/a/b")) << text;
    EXPECT_EQ(text.find('\\'), std::string::npos) << text;
}

TEST(SystemGlobals, SymlinkCreatesTheLinkAndNamesMissingArguments)
{
    ScratchDirectory scratch("tanvo_symlink");
    std::ofstream("target.txt") << "data";
    Runtime rt;
    // With the link named by keyword, the first positional argument is still the target, and the
    // one left over is ignored.
    ASSERT_FALSE(call(rt, "io_file_symlink",
        { keyword("to", Value::string("link.txt")), positional(Value::string("target.txt")),
            positional(Value::string("ignored")) })
            .is_error());
    // Reads the text stored in the link, which must be the relative path as it was given and not a
    // resolved one.
    EXPECT_EQ(std::filesystem::read_symlink("link.txt"), "target.txt");

    // The link exists by now, and a second call must fail and not replace it.
    auto again = call(rt, "iofilesymlink", { positional(Value::string("target.txt")), positional(Value::string("link.txt")) });
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().message(), "failed to create symbolic link `link.txt` to `target.txt`: File exists");

    // The target is asked for before the link path, so a call with no arguments complains about
    // the target.
    auto no_target = call(rt, "io_file_symlink");
    auto no_link = call(rt, "io_file_symlink", { positional(Value::string("target.txt")) });
    ASSERT_TRUE(no_target.is_error() && no_link.is_error());
    EXPECT_EQ(no_target.error().message(), "io_file_symlink requires a target");
    EXPECT_EQ(no_link.error().message(), "io_file_symlink requires a link path");
}

TEST(SystemGlobals, SymlinkStaysInsideTheFileRoot)
{
    ScratchDirectory scratch("tanvo_symlink_root");
    std::filesystem::create_directories("root/sub");
    std::string root = (scratch.path() / "root").string();
    // The working directory stays the scratch folder, one level above the root. Links are given
    // relative to the root, so `sub/up.txt` is made at `root/sub/up.txt`.
    set_environment("TANVO_FILE_ROOT", root.c_str());
    Runtime rt;
    struct Case {
        char const* target;
        char const* link;
        bool allowed;
    };
    // A target is judged from the folder that holds the link: from `root/sub`, one step up reaches
    // the root and two steps leave it. The link's own path is held to the same limit, as the last
    // case shows.
    constexpr Case cases[] = {
        { "../inside.txt", "sub/up.txt", true },     // read from sub/, so it stays in the root
        { "../../outside.txt", "sub/out.txt", false },
        { "/etc/passwd", "sub/etc.txt", false },
        { "inside.txt", "../escape.txt", false },
    };
    for (auto const& c : cases) {
        auto result = call(rt, "io_file_symlink", { positional(Value::string(c.target)), positional(Value::string(c.link)) });
        EXPECT_EQ(!result.is_error(), c.allowed) << c.target << " -> " << c.link;
        if (result.is_error()) {
            EXPECT_EQ(result.error().error_type(), std::optional<std::string>("security")) << c.link;
        }
    }
    set_environment("TANVO_FILE_ROOT", nullptr);
    // The target `inside.txt` was never created, so the link dangles and has to be examined
    // itself, not followed. For the same reason the next check uses `symlink_status`: a plain
    // `exists` would miss a dangling link that should not be there.
    EXPECT_TRUE(std::filesystem::is_symlink(scratch.path() / "root/sub/up.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scratch.path() / "root/sub/out.txt")));
}

// ==== Fixed answers ====

TEST(SystemGlobals, FixedAnswersHaveTheirKinds)
{
    struct Case {
        char const* name;
        ValueKind kind;
        char const* text;
    };
    // A null text means that only the kind is compared, as for the map, whose emptiness is checked
    // after the loop. The `curlopt_` name answers with itself in upper case.
    constexpr Case cases[] = {
        { "database_registry", ValueKind::Map, nullptr },
        { "log_initialize", ValueKind::Void, "" },
        { "securityinitialize", ValueKind::Void, "" },
        { "httpserverconnectionhandler", ValueKind::Void, "" },
        { "rorar_currentaction", ValueKind::String, "nothing" },
        { "curlopt_ssl_verifypeer", ValueKind::String, "CURLOPT_SSL_VERIFYPEER" },
        { "error_code_filenotfound", ValueKind::SmallInteger, "404" },
        { "errormsgdividebyzero", ValueKind::String, "Divide by Zero" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        // Each global gets an argument it has no use for, which must neither fail nor change the
        // answer.
        auto result = call(rt, c.name, { positional(Value::small_integer(1)) });
        ASSERT_FALSE(result.is_error()) << c.name << ": " << result.error().message();
        EXPECT_EQ(result.value().kind(), c.kind) << c.name;
        if (c.text) {
            EXPECT_EQ(render(result.value()), c.text) << c.name;
        }
    }
    Runtime rt;
    auto registry = call(rt, "databaseregistry");
    ASSERT_FALSE(registry.is_error());
    EXPECT_TRUE(registry.value().map_entries().empty());
}

TEST(SystemGlobals, UniqueIdsAreFreshLowerCaseHexadecimal)
{
    Runtime rt;
    auto first = call(rt, "rorar_unique_id");
    auto second = call(rt, "rorar_uniqueid");
    ASSERT_FALSE(first.is_error() || second.is_error());
    std::string a = render(first.value());
    EXPECT_NE(a, render(second.value()));
    // Needed because the search below finds nothing wrong in an empty text either.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

TEST(SystemGlobals, AbortSetsTheMarkAndStopsTheProgram)
{
    Runtime rt;
    auto result = rt.eval_source("#a = 1; abort; #a = 2; #a");
    // Stopping is no error: the evaluation succeeds and `aborted` carries the news. The variable
    // keeps 1 because the second assignment is never reached.
    ASSERT_FALSE(result.is_error()) << result.error().message();
    EXPECT_TRUE(rt.aborted);
    EXPECT_EQ(render(*rt.lookup_bare_identifier("a")), "1");
}

TEST(SystemGlobals, EveryServedNameExists)
{
    // The bare prefix `curlopt_` counts as a served name, but without its underscore it does not.
    // `sleepy` makes sure that a longer word starting with a served name is not taken for it.
    for (std::string_view name : { "sys_getenv", "sysexit", "br", "sleep", "sleep_milliseconds", "split_thread",
             "log_setdestination", "errorcodenoerror", "error_msg_runtimeassertion", "curlopt_", "curlopt_timeout" })
        EXPECT_TRUE(global_name_exists(name)) << name;
    for (std::string_view name : { "curlopt", "error_code_other", "sleepy" })
        EXPECT_FALSE(global_name_exists(name)) << name;
    EXPECT_TRUE(duplicate_global_names().empty());
}

// ==== Logging ====

TEST(Logging, DefaultDestinationsAndTheirReplacement)
{
    Runtime rt;
    EXPECT_TRUE(log_destinations(rt) == default_log_destinations());
    EXPECT_TRUE(log_destinations(rt).at(1) == (std::vector<i128> { 1, 3, 2 }));
    EXPECT_FALSE(log_destinations(rt).contains(0));

    // The first argument is the level, here as text, and the rest are its destinations. The
    // unusable `x` is dropped and the repeated 2 is kept, so level 1 ends up with 2, 2.
    ASSERT_FALSE(call(rt, "log_setdestination",
        { positional(Value::string("1")), positional(Value::string("x")), positional(Value::small_integer(2)),
            positional(Value::small_integer(2)) })
            .is_error());
    EXPECT_TRUE(log_destinations(rt).at(1) == (std::vector<i128> { 2, 2 }));
    // The low 64 bits of 2^100 are all zero, so a level cut down to 64 bits would be stored under
    // 0; the check for level 0 below would catch that. A level given alone gets an empty list, not
    // its defaults.
    i128 wide = i128(1) << 100;
    ASSERT_FALSE(call(rt, "logsetdestination", { positional(Value::small_integer(wide)) }).is_error());
    EXPECT_TRUE(log_destinations(rt).at(wide).empty());
    EXPECT_FALSE(log_destinations(rt).contains(0));

    rt.reset();
    EXPECT_TRUE(log_destinations(rt) == default_log_destinations());
}

TEST(Logging, LinesGoWholeToStandardErrorOnlyForTheConsole)
{
    Runtime rt;
    // Without destination 1 in its list, the warning below must not reach standard error.
    log_destinations_mut(rt)[2] = { 2, 3 };
    // Level 2^64 + 1 must not alias level 1.
    log_destinations_mut(rt)[(i128(1) << 64) + 1] = { 1 };
    testing::internal::CaptureStderr();
    // The calls in a braced list run from left to right, which fixes the order of the captured
    // lines.
    auto results = { call(rt, "log_critical", { positional(Value::string("a")), positional(Value::small_integer(1)),
                         keyword("k", Value::string("b")) }),
        call(rt, "log_warning", { positional(Value::string("hidden")) }), call(rt, "log_always"),
        call(rt, "logdeprecated", { positional(Value::decimal(1.5)) }) };
    std::string written = testing::internal::GetCapturedStderr();
    for (auto const& result : results)
        EXPECT_FALSE(result.is_error());
    // The arguments are joined without a separator, keyword values included: a, 1 and b give
    // `a1b`. A call without arguments still writes its label and a line end.
    EXPECT_EQ(written, "[Critical] a1b\n[Always] \n[Deprecated] 1.5\n");
    EXPECT_EQ(log_line((i128(1) << 64) + 1, "x"), "[Always] x\n");
}

TEST(Logging, TheBlockFormAppendsOnlyWhatAnAutoCollectingBlockGives)
{
    ScratchDirectory scratch("tanvo_log_file");
    Runtime rt;
    struct Case {
        char const* source;
        char const* file_text;  // nullptr: no file made
    };
    // The file is made only for a block written with `{^ ^}`. Two calls on one file append: x
    // first, then y and 1 joined, which gives `xy1`. Missing folders on the way are created.
    constexpr Case cases[] = {
        { "log('none.txt')", nullptr },
        { "log('plain.txt') => { 'x' }", nullptr },
        { "log(-file='twice.txt') => {^ 'x' ^}; log('twice.txt') => {^ 'y'; 1 ^}", "xy1" },
        { "log('deep/er/made.txt') => {^ 'z' ^}", "z" },
    };
    for (auto const& c : cases) {
        auto result = rt.eval_source(c.source);
        ASSERT_FALSE(result.is_error()) << c.source << ": " << result.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists("none.txt"));
    EXPECT_FALSE(std::filesystem::exists("plain.txt"));
    // A file that cannot be opened gives an empty text, so a missing one fails the comparison
    // instead of stopping the test.
    auto text = [](char const* path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text("twice.txt"), "xy1");
    EXPECT_EQ(text("deep/er/made.txt"), "z");
    // The block gives x before it fails, yet no file may appear: nothing is written until the
    // block has ended without error.
    auto failing = rt.eval_source("log('fail.txt') => {^ 'x'; 1 / 0 ^}");
    ASSERT_TRUE(failing.is_error());
    EXPECT_FALSE(std::filesystem::exists("fail.txt"));
    // The file globals' append: their error names the path as theirs do.
    std::filesystem::create_directory("a_directory");
    // A folder cannot be opened for writing. The end of the message is the reason given for the
    // failure, so only the part before it is compared.
    auto unwritable = rt.eval_source("log('a_directory') => {^ 'x' ^}");
    ASSERT_TRUE(unwritable.is_error());
    EXPECT_TRUE(unwritable.error().message().starts_with("failed to write `a_directory`: "))
        << unwritable.error().message();
}

// ==== Thread pipes ====

TEST(ThreadPipes, IdsCountFromOnePerStateAndRestartOnReset)
{
    Runtime rt;
    // Gives the id of the read end, or -1 when the script fails and -2 when the answer is not a
    // pair of void and an object. Real ids start at 1, so neither can be mistaken for one.
    auto id_of_read_end = [&](std::string_view source) -> i128 {
        auto result = rt.eval_source(source);
        if (result.is_error())
            return -1;
        auto const& items = result.value().array_items();
        if (items.size() != 2 || !items[0].is(ValueKind::Void) || !items[1].is(ValueKind::Object))
            return -2;
        auto object = items[1].object();
        EXPECT_EQ(object.type_name(), "thread_pipe");
        EXPECT_EQ(render(*object.get_field("mode")), "read");
        return *as_integer(*object.get_field("id"));
    };
    EXPECT_TRUE(id_of_read_end("split_thread") == 1);
    EXPECT_TRUE(id_of_read_end("split_thread => { #1(1)->write(1) }") == 2);
    // The failing block has already used up id 3, which is why the next pipe gets 4.
    EXPECT_TRUE(id_of_read_end("split_thread => { 1 / 0 }") == -1);
    EXPECT_TRUE(id_of_read_end("splitthread") == 4);
    rt.reset();
    EXPECT_TRUE(id_of_read_end("split_thread") == 1);
}

TEST(ThreadPipes, TheBlockSeesTheWriteEndInAnArray)
{
    Runtime rt;
    // `#seen` is assigned before the call so that the block stores into the outer variable. The
    // block's `#1` is an array holding the write end, so the pipe itself is its first item.
    auto result = rt.eval_source("#seen = void; split_thread => { #seen = #1 }; #seen");
    ASSERT_FALSE(result.is_error()) << result.error().message();
    auto const& items = result.value().array_items();
    ASSERT_EQ(items.size(), 1u);
    auto object = items[0].object();
    EXPECT_EQ(render(*object.get_field("mode")), "write");
    EXPECT_EQ(render(*object.get_field("id")), "1");
}

TEST(ThreadPipes, MalformedPipesAnswerVoidAndStoreNothing)
{
    Runtime rt;
    // A negative number, a text that is no number, and 2^64, one more than an unsigned 64-bit id
    // can hold.
    std::vector<Value> ids = { Value::small_integer(-1), Value::string("x"), Value::integer(BigInt::from_u128(u128(1) << 64)) };
    std::vector<EvaluatedArg> one { positional(Value::small_integer(5)) };
    for (auto const& id : ids) {
        ObjectValue object = ObjectValue::make("ThreadPipe");
        object.insert_field("id", id);
        Value pipe = Value::object(object);
        for (std::string_view member : { "write", "read", "close" }) {
            // The outer optional says whether the member is served for this value at all, the
            // inner result what it answered. A malformed pipe is served for all three members and
            // answers void.
            auto answer = call_thread_pipe_member(pipe, member, one);
            ASSERT_TRUE(answer.has_value()) << member;
            ASSERT_FALSE(answer->is_error());
            EXPECT_EQ(answer->value().kind(), ValueKind::Void) << member << " " << render(id);
        }
    }
    Value no_id = Value::object(ObjectValue::make("thread_pipe"));
    auto answer = call_thread_pipe_member(no_id, "close", one);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value().kind(), ValueKind::Void);

    // An object of another type gets no answer at all, which leaves the member to others.
    Value other = Value::object(ObjectValue::make("file"));
    EXPECT_FALSE(call_thread_pipe_member(other, "read", one).has_value());
    Value pipe = thread_pipe_object(9, "read");
    // On a well-formed read end `close` is not served here, unlike on the malformed pipes above.
    EXPECT_FALSE(call_thread_pipe_member(pipe, "close", one).has_value());
    // A pipe made by hand has no queue: what it is given is not kept.
    auto written = call_thread_pipe_member(pipe, "write", one);
    ASSERT_TRUE(written.has_value());
    // A write answers with the value it was given, even though nothing was stored and the read
    // after it finds void.
    EXPECT_EQ(render(MUST(std::move(*written))), "5");
    auto read = call_thread_pipe_member(pipe, "read", one);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(MUST(std::move(*read)).is_void());
}

}

namespace tanvo {

// ==== sleep ====

TEST(Sleep, PausesForTheDurationInMilliseconds)
{
    // A cap left in the environment could refuse the sleep, so it is cleared first.
    set_environment("TANVO_MAX_SLEEP_MS", nullptr);
    Runtime rt;
    auto start = std::chrono::steady_clock::now();
    auto result = call(rt, "sleep_milliseconds", { positional(Value::string("30")) });
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.is_error()) << result.error().message();
    EXPECT_EQ(result.value().kind(), ValueKind::Void);
    // Only the lower bound is checked, because the system may wake a thread late. The steady clock
    // does not jump when the wall clock is set.
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
}

TEST(Sleep, OneMillisecondUnderThePlatformLimitPassesEveryCheck)
{
    // With a cap of 2^64 - 1 the check order is seen without sleeping: the cap passes, and the
    // platform limit is the only test left for 2^64.
    set_environment("TANVO_MAX_SLEEP_MS", "18446744073709551615");
    Runtime rt;
    // 2^64 is one more than the cap, so the call is refused at once and the message states both
    // numbers.
    auto over = call(rt, "sleep", { positional(Value::integer(BigInt::from_u128(u128(1) << 64))) });
    set_environment("TANVO_MAX_SLEEP_MS", "170141183460469231731687303715884105728");  // 2^127: no 128-bit number
    // The cap is read anew on each call, so the same runtime sees the change. Even a sleep of 0 is
    // refused while the cap cannot be read.
    auto unreadable = call(rt, "sleep", { positional(Value::small_integer(0)) });
    // Cleared before the assertions, which could end the test early and leave the cap in force for
    // later ones.
    set_environment("TANVO_MAX_SLEEP_MS", nullptr);
    ASSERT_TRUE(over.is_error() && unreadable.is_error());
    EXPECT_EQ(over.error().message(), "sleep_milliseconds duration 18446744073709551616 milliseconds exceeds "
                                      "TANVO_MAX_SLEEP_MS cap of 18446744073709551615 milliseconds; requested sleep "
                                      "was not performed");
    EXPECT_EQ(unreadable.error().message(), "TANVO_MAX_SLEEP_MS must be a non-negative integer number of milliseconds");
}

TEST(Sleep, TheModuleSwitchTurnsItOffBeforeAnyCheck)
{
    RuntimeModuleSet disabled;
    disabled.set_enabled(RuntimeModule::Sleep, false);
    Runtime rt(disabled);
    for (std::string_view name : { "sleep", "sleepmilliseconds", "sleep_milliseconds" }) {
        // The duration is left out on purpose: the error must be about the module and not about
        // the missing argument. The constant further down shows that other globals go on working.
        auto result = call(rt, name);
        ASSERT_TRUE(result.is_error()) << name;
        EXPECT_TRUE(result.error().message().starts_with("runtime module `sleep` is disabled")) << result.error().message();
    }
    auto constant = call(rt, "error_code_noerror");
    ASSERT_FALSE(constant.is_error());
    EXPECT_EQ(render(constant.value()), "0");
}

}

namespace tanvo {

TEST(SystemGlobals, HomePathFromTheVariableElseTheWorkingDirectory)
{
    ScratchDirectory scratch("tanvo_home");
    // Asked from the system and not taken from `scratch.path()`, since the temporary folder may be
    // reached through a link and then has another spelling.
    std::string here = std::filesystem::current_path().string();
    struct Case {
        char const* home;  // nullptr: unset
        std::string expected;
    };
    // Backslashes turn into slashes and trailing slashes are removed. `///` therefore shrinks to
    // nothing, and that does not count as unset: only an empty or missing variable falls back to
    // the working directory.
    Case const cases[] = {
        { "/opt/rorar/", "/opt/rorar" },
        { "/opt\\rorar", "/opt/rorar" },
        { "///", "" },
        { "", here },
        { nullptr, here },
    };
    for (auto const& c : cases) {
        set_environment("RORAR9_HOME", c.home);
        Runtime rt;
        auto result = call(rt, "sys_homepath");
        ASSERT_FALSE(result.is_error());
        EXPECT_EQ(render(result.value()), c.expected) << (c.home ? c.home : "(unset)");
    }
    set_environment("RORAR9_HOME", nullptr);
}

TEST(Logging, LinesOfManyThreadsNeverInterleave)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The number is captured by value, because the loop changes its own `t` while the thread
        // may still be running.
        threads.emplace_back([t] {
            // Each thread writes 120 copies of its own letter, a to h, so a piece from another
            // thread can be recognised.
            std::string message(120, char('a' + t));
            for (int i = 0; i < LINES; ++i)
                (void)write_log_line(log_line(2, message));
        });
    }
    // All threads must be done before the capture is read, or late lines would be missing from the
    // count.
    for (auto& thread : threads)
        thread.join();
    std::istringstream written(testing::internal::GetCapturedStderr());
    std::string line;
    int count = 0;
    while (std::getline(written, line)) {
        ++count;
        // The label with its space is 10 characters, and `getline` has removed the line end, so a
        // whole line has 130. Checking this first also makes sure that `line[10]` exists.
        ASSERT_EQ(line.size(), 10u + 120u) << line;
        ASSERT_TRUE(line.starts_with("[Warning] ")) << line;
        // From index 10 on, every character must equal the first one of the message; a single
        // letter from another thread fails the test.
        ASSERT_EQ(line.find_first_not_of(line[10], 10), std::string::npos) << line;
    }
    // 8 threads with 200 lines each make 1600, so a line that was lost altogether is noticed too.
    EXPECT_EQ(count, THREADS * LINES);
}

}
