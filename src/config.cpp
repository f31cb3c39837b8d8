// The INI reader: lines, sections, keys with their aliases, and the values they set.
#include "config.h"
#include "value.h"

#include <algorithm>

#include <fmt/format.h>

namespace tanvo {

namespace fs = std::filesystem;

namespace {

// UTF-8 forms of the characters with the White_Space property.
constexpr std::string_view WHITE_SPACE[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// U+FEFF in UTF-8. Reader::read_line drops it from the start of whichever line carries it, not
// just the first.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Gives the length in bytes of the white space character that ends the text, or 0 if there is
// none. Text ending in a no-break space gives 2, so callers must not take the result for a count
// of characters.
size_t white_space_suffix(std::string_view text)
{
    for (auto space : WHITE_SPACE) {
        if (text.ends_with(space))
            return space.size();
    }
    return 0;
}

// Changes A to Z only, whatever the locale, so the bytes of longer UTF-8 characters pass through
// untouched.
std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return lowered;
}

// Brings section names and keys to the one spelling the tables use: "Max-Children" and "max
// children" both become "max_children". Dots are kept, which is why "pm.max_children" is listed as
// an alias of its own.
std::string normalise_name(std::string_view text)
{
    auto name = lower_ascii(text);
    std::ranges::replace(name, ' ', '_');
    std::ranges::replace(name, '-', '_');
    return name;
}

// A "#" or ";" at the start of the value or after white space begins a comment; one inside
// a word (a secret such as "a#b") is part of the value.
std::string_view strip_inline_comment(std::string_view value)
{
    // For "8 # pool" the "#" is at index 2 and the text before it, "8 ", ends in white space, so
    // the result is "8". A value that starts with "#" or ";" becomes empty. Quotes have no special
    // meaning here.
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '#' && value[i] != ';')
            continue;
        auto before = value.substr(0, i);
        if (i == 0 || white_space_suffix(before) != 0)
            return trim_white_space(before);
    }
    return value;
}

// Alternatives joined with "|"; a leading "|" stands for the empty name.
bool names_contain(std::string_view names, std::string_view name)
{
    while (true) {
        // For the last alternative find gives npos, and substr then takes all that remains. Whole
        // alternatives are compared, so "root" does not match "docroot".
        auto bar = names.find('|');
        if (names.substr(0, bar) == name)
            return true;
        if (bar == std::string_view::npos)
            return false;
        names.remove_prefix(bar + 1);
    }
}

// ==== Setting tables ====

using Setter = Result<void> (*)(TanvoConfig&, std::string_view);

// One row of a section's table. The keys have to be written in the form normalise_name produces,
// lower case with underscores, or no line of a file can match them.
struct Setting {
    std::string_view keys;
    Setter apply;
};

// On a bad value the function returns before the assignment, so the field keeps what it had.
Result<void> take_bool(bool& field, std::string_view value)
{
    field = TRY(parse_bool(value));
    return {};
}

Result<void> take_number(uint64_t& field, std::string_view value, uint64_t minimum = 0)
{
    // A number below the minimum is raised to it and not reported: with a minimum of 1, "0" is
    // stored as 1. The default minimum of 0 changes nothing.
    field = std::max(TRY(parse_usize(value)), minimum);
    return {};
}

// These macros produce lambdas without captures, which convert to the plain Setter pointer and so
// allow constexpr tables. AS_IS also stores an empty value: "docroot =" replaces the earlier
// docroot with an empty string, which make_paths_absolute then turns into the root directory.
#define AS_IS(field) [](TanvoConfig& c, std::string_view v) -> Result<void> { c.field = std::string(v); return {}; }
// An empty value unsets the field, so a later "session_dir =" cancels an earlier one.
#define TRIMMED_OR_UNSET(field) [](TanvoConfig& c, std::string_view v) -> Result<void> { c.field = non_empty_path(v); return {}; }
#define BOOLEAN(field) [](TanvoConfig& c, std::string_view v) { return take_bool(c.field, v); }
#define NUMBER(field) [](TanvoConfig& c, std::string_view v) { return take_number(c.field, v); }

