// The file sandbox: path texts mapped under TANVO_FILE_ROOT and opened beneath its descriptor.
#include "runtime/files/files.h"

#include "config.h"
#include "runtime/names.h"
#include "value.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tanvo::files {

using templates::for_each_path_component;
using templates::is_absolute_path;
using templates::system_error_text;

namespace {


std::string current_directory()
{
    std::string buffer(PATH_MAX, '\0');
    if (!::getcwd(buffer.data(), buffer.size()))
        return "/";
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Taken before main, so that no script has moved the current directory yet.
std::string const s_start_directory = current_directory();

std::string joined(std::string_view base, std::string_view rest)
{
    std::string out(base);
    if (out.empty() || out.back() != '/')
        out += '/';
    out += rest;
    return out;
}

std::string absolute_root(std::string const& root)
{
    return is_absolute_path(root) ? root : joined(s_start_directory, root);
}

// The components of path after as many as root has; "." for none.
std::string path_below(std::string_view path, std::string_view root)
{
    size_t skip = 0;
    for_each_path_component(root, [&](std::string_view) { ++skip; });
    std::string out;
    for_each_path_component(path, [&](std::string_view part) {
        if (skip > 0) {
            --skip;
            return;
        }
        if (!out.empty())
            out += '/';
        out += part;
    });
    return out.empty() ? std::string(".") : out;
}

TanvoError outside(std::string_view written)
{
    return sandbox_refusal(fmt::format("path `{}` is outside TANVO_FILE_ROOT", written));
}

int open_beneath(int root, std::string const& below, int flags, unsigned mode)
{
    open_how how {};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, root, below.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EINTR)
            return int(fd);
    }
}

// The lexical candidate passed; now both sides are judged on their real locations.
Result<SandboxPath> finish_rooted(std::string const& root_text, std::string candidate, std::string_view written)
{
    std::string root = normalize_runtime_path(absolute_root(root_text));
    auto real_root = resolve_links(root);
    auto real_candidate = resolve_links(candidate);
    if (!real_root || !real_candidate || !lies_under(*real_candidate, *real_root))
        return outside(written);
    SandboxPath mapped;
    mapped.below = path_below(candidate, root);
    mapped.path = std::move(candidate);
    mapped.written = written;
    mapped.under_root = true;
    // A root that cannot be opened fails the operation itself, with the system's reason.
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        mapped.root_error = errno;
    mapped.root = UniqueFd(fd);
    return mapped;
}

Result<void> refuse_when_required()
{
    if (file_root_required())
        return sandbox_refusal("TANVO_FILE_ROOT is required for file access");
    return {};
}

}

// ==== Path text ====

std::string normalize_runtime_path(std::string_view path)
{
    return templates::normalize_path(path, templates::LeadingParents::KeepWhenRelative);
}

