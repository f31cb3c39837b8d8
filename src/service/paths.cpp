// Path resolution under the document root and the checks before a file is served.
#include "service/paths.h"

#include "service/ascii.h"
#include "service/request_text.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tanvo::service {

namespace {

// Turns a request target into a path and opens a path confined to the root. resolve_path works on
// text and stat calls, trying an index file, a bracketed substitute and then a handler further up,
// and may return a directory or a name that does not exist. open_beneath makes the binding check
// when it opens, starting from a root descriptor that each thread keeps in t_kept_root.
// is_hidden_from_clients is a separate check that neither of them makes, so a caller has to ask
// it.
bool exists(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(std::string const& path)
{
    struct stat st;
    // stat follows links, so a link to a regular file counts, while a directory of that name does
    // not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view last_component(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b/" gives "/a" and "/a" gives "/"; "/" itself, or a name without a slash, gives nothing,
// which ends the climb in nearest_url_handler.
std::optional<std::string> parent_of(std::string_view path)
{
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/")
        return std::nullopt;
    if (slash == 0)
        return std::string("/");
    return std::string(path.substr(0, slash));
}

// Looks for a page that carries the requested kind in brackets: "/w/list.html" leads to
// "/w/list[html].rorar", while "/w/list" tries "list[html].rorar" and then "list[xhr].rorar".
std::optional<std::string> substitute_name(std::string const& walked)
{
    auto parent = parent_of(walked);
    std::string_view name = last_component(walked);
    if (!parent || name.empty() || !is_valid_utf8(name))
        return std::nullopt;
    auto extension = path_extension(name);
    bool bracketed = name.find_first_of("[]") != std::string_view::npos;
    if (bracketed || extension) {
        // "list[html]" has a bracket but no extension, so it ends here and gets no second bracket.
        if (!extension || (*extension != "xhr" && *extension != "html"))
            return std::nullopt;
        // The 1 is the dot: "list.html" has 9 characters, and 9 - 4 - 1 leaves "list".
        std::string_view stem = name.substr(0, name.size() - extension->size() - 1);
        std::string candidate = join_path(*parent, fmt::format("{}[{}].rorar", stem, *extension));
        return exists(candidate) ? std::optional(candidate) : std::nullopt;
    }
    for (std::string_view kind : { "html", "xhr" }) {
        std::string candidate = join_path(*parent, fmt::format("{}[{}].rorar", name, kind));
        if (exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

// Climbs from the directory of the missing name up to the root, which is tried last, so the
// deepest handler wins.
std::optional<std::string> nearest_url_handler(std::string const& walked, std::string_view root)
{
    auto directory = parent_of(walked);
    while (directory && path_within(*directory, root)) {
        std::string candidate = join_path(*directory, "url_handler.rorar");
        if (is_regular_file(candidate))
            return candidate;
        if (*directory == root)
            break;
        directory = parent_of(*directory);
    }
    return std::nullopt;
}

// No empty, "." or ".." component: the text names the way the kernel walked.
bool plain_components(std::string_view relative)
{
    if (relative.empty())
        return false;
    while (true) {
        size_t slash = relative.find('/');
        std::string_view component = relative.substr(0, slash);
        // "a/" fails as well: after its slash an empty component is left.
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        relative.remove_prefix(slash + 1);
    }
}

thread_local uint64_t t_roots_opened = 0;
thread_local std::shared_ptr<KeptRoot const> t_kept_root;

// This thread's descriptor of the root, opened again when the path names another directory
// now (a link swapped to a new release, say) or names nothing; errors are those of the open.
Result<std::shared_ptr<KeptRoot const>> kept_root(std::string const& root, std::string const& path)
{
    // A thread keeps one root at a time, so requests that alternate between two roots open one
    // each time.
    if (auto const& kept = t_kept_root; kept && kept->text == root) {
        struct stat st;
        if (::stat(root.c_str(), &st) == 0 && st.st_dev == kept->device && st.st_ino == kept->inode)
            return kept;
    }
    // Drops this thread's reference only; an OpenedFile that holds the old root keeps its
    // descriptor open.
    t_kept_root.reset();
    // Raised before the open, so failed attempts count too.
    ++t_roots_opened;
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return read_failure(path, errno);
    auto opened = std::make_shared<KeptRoot>();
    opened->fd = fd;
    opened->text = root;
    struct stat st;
    // When fstat fails the root still serves this request but is not kept, as there would be no
    // device and inode to compare next time.
    if (::fstat(fd, &st) == 0) {
        opened->device = st.st_dev;
        opened->inode = st.st_ino;
        t_kept_root = opened;
    }
    return std::shared_ptr<KeptRoot const>(std::move(opened));
}

std::string trimmed_root(std::string_view root)
{
    while (root.size() > 1 && root.ends_with('/'))
        root.remove_suffix(1);
    return std::string(root);
}

}

KeptRoot::~KeptRoot()
{
    if (fd >= 0)
        ::close(fd);
}

// The outer optional tells whether the lookup has run, the inner one whether it gave a path, so a
// failed lookup is remembered and not repeated.
std::optional<std::string> const& KeptRoot::real_path() const
{
    if (!m_real_path) {
        std::array<char, PATH_MAX> link {};
        std::string name = "/proc/self/fd/" + std::to_string(fd);
        ssize_t length = ::readlink(name.c_str(), link.data(), link.size());
        m_real_path.emplace();
        // A length that fills the buffer may mean a cut name, so it is treated like a failed
        // readlink: the empty target then fails the "/" test.
        std::string_view target(link.data(), length > 0 && size_t(length) < link.size() ? size_t(length) : 0);
        // A folder removed since it was opened has no name left to check.
        if (target.starts_with('/') && !target.ends_with(" (deleted)"))
            m_real_path->emplace(target);
    }
    return *m_real_path;
}

uint64_t roots_opened() { return t_roots_opened; }

TanvoError not_found() { return TanvoError("not found").with_code(404); }

TanvoError read_failure(std::string_view path, int error_number)
{
    return TanvoError(fmt::format("failed to read `{}`: {}", path, std::error_code(error_number, std::system_category()).message()));
}

std::string join_path(std::string_view parent, std::string_view name)
{
    std::string path(parent);
    if (path.empty() || !path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

// The result is a view into `path` and must not outlive it. The root itself gives an empty view,
// which differs from nothing.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root)
{
    while (root.size() > 1 && root.ends_with('/'))
        root.remove_suffix(1);
    if (!path.starts_with(root))
        return std::nullopt;
    std::string_view rest = path.substr(root.size());
    // Root "/srv/www" and path "/srv/www2" leave "2", which starts inside a component, so the path
    // is outside. Root "/" is exempt because it already took the slash: "/a" leaves "a".
    if (!rest.empty() && rest[0] != '/' && root != "/")
        return std::nullopt;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    return rest;
}

bool path_within(std::string_view path, std::string_view root) { return path_below(path, root).has_value(); }

std::optional<std::string_view> path_extension(std::string_view path)
{
    std::string_view name = last_component(path);
    if (name == "." || name == "..")
        return std::nullopt;
    size_t dot = name.rfind('.');
    // ".profile" has its dot at 0 and so no extension, while "a." has an empty one.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

Result<std::string> resolve_path(std::string_view document_root, std::string_view target)
{
    std::string root = trimmed_root(document_root);
    // The query is cut off before decoding, so "%3F" stays part of the name. Decoding comes before
    // the component loop, so "%2e%2e" is refused as ".." and "%2F" separates components.
    std::string decoded = percent_decode(split_target(target).path);
    std::string walked = root;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return TanvoError("path traversal is not allowed");
        walked = join_path(walked, component);
    }
    struct stat st;
    bool walked_exists = ::stat(walked.c_str(), &st) == 0;
    if (target == "/" || (walked_exists && S_ISDIR(st.st_mode))) {
        // The first name found wins, so index.rorar hides an index.html beside it.
        for (std::string_view index : { "index.rorar", "index.rorar9", "index.lp", "index.html" }) {
            std::string candidate = join_path(walked, index);
            if (exists(candidate))
                return candidate;
        }
    }
    // A directory without an index is returned here as it is; open_beneath turns it into its own
    // error.
    if (walked_exists)
        return walked;
    // Reached only when stat found nothing under the walked name, so a real file wins over a
    // substitute, and a substitute over a handler.
    if (auto substitute = substitute_name(walked))
        return *substitute;
    if (auto handler = nearest_url_handler(walked, root))
        return *handler;
    return walked;
}

bool is_hidden_from_clients(std::string_view relative_path)
{
    // A C string ends at the NUL, so system calls would see a shorter name than the one whose
    // extension is tested below.
    if (relative_path.find('\0') != std::string_view::npos)
        return true;
    std::string_view rest = relative_path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Directories count as well: ".git/config" is hidden although its last name is plain.
        if (component.starts_with('.') && component != ".well-known")
            return true;
    }
    auto extension = path_extension(relative_path);
    if (!extension)
        return false;
    if (ascii_iequal(*extension, "inc"))
        return true;
    for (std::string_view page : { "rorar", "rorar9", "lp" })
        if (ascii_iequal(*extension, page) && *extension != page)
            return true;
    return false;
}

bool really_within(std::string const& path, std::string const& root)
{
    std::array<char, PATH_MAX> real_path {};
    std::array<char, PATH_MAX> real_root {};
    if (!::realpath(path.c_str(), real_path.data()) || !::realpath(root.c_str(), real_root.data()))
        return false;
    // Both sides are resolved because the root may itself be reached through a link; its
    // unresolved text would then not match a resolved path.
    return path_within(real_path.data(), real_root.data());
}

Result<OpenedFile> open_beneath(std::string const& root, std::string const& path, LinksOut links, RootOut keep)
{
    auto below = path_below(path, root);
    // An empty rest is the root itself, which is refused before anything is opened.
    if (!below || below->empty())
        return not_found();
    auto root_handle = TRY(kept_root(root, path));
    int root_fd = root_handle->fd;
    // O_NONBLOCK: a FIFO planted in the root must not hang the serving thread on open.
    open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // With RESOLVE_BENEATH the kernel answers EXDEV when a link or ".." would leave root_fd, and
    // magic links such as those in /proc/self/fd give ELOOP. Both are told apart from other errors
    // below.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string relative(*below);
    // A kept root serves the caller's real path of the page: without a link on the way, and
    // with plain components, that is the root's real path and the relative one.
    bool link_free = keep == RootOut::Kept && plain_components(relative);
    int fd = -1;
    int error_number = 0;
    // The first try forbids links altogether, so its success proves that none lay on the way.
    // Whatever makes it fail, the flag is cleared and the second try, which allows links inside
    // the root, decides the result.
    if (link_free) {
        open_how direct = how;
        direct.resolve |= RESOLVE_NO_SYMLINKS;
        fd = int(::syscall(SYS_openat2, root_fd, relative.c_str(), &direct, sizeof direct));
        error_number = errno;
        link_free = fd >= 0;
    }
    if (fd < 0) {
        fd = int(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
        error_number = errno;
    }
    // Kernels before 5.6: the same confinement by resolving the links first.
    if (fd < 0 && error_number == ENOSYS) {
        // really_within is also false for a missing file, so exists separates the cases: something
        // outside is "not found", nothing at all is a read failure with ENOENT.
        if (!really_within(path, root)) {
            return exists(path) ? not_found() : read_failure(path, ENOENT);
        }
        fd = ::openat(root_fd, relative.c_str(), int(how.flags));
        error_number = errno;
    }
    // The kernel refuses any absolute link; a page may still be one that ends inside the root.
    if (fd < 0 && (error_number == EXDEV || error_number == ELOOP) && links == LinksOut::CheckedByRealPath
        && really_within(path, root)) {
        // Opens by the full path because the lookup from root_fd refused this link. This open is
        // not confined, so the real path has to be checked before it.
        fd = ::open(path.c_str(), int(how.flags));
        error_number = errno;
    }
    if (fd < 0) {
        return error_number == EXDEV || error_number == ELOOP ? not_found() : read_failure(path, error_number);
    }
    struct stat st;
    // O_NONBLOCK lets a FIFO open, so the type is tested afterwards, on the descriptor, which
    // describes the file opened and not whatever the path names by now.
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        return not_found();
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return TanvoError("directory has no index file");
    }
    // The caller takes over fd, since OpenedFile has no destructor to close it. A kept root is
    // shared, so its descriptor survives this thread's move to another root.
    OpenedFile opened { fd, uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec),
        keep == RootOut::Kept ? std::move(root_handle) : nullptr, {} };
    if (link_free)
        opened.link_free_path = std::move(relative);
    return opened;
}

}
