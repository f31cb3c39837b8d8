// The INI configuration of the servers: its record, reader, search and export into the environment.
#pragma once

#include "error.h"
#include "modules.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

struct PathConfig {
    std::string root = "/etc/tanvo";
    std::string config_dir = "/etc/tanvo/config";
    std::string runtime_dir = "/run/tanvo";
    std::optional<std::string> datasources;  // the named data sources' INI file
};

struct InterpreterConfig {
    std::string docroot = "/var/www/html";
    std::string session_store = "memory";
    std::optional<std::string> session_dir = "/var/lib/tanvo/sessions";
    std::optional<std::string> session_secret;
    std::optional<std::string> file_root;
    uint64_t runtime_pool_size = 8;
    uint64_t max_header_bytes = 65536;
    uint64_t max_request_body = 10485760;
    uint64_t max_upload_bytes = 5242880;
    uint64_t upload_spool_bytes = 65536;
    bool template_cache = true;
    bool parse_cache = true;
    bool trust_proxy = false;  // proxy headers are spoofable by any client
    bool file_root_required = false;
};

// `unix` is a predefined macro in GNU C++, hence `unix_socket`.
struct ServiceConfig {
    std::string addr = "127.0.0.1:9010";
    std::optional<std::string> unix_socket;
};

inline constexpr uint64_t MIN_WORKER_STACK_BYTES = 65536;

struct FpmConfig {
    std::string addr = "127.0.0.1:9000";
    std::optional<std::string> unix_socket;
    uint64_t max_children = 4;
    uint64_t max_requests = 0;
    uint64_t worker_stack_bytes = 16777216;
    bool multiplex = true;
};

struct TanvoConfig {
    PathConfig paths;
    InterpreterConfig interpreter;
    ServiceConfig service;
    FpmConfig fpm;
    RuntimeModuleSet modules;

    static Result<TanvoConfig> from_ini_str(std::string_view text);
    static Result<TanvoConfig> from_file(std::string const& path);
    // The named file, else the first file the search finds, else the defaults.
    static Result<TanvoConfig> load_optional(std::optional<std::string> const& path);

    // Section and key arrive normalised.
    Result<void> apply_config_value(std::string_view section, std::string_view key, std::string_view value);

    // Writes the TANVO_ variables the servers and interpreter states read. A text holding a NUL
    // cannot live in the environment: that fails before anything is written.
    Result<void> apply_interpreter_env() const;
};

// ==== Reading values ====

Result<bool> parse_bool(std::string_view value);
Result<uint64_t> parse_usize(std::string_view value);
// One or more ASCII digits after an optional "+", fitting 64 bits; nothing is trimmed.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::string> non_empty_path(std::string_view value);
std::optional<std::string> non_empty_string(std::string_view value);
TanvoError config_error(size_t line_index, std::string_view message);

// ==== Search ====

// config/ next to the running program (when its path is known), then /etc/tanvo/config.
std::vector<std::filesystem::path> config_search_directories();
std::optional<std::string> discover_config_path();
std::optional<std::string> discover_config_path_in(std::span<std::filesystem::path const> directories);

// ==== Text and environment helpers ====

// Trims characters with the Unicode White_Space property; U+FEFF is not one of them.

// getenv under the environment lock, copied out before the lock is released.
std::optional<std::string> environment_value(char const* name);

}
