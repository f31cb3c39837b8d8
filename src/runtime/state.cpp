// Interpreter-state operations that belong to no other topic: captures and script arguments.
#include "runtime/state.h"

namespace tanvo {

uint64_t Runtime::store_capture(std::shared_ptr<void const> owner, std::span<ast::Expr const> body, bool auto_collect,
    std::optional<SourceSpan> position)
{
    uint64_t number = next_capture_number++;
    CapturedBlock block { std::move(owner), body, auto_collect, position, scopes };
    captures.insert_or_assign(number, std::move(block));
    return number;
}

void Runtime::set_cli_args(std::span<std::string const> args)
{
    ValueList argv;
    argv.reserve(args.size());
    for (auto const& arg : args)
        argv.push_back(Value::string(arg));
    thread_vars.insert_or_assign("argv", Value::array(std::move(argv)));
    thread_vars.insert_or_assign("argc", Value::small_integer(i128(args.size())));
}

}
