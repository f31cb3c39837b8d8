// The members of file and directory objects and of the maps tagged as files and folders, and
// the path operations behind them. Nothing stays open between calls: `mode` and `marker` are
// the only state a file object carries.
#include "runtime/files/objects.h"

#include "runtime/control/captures.h"
#include "runtime/files/files.h"
#include "runtime/files/metadata.h"
#include "runtime/member_router.h"
#include "runtime/state.h"
#include "runtime/text/text.h"
#include "value.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::files {

using templates::system_error_text;

namespace {

// Compares whole names exactly, case included. The tables in this file hold lower case spellings,
// so a name in another case matches none of them, and each accepted spelling needs its own entry.
template<size_t N>
bool one_of(std::string_view name, std::string_view const (&names)[N])
{
    return std::ranges::find(names, name) != std::end(names);
}

// Loops until all of `data` is written, since one call may take just a part. With `at`, pwrite is
// used and the descriptor's own offset stays put; without it, write goes on from that offset, or
// from the end under O_APPEND. For 10 bytes at 100, a first count of 4 leaves 6 bytes to go to
// 104. Errors are the bare system text; the callers add what was attempted and on which path.
Result<void> write_all_at(int fd, std::string_view data, std::optional<uint64_t> at)
{
    uint64_t offset = at.value_or(0);
    while (!data.empty()) {
        ssize_t count = at ? ::pwrite(fd, data.data(), data.size(), off_t(offset)) : ::write(fd, data.data(), data.size());
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return TanvoError(system_error_text(errno));
        data.remove_prefix(size_t(count));
        // Matters to pwrite alone; plain write moves the descriptor's offset itself.
        offset += uint64_t(count);
    }
    return {};
}

// Puts exactly one slash between the parts when `folder` has none or one at its end: `a` and `a/`
// both give `a/b` for `b`. An empty folder gives the bare name, because a leading slash would turn
// a relative path into an absolute one.
std::string joined(std::string_view folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    return folder.ends_with('/') ? fmt::format("{}{}", folder, name) : fmt::format("{}/{}", folder, name);
}

// The status through links, beneath the root; errno, or EACCES for a refused path.
int status_of(std::string_view text, struct ::stat& info)
{
    auto mapped = runtime_sandboxed_path(text);
    if (mapped.is_error())
        return EACCES;
    return mapped.value().stat(info);
}

// Folds every failure into an empty optional: a missing file, a refused path and an unreadable
// folder look the same to the caller. Use `status_of` where the reason matters.
std::optional<struct ::stat> status(std::string_view text)
{
    struct ::stat info {};
    if (status_of(text, info) != 0)
        return std::nullopt;
    return info;
}

// Every missing level is made in its parent, the next parent opened beneath the root.
Result<void> make_dirs(std::string_view text, std::string_view lead)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    return make_directories(mapped, text, lead);
}

// Makes the folder at `text` itself along with its missing parents, unlike
// `ensure_runtime_file_parent`, which stops one level above.
Result<void> create_runtime_dir(std::string_view text) { return make_dirs(text, "failed to create"); }

}

// Called before an open that may create a file, and before a move or a link, because none of those
// make folders on their own.
Result<void> ensure_runtime_file_parent(std::string_view text)
{
    auto parent = path_parent(text);
    // A bare name, or one directly under the root, has no folder to make.
    if (!parent || parent->empty() || *parent == "/")
        return {};
    return make_dirs(*parent, "failed to create parent directory");
}

namespace {

// Maps the path beneath the root and opens it. A refused path returns the mapping's own error,
// while a failed open is worded with `lead` and the path as the caller wrote it. `mode` counts
// only when `flags` can create the file.
Result<UniqueFd> open_mapped(std::string_view text, int flags, std::string_view lead, unsigned mode = 0666)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    auto fd = mapped.open(flags, mode);
    if (fd.is_error())
        return file_failure(lead, text, fd.release_error());
    return fd.release_value();
}

// The position after opening: the length for appending, else 0.
Result<uint64_t> open_runtime_file_for_mode(std::string_view text, int mode, bool ok_create)
{
    // The whole path is checked before any folder is made, so a refused file leaves no new folders
    // behind.
    TRY(runtime_sandboxed_path(text));
    // Mode 0 is reading, which must not make folders for a file that may not exist.
    if (mode != 0)
        TRY(ensure_runtime_file_parent(text));
    // Indexed by the number from `open_mode`; the order has to agree with `OPEN_DISPLAY` and
    // `MODE_NAMES`. Mode 4 empties the file here, at the open itself.
    static constexpr int ACCESS[] = { O_RDONLY, O_RDWR, O_WRONLY, O_RDWR | O_APPEND, O_RDWR | O_TRUNC };
    // Appending with `ok_create` gives O_RDWR | O_APPEND | O_CREAT. Reading gets no O_CREAT
    // whatever the flag says, so a missing file is an error there.
    int flags = ACCESS[mode] | (mode != 0 && ok_create ? O_CREAT : 0);
    // The descriptor closes when this function returns. The open is done for its effects: to prove
    // that access is granted, to create the file and to truncate it. Later reads and writes open
    // the path again.
    auto fd = TRY(open_mapped(text, flags, "failed to open"));
    if (mode != 3)
        return uint64_t(0);
    // An appending object starts with its marker at the present end of the file, so a position
    // asked for right after the open is the file's length.
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0)
        return file_failure("failed to seek", text, errno);
    return uint64_t(end);
}

// Removes the last name inside its opened parent folder. A symbolic link is therefore removed
// itself and its target stays. A file that is already gone counts as deleted, but a parent that
// can't be opened is an error.
Result<void> delete_runtime_file(std::string_view text)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    auto parent = mapped.open_parent();
    if (parent.is_error())
        return file_failure("failed to delete", text, parent.release_error());
    if (::unlinkat(parent.value().at(), parent.value().name.c_str(), 0) != 0 && errno != ENOENT)
        return file_failure("failed to delete", text, errno);
    return {};
}

Result<void> delete_runtime_dir(std::string_view text)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    auto parent = mapped.open_parent();
    if (parent.is_error())
        return file_failure("failed to delete directory", text, parent.release_error());
    struct ::stat info {};
    // Looks at the name itself, not through it. A link to a folder thus fails the folder test
    // below with ENOTDIR, instead of leading the removal into the tree it points to.
    if (::fstatat(parent.value().at(), parent.value().name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // A folder that is already gone counts as deleted, as with files.
        if (errno == ENOENT)
            return {};
        return file_failure("failed to delete directory", text, errno);
    }
    if (!S_ISDIR(info.st_mode))
        return file_failure("failed to delete directory", text, ENOTDIR);
    if (auto removed = remove_tree(parent.value().at(), parent.value().name, 0); removed.is_error())
        return file_failure("failed to delete directory", text, removed.release_error());
    return {};
}

// The final destination: inside it when it is a folder; refused when it exists unless overwriting.
Result<std::string> copy_destination(std::string_view from, std::string_view to, bool overwrite)
{
    // Both ends are checked before anything on disk is touched, so a refused path on either side
    // leaves no trace.
    TRY(runtime_sandboxed_path(from));
    TRY(runtime_sandboxed_path(to));
    std::string target(to);
    auto info = status(target);
    if (info && S_ISDIR(info->st_mode)) {
        // Copying `a/x.txt` to an existing folder `b` gives `b/x.txt`. The status has to be taken
        // again, because the overwrite test below must look at the file inside the folder and not
        // at the folder.
        target = joined(target, path_last_component(from).value_or(std::string()));
        info = status(target);
    }
    // This is the one place where an unwanted overwrite is stopped: the later open truncates and
    // the later rename replaces without asking.
    if (info && !overwrite)
        return TanvoError(fmt::format("destination `{}` already exists", target));
    TRY(ensure_runtime_file_parent(target));
    return target;
}

