// The global call router: every call of a global name, and the process-wide name table behind it.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "modules.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
struct Call;
}

// The calls that the router carries out itself rather than through a family's row.
enum class RouterArm : uint8_t {
    None,
    OrNullWrap,
    ImportFile,
    DefineConstant,
    JsonSerialize,
    PdfServe,
    RepeatingValueItem,
    ContentBody,
    AmbientWebRequest,
    AmbientWebResponse,
    DocumentRootExists,
    DocumentRootList,
};

// Everything about one accepted spelling that does not depend on the state. Made once per
// process, complete before it is first handed out and never changed after, so threads share it
// and call sites may keep pointers to it.
struct GlobalEntry {
    std::string_view name;             // normalised
    Builtin const* builtin = nullptr;  // the family row, when one answers the name
    std::optional<RuntimeModule> module = {};
    RouterArm arm = RouterArm::None;
    bool overridable = false;          // a script method is tried first and may decline
    bool precedes_user_type = false;   // a script type of this name does not replace it
    bool before_gate = false;          // a value constructor: no module switch turns it off
    bool served_by_chain = false;      // a module handler of the chain serves the name
    bool plain_row = false;            // only the row answers it once no script name claims it
};

// A module handler declines a name it does not serve with an empty optional.
using HandlerFn = std::optional<Result<Value>> (*)(CallContext&);

// The router. `name` is the name as written; the router owns the arguments and the block.
Result<Value> call_with_block(Runtime&, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block = std::nullopt);
// The same for a call node, which remembers what its name resolved to.
Result<Value> call_global_at_site(Runtime&, ast::Call const&, std::vector<EvaluatedArg> args,
    std::optional<Value> block = std::nullopt);
// A site called before without arguments whose name `normalised` resolved to a plain row calls
// the row, while no script method, constant or type exists; anything else declines.
std::optional<Result<Value>> call_resolved_row_without_args(Runtime&, ast::Call const&, std::string_view normalised);
// A site without arguments whose name is a script type's and nothing the router asks first (a
// script method, a built-in of the name) makes the object; anything else declines.
std::optional<Result<Value>> construct_script_type_without_args(Runtime&, ast::Call const&, std::string_view normalised);

// ==== The name table ====

GlobalEntry const* find_global_entry(std::string_view normalised);
// True for every name that the router or one of its handlers answers.
bool global_name_exists(std::string_view normalised);
bool builtin_constructor_precedes_user_type(std::string_view normalised);
bool is_overridable_builtin_name(std::string_view normalised);

// A script's path as the file sandbox maps it, or the sandbox's refusal (files.h holds the rest).
Result<std::string> sandboxed_runtime_path(std::string_view path);

// Every row of every family, for tests and listings.
std::span<GlobalEntry const> global_entries();
// Spellings given by more than one family row; empty unless two families collide.
std::vector<std::string_view> duplicate_global_names();

}
