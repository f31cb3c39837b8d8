// File-system helpers of the template engine: descriptors, canonical and lexical paths,
// containment by whole components, and the names that messages show.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::templates {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// What the cache compares to tell whether a file changed.
struct FileStamp {
    std::optional<std::pair<int64_t, int64_t>> modified;  // seconds and nanoseconds
    uint64_t length = 0;
    bool directory = false;
    bool operator==(FileStamp const&) const = default;
};

// Errors of these helpers carry only the system's text, for the caller to quote.
std::string system_error_text(int error_number);

Result<UniqueFd> open_for_reading(std::string const& path);
Result<FileStamp> descriptor_stamp(int fd);
Result<FileStamp> path_stamp(std::string const& path);
// Everything left to read, as it comes.
Result<std::string> read_descriptor_bytes(int fd);
// The same, required to be UTF-8 text.
Result<std::string> read_descriptor(int fd);

// The path with every symbolic link resolved; the file must exist.
Result<std::string> canonical_path(std::string const& path);
// Where an open descriptor really lies, so that what was checked is what is read.
Result<std::string> descriptor_path(int fd);

// Splits at `/`; empty components vanish, so repeated and trailing separators count once.
template<typename F>
void for_each_path_component(std::string_view path, F&& f)
{
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > i)
            f(path.substr(i, end - i));
        i = end + 1;
    }
}
// The components joined by `/`, led by one when rooted.
std::string join_components(std::vector<std::string_view> const& parts, bool rooted);

// What a `..` with nothing left to remove does; a rooted path drops it either way.
enum class LeadingParents { Drop, KeepWhenRelative };
// `.` and `..` resolved without the file system.
std::string normalize_path(std::string_view path, LeadingParents leading = LeadingParents::Drop);
// Whether path equals root or lies below it, compared by whole components.
bool path_within(std::string_view path, std::string_view root);
// The part of path below root ("" for root itself); path must lie within root.
std::string_view path_below(std::string_view path, std::string_view root);
std::optional<std::string> parent_directory(std::string_view path);
std::string join_path(std::string_view directory, std::string_view path);
inline bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The path as text: invalid UTF-8 replaced, backslashes turned into `/`.
std::string display_path(std::string_view path);
// The final component when it is valid UTF-8, else the display path.
std::string file_include_label(std::string_view path);

}
