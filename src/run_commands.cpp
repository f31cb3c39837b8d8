// The `eval` and `run` commands: one interpreter state, one source, one printed result.
#include "run_commands.h"

#include "cycles.h"

#include "runtime/state.h"
#include "value.h"

#include <cstdio>

namespace tanvo {

namespace {

void print_line(Value const& result)
{
    std::string text = render(result);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}

Result<void> run_eval_command(CommandArgs args)
{
    std::string source;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            source += ' ';
        source += args[i];
    }
    Runtime runtime;
    Value result = TRY(runtime.eval_source(source));
    print_line(result);
    cycles::exit_follows_states();
    return {};
}

Result<void> run_run_command(std::string_view command, CommandArgs args)
{
    std::string path = TRY(required_path(args, command));
    // No state is built for a file that cannot be read.
    std::string source = TRY(read_source_file(path));
    Runtime runtime;
    runtime.set_cli_args(args);
    Value result = TRY(runtime.eval_source_with_path(source, path));
    if (!result.is_void_or_null())
        print_line(result);
    cycles::exit_follows_states();
    return {};
}

}
