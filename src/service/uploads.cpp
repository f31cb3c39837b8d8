// Upload storage. Folders that hold uploads must belong to this user and admit no one else,
// since a stored file is later read, moved or removed by path; files are only ever created
// new, never opened through a link.
#include "service/uploads.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::service {

namespace {

// Creates the files that uploaded parts are written to, describes them as maps and removes the
// temporary ones. Both create functions turn the settings into one folder, then create_in_folder
// checks it, makes a new file there and wraps descriptor and path in an UploadFile. Under a
// configured root, a configured folder is compared with the resolved root both before and after it
// is made. The caller writes through the UploadFile and calls release() to keep the file;
// otherwise its destructor unlinks it. Calls share only the spool folders, one per parent, guarded
// by a mutex.
constexpr size_t SAFE_NAME_LIMIT = 200;

TanvoError coded(i128 code, std::string message) { return TanvoError(std::move(message)).with_code(code); }

// Closes the folder descriptor on every way out of create_in_folder. Copying is deleted because
// two owners would close the same number twice, and the second close could hit a descriptor opened
// since.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

// An empty folder gives the bare name, and a folder that ends in a slash gets no second one: "/"
// and "a" give "/a".
std::string join(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (!path.empty() && !path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

// Compares whole components, so "a/../b" is caught while "a/..b" passes.
bool has_parent_component(std::string_view path)
{
    while (true) {
        size_t slash = path.find('/');
        // Without a further slash the substr takes the whole rest, so the last component is
        // compared before the loop ends: "a/.." is caught on the second pass.
        if (path.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        path.remove_prefix(slash + 1);
    }
}

// Works on the text alone: links and dots stay unresolved and the path need not exist, unlike with
// canonical().
Result<std::string> absolute_path(std::string const& path)
{
    if (is_absolute(path))
        return path;
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error)
        return TanvoError::from_io(error);
    return join(cwd.string(), path);
}

// Resolves links, "." and "..", which needs every component to exist; callers therefore make the
// folder first or pass an ancestor known to exist.
Result<std::string> canonical(std::string const& path)
{
    // With a null buffer realpath allocates the result, so it is copied into a string and freed
    // here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return TanvoError::from_errno(errno);
    std::string text(resolved);
    ::free(resolved);
    return text;
}

// stat follows links, so a link to a missing target counts as missing, as does a path that cannot
// be searched.
bool exists(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Missing ancestors get 0755, the folder itself `mode`; an existing folder keeps its own.
Result<void> make_folder(std::string const& path, mode_t mode)
{
    if (exists(path))
        return {};
    // Starts at index 1 to skip the leading slash: for "/a/b/c" the loop makes "/a" and "/a/b",
    // and the mkdir after it makes the folder itself. Ancestors already there report EEXIST, which
    // is no failure.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string ancestor = path.substr(0, slash);
        if (!ancestor.empty() && ::mkdir(ancestor.c_str(), 0755) != 0 && errno != EEXIST)
            return TanvoError::from_errno(errno);
    }
    // Another process may have made the folder since the first check, so EEXIST passes. It does
    // not prove that a directory is there; for the upload folder itself, open_private_folder
    // insists on one.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return TanvoError::from_errno(errno);
    return {};
}

// Compares text, so both paths must already be resolved. The slash test keeps "/srv/up2" out of
// the root "/srv/up"; the index is in range because a path that starts with the root and differs
// from it is longer. The root "/" is handled apart, since its slash is already part of the prefix.
bool under_root(std::string_view path, std::string_view root)
{
    if (root == "/")
        return is_absolute(path);
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The path must start with the root, as under_root establishes: "/srv/up/a/f" under "/srv/up"
// gives "a/f", with no leading slash.
std::string relative_to_root(std::string_view path, std::string_view root)
{
    path.remove_prefix(root.size());
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return std::string(path);
}

// Checks the nearest existing ancestor before anything is made there, so that a link that
// leaves the root is refused without creating a folder at its far end.
Result<void> ensure_under_root(std::string const& path, std::string const& root, std::string_view setting,
    std::string_view root_setting)
{
    if (!is_absolute(path))
        return {};
    std::string existing = path;
    // Climbs one component at a time until something exists. Callers make the root first, so a
    // missing folder below it climbs no higher than the root itself.
    while (!exists(existing)) {
        size_t slash = existing.find_last_of('/');
        if (existing == "/" || slash == std::string::npos)
            return coded(403, fmt::format("{} is outside {}", setting, root_setting));
        // A slash at index 0 means the parent is "/"; cutting there would leave an empty string
        // instead.
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    // Resolving the ancestor turns a link inside the root into its target, which is then what gets
    // compared.
    auto resolved = TRY(canonical(existing));
    if (!under_root(resolved, root))
        return coded(403, fmt::format("{} is outside {}", setting, root_setting));
    return {};
}

TanvoError not_private(std::string_view path)
{
    return coded(500, fmt::format("upload folder `{}` is not private to this user", path));
}

// Returns an open descriptor that the caller must close. The folder must belong to the effective
// user and have no write bit for group or others, so 0755 passes and 0775 is refused.
Result<int> open_private_folder(std::string const& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return TanvoError::from_errno(errno);
    // lstat sees a link in the last component only; links earlier in the path are followed.
    if (S_ISLNK(st.st_mode))
        return not_private(path);
    // O_NOFOLLOW makes the open fail if a link took the folder's place after the lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? not_private(path) : TanvoError::from_errno(errno);
    // Owner and mode come from the open descriptor, not the path, so they describe the very folder
    // the file will be made in.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        return not_private(path);
    }
    return fd;
}

// One mkdtemp folder per parent for the life of the process, removed with the process's
// static objects: a predictable shared name would let another user plant files or links in it.
class PrivateSpoolFolders {
public:
    // Folders are keyed by the parent's text, so two spellings of one parent get a folder each.
    Result<std::string> folder_under(std::string const& parent, bool keep_temp)
    {
        // Held through mkdtemp as well, so that two threads cannot each make a folder for the same
        // parent and lose track of one.
        std::lock_guard guard(m_lock);
        // The latest call decides for all folders when the destructor runs.
        m_keep = keep_temp;
        if (auto known = m_folders.find(parent); known != m_folders.end()) {
            struct stat st;
            // A temp cleaner may have removed it since.
            if (::lstat(known->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
                return known->second;
            // The path is gone, or is now a link, a file or another user's folder; it is forgotten
            // and a new folder is made below.
            m_folders.erase(known);
        }
        TRY(make_folder(parent, 0755));
        // mkdtemp replaces the six X in place and creates the folder with mode 0700, so the
        // pattern afterwards holds the real path.
        std::string pattern = join(parent, fmt::format("tanvo-uploads-{}-XXXXXX", ::getpid()));
        if (!::mkdtemp(pattern.data()))
            return TanvoError::from_errno(errno);
        m_folders.emplace(parent, pattern);
        return pattern;
    }

    ~PrivateSpoolFolders()
    {
        // A forked child that exits without exec must not take its parent's folders with it.
        if (::getpid() != m_owner || m_keep)
            return;
        for (auto const& [parent, folder] : m_folders) {
            // Passing an error code keeps a failed removal from throwing out of the destructor;
            // the other folders are still tried.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_folders;
    // Taken when the object is first used. A child forked later inherits this value, which then
    // differs from its own getpid().
    pid_t m_owner = ::getpid();
    bool m_keep = false;
};

// Built on the first call, which the language makes thread-safe, and destroyed at normal process
// exit.
PrivateSpoolFolders& spool_folders()
{
    static PrivateSpoolFolders folders;
    return folders;
}

// A clock set before 1970 gives 0. The value only helps to vary file names; repeats do no harm,
// since O_EXCL decides whether a name is free.
uint64_t milliseconds_now()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return count < 0 ? 0 : uint64_t(count);
}

// The folder is opened once and the file made relative to it, so that the file lands in the
// folder that was checked even if the path is changed meanwhile.
enum class Handoff { None, Name, RelativeToRoot };

// The root matters only for RelativeToRoot and must then be a prefix of the folder. The umask
// still narrows the mode, such as 0666 for destination files.
Result<UploadFile> create_in_folder(std::string const& folder, std::string_view client_name, mode_t mode,
    Handoff handoff_kind, std::string const& root = {})
{
    Descriptor directory(TRY(open_private_folder(folder)));
    std::string safe = safe_upload_name(client_name);
    // The attempt number is part of the name, so a retry within the same millisecond still tries a
    // new one. Only a taken name is retried; any other error ends the call.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = fmt::format("tanvo-upload-{}-{}-{}-{}", ::getpid(), milliseconds_now(), attempt, safe);
        int fd = ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return TanvoError::from_errno(errno);
        }
        std::string path = join(folder, name);
        std::optional<std::string> handoff;
        if (handoff_kind == Handoff::Name)
            handoff = name;
        else if (handoff_kind == Handoff::RelativeToRoot)
            handoff = relative_to_root(path, root);
        return UploadFile(fd, std::move(path), std::move(handoff));
    }
    return coded(500, "could not allocate a unique upload path");
}

}

// ==== Files ====

UploadFile::UploadFile(int fd, std::string path, std::optional<std::string> handoff_path)
    : m_fd(fd)
    , m_path(std::move(path))
    , m_handoff_path(std::move(handoff_path))
{
}

// The source's path is cleared by hand because a moved-from string may keep its text, and its
// destructor would then unlink the file now owned here.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
    , m_handoff_path(std::move(other.m_handoff_path))
{
    other.m_path.clear();
}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept
{
    // On self-assignment discard() would delete the very file being kept. Otherwise the target's
    // own unreleased file is removed before it takes over the other.
    if (this != &other) {
        discard();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        other.m_path.clear();
        m_handoff_path = std::move(other.m_handoff_path);
    }
    return *this;
}

UploadFile::~UploadFile() { discard(); }

// Can run repeatedly: both members are reset, and after a successful release() there is nothing
// left to close or unlink.
void UploadFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

// A write may take only part of the bytes: if 4 of 10 are taken, the next pass offers the other 6.
// After an error the file keeps what was already written, and dropping the object removes it.
Result<void> UploadFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return TanvoError::from_errno(errno);
        }
        bytes.remove_prefix(size_t(written));
    }
    return {};
}

Result<std::string> UploadFile::release()
{
    // The descriptor is given up before the close, so that discard() cannot close the same number
    // again, even when this close fails.
    int fd = std::exchange(m_fd, -1);
    // A failed close may have lost written bytes: the file stays ours to remove.
    if (fd >= 0 && ::close(fd) != 0)
        return TanvoError::from_errno(errno);
    // An empty m_path is what disarms the destructor; path() is empty from here on, while
    // handoff_path() keeps its value.
    return std::exchange(m_path, std::string());
}

// ==== Names and folders ====

std::string safe_upload_name(std::string_view client_name)
{
    // Stays the whole name when that holds nothing but separators; the filter below then drops
    // every character.
    std::string_view piece = client_name;
    size_t end = client_name.size();
    // Walks back past trailing separators: "dir//" moves end from 5 to 4 to 3, then yields "dir".
    // A name like "C:\docs\a b.txt" yields "a b.txt", which the filter turns into "ab.txt".
    while (end > 0) {
        size_t separator = client_name.find_last_of("/\\", end - 1);
        size_t start = separator == std::string_view::npos ? 0 : separator + 1;
        if (start < end) {
            piece = client_name.substr(start, end - start);
            break;
        }
        if (separator == std::string_view::npos)
            break;
        end = separator;
    }
    std::string safe;
    for (char c : piece) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_')
            safe.push_back(c);
    }
    if (safe.empty())
        return "upload.tmp";
    // Cuts from the front so that the extension survives: a name of 230 bytes loses its first 30.
    // The room left is for the prefix, process id, time and attempt that create_in_folder puts
    // before it.
    if (safe.size() > SAFE_NAME_LIMIT)
        safe.erase(0, safe.size() - SAFE_NAME_LIMIT);
    return safe;
}

