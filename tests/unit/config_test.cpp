/*
 * Checks the way from configuration text to settings, and from settings to environment variables.
 * Most tests pass text through read, which parses it with TanvoConfig::from_ini_str, and then look
 * at single fields; tables cover section names, key aliases, value parsing and the exact error
 * messages. The ConfigFiles fixture searches and reads real files in a temporary directory. The
 * ConfigExport fixture calls apply_interpreter_env and looks at the process environment, which the
 * tests share and so must clean up.
 */
#include "config.h"
#include "value.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tanvo {
namespace {

namespace fs = std::filesystem;

// A parse error is recorded as a test failure and defaults are returned, so the caller's further
// checks still run instead of reading a missing value.
TanvoConfig read(std::string_view text)
{
    auto result = TanvoConfig::from_ini_str(text);
    EXPECT_FALSE(result.is_error()) << text << "\n" << (result.is_error() ? result.error().message() : "");
    return result.is_error() ? TanvoConfig {} : result.release_value();
}

// An unset option reads as "(unset)", which keeps it apart from an empty string.
std::string or_unset(std::optional<std::string> const& value)
{
    return value.value_or("(unset)");
}

// These are the settings without any input. The sizes are in bytes: 10485760 is 10 MiB, 5242880 is
// 5 MiB, 16777216 is 16 MiB and 65536 is 64 KiB.
void expect_defaults(TanvoConfig const& c)
{
    EXPECT_EQ(c.paths.root, "/etc/tanvo");
    EXPECT_EQ(c.paths.config_dir, "/etc/tanvo/config");
    EXPECT_EQ(c.paths.runtime_dir, "/run/tanvo");
    EXPECT_EQ(c.interpreter.docroot, "/var/www/html");
    EXPECT_EQ(c.interpreter.session_store, "memory");
    EXPECT_EQ(or_unset(c.interpreter.session_dir), "/var/lib/tanvo/sessions");
    EXPECT_FALSE(c.interpreter.session_secret);
    EXPECT_FALSE(c.interpreter.file_root);
    EXPECT_EQ(c.interpreter.runtime_pool_size, 8u);
    EXPECT_EQ(c.interpreter.max_header_bytes, 65536u);
    EXPECT_EQ(c.interpreter.max_request_body, 10485760u);
    EXPECT_EQ(c.interpreter.max_upload_bytes, 5242880u);
    EXPECT_EQ(c.interpreter.upload_spool_bytes, 65536u);
    EXPECT_TRUE(c.interpreter.template_cache);
    EXPECT_TRUE(c.interpreter.parse_cache);
    EXPECT_FALSE(c.interpreter.trust_proxy);
    EXPECT_FALSE(c.interpreter.file_root_required);
    EXPECT_EQ(c.service.addr, "127.0.0.1:9010");
    EXPECT_FALSE(c.service.unix_socket);
    EXPECT_EQ(c.fpm.addr, "127.0.0.1:9000");
    EXPECT_FALSE(c.fpm.unix_socket);
    EXPECT_EQ(c.fpm.max_children, 4u);
    EXPECT_EQ(c.fpm.max_requests, 0u);
    EXPECT_EQ(c.fpm.worker_stack_bytes, 16777216u);
    EXPECT_TRUE(c.fpm.multiplex);
    EXPECT_TRUE(c.modules.empty());
}

TEST(ConfigReader, EmptyAndCommentOnlyTextsGiveDefaults)
{
    expect_defaults(read(""));
    expect_defaults(read("# comment\n\n   ; another\r\n\t\n"));
    // An empty header and a modules header without settings change nothing.
    expect_defaults(read("[]\n[modules]\n"));
}

TEST(ConfigReader, ByteOrderMarksAreDropped)
{
    EXPECT_EQ(read("\xEF\xBB\xBFpool_size = 3\n").interpreter.runtime_pool_size, 3u);
    // Marks are dropped at the start of later lines too, even two in a row; otherwise "[web]"
    // would not be seen as a header.
    EXPECT_EQ(read("\xEF\xBB\xBF\n\xEF\xBB\xBF\xEF\xBB\xBF[web]\naddr=:5").service.addr, ":5");
}

TEST(ConfigReader, LinesSectionsAndSeparators)
{
    struct Case {
        std::string_view text;
        std::string_view docroot;
    };
    // Text before any header belongs to the interpreter section. Names are compared in lower case
    // with dashes and blanks as underscores, so "Document-Root" and "site root" both reach the
    // docroot. A comment sign inside a line counts only after white space, which is why "/srv/g#h"
    // stays whole.
    Case const cases[] = {
        { "docroot = /srv/a", "/srv/a" },
        { "\xEF\xBB\xBF\xEF\xBB\xBF  docroot=/srv/a\r\n", "/srv/a" },
        { "[  ]\nroot: /srv/b", "/srv/b" },                    // blank header: interpreter; "root" is the docroot there
        { "[Rorar]\nDocument-Root = /srv/c\n", "/srv/c" },
        { "[ interpreter ] trailing words\nsite root=/srv/d", "/srv/d" },
        { "docroot = /srv/a\ndocroot = /srv/e", "/srv/e" },    // later settings win
        { "docroot = /srv/a:b=c", "/srv/a:b=c" },              // the first separator splits
        { "docroot = /srv/f # comment", "/srv/f" },
        { "docroot = /srv/g#h", "/srv/g#h" },
        { "docroot = /srv/i\xC2\xA0;note", "/srv/i" },          // no-break space counts as white space
        { "docroot\t=\t/srv/j\t", "/srv/j" },
        { "docroot = www", "/etc/tanvo/www" },                 // relative paths join the root
        { "[paths]\nroot = /opt/t\n[tanvo]\ndocroot = www", "/opt/t/www" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read(c.text).interpreter.docroot, c.docroot) << c.text;
}

TEST(ConfigReader, TemplateCacheOffUnderRorarHeaderWithColon)
{
    // A colon separates as well as an equals sign, and turning one cache off must leave the other
    // on.
    auto config = read("[RoRaR]\nTemplate-Cache: off\n");
    EXPECT_FALSE(config.interpreter.template_cache);
    EXPECT_TRUE(config.interpreter.parse_cache);
}

TEST(ConfigReader, InlineCommentsAndSecrets)
{
    EXPECT_EQ(read("[web]\naddr = 10.0.0.1:80 # public\n").service.addr, "10.0.0.1:80");
    // No white space stands before the sign, so it belongs to the secret.
    EXPECT_EQ(or_unset(read("[sessions]\nsecret = ab#cd\n").interpreter.session_secret), "ab#cd");
    // Here the semicolon follows a blank and starts a comment. The value left is empty, and an
    // empty secret counts as unset.
    EXPECT_EQ(or_unset(read("[sessions]\nsecret = ;ab\n").interpreter.session_secret), "(unset)");
    EXPECT_EQ(or_unset(read("[session]\nsession_secret = s3cret ; rotated\n").interpreter.session_secret), "s3cret");
    // An empty value clears the default directory instead of keeping it.
    EXPECT_EQ(or_unset(read("session_dir =\n").interpreter.session_dir), "(unset)");
    EXPECT_EQ(or_unset(read("[sessions]\npath = store\n").interpreter.session_dir), "/etc/tanvo/store");
}

TEST(ConfigReader, SocketPathsJoinRuntimeDirInAnyOrder)
{
    // Both texts hold the same settings in opposite order. The result can only agree if relative
    // paths are joined after the whole text is read: run becomes /srv/x/run first, then web.sock
    // goes below it.
    constexpr std::string_view orders[] = {
        "[paths]\nroot = /srv/x\nruntime_dir = run\n[service]\nsocket = web.sock\n",
        "[service]\nsocket = web.sock\n[paths]\nruntime_dir = run\nroot = /srv/x\n",
    };
    for (auto text : orders) {
        auto config = read(text);
        EXPECT_EQ(or_unset(config.service.unix_socket), "/srv/x/run/web.sock") << text;
        EXPECT_EQ(config.paths.runtime_dir, "/srv/x/run");
        EXPECT_EQ(config.paths.config_dir, "/etc/tanvo/config");   // absolute paths stay
    }
    // The two relative paths have different bases: a socket goes below the runtime directory, the
    // file root below the installation root.
    auto fpm = read("[paths]\nfpm_socket = fpm.sock\nfile_root = files\n");
    EXPECT_EQ(or_unset(fpm.fpm.unix_socket), "/run/tanvo/fpm.sock");
    EXPECT_EQ(or_unset(fpm.interpreter.file_root), "/etc/tanvo/files");
    EXPECT_EQ(or_unset(read("[fpm]\nunix = /tmp/a.sock").fpm.unix_socket), "/tmp/a.sock");
}

TEST(ConfigReader, AddressUnsetsEarlierSocket)
{
    // The later of the two decides. An address removes an earlier socket, while a socket leaves
    // the earlier address in place and is simply set beside it.
    auto socket_then_addr = read("[web]\nsocket = /tmp/w.sock\naddr = 0.0.0.0:80\n");
    EXPECT_FALSE(socket_then_addr.service.unix_socket);
    EXPECT_EQ(socket_then_addr.service.addr, "0.0.0.0:80");
    auto addr_then_socket = read("[web]\naddr = 0.0.0.0:80\nsocket = /tmp/w.sock\n");
    EXPECT_EQ(or_unset(addr_then_socket.service.unix_socket), "/tmp/w.sock");
    EXPECT_EQ(addr_then_socket.service.addr, "0.0.0.0:80");
    auto fpm = read("[pool]\nlisten_unix = /tmp/f.sock\nlisten = :9001\n");
    EXPECT_FALSE(fpm.fpm.unix_socket);
    EXPECT_EQ(fpm.fpm.addr, ":9001");
}

TEST(ConfigReader, FpmLimits)
{
    // Two limits have a floor: 0 children becomes 1, and a stack of 1000 bytes becomes 65536. The
    // request limit has its own meaningful zero, the default, and takes 500 as written.
    auto config = read("[fastcgi]\npm.max_children = 0\nworker_stack = 1000\nmax_requests = 500\nmultiplex = no\n");
    EXPECT_EQ(config.fpm.max_children, 1u);
    EXPECT_EQ(config.fpm.worker_stack_bytes, 65536u);
    EXPECT_EQ(config.fpm.max_requests, 500u);
    EXPECT_FALSE(config.fpm.multiplex);
    // One byte above the floor is kept exactly, so the size is not rounded.
    EXPECT_EQ(read("[fpm]\nthread_stack_bytes = 65537").fpm.worker_stack_bytes, 65537u);
    // The section and key are normalised to tanvo_fpm and pm_max_children, and a leading plus is
    // accepted in numbers.
    EXPECT_EQ(read("[Tanvo FPM]\nPM-Max-Children = +12").fpm.max_children, 12u);
}

// Every alias reaches its field; a typo in one of the tables fails here.
TEST(ConfigReader, EveryKeyAlias)
{
    struct Case {
        std::string_view sections;   // "|"-joined
        std::string_view keys;       // "|"-joined
        std::string_view value;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        std::string (*field)(TanvoConfig const&);
        std::string_view expected;
    };
    // Kept apart from the table because several sections have keys that set the same docroot.
    auto docroot = [](TanvoConfig const& c) { return c.interpreter.docroot; };
    // Each row is tried with every section and key combination; the first has 5 sections and 6
    // keys and so makes 30 texts. A value must differ from the default, or an alias that is
    // accepted but stored nowhere would pass. The expected text differs from the value where a
    // relative path is joined, as with "c" giving /etc/tanvo/c. Under paths, "root" means the
    // installation root, so it is missing from the docroot aliases there.
    Case const cases[] = {
        { "interpreter|tanvo|rorar|runtime|instance", "docroot|document_root|root|site_root|web_root|rorar_root",
            "/d", docroot, "/d" },
        { "tanvo", "session_store", "files", [](TanvoConfig const& c) { return c.interpreter.session_store; },
            "files" },
        { "tanvo", "session_dir", "/s", [](TanvoConfig const& c) { return or_unset(c.interpreter.session_dir); }, "/s" },
        { "tanvo", "session_secret", "k", [](TanvoConfig const& c) { return or_unset(c.interpreter.session_secret); },
            "k" },
        { "tanvo", "file_root|file_access_root", "/f",
            [](TanvoConfig const& c) { return or_unset(c.interpreter.file_root); }, "/f" },
        { "tanvo", "file_root_required|require_file_root", "yes",
            [](TanvoConfig const& c) { return std::string(c.interpreter.file_root_required ? "1" : "0"); }, "1" },
        { "tanvo", "runtime_pool_size|pool_size|thread_pool_size", "3",
            [](TanvoConfig const& c) { return std::to_string(c.interpreter.runtime_pool_size); }, "3" },
        { "tanvo", "max_header_bytes|header_limit|max_request_header_bytes", "3",
            [](TanvoConfig const& c) { return std::to_string(c.interpreter.max_header_bytes); }, "3" },
        { "tanvo", "max_request_body|max_body_bytes|max_post_bytes|request_body_limit", "3",
            [](TanvoConfig const& c) { return std::to_string(c.interpreter.max_request_body); }, "3" },
        { "tanvo", "max_upload_bytes|max_file_upload_bytes|upload_limit", "3",
            [](TanvoConfig const& c) { return std::to_string(c.interpreter.max_upload_bytes); }, "3" },
        { "tanvo", "upload_spool_bytes|upload_spool_threshold|upload_memory_limit", "3",
            [](TanvoConfig const& c) { return std::to_string(c.interpreter.upload_spool_bytes); }, "3" },
        { "tanvo", "template_cache|templates_cache|cache_templates", "off",
            [](TanvoConfig const& c) { return std::string(c.interpreter.template_cache ? "1" : "0"); }, "0" },
        { "tanvo", "parse_cache|parser_cache|syntax_cache|cache_parsed", "off",
            [](TanvoConfig const& c) { return std::string(c.interpreter.parse_cache ? "1" : "0"); }, "0" },
        { "tanvo", "trust_proxy|use_proxy_headers|proxy_headers", "on",
            [](TanvoConfig const& c) { return std::string(c.interpreter.trust_proxy ? "1" : "0"); }, "1" },
        { "paths|path|install|installation|locations", "root|install_root|installation_root|tanvo_root", "/r",
            [](TanvoConfig const& c) { return c.paths.root; }, "/r" },
        { "paths", "config_dir|configuration_dir|ini_dir|ini_file_location", "c",
            [](TanvoConfig const& c) { return c.paths.config_dir; }, "/etc/tanvo/c" },
        { "paths", "runtime_dir|run_dir|socket_dir|socket_location", "/run/x",
            [](TanvoConfig const& c) { return c.paths.runtime_dir; }, "/run/x" },
        { "paths", "docroot|document_root|site_root|web_root|rorar_root", "/d", docroot, "/d" },
        { "paths", "session_dir|sessions_dir|session_location", "/s",
            [](TanvoConfig const& c) { return or_unset(c.interpreter.session_dir); }, "/s" },
        { "paths", "file_root|file_access_root", "/f",
            [](TanvoConfig const& c) { return or_unset(c.interpreter.file_root); }, "/f" },
        { "paths", "http_socket|service_socket|service_listen_unix", "h.sock",
            [](TanvoConfig const& c) { return or_unset(c.service.unix_socket); }, "/run/tanvo/h.sock" },
        { "paths", "fpm_socket|fastcgi_socket|fpm_listen_unix", "f.sock",
            [](TanvoConfig const& c) { return or_unset(c.fpm.unix_socket); }, "/run/tanvo/f.sock" },
        { "sessions|session", "session_store|store|type", "files",
            [](TanvoConfig const& c) { return c.interpreter.session_store; }, "files" },
        { "sessions", "session_dir|dir|path", "/s",
            [](TanvoConfig const& c) { return or_unset(c.interpreter.session_dir); }, "/s" },
        { "sessions", "session_secret|secret", "k",
            [](TanvoConfig const& c) { return or_unset(c.interpreter.session_secret); }, "k" },
        { "service|web|http", "addr|listen|listen_addr", ":1",
            [](TanvoConfig const& c) { return c.service.addr; }, ":1" },
        { "service", "unix|socket|unix_socket|listen_unix", "/u",
            [](TanvoConfig const& c) { return or_unset(c.service.unix_socket); }, "/u" },
        { "fpm|fastcgi|pool|process_pool|tanvo_fpm|tavo_fpm", "addr|listen|listen_addr", ":2",
            [](TanvoConfig const& c) { return c.fpm.addr; }, ":2" },
        { "fpm", "unix|socket|unix_socket|listen_unix", "/u",
            [](TanvoConfig const& c) { return or_unset(c.fpm.unix_socket); }, "/u" },
        { "fpm", "docroot|document_root", "/d", docroot, "/d" },
        { "fpm", "max_children|pm_max_children|pm.max_children|pm_maxchildren", "7",
            [](TanvoConfig const& c) { return std::to_string(c.fpm.max_children); }, "7" },
        { "fpm", "max_requests|pm_max_requests|pm.max_requests|request_limit", "7",
            [](TanvoConfig const& c) { return std::to_string(c.fpm.max_requests); }, "7" },
        { "fpm", "worker_stack_bytes|worker_stack|thread_stack_bytes|thread_stack|pm_worker_stack|pm.worker_stack",
            "100000", [](TanvoConfig const& c) { return std::to_string(c.fpm.worker_stack_bytes); }, "100000" },
        { "fpm", "multiplex|multiplexing|fcgi_multiplex|request_multiplexing", "off",
            [](TanvoConfig const& c) { return std::string(c.fpm.multiplex ? "1" : "0"); }, "0" },
        { "modules|module|extensions|extension", "pdf", "no",
            [](TanvoConfig const& c) { return c.modules.disabled_env_value(); }, "pdf" },
    };
    auto split = [](std::string_view joined) {
        std::vector<std::string> pieces;
        size_t start = 0;
        while (true) {
            auto bar = joined.find('|', start);
            // For the last piece bar is npos, and the oversized length is cut by substr to what
            // remains.
            pieces.emplace_back(joined.substr(start, bar - start));
            if (bar == std::string_view::npos)
                return pieces;
            start = bar + 1;
        }
    };
    for (auto const& c : cases) {
        for (auto const& section : split(c.sections)) {
            for (auto const& key : split(c.keys)) {
                // A fresh text with a single setting goes into each read, so no alias can pass on
                // the strength of an earlier one.
                auto text = "[" + section + "]\n" + key + " = " + std::string(c.value) + "\n";
                EXPECT_EQ(c.field(read(text)), c.expected) << text;
            }
        }
    }
}

TEST(ConfigReader, Modules)
{
    // Settings apply in order: everything is turned off, then json and xml come back. The names
    // are listed in a fixed order, not in the order of the text.
    EXPECT_EQ(read("[modules]\nall = off\nenable = json, xml\n").modules.disabled_env_value(),
        "regex,dbal,files,system,web,sessions,security,crypto,sleep,media,pdf,serialization");
    EXPECT_EQ(read("[modules]\npdf = no\n").modules.disabled_env_value(), "pdf");
    // Blanks separate list items, and the answer puts dbal before system although the text has
    // them the other way round.
    EXPECT_EQ(read("[module]\ndisable = system dbal\n").modules.disabled_env_value(), "dbal,system");
    // The first semicolon has no blank before it, so it splits the list. MySQL is another name for
    // dbal, and xml is turned on again by the later line.
    EXPECT_EQ(read("[extensions]\nDisabled = xml;pdf\nMySQL = off\nxml = on").modules.disabled_env_value(), "dbal,pdf");
    // Both "default" and "defaults" switch all modules, and the later one wins.
    EXPECT_EQ(read("[modules]\ndefaults = false\ndefault = true").modules.disabled_env_value(), "");
    // A ";" after a blank starts a comment before the list is split.
    EXPECT_EQ(read("[modules]\ndisable = xml ;pdf\n").modules.disabled_env_value(), "xml");
    // An empty list is accepted and disables nothing.
    EXPECT_EQ(read("[modules]\ndisable =\n").modules.disabled_env_value(), "");
}

TEST(ConfigReader, Errors)
{
    struct Case {
        std::string_view text;
        // An empty message marks a text that must be accepted.
        std::string_view message;
    };
    // Reading stops at the first bad line, so "a = 1" is reported and the line after it is not.
    // Blank, comment and CRLF lines count towards the line number. Messages give section and
    // option names in normalised form, such as service for [web] and max_age for "Max-Age", but
    // values as written. 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can
    // hold.
    Case const cases[] = {
        { "[web]\nfoo = 1\n", "config line 2: unknown service option `foo`" },
        { "[nowhere]\n\n", "" },                                  // accepted while no setting follows
        { "[nowhere]\n# note\nx = 1\n", "config line 3: unknown config section `nowhere`" },
        { "[No Where]\nx = 1\n", "config line 2: unknown config section `no_where`" },
        { "[web\n", "config line 1: unterminated section header" },
        { "a = 1\njust words\n", "config line 1: unknown interpreter option `a`" },
        { "# c\njust words\n", "config line 2: expected key=value" },
        { "pool_size = -1", "config line 1: expected unsigned integer, got `-1`" },
        { "pool_size = 18446744073709551616", "config line 1: expected unsigned integer, got `18446744073709551616`" },
        { "pool_size = ", "config line 1: expected unsigned integer, got ``" },
        { "template_cache = maybe", "config line 1: expected boolean value, got `maybe`" },
        { "= x", "config line 1: unknown interpreter option ``" },
        { "[paths]\n= x", "config line 2: unknown paths option ``" },
        { "[sessions]\nMax-Age = 3", "config line 2: unknown sessions option `max_age`" },
        { "[fpm]\nroot = /x", "config line 2: unknown fpm option `root`" },
        { "[modules]\nenable = json, bogus\n", "config line 2: unknown runtime module `bogus`" },
        { "[modules]\nbogus = on\n", "config line 2: unknown runtime module `bogus`" },
        { "[modules]\nMy SQL = off\n", "config line 2: unknown runtime module `my_sql`" },
        { "[modules]\njson = maybe\n", "config line 2: expected boolean value, got `maybe`" },
        { "\r\n\r\n[web]\r\nlisten=1\r\nbad\r\n", "config line 5: expected key=value" },
    };
    for (auto const& c : cases) {
        auto result = TanvoConfig::from_ini_str(c.text);
        if (c.message.empty()) {
            EXPECT_FALSE(result.is_error()) << c.text;
            continue;
        }
        ASSERT_TRUE(result.is_error()) << c.text;
        EXPECT_EQ(result.error().message(), c.message) << c.text;
        // The line number is part of the message only; the error's own position and code stay
        // empty.
        EXPECT_FALSE(result.error().has_position());
        EXPECT_FALSE(result.error().code());
    }
}

TEST(ConfigValues, ParseBool)
{
    struct Case {
        std::string_view text;
        // An empty optional means the text must be refused.
        std::optional<bool> value;
    };
    // Case and outer white space don't matter, but only whole words count: "y", "2" and a word
    // with a blank inside are errors, not false.
    Case const cases[] = {
        { "1", true }, { " TRUE ", true }, { "Yes", true }, { "on", true }, { "enable", true }, { "Enabled", true },
        { "0", false }, { "false", false }, { "NO", false }, { "off", false }, { "disable", false },
        { "disabled", false }, { "", std::nullopt }, { "2", std::nullopt }, { "y", std::nullopt },
        { "o n", std::nullopt }, { "on|off", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = parse_bool(c.text);
        // An error is folded into an empty optional, so accepted and refused rows share one
        // comparison.
        EXPECT_EQ(result.is_error() ? std::nullopt : std::optional(result.value()), c.value) << c.text;
    }
}

TEST(ConfigValues, ParseUsize)
{
    struct Case {
        std::string_view text;
        std::optional<uint64_t> value;
    };
    // One leading plus and leading zeros are accepted. A minus is refused even before zero, and
    // the row after the largest 64-bit value is one too many and must fail instead of wrapping
    // round.
    Case const cases[] = {
        { "0", 0 }, { " 42 ", 42 }, { "+7", 7 }, { "007", 7 }, { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt }, { "+", std::nullopt }, { "++1", std::nullopt },
        { "-0", std::nullopt }, { "1 2", std::nullopt }, { "1e3", std::nullopt }, { "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = parse_usize(c.text);
        EXPECT_EQ(result.is_error() ? std::nullopt : std::optional(result.value()), c.value) << c.text;
    }
}

TEST(ConfigValues, TrimWhiteSpace)
{
    // U+3000 in front and U+2028 behind are trimmed along with the ASCII blanks, while the blank
    // between the letters stays.
    EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80 a b\xE2\x80\xA8\r\n"), "a b");
    EXPECT_EQ(trim_white_space("\xEF\xBB\xBF x"), "\xEF\xBB\xBF x");   // the byte-order mark is no white space
    // Text that is nothing but white space, here a no-break space, becomes empty.
    EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
    // This control character lacks the Unicode White_Space property, so it stays.
    EXPECT_EQ(trim_white_space("\x1F"), "\x1F");
}

TEST(ConfigValues, Utf8Validity)
{
    // The four characters take one, two, three and four bytes, so each length of sequence is
    // accepted once.
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // In order: a byte that never occurs, two overlong forms of a slash, a surrogate (U+D800), a
    // value above U+10FFFF, two sequences cut short, and a continuation byte without a start.
    constexpr std::string_view invalid[] = { "\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xC3", "\xE2\x82", "\x80" };
    for (auto text : invalid)
        EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(std::string(text));
}

// ==== Files, search and export ====

class ConfigFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal. Each test gets its own directory this way.
        char pattern[] = "/tmp/tanvo-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Parent directories are made on demand. The temporary stream closes at the end of its
    // statement, so the text is on disk before the path is returned, and binary mode keeps the
    // bytes as given.
    fs::path write(fs::path const& relative, std::string_view text)
    {
        auto path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The result is given relative to the temporary directory, so the expected texts don't depend
    // on its random name.
    std::string found(std::initializer_list<fs::path> relative_directories)
    {
        std::vector<fs::path> directories;
        for (auto const& directory : relative_directories)
            directories.push_back(m_root / directory);
        auto path = discover_config_path_in(directories);
        return path ? fs::path(*path).lexically_relative(m_root).string() : "(none)";
    }

    fs::path m_root;
};

TEST_F(ConfigFiles, SearchPrefersFixedNamesThenSortedIni)
{
    // The less preferred name is written first, so creation order can't explain the result.
    write("a/tavo.ini", "");
    write("a/tanvo.ini", "");
    EXPECT_EQ(found({ "a" }), "a/tanvo.ini");
    // A fixed name wins although a.ini sorts before it.
    write("b/config.ini", "");
    write("b/a.ini", "");
    EXPECT_EQ(found({ "b" }), "b/config.ini");
    // With no fixed name present, the first .ini file in sorted order is taken, not the first one
    // written.
    write("c/b.ini", "");
    write("c/A.ini", "");
    write("c/c.INI", "");
    EXPECT_EQ(found({ "c" }), "c/A.ini");
    // None of these may be found: a name that is only ".ini" has no extension for std::filesystem,
    // and the two entries with fitting names are directories.
    write("d/.ini", "");
    write("d/notes.txt", "");
    fs::create_directories(m_root / "d/x.ini");
    fs::create_directories(m_root / "d/tanvo.ini");
    EXPECT_EQ(found({ "d" }), "(none)");
    // The extension is matched without regard to case.
    write("d/z.Ini", "");
    EXPECT_EQ(found({ "d" }), "d/z.Ini");
}

TEST_F(ConfigFiles, EarlierDirectoryWins)
{
    // The first directory holds only an ordinary name and the second the preferred one. Directory
    // order still decides, and a directory that doesn't exist is passed over.
    write("first/zzz.ini", "");
    write("second/tanvo.ini", "");
    EXPECT_EQ(found({ "missing", "first", "second" }), "first/zzz.ini");
    EXPECT_EQ(found({ "missing", "second", "first" }), "second/tanvo.ini");
    EXPECT_EQ(found({ "missing" }), "(none)");
}

TEST_F(ConfigFiles, SymbolicLinksAreFollowed)
{
    write("target/real.conf", "");
    fs::create_directories(m_root / "links");
    // The link's own name has to end in .ini; the target's extension, .conf, doesn't matter.
    fs::create_symlink(m_root / "target/real.conf", m_root / "links/site.ini");
    fs::create_symlink(m_root / "target/absent", m_root / "links/a.ini");   // dangling: not a regular file
    EXPECT_EQ(found({ "links" }), "links/site.ini");
}

TEST_F(ConfigFiles, SearchDirectoriesEndWithEtc)
{
    auto directories = config_search_directories();
    ASSERT_EQ(directories.size(), 2u);
    // Only the last part of the first directory is checked, since what comes before it is not
    // fixed here.
    EXPECT_EQ(directories[0].filename(), "config");
    EXPECT_EQ(directories[1], "/etc/tanvo/config");
}

TEST_F(ConfigFiles, ReadingErrors)
{
    auto missing = TanvoConfig::from_file("/nope");
    ASSERT_TRUE(missing.is_error());
    // The text and number are those of the system error on Linux: 2 is ENOENT, and 21 below is
    // EISDIR.
    EXPECT_EQ(missing.error().message(), "failed to read config `/nope`: No such file or directory (os error 2)");
    auto directory = TanvoConfig::from_file(m_root.string());
    ASSERT_TRUE(directory.is_error());
    EXPECT_EQ(directory.error().message(),
        "failed to read config `" + m_root.string() + "`: Is a directory (os error 21)");
    // The file can be read but holds a byte that is not UTF-8, so it is refused as a whole before
    // any line is parsed, with no line number in the message.
    auto binary = write("bad.ini", "docroot = \xFF\n");
    auto not_text = TanvoConfig::from_file(binary.string());
    ASSERT_TRUE(not_text.is_error());
    EXPECT_EQ(not_text.error().message(),
        "failed to read config `" + binary.string() + "`: stream did not contain valid UTF-8");
    // With an explicit path, a parse error comes through unchanged and without the file name.
    auto named = TanvoConfig::load_optional(write("t.ini", "[web]\nfoo = 1\n").string());
    ASSERT_TRUE(named.is_error());
    EXPECT_EQ(named.error().message(), "config line 2: unknown service option `foo`");
    auto good = TanvoConfig::load_optional(write("g.ini", "[web]\naddr = :1\n").string());
    ASSERT_FALSE(good.is_error());
    EXPECT_EQ(good.value().service.addr, ":1");
}

// Exported settings live in the process environment, which outlasts a single test. The listed
// variables are therefore removed before and after each one, so that neither an inherited value
// nor an earlier test can decide a result.
class ConfigExport : public testing::Test {
protected:
    // The order here is also the order of the lines expected in DefaultsAreWrittenInDecimal. A
    // variable outside this list, such as TANVO_DATASOURCES, has to be cleaned up by the test that
    // uses it.
    static constexpr char const* VARIABLES[] = { "TANVO_TEMPLATE_CACHE", "TANVO_PARSE_CACHE",
        "TANVO_RUNTIME_POOL_SIZE", "TANVO_MAX_HEADER_BYTES", "TANVO_MAX_REQUEST_BODY", "TANVO_MAX_UPLOAD_BYTES",
        "TANVO_UPLOAD_SPOOL_BYTES", "TANVO_TRUST_PROXY", "TANVO_SESSION_STORE", "TANVO_FILE_ROOT_REQUIRED",
        "TANVO_SESSION_DIR", "TANVO_SESSION_SECRET", "TANVO_FILE_ROOT", "TANVO_MODULES_DISABLED" };

    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (auto name : VARIABLES)
            unsetenv(name);
    }
    static std::string env(char const* name) { return or_unset(environment_value(name)); }
};

TEST_F(ConfigExport, DefaultsAreWrittenInDecimal)
{
    // The value set beforehand must be overwritten with an empty one: the module list is written
    // even when nothing is disabled, unlike the optional settings, which are skipped.
    setenv("TANVO_MODULES_DISABLED", "xml", 1);
    ASSERT_FALSE(TanvoConfig {}.apply_interpreter_env().is_error());
    std::string written;
    for (auto name : VARIABLES)
        written += std::string(name) + "=" + env(name) + "\n";
    EXPECT_EQ(written,
        "TANVO_TEMPLATE_CACHE=1\n"
        "TANVO_PARSE_CACHE=1\n"
        "TANVO_RUNTIME_POOL_SIZE=8\n"
        "TANVO_MAX_HEADER_BYTES=65536\n"
        "TANVO_MAX_REQUEST_BODY=10485760\n"
        "TANVO_MAX_UPLOAD_BYTES=5242880\n"
        "TANVO_UPLOAD_SPOOL_BYTES=65536\n"
        "TANVO_TRUST_PROXY=0\n"
        "TANVO_SESSION_STORE=memory\n"
        "TANVO_FILE_ROOT_REQUIRED=0\n"
        "TANVO_SESSION_DIR=/var/lib/tanvo/sessions\n"
        "TANVO_SESSION_SECRET=(unset)\n"
        "TANVO_FILE_ROOT=(unset)\n"
        "TANVO_MODULES_DISABLED=\n");
}

TEST_F(ConfigExport, UnsetOptionalsLeaveInheritedValues)
{
    // These three belong to optional settings. Without a configured value the export leaves the
    // variable alone instead of removing or emptying it.
    setenv("TANVO_FILE_ROOT", "/inherited", 1);
    setenv("TANVO_SESSION_SECRET", "inherited-secret", 1);
    setenv("TANVO_SESSION_DIR", "/inherited/sessions", 1);
    // The session directory has a default, so it must be cleared explicitly to count as unset.
    auto config = read("session_dir =\n");
    ASSERT_FALSE(config.apply_interpreter_env().is_error());
    EXPECT_EQ(env("TANVO_FILE_ROOT"), "/inherited");
    EXPECT_EQ(env("TANVO_SESSION_SECRET"), "inherited-secret");
    EXPECT_EQ(env("TANVO_SESSION_DIR"), "/inherited/sessions");

    // Once configured, the same settings replace the inherited values.
    config = read("file_root = /srv/files\n[sessions]\nsecret = new-secret\n[modules]\nsystem = off\ndbal = off\n");
    ASSERT_FALSE(config.apply_interpreter_env().is_error());
    EXPECT_EQ(env("TANVO_FILE_ROOT"), "/srv/files");
    EXPECT_EQ(env("TANVO_SESSION_SECRET"), "new-secret");
    EXPECT_EQ(env("TANVO_MODULES_DISABLED"), "dbal,system");
}

TEST_F(ConfigExport, DatasourcesFileIsExportedAbsoluteWhenSet)
{
    // The fixture doesn't clear this variable, so the test removes it at both ends.
    unsetenv("TANVO_DATASOURCES");
    ASSERT_FALSE(read("").apply_interpreter_env().is_error());
    EXPECT_EQ(env("TANVO_DATASOURCES"), "(unset)");
    // The relative name is joined to the configured config_dir, so the exported path doesn't
    // depend on the working directory.
    auto config = read("[paths]\nconfig_dir = /etc/t\ndatasources = sources.ini\n");
    ASSERT_FALSE(config.apply_interpreter_env().is_error());
    EXPECT_EQ(env("TANVO_DATASOURCES"), "/etc/t/sources.ini");
    unsetenv("TANVO_DATASOURCES");
}

TEST_F(ConfigExport, NulCharacterFailsBeforeAnythingIsWritten)
{
    constexpr char text[] = "pool_size = 3\n[sessions]\nsecret = top\0secret\n";
    // The length is passed explicitly, less one for the final terminator. Built from the pointer
    // alone, the view would end at the NUL inside the secret.
    auto config = read(std::string_view(text, sizeof text - 1));
    // Three, one and six characters make ten, which shows that parsing kept the NUL and the export
    // is what refuses it.
    ASSERT_EQ(config.interpreter.session_secret->size(), 10u);
    auto result = config.apply_interpreter_env();
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(),
        "cannot export `TANVO_SESSION_SECRET`: the configured value contains a NUL character");
    // The message names the variable but must not reveal any of the secret.
    EXPECT_EQ(std::string(result.error().message()).find("top"), std::string::npos);
    // The pool size was configured and could have been exported, yet it is unset: values are
    // checked before the first write, so a failure leaves no half-applied environment.
    EXPECT_EQ(env("TANVO_RUNTIME_POOL_SIZE"), "(unset)");
}

}
}
