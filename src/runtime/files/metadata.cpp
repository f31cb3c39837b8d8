// File status, permissions and directory listings.
#include "runtime/files/metadata.h"

#include "runtime/files/files.h"
#include "template/paths.h"
#include "value.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::files {

using templates::system_error_text;

namespace {

// Stats the mapped path but words the failure with `text`, the path as the caller wrote it.
// `mapped.stat` hands back an error number, zero for success, and `what` opens the message.
Result<struct ::stat> status_of(std::string_view text, SandboxPath const& mapped, std::string_view what)
{
    struct ::stat info {};
    if (int error = mapped.stat(info))
        return file_failure(what, text, error);
    return info;
}

// Empty for a time before the epoch, which each caller settles its own way: `file_mtime` turns it
// into an error, `file_metadata_map` into null. Second 0 itself is a valid date, and the fraction
// of a second is dropped.
std::optional<DateValue> mtime_date(struct ::stat const& info)
{
    if (info.st_mtim.tv_sec < 0)
        return std::nullopt;
    return DateValue { int64_t(info.st_mtim.tv_sec), DateTimeZone::local(), {} };
}

std::string octal(uint32_t bits) { return fmt::format("{:o}", bits); }

bool is_decimal_name(std::string_view name)
{
    // At most 18 digits, so the largest accepted name, 999999999999999999, still fits a 64-bit
    // integer and `std::stoll` in `name_before` cannot throw. Longer digit runs compare as bytes.
    return !name.empty() && name.size() < 19 && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// Two decimal names compare as numbers, anything else byte by byte.
bool name_before(std::string const& a, std::string const& b)
{
    if (is_decimal_name(a) && is_decimal_name(b))
        return std::stoll(a) < std::stoll(b);
    return a < b;
}

}

TanvoError file_failure(std::string_view what, std::string_view path, TanvoError reason)
{
    // A reason that carries an error type goes back untouched, since wrapping it in a new message
    // would lose that type.
    if (reason.error_type())
        return reason;
    return TanvoError(fmt::format("{} `{}`: {}", what, path, reason.message()));
}

TanvoError file_failure(std::string_view what, std::string_view path, int error_number)
{
    return TanvoError(fmt::format("{} `{}`: {}", what, path, system_error_text(error_number)));
}

Result<Value> file_size(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    auto info = TRY(status_of(text, mapped, "failed to stat"));
    return Value::small_integer(i128(info.st_size));
}

Result<Value> file_mtime(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    auto info = TRY(status_of(text, mapped, "failed to read mtime for"));
    auto date = mtime_date(info);
    if (!date)
        return TanvoError(fmt::format("invalid mtime for `{}`: {} seconds before the epoch", text,
            -int64_t(info.st_mtim.tv_sec)));
    return Value::date(*date);
}

Result<Value> file_metadata_map(std::string_view text, SandboxPath const& mapped)
{
    ValueMap map;
    map.emplace("path", Value::string(text));
    struct ::stat info {};
    int error = mapped.stat(info);
    // Only ENOENT counts as "does not exist". Other errors, such as a denied search permission on
    // a parent, leave the answer unknown and so fail the call.
    if (error && error != ENOENT)
        return file_failure("failed to stat", text, error);
    bool exists = error == 0;
    bool directory = exists && S_ISDIR(info.st_mode);
    bool regular = exists && S_ISREG(info.st_mode);
    auto date = exists ? mtime_date(info) : std::nullopt;
    // Null covers both a missing path and a time before the epoch; `exists` tells the two apart.
    Value time = date ? Value::date(*date) : Value::null();
    map.emplace("exists", Value::boolean(exists));
    map.emplace("is_directory", Value::boolean(directory));
    map.emplace("isdirectory", Value::boolean(directory));
    map.emplace("is_file", Value::boolean(regular));
    map.emplace("isfile", Value::boolean(regular));
    map.emplace("modificationtime", time);
    map.emplace("modified", time);
    // A missing path reports size 0, the same as an empty file, so `info` is read only when the
    // stat succeeded.
    map.emplace("size", Value::small_integer(exists ? i128(info.st_size) : 0));
    return Value::map(std::move(map));
}

Result<Value> file_info(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    Value map = TRY(file_metadata_map(text, mapped));
    auto text_or_null = [](std::optional<std::string> part) {
        return part ? Value::string(std::move(*part)) : Value::null();
    };
    auto& entries = map.map_entries_mut();
    // A tag, so that only maps the runtime made can stand for a file.
    entries.insert_or_assign("__type", Value::tag("file"));
    // These three come from the text the caller gave, not from the mapped path, so they are filled
    // in for a missing file too. A part the path lacks becomes null.
    entries.insert_or_assign("basename", text_or_null(path_last_component(text)));
    entries.insert_or_assign("extension", text_or_null(path_extension(text)));
    entries.insert_or_assign("parent", text_or_null(path_parent(text)));
    return map;
}

Result<Value> file_permissions(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    auto info = TRY(status_of(text, mapped, "failed to stat"));
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
    // a regular file with mode 0100644 gives "644", without a leading zero.
    return Value::string(octal(uint32_t(info.st_mode) & 07777));
}

// Numbers are taken by value, while strings are read as octal digits: "755" and "0o755" both run
// 7, 61, 493, but the number 755 stays 755. Empty text, a digit above 7 or a value beyond 32 bits
// gives nothing.
std::optional<uint32_t> parse_mode_value(Value const& value)
{
    if (!value.is(ValueKind::String)) {
        auto number = as_integer(value);
        if (!number || *number < 0 || *number > i128(UINT32_MAX))
            return std::nullopt;
        return uint32_t(*number);
    }
    std::string_view text = value.text();
    while (text.starts_with("0o"))
        text.remove_prefix(2);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        mode = mode * 8 + uint64_t(c - '0');
        // Checked after every digit, so `mode` is at most 32 bits wide before the next
        // multiplication and the 64-bit sum cannot wrap, however long the text is.
        if (mode > UINT32_MAX)
            return std::nullopt;
    }
    return uint32_t(mode);
}

