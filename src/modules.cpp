// The runtime modules: their names, which built-in names they hold, and the gate.
#include "modules.h"
#include "value.h"

#include "config.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

namespace tanvo {

namespace {

// Maps names to runtime modules and turns a set of disabled modules into errors. Configuration
// words go through an alias table, and each one recognised sets its module's bit in a
// RuntimeModuleSet. Names of global built-ins go through ordered prefix and word rules, and member
// names through two sorted tables. The gate functions take that set, the module a call needs and
// the name called, and return success or an error for the caller to pass on. No state is kept here
// between calls: the caller holds the set and hands it in.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A name lower-cased into a fixed buffer, so the lookups allocate nothing. Only the first
// CAPACITY bytes are kept: that covers every prefix and every exact name of the tables.
class LoweredName {
public:
    // The longest word in the tables, `memory_session_driver`, has 21 bytes. A longer table word
    // or prefix must still fit, or it can never match.
    static constexpr size_t CAPACITY = 32;

    explicit LoweredName(std::string_view name)
        : m_full_size(name.size())
    {
        m_size = std::min(name.size(), CAPACITY);
        for (size_t i = 0; i < m_size; ++i)
            m_buffer[i] = ascii_lower(name[i]);
    }

    bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
    bool starts_with_any(std::initializer_list<std::string_view> prefixes) const
    {
        return std::ranges::any_of(prefixes, [&](auto prefix) { return starts_with(prefix); });
    }
    template<size_t N>
    bool is_one_of(std::array<std::string_view, N> const& sorted_words) const
    {
        // The uncut length is tested because a longer name, cut to 32 bytes, could otherwise equal
        // a table word of exactly that length. The binary search relies on the words being in
        // ascending order.
        return m_full_size <= CAPACITY && std::ranges::binary_search(sorted_words, view());
    }

private:
    std::string_view view() const { return { m_buffer.data(), m_size }; }