Result<UploadFile> create_upload_temp_file(UploadSettings const& settings, std::string_view client_name)
{
    auto const& configured = settings.temp_folder;
    if (!settings.temp_root) {
        std::string folder;
        if (configured) {
            folder = TRY(absolute_path(*configured));
            // The 0700 applies only to a folder made here; an existing one keeps its mode and may
            // be refused by open_private_folder.
            TRY(make_folder(folder, 0700));
        } else {
            folder = TRY(spool_folders().folder_under(TRY(absolute_path(settings.system_temp)), settings.keep_temp));
        }
        return create_in_folder(folder, client_name, 0600, Handoff::None);
    }
    if (configured && has_parent_component(*configured))
        return coded(403, "TANVO_UPLOAD_TMPDIR cannot contain `..`");
    if (has_parent_component(*settings.temp_root))
        return coded(403, "TANVO_UPLOAD_TMP_ROOT cannot contain `..`");
    TRY(make_folder(*settings.temp_root, 0755));
    // realpath needs the root to exist, so it is resolved only after being made.
    std::string root = TRY(canonical(*settings.temp_root));
    std::string folder;
    if (!configured) {
        // Made directly under the resolved root, so it needs no check against it.
        folder = TRY(spool_folders().folder_under(root, settings.keep_temp));
    } else {
        folder = is_absolute(*configured) ? *configured : join(root, *configured);
        TRY(ensure_under_root(folder, root, "TANVO_UPLOAD_TMPDIR", "TANVO_UPLOAD_TMP_ROOT"));
        TRY(make_folder(folder, 0700));
        // Resolved again now that the folder exists, both to check where it really lies and
        // because relative_to_root needs text that begins with the resolved root.
        folder = TRY(canonical(folder));
        if (!under_root(folder, root))
            return coded(403, "TANVO_UPLOAD_TMPDIR is outside TANVO_UPLOAD_TMP_ROOT");
    }
    return create_in_folder(folder, client_name, 0600, Handoff::RelativeToRoot, root);
}