Result<void> copy_contents(std::string_view from, std::string_view to)
{
    // The source is opened and examined before the destination is opened with O_TRUNC, so a
    // missing source or a folder can't cost the destination its contents.
    auto in = TRY(open_mapped(from, O_RDONLY, "failed to open"));
    struct ::stat info {};
    if (::fstat(in.get(), &info) != 0)
        return TanvoError(system_error_text(errno));
    // Opening a folder read-only succeeds, so a folder has to be caught here; otherwise an empty
    // destination would be created before the first read failed.
    if (S_ISDIR(info.st_mode))
        return TanvoError(system_error_text(EISDIR));
    auto mapped = TRY(runtime_sandboxed_path(to));
    // The source's permission bits apply when the file is created; a destination that already
    // exists keeps its own.
    auto out = mapped.open(O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 07777);
    if (out.is_error())
        return out.release_error();
    std::string buffer(65536, '\0');
    for (;;) {
        ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return TanvoError(system_error_text(errno));
        // A count of zero is the end of the file, and the only successful way out of the loop.
        if (count == 0)
            return {};
        // No position is given, so each block follows the last one at the descriptor's own offset.
        TRY(write_all_at(out.value().get(), { buffer.data(), size_t(count) }, std::nullopt));
    }
}

// An error that carries a type is passed on untouched, so that the type is not lost in a new
// message. Any other is worded with both paths, such as "failed to copy `a` to `b`: " and the
// reason.
TanvoError pair_failure(std::string_view lead, std::string_view from, std::string_view to, TanvoError reason)
{
    if (reason.error_type())
        return reason;
    return TanvoError(fmt::format("{} `{}` to `{}`: {}", lead, from, to, reason.message()));
}

Result<void> copy_runtime_file(std::string_view from, std::string_view to, bool overwrite)
{
    // The failure below names `target` rather than `to`, so that the message shows the file really
    // written, such as `b/x.txt` for the folder `b`.
    std::string target = TRY(copy_destination(from, to, overwrite));
    if (auto copied = copy_contents(from, target); copied.is_error())
        return pair_failure("failed to copy", from, target, copied.release_error());
    return {};
}

// Has two ways to fail. Trouble with mapping a path or opening its parent is an error; a failed
// rename is a value holding errno, with 0 for success. This lets `move_runtime_file` recognise
// EXDEV without reading message text.
Result<int> rename_mapped(std::string_view from, std::string_view to)
{
    auto source = TRY(runtime_sandboxed_path(from));
    auto target = TRY(runtime_sandboxed_path(to));
    auto source_parent = TRY(source.open_parent());
    auto target_parent = TRY(target.open_parent());
    // Replaces an existing file without notice, which is why `copy_destination` must have run
    // first when files are moved.
    if (::renameat(source_parent.at(), source_parent.name.c_str(), target_parent.at(), target_parent.name.c_str()) != 0)
        return errno;
    return 0;
}

Result<void> move_runtime_file(std::string_view from, std::string_view to, bool overwrite)
{
    std::string target = TRY(copy_destination(from, to, overwrite));
    auto renamed = rename_mapped(from, target);
    if (renamed.is_error())
        return pair_failure("failed to move", from, target, renamed.release_error());
    // A rename can't cross file systems. The file is then copied, and its source is deleted only
    // once the whole copy has succeeded.
    if (renamed.value() == EXDEV) {
        if (auto copied = copy_contents(from, target); copied.is_error())
            return pair_failure("failed to move", from, target, copied.release_error());
        // At this point the copy is complete and the source still exists, so the message speaks of
        // removing the source and not of a failed move.
        if (auto removed = delete_runtime_file(from); removed.is_error())
            return TanvoError(fmt::format("failed to remove source `{}` after move to `{}`: {}", from, target,
                removed.error().message()));
        return {};
    }
    if (renamed.value())
        return pair_failure("failed to move", from, target, TanvoError(system_error_text(renamed.value())));
    return {};
}

// Unlike a file move, this takes `to` as the exact new path: an existing folder there is not
// entered. The rename itself decides about an existing target, and it refuses a folder that isn't
// empty. There is no copying across file systems, so EXDEV is reported as a failure.
Result<void> move_runtime_dir(std::string_view from, std::string_view to)
{
    TRY(runtime_sandboxed_path(from));
    TRY(runtime_sandboxed_path(to));
    TRY(ensure_runtime_file_parent(to));
    auto renamed = rename_mapped(from, to);
    if (renamed.is_error())
        return pair_failure("failed to move directory", from, to, renamed.release_error());
    if (renamed.value())
        return pair_failure("failed to move directory", from, to, TanvoError(system_error_text(renamed.value())));
    return {};
}

Result<void> set_runtime_file_size(std::string_view text, uint64_t size)
{
    // Opened without O_CREAT, so resizing a missing file is an error and doesn't make one.
    auto fd = TRY(open_mapped(text, O_WRONLY, "failed to resize"));
    // The size is capped because off_t is signed and a larger number would turn negative. Growing
    // a file fills the new part with zero bytes; shrinking drops the tail.
    if (::ftruncate(fd.get(), off_t(std::min<uint64_t>(size, uint64_t(INT64_MAX)))) != 0)
        return file_failure("failed to resize", text, errno);
    return {};
}