Result<Value> set_file_permissions(std::string_view text, uint32_t mode)
{
    auto mapped = TRY(sandboxed_path(text));
    if (!mapped.rooted()) {
        if (::chmod(mapped.path.c_str(), mode_t(mode)) != 0)
            return file_failure("failed to chmod", text, errno);
        return Value();
    }
    TRY(chmod_beneath(text, mapped, mode));
    return Value();
}

Result<void> chmod_beneath(std::string_view text, SandboxPath const& mapped, uint32_t mode)
{
    // O_PATH needs no read permission on the file itself, so a file with mode 000 can still have
    // its mode changed.
    auto fd = mapped.open(O_PATH);
    if (fd.is_error())
        return file_failure("failed to chmod", text, fd.release_error());
    // `fchmod` refuses an O_PATH descriptor, so the change goes through its /proc link, which
    // leads to the very file opened. This needs /proc mounted and `fd` open until the call is
    // done.
    std::string through = "/proc/self/fd/" + std::to_string(fd.value().get());
    if (::chmod(through.c_str(), mode_t(mode)) != 0)
        return file_failure("failed to chmod", text, errno);
    return {};
}

Result<Value> directory_list(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    return directory_list_mapped(text, mapped);
}

FolderNames read_folder_names(int folder)
{
    FolderNames result;
    // `closedir` also closes the descriptor its stream was built on, so the stream gets a
    // duplicate and the caller's `folder` stays open. The two share one read position.
    int fd = ::dup(folder);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        // Holds the error of whichever call failed, `dup` or `fdopendir`, and is taken before
        // `close` can overwrite it.
        result.open_error = errno;
        if (fd >= 0)
            ::close(fd);
        return result;
    }
    for (;;) {
        // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            result.read_error = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            result.names.emplace_back(name);
    }
    ::closedir(dir);
    return result;
}

