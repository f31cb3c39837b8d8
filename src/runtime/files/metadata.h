// Status, permission and listing operations behind the file globals.
#pragma once

#include "error.h"
#include "forward.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace tanvo::files {

struct SandboxPath;

// "<what> `<path>`: <description>", or a sandbox refusal passed on unchanged.
TanvoError file_failure(std::string_view what, std::string_view path, TanvoError reason);
TanvoError file_failure(std::string_view what, std::string_view path, int error_number);

Result<Value> file_size(std::string_view text);
Result<Value> file_mtime(std::string_view text);
// Without `__type` and the three name keys.
Result<Value> file_metadata_map(std::string_view text, SandboxPath const& mapped);
Result<Value> file_info(std::string_view text);
Result<Value> file_permissions(std::string_view text);
std::optional<uint32_t> parse_mode_value(Value const&);
Result<Value> set_file_permissions(std::string_view text, uint32_t mode);
// Through a descriptor of the mapped path, opened beneath the root when there is one, so that the
// change lands where the check looked.
Result<void> chmod_beneath(std::string_view text, SandboxPath const& mapped, uint32_t mode);
Result<Value> directory_list(std::string_view text);
// The listing of an already mapped path, names in natural order.
Result<Value> directory_list_mapped(std::string_view text, SandboxPath const& mapped);

// Makes every missing level of the mapped path, each in its parent, the next parent opened
// beneath the root; failures read "<lead> `<text>`: ...".
Result<void> make_directories(SandboxPath const& mapped, std::string_view text, std::string_view lead);

// Removes the folder `name` beneath the open folder `folder` and all it holds, never following a
// link; `depth` counts the levels above.
Result<void> remove_tree(int folder, std::string const& name, int depth = 0);

// The names in an open folder, "." and ".." left out, as the bytes the system gives, read through
// a descriptor of its own. `open_error` is set when the folder could not be read at all,
// `read_error` when the listing broke off.
struct FolderNames {
    std::vector<std::string> names;
    int open_error = 0;
    int read_error = 0;
};
FolderNames read_folder_names(int folder);

}
