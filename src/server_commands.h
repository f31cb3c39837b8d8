// The `serve` and `fpm` commands: their options on top of the configuration, then the server.
#pragma once

#include "config.h"
#include "error.h"
#include "service.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tanvo {

using CommandArguments = std::span<std::string const>;

extern std::string_view const FPM_HELP_TEXT;
// The tanvo-fpm program's own usage.
extern std::string_view const FPM_PROGRAM_HELP_TEXT;

// The server listens on the socket when one is set, else on the address.
struct ListenTarget {
    std::string addr;
    std::optional<std::string> unix_socket;
};

struct ServeSettings {
    ListenTarget target;
    std::string docroot;
};

struct FpmSettings {
    ListenTarget target;
    FastCgiServiceConfig service;
};

// Both return only when an option, the configuration or the server fails; `fpm` also
// succeeds after printing its help.
Result<void> serve(CommandArguments);
Result<void> fpm(CommandArguments);
// `fpm` with the given usage text, as the tanvo-fpm program runs it.
Result<void> run_fpm(CommandArguments, std::string_view help_text);

Result<std::optional<std::string>> config_path_from_args(CommandArguments);
// The configuration and its export, as both commands do it before reading their options.
Result<TanvoConfig> load_and_export_config(CommandArguments);
Result<ServeSettings> serve_settings(TanvoConfig const&, CommandArguments);
Result<FpmSettings> fpm_settings(TanvoConfig const&, CommandArguments);

Result<uint64_t> parse_cli_usize(std::string_view value, std::string_view option);
Result<bool> parse_cli_bool(std::string_view value);

}
