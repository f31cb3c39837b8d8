// Session files: one per id in a folder only this user can enter.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <string_view>

namespace tanvo::service {

inline constexpr size_t MAX_SESSION_FILE_BYTES = 1 << 20;

// Made 0700 when missing; a link, another user's folder or one open to group or others fails.
Result<void> ensure_private_session_folder(std::string const& folder);
// Written to a fresh 0600 file beside it, then renamed over, so a reader sees old or new.
Result<void> write_session_file(std::string const& folder, std::string_view id, std::string_view bytes);
// Nothing for a missing file, a bad id, a link or a file over the limit.
Result<std::optional<std::string>> read_session_file(std::string const& folder, std::string_view id);
void remove_session_file(std::string const& folder, std::string_view id);

}