// `link` is the new name and `target` is what it leads to. In `linkTo` the object's own path is
// the target and the argument is the link.
Result<void> link_runtime_file(std::string_view target, std::string_view link, bool hard)
{
    auto mapped = TRY(runtime_sandboxed_path(link));
    TRY(ensure_runtime_file_parent(link));
    // The result is not tested yet, because the two kinds of link word the same failure
    // differently.
    auto parent = mapped.open_parent();
    if (!hard) {
        if (parent.is_error())
            return TanvoError(fmt::format("failed to create symlink `{}` -> `{}`: {}", link, target,
                parent.error().message()));
        struct ::stat info {};
        // A name that already exists, whatever it is, ends the call successfully and is left as it
        // was. Not following links makes a link with a missing target count as existing too.
        if (::fstatat(parent.value().at(), parent.value().name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return {};
        // symlinkat needs a terminated string, which a view doesn't promise. The text is stored as
        // given, so a relative target is later resolved from the link's folder and not from the
        // current directory.
        std::string text(target);
        if (::symlinkat(text.c_str(), parent.value().at(), parent.value().name.c_str()) != 0)
            return TanvoError(fmt::format("failed to create symlink `{}` -> `{}`: {}", link, target,
                system_error_text(errno)));
        return {};
    }
    // A hard link needs a file that exists, so here the target is mapped and reached through its
    // own parent folder.
    auto source = TRY(runtime_sandboxed_path(target));
    auto failure = [&](std::string reason) {
        return TanvoError(fmt::format("failed to create hard link `{}` -> `{}`: {}", link, target, reason));
    };
    if (parent.is_error())
        return failure(std::string(parent.error().message()));
    auto source_parent = source.open_parent();
    if (source_parent.is_error())
        return failure(std::string(source_parent.error().message()));
    // With flags of 0 a source that is itself a symbolic link is not followed: the new name refers
    // to the link. An existing `link` fails here with EEXIST, unlike in the symbolic case.
    if (::linkat(source_parent.value().at(), source_parent.value().name.c_str(), parent.value().at(),
            parent.value().name.c_str(), 0)
        != 0)
        return failure(system_error_text(errno));
    return {};
}

// Tries the access instead of reading permission bits. A folder gets a short-lived file, a regular
// file is opened for appending, and anything else is answered by its parent. For `a/b/c.txt` where
// only `a` exists, the question moves to `a/b` and then to `a`, where the probe is made. A path
// without a parent answers false.
bool runtime_path_can_write(std::string_view text)
{
    auto mapped = runtime_sandboxed_path(text);
    if (mapped.is_error())
        return false;
    struct ::stat info {};
    int error = mapped.value().stat(info);
    if (error == 0 && S_ISDIR(info.st_mode)) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        // Process id and time together make a clash of names unlikely. A clock set before 1970 is
        // held at 0, so that the name gets no second minus sign.
        int64_t nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        std::string probe = joined(mapped.value().rooted() ? mapped.value().below : mapped.value().path,
            fmt::format(".tanvo-write-test-{}-{}", ::getpid(), nanos));
        // O_EXCL makes the open fail if the name exists, so the probe can't open, and later
        // delete, a file that belongs to someone else.
        auto fd = mapped.value().open_below(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd.is_error())
            return false;
        // The same name again, now built on the caller's text, because `delete_runtime_file` does
        // its own mapping. Its result is dropped: creating the probe has already answered the
        // question.
        auto probe_path = joined(text, fmt::format(".tanvo-write-test-{}-{}", ::getpid(), nanos));
        (void)delete_runtime_file(probe_path);
        return true;
    }
    // Opening for appending without O_CREAT or O_TRUNC tests write access and leaves the contents
    // alone.
    if (error == 0 && S_ISREG(info.st_mode))
        return !mapped.value().open(O_WRONLY | O_APPEND).is_error();
    auto parent = path_parent(text);
    if (!parent || parent->empty())
        return false;
    return runtime_path_can_write(*parent);
}

// Gives whole seconds since 1970, or a date in the local zone when `as_date` is set; the fraction
// of a second is dropped. A file without a status and a time before 1970 both give null.
Value time_value(std::optional<struct ::stat> const& info, bool accessed, bool as_date)
{
    if (!info)
        return Value::null();
    int64_t seconds = accessed ? int64_t(info->st_atim.tv_sec) : int64_t(info->st_mtim.tv_sec);
    if (seconds < 0)
        return Value::null();
    if (!as_date)
        return Value::small_integer(seconds);
    return Value::date(DateValue { seconds, DateTimeZone::local(), {} });
}

Value permissions_value(std::string_view text)
{
    auto info = status(text);
    // The mask drops the file type and keeps the permission bits: a regular file's 0100644 becomes
    // 0644, which the script sees as the integer 420.
    return info ? Value::small_integer(i128(info->st_mode & 07777)) : Value::null();
}

Result<void> chmod_runtime_path(std::string_view text, uint32_t mode)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    return chmod_beneath(text, mapped, mode);
}

// An id as given, a decimal text that fits 32 bits, else a name from the user or group database.
Result<uint32_t> owner_id(Value const& value, bool user)
{
    // Compared in the wide integer type before the cast, so that -1 or 4294967296 isn't wrapped
    // into some other id. Such numbers go on as text below.
    if (value.is(ValueKind::SmallInteger) && value.small_integer() >= 0 && value.small_integer() <= i128(UINT32_MAX))
        return uint32_t(value.small_integer());
    std::string text = render(value);
    std::string_view digits = text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    // Ten digits are enough for 4294967295 and too few to overflow stoull. `+1000` gives 1000,
    // while 4294967296 passes this test but not the next one and is then looked up as a name.
    if (!digits.empty() && digits.size() <= 10 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t n = std::stoull(std::string(digits));
        if (n <= UINT32_MAX)
            return uint32_t(n);
    }
    std::string_view kind = user ? "user" : "group";
    // The lookups read up to the first NUL, so a longer text would otherwise match the user or
    // group named by its beginning.
    if (text.find('\0') != std::string::npos)
        return TanvoError(fmt::format("{} name `{}` contains an interior NUL", kind, text));
    // The lookup puts the strings of the found entry in here, and the entry points into it. Only
    // the numeric id leaves the function, so nothing refers to the buffer afterwards.
    std::vector<char> buffer(16384);
    if (user) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        // The call returns 0 with a null `found` when there is no such name, so both must be
        // tested. A failed lookup and an unknown name end in the same message.
        if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return uint32_t(found->pw_uid);
    } else {
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return uint32_t(found->gr_gid);
    }
    return TanvoError(fmt::format("unknown {} `{}`", kind, text));
}

Result<void> chown_runtime_path(std::string_view text, MemberArgs const& args)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    struct ::stat info {};
    // The present owner and group are needed below to see whether there is anything to change.
    if (int error = mapped.stat(info))
        return file_failure("failed to stat", text, error);
    Value const* user_value = param_arg(args, { "uid", "owner", "user" }, 0);
    Value const* group_value = param_arg(args, { "group", "gid" }, 1);
    std::optional<uint32_t> user;
    std::optional<uint32_t> group;
    if (user_value)
        user = TRY(owner_id(*user_value, true));
    if (group_value)
        group = TRY(owner_id(*group_value, false));
    // An absent argument leaves its id empty, and one of the two is enough; an argument that is
    // present but unknown has already returned its own error.
    if (!user && !group)
        return TanvoError("file->chown requires a user or group");
    // Asking for the ids the file already has succeeds without a system call, which could be
    // denied to a process without the right to change owners.
    if ((!user || *user == info.st_uid) && (!group || *group == info.st_gid))
        return {};
    if (text.find('\0') != std::string_view::npos)
        return TanvoError(fmt::format("path `{}` contains an interior NUL", text));
    // O_PATH needs no read or write permission on the file, so ownership can be changed on files
    // the process can't open for data.
    auto fd = mapped.open(O_PATH);
    if (fd.is_error())
        return file_failure("failed to chown", text, fd.release_error());
    // fchown doesn't accept an O_PATH descriptor, so chown goes through the descriptor's entry in
    // /proc. That reaches the very file that was opened, even if the path has since come to name
    // another. It needs /proc to be mounted.
    std::string through = "/proc/self/fd/" + std::to_string(fd.value().get());
    // An id of -1 tells chown to leave that one as it is, so user and group can be changed
    // separately.
    if (::chown(through.c_str(), user ? uid_t(*user) : uid_t(-1), group ? gid_t(*group) : gid_t(-1)) != 0)
        return file_failure("failed to chown", text, errno);
    return {};
}

Result<void> set_runtime_current_dir(std::string_view text)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    // O_DIRECTORY turns a path that isn't a folder into an error here, before anything changes.
    auto fd = mapped.open(O_PATH | O_DIRECTORY);
    if (fd.is_error())
        return file_failure("failed to set cwd", text, fd.release_error());
    // The current directory belongs to the whole process, so every thread and every later relative
    // path sees the change.
    if (::fchdir(fd.value().get()) != 0)
        return file_failure("failed to set cwd", text, errno);
    return {};
}

// ==== Listings ====