bool lies_under(std::string_view path, std::string_view root)
{
    if (is_absolute_path(path) != is_absolute_path(root))
        return false;
    // A "." in the middle counts for nothing; at the start of a relative path it is a marker.
    auto parts_of = [](std::string_view text) {
        std::vector<std::string_view> parts;
        bool first = true;
        for_each_path_component(text, [&](std::string_view part) {
            if (part != "." || (first && !is_absolute_path(text)))
                parts.push_back(part);
            first = false;
        });
        return parts;
    };
    auto root_parts = parts_of(root);
    auto path_parts = parts_of(path);
    if (path_parts.size() < root_parts.size())
        return false;
    return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

bool has_parent_component(std::string_view path)
{
    bool found = false;
    for_each_path_component(path, [&](std::string_view part) { found = found || part == ".."; });
    return found;
}

std::optional<std::string> path_last_component(std::string_view path)
{
    std::string_view last;
    for_each_path_component(path, [&](std::string_view part) {
        if (part != "." || last.empty())
            last = part;
    });
    if (last.empty() || last == "." || last == "..")
        return std::nullopt;
    return std::string(last);
}

std::optional<std::string> path_extension(std::string_view path)
{
    auto name = path_last_component(path);
    if (!name)
        return std::nullopt;
    size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string> path_parent(std::string_view path)
{
    bool rooted = is_absolute_path(path);
    std::vector<std::string_view> parts;
    for_each_path_component(path, [&](std::string_view part) {
        if (part != "." || parts.empty())
            parts.push_back(part);
    });
    if (parts.empty())
        return std::nullopt;
    parts.pop_back();
    return templates::join_components(parts, rooted);
}

// ==== The sandbox ====

std::optional<std::string> file_sandbox_root()
{
    auto root = environment_value("TANVO_FILE_ROOT");
    if (!root || root->empty() || !is_valid_utf8(*root))
        return std::nullopt;
    return root;
}

bool file_root_required()
{
    auto flag = environment_value("TANVO_FILE_ROOT_REQUIRED");
    if (!flag || !is_valid_utf8(*flag))
        return false;
    for (char& c : *flag)
        c = names::lower_ascii(c);
    return *flag == "1" || *flag == "on" || *flag == "yes" || *flag == "true";
}

std::string const& start_directory() { return s_start_directory; }

TanvoError sandbox_refusal(std::string message)
{
    return std::move(TanvoError(std::move(message)).with_error_type("security").with_code(403));
}

Result<void> refuse_nul(std::string_view path)
{
    if (path.find('\0') == std::string_view::npos)
        return {};
    std::string shown;
    for (char c : path)
        shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    return sandbox_refusal(fmt::format("path `{}` holds a NUL byte", shown));
}

Result<SandboxPath> sandboxed_path(std::string_view text)
{
    TRY(refuse_nul(text));
    if (auto root = file_sandbox_root()) {
        if (has_parent_component(text))
            return sandbox_refusal(fmt::format("path `{}` escapes TANVO_FILE_ROOT", text));
        std::string absolute = normalize_runtime_path(absolute_root(*root));
        std::string candidate = is_absolute_path(text) ? normalize_runtime_path(text)
                                                  : normalize_runtime_path(joined(absolute, text));
        if (!lies_under(candidate, absolute))
            return outside(text);
        return finish_rooted(*root, std::move(candidate), text);
    }
    TRY(refuse_when_required());
    SandboxPath mapped;
    mapped.path = text;
    mapped.written = text;
    return mapped;
}

Result<SandboxPath> runtime_sandboxed_path(std::string_view text)
{
    TRY(refuse_nul(text));
    std::string normal = normalize_runtime_path(text);
    if (!is_absolute_path(text) && has_parent_component(normal))
        return sandbox_refusal(fmt::format("path `{}` escapes runtime file root", text));
    if (auto root = file_sandbox_root()) {
        std::string absolute = normalize_runtime_path(absolute_root(*root));
        std::string candidate = is_absolute_path(text) ? normal : normalize_runtime_path(joined(absolute, text));
        if (!lies_under(candidate, absolute))
            return outside(text);
        return finish_rooted(*root, std::move(candidate), text);
    }
    TRY(refuse_when_required());
    SandboxPath mapped;
    mapped.path = std::move(normal);
    mapped.written = text;
    return mapped;
}

Result<std::string> runtime_sandboxed_path_text(std::string_view text)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    return std::move(mapped.path);
}

Result<std::optional<std::string>> template_root_relative_path(std::string_view root, std::string_view text)
{
    if (text.empty())
        return std::optional<std::string>();
    TRY(refuse_nul(text));
    std::string relative;
    if (is_absolute_path(text)) {
        for_each_path_component(text, [&](std::string_view part) {
            if (part == "." || part == "..")
                return;
            if (!relative.empty())
                relative += '/';
            relative += part;
        });
    } else {
        relative = text;
    }
    std::string normal_root = normalize_runtime_path(root);
    std::string candidate = normalize_runtime_path(joined(normal_root, relative));
    auto escape = [&] { return sandbox_refusal(fmt::format("path `{}` escapes template root", text)); };
    if (!lies_under(candidate, normal_root))
        return escape();
    auto real_root = resolve_links(normal_root);
    auto real_candidate = resolve_links(candidate);
    if (!real_root || !real_candidate || !lies_under(*real_candidate, *real_root))
        return escape();
    return std::optional<std::string>(std::move(candidate));
}

std::optional<std::string> resolve_links(std::string_view path)
{
    constexpr int LINK_BUDGET = 40;
    // Components still to walk, the next one last.
    std::vector<std::string> pending;
    auto push_parts = [&](std::string_view text) {
        std::vector<std::string> parts;
        for_each_path_component(text, [&](std::string_view part) { parts.emplace_back(part); });
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    std::string current = is_absolute_path(path) ? "/" : normalize_runtime_path(s_start_directory);
    push_parts(path);
    int links = 0;
    bool missing = false;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            current = path_parent(current).value_or("/");
            continue;
        }
        std::string next = joined(current, part);
        if (missing) {
            current = std::move(next);
            continue;
        }
        struct ::stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            // What does not exist stays as written.
            missing = true;
            current = std::move(next);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (++links > LINK_BUDGET)
            return std::nullopt;
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length < 0 || size_t(length) >= target.size())
            return std::nullopt;
        target.resize(size_t(length));
        if (is_absolute_path(target))
            current = "/";
        push_parts(target);
    }
    return current;
}

