// The servers' settings readers over the process environment.
#include "service/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using tanvo::service::env_bool;
using tanvo::service::env_list;
using tanvo::service::env_usize;
using tanvo::service::read_service_settings;
using tanvo::service::read_upload_settings;

namespace {

// The names that the fixture saves and clears around a test. A setting that a test here sets needs
// its name in this list, or the value stays in the process for later tests; TMPDIR is included
// because the upload settings take their system temp folder from it.
constexpr char const* VARIABLES[] = { "TANVO_MAX_HEADER_BYTES", "TANVO_MAX_REQUEST_BODY", "TANVO_TRUST_PROXY", "TANVO_TRUSTED_PROXIES",
    "TANVO_MAX_UPLOAD_BYTES", "TANVO_UPLOAD_SPOOL_BYTES", "TANVO_MAX_UPLOAD_FILES", "TANVO_UPLOAD_ALLOWED_EXTENSIONS",
    "TANVO_UPLOAD_ALLOWED_TYPES", "TANVO_UPLOAD_DESTDIR", "TANVO_UPLOAD_DEST_ROOT", "TANVO_UPLOAD_DEST_REQUIRED",
    "TANVO_UPLOAD_KEEP_TEMP", "TANVO_UPLOAD_TMPDIR", "TANVO_UPLOAD_TMP_ROOT", "TANVO_RUNTIME_POOL_SIZE", "TMPDIR" };

// Each test starts from an environment without these variables and puts back what it found.
class ServiceSettings : public testing::Test {
protected:
    // Saves before it clears, so that the defaults checked by the tests don't depend on the shell
    // that started them.
    void SetUp() override
    {
        for (auto name : VARIABLES) {
            char const* value = std::getenv(name);
            // The value is copied into a string because the pointer from getenv may not outlive
            // the unsetenv that follows. An unset variable is kept as nullopt, apart from one set
            // to an empty value.
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    // Runs after a failed assertion too, so a test that stops early still leaves the environment
    // as it was.
    void TearDown() override
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    // The names point at the string literals in VARIABLES, which live as long as the program; the
    // values are owned copies.
    std::vector<std::pair<char const*, std::optional<std::string>>> m_saved;
};

}

TEST_F(ServiceSettings, Counts)
{
    struct Case {
        char const* value;  // nullptr: unset
        uint64_t read;
    };
    // A count is decimal digits with an optional plus sign. Blanks, a suffix, a minus sign, hex or
    // a bare sign give the default 65536, while "0" is a real value. The largest 64-bit number is
    // still read and the next one up falls back instead of wrapping to 0.
    constexpr Case cases[] = {
        { "+7", 7 },
        { " 7", 65536 },
        { "7 ", 65536 },
        { "7k", 65536 },
        { "0", 0 },
        { "", 65536 },
        { "+", 65536 },
        { "-1", 65536 },
        { "0x10", 65536 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", 65536 },
        { "\xFF", 65536 },
        { nullptr, 65536 },
    };
    for (auto const& c : cases) {
        if (c.value)
            setenv("TANVO_MAX_HEADER_BYTES", c.value, 1);
        else
            unsetenv("TANVO_MAX_HEADER_BYTES");
        EXPECT_EQ(env_usize("TANVO_MAX_HEADER_BYTES", 65536), c.read) << (c.value ? c.value : "(unset)");
        // The record must agree with the single reader on the fallback rows too, which holds
        // because its own default is 65536 as well.
        EXPECT_EQ(read_service_settings().max_header_bytes, c.read) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(ServiceSettings, Switches)
{
    struct Case {
        char const* value;
        bool with_default_on;
        bool with_default_off;
    };
    // Reading with both defaults shows whether a word was recognised. "OFF" gives false twice,
    // whereas "disabled" gives true then false, so it merely returned the default. Case is ignored
    // but blanks are not trimmed.
    constexpr Case cases[] = {
        { "OFF", false, false },
        { "NO", false, false },
        { "False", false, false },
        { "0", false, false },
        { "On", true, true },
        { "YES", true, true },
        { "true", true, true },
        { "1", true, true },
        { "disabled", true, false },
        { "enable", true, false },
        { " off", true, false },
        { "off ", true, false },
        { "", true, false },
        { "\xFF", true, false },
    };
    for (auto const& c : cases) {
        setenv("TANVO_TRUST_PROXY", c.value, 1);
        EXPECT_EQ(env_bool("TANVO_TRUST_PROXY", true), c.with_default_on) << c.value;
        EXPECT_EQ(env_bool("TANVO_TRUST_PROXY", false), c.with_default_off) << c.value;
        // Uses the default-off column, because an unreadable switch must leave the proxy
        // untrusted.
        EXPECT_EQ(read_service_settings().trust_proxy, c.with_default_off) << c.value;
    }
}

TEST_F(ServiceSettings, Lists)
{
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        char const* value;
        List read;
    };
    // Items are trimmed and empty ones dropped, with case and leading dot kept: " .PNG , jpg,,"
    // gives ".PNG" and "jpg". A list with no items left reads as nullopt, not as an empty list,
    // and one item with a bad byte discards the whole list.
    Case const cases[] = {
        { " .PNG , jpg,,", List({ ".PNG", "jpg" }) },
        { "image/png", List({ "image/png" }) },
        { " , ,, ", std::nullopt },
        { "", std::nullopt },
        { "a,\xFF", std::nullopt },
        { nullptr, std::nullopt },
    };
    for (auto const& c : cases) {
        if (c.value)
            setenv("TANVO_UPLOAD_ALLOWED_EXTENSIONS", c.value, 1);
        else
            unsetenv("TANVO_UPLOAD_ALLOWED_EXTENSIONS");
        EXPECT_EQ(env_list("TANVO_UPLOAD_ALLOWED_EXTENSIONS"), c.read) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(read_upload_settings().allowed_extensions, c.read) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(ServiceSettings, OneRecordFromTheEnvironment)
{
    // Has to be read before the setenv calls below, while SetUp's cleared environment is still in
    // place.
    auto defaults = read_service_settings();
    EXPECT_EQ(defaults.max_header_bytes, 65536u);
    EXPECT_EQ(defaults.max_request_body, 10485760u);
    EXPECT_EQ(defaults.runtime_pool_size, 8u);
    EXPECT_FALSE(defaults.trust_proxy);
    EXPECT_EQ(defaults.trusted_proxies, (std::vector<std::string> { "127.0.0.1", "::1" }));
    auto const& uploads = defaults.uploads;
    EXPECT_EQ(uploads.max_bytes, 5242880u);
    EXPECT_EQ(uploads.spool_bytes, 65536u);
    EXPECT_EQ(uploads.max_files, 64u);
    // The upload record has a header limit of its own, but it comes from the same variable as the
    // service's; setting that to 100 below changes both.
    EXPECT_EQ(uploads.max_header_bytes, 65536u);
    // Each of these is an optional, so the check is that none holds a value, not that a held value
    // is empty.
    EXPECT_FALSE(uploads.allowed_extensions || uploads.allowed_types || uploads.destination
        || uploads.destination_root || uploads.temp_folder || uploads.temp_root);
    EXPECT_EQ(uploads.system_temp, "/tmp");
    EXPECT_FALSE(uploads.destination_required || uploads.keep_temp);

    setenv("TANVO_MAX_HEADER_BYTES", "100", 1);
    setenv("TANVO_MAX_REQUEST_BODY", "200", 1);
    setenv("TANVO_RUNTIME_POOL_SIZE", "2", 1);
    setenv("TANVO_TRUST_PROXY", "yes", 1);
    setenv("TANVO_TRUSTED_PROXIES", " 10.0.0.0/8 , fd00::1", 1);
    setenv("TANVO_MAX_UPLOAD_BYTES", "300", 1);
    // Zero must arrive as 0 and not be taken for "not set", which would give 65536.
    setenv("TANVO_UPLOAD_SPOOL_BYTES", "0", 1);
    setenv("TANVO_MAX_UPLOAD_FILES", "3", 1);
    setenv("TANVO_UPLOAD_ALLOWED_TYPES", "image/png, text/plain", 1);
    setenv("TANVO_UPLOAD_DESTDIR", "up", 1);
    setenv("TANVO_UPLOAD_DEST_ROOT", "/srv/files", 1);
    // An empty folder setting counts as unset, so temp_folder is expected to be nullopt.
    setenv("TANVO_UPLOAD_TMPDIR", "", 1);
    // Paths keep their blanks, unlike the items of a list.
    setenv("TANVO_UPLOAD_TMP_ROOT", " /spaced ", 1);
    setenv("TANVO_UPLOAD_DEST_REQUIRED", "yes", 1);
    setenv("TANVO_UPLOAD_KEEP_TEMP", "on", 1);
    setenv("TMPDIR", "/var/tmp", 1);
    auto set = read_service_settings();
    EXPECT_EQ(set.max_header_bytes, 100u);
    EXPECT_EQ(set.max_request_body, 200u);
    EXPECT_EQ(set.runtime_pool_size, 2u);
    EXPECT_TRUE(set.trust_proxy);
    EXPECT_EQ(set.trusted_proxies, (std::vector<std::string> { "10.0.0.0/8", "fd00::1" }));
    EXPECT_EQ(set.uploads.max_bytes, 300u);
    EXPECT_EQ(set.uploads.spool_bytes, 0u);
    EXPECT_EQ(set.uploads.max_files, 3u);
    EXPECT_EQ(set.uploads.max_header_bytes, 100u);
    EXPECT_EQ(set.uploads.allowed_types, (std::vector<std::string> { "image/png", "text/plain" }));
    EXPECT_EQ(set.uploads.destination, "up");
    EXPECT_EQ(set.uploads.destination_root, "/srv/files");
    EXPECT_EQ(set.uploads.temp_folder, std::nullopt);
    EXPECT_EQ(set.uploads.temp_root, " /spaced ");
    EXPECT_EQ(set.uploads.system_temp, "/var/tmp");
    EXPECT_TRUE(set.uploads.destination_required);
    EXPECT_TRUE(set.uploads.keep_temp);
}

TEST_F(ServiceSettings, ReadInOnePassAsEachNameAlone)
{
    // Names that begin another's, and values that hold `=`, read as getenv reads them.
    setenv("TANVO_UPLOAD_DEST", "/not/this", 1);
    // The value starts after the first `=` of the environment entry; splitting at the last one
    // would give "b".
    setenv("TANVO_UPLOAD_DESTDIR", "/a=b", 1);
    setenv("TMPDIRX", "/not/this/either", 1);
    setenv("TMPDI", "/nor/this", 1);
    // The value is "=5", which is no number, so the default is expected. A reader that skipped the
    // extra sign would return 5.
    setenv("TANVO_MAX_UPLOAD_BYTES", "=5", 1);
    auto set = read_service_settings();
    EXPECT_EQ(set.uploads.destination, "/a=b");
    // TANVO_UPLOAD_DEST also begins this setting's name, and its value must not turn up here.
    EXPECT_EQ(set.uploads.destination_root, std::nullopt);
    EXPECT_EQ(set.uploads.system_temp, "/tmp");
    EXPECT_EQ(set.uploads.max_bytes, 5242880u);
    setenv("TMPDIR", "/var/tmp", 1);
    // A second read sees the change, so a reader may not keep values from an earlier call.
    EXPECT_EQ(read_upload_settings().system_temp, "/var/tmp");
    EXPECT_EQ(read_upload_settings().destination, "/a=b");
    // These three names are not in VARIABLES, so TearDown would leave them set.
    unsetenv("TANVO_UPLOAD_DEST");
    unsetenv("TMPDIRX");
    unsetenv("TMPDI");
}