struct Selection {
    bool files;
    bool folders;
    // File and directory objects with their full path; otherwise texts relative to the listed
    // folder.
    bool objects;
    // Goes into subfolders even when `folders` is false and they are not listed themselves.
    bool recursive;
};

// Indexed by the numbers in `listing_selection`, so rows must not be reordered alone. Rows 0, 2
// and 4 give paths of everything, of files and of folders; 1, 3 and 5 give the same as objects; 6
// to 8 repeat 0, 2 and 4 through all subfolders.
constexpr Selection SELECTIONS[] = {
    { true, true, false, false }, { true, true, true, false }, { true, false, false, false },
    { true, false, true, false }, { false, true, false, false }, { false, true, true, false },
    { true, true, false, true }, { true, false, false, true }, { false, true, false, true },
};

struct Listed {
    Value key;  // what the sort compares
    Value item;
};

// Works from an open folder and looks up each name relative to it. Two prefixes travel along:
// `relative` for text answers and `full` for objects. Listing `/d`, the file `a.txt` in `sub` is
// reached with `sub/` and `/d/sub`, and gives either `sub/a.txt` or an object for `/d/sub/a.txt`.
// Results are added to `out` in the order met; the caller sorts them.
Result<void> collect_entries(int folder, std::string const& relative, std::string const& full, Selection selection,
    std::vector<Listed>& out, int depth)
{
    // Each level keeps a folder descriptor and a stack frame, so the depth is bounded and a deeper
    // tree ends as an error.
    if (depth > 4096)
        return TanvoError(system_error_text(ELOOP));
    FolderNames listed = read_folder_names(folder);
    if (int error = listed.open_error ? listed.open_error : listed.read_error)
        return TanvoError(system_error_text(error));
    std::vector<std::pair<std::string, bool>> entries;
    for (auto& name : listed.names) {
        struct ::stat info {};
        // Links are not followed, so a link is neither folder nor regular file and is left out
        // below. This also keeps a link to a parent folder from causing endless recursion.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return TanvoError(system_error_text(errno));
        if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))
            entries.emplace_back(std::move(name), S_ISDIR(info.st_mode));
    }
    for (auto const& [raw, is_folder] : entries) {
        // `name` is for showing and `raw` for the system. The conversion can change bytes, so the
        // changed form might name nothing on disk; opening the subfolder below has to use `raw`.
        std::string name = utf8_lossy(raw);
        std::ranges::replace(name, '\\', '/');
        if (is_folder ? selection.folders : selection.files) {
            std::string text = relative + name;
            std::string path = joined(full, name);
            if (is_folder) {
                // Folders end in a slash in both forms, which tells them from files in a mixed
                // listing. The slash is also part of the sort key.
                text += '/';
                path += '/';
            }
            if (selection.objects) {
                // The key is made first, because the next line moves `path` away.
                Value key = Value::string(path);
                out.push_back({ key, is_folder ? dir_object(std::move(path)) : file_object(std::move(path)) });
            } else {
                Value key = Value::string(std::move(text));
                out.push_back({ key, key });
            }
        }
        if (is_folder && selection.recursive) {
            // O_NOFOLLOW repeats the rule from the status check: if the folder has been replaced
            // by a link in the meantime, the open fails and the walk doesn't leave the tree.
            int child = ::openat(folder, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                return TanvoError(system_error_text(errno));
            // Closes the subfolder on every way out, including the early return of the failing
            // call below.
            UniqueFd guard(child);
            TRY(collect_entries(child, relative + name + "/", joined(full, name), selection, out, depth + 1));
        }
    }
    return {};
}

Result<Value> runtime_dir_entries(std::string_view text, int selection)
{
    auto mapped = TRY(runtime_sandboxed_path(text));
    struct ::stat info {};
    // A folder that doesn't exist lists as empty. Other problems, such as a path that is a file,
    // become errors at the open.
    if (mapped.stat(info) == ENOENT)
        return Value::array();
    auto fd = mapped.open(O_RDONLY | O_DIRECTORY);
    if (fd.is_error())
        return file_failure("failed to list", text, fd.release_error());
    std::vector<Listed> listed;
    TRY(collect_entries(fd.value().get(), "", mapped.path, SELECTIONS[selection], listed, 0));
    // Sorts the whole result at once, not folder by folder, so in a recursive listing the order
    // follows the full key. Entries that compare equal stay in the order they were found.
    std::ranges::stable_sort(listed, [](Listed const& a, Listed const& b) {
        return text::compare_values_for_sort(a.key, b.key) == Ordering::Less;
    });
    ValueList items;
    items.reserve(listed.size());
    for (auto& entry : listed)
        items.push_back(std::move(entry.item));
    return Value::array(std::move(items));
}

// Turns a member name into a row of `SELECTIONS`. The -1 for any other name lets
// `shared_dir_member` go on with its remaining names, since row 0 is a valid answer.
int listing_selection(std::string_view name)
{
    struct Row {
        std::string_view name;
        int selection;
    };
    static constexpr Row ROWS[] = {
        { "each", 1 }, { "eachfile", 3 }, { "each_file", 3 }, { "eachdir", 5 }, { "each_dir", 5 },
        { "eachdirectory", 5 }, { "each_directory", 5 }, { "eachpath", 0 }, { "each_path", 0 },
        { "eachfilepath", 2 }, { "each_file_path", 2 }, { "eachdirpath", 4 }, { "each_dir_path", 4 },
        { "each_directory_path", 4 }, { "eachpathrecursive", 6 }, { "each_path_recursive", 6 },
        { "eachfilepathrecursive", 7 }, { "each_file_path_recursive", 7 }, { "eachdirpathrecursive", 8 },
        { "each_dir_path_recursive", 8 }, { "eachdirectorypathrecursive", 8 },
        { "each_directory_path_recursive", 8 },
    };
    for (auto const& row : ROWS) {
        if (row.name == name)
            return row.selection;
    }
    return -1;
}

// ==== Shared member pieces ====

std::optional<Result<Value>> answer(Value value) { return Result<Value>(std::move(value)); }

// Joins an operation's outcome with the value to give on success; on failure the value is dropped.
// The members use three outcomes: an empty optional for a name they don't know, an error, or a
// value.
std::optional<Result<Value>> answer(Result<void> done, Value value)
{
    if (done.is_error())
        return Result<Value>(done.release_error());
    return Result<Value>(std::move(value));
}

std::optional<Result<Value>> failure(TanvoError error) { return Result<Value>(std::move(error)); }