// ==== Opening beneath the root ====

Result<UniqueFd> SandboxPath::open_below(std::string const& relative, int flags, unsigned mode) const
{
    if (root_error)
        return TanvoError(system_error_text(root_error));
    int fd = rooted() ? open_beneath(root.get(), relative, flags, mode) : ::open(relative.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0)
        return UniqueFd(fd);
    // EXDEV: a link that leads out; ELOOP: a loop or a magic link. Both were swapped in since
    // the check, or the check could not see them.
    if (rooted() && (errno == EXDEV || errno == ELOOP))
        return outside(written);
    return TanvoError(system_error_text(errno));
}

int SandboxPath::Parent::at() const { return folder ? folder.get() : AT_FDCWD; }

Result<SandboxPath::Parent> SandboxPath::open_parent() const
{
    Parent parent;
    if (!rooted()) {
        parent.name = path;
        return parent;
    }
    if (root_error)
        return TanvoError(system_error_text(root_error));
    if (below == ".")
        return outside(written);
    size_t slash = below.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : below.substr(0, slash);
    parent.name = slash == std::string::npos ? below : below.substr(slash + 1);
    int fd = open_beneath(root.get(), folder, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) {
        if (errno == EXDEV || errno == ELOOP)
            return outside(written);
        return TanvoError(system_error_text(errno));
    }
    parent.folder = UniqueFd(fd);
    return parent;
}

int SandboxPath::stat(struct ::stat& out) const
{
    if (!rooted())
        return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
    if (root_error)
        return root_error;
    int fd = open_beneath(root.get(), below, O_PATH, 0);
    if (fd < 0)
        return errno;
    int result = ::fstat(fd, &out) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

Result<std::string> read_mapped_file(SandboxPath const& mapped)
{
    auto fd = TRY(mapped.open(O_RDONLY));
    struct ::stat info {};
    bool known = ::fstat(fd.get(), &info) == 0;
    if (known && S_ISDIR(info.st_mode))
        return TanvoError(system_error_text(EISDIR));
    std::string out;
    // One allocation for a regular file instead of a doubling series of them and their copies.
    if (known && S_ISREG(info.st_mode) && info.st_size > 0 && uint64_t(info.st_size) < (uint64_t(1) << 32))
        out.reserve(size_t(info.st_size) + 1);
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return TanvoError(system_error_text(errno));
        if (count == 0)
            break;
        out.append(buffer, size_t(count));
    }
    return out;
}

}
