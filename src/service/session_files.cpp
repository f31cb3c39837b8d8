/*
 * Stores each session as one file in a folder, using plain POSIX calls to create, replace, read
 * and remove it. The id becomes part of a path, so writing, reading and removing check it before
 * they touch the disk. Writing and reading then check the folder again on each call, since its
 * mode or owner may have changed. The writer reports its failures, while the reader turns a bad id
 * or a failed open into an empty result.
 */
#include "service/session_files.h"

#include "runtime/security/crypto.h"
#include "service/session_cookie.h"

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::service {

namespace {

std::string file_path(std::string const& folder, std::string_view id)
{
    return folder + "/" + std::string(id) + ".session";
}

TanvoError not_private(std::string const& folder)
{
    auto error = TanvoError("session folder `" + folder + "` is not private to this user");
    error.data().code = 500;
    return error;
}

// One write may accept only part of the bytes, so the view shrinks by what was taken until nothing
// is left.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

}

Result<void> ensure_private_session_folder(std::string const& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT)
            return TanvoError::from_errno(errno);
        // Missing parents are made as any folder is; only the last one must be private.
        std::error_code error;
        // The error is not looked at here because the second mkdir fails too when the parents
        // could not be made.
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return TanvoError::from_errno(errno);
    }
    struct stat st {};
    // lstat looks at a link itself, not its target, so S_ISDIR refuses it. Mode 0750 gives 0750 &
    // 077 = 050 and is refused; 0700 gives 0.
    if (::lstat(folder.c_str(), &st) != 0)
        return TanvoError::from_errno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return not_private(folder);
    return {};
}

Result<void> write_session_file(std::string const& folder, std::string_view id, std::string_view bytes)
{
    if (!is_valid_session_id(id))
        return TanvoError("invalid session id");
    TRY(ensure_private_session_folder(folder));
    auto suffix = TRY(runtime::crypto::random_id());
    auto temp = folder + "/.tmp-" + suffix;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return TanvoError::from_errno(errno);
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // Kept now because close and unlink may overwrite errno.
    int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file_path(folder, id).c_str()) != 0) {
        saved = ok ? errno : saved;
        ::unlink(temp.c_str());
        return TanvoError::from_errno(saved);
    }
    return {};
}

Result<std::optional<std::string>> read_session_file(std::string const& folder, std::string_view id)
{
    if (!is_valid_session_id(id))
        return std::optional<std::string>();
    TRY(ensure_private_session_folder(folder));
    int fd = ::open(file_path(folder, id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::optional<std::string>();
    std::string out;
    char buffer[65536];
    bool too_large = false;
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Checked before appending, so a file of exactly 1048576 bytes still passes and one more
        // byte refuses it.
        if (out.size() + size_t(n) > MAX_SESSION_FILE_BYTES) {
            too_large = true;
            break;
        }
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    if (too_large)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
}

void remove_session_file(std::string const& folder, std::string_view id)
{
    if (is_valid_session_id(id))
        ::unlink(file_path(folder, id).c_str());
}

}
