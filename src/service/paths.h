// Request targets to files under the document root, and the rules that keep a site's sources
// and everything outside the root from being served.
#pragma once

#include "error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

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
// With RootOut::Kept, root is the root's O_PATH descriptor, held open while it is held.
struct KeptRoot;
struct OpenedFile {
    int fd = -1;
    uint64_t size = 0;
    int64_t modified_seconds = 0;
    int64_t modified_nanoseconds = 0;
    std::shared_ptr<KeptRoot const> root;
    // With RootOut::Kept, set when no link lay on the way: the path below the root, which
    // then is the page's real path below the root's real path.
    std::optional<std::string> link_free_path;
};
// Static files refuse every link the kernel cannot confine to the root (absolute ones); pages
// accept one whose real path still lies under the real root.
enum class LinksOut : uint8_t { Refused, CheckedByRealPath };
enum class RootOut : uint8_t { Closed, Kept };
// A root directory's descriptor, kept by each thread for the requests that follow: a root
// is checked by one stat of its path (the same device and inode: the descriptor pins the
// directory, so no other can take its number) instead of opened, located and closed again.
struct KeptRoot {
    std::string text;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;

    KeptRoot() = default;
    KeptRoot(KeptRoot const&) = delete;
    KeptRoot& operator=(KeptRoot const&) = delete;
    ~KeptRoot();
    // Where the descriptor lies, looked up once; none when it cannot be told.
    std::optional<std::string> const& real_path() const;

private:
    mutable std::optional<std::optional<std::string>> m_real_path;
};

// How many times this thread has opened a root directory (a test hook).
uint64_t roots_opened();

Result<OpenedFile> open_beneath(std::string const& root, std::string const& path, LinksOut = LinksOut::Refused,
    RootOut = RootOut::Closed);

TanvoError not_found();
TanvoError read_failure(std::string_view path, int error_number);

}
