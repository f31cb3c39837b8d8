/*
 * Checks how the two server commands turn a configuration file and command-line words into
 * settings, and in which order a whole command does its work. The path of the file is picked out
 * of the words first, the file gives the starting values, and the options are then applied from
 * left to right over them. The table tests call the parsing functions directly. The fixture tests
 * run complete commands on temporary files and choose arguments that make them end before a server
 * starts. Those commands write process-wide environment variables, which is why the fixture clears
 * them around each test.
 */
#include "server_commands.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tanvo {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Success gives an empty text, so a row that expects a message also fails when the options are
// wrongly accepted.
std::string message_of(Result<ServeSettings> const& result)
{
    return result.is_error() ? std::string(result.error().message()) : "";
}

std::string message_of(Result<FpmSettings> const& result)
{
    return result.is_error() ? std::string(result.error().message()) : "";
}

// Where the server would listen, as one comparable text.
std::string target_of(ListenTarget const& target)
{
    // The socket is looked at first, so a target in which both were set would show as the socket.
    return target.unix_socket ? "unix " + *target.unix_socket : "tcp " + target.addr;
}

TEST(ServerCommands, ConfigPathFromArgs)
{
    struct Case {
        Args args;
        std::string path;   // "(none)" or "(error)"
    };
    // The first --config wins, unlike other options, where a later one replaces an earlier one.
    // Option names are matched with their case, so --CONFIG is not seen here.
    Case const cases[] = {
        { {}, "(none)" },
        { { "--addr", ":1" }, "(none)" },
        { { "--config", "a.ini" }, "a.ini" },
        { { "--docroot", "--config", "b.ini" }, "b.ini" },   // found even where a value is expected
        { { "--config", "a.ini", "--config", "b.ini" }, "a.ini" },
        { { "--addr", ":1", "--config" }, "(error)" },
        { { "--CONFIG", "a.ini" }, "(none)" },
    };
    for (auto const& c : cases) {
        auto result = config_path_from_args(c.args);
        std::string got = result.is_error() ? "(error)" : result.value().value_or("(none)");
        EXPECT_EQ(got, c.path) << testing::PrintToString(c.args);
        if (result.is_error()) {
            EXPECT_EQ(result.error().message(), "--config requires a value");
        }
    }
}

TEST(ServerCommands, ServeOptions)
{
    struct Case {
        Args args;
        std::string target;
        std::string docroot;
    };
    // Whichever of --addr and --unix comes last decides the target. A relative socket path from
    // the command line is kept as written. --config and its value are stepped over, as the file
    // has been dealt with by then.
    Case const cases[] = {
        { {}, "tcp 127.0.0.1:9010", "/var/www/html" },
        { { "--unix", "/tmp/a.sock", "--addr", ":8080" }, "tcp :8080", "/var/www/html" },
        { { "--addr", ":8080", "--unix", "rel.sock" }, "unix rel.sock", "/var/www/html" },
        { { "--docroot", "site", "--config", "x.ini" }, "tcp 127.0.0.1:9010", "site" },
        { { "--docroot", "--addr" }, "tcp 127.0.0.1:9010", "--addr" },   // values are never checked
    };
    for (auto const& c : cases) {
        auto result = serve_settings(TanvoConfig {}, c.args);
        ASSERT_FALSE(result.is_error()) << testing::PrintToString(c.args) << ": " << result.error().message();
        EXPECT_EQ(target_of(result.value().target), c.target) << testing::PrintToString(c.args);
        EXPECT_EQ(result.value().docroot, c.docroot) << testing::PrintToString(c.args);
    }
}

TEST(ServerCommands, ConfiguredSocketWinsUnlessAddrIsGiven)
{
    // A relative socket name in the file is placed under /run/tanvo, while an absolute path stays
    // as it is. --addr replaces the socket, so an address can be tried without editing the file.
    auto config = TanvoConfig::from_ini_str("[web]\nsocket = web.sock\n[fpm]\nsocket = /tmp/f.sock\n").release_value();
    EXPECT_EQ(target_of(serve_settings(config, {}).value().target), "unix /run/tanvo/web.sock");
    EXPECT_EQ(target_of(serve_settings(config, Args { "--addr", ":1" }).value().target), "tcp :1");
    EXPECT_EQ(target_of(fpm_settings(config, {}).value().target), "unix /tmp/f.sock");
    EXPECT_EQ(target_of(fpm_settings(config, Args { "--addr", ":2" }).value().target), "tcp :2");
}

