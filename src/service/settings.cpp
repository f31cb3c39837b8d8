// Readers of the servers' environment settings.
#include "service/settings.h"

#include "config.h"
#include "value.h"

#include <string_view>

namespace tanvo::service {

namespace {

std::optional<std::string> utf8_value(char const* name)
{
    auto value = environment_value(name);
    if (value && !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 0x20) : c; }

}

uint64_t env_usize(char const* name, uint64_t fallback)
{
    auto value = utf8_value(name);
    if (!value)
        return fallback;
    return parse_unsigned_decimal(*value).value_or(fallback);
}

bool env_bool(char const* name, bool fallback)
{
    auto value = utf8_value(name);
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

std::optional<std::vector<std::string>> env_list(char const* name)
{
    auto value = utf8_value(name);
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

std::optional<std::string> env_text(char const* name)
{
    auto value = utf8_value(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

UploadSettings read_upload_settings()
{
    UploadSettings settings;
    settings.max_bytes = env_usize("TANVO_MAX_UPLOAD_BYTES", settings.max_bytes);
    settings.spool_bytes = env_usize("TANVO_UPLOAD_SPOOL_BYTES", settings.spool_bytes);
    settings.max_files = env_usize("TANVO_MAX_UPLOAD_FILES", settings.max_files);
    settings.max_header_bytes = env_usize("TANVO_MAX_HEADER_BYTES", settings.max_header_bytes);
    settings.allowed_extensions = env_list("TANVO_UPLOAD_ALLOWED_EXTENSIONS");
    settings.allowed_types = env_list("TANVO_UPLOAD_ALLOWED_TYPES");
    settings.destination = env_text("TANVO_UPLOAD_DESTDIR");
    settings.destination_root = env_text("TANVO_UPLOAD_DEST_ROOT");
    settings.temp_folder = env_text("TANVO_UPLOAD_TMPDIR");
    settings.temp_root = env_text("TANVO_UPLOAD_TMP_ROOT");
    if (auto system_temp = env_text("TMPDIR"))
        settings.system_temp = std::move(*system_temp);
    settings.destination_required = env_bool("TANVO_UPLOAD_DEST_REQUIRED", false);
    settings.keep_temp = env_bool("TANVO_UPLOAD_KEEP_TEMP", false);
    return settings;
}

ServiceSettings read_service_settings()
{
    ServiceSettings settings;
    settings.max_header_bytes = env_usize("TANVO_MAX_HEADER_BYTES", settings.max_header_bytes);
    settings.max_request_body = env_usize("TANVO_MAX_REQUEST_BODY", settings.max_request_body);
    settings.runtime_pool_size = env_usize("TANVO_RUNTIME_POOL_SIZE", settings.runtime_pool_size);
    settings.trust_proxy = env_bool("TANVO_TRUST_PROXY", settings.trust_proxy);
    settings.uploads = read_upload_settings();
    return settings;
}

}
