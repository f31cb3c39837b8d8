/*
 * Checks how names are turned into runtime modules, how a set of disabled modules is read and
 * written as text, and how the gates refuse work. The three lookups, for global, member and
 * configuration names, each match in their own way, so one word can give different results in
 * each. Sets built by hand, from a list or from the environment are compared through
 * disabled_env_value, and the gate tests pass such sets on and compare exact messages. Environment
 * variables belong to the whole process, so tests that set them unset them at the end.
 */
#include "modules.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tanvo {
namespace {

using M = RuntimeModule;

TEST(RuntimeModules, CanonicalNamesInModuleOrder)
{
    // Each name is followed by a space, the last one too, which is why the expected text ends in
    // one.
    std::string joined;
    for (auto module : ALL_RUNTIME_MODULES)
        joined += std::string(runtime_module::name(module)) + " ";
    EXPECT_EQ(joined, "regex dbal files system web sessions security json crypto sleep xml media pdf serialization ");
}

TEST(RuntimeModules, ModuleOfGlobalName)
{
    struct Case {
        std::string_view name;
        std::optional<M> module;
    };
    // Some words match as a leading part and others only as the whole name: "random_uuid" is known
    // but "random" is not, while "sleep" is known but "sleep_ms" is not. Where two modules could
    // fit, the start of the name decides in rows such as "image_pdf" (Media) and "pdf_image"
    // (Pdf).
    Case const cases[] = {
        { "RegExp_Find", M::Regex },        // letters are lower-cased first
        { "regex", M::Regex },
        { "string_ReplaceRegexp", M::Regex },
        { "findregexp", std::nullopt },     // a member name, not a global one
        { "DB_Thing", M::Dbal },
        { "db_file_list", M::Dbal },        // "db" comes before "file"
        { "inline", M::Dbal },
        { "records", M::Dbal },
        { "database", std::nullopt },
        { "filemaker_db", std::nullopt },
        { "file_read", M::Files },
        { "file", M::Files },
        { "path", std::nullopt },
        { "path_json", M::Files },
        { "pathisdirectory", M::Files },
        { "dir", M::Files },
        { "directory_list", M::Files },
        { "sys_process", M::System },
        { "OS_Process", M::System },
        { "sys_processes", std::nullopt },
        { "web_request_x", M::Web },
        { "curlopt_url", M::Web },
        { "net_udp_packet", M::Web },
        { "client_user_agent", M::Web },
        { "uploadfiles", M::Web },
        { "param", M::Web },
        { "params_x", std::nullopt },
        { "session_auth", M::Sessions },    // "session" comes before "auth"
        { "memory_session_driver", M::Sessions },
        { "auth_check", M::Security },
        { "admin", M::Security },
        { "json_digest", M::Json },         // "json" comes before the crypto words
        { "digest_md5", M::Crypto },
        { "encrypt_blowfish", M::Crypto },
        { "SHA256", M::Crypto },
        { "random_uuid", M::Crypto },
        { "random", std::nullopt },
        { "sleep", M::Sleep },
        { "sleep_ms", std::nullopt },
        { "xmlstream", M::Xml },
        { "image_pdf", M::Media },
        { "pdf_image", M::Pdf },
        { "uncompress", M::Serialization },
        { "serialization_write", M::Serialization },
        { "", std::nullopt },
        { "upper", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runtime_module::for_global_name(c.name), c.module) << c.name;
}

TEST(RuntimeModules, LongNamesMatchOnlyByPrefix)
{
    // Longer than the lower-casing buffer: prefixes still decide, exact names never match.
    EXPECT_EQ(runtime_module::for_global_name("File_With_A_Rather_Long_Name_That_Goes_On"), M::Files);
    // The table above accepts string_replaceregexp, which has 20 characters. Written twice with an
    // underscore it has 41, and a match on just the part that fits the buffer would wrongly accept
    // it.
    EXPECT_EQ(runtime_module::for_global_name("string_replaceregexp_string_replaceregexp"), std::nullopt);
    EXPECT_EQ(runtime_module::for_global_name("memory_session_driver_but_much_longer"), std::nullopt);
}

TEST(RuntimeModules, ModuleOfMemberName)
{
    struct Case {
        std::string_view name;
        std::optional<M> module;
    };
    // The global and member lookups must stay apart: "regex" is a known global name but no member
    // name, and "splitregexp" shows the ending that members are matched on.
    Case const cases[] = {
        { "digest", M::Crypto },
        { "Digest", std::nullopt },         // members match exactly
        { "encode_base64", M::Crypto },
        { "matches_regexp", M::Regex },
        { "splitregexp", M::Regex },
        { "regex", std::nullopt },
        { "md5", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runtime_module::for_member_name(c.name), c.module) << c.name;
}

TEST(RuntimeModules, ModuleOfConfigName)
{
    struct Case {
        std::string_view name;
        std::optional<M> module;
    };
    // Case is folded, outer white space is trimmed, and inner spaces and hyphens count as
    // underscores, so "ICU Regex" and "icu-regex" are the same name. What remains has to match as
    // a whole: "compression" is known, "compressions" is not.
    Case const cases[] = {
        { "  MySQL  ", M::Dbal },
        { "  My-SQL ", std::nullopt },      // becomes my_sql
        { "db", std::nullopt },
        { "ICU Regex", M::Regex },
        { "icu-regex", M::Regex },
        { "\xC2\xA0shell\t", M::System },   // Unicode white space is trimmed
        { "Timing", M::Sleep },
        { "uuid", M::Crypto },
        { "policies", M::Security },
        { "cgi", M::Web },
        { "xslt", M::Xml },
        { "images", M::Media },
        { "pdf", M::Pdf },
        { "compression", M::Serialization },
        { "compressions", std::nullopt },
        { "sessions", M::Sessions },
        { "json", M::Json },
        { "filesystem", M::Files },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runtime_module::from_config_name(c.name), c.module) << c.name;
    // The canonical names have to read back as the same module, because disabled_env_value writes
    // them and from_list must understand them.
    for (auto module : ALL_RUNTIME_MODULES)
        EXPECT_EQ(runtime_module::from_config_name(runtime_module::name(module)), module);
}

TEST(RuntimeModuleSet, EnvValueFollowsModuleOrder)
{
    // The set holds the disabled modules, so a new one is empty and everything is enabled.
    RuntimeModuleSet set;
    EXPECT_EQ(set.disabled_env_value(), "");
    // System is disabled before Dbal, yet the text starts with dbal: the module order counts, not
    // the order of the calls.
    set.set_enabled(M::System, false);
    set.set_enabled(M::Dbal, false);
    EXPECT_EQ(set.disabled_env_value(), "dbal,system");
    set.set_enabled(M::System, true);
    EXPECT_EQ(set.disabled_env_value(), "dbal");
}

TEST(RuntimeModuleSet, AllDisabledThenOneEnabled)
{
    RuntimeModuleSet set;
    set.set_all_enabled(false);
    // 14 is the number of names in the first test, so a new module changes this count and the one
    // below.
    EXPECT_EQ(set.size(), 14u);
    set.set_enabled(M::Json, true);
    EXPECT_EQ(set.size(), 13u);
    // Enabling a module takes it out of the set, so contains answers whether a module is disabled.
    EXPECT_FALSE(set.contains(M::Json));
    EXPECT_TRUE(set.contains(M::Serialization));
    set.set_all_enabled(true);
    EXPECT_TRUE(set.empty());
}

TEST(RuntimeModuleSet, FromList)
{
    struct Case {
        std::string_view list;
        std::string_view disabled;
    };
    // Commas, semicolons and white space all separate names. In the first row "Sys" is read as
    // system and the unknown "foo" is dropped without an error; in the last, "my-sql" becomes
    // my_sql and is dropped the same way.
    Case const cases[] = {
        { "dbal, Sys;foo", "dbal,system" },
        { "", "" },
        { " ,; \t\r\n", "" },
        { "pdf\nxml\tjson", "json,xml,pdf" },
        { "my-sql,regexp", "regex" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(RuntimeModuleSet::from_list(c.list).disabled_env_value(), c.disabled) << c.list;
}

TEST(RuntimeModuleSet, FromEnv)
{
    setenv("TANVO_MODULES_DISABLED", "dbal, Sys;foo", 1);
    EXPECT_EQ(RuntimeModuleSet::from_env().disabled_env_value(), "dbal,system");
    // The byte FF cannot occur in UTF-8. The whole value is then ignored, so even the readable
    // "dbal" disables nothing.
    setenv("TANVO_MODULES_DISABLED", "dbal,\xFF", 1);   // not valid text
    EXPECT_TRUE(RuntimeModuleSet::from_env().empty());
    unsetenv("TANVO_MODULES_DISABLED");
    EXPECT_TRUE(RuntimeModuleSet::from_env().empty());
}

TEST(ModuleGate, RefusesDisabledModule)
{
    RuntimeModuleSet disabled;
    disabled.set_enabled(M::Sleep, false);
    auto refused = ensure_module_enabled(disabled, M::Sleep, "sleep");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "runtime module `sleep` is disabled; `sleep` is unavailable");
    // A refusal carries a message alone: no code, no type and no position.
    EXPECT_FALSE(refused.error().code());
    EXPECT_FALSE(refused.error().error_type());
    EXPECT_FALSE(refused.error().has_position());
    EXPECT_FALSE(ensure_module_enabled(disabled, M::Json, "json_serialize").is_error());
    // module_gate_error takes no set and checks nothing; it just builds the text for the module
    // and the name it is given.
    EXPECT_EQ(module_gate_error(M::Serialization, "compress").message(),
        "runtime module `serialization` is disabled; `compress` is unavailable");
}

TEST(ModuleGate, ProcessPermission)
{
    constexpr std::string_view service_denied
        = "service mode denies `sys_process`; process APIs are unavailable from service-acquired runtimes";
    struct Case {
        char const* allow;   // nullptr: unset
        bool allowed;
    };
    // The accepted spellings are compared exactly. "yes" and "YES" pass but "Yes" does not, and "
    // 1" fails because nothing is trimmed, unlike configuration names.
    Case const cases[] = {
        { nullptr, false }, { "", false }, { "1", true }, { "on", true }, { "ON", true }, { "yes", true },
        { "YES", true }, { "true", true }, { "TRUE", true }, { "Yes", false }, { "True", false }, { " 1", false },
        { "enabled", false }, { "0", false },
    };
    // With nothing disabled the System module check passes, so the results below depend on the
    // variable and the service flag alone.
    RuntimeModuleSet none;
    for (auto const& c : cases) {
        if (c.allow)
            setenv("TANVO_ALLOW_SERVICE_SYS_PROCESS", c.allow, 1);
        else
            unsetenv("TANVO_ALLOW_SERVICE_SYS_PROCESS");
        auto label = c.allow ? c.allow : "(unset)";
        EXPECT_EQ(service_sys_process_allowed(), c.allowed) << label;
        auto service = ensure_sys_process_available(none, true, "sys_process");
        EXPECT_EQ(service.is_error(), !c.allowed) << label;
        if (service.is_error()) {
            EXPECT_EQ(service.error().message(), service_denied);
        }
        // A command-line state starts processes whatever the variable says.
        EXPECT_FALSE(ensure_sys_process_available(none, false, "sys_process").is_error()) << label;
    }
    unsetenv("TANVO_ALLOW_SERVICE_SYS_PROCESS");
}

TEST(ModuleGate, DisabledSystemWinsOverPermission)
{
    // The permission is granted here, so the refusal can come from the disabled module alone, for
    // service and command-line states alike.
    setenv("TANVO_ALLOW_SERVICE_SYS_PROCESS", "1", 1);
    RuntimeModuleSet disabled;
    disabled.set_enabled(M::System, false);
    for (bool service : { false, true }) {
        auto refused = ensure_sys_process_available(disabled, service, "wait");
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().message(), "runtime module `system` is disabled; `wait` is unavailable");
    }
    unsetenv("TANVO_ALLOW_SERVICE_SYS_PROCESS");
}

}
}