// Latin-1 under its usual names is converted to UTF-8. Every other encoding, known or not, is read
// as UTF-8 through `utf8_lossy`, so an unknown name is not an error.
std::string decode_text(std::string_view encoding, std::string_view bytes)
{
    std::string name;
    for (char c : encoding) {
        // Drops separators and folds ASCII case, so that `ISO-8859-1` and `iso_8859_1` both become
        // `iso88591`.
        if (c != '-' && c != '_')
            name += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (name == "l1" || name == "iso88591" || name == "isoir100" || name == "latin1") {
        std::string out;
        // A lower bound: each byte from 0x80 up takes two bytes in the result.
        out.reserve(bytes.size());
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out += char(c);
            } else {
                // A Latin-1 byte equals its code point, so two UTF-8 bytes hold it: 0xE9 becomes
                // 0xC3 0xA9.
                out += char(0xC0 | (c >> 6));
                out += char(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    return utf8_lossy(bytes);
}

bool overwrite_flag(MemberArgs const& args)
{
    Value const* flag = param_arg(args, { "overwrite", "replace" }, 1);
    // Without the argument the answer is false, so replacing an existing file has to be asked for.
    return flag && flag->is_truthy();
}

bool ok_create_flag(MemberArgs const& args)
{
    Value const* flag = param_arg(args, { "okcreate", "ok_create", "create" }, 1);
    // Here a missing argument means true: opening for writing creates the file unless that is
    // turned off.
    return !flag || flag->is_truthy();
}

// Returns nothing when there is no argument, so that each caller can name its own member in the
// error.
std::optional<std::string> destination(MemberArgs const& args)
{
    if (args.empty())
        return std::nullopt;
    return render(args[0].value);
}

// The block of a member call, else its first argument.
std::optional<Value> member_block(std::optional<Value>& block, MemberArgs const& args)
{
    if (block)
        return block;
    if (!args.empty())
        return args[0].value;
    return std::nullopt;
}

// Cut after LF, after CR LF and after a CR not followed by LF; each piece keeps its end.
ValueList split_lines(std::string_view data, std::string_view encoding)
{
    // Valid UTF-8 is checked once for the whole text, so that each line is one copy.
    bool as_is = encoding == "UTF-8" && is_valid_utf8(data);
    // Lines are cut as bytes and decoded afterwards. In UTF-8 and Latin-1 the bytes for CR and LF
    // don't occur inside another character, so no character is split. Other spellings of the
    // encoding name go through `decode_text` line by line.
    auto line = [&](std::string_view piece) {
        return Value::string(as_is ? std::string(piece) : decode_text(encoding, piece));
    };
    ValueList lines;
    // Exact or one too many for text with LF ends; text with lone CRs has more lines than this and
    // makes the list grow.
    lines.reserve(size_t(std::ranges::count(data, '\n')) + 1);
    // Without a CR anywhere, the line ends are found by one memchr each.
    bool has_cr = data.find('\r') != std::string_view::npos;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = has_cr ? data.find_first_of("\r\n", start) : data.find('\n', start);
        if (end == std::string_view::npos)
            break;
        // Takes CR LF as one end. `a\r\nb\rc` gives `a\r\n`, `b\r` and `c`. The bounds test comes
        // first, so a CR as the very last byte is an end by itself.
        if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n')
            ++end;
        lines.push_back(line(data.substr(start, end + 1 - start)));
        start = end + 1;
    }
    // The rest without a line end is a line too. Text that finishes with a line end adds no empty
    // line after it, and empty text gives no lines.
    if (start < data.size())
        lines.push_back(line(data.substr(start)));
    return lines;
}

Result<Value> iterate(Runtime& rt, ValueList values, std::optional<Value> block)
{
    // Without a block the values themselves are the answer.
    if (!block)
        return Value::array(std::move(values));
    // The kind has to be checked before `number()` is used below as the id of the capture to
    // invoke.
    if (!block->is(ValueKind::Capture) && !block->is(ValueKind::Continuation))
        return TanvoError(fmt::format("file iteration requires an invokable capture, got {}", block->type_name()));
    return invoke_capture_for_values(rt, block->number(), std::move(values));
}

// Reads the position leniently: a missing field, a value that isn't an integer and a negative
// number all mean the start of the file.
uint64_t marker_of(ObjectValue const& object)
{
    auto marker = object.get_field("marker");
    if (!marker)
        return 0;
    auto n = member_integer(*marker);
    if (!marker->is_integer() || !n || *n < 0)
        return 0;
    // Capped while still in the wide type, because the cast alone would wrap a larger number to a
    // small position.
    return uint64_t(std::min<i128>(*n, i128(UINT64_MAX)));
}

void set_marker(ObjectValue const& object, uint64_t marker)
{
    object.insert_field("marker", Value::small_integer(i128(marker)));
}

Result<Value> do_with_close(Runtime& rt, Value self, std::optional<Value> block, ObjectValue const* object)
{
    // Nothing is invoked and nothing is reset in this case; the receiver just comes back.
    if (!block)
        return self;
    auto id = TRY(capture_id(std::move(block), "doWithClose"));
    auto outcome = invoke_capture_one(rt, id, self, false);
    // Done before the outcome is examined, so the object is reset even when the block failed. Maps
    // pass null, having no state to reset.
    if (object) {
        object->insert_field("mode", Value::string(""));
        set_marker(*object, 0);
    }
    if (outcome.is_error())
        return outcome.release_error();
    // A block that yields nothing useful answers with the receiver, so that calls can be chained.
    if (outcome.value().is_void_or_null())
        return self;
    return outcome.release_value();
}

// All these spellings do the same thing; none of them selects a different treatment of the data.
constexpr std::string_view WRITE_NAMES[] = { "write", "writebytes", "write_bytes", "write8bits", "write_8bits",
    "writestring", "write_string" };
constexpr std::string_view READ_BYTES_NAMES[] = { "read", "readbytes", "read_bytes" };
constexpr std::string_view READ_STRING_NAMES[] = { "readstring", "read_string" };
constexpr std::string_view CAN_WRITE_NAMES[] = { "canwrite", "can_write", "iswritable", "is_writable" };
// The names in the two DATE tables answer with a date, those in the other two with seconds as an
// integer: `mtime` is a date, `modificationtime` a number.
constexpr std::string_view MTIME_DATE_NAMES[] = { "mtime", "modificationdate", "modification_date" };
constexpr std::string_view MTIME_NAMES[] = { "modificationtime", "modification_time" };
constexpr std::string_view ATIME_DATE_NAMES[] = { "accessdate", "access_date", "lastaccessdate", "last_access_date" };
constexpr std::string_view ATIME_NAMES[] = { "accesstime", "access_time", "lastaccesstime", "last_access_time" };
constexpr std::string_view DELETE_NAMES[] = { "delete", "remove" };
constexpr std::string_view MOVE_NAMES[] = { "moveto", "move_to", "renameto", "rename_to" };

// The open members by mode number; -1 for another name.
int open_mode(std::string_view name)
{
    if (name == "openread" || name == "open_read")
        return 0;
    if (name == "openwrite" || name == "open_write")
        return 1;
    if (name == "openwriteonly" || name == "open_write_only")
        return 2;
    if (name == "openappend" || name == "open_append")
        return 3;
    if (name == "opentruncate" || name == "open_truncate")
        return 4;
    return -1;
}

// Like `MODE_NAMES` below, read by mode number, so both need an entry in the same place for every
// number `open_mode` can return.
constexpr std::string_view OPEN_DISPLAY[] = { "file->openRead", "file->openWrite", "file->openWriteOnly",
    "file->openAppend", "file->openTruncate" };
// Kept in the object's `mode` field. Truncating is recorded as `write`, because the file was
// emptied at the open and later writes must add to it without emptying it again.
constexpr std::string_view MODE_NAMES[] = { "read", "write", "writeonly", "append", "write" };

std::optional<Result<Value>> time_member(std::string_view name, std::string_view path)
{
    // Two independent choices: which time, and in which form. `accesstime` sets only `accessed`
    // and `mtime` only `as_date`. `modificationtime` sets neither, so it needs its own test below
    // to be told from a name that isn't a time at all.
    bool accessed = one_of(name, ATIME_DATE_NAMES) || one_of(name, ATIME_NAMES);
    bool as_date = one_of(name, MTIME_DATE_NAMES) || one_of(name, ATIME_DATE_NAMES);
    if (!accessed && !as_date && !one_of(name, MTIME_NAMES))
        return std::nullopt;
    return answer(time_value(status(path), accessed, as_date));
}

}

// ==== Reading and appending ====

Result<std::optional<std::pair<std::string, uint64_t>>> read_runtime_file_bytes_at(std::string_view text,
    uint64_t start, std::optional<uint64_t> count)
{
    using Answer = std::optional<std::pair<std::string, uint64_t>>;
    auto mapped = TRY(runtime_sandboxed_path(text));
    auto fd = mapped.open(O_RDONLY);
    // The failed open doesn't say in a usable form why it failed, so the status is asked again. A
    // missing file answers an empty optional, which the members turn into null or an empty list;
    // everything else stays an error.
    if (fd.is_error()) {
        struct ::stat info {};
        if (mapped.stat(info) == ENOENT)
            return Answer();
        return file_failure("failed to read", text, fd.release_error());
    }
    struct ::stat info {};
    if (::fstat(fd.value().get(), &info) != 0)
        return file_failure("failed to read", text, errno);
    // A folder can be opened for reading but has no bytes, so it answers like a missing file.
    if (S_ISDIR(info.st_mode))
        return Answer();
    std::string data;
    uint64_t offset = start;
    // No count means as much as there is.
    uint64_t want = count.value_or(UINT64_MAX);
    if (S_ISREG(info.st_mode) && info.st_size >= 0) {
        uint64_t size = uint64_t(info.st_size);
        // With a size of 10, a start at 4 and a count of 20, 6 bytes remain and are read. A start
        // past the end leaves 0, so the answer is empty text and not an error; the test also keeps
        // the subtraction from wrapping.
        uint64_t remaining = size > start ? size - start : 0;
        data.resize(size_t(std::min(want, remaining)));
        size_t filled = 0;
        while (filled < data.size()) {
            ssize_t got = ::pread(fd.value().get(), data.data() + filled, data.size() - filled, off_t(offset + filled));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return file_failure("failed to read", text, errno);
            // The file became shorter after its size was taken. The resize below cuts off the part
            // that was not filled.
            if (got == 0)
                break;
            filled += size_t(got);
        }
        data.resize(filled);
    } else {
        // Devices and pipes report no size: read until the end or the count.
        if (start && ::lseek(fd.value().get(), off_t(start), SEEK_SET) < 0)
            return file_failure("failed to seek", text, errno);
        char buffer[65536];
        while (data.size() < want) {
            // Asks for no more than is still wanted: bytes taken from a pipe beyond the count
            // would be lost to the next reader.
            ssize_t got = ::read(fd.value().get(), buffer, size_t(std::min<uint64_t>(sizeof buffer, want - data.size())));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return file_failure("failed to read", text, errno);
            if (got == 0)
                break;
            data.append(buffer, size_t(got));
        }
    }
    // The position after the read stops at the largest value instead of wrapping to a small one.
    // It is worked out before `data` is moved on the next line.
    uint64_t after = UINT64_MAX - start < data.size() ? UINT64_MAX : start + data.size();
    return Answer(std::pair(std::move(data), after));
}

Result<void> append_runtime_file_bytes(std::string_view text, std::string_view data)
{
    TRY(runtime_sandboxed_path(text));
    TRY(ensure_runtime_file_parent(text));
    // O_APPEND puts each write at the end as it stands at that moment, also when another process
    // is adding to the file.
    auto fd = TRY(open_mapped(text, O_WRONLY | O_APPEND | O_CREAT, "failed to write"));
    if (auto written = write_all_at(fd.get(), data, std::nullopt); written.is_error())
        return file_failure("failed to write", text, written.release_error());
    return {};
}

namespace {

// Positioned writes after an open; appends (answering the new size) without one.
Result<uint64_t> runtime_file_write_bytes(ObjectValue const& object, std::string_view text, std::string_view data)
{
    std::string mode = field_text(object, "mode");
    // An empty `mode` means never opened or closed again. The size asked for afterwards becomes
    // the caller's new marker.
    if (mode.empty()) {
        TRY(append_runtime_file_bytes(text, data));
        struct ::stat info {};
        if (int error = status_of(text, info))
            return TanvoError(system_error_text(error));
        return uint64_t(info.st_size);
    }
    TRY(runtime_sandboxed_path(text));
    TRY(ensure_runtime_file_parent(text));
    bool append = mode == "append";
    // There is no O_TRUNC, so bytes outside the written range stay. With the marker at 4, three
    // bytes replace 4 to 6 and the answer is 7.
    auto fd = TRY(open_mapped(text, O_WRONLY | O_CREAT | (append ? O_APPEND : 0), "failed to open"));
    uint64_t position = marker_of(object);
    // When appending, the marker is not used: the end is measured so that the new position can be
    // worked out.
    if (append) {
        off_t end = ::lseek(fd.get(), 0, SEEK_END);
        if (end < 0)
            return file_failure("failed to seek", text, errno);
        position = uint64_t(end);
    }
    if (auto written = write_all_at(fd.get(), data, append ? std::nullopt : std::optional(position)); written.is_error())
        return file_failure("failed to write", text, written.release_error());
    // Stops at the largest value, as reading does.
    return UINT64_MAX - position < data.size() ? UINT64_MAX : position + data.size();
}

Result<Value> read_member(ObjectValue const& object, std::string_view path, MemberArgs const& args, bool as_text)
{
    auto count = member_count(args);
    // An object without these fields is read from the start each time and gets no marker, unless a
    // size is found by one of these names. What counts is that a field exists, not its value:
    // after `close` both are still there, so the next read starts at 0 and moves the marker.
    bool moves = object.contains_field("mode") || object.contains_field("marker")
        || (param_arg(args, { "size", "length", "count" }) && count);
    uint64_t start = moves ? marker_of(object) : 0;
    auto read = TRY(read_runtime_file_bytes_at(path, start, count));
    if (!read)
        return Value::null();
    // The marker counts bytes in the file, so it is set from the read and not from the length of
    // the decoded text.
    if (moves)
        set_marker(object, read->second);
    if (!as_text)
        return Value::bytes(std::move(read->first));
    auto encoding = object.get_field("encoding");
    return Value::string(decode_text(encoding ? render(*encoding) : "UTF-8", read->first));
}

Result<Value> for_each_member(Runtime& rt, ObjectValue const& object, std::string_view path, bool lines,
    std::optional<Value> block)
{
    // Takes everything from the marker to the end into memory before the first value is handed
    // out. A missing file or a folder gives an empty array and the block isn't called.
    auto read = TRY(read_runtime_file_bytes_at(path, marker_of(object), std::nullopt));
    if (!read)
        return Value::array();
    // Set before the block runs, so a marker that the block sets itself is not overwritten. A
    // second pass yields nothing new until the marker is moved back.
    set_marker(object, read->second);
    ValueList values;
    if (lines) {
        auto encoding = object.get_field("encoding");
        values = split_lines(read->first, encoding ? render(*encoding) : "UTF-8");
    } else {
        values.reserve(read->first.size());
        // Without lines the unit is one byte, each as its own bytes value, so a character of
        // several bytes arrives in pieces.
        for (char c : read->first)
            values.push_back(Value::bytes(std::string(1, c)));
    }
    return iterate(rt, std::move(values), std::move(block));
}

// Members that file objects and file maps answer alike, given the path text.
std::optional<Result<Value>> shared_file_member(std::string_view name, std::string const& path)
{
    if (name == "size") {
        auto info = status(path);
        return answer(info ? Value::small_integer(i128(info->st_size)) : Value::null());
    }
    if (name == "exists") {
        auto info = status(path);
        // Folders count as existing here too, but devices, pipes and sockets don't.
        return answer(Value::boolean(info && (S_ISDIR(info->st_mode) || S_ISREG(info->st_mode))));
    }
    if (one_of(name, CAN_WRITE_NAMES))
        return answer(Value::boolean(runtime_path_can_write(path)));
    // Passes on the empty optional for an unknown name, so that the callers can go on or report
    // it.
    return time_member(name, path);
}

}

std::optional<Result<Value>> call_file_object_member(Runtime& rt, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block)
{
    ObjectValue object = receiver.object();
    std::string path = field_text(object, "path");
    if (int mode = open_mode(name); mode >= 0) {
        if (Value const* given = param_arg(args, { "path", "file" })) {
            path = render(*given);
            // Set before the open, so the object keeps the new path even if opening it fails.
            object.insert_field("path", Value::string(path));
        } else if (path.empty()) {
            return failure(TanvoError(fmt::format("{} requires a path", OPEN_DISPLAY[mode])));
        }
        // The creation flag is not looked at for reading, where it would have no effect.
        auto position = open_runtime_file_for_mode(path, mode, mode == 0 || ok_create_flag(args));
        if (position.is_error())
            return failure(position.release_error());
        // Mode and marker change only after a successful open; a failed one leaves the earlier
        // state in place.
        object.insert_field("mode", Value::string(MODE_NAMES[mode]));
        set_marker(object, position.value());
        return answer(receiver);
    }
    if (name == "path" || name == "asstring")
        return answer(Value::string(path));
    if (name == "name" || name == "lastcomponent" || name == "last_component")
        return answer(Value::string(path_last_component(path).value_or(std::string())));
    if (name == "parent" || name == "striplastcomponent" || name == "strip_last_component")
        return answer(Value::string(path_parent(path).value_or(std::string())));
    if (name == "parentdir" || name == "parent_dir")
        return answer(dir_object(path_parent(path).value_or(std::string())));
    if (auto shared = shared_file_member(name, path))
        return shared;
    if (name == "isfile" || name == "is_file") {
        auto info = status(path);
        return answer(Value::boolean(info && S_ISREG(info->st_mode)));
    }
    if (name == "isdir" || name == "is_dir" || name == "isdirectory" || name == "is_directory") {
        auto info = status(path);
        return answer(Value::boolean(info && S_ISDIR(info->st_mode)));
    }
    if (name == "perms" || name == "permissions")
        return answer(permissions_value(path));
    if (name == "chmod") {
        // Only an integer is taken, so a text such as `644` is refused and not read as a decimal
        // number.
        auto mode = args.empty() || !args[0].value.is_integer() ? std::nullopt : member_integer(args[0].value);
        if (!mode)
            return failure(TanvoError("file->chmod requires a permissions value"));
        return answer(chmod_runtime_path(path, uint32_t(uint64_t(*mode) & 0xFFFFFFFFu)), receiver);
    }
    if (name == "chown")
        return answer(chown_runtime_path(path, args), receiver);
    if (name == "close") {
        // No descriptor has to be closed. Emptying the mode makes later writes append again, and
        // the marker returns to the start.
        object.insert_field("mode", Value::string(""));
        set_marker(object, 0);
        return answer(receiver);
    }
    if (name == "dowithclose" || name == "do_with_close")
        return Result<Value>(do_with_close(rt, receiver, member_block(block, args), &object));
    if (one_of(name, READ_BYTES_NAMES) || one_of(name, READ_STRING_NAMES))
        return Result<Value>(read_member(object, path, args, one_of(name, READ_STRING_NAMES)));
    if (one_of(name, WRITE_NAMES)) {
        auto data = member_data(args);
        if (data.is_error())
            return failure(data.release_error());
        auto position = runtime_file_write_bytes(object, path, data.value());
        if (position.is_error())
            return failure(position.release_error());
        // Moved only after the write succeeded. The answer is the number of bytes written, not the
        // new position.
        set_marker(object, position.value());
        return answer(Value::small_integer(i128(data.value().size())));
    }
    // The ending of the name chooses the unit: `foreachline` gives lines, `foreach` single bytes.
    if (name == "foreach" || name == "for_each" || name == "foreachline" || name == "for_each_line")
        return Result<Value>(for_each_member(rt, object, path, name.ends_with("line"), member_block(block, args)));
    if (name == "marker" || name == "position")
        return answer(Value::small_integer(i128(marker_of(object))));
    if (name == "marker=" || name == "position=" || name == "setmarker" || name == "set_marker"
        || name == "setposition" || name == "set_position") {
        auto n = args.empty() || !args[0].value.is_integer() ? std::nullopt : member_integer(args[0].value);
        // Anything but a positive integer sets the start, and the cap is the largest offset a file
        // call can take. The answer is the marker as stored, which can differ from the one asked
        // for.
        uint64_t marker = n && *n > 0 ? uint64_t(std::min<i128>(*n, i128(INT64_MAX))) : 0;
        set_marker(object, marker);
        return answer(Value::small_integer(i128(marker)));
    }
    if (name == "encoding") {
        auto encoding = object.get_field("encoding");
        return answer(encoding ? *encoding : Value::string("UTF-8"));
    }
    if (name == "encoding=" || name == "setencoding" || name == "set_encoding") {
        Value encoding = Value::string(args.empty() ? std::string("UTF-8") : render(args[0].value));
        object.insert_field("encoding", encoding);
        return answer(encoding);
    }
    if (name == "size=" || name == "setsize" || name == "set_size" || name == "truncate") {
        auto n = args.empty() ? std::nullopt : member_integer(args[0].value);
        // No usable argument, zero and a negative number all give size 0, which empties the file.
        uint64_t size = n && *n > 0 ? uint64_t(std::min<i128>(*n, i128(INT64_MAX))) : 0;
        return answer(set_runtime_file_size(path, size), Value::small_integer(i128(size)));
    }
    if (name == "copyto" || name == "copy_to") {
        auto to = destination(args);
        if (!to)
            return failure(TanvoError("file->copyTo requires a destination"));
        return answer(copy_runtime_file(path, *to, overwrite_flag(args)), receiver);
    }
    if (one_of(name, MOVE_NAMES)) {
        auto to = destination(args);
        if (!to)
            return failure(TanvoError("file->moveTo requires a destination"));
        if (auto moved = move_runtime_file(path, *to, overwrite_flag(args)); moved.is_error())
            return failure(moved.release_error());
        object.insert_field("path", Value::string(*to));
        return answer(receiver);
    }
    if (name == "linkto" || name == "link_to") {
        auto to = destination(args);
        if (!to)
            return failure(TanvoError("file->linkTo requires a destination"));
        Value const* hard = keyword_arg(args, { "hard" });
        // A hard link can be asked for by the keyword or by a true second argument; otherwise the
        // link is symbolic.
        bool is_hard = (hard && hard->is_truthy()) || (args.size() >= 2 && args[1].value.is_truthy());
        return answer(link_runtime_file(path, *to, is_hard), receiver);
    }
    if (one_of(name, DELETE_NAMES)) {
        auto info = status(path);
        // The status follows links, so a link to a folder is refused here as well, although
        // unlinking it would remove just the link.
        if (info && S_ISDIR(info->st_mode))
            return failure(file_failure("failed to delete", path, EISDIR));
        return answer(delete_runtime_file(path), receiver);
    }
    if (name == "createdir" || name == "create_dir" || name == "createdirectory" || name == "create_directory")
        return answer(create_runtime_dir(path), receiver);
    // An empty optional says that no member has this name, which is different from a member that
    // failed.
    return std::nullopt;
}

namespace {

// Members that directory objects and directory maps answer alike.
std::optional<Result<Value>> shared_dir_member(std::string_view name, std::string const& path)
{
    if (name == "path" || name == "asstring")
        return answer(Value::string(path));
    if (name == "name" || name == "lastcomponent" || name == "last_component")
        return answer(Value::string(path_last_component(path).value_or(std::string())));
    if (name == "exists") {
        auto info = status(path);
        // Stricter than for files: a regular file at this path doesn't count as an existing
        // directory.
        return answer(Value::boolean(info && S_ISDIR(info->st_mode)));
    }
    if (name == "parent" || name == "parentdir" || name == "parent_dir") {
        std::string parent = path_parent(path).value_or(std::string());
        std::ranges::replace(parent, '\\', '/');
        return answer(dir_object(std::move(parent)));
    }
    if (one_of(name, CAN_WRITE_NAMES))
        return answer(Value::boolean(runtime_path_can_write(path)));
    if (int selection = listing_selection(name); selection >= 0)
        return Result<Value>(runtime_dir_entries(path, selection));
    if (one_of(name, DELETE_NAMES))
        return answer(delete_runtime_dir(path), Value());
    return std::nullopt;
}

}

std::optional<Result<Value>> call_dir_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>&)
{
    ObjectValue object = receiver.object();
    std::string path = field_text(object, "path");
    if (name == "create" || name == "createdir" || name == "create_dir")
        return answer(create_runtime_dir(path), receiver);
    if (name == "setcwd" || name == "set_cwd" || name == "setcurrentdirectory" || name == "set_current_directory")
        return answer(set_runtime_current_dir(path), receiver);
    if (one_of(name, MOVE_NAMES)) {
        auto to = destination(args);
        if (!to)
            return failure(TanvoError("dir->moveTo requires a destination"));
        if (auto moved = move_runtime_dir(path, *to); moved.is_error())
            return failure(moved.release_error());
        // A directory move takes the destination literally, so this text is where the folder now
        // is. It is stored only after the rename succeeded.
        object.insert_field("path", Value::string(*to));
        return answer(receiver);
    }
    auto shared = shared_dir_member(name, path);
    // Puts the receiver in place of the empty value from a successful delete; errors and unknown
    // names pass through unchanged.
    if (shared && one_of(name, DELETE_NAMES) && !shared->is_error())
        return answer(receiver);
    return shared;
}