Result<Value> directory_list_mapped(std::string_view text, SandboxPath const& mapped)
{
    auto fd = mapped.open(O_RDONLY | O_DIRECTORY);
    if (fd.is_error())
        return file_failure("failed to list", text, fd.release_error());
    FolderNames listed = read_folder_names(fd.value().get());
    if (listed.open_error)
        return file_failure("failed to list", text, listed.open_error);
    // Names read before the break are discarded, so a partial listing is never returned as a whole
    // one.
    if (listed.read_error)
        return TanvoError(system_error_text(listed.read_error));
    std::vector<std::string> names;
    names.reserve(listed.names.size());
    for (auto const& name : listed.names)
        names.push_back(utf8_lossy(name));
    // Sorted after the conversion, so the comparison sees the same text that is returned.
    std::ranges::stable_sort(names, name_before);
    ValueList items;
    items.reserve(names.size());
    for (auto& name : names)
        items.push_back(Value::string(std::move(name)));
    return Value::array(std::move(items));
}


Result<void> make_directories(SandboxPath const& mapped, std::string_view text, std::string_view lead)
{
    std::string_view walk = mapped.rooted() ? std::string_view(mapped.below) : std::string_view(mapped.path);
    // An absolute path without a root starts at "/"; everything else starts at "." as `open_below`
    // resolves it.
    auto start = mapped.open_below(!mapped.rooted() && walk.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
    if (start.is_error())
        return file_failure(lead, text, start.release_error());
    UniqueFd folder = start.release_value();
    std::string prefix = walk.starts_with('/') ? "/" : "";
    size_t i = 0;
    // For "/a//b" the prefix goes "/", "/a", "/a/b"; the empty parts around the doubled slash are
    // skipped. A failure midway leaves the levels already made in place.
    while (i < walk.size()) {
        size_t slash = walk.find('/', i);
        size_t end = slash == std::string_view::npos ? walk.size() : slash;
        std::string part(walk.substr(i, end - i));
        i = end + 1;
        if (part.empty() || part == ".")
            continue;
        // An existing entry is fine at this point; if it is not a directory, the O_DIRECTORY open
        // below fails instead.
        if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return file_failure(lead, text, errno);
        if (!prefix.empty() && prefix.back() != '/')
            prefix += '/';
        prefix += part;
        // Opens the whole prefix through `mapped` rather than the one part relative to `folder`,
        // so each level is resolved by the mapping's own rules.
        auto next = mapped.open_below(prefix, O_PATH | O_DIRECTORY);
        if (next.is_error())
            return file_failure(lead, text, next.release_error());
        folder = next.release_value();
    }
    return {};
}

Result<void> remove_tree(int folder, std::string const& name, int depth)
{
    // Each level keeps a stack frame and an open directory, so the recursion is bounded.
    if (depth > 4096)
        return TanvoError(system_error_text(ELOOP));
    // O_NOFOLLOW together with O_DIRECTORY makes this fail when `name` is a link or a plain file;
    // only a real folder is entered.
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return TanvoError(system_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return TanvoError(system_error_text(errno));
    }
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        std::string child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        struct ::stat info {};
        // An entry that cannot be examined is skipped; if it is still there, the final removal of
        // the folder fails because it is not empty.
        if (::fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // The stat did not follow links, so a link to a folder lands in the other branch and only
        // the link is removed.
        if (S_ISDIR(info.st_mode)) {
            if (auto removed = remove_tree(fd, child, depth + 1); removed.is_error()) {
                ::closedir(dir);
                return removed;
            }
        } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
            // Saved first because `closedir` may change errno.
            int error = errno;
            ::closedir(dir);
            return TanvoError(system_error_text(error));
        }
    }
    ::closedir(dir);
    // Comes last, since a folder can be removed only once it is empty. An earlier failure returns
    // before this, with the entries removed so far gone.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
        return TanvoError(system_error_text(errno));
    return {};
}

}