    std::array<char, CAPACITY> m_buffer {};
    size_t m_size = 0;
    size_t m_full_size = 0;
};

// Does not sort: it only builds the array, and the words must be written in order.
template<typename... Words>
constexpr auto sorted_words(Words... words)
{
    return std::array<std::string_view, sizeof...(Words)> { std::string_view(words)... };
}

constexpr auto REGEX_GLOBALS = sorted_words("findpattern", "replacepattern", "string_findregexp",
    "string_replaceregexp", "string_splitregexp", "stringfindregexp", "stringreplaceregexp", "stringsplitregexp");

constexpr auto DBAL_GLOBALS = sorted_words("database_inline", "databaseinline", "record", "records");

// `pathname` and its like are listed whole because the prefix rule asks for `path_`; other names
// that merely begin with `path` are not claimed.
constexpr auto FILES_GLOBALS = sorted_words("dir", "pathbasename", "pathclean", "pathdirname", "pathexists",
    "pathextension", "pathisdir", "pathisdirectory", "pathisfile", "pathmtime", "pathname", "pathnormalize",
    "pathparent", "pathsize");

constexpr auto SYSTEM_GLOBALS = sorted_words("os_process", "osprocess", "sys_process", "sysprocess");

// Besides request data, the Web module takes in the ldap, curl and net_ words, so
// for_global_name() answers Web for `net_tcp` too.
constexpr auto WEB_GLOBALS = sorted_words("action_param", "action_params", "actionparam", "actionparams",
    "cgi_var", "cgi_vars", "cgivar", "cgivars", "client_getparams", "client_ip", "client_params",
    "client_postparams", "client_type", "client_user_agent", "clientgetparams", "clientip", "clientparams",
    "clientpostparams", "clienttype", "clientuseragent", "cookie", "curl", "form_param", "formparam", "get_param",
    "getparam", "header", "include_url", "includeurl", "ldap", "ldap_scope_base", "ldap_scope_onelevel",
    "ldap_scope_subtree", "ldapscopebase", "ldapscopeonelevel", "ldapscopesubtree", "net_tcp", "net_tcp_ssl",
    "net_udp", "net_udp_packet", "nettcp", "nettcpssl", "netudp", "netudppacket", "param", "params", "post_param",
    "post_params", "postparam", "postparams", "redirect", "remote_addr", "remoteaddr", "server_var", "servervar",
    "upload_file", "upload_files", "uploadfile", "uploadfiles");

constexpr auto SESSIONS_GLOBALS = sorted_words("memory_session_driver", "memorysessiondriver");

constexpr auto CRYPTO_GLOBALS = sorted_words("md5", "random_bytes", "random_hex", "random_uuid", "randombytes",
    "randomhex", "randomuuid", "sha1", "sha224", "sha256", "sha384", "sha512", "uuid", "uuid_v4", "uuidv4");

constexpr auto SLEEP_GLOBALS = sorted_words("sleep", "sleep_milliseconds", "sleepmilliseconds");

constexpr auto SERIALIZATION_GLOBALS = sorted_words("compress", "decompress", "uncompress");

// `findregexp`, `matches_regexp`, `replaceregexp` and `splitregexp` count only as members; as
// globals they fit no rule.
constexpr auto REGEX_MEMBERS = sorted_words("findpattern", "findregexp", "matches_regexp", "matchesregexp",
    "replacepattern", "replaceregexp", "splitregexp", "string_findregexp", "string_replaceregexp",
    "string_splitregexp", "stringfindregexp", "stringreplaceregexp", "stringsplitregexp");

constexpr auto CRYPTO_MEMBERS = sorted_words("decode_base64", "decode_hex", "decodebase64", "decodehex", "digest",
    "encode_base64", "encode_hex", "encodebase64", "encodehex");

// A word out of place would make the binary search miss names without a sign, so it stops the
// build instead. Order is by byte value, where `_` comes before the lower-case letters:
// `client_user_agent` stands before `clientgetparams`.
static_assert(std::ranges::is_sorted(REGEX_GLOBALS) && std::ranges::is_sorted(DBAL_GLOBALS)
    && std::ranges::is_sorted(FILES_GLOBALS) && std::ranges::is_sorted(SYSTEM_GLOBALS)
    && std::ranges::is_sorted(WEB_GLOBALS) && std::ranges::is_sorted(SESSIONS_GLOBALS)
    && std::ranges::is_sorted(CRYPTO_GLOBALS) && std::ranges::is_sorted(SLEEP_GLOBALS)
    && std::ranges::is_sorted(SERIALIZATION_GLOBALS) && std::ranges::is_sorted(REGEX_MEMBERS)
    && std::ranges::is_sorted(CRYPTO_MEMBERS));
// Adding or removing a web word means changing this count as well.
static_assert(WEB_GLOBALS.size() == 59);

// The name must be written in its normalised form, lower case with underscores, or
// from_config_name() can never match it.
struct ConfigName {
    std::string_view name;
    RuntimeModule module;
};

constexpr ConfigName CONFIG_NAMES[] = {
    { "regex", RuntimeModule::Regex }, { "regexp", RuntimeModule::Regex }, { "icu", RuntimeModule::Regex },
    { "icu_regex", RuntimeModule::Regex },
    { "dbal", RuntimeModule::Dbal }, { "database", RuntimeModule::Dbal }, { "databases", RuntimeModule::Dbal },
    { "mysql", RuntimeModule::Dbal }, { "sql", RuntimeModule::Dbal }, { "inline", RuntimeModule::Dbal },
    { "files", RuntimeModule::Files }, { "file", RuntimeModule::Files }, { "filesystem", RuntimeModule::Files },
    { "path", RuntimeModule::Files }, { "paths", RuntimeModule::Files },
    { "system", RuntimeModule::System }, { "sys", RuntimeModule::System }, { "process", RuntimeModule::System },
    { "processes", RuntimeModule::System }, { "exec", RuntimeModule::System }, { "shell", RuntimeModule::System },
    { "web", RuntimeModule::Web }, { "http", RuntimeModule::Web }, { "request", RuntimeModule::Web },
    { "response", RuntimeModule::Web }, { "cgi", RuntimeModule::Web },
    { "sessions", RuntimeModule::Sessions }, { "session", RuntimeModule::Sessions },
    { "security", RuntimeModule::Security }, { "auth", RuntimeModule::Security },
    { "admin", RuntimeModule::Security }, { "policy", RuntimeModule::Security },
    { "policies", RuntimeModule::Security },
    { "json", RuntimeModule::Json },
    { "crypto", RuntimeModule::Crypto }, { "digest", RuntimeModule::Crypto }, { "random", RuntimeModule::Crypto },
    { "uuid", RuntimeModule::Crypto },
    { "sleep", RuntimeModule::Sleep }, { "timing", RuntimeModule::Sleep },
    { "xml", RuntimeModule::Xml }, { "dom", RuntimeModule::Xml }, { "xpath", RuntimeModule::Xml },
    { "xslt", RuntimeModule::Xml },
    { "media", RuntimeModule::Media }, { "image", RuntimeModule::Media }, { "images", RuntimeModule::Media },
    { "pdf", RuntimeModule::Pdf },
    { "serialization", RuntimeModule::Serialization }, { "serialize", RuntimeModule::Serialization },
    { "compress", RuntimeModule::Serialization }, { "compression", RuntimeModule::Serialization },
};

// Worked out at compile time as the size of the buffer in from_config_name(), so a longer alias
// enlarges it by itself. At present `serialization` sets it to 13.
constexpr size_t longest_config_name()
{
    size_t longest = 0;
    for (auto const& entry : CONFIG_NAMES)
        longest = std::max(longest, entry.name.size());
    return longest;
}

// A blank splits words here, although from_config_name() would read it as an underscore. In a
// list, `icu regex` is therefore two words, and `icu-regex` is one.
constexpr bool is_list_separator(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

}

namespace runtime_module {

std::string_view name(RuntimeModule module)
{
    // The cases come from the same macro list as the enum, so a module added there gets its name
    // here too.
    switch (module) {
#define M(module, name)         \
    case RuntimeModule::module: \
        return name;
        TANVO_ENUMERATE_RUNTIME_MODULES(M)
#undef M
    }
    return "";
}

std::optional<RuntimeModule> from_config_name(std::string_view text)
{
    // Trimming comes first, or the outer blanks would turn into underscores and spoil the match.
    text = trim_white_space(text);
    std::array<char, longest_config_name()> normalised {};
    // A text longer than every alias cannot match, and turning it away here keeps the copy below
    // within the buffer.
    if (text.size() > normalised.size())
        return {};
    // `ICU-Regex` becomes `icu_regex`, which the table gives to Regex.
    for (size_t i = 0; i < text.size(); ++i)
        normalised[i] = text[i] == ' ' || text[i] == '-' ? '_' : ascii_lower(text[i]);
    std::string_view key(normalised.data(), text.size());
    for (auto const& entry : CONFIG_NAMES) {
        if (entry.name == key)
            return entry.module;
    }
    return {};
}

std::optional<RuntimeModule> for_global_name(std::string_view text)
{
    LoweredName name(text);
    // The order decides names that fit two rules: "db" before "file", "session" before "auth",
    // "json" before the crypto words, "image" before "pdf".
    if (name.starts_with("regex") || name.is_one_of(REGEX_GLOBALS))
        return RuntimeModule::Regex;
    // `record` and `records` are whole words, not prefixes, so `recordset` is not claimed.
    if (name.is_one_of(DBAL_GLOBALS) || name.starts_with_any({ "inline", "db" }))
        return RuntimeModule::Dbal;
    // Names that begin with `filemaker` are kept out of the `file` prefix; they fit no later rule
    // and end with no module.
    if ((name.starts_with("file") && !name.starts_with("filemaker")) || name.starts_with_any({ "directory", "path_" })
        || name.is_one_of(FILES_GLOBALS))
        return RuntimeModule::Files;
    if (name.is_one_of(SYSTEM_GLOBALS))
        return RuntimeModule::System;
    // `curl` matches only as a whole word, while the option names share the prefix `curlopt_`.
    if (name.starts_with_any({ "request", "response", "webrequest", "web_request", "curlopt_" })
        || name.is_one_of(WEB_GLOBALS))
        return RuntimeModule::Web;
    // The driver names are listed because they begin with `memory`, which the prefix rule would
    // not catch.
    if (name.starts_with("session") || name.is_one_of(SESSIONS_GLOBALS))
        return RuntimeModule::Sessions;
    if (name.starts_with_any({ "auth", "security", "admin" }))
        return RuntimeModule::Security;
    if (name.starts_with("json"))
        return RuntimeModule::Json;
    if (name.starts_with_any({ "digest", "cipher", "encrypt" }) || name.is_one_of(CRYPTO_GLOBALS))
        return RuntimeModule::Crypto;
    if (name.is_one_of(SLEEP_GLOBALS))
        return RuntimeModule::Sleep;
    if (name.starts_with("xml"))
        return RuntimeModule::Xml;
    if (name.starts_with("image"))
        return RuntimeModule::Media;
    if (name.starts_with("pdf"))
        return RuntimeModule::Pdf;
    if (name.is_one_of(SERIALIZATION_GLOBALS) || name.starts_with("serialization"))
        return RuntimeModule::Serialization;
    // An empty result means that no rule claims the name, so no module switch applies to it.
    return {};
}

std::optional<RuntimeModule> for_member_name(std::string_view name)
{
    // Nothing is lower-cased here, and a name with a capital letter finds no entry. No word is in
    // both tables, so the order of the two searches does not matter.
    if (std::ranges::binary_search(REGEX_MEMBERS, name))
        return RuntimeModule::Regex;
    if (std::ranges::binary_search(CRYPTO_MEMBERS, name))
        return RuntimeModule::Crypto;
    return {};
}

}

// ==== The disabled set ====

RuntimeModuleSet RuntimeModuleSet::from_env()
{
    // An unset variable, or a value that is not valid UTF-8, gives the empty set, and so every
    // module stays on.
    auto value = environment_value("TANVO_MODULES_DISABLED");
    if (!value || !is_valid_utf8(*value))
        return {};
    return from_list(*value);
}

RuntimeModuleSet RuntimeModuleSet::from_list(std::string_view list)
{
    RuntimeModuleSet set;
    size_t position = 0;
    while (position < list.size()) {
        // Two separators in a row give an empty word, which matches no alias. `web, PDF` is read
        // as `web`, an empty word and `PDF`, and sets bits 4 and 12.
        size_t end = position;
        while (end < list.size() && !is_list_separator(list[end]))
            ++end;
        // Membership means disabled, so switching a module off is what adds it to the set. Naming
        // a module twice, or by two aliases, changes nothing more.
        if (auto module = runtime_module::from_config_name(list.substr(position, end - position)))
            set.set_enabled(*module, false);
        // Steps over the separator; after the last word this passes the end of the list and stops
        // the loop.
        position = end + 1;
    }
    return set;
}

std::string RuntimeModuleSet::disabled_env_value() const
{
    std::string value;
    // Walking the module list, not the input, fixes the order: a set read from `pdf,web` is
    // written as `web,pdf`. Each canonical name is also in the alias table, so from_list() reads
    // the result back as the same set.
    for (auto module : ALL_RUNTIME_MODULES) {
        if (!contains(module))
            continue;
        if (!value.empty())
            value += ',';
        value += runtime_module::name(module);
    }
    return value;
}

// ==== The gate ====

TanvoError module_gate_error(RuntimeModule module, std::string_view called_name)
{
    return TanvoError(
        fmt::format("runtime module `{}` is disabled; `{}` is unavailable", runtime_module::name(module), called_name));
}

Result<void> ensure_module_enabled(RuntimeModuleSet const& disabled, RuntimeModule module, std::string_view called_name)
{
    // The called name plays no part in the decision; it only goes into the message.
    if (disabled.contains(module))
        return module_gate_error(module, called_name);
    return {};
}

bool service_sys_process_allowed()
{
    auto value = environment_value("TANVO_ALLOW_SERVICE_SYS_PROCESS");
    if (!value)
        return false;
    // Compared exactly, with no trimming or case folding: `true` and `TRUE` count, but `True` does
    // not, and neither does any other value.
    constexpr std::string_view allowed[] = { "1", "on", "ON", "yes", "YES", "true", "TRUE" };
    return std::ranges::find(allowed, *value) != std::end(allowed);
}

Result<void> ensure_sys_process_available(RuntimeModuleSet const& disabled, bool is_service_state,
    std::string_view called_name)
{
    // The module check comes first, so where both rules refuse, the caller gets the message about
    // the disabled module. The environment's permission therefore cannot bring back a disabled
    // system module.
    TRY(ensure_module_enabled(disabled, RuntimeModule::System, called_name));
    // Outside a service state the variable is not even looked up and has no effect.
    if (is_service_state && !service_sys_process_allowed())
        return TanvoError("service mode denies `sys_process`; process APIs are unavailable from service-acquired runtimes");
    return {};
}

}