// Several of these fields can also be set from other sections, such as docroot from "paths" and
// "fpm". They write to the same place, so the later line in the file wins.
constexpr Setting INTERPRETER_SETTINGS[] = {
    { "docroot|document_root|root|site_root|web_root|rorar_root", AS_IS(interpreter.docroot) },
    { "session_store", AS_IS(interpreter.session_store) },
    { "session_dir", TRIMMED_OR_UNSET(interpreter.session_dir) },
    { "session_secret", TRIMMED_OR_UNSET(interpreter.session_secret) },
    { "file_root|file_access_root", TRIMMED_OR_UNSET(interpreter.file_root) },
    { "file_root_required|require_file_root", BOOLEAN(interpreter.file_root_required) },
    { "runtime_pool_size|pool_size|thread_pool_size", NUMBER(interpreter.runtime_pool_size) },
    { "max_header_bytes|header_limit|max_request_header_bytes", NUMBER(interpreter.max_header_bytes) },
    { "max_request_body|max_body_bytes|max_post_bytes|request_body_limit", NUMBER(interpreter.max_request_body) },
    { "max_upload_bytes|max_file_upload_bytes|upload_limit", NUMBER(interpreter.max_upload_bytes) },
    { "upload_spool_bytes|upload_spool_threshold|upload_memory_limit", NUMBER(interpreter.upload_spool_bytes) },
    { "template_cache|templates_cache|cache_templates", BOOLEAN(interpreter.template_cache) },
    { "parse_cache|parser_cache|syntax_cache|cache_parsed", BOOLEAN(interpreter.parse_cache) },
    { "trust_proxy|use_proxy_headers|proxy_headers", BOOLEAN(interpreter.trust_proxy) },
};

// Some rows write outside config.paths: docroot, session_dir and file_root belong to the
// interpreter, and the sockets to the service and fpm settings.
constexpr Setting PATHS_SETTINGS[] = {
    { "root|install_root|installation_root|tanvo_root", AS_IS(paths.root) },
    { "config_dir|configuration_dir|ini_dir|ini_file_location", AS_IS(paths.config_dir) },
    { "runtime_dir|run_dir|socket_dir|socket_location", AS_IS(paths.runtime_dir) },
    { "datasources|datasource_file", TRIMMED_OR_UNSET(paths.datasources) },
    { "docroot|document_root|site_root|web_root|rorar_root", AS_IS(interpreter.docroot) },
    { "session_dir|sessions_dir|session_location", TRIMMED_OR_UNSET(interpreter.session_dir) },
    { "file_root|file_access_root", TRIMMED_OR_UNSET(interpreter.file_root) },
    { "http_socket|service_socket|service_listen_unix", TRIMMED_OR_UNSET(service.unix_socket) },
    { "fpm_socket|fastcgi_socket|fpm_listen_unix", TRIMMED_OR_UNSET(fpm.unix_socket) },
};

// Short keys such as "dir" and "secret" are possible because a key is looked up only in the table
// of its own section.
constexpr Setting SESSIONS_SETTINGS[] = {
    { "session_store|store|type", AS_IS(interpreter.session_store) },
    { "session_dir|dir|path", TRIMMED_OR_UNSET(interpreter.session_dir) },
    { "session_secret|secret", TRIMMED_OR_UNSET(interpreter.session_secret) },
};

// Giving an address drops a socket set earlier, so the last listening line wins.
constexpr Setting SERVICE_SETTINGS[] = {
    { "addr|listen|listen_addr",
        [](TanvoConfig& c, std::string_view v) -> Result<void> {
            c.service.addr = std::string(v);
            c.service.unix_socket.reset();
            return {};
        } },
    { "unix|socket|unix_socket|listen_unix", TRIMMED_OR_UNSET(service.unix_socket) },
};

constexpr Setting FPM_SETTINGS[] = {
    { "addr|listen|listen_addr",
        [](TanvoConfig& c, std::string_view v) -> Result<void> {
            c.fpm.addr = std::string(v);
            c.fpm.unix_socket.reset();
            return {};
        } },
    { "unix|socket|unix_socket|listen_unix", TRIMMED_OR_UNSET(fpm.unix_socket) },
    { "docroot|document_root", AS_IS(interpreter.docroot) },
    { "max_children|pm_max_children|pm.max_children|pm_maxchildren",
        [](TanvoConfig& c, std::string_view v) { return take_number(c.fpm.max_children, v, 1); } },
    { "max_requests|pm_max_requests|pm.max_requests|request_limit", NUMBER(fpm.max_requests) },
    { "worker_stack_bytes|worker_stack|thread_stack_bytes|thread_stack|pm_worker_stack|pm.worker_stack",
        [](TanvoConfig& c, std::string_view v) {
            // A smaller request is raised to the minimum stack size instead of being refused.
            return take_number(c.fpm.worker_stack_bytes, v, MIN_WORKER_STACK_BYTES);
        } },
    { "multiplex|multiplexing|fcgi_multiplex|request_multiplexing", BOOLEAN(fpm.multiplex) },
};

#undef AS_IS
#undef TRIMMED_OR_UNSET
#undef BOOLEAN
#undef NUMBER

