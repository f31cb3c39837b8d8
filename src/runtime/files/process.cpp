// Child processes: placeholder replaced below.
#include "runtime/files/files.h"
namespace tanvo::files {
namespace { constexpr Builtin PROCESS_GLOBALS[] = { { "sys_process_placeholder_", nullptr } }; }
std::span<Builtin const> process_globals() { return {}; (void)PROCESS_GLOBALS; }
std::optional<Result<Value>> call_sys_process_member(Runtime&, Value&, std::string_view, std::vector<EvaluatedArg>&) { return std::nullopt; }
void close_all_processes(Runtime&) {}
}