// Dereferences the destination without a test, so callers must have one configured. Here `..` is
// refused even when no root is set.
Result<UploadFile> create_upload_destination_file(UploadSettings const& settings, std::string_view client_name)
{
    std::string const& configured = *settings.destination;
    if (has_parent_component(configured))
        return coded(403, "TANVO_UPLOAD_DESTDIR cannot contain `..`");
    if (!settings.destination_root) {
        std::string folder = TRY(absolute_path(configured));
        TRY(make_folder(folder, 0755));
        // With no root to be relative to, the handoff is the bare file name.
        return create_in_folder(folder, client_name, 0666, Handoff::Name);
    }
    if (has_parent_component(*settings.destination_root))
        return coded(403, "TANVO_UPLOAD_DEST_ROOT cannot contain `..`");
    TRY(make_folder(*settings.destination_root, 0755));
    std::string root = TRY(canonical(*settings.destination_root));
    std::string folder = is_absolute(configured) ? configured : join(root, configured);
    TRY(ensure_under_root(folder, root, "TANVO_UPLOAD_DESTDIR", "TANVO_UPLOAD_DEST_ROOT"));
    TRY(make_folder(folder, 0755));
    folder = TRY(canonical(folder));
    if (!under_root(folder, root))
        return coded(403, "TANVO_UPLOAD_DESTDIR is outside TANVO_UPLOAD_DEST_ROOT");
    return create_in_folder(folder, client_name, 0666, Handoff::RelativeToRoot, root);
}