// Ties a section's aliases to its table. The names follow the same spelling rule as the keys,
// since the header's text is normalised too.
struct Section {
    std::string_view names;
    std::string_view label;   // as the unknown-key message names the section
    std::span<Setting const> settings;
};

// Kept out of SECTIONS because its keys are mostly module names, resolved by
// runtime_module::from_config_name and not by a fixed table.
constexpr std::string_view MODULES_SECTION = "modules|module|extensions|extension";

// The leading "|" in the first row gives it the empty name, so keys that come before any section
// header are interpreter settings. No name appears in two rows, so the order of the rows does not
// matter.
constexpr Section SECTIONS[] = {
    { "|interpreter|tanvo|rorar|runtime|instance", "interpreter", INTERPRETER_SETTINGS },
    { "paths|path|install|installation|locations", "paths", PATHS_SETTINGS },
    { "sessions|session", "sessions", SESSIONS_SETTINGS },
    { "service|web|http", "service", SERVICE_SETTINGS },
    { "fpm|fastcgi|pool|process_pool|tanvo_fpm|tavo_fpm", "fpm", FPM_SETTINGS },
};

TanvoError unknown_module(std::string_view name)
{
    return TanvoError(fmt::format("unknown runtime module `{}`", name));
}

// Switches each module in the list on or off. An unknown name stops the work with an error, but
// the modules named before it have already been changed in the set.
Result<void> set_modules_from_list(RuntimeModuleSet& modules, std::string_view list, bool enabled)
{
    size_t position = 0;
    // With "a, b" the pieces are "a", an empty one between the comma and the space, and "b"; empty
    // pieces are skipped. After the last piece position becomes size + 1, which ends the loop. An
    // empty list changes nothing.
    while (position <= list.size()) {
        auto end = std::min(list.find_first_of("\t\n\r ,;", position), list.size());
        auto piece = trim_white_space(list.substr(position, end - position));
        if (!piece.empty()) {
            auto module = runtime_module::from_config_name(piece);
            if (!module)
                return unknown_module(piece);
            modules.set_enabled(*module, enabled);
        }
        position = end + 1;
    }
    return {};
}

Result<void> apply_module_setting(RuntimeModuleSet& modules, std::string_view key, std::string_view value)
{
    // These reserved words are tried before module names. Lines take effect in file order: "all =
    // off" followed by a line enabling one module leaves just that one on, while the reverse order
    // turns everything off.
    if (names_contain("all|default|defaults", key)) {
        modules.set_all_enabled(TRY(parse_bool(value)));
        return {};
    }
    if (names_contain("enable|enabled", key))
        return set_modules_from_list(modules, value, true);
    if (names_contain("disable|disabled", key))
        return set_modules_from_list(modules, value, false);
    auto module = runtime_module::from_config_name(key);
    if (!module)
        return unknown_module(key);
    modules.set_enabled(*module, TRY(parse_bool(value)));
    return {};
}

// ==== Lines ====

struct Reader {
    TanvoConfig config;
    // Carries over from line to line until the next header. It starts empty, which selects the
    // interpreter settings.
    std::string section;

    Result<void> read_line(std::string_view line)
    {
        line = trim_white_space(line);
        // The second trim is needed because white space may follow the mark and would hide a "#"
        // or "[" from the tests on line[0].
        while (line.starts_with(BYTE_ORDER_MARK))
            line.remove_prefix(BYTE_ORDER_MARK.size());
        line = trim_white_space(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            return {};
        if (line[0] == '[') {
            auto close = line.find(']', 1);
            if (close == std::string_view::npos)
                return TanvoError("unterminated section header");
            // Whatever follows the "]" is ignored. The name is not checked here: an unknown
            // section is reported at the first key under it, and an unknown section without keys
            // goes unnoticed.
            section = normalise_name(trim_white_space(line.substr(1, close - 1)));
            return {};
        }
        auto separator = line.find_first_of("=:");
        if (separator == std::string_view::npos)
            return TanvoError("expected key=value");
        auto key = normalise_name(trim_white_space(line.substr(0, separator)));
        auto value = strip_inline_comment(trim_white_space(line.substr(separator + 1)));
        return config.apply_config_value(section, key, value);
    }
};

// An absolute path is left as it is. The join does not resolve ".." parts, and if the base is
// itself relative the result is relative too.
void make_absolute(std::string& path, std::string const& base)
{
    if (fs::path(path).is_relative())
        path = (fs::path(base) / path).string();
}

// Runs once the whole file is read, so a "root" line at the end still applies to paths given
// earlier. The root itself is not changed.
void make_paths_absolute(TanvoConfig& config)
{
    auto const& root = config.paths.root;
    // config_dir and runtime_dir must be settled first, because datasources and the sockets are
    // resolved against them. With root "/opt/t", runtime_dir "run" and socket "a.sock", the socket
    // becomes "/opt/t/run/a.sock".
    make_absolute(config.paths.config_dir, root);
    make_absolute(config.paths.runtime_dir, root);
    if (config.paths.datasources)
        make_absolute(*config.paths.datasources, config.paths.config_dir);
    make_absolute(config.interpreter.docroot, root);
    if (config.interpreter.session_dir)
        make_absolute(*config.interpreter.session_dir, root);
    if (config.interpreter.file_root)
        make_absolute(*config.interpreter.file_root, root);
    if (config.service.unix_socket)
        make_absolute(*config.service.unix_socket, config.paths.runtime_dir);
    if (config.fpm.unix_socket)
        make_absolute(*config.fpm.unix_socket, config.paths.runtime_dir);
}

}


