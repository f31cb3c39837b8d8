// The servers' limits and switches, read from the TANVO_ environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tanvo::service {

// A variable that is unset or not valid UTF-8 gives the default (nothing, for a list).
// Digits after an optional "+", nothing trimmed; any other text gives the default.
uint64_t env_usize(char const* name, uint64_t fallback);
// 1, true, yes, on and 0, false, no, off in any ASCII case; any other text gives the default.
bool env_bool(char const* name, bool fallback);
// Comma-separated, pieces trimmed, empty ones dropped; nothing when no piece is left.
std::optional<std::vector<std::string>> env_list(char const* name);
// A path or name setting: nothing when unset, not valid UTF-8 or empty.
std::optional<std::string> env_text(char const* name);

struct UploadSettings {
    uint64_t max_bytes = 5242880;       // one file
    uint64_t spool_bytes = 65536;       // a file this large goes to disk while it is read
    uint64_t max_files = 64;            // file parts of one body
    uint64_t max_header_bytes = 65536;  // header block of one part
    std::optional<std::vector<std::string>> allowed_extensions;
    std::optional<std::vector<std::string>> allowed_types;
    std::optional<std::string> destination;
    std::optional<std::string> destination_root;
    std::optional<std::string> temp_folder;
    std::optional<std::string> temp_root;
    // Where the private spool folder is made when no temporary folder is configured.
    std::string system_temp = "/tmp";
    bool destination_required = false;
    bool keep_temp = false;
};

// Read once per HTTP request or FastCGI connection, so that a script that changes the
// environment changes the limits of later requests, never those of the running one.
struct ServiceSettings {
    uint64_t max_header_bytes = 65536;
    uint64_t max_request_body = 10485760;
    uint64_t runtime_pool_size = 8;
    bool trust_proxy = true;
    UploadSettings uploads;
};

ServiceSettings read_service_settings();
UploadSettings read_upload_settings();

}
