// The `serve` and `fpm` commands of the tanvo program.
#include "server_commands.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace tanvo {

// The extern declaration in the header gives this const external linkage; without that declaration
// in view it would be local to this file.
std::string_view const FPM_HELP_TEXT
    = "Usage:\n"
      "tanvo fpm [--config tanvo.ini] [--addr 127.0.0.1:9000] [--unix /path/tanvo-fpm.sock] [--docroot DIR] "
      "[--max-children N] [--max-requests N] [--worker-stack-bytes N] [--multiplex on|off]\n"
      "\n"
      "Runs the Tanvo FastCGI responder for nginx fastcgi_pass or Apache mod_proxy_fcgi. Without --config, Tanvo "
      "searches config/ next to the binary and then /etc/tanvo/config/. FastCGI DOCUMENT_ROOT overrides the "
      "configured or CLI --docroot per request when the web server supplies it.\n";

// The option list repeats the one in FPM_HELP_TEXT, so a change to the options has to be made in
// both texts.
std::string_view const FPM_PROGRAM_HELP_TEXT
    = "Tanvo FPM 0.1\n"
      "\n"
      "Usage:\n"
      "tanvo-fpm [--config tanvo.ini] [--addr 127.0.0.1:9000] [--unix /path/tanvo-fpm.sock] [--docroot DIR] "
      "[--max-children N] [--max-requests N] [--worker-stack-bytes N] [--multiplex on|off]\n"
      "\n"
      "Runs the Tanvo FastCGI responder for nginx fastcgi_pass or Apache mod_proxy_fcgi. Without --config, Tanvo "
      "searches config/ next to the binary and then /etc/tanvo/config/. FastCGI DOCUMENT_ROOT overrides the "
      "configured or CLI --docroot per request when the web server supplies it.\n";

namespace {

TanvoError requires_value(std::string_view option)
{
    return TanvoError(fmt::format("{} requires a value", option));
}

// The socket wins whenever one is set, so it must be cleared here or a socket from the
// configuration would hide an --addr option. Between --addr and --unix, whichever comes last
// therefore decides.
void listen_on_addr(ListenTarget& target, std::string const& addr)
{
    target.addr = addr;
    target.unix_socket.reset();
}

bool is_help(std::string const& argument)
{
    return argument == "-h" || argument == "--help";
}

// What follows "--multiplex" is its value unless it looks like the next option.
bool takes_multiplex_value(CommandArguments arguments, size_t i)
{
    // The empty check comes before the look at the first character. An empty argument counts as a
    // value, which parse_cli_bool then rejects.
    return i + 1 < arguments.size() && (arguments[i + 1].empty() || arguments[i + 1][0] != '-');
}

}

// The first --config counts and later ones are ignored. An absent option is a success holding an
// empty optional, which keeps it apart from the error for a missing value.
Result<std::optional<std::string>> config_path_from_args(CommandArguments arguments)
{
    auto it = std::ranges::find(arguments, "--config");
    if (it == arguments.end())
        return std::optional<std::string> {};
    if (it + 1 == arguments.end())
        return TanvoError("--config requires a value");
    return std::optional<std::string>(*(it + 1));
}

// This runs before the commands read their own options, so a broken configuration is reported
// ahead of an unknown option.
Result<TanvoConfig> load_and_export_config(CommandArguments arguments)
{
    auto path = TRY(config_path_from_args(arguments));
    auto config = TRY(TanvoConfig::load_optional(path));
    TRY(config.apply_interpreter_env());
    return config;
}

// The configuration supplies the starting values and the options overwrite them from left to
// right, so the last of a repeated option wins.
Result<ServeSettings> serve_settings(TanvoConfig const& config, CommandArguments arguments)
{
    ServeSettings settings { { config.service.addr, config.service.unix_socket }, config.interpreter.docroot };
    // Options come in pairs; a value is never checked, so it may look like an option itself.
    for (size_t i = 0; i < arguments.size(); i += 2) {
        auto const& option = arguments[i];
        // --config is accepted without effect, since config_path_from_args has already dealt with
        // it; leaving it out would make it an unknown option.
        if (option != "--addr" && option != "--unix" && option != "--docroot" && option != "--config")
            return TanvoError(fmt::format("unknown serve option `{}`", option));
        if (i + 1 == arguments.size())
            return requires_value(option);
        auto const& value = arguments[i + 1];
        if (option == "--addr")
            listen_on_addr(settings.target, value);
        else if (option == "--unix")
            settings.target.unix_socket = value;
        else if (option == "--docroot")
            settings.docroot = value;
    }
    return settings;
}