Result<bool> parse_bool(std::string_view value)
{
    // Case and surrounding white space do not matter. An empty value matches neither list and is
    // an error, whose message quotes the value as it was passed in.
    auto word = lower_ascii(trim_white_space(value));
    if (names_contain("1|on|yes|true|enable|enabled", word))
        return true;
    if (names_contain("0|no|off|false|disable|disabled", word))
        return false;
    return TanvoError(fmt::format("expected boolean value, got `{}`", value));
}

// Accepts digits with at most one leading "+". Nothing is returned for an empty text, a lone "+",
// a minus sign, white space, or a number above 2^64 - 1.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return {};
    uint64_t number = 0;
    for (char c : text) {
        // The digit test must come first, so that c - '0' lies between 0 and 9 when it is added.
        // The builtins return true on overflow: 18446744073709551615 is accepted and
        // 18446744073709551616 is not. "42" goes 0, 4, 42.
        if (c < '0' || c > '9' || __builtin_mul_overflow(number, 10, &number)
            || __builtin_add_overflow(number, uint64_t(c - '0'), &number))
            return {};
    }
    return number;
}

Result<uint64_t> parse_usize(std::string_view value)
{
    // Surrounding white space is removed here because parse_unsigned_decimal rejects it.
    if (auto number = parse_unsigned_decimal(trim_white_space(value)))
        return *number;
    return TanvoError(fmt::format("expected unsigned integer, got `{}`", value));
}

std::optional<std::string> non_empty_path(std::string_view value)
{
    // Only emptiness is tested; neither the form of the path nor its existence is checked.
    return non_empty_string(value);
}

std::optional<std::string> non_empty_string(std::string_view value)
{
    value = trim_white_space(value);
    if (value.empty())
        return {};
    return std::string(value);
}

TanvoError config_error(size_t line_index, std::string_view message)
{
    return TanvoError(fmt::format("config line {}: {}", line_index + 1, message));
}

// Compares section and key as given, so they must already be normalised, as Reader::read_line
// does; "Max-Children" passed directly would be unknown. The value is expected without its
// comment.
Result<void> TanvoConfig::apply_config_value(std::string_view section, std::string_view key, std::string_view value)
{
    if (names_contain(MODULES_SECTION, section))
        return apply_module_setting(modules, key, value);
    for (auto const& entry : SECTIONS) {
        if (!names_contain(entry.names, section))
            continue;
        for (auto const& setting : entry.settings) {
            if (names_contain(setting.keys, key))
                return setting.apply(*this, value);
        }
        // The first matching section settles the outcome; a key missing from its table is not
        // searched for elsewhere. The message uses the section's label, so an error under "[web]"
        // speaks of "service".
        return TanvoError(fmt::format("unknown {} option `{}`", entry.label, key));
    }
    return TanvoError(fmt::format("unknown config section `{}`", section));
}

// The first bad line ends the reading, and the settings gathered so far are dropped with the
// reader. An empty text gives the defaults, with their paths resolved like any others.
Result<TanvoConfig> TanvoConfig::from_ini_str(std::string_view text)
{
    Reader reader;
    size_t index = 0;
    size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline ends at the end of the text. A final newline does not
        // start another line, since start then equals the size.
        auto end = std::min(text.find('\n', start), text.size());
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r') && end < text.size())
            line.remove_suffix(1);
        if (auto result = reader.read_line(line); result.is_error())
            return config_error(index, result.error().message());
        ++index;
        start = end + 1;
    }
    make_paths_absolute(reader.config);
    // The move is needed because a member of a local variable is not moved implicitly on return
    // and would be copied.
    return std::move(reader.config);
}

}