// ==== Tagged maps ====

std::optional<Result<Value>> call_file_map_member(Runtime& rt, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block)
{
    bool file = is_file_map(receiver);
    // Any other value is not handled here, and the empty optional tells the caller so.
    if (!file && !is_dir_map(receiver))
        return std::nullopt;
    Value const* entry = map_entry(receiver, "path");
    std::string path = entry ? render(*entry) : std::string();
    if (!file) {
        // Answers with the receiver's entries and `__type` set to the tag `dir`, so the result has
        // one tag whichever one the map came with.
        auto retagged = [&] {
            Value copy = receiver;
            copy.map_entries_mut().insert_or_assign("__type", Value::tag("dir"));
            return copy;
        };
        if (name == "create" || name == "createdir" || name == "create_dir" || name == "create_directory")
            return answer(create_runtime_dir(path), retagged());
        if (name == "setcwd" || name == "set_cwd" || name == "setcurrentdirectory" || name == "set_current_directory")
            return answer(set_runtime_current_dir(path), retagged());
        if (one_of(name, MOVE_NAMES))
            return answer(move_runtime_dir(path, args.empty() ? std::string() : render(args[0].value)), receiver);
        auto shared = shared_dir_member(name, path);
        if (shared && one_of(name, DELETE_NAMES) && !shared->is_error())
            return answer(receiver);
        return shared;
    }
    if (name == "path")
        return answer(Value::string(path));
    if (one_of(name, READ_BYTES_NAMES) || one_of(name, READ_STRING_NAMES)) {
        // A map keeps no position: each read starts at 0, and a count limits it to the beginning
        // of the file. Text is read as UTF-8 here, without regard to an `encoding` entry.
        auto read = read_runtime_file_bytes_at(path, 0, member_count(args));
        if (read.is_error())
            return failure(read.release_error());
        if (!read.value())
            return answer(Value::null());
        if (one_of(name, READ_BYTES_NAMES))
            return answer(Value::bytes(std::move(read.value()->first)));
        return answer(Value::string(utf8_lossy(read.value()->first)));
    }
    if (one_of(name, WRITE_NAMES)) {
        auto data = member_data(args);
        if (data.is_error())
            return failure(data.release_error());
        // Writing through a map appends, since there is no open mode or marker that could say
        // otherwise.
        return answer(append_runtime_file_bytes(path, data.value()), Value::small_integer(i128(data.value().size())));
    }
    if (int mode = open_mode(name); mode >= 0) {
        // Opening a map is done for its effects alone: the access is tested and the file is
        // created or emptied. The position is dropped and the map comes back as it was.
        auto opened = open_runtime_file_for_mode(path, mode, true);
        if (opened.is_error())
            return failure(opened.release_error());
        return answer(receiver);
    }
    if (name == "close")
        return answer(receiver);
    if (name == "foreach" || name == "for_each" || name == "foreachline" || name == "for_each_line") {
        // A temporary object of the map's entries, so that its marker and encoding count.
        std::map<std::string, Value, std::less<>> fields(receiver.map_entries().begin(), receiver.map_entries().end());
        // The new marker is set on this object and not in the map, so the next call starts again
        // from the map's own `marker` entry.
        ObjectValue object = ObjectValue::make("file", {}, {}, std::move(fields));
        return Result<Value>(for_each_member(rt, object, path, name.ends_with("line"), member_block(block, args)));
    }
    if (name == "dowithclose" || name == "do_with_close")
        return Result<Value>(do_with_close(rt, receiver, member_block(block, args), nullptr));
    if (name == "copy" || name == "copyto" || name == "copy_to") {
        auto to = destination(args);
        if (!to)
            return failure(TanvoError("file->copyTo requires a destination"));
        return answer(copy_runtime_file(path, *to, overwrite_flag(args)), receiver);
    }
    if (name == "move" || one_of(name, MOVE_NAMES)) {
        auto to = destination(args);
        if (!to)
            return failure(TanvoError("file->moveTo requires a destination"));
        return answer(move_runtime_file(path, *to, overwrite_flag(args)), receiver);
    }
    if (one_of(name, DELETE_NAMES))
        return answer(delete_runtime_file(path), receiver);
    if (name == "parent" || name == "parentdir" || name == "parent_dir")
        return answer(dir_object(path_parent(path).value_or(std::string())));
    if (name == "createdir" || name == "create_dir" || name == "createdirectory" || name == "create_directory")
        return answer(create_runtime_dir(path), receiver);
    // Comes last, so the names handled above take precedence; an unknown one ends as an empty
    // optional.
    return shared_file_member(name, path);
}

Result<void> create_parent_directories(std::string_view path) { return ensure_runtime_file_parent(path); }

}
