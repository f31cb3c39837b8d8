// Readers of the servers' environment settings.
#include "service/settings.h"

#include "config.h"
#include "runtime/env_lock.h"
#include "value.h"

#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace tanvo::service {

namespace {

// Invalid text is treated as an unset variable, so the readers below fall back to their defaults
// and need no check of their own.
std::optional<std::string> utf8_only(std::optional<std::string> value)
{
    if (value && !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

std::optional<std::string> utf8_value(char const* name) { return utf8_only(environment_value(name)); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 0x20) : c; }

uint64_t usize_of(std::optional<std::string> const& value, uint64_t fallback)
{
    if (!value)
        return fallback;
    return parse_unsigned_decimal(*value).value_or(fallback);
}

bool bool_of(std::optional<std::string> const& value, bool fallback)
{
    if (!value)
        return fallback;
    std::string word = *value;
    for (char& c : word)
        c = lower_ascii(c);
    if (word == "1" || word == "true" || word == "yes" || word == "on")
        return true;
    if (word == "0" || word == "false" || word == "no" || word == "off")
        return false;
    return fallback;
}

// The piece is handled before the test for a comma, so the text after the last comma counts too.
// "a, ,b," gives the pieces "a", "", "b" and "", of which "a" and "b" are kept. A lone "," leaves
// none and so gives nothing, not an empty list.
std::optional<std::vector<std::string>> list_of(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    std::vector<std::string> pieces;
    std::string_view rest = *value;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (pieces.empty())
        return std::nullopt;
    return pieces;
}

// An empty variable counts as unset, so TMPDIR= does not turn a folder into an empty path.
std::optional<std::string> text_of(std::optional<std::string> value)
{
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

// The settings' variables from one pass over the environment, under its lock, as getenv
// would find each (the first entry of a name): getenv searched all of it once for every one
// of a score of names, and a connection or an HTTP request reads them all.
class SettingsEnvironment {
public:
    // Makes one empty slot for each wanted name, then fills the slots in a single walk over
    // environ. The lock is held to the end of the constructor, and the values are copied, so later
    // changes to the environment do not reach this object.
    explicit SettingsEnvironment(std::span<std::string_view const> names)
    {
        m_found.reserve(names.size());
        for (auto name : names)
            m_found.emplace_back(name, std::nullopt);
        std::lock_guard guard(environment_lock());
        for (char** entry = environ; entry && *entry; ++entry) {
            // Every name wanted begins with a T: the rest are passed over without their length.
            if (**entry != 'T')
                continue;
            std::string_view text(*entry);
            // TMPDIR is tested with its "=" so that longer names such as TMPDIRS are passed over
            // at once.
            if (!text.starts_with("TANVO_") && !text.starts_with("TMPDIR="))
                continue;
            size_t equals = text.find('=');
            if (equals == std::string_view::npos)
                continue;
            for (auto& [name, value] : m_found) {
                // The whole name up to the "=" must match, so TANVO_UPLOAD_TMPDIR does not fill
                // the slot of TMPDIR.
                if (name == text.substr(0, equals)) {
                    // A filled slot is left alone, which makes the first entry of a name win.
                    if (!value)
                        value.emplace(text.substr(equals + 1));
                    break;
                }
            }
        }
        // Done after the walk on purpose: emptying a slot during it would let a later entry of the
        // same name take the place of an invalid first one.
        for (auto& [name, value] : m_found)
            if (value && !is_valid_utf8(*value))
                value.reset();
    }

    // Only a name given when this was made.
    std::optional<std::string> const& operator[](std::string_view name) const
    {
        for (auto const& [known, value] : m_found)
            if (known == name)
                return value;
        // Static, so that the returned reference stays valid after the call.
        static std::optional<std::string> const none;
        return none;
    }

private:
    // The names are views, not copies, so the text they point to must outlive this object; here
    // they are string literals.
    std::vector<std::pair<std::string_view, std::optional<std::string>>> m_found;
};

// The upload settings' names first, so that they are a piece of the whole list.
constexpr std::string_view SETTING_NAMES[] = { "TANVO_MAX_UPLOAD_BYTES", "TANVO_UPLOAD_SPOOL_BYTES",
    "TANVO_MAX_UPLOAD_FILES", "TANVO_MAX_HEADER_BYTES", "TANVO_UPLOAD_ALLOWED_EXTENSIONS",
    "TANVO_UPLOAD_ALLOWED_TYPES", "TANVO_UPLOAD_DESTDIR", "TANVO_UPLOAD_DEST_ROOT", "TANVO_UPLOAD_TMPDIR",
    "TANVO_UPLOAD_TMP_ROOT", "TMPDIR", "TANVO_UPLOAD_DEST_REQUIRED", "TANVO_UPLOAD_KEEP_TEMP",
    "TANVO_MAX_REQUEST_BODY", "TANVO_RUNTIME_POOL_SIZE", "TANVO_TRUST_PROXY", "TANVO_TRUSTED_PROXIES" };
// Counts the names up to and including TANVO_UPLOAD_KEEP_TEMP. A new upload name goes before that
// point and raises this number; otherwise read_upload_settings does not collect it, the lookup
// finds nothing and the default stays without any error.
constexpr size_t UPLOAD_NAME_COUNT = 13;

// Each number is passed as its own fallback, so the defaults stay in the struct alone. Each name
// looked up must be among those env was made with.
UploadSettings upload_settings_from(SettingsEnvironment const& env)
{
    UploadSettings settings;
    settings.max_bytes = usize_of(env["TANVO_MAX_UPLOAD_BYTES"], settings.max_bytes);
    settings.spool_bytes = usize_of(env["TANVO_UPLOAD_SPOOL_BYTES"], settings.spool_bytes);
    settings.max_files = usize_of(env["TANVO_MAX_UPLOAD_FILES"], settings.max_files);
    settings.max_header_bytes = usize_of(env["TANVO_MAX_HEADER_BYTES"], settings.max_header_bytes);
    settings.allowed_extensions = list_of(env["TANVO_UPLOAD_ALLOWED_EXTENSIONS"]);
    settings.allowed_types = list_of(env["TANVO_UPLOAD_ALLOWED_TYPES"]);
    settings.destination = text_of(env["TANVO_UPLOAD_DESTDIR"]);
    settings.destination_root = text_of(env["TANVO_UPLOAD_DEST_ROOT"]);
    settings.temp_folder = text_of(env["TANVO_UPLOAD_TMPDIR"]);
    settings.temp_root = text_of(env["TANVO_UPLOAD_TMP_ROOT"]);
    if (auto system_temp = text_of(env["TMPDIR"]))
        settings.system_temp = std::move(*system_temp);
    settings.destination_required = bool_of(env["TANVO_UPLOAD_DEST_REQUIRED"], false);
    settings.keep_temp = bool_of(env["TANVO_UPLOAD_KEEP_TEMP"], false);
    return settings;
}

}

uint64_t env_usize(char const* name, uint64_t fallback) { return usize_of(utf8_value(name), fallback); }

bool env_bool(char const* name, bool fallback) { return bool_of(utf8_value(name), fallback); }

std::optional<std::vector<std::string>> env_list(char const* name) { return list_of(utf8_value(name)); }

// Returns a copy read at the time of the call, so a later change to the variable shows only in the
// next call.
std::optional<std::string> env_text(char const* name) { return text_of(utf8_value(name)); }

UploadSettings read_upload_settings()
{
    // The temporary environment lives until the call returns, and by then the settings hold their
    // own strings.
    return upload_settings_from(SettingsEnvironment(std::span(SETTING_NAMES).first(UPLOAD_NAME_COUNT)));
}

// One environment object serves both the service and the upload settings, so they come from the
// same moment.
ServiceSettings read_service_settings()
{
    SettingsEnvironment env(SETTING_NAMES);
    ServiceSettings settings;
    // The same variable also sets uploads.max_header_bytes: TANVO_MAX_HEADER_BYTES=1024 lowers
    // both limits to 1024.
    settings.max_header_bytes = usize_of(env["TANVO_MAX_HEADER_BYTES"], settings.max_header_bytes);
    settings.max_request_body = usize_of(env["TANVO_MAX_REQUEST_BODY"], settings.max_request_body);
    settings.runtime_pool_size = usize_of(env["TANVO_RUNTIME_POOL_SIZE"], settings.runtime_pool_size);
    settings.trust_proxy = bool_of(env["TANVO_TRUST_PROXY"], settings.trust_proxy);
    if (auto proxies = list_of(env["TANVO_TRUSTED_PROXIES"]))
        settings.trusted_proxies = std::move(*proxies);
    settings.uploads = upload_settings_from(env);
    return settings;
}

}