TEST(ServerCommands, ServeOptionErrors)
{
    struct Case {
        Args args;
        std::string message;
    };
    // Options that belong to the other command are refused, not ignored, and this command has no
    // --help. Parsing stops at the first word it does not know, and the message names that word.
    Case const cases[] = {
        { { "--max-children", "2" }, "unknown serve option `--max-children`" },
        { { "--help" }, "unknown serve option `--help`" },
        { { "--addr", ":1", "stray" }, "unknown serve option `stray`" },
        { { "--docroot" }, "--docroot requires a value" },
        { { "--addr", ":1", "--unix" }, "--unix requires a value" },
        { { "--multiplex", "on" }, "unknown serve option `--multiplex`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_of(serve_settings(TanvoConfig {}, c.args)), c.message) << testing::PrintToString(c.args);
}

TEST(ServerCommands, FpmOptions)
{
    struct Case {
        Args args;
        std::string target;
        uint64_t max_children;
        uint64_t max_requests;
        uint64_t worker_stack_bytes;
        bool multiplex;
    };
    // Low values are raised instead of refused: 0 children become 1, and a stack of 100 bytes
    // becomes 65536. 16777216 is the default stack, 16 MiB. A bare --multiplex means on, and when
    // the next word is another option, that word is left to be parsed by itself, so --max-requests
    // 5 still takes effect. A leading plus sign is accepted in numbers.
    Case const cases[] = {
        { {}, "tcp 127.0.0.1:9000", 4, 0, 16777216, true },
        { { "--max-children", "0" }, "tcp 127.0.0.1:9000", 1, 0, 16777216, true },
        { { "--worker-stack", "100" }, "tcp 127.0.0.1:9000", 4, 0, 65536, true },
        { { "--worker-stack-bytes", "+70000" }, "tcp 127.0.0.1:9000", 4, 0, 70000, true },
        { { "--multiplex", "--max-requests", "5" }, "tcp 127.0.0.1:9000", 4, 5, 16777216, true },
        { { "--no-multiplex", "--multiplex" }, "tcp 127.0.0.1:9000", 4, 0, 16777216, true },
        { { "--multiplex", "OFF" }, "tcp 127.0.0.1:9000", 4, 0, 16777216, false },
        { { "--multiplex", "Disabled", "--multiplex", "enabled" }, "tcp 127.0.0.1:9000", 4, 0, 16777216, true },
        { { "--no-multiplex" }, "tcp 127.0.0.1:9000", 4, 0, 16777216, false },
        { { "--max-requests", "+7" }, "tcp 127.0.0.1:9000", 4, 7, 16777216, true },
        { { "--unix", "f.sock", "--max-children", "18446744073709551615" }, "unix f.sock", UINT64_MAX, 0, 16777216,
            true },
        { { "--addr", "[::1]:9000", "--config", "x.ini", "--docroot", "/srv" }, "tcp [::1]:9000", 4, 0, 16777216,
            true },
    };
    for (auto const& c : cases) {
        auto result = fpm_settings(TanvoConfig {}, c.args);
        auto label = testing::PrintToString(c.args);
        ASSERT_FALSE(result.is_error()) << label << ": " << result.error().message();
        // This refers into result, which therefore has to stay alive for the checks below.
        auto const& settings = result.value();
        EXPECT_EQ(target_of(settings.target), c.target) << label;
        EXPECT_EQ(settings.service.max_children, c.max_children) << label;
        EXPECT_EQ(settings.service.max_requests, c.max_requests) << label;
        EXPECT_EQ(settings.service.worker_stack_bytes, c.worker_stack_bytes) << label;
        EXPECT_EQ(settings.service.multiplex, c.multiplex) << label;
    }
}

TEST(ServerCommands, FpmSettingsStartFromTheFile)
{
    // Every value in the file differs from its default, so a setting that was not read would show.
    // Only max_requests is given again as an option and goes from 3 to 4. The docroot stands above
    // the sections and applies to both commands.
    auto config = TanvoConfig::from_ini_str("docroot = /srv/site\n[fpm]\nmax_children = 9\nmax_requests = 3\n"
                                            "worker_stack = 80000\nmultiplex = off\n")
                      .release_value();
    auto settings = fpm_settings(config, Args { "--max-requests", "4" }).release_value();
    EXPECT_EQ(settings.service.docroot, "/srv/site");
    EXPECT_EQ(settings.service.max_children, 9u);
    EXPECT_EQ(settings.service.max_requests, 4u);
    EXPECT_EQ(settings.service.worker_stack_bytes, 80000u);
    EXPECT_FALSE(settings.service.multiplex);
    EXPECT_EQ(serve_settings(config, {}).value().docroot, "/srv/site");
}

TEST(ServerCommands, FpmOptionErrors)
{
    struct Case {
        Args args;
        std::string message;
    };
    // A word after --multiplex that is not an option is taken as its value and must then be a
    // known boolean word, so "maybe" and the empty string fail. --no-multiplex takes no value,
    // which leaves "off" as an unknown option. The number options take the next word even if it
    // starts with a dash, hence the complaint about -7. The short --worker-stack reports its
    // errors under the long name.
    Case const cases[] = {
        { { "--multiplex", "maybe" }, "--multiplex requires a boolean value" },
        { { "--multiplex", "" }, "--multiplex requires a boolean value" },
        { { "--multiplex", "enable" }, "--multiplex requires a boolean value" },
        { { "--max-requests", "-7" }, "--max-requests requires an unsigned integer value" },
        { { "--max-children", " 3" }, "--max-children requires an unsigned integer value" },
        { { "--max-children", "18446744073709551616" }, "--max-children requires an unsigned integer value" },
        { { "--worker-stack", "x" }, "--worker-stack-bytes requires an unsigned integer value" },
        { { "--worker-stack" }, "--worker-stack-bytes requires a value" },
        { { "--max-requests" }, "--max-requests requires a value" },
        { { "--config" }, "--config requires a value" },
        { { "--bogus" }, "unknown fpm option `--bogus`" },
        { { "--no-multiplex", "off" }, "unknown fpm option `off`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_of(fpm_settings(TanvoConfig {}, c.args)), c.message) << testing::PrintToString(c.args);
}

TEST(ServerCommands, ParseCliUsize)
{
    struct Case {
        std::string_view text;
        std::optional<uint64_t> value;
    };
    // The whole text must be digits with at most a leading plus sign; spaces, a minus sign or a
    // unit suffix make it invalid. 18446744073709551615 is the largest 64-bit value, and one more
    // is refused instead of wrapping to 0.
    Case const cases[] = {
        { "0", 0 }, { "+7", 7 }, { "18446744073709551615", UINT64_MAX }, { "", std::nullopt }, { "+", std::nullopt },
        { "-7", std::nullopt }, { " 7", std::nullopt }, { "7 ", std::nullopt }, { "7k", std::nullopt },
        { "18446744073709551616", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = parse_cli_usize(c.text, "--n");
        EXPECT_EQ(result.is_error() ? std::nullopt : std::optional(result.value()), c.value) << c.text;
        if (result.is_error()) {
            EXPECT_EQ(result.error().message(), "--n requires an unsigned integer value");
        }
    }
}

TEST(ServerCommands, ParseCliBool)
{
    struct Case {
        std::string_view text;
        std::optional<bool> value;
    };
    // Words match in any case but only as a whole: "enabled" is known, "enable" is not. Unknown
    // words give an error and not false, so a typing mistake cannot quietly switch something off.
    Case const cases[] = {
        { "1", true }, { "ON", true }, { "Yes", true }, { "true", true }, { "ENABLED", true }, { "0", false },
        { "no", false }, { "Off", false }, { "FALSE", false }, { "disabled", false }, { "enable", std::nullopt },
        { "disable", std::nullopt }, { " on", std::nullopt }, { "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = parse_cli_bool(c.text);
        EXPECT_EQ(result.is_error() ? std::nullopt : std::optional(result.value()), c.value) << c.text;
    }
}

// ==== Whole commands, up to the point where the server would start ====

class ServerCommandRuns : public testing::Test {
protected:
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a pointer to a literal. The variables are cleared here too, because they may be set
    // in the environment the tests were started from.
    void SetUp() override
    {
        char pattern[] = "/tmp/tanvo-commands-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        unsetenv("TANVO_MODULES_DISABLED");
        unsetenv("TANVO_PARSE_CACHE");
    }
    void TearDown() override
    {
        // The variables belong to the whole process, so without this cleanup a command's export
        // would reach tests that run later.
        fs::remove_all(m_root);
        unsetenv("TANVO_MODULES_DISABLED");
        unsetenv("TANVO_PARSE_CACHE");
    }
    // The stream is a temporary and closes at the end of its statement, so the text is on disk
    // before a command opens the returned path.
    std::string write(std::string_view name, std::string_view text)
    {
        auto path = m_root / name;
        std::ofstream(path) << text;
        return path.string();
    }
    // An unset variable gets its own text, which keeps it apart from one set to an empty value.
    static std::string env(char const* name) { return environment_value(name).value_or("(unset)"); }

    fs::path m_root;
};

TEST_F(ServerCommandRuns, FpmHelpWinsWhereverItStands)
{
    // Help is found even in the place of a docroot value, after an unknown option and beside a
    // configuration path that cannot be read. It must therefore be looked for before anything else
    // is parsed or opened.
    for (Args args : { Args { "--docroot", "--help" }, Args { "-h" }, Args { "--config", "/nope", "--bogus", "-h" } }) {
        testing::internal::CaptureStdout();
        auto result = fpm(args);
        auto printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(result.is_error()) << testing::PrintToString(args);
        EXPECT_EQ(printed, FPM_HELP_TEXT);
    }
    EXPECT_TRUE(FPM_HELP_TEXT.starts_with("Usage:\ntanvo fpm [--config tanvo.ini] [--addr 127.0.0.1:9000] "));
    EXPECT_TRUE(FPM_HELP_TEXT.ends_with(" per request when the web server supplies it.\n"));
    EXPECT_EQ(env("TANVO_PARSE_CACHE"), "(unset)");   // help reads no configuration
}

TEST_F(ServerCommandRuns, UnreadableConfigFailsBeforeTheEnvironmentIsWritten)
{
    // Both commands have the same signature, so one loop can run them as function pointers.
    for (auto run : { serve, fpm }) {
        auto result = run(Args { "--config", "/nope", "--addr", ":1" });
        ASSERT_TRUE(result.is_error());
        // Only the start is compared, because the reason after the colon comes from the failed
        // read.
        EXPECT_TRUE(std::string(result.error().message()).starts_with("failed to read config `/nope`: "));
        EXPECT_EQ(env("TANVO_PARSE_CACHE"), "(unset)");
    }
}

TEST_F(ServerCommandRuns, BadConfigLineFails)
{
    auto path = write("t.ini", "[web]\nfoo = 1\n");
    auto result = serve(Args { "--config", path });
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "config line 2: unknown service option `foo`");
}

TEST_F(ServerCommandRuns, WrongOptionFailsAfterTheExport)
{
    // The file names system before dbal, but the exported list is sorted. The parse cache is not
    // mentioned at all and is still exported, as "1".
    auto path = write("t.ini", "[modules]\nsystem = off\ndbal = off\n");
    auto result = serve(Args { "--config", path, "--max-children", "2" });
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "unknown serve option `--max-children`");
    // The configuration reaches the environment before the options are parsed, so the export stays
    // even though the command fails.
    EXPECT_EQ(env("TANVO_MODULES_DISABLED"), "dbal,system");
    EXPECT_EQ(env("TANVO_PARSE_CACHE"), "1");
}

TEST_F(ServerCommandRuns, CommandsReachTheServerEntry)
{
    // The [fpm] section names a socket, so the second command has to let --addr win; otherwise it
    // would bind that socket instead of failing on the address.
    auto path = write("t.ini", "docroot = /srv/www\n[fpm]\nunix = /tmp/f.sock\n");
    // An address without a port fails before anything is bound, so the server never starts.
    auto http = serve(Args { "--config", path, "--addr", "127.0.0.1" });
    ASSERT_TRUE(http.is_error());
    EXPECT_EQ(http.error().message(), "invalid listen address `127.0.0.1`");
    auto fastcgi = fpm(Args { "--config", path, "--max-children", "0", "--no-multiplex", "--addr", "127.0.0.1" });
    ASSERT_TRUE(fastcgi.is_error());
    EXPECT_EQ(fastcgi.error().message(), "invalid listen address `127.0.0.1`");
    // A file already at the socket path stays, and the bind over it fails.
    auto taken = fpm(Args { "--config", path, "--unix", path });
    ASSERT_TRUE(taken.is_error());
    // 98 is Linux's number for an address in use. The configuration file doubles as the occupied
    // path, so one file serves both needs.
    EXPECT_EQ(taken.error().message(), "Address already in use (os error 98)");
    // Removing whatever lies at the socket path before binding would delete a user's file; this
    // holds the command to leaving it alone.
    EXPECT_TRUE(fs::is_regular_file(path));
}

}
}
