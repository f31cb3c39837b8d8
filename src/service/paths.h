// Request targets to files under the document root, and the rules that keep a site's sources
// and everything outside the root from being served.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::service {

// The root joined with the cleaned target, or an index file, a bracketed substitute or the
// nearest url_handler.rorar. Not canonical; it may name nothing. The only failure is a target
// that climbs out ("path traversal is not allowed").
Result<std::string> resolve_path(std::string_view document_root, std::string_view target);

std::string join_path(std::string_view parent, std::string_view name);
// Whether `path` is `root` or lies below it, comparing whole components, without the disk.
bool path_within(std::string_view path, std::string_view root);
// The part of `path` below `root` (no leading "/"); nothing when it does not lie below.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root);
// The text after the last "." of the last component, unless that "." starts the name.
std::optional<std::string_view> path_extension(std::string_view path);

// A name that must never reach a client as it is: a component that starts with "." (but
// ".well-known"), a NUL, an .inc file, or a page extension in other letters (x.RORAR).
bool is_hidden_from_clients(std::string_view relative_path);

// With links followed, `path` lies under the real root; false when either cannot be resolved.
bool really_within(std::string const& path, std::string const& root);

// Opens a regular file for reading by its path below the root, without leaving the root
// through a link or "..". A refusal is "not found" with code 404; a missing file is the read
// failure "failed to read `path`: ..."; a directory is "directory has no index file".
// With RootOut::Kept, root_fd is the root's O_PATH descriptor, the caller's to close.
struct OpenedFile {
    int fd = -1;
    uint64_t size = 0;
    int64_t modified_seconds = 0;
    int64_t modified_nanoseconds = 0;
    int root_fd = -1;
    // With RootOut::Kept, set when no link lay on the way: the path below the root, which
    // then is the page's real path below the root's real path.
    std::optional<std::string> link_free_path;
};
// Static files refuse every link the kernel cannot confine to the root (absolute ones); pages
// accept one whose real path still lies under the real root.
enum class LinksOut : uint8_t { Refused, CheckedByRealPath };
enum class RootOut : uint8_t { Closed, Kept };
Result<OpenedFile> open_beneath(std::string const& root, std::string const& path, LinksOut = LinksOut::Refused,
    RootOut = RootOut::Closed);

TanvoError not_found();
TanvoError read_failure(std::string_view path, int error_number);

}
