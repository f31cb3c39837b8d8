// The tanvo command line: the command table, one function per command, and the exit rule.
#include "cli.h"

#include "allocation_guard.h"

#include "parse_commands.h"
#include "run_commands.h"
#include "server_commands.h"
#include "template/paths.h"
#include "template/render_command.h"
#include "value.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tanvo {

namespace {

constexpr std::string_view BANNER = "Tanvo 0.1\n";

constexpr std::string_view HELP_TEXT
    = "Tanvo 0.1\n"
      "\n"
      "Usage:\n"
      "  tanvo eval <source>\n"
      "  tanvo run <file.rorar>\n"
      "  tanvo render <template.rorar>\n"
      "  tanvo check <file.rorar>\n"
      "  tanvo ast <file.rorar>\n"
      "  tanvo serve [--config tanvo.ini] [--addr 127.0.0.1:9010] [--unix /path/tanvo.sock] [--docroot DIR]\n"
      "  tanvo fpm [--config tanvo.ini] [--addr 127.0.0.1:9000] [--unix /path/tanvo-fpm.sock] [--docroot DIR] "
      "[--max-children N] [--max-requests N] [--worker-stack-bytes N] [--multiplex on|off]\n"
      "\n"
      "Tanvo 0.1 is an experimental compatibility runtime, not a complete Rorar 9 implementation yet.\n";

// The text goes out by its length, so it needs no terminating NUL. It may stay in the stdio buffer
// until run_cli flushes it.
void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// ==== Commands ====

Result<void> command_help(std::string_view, CommandArgs)
{
    write_stdout(HELP_TEXT);
    return {};
}

Result<void> command_version(std::string_view, CommandArgs)
{
    write_stdout(BANNER);
    return {};
}

Result<void> command_eval(std::string_view, CommandArgs args) { return run_eval_command(args); }

Result<void> command_run(std::string_view command, CommandArgs args) { return run_run_command(command, args); }

Result<void> command_render(std::string_view command, CommandArgs args)
{
    return templates::run_render_command(command, args);
}

Result<void> command_check(std::string_view command, CommandArgs args)
{
    // A missing path ends the command here with the error from required_path, before check_file is
    // called.
    return check_file(TRY(required_path(args, command)));
}

Result<void> command_ast(std::string_view command, CommandArgs args)
{
    return print_file_ast(TRY(required_path(args, command)));
}

Result<void> command_serve(std::string_view, CommandArgs args) { return serve(args); }

Result<void> command_fpm(std::string_view, CommandArgs args) { return fpm(args); }

// The words routed here are recognised but fail with an explanation. Without their rows in
// COMMANDS they would fall through to the "unknown command" error.
Result<void> command_dev_tool(std::string_view command, CommandArgs) { return dev_tools_disabled(command); }

using CommandFn = Result<void> (*)(std::string_view command, CommandArgs args);

struct Command {
    std::string_view word;  // compared byte for byte: "RUN" is not "run"
    // One signature serves the whole table, so a handler takes the word even if it ignores it. The
    // word is the one typed, which lets `check` and `ast` name themselves in the error from
    // required_path.
    CommandFn fn;
};

// dispatch_command scans this from the top and the first match wins. An alias is simply another
// row with the same function, as "fastcgi" is for "fpm".
constexpr Command COMMANDS[] = {
    { "--help", command_help },
    { "-h", command_help },
    { "--version", command_version },
    { "-V", command_version },
    { "eval", command_eval },
    { "run", command_run },
    { "render", command_render },
    { "check", command_check },
    { "ast", command_ast },
    { "serve", command_serve },
    { "fpm", command_fpm },
    { "fastcgi", command_fpm },
    { "runtime-diagnostics", command_dev_tool },
    { "runtime-profile", command_dev_tool },
    { "compat-report", command_dev_tool },
};

}

Result<std::string> required_path(CommandArgs args, std::string_view command)
{
    // Just the first argument is looked at: further ones are ignored, and an empty string counts
    // as a path.
    if (args.empty())
        return TanvoError(fmt::format("`{}` requires a file path", command));
    return args.front();
}

TanvoError dev_tools_disabled(std::string_view command)
{
    return TanvoError(fmt::format(
        "`{}` is a development command; rebuild with `--features dev-tools` to include it in a release binary",
        command));
}

Result<std::string> read_source_file(std::string const& path)
{
    // The file is opened close-on-exec, so a program started meanwhile does not inherit the
    // descriptor. On failure errno has to be read before another library call can change it.
    templates::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return TanvoError::from_errno(errno);
    return templates::read_descriptor(fd.get());
}

Result<void> dispatch_command(std::span<std::string const> arguments)
{
    if (arguments.empty())
        return command_help("", {});
    std::string_view word = arguments.front();
    // The list is not empty here, so dropping one element is valid. The span only views the
    // caller's strings, which must outlive the command; run_cli keeps them in a local vector until
    // the command returns.
    CommandArgs rest = arguments.subspan(1);
    for (auto const& command : COMMANDS) {
        if (command.word == word)
            return command.fn(word, rest);
    }
    return TanvoError(fmt::format("unknown command `{}`; run `tanvo --help`", word));
}

int exit_status_for(TanvoError const& error, std::string_view program)
{
    if (error.error_type() == "sys_exit") {
        // The low 32 bits of the code, read as a signed number. The parent sees only the low
        // eight bits, so a code that is not zero but whose low byte is (256, -256, 2^32) exits
        // with 1 instead of passing for success.
        auto code = error.code().value_or(0);
        // The unsigned casts keep the low 32 bits and the last one restores the sign: 300 stays
        // 300, -1 becomes 0xFFFFFFFF and then -1 again, and 2^32 becomes 0. That is why the test
        // below looks at both the full code and the low byte.
        int status = static_cast<int32_t>(static_cast<uint32_t>(static_cast<u128>(code)));
        if (code != 0 && (status & 0xFF) == 0)
            return 1;
        return status;
    }
    // Standard output is buffered, so it is flushed first; otherwise the error could appear ahead
    // of output the program wrote before failing.
    std::fflush(stdout);
    std::string line = fmt::format("{}: {}\n", program, error.text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

int run_cli(int argc, char** argv)
{
    // Skips the program name, which requires argc to be at least 1.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Rendering the program's last value runs outside its statements.
    auto result = guarding_allocation([&] { return dispatch_command(arguments); });
    // This comes before the result is looked at because the sys_exit path of exit_status_for
    // returns without flushing.
    std::fflush(stdout);
    if (result.is_error())
        return exit_status_for(result.error(), "tanvo");
    return 0;
}

}