// ==== Descriptions and clean-up ====

Value upload_map(UploadStorage const& storage, std::string_view filename, std::optional<std::string> const& content_type)
{
    // Every key is present in every map; an absent content type or handoff path becomes null.
    // upload_temp_paths later reads "stored_as" and "tmp_path" back from here.
    ValueMap map;
    map.emplace("filename", Value::string(filename));
    map.emplace("content_type", content_type ? Value::string(*content_type) : Value::null());
    map.emplace("content", Value::string(storage.content));
    map.emplace("size", Value::small_integer(i128(storage.size)));
    map.emplace("tmp_path", Value::string(utf8_lossy(storage.path)));
    map.emplace("stored_as", Value::string(storage.stored_as));
    map.emplace("persisted", Value::boolean(storage.persisted));
    map.emplace("cleanup_after_render", Value::boolean(storage.cleanup_after_render));
    map.emplace("handoff_path", storage.handoff_path ? Value::string(utf8_lossy(*storage.handoff_path)) : Value::null());
    map.emplace("handoff_name", Value::string(utf8_lossy(storage.handoff_name)));
    return Value::map(std::move(map));
}

// Skips entries that are not maps or lack either string. Files stored at a destination are left
// out, so the clean-up never touches them.
std::vector<std::string> upload_temp_paths(ValueMap const& files)
{
    std::vector<std::string> paths;
    for (auto const& [name, entry] : files) {
        if (!entry.is(ValueKind::Map))
            continue;
        Value const* stored_as = entry.map_find("stored_as");
        Value const* path = entry.map_find("tmp_path");
        if (stored_as && stored_as->is(ValueKind::String) && stored_as->text() == "tempfile" && path
            && path->is(ValueKind::String))
            paths.push_back(path->text());
    }
    return paths;
}

void cleanup_upload_temp_paths(std::span<std::string const> paths, bool keep_temp)
{
    if (keep_temp)
        return;
    for (auto const& path : paths)
        ::unlink(path.c_str());
}

}