// Works like serve_settings, but the step varies: --multiplex takes an optional value and
// --no-multiplex takes none, so the loop cannot walk in fixed pairs.
Result<FpmSettings> fpm_settings(TanvoConfig const& config, CommandArguments arguments)
{
    auto const& fpm = config.fpm;
    // The inner braces fill FastCgiServiceConfig by position. Reordering its neighbouring number
    // fields would swap these values without a compile error.
    FpmSettings settings { { fpm.addr, fpm.unix_socket },
        { config.interpreter.docroot, fpm.max_children, fpm.max_requests, fpm.worker_stack_bytes, fpm.multiplex } };
    auto& service = settings.service;
    size_t i = 0;
    while (i < arguments.size()) {
        auto const& option = arguments[i];
        if (option == "--multiplex") {
            bool has_value = takes_multiplex_value(arguments, i);
            // "--multiplex off" reads the value and advances by two; "--multiplex --addr" means on
            // and advances by one, leaving --addr for the next round.
            service.multiplex = has_value ? TRY(parse_cli_bool(arguments[i + 1])) : true;
            i += has_value ? 2 : 1;
            continue;
        }
        if (option == "--no-multiplex") {
            service.multiplex = false;
            ++i;
            continue;
        }
        bool is_stack = option == "--worker-stack-bytes" || option == "--worker-stack";
        if (!is_stack && option != "--addr" && option != "--unix" && option != "--docroot" && option != "--config"
            && option != "--max-children" && option != "--max-requests")
            return TanvoError(fmt::format("unknown fpm option `{}`", option));
        // The alias --worker-stack is reported under its long name, here and when its number
        // cannot be parsed.
        if (i + 1 == arguments.size())
            return requires_value(is_stack ? "--worker-stack-bytes" : option);
        // Numbers given as options are raised to their minimum instead of refused: --max-children
        // 0 becomes 1, and a small stack becomes MIN_WORKER_STACK_BYTES. --max-requests keeps 0,
        // which means no limit. Values from the configuration do not pass through these limits
        // here.
        auto const& value = arguments[i + 1];
        if (option == "--addr")
            listen_on_addr(settings.target, value);
        else if (option == "--unix")
            settings.target.unix_socket = value;
        else if (option == "--docroot")
            service.docroot = value;
        else if (option == "--max-children")
            service.max_children = std::max<uint64_t>(TRY(parse_cli_usize(value, option)), 1);
        else if (option == "--max-requests")
            service.max_requests = TRY(parse_cli_usize(value, option));
        else if (is_stack)
            service.worker_stack_bytes = std::max(TRY(parse_cli_usize(value, "--worker-stack-bytes")), MIN_WORKER_STACK_BYTES);
        i += 2;
    }
    return settings;
}

Result<void> serve(CommandArguments arguments)
{
    auto config = TRY(load_and_export_config(arguments));
    auto settings = TRY(serve_settings(config, arguments));
    if (settings.target.unix_socket)
        return serve_unix(*settings.target.unix_socket, settings.docroot);
    return serve_tcp(settings.target.addr, settings.docroot);
}

Result<void> fpm(CommandArguments arguments) { return run_fpm(arguments, FPM_HELP_TEXT); }

Result<void> run_fpm(CommandArguments arguments, std::string_view help_text)
{
    // Help is looked for before the configuration is loaded, so it prints even when that would
    // fail. It is found at any position, even where another option's value would stand.
    if (std::ranges::any_of(arguments, is_help)) {
        std::fwrite(help_text.data(), 1, help_text.size(), stdout);
        return {};
    }
    auto config = TRY(load_and_export_config(arguments));
    auto settings = TRY(fpm_settings(config, arguments));
    if (settings.target.unix_socket)
        return serve_fastcgi_unix_with_config(*settings.target.unix_socket, settings.service);
    return serve_fastcgi_tcp_with_config(settings.target.addr, settings.service);
}

// `option` serves only for the error text; it has no influence on the parsing.
Result<uint64_t> parse_cli_usize(std::string_view value, std::string_view option)
{
    // Unlike the configuration file, nothing is trimmed here.
    if (auto number = parse_unsigned_decimal(value))
        return *number;
    return TanvoError(fmt::format("{} requires an unsigned integer value", option));
}

// Only A to Z are lowered, so "ON" and "On" both match "on", while a value with spaces around it
// is refused. The error names --multiplex itself, so another option would need its own message.
Result<bool> parse_cli_bool(std::string_view value)
{
    std::string word(value);
    for (auto& c : word) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    // Both lists must stay in lower case, because they are compared with the lowered word.
    constexpr std::string_view yes[] = { "1", "on", "yes", "true", "enabled" };
    constexpr std::string_view no[] = { "0", "no", "off", "false", "disabled" };
    if (std::ranges::find(yes, word) != std::end(yes))
        return true;
    if (std::ranges::find(no, word) != std::end(no))
        return false;
    return TanvoError("--multiplex requires a boolean value");
}

}
