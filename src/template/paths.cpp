// File-system helpers of the template engine.
#include "template/paths.h"

#include "value.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::templates {

namespace {

// Turns POSIX calls on descriptors and paths into Results, with errno as the error text, and works
// out other paths purely as strings. Opening, stamping and reading go through one descriptor, so a
// caller can check and read the same file even if its path changes meanwhile. The lexical helpers
// never ask the disk, so they know nothing of symbolic links; a caller that cares resolves those
// first with canonical_path or descriptor_path.
TanvoError system_error(int error_number) { return TanvoError(system_error_text(error_number)); }

FileStamp stamp_from(struct stat const& info)
{
    FileStamp stamp;
    // Nanoseconds let the stamp tell apart two writes within one second that leave the length the
    // same, as far as the file system records them.
    stamp.modified = std::pair<int64_t, int64_t>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    stamp.length = uint64_t(info.st_size);
    stamp.directory = S_ISDIR(info.st_mode);
    return stamp;
}

}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        // The source is left at -1, so its destructor closes nothing and the descriptor keeps one
        // owner.
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string system_error_text(int error_number)
{
    return std::string(TanvoError::from_errno(error_number).message());
}

Result<UniqueFd> open_for_reading(std::string const& path)
{
    // Non-blocking, so that a named pipe in place of a template cannot hang the render.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return system_error(errno);
    return UniqueFd(fd);
}

Result<FileStamp> descriptor_stamp(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return system_error(errno);
    return stamp_from(info);
}

Result<FileStamp> path_stamp(std::string const& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return system_error(errno);
    return stamp_from(info);
}

Result<std::string> read_descriptor_bytes(int fd)
{
    std::string text;
    struct stat info;
    // The size is only a hint to save reallocations; the loop below reads until end of file, so a
    // file that grows or shrinks meanwhile still reads correctly.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        text.reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte arrived, so it is simply tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return system_error(errno);
        if (count == 0)
            break;
        text.append(buffer, size_t(count));
    }
    return text;
}

Result<std::string> read_descriptor(int fd)
{
    auto text = TRY(read_descriptor_bytes(fd));
    if (!is_valid_utf8(text))
        return TanvoError("file does not contain valid UTF-8");
    return text;
}

Result<std::string> canonical_path(std::string const& path)
{
    // With a null buffer realpath allocates the result with malloc, hence the copy and the free
    // below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return system_error(errno);
    std::string result(resolved);
    std::free(resolved);
    return result;
}

Result<std::string> descriptor_path(int fd)
{
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0)
        return system_error(errno);
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // may hold a truncated path and is refused.
    if (size_t(length) >= target.size())
        return system_error(ENAMETOOLONG);
    target.resize(size_t(length));
    // A file removed since it was opened has no name left to check.
    if (target.empty() || target.front() != '/' || target.ends_with(" (deleted)"))
        return system_error(ENOENT);
    return target;
}

std::string join_components(std::vector<std::string_view> const& parts, bool rooted)
{
    std::string result = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            result += '/';
        result += parts[i];
    }
    return result;
}

// Keeps a stack of components that `..` pops. For "a/../../b" the first `..` removes "a"; the
// second finds nothing, so Drop gives "b" and KeepWhenRelative gives "../b". "/../b" gives "/b"
// either way, and "a/.." gives an empty string.
std::string normalize_path(std::string_view path, LeadingParents leading)
{
    bool absolute = is_absolute_path(path);
    std::vector<std::string_view> parts;
    for_each_path_component(path, [&](std::string_view part) {
        if (part == ".")
            return;
        if (part == "..") {
            // A kept `..` must not be popped by the next one, or "../.." would collapse to
            // nothing.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (leading == LeadingParents::KeepWhenRelative && !absolute)
                parts.push_back(part);
            return;
        }
        parts.push_back(part);
    });
    return join_components(parts, absolute);
}

// `.` and `..` are compared as ordinary names, so both paths should be normalized first. Under
// root "/srv/www", "/srv/www2" fails at its second component, where a plain prefix test would
// accept it.
bool path_within(std::string_view path, std::string_view root)
{
    if (is_absolute_path(path) != is_absolute_path(root))
        return false;
    std::vector<std::string_view> root_parts;
    for_each_path_component(root, [&](std::string_view part) { root_parts.push_back(part); });
    size_t index = 0;
    bool inside = true;
    for_each_path_component(path, [&](std::string_view part) {
        if (index < root_parts.size() && part != root_parts[index])
            inside = false;
        ++index;
    });
    // A path shorter than root matches every component it has, so the count must also reach
    // root's: "/srv" is not within "/srv/www".
    return inside && index >= root_parts.size();
}

// Counts components without comparing them, which is why path must already lie within root. The
// view returned points into path: "/srv/www//a/b" below "/srv/www" gives "a/b".
std::string_view path_below(std::string_view path, std::string_view root)
{
    // Skip as many components of path as root has.
    size_t wanted = 0;
    for_each_path_component(root, [&](std::string_view) { ++wanted; });
    size_t i = 0;
    while (wanted > 0 && i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        while (i < path.size() && path[i] != '/')
            ++i;
        --wanted;
    }
    while (i < path.size() && path[i] == '/')
        ++i;
    return path.substr(i);
}

std::optional<std::string> parent_directory(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (path.empty() || path == "/" || slash == std::string_view::npos)
        return std::nullopt;
    // The parent of "/a" is the root itself; cutting at the slash would leave an empty string.
    if (slash == 0)
        return std::string("/");
    return std::string(path.substr(0, slash));
}

std::string join_path(std::string_view directory, std::string_view path)
{
    if (is_absolute_path(path) || directory.empty())
        return std::string(path);
    std::string joined(directory);
    if (joined.back() != '/')
        joined += '/';
    joined += path;
    return joined;
}

std::string display_path(std::string_view path)
{
    std::string text = utf8_lossy(path);
    // Bytewise replacement is sound because no byte of a multibyte UTF-8 character equals a
    // backslash.
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

std::string file_include_label(std::string_view path)
{
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    size_t slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    // For "/" or a path ending in `..` the last component names nothing useful, so the whole path
    // is shown.
    if (!name.empty() && name != "." && name != ".." && is_valid_utf8(name))
        return std::string(name);
    return display_path(path);
}

}
