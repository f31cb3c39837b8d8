// The file sandbox, the path-text rules and the entry points of the files subsystem that other
// families call: the file globals' handler, the sys_process object and its process table.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "template/paths.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace tanvo::files {

using templates::UniqueFd;

// ==== Path text (no file system) ====

// `.` skipped, `..` removes a name, stays at the root, and is kept above a relative start.
std::string normalize_runtime_path(std::string_view path);
// Whether path's components begin with root's; the empty root holds every relative path.
bool lies_under(std::string_view path, std::string_view root);
bool has_parent_component(std::string_view path);
// The last component when it is a name; none for "", "/", "." and a path ending in "..".
std::optional<std::string> path_last_component(std::string_view path);
// After the last dot of the name, unless the dot opens it; none without.
std::optional<std::string> path_extension(std::string_view path);
// The path without its last component, the root kept; none for "" and "/".
std::optional<std::string> path_parent(std::string_view path);

// ==== The sandbox ====

// TANVO_FILE_ROOT when set, valid UTF-8 and not empty; read at every call.
std::optional<std::string> file_sandbox_root();
bool file_root_required();
// The folder the process started in, so that a relative root does not move with the cwd.
std::string const& start_directory();

// A refusal: error type "security", code 403.
TanvoError sandbox_refusal(std::string message);
// Paths reach the system as C strings, which a NUL byte would cut short.
Result<void> refuse_nul(std::string_view path);

// A mapped path. Under a root it also carries the root's descriptor and the part below the
// root, and every use goes through `openat2` beneath that descriptor, so that a link made or
// swapped after the check cannot lead out.
struct SandboxPath {
    std::string path;     // what the mapping gives: the candidate, absolute under a root
    std::string written;  // the script's text, for messages
    UniqueFd root;        // under a root: its descriptor
    std::string below;    // relative to the root; "." for the root itself
    bool under_root = false;
    int root_error = 0;   // why the root could not be opened

    bool rooted() const { return under_root; }
    // The file itself, links followed beneath the root. Errors carry errno's text only.
    Result<UniqueFd> open(int flags, unsigned mode = 0) const { return open_below(rooted() ? below : path, flags, mode); }
    // Another path below the same root (or a plain path without one).
    Result<UniqueFd> open_below(std::string const& below, int flags, unsigned mode = 0) const;
    // The folder that holds the last component, with that component's name, so that the `*at`
    // calls act on the entry itself.
    struct Parent {
        UniqueFd folder;  // AT_FDCWD stands in when not rooted
        std::string name;
        int at() const;  // the folder, or AT_FDCWD
    };
    Result<Parent> open_parent() const;
    // stat through links; returns errno (0 on success).
    int stat(struct ::stat& out) const;
};

// The strict mapping of the file globals: `..` is refused under a root.
Result<SandboxPath> sandboxed_path(std::string_view text);
// The mapping of file objects and imports: normalised first.
Result<SandboxPath> runtime_sandboxed_path(std::string_view text);
// The same, as a path text for callers that open it themselves.
Result<std::string> runtime_sandboxed_path_text(std::string_view text);
// None for an empty text; refused with "path `…` escapes template root".
Result<std::optional<std::string>> template_root_relative_path(std::string_view root, std::string_view text);
// The lexical candidate resolved through links as far as it exists (bounded: a loop refuses).
std::optional<std::string> resolve_links(std::string_view path);

// The whole file, read beneath the root when there is one.
Result<std::string> read_mapped_file(SandboxPath const&);

// ==== Globals and the process table ====

// The `files` link of the global router: answers the file, directory and path globals,
// declines every other name (never file, dir, directory or sourcefile).
bool files_handler_serves(std::string_view normalised);
std::optional<Result<Value>> call_files_global(CallContext&);

// sys_process, sysprocess, os_process and osprocess.
std::span<Builtin const> process_globals();
// Every member of a sys_process object; declines other receivers and unknown names.
std::optional<Result<Value>> call_sys_process_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args);
// A program run to its end outside any state's table: standard input empty, its standard error
// kept. Past the timeout its whole group is killed. A start failure carries the system's text only.
struct FinishedProgram {
    int wait_status = 0;
    bool timed_out = false;
    std::string error_output;
};
Result<FinishedProgram> run_program(std::string const& command, std::vector<std::string> const& args,
    std::vector<std::pair<std::string, std::string>> const& env, std::optional<std::chrono::milliseconds> timeout);
// The missing folders above a file path, beneath the sandbox; "failed to create parent directory …".
Result<void> create_parent_directories(std::string_view path);

// Kills every child of the state with its process group and reaps detached ones.
void close_all_processes(Runtime&);

}
