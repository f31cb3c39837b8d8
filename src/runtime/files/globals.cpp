// The file, directory and path globals: the `files` link of the global router.
#include "runtime/files/files.h"

#include "runtime/files/metadata.h"
#include "value.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::files {

using templates::system_error_text;

namespace {

// Serves the script's file, directory and path globals. A normalised name is looked up in one
// sorted table that folds its many spellings into a single operation, and run then carries that
// operation out on the rendered arguments. Questions with a harmless answer are settled first and
// tolerate a missing path, while the remaining operations refuse without one. The helpers that
// read, write, copy, move or delete map the script's text through the sandbox first and then act
// only through the mapped path, so a refusal comes before any change. No state is kept here
// between calls.
enum class Op : uint8_t {
    Exists, WithinSandbox, SandboxRoot, Read, Write, Append, Create, Delete, Copy, Move, Size, Mtime, Info,
    Permissions, Chmod, List, Readable, Writable, IsFile, IsDirectory, CreateDirectory, DeleteDirectory,
    Name, Extension, Parent, Clean,
};

// One accepted spelling and its operation. Several rows may share an operation, but a spelling
// appears once.
struct Name {
    std::string_view name;
    Op op;
};

// Kept in strict byte order for the binary search in op_for. The underscore sorts before the
// lowercase letters, so "file_write" stands before "fileallowed". A new spelling has to go in at
// its sorted place or the build stops.
constexpr Name NAMES[] = {
    { "directory_create", Op::CreateDirectory }, { "directory_delete", Op::DeleteDirectory },
    { "directory_exists", Op::IsDirectory }, { "directory_list", Op::List },
    { "directorycreate", Op::CreateDirectory }, { "directorydelete", Op::DeleteDirectory },
    { "directoryexists", Op::IsDirectory }, { "directorylist", Op::List },
    { "file_allowed", Op::WithinSandbox }, { "file_append", Op::Append }, { "file_basename", Op::Name },
    { "file_chmod", Op::Chmod }, { "file_copy", Op::Copy }, { "file_create", Op::Create },
    { "file_delete", Op::Delete }, { "file_dirname", Op::Parent }, { "file_exists", Op::Exists },
    { "file_extension", Op::Extension }, { "file_info", Op::Info }, { "file_is_dir", Op::IsDirectory },
    { "file_is_directory", Op::IsDirectory }, { "file_is_file", Op::IsFile }, { "file_is_readable", Op::Readable },
    { "file_is_writable", Op::Writable }, { "file_list", Op::List }, { "file_listdirectory", Op::List },
    { "file_mode", Op::Permissions }, { "file_modified", Op::Mtime }, { "file_move", Op::Move },
    { "file_mtime", Op::Mtime }, { "file_name", Op::Name }, { "file_parent", Op::Parent },
    { "file_permissions", Op::Permissions }, { "file_read", Op::Read }, { "file_sandbox_root", Op::SandboxRoot },
    { "file_set_permissions", Op::Chmod }, { "file_size", Op::Size }, { "file_within_sandbox", Op::WithinSandbox },
    { "file_write", Op::Write }, { "fileallowed", Op::WithinSandbox }, { "fileappend", Op::Append },
    { "filebasename", Op::Name }, { "filechmod", Op::Chmod }, { "filecopy", Op::Copy },
    { "filecreate", Op::Create }, { "filedelete", Op::Delete }, { "filedirname", Op::Parent },
    { "fileexists", Op::Exists }, { "fileextension", Op::Extension }, { "fileinfo", Op::Info },
    { "fileisdir", Op::IsDirectory }, { "fileisdirectory", Op::IsDirectory }, { "fileisfile", Op::IsFile },
    { "fileisreadable", Op::Readable }, { "fileiswritable", Op::Writable }, { "filelist", Op::List },
    { "filelistdirectory", Op::List }, { "filemode", Op::Permissions }, { "filemodified", Op::Mtime },
    { "filemove", Op::Move }, { "filemtime", Op::Mtime }, { "filename", Op::Name }, { "fileparent", Op::Parent },
    { "filepermissions", Op::Permissions }, { "fileread", Op::Read }, { "filesandboxroot", Op::SandboxRoot },
    { "filesetpermissions", Op::Chmod }, { "filesize", Op::Size }, { "filewithinsandbox", Op::WithinSandbox },
    { "filewrite", Op::Write }, { "path_basename", Op::Name }, { "path_clean", Op::Clean },
    { "path_dirname", Op::Parent }, { "path_exists", Op::Exists }, { "path_extension", Op::Extension },
    { "path_is_dir", Op::IsDirectory }, { "path_is_directory", Op::IsDirectory }, { "path_is_file", Op::IsFile },
    { "path_mtime", Op::Mtime }, { "path_name", Op::Name }, { "path_normalize", Op::Clean },
    { "path_parent", Op::Parent }, { "path_size", Op::Size }, { "pathbasename", Op::Name },
    { "pathclean", Op::Clean }, { "pathdirname", Op::Parent }, { "pathexists", Op::Exists },
    { "pathextension", Op::Extension }, { "pathisdir", Op::IsDirectory }, { "pathisdirectory", Op::IsDirectory },
    { "pathisfile", Op::IsFile }, { "pathmtime", Op::Mtime }, { "pathname", Op::Name },
    { "pathnormalize", Op::Clean }, { "pathparent", Op::Parent }, { "pathsize", Op::Size },
};

// Runs at compile time over neighbouring rows. The comparison is strict, so a duplicate spelling
// fails just as a misplaced one does.
constexpr bool names_sorted()
{
    for (size_t i = 1; i < std::size(NAMES); ++i) {
        if (!(NAMES[i - 1].name < NAMES[i].name))
            return false;
    }
    return true;
}
static_assert(names_sorted());

std::optional<Op> op_for(std::string_view name)
{
    // Finds the first row not less than the name, which need not be equal to it: "file" lands on
    // "file_allowed" and is declined by the comparison below. A name past the last row gives the
    // end, so that test has to come before the row is read.
    auto it = std::ranges::lower_bound(NAMES, name, {}, &Name::name);
    if (it == std::end(NAMES) || it->name != name)
        return std::nullopt;
    return it->op;
}

// Writes the whole of data or reports the system's error text. Bytes written before a failure stay
// in the file, so callers that need the old content must write somewhere else first.
Result<void> write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t count = ::write(fd, data.data(), data.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return TanvoError(system_error_text(errno));
        // A write may take fewer bytes than offered: with 100 offered and 60 taken, the loop goes
        // round again with the last 40.
        data.remove_prefix(size_t(count));
    }
    return {};
}

// A regular file with one name is replaced through a temporary file beside it, so a failed
// write keeps the old content; anything else (a link, a shared inode, a device) is written
// in place.
Result<bool> replace_atomically(SandboxPath const& mapped, std::string_view data)
{
    // The result has three meanings. True says the file was replaced, false says the target is
    // untouched and the caller should write in place, and an error says the replacement failed
    // with the old content still there.
    auto parent = mapped.open_parent();
    if (parent.is_error())
        return false;
    // The entry itself is examined, not what a link points to, because a rename would replace the
    // link. A file that does not exist yet also leaves here with false and is created by the
    // in-place path.
    struct ::stat info {};
    if (::fstatat(parent.value().at(), parent.value().name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        return false;
    // A file the process may not write keeps failing as it would in place.
    if (::faccessat(parent.value().at(), parent.value().name.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
        return false;
    std::string base = parent.value().name;
    // The name may carry folders in front when there is no root descriptor. They are split off so
    // that the temporary lands in the same folder, which the rename needs to stay on one file
    // system: "logs/a.txt" becomes "logs/.a.txt.tanvo-" followed by twelve hex digits.
    size_t slash = base.rfind('/');
    std::string folder = slash == std::string::npos ? "" : base.substr(0, slash + 1);
    std::string temporary = fmt::format("{}.{}.tanvo-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", folder,
        base.substr(slash == std::string::npos ? 0 : slash + 1), random[0], random[1], random[2], random[3],
        random[4], random[5]);
    int at = parent.value().at();
    // O_EXCL makes a name already taken fail instead of reusing that file. Mode 0600 keeps the new
    // content private to its owner until the real mode is set below.
    int fd = ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    UniqueFd guard(fd);
    // The error number arrives by value, so the unlink cannot overwrite errno before its text is
    // made.
    auto fail = [&](int error) -> Result<bool> {
        ::unlinkat(at, temporary.c_str(), 0);
        return TanvoError(system_error_text(error));
    };
    auto written = write_all(fd, data);
    if (written.is_error()) {
        ::unlinkat(at, temporary.c_str(), 0);
        return written.release_error();
    }
    // A file whose owner cannot be kept is written in place instead.
    if (::fchown(fd, info.st_uid, info.st_gid) != 0) {
        ::unlinkat(at, temporary.c_str(), 0);
        return false;
    }
    // The mode is set after the owner because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchmod(fd, info.st_mode & 07777) != 0)
        return fail(errno);
    // This is the moment the new content becomes visible: readers opening the name see either the
    // old file or the complete new one.
    if (::renameat(at, temporary.c_str(), at, base.c_str()) != 0)
        return fail(errno);
    return true;
}

Result<Value> write_file(std::string_view text, std::string_view data)
{
    auto mapped = TRY(sandboxed_path(text));
    auto replaced = replace_atomically(mapped, data);
    if (replaced.is_error())
        return file_failure("failed to write", text, replaced.release_error());
    // False falls through to writing in place, which follows links and keeps the inode.
    if (replaced.value())
        return Value();
    // O_TRUNC empties the file before the first byte is written, so on this route a failed write
    // does not keep the old content.
    auto fd = mapped.open(O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd.is_error())
        return file_failure("failed to write", text, fd.release_error());
    if (auto written = write_all(fd.value().get(), data); written.is_error())
        return file_failure("failed to write", text, written.release_error());
    return Value();
}

Result<Value> append_file(std::string_view text, std::string_view data)
{
    auto mapped = TRY(sandboxed_path(text));
    // O_APPEND makes the system place each write at the current end, so the later rounds of a
    // partial write also land there.
    auto fd = mapped.open(O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd.is_error())
        return file_failure("failed to append", text, fd.release_error());
    if (auto written = write_all(fd.value().get(), data); written.is_error())
        return file_failure("failed to append", text, written.release_error());
    return Value();
}

Result<Value> read_file(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    auto data = read_mapped_file(mapped);
    if (data.is_error())
        return file_failure("failed to read", text, data.release_error());
    // Checked on the complete content, so a file with one malformed sequence is refused whole and
    // no partial text is returned.
    if (!is_valid_utf8(data.value()))
        return TanvoError(fmt::format("failed to read `{}`: stream did not contain valid UTF-8", text));
    return Value::string(data.release_value());
}

Result<Value> delete_file(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    struct ::stat info {};
    // A path that cannot be reached answers false instead of failing, so deleting a file twice
    // gives true and then false.
    if (mapped.stat(info) != 0)
        return Value::boolean(false);
    auto parent = mapped.open_parent();
    if (parent.is_error())
        return file_failure("failed to delete", text, parent.release_error());
    // Acts on the entry, so a link is removed and its target stays. Without AT_REMOVEDIR a
    // directory is refused with an error.
    if (::unlinkat(parent.value().at(), parent.value().name.c_str(), 0) != 0)
        return file_failure("failed to delete", text, errno);
    return Value::boolean(true);
}

namespace {

// An error of a type a script can catch passes as it is; any other names both paths.
TanvoError two_path_failure(std::string_view verb, std::string_view from, std::string_view to, TanvoError reason)
{
    // Keeps a refusal's type and message intact, since wrapping it in a plain message would drop
    // the type.
    if (reason.error_type())
        return reason;
    return TanvoError(fmt::format("failed to {} `{}` to `{}`: {}", verb, from, to, reason.message()));
}

}

Result<Value> copy_file(std::string_view from, std::string_view to)
{
    auto source = TRY(sandboxed_path(from));
    auto target = TRY(sandboxed_path(to));
    auto failure = [&](TanvoError reason) { return two_path_failure("copy", from, to, std::move(reason)); };
    // The source is opened and checked before the target, because opening the target truncates it.
    // A missing source therefore leaves an existing target as it was.
    auto in = source.open(O_RDONLY);
    if (in.is_error())
        return failure(in.release_error());
    struct ::stat info {};
    if (::fstat(in.value().get(), &info) != 0)
        return failure(TanvoError(system_error_text(errno)));
    // A directory can be opened for reading and would fail only at the first read, after the
    // target had been created or emptied.
    if (S_ISDIR(info.st_mode))
        return failure(TanvoError(system_error_text(EISDIR)));
    // The mode given here is narrowed by the umask and ignored for an existing file, hence the
    // fchmod after it. A source of 0775 under umask 022 would otherwise give 0755. A failure of
    // that fchmod does not stop the copy.
    auto out = target.open(O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 07777);
    if (out.is_error())
        return failure(out.release_error());
    (void)::fchmod(out.value().get(), info.st_mode & 07777);
    int64_t total = 0;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(in.value().get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failure(TanvoError(system_error_text(errno)));
        if (count == 0)
            break;
        if (auto written = write_all(out.value().get(), { buffer, size_t(count) }); written.is_error())
            return failure(written.release_error());
        // Counts what was copied, which is the script's answer. With full reads, 150000 bytes
        // arrive as 65536, 65536 and 18928.
        total += count;
    }
    return Value::small_integer(total);
}

Result<Value> move_file(std::string_view from, std::string_view to)
{
    auto source = TRY(sandboxed_path(from));
    auto target = TRY(sandboxed_path(to));
    auto failure = [&](TanvoError reason) { return two_path_failure("move", from, to, std::move(reason)); };
    auto source_parent = source.open_parent();
    if (source_parent.is_error())
        return failure(source_parent.release_error());
    auto target_parent = target.open_parent();
    if (target_parent.is_error())
        return failure(target_parent.release_error());
    // Renames the entries themselves, so a link moves as a link and an existing target file is
    // replaced. Nothing falls back to copying, so a move between file systems fails with the
    // system's text.
    if (::renameat(source_parent.value().at(), source_parent.value().name.c_str(), target_parent.value().at(),
            target_parent.value().name.c_str())
        != 0)
        return failure(TanvoError(system_error_text(errno)));
    return Value();
}

// Answers by really opening the file, and any failure, a sandbox refusal included, counts as no.
// The flags never include O_CREAT, so asking does not create a file. A directory opens for reading
// but not for writing.
bool opens(std::string_view text, int flags)
{
    auto mapped = sandboxed_path(text);
    if (mapped.is_error())
        return false;
    return !mapped.value().open(flags).is_error();
}

// The file type bits of what the path leads to, links followed, or none when it is refused or
// cannot be reached. A mode of 0100644 gives 0100000, which is S_IFREG.
std::optional<mode_t> kind_of(std::string_view text)
{
    auto mapped = sandboxed_path(text);
    if (mapped.is_error())
        return std::nullopt;
    struct ::stat info {};
    if (mapped.value().stat(info) != 0)
        return std::nullopt;
    return info.st_mode & S_IFMT;
}

Result<Value> create_directory(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    TRY(make_directories(mapped, text, "failed to create directory"));
    return Value();
}

Result<Value> delete_directory(std::string_view text)
{
    auto mapped = TRY(sandboxed_path(text));
    struct ::stat info {};
    // This first look follows links and only decides whether there is something to delete; a
    // missing directory answers false.
    if (mapped.stat(info) != 0)
        return Value::boolean(false);
    auto parent = mapped.open_parent();
    if (parent.is_error())
        return file_failure("failed to delete directory", text, parent.release_error());
    int at = parent.value().at();
    std::string const& name = parent.value().name;
    // The second look overwrites info with the entry itself, so that a link can be told from the
    // directory it leads to.
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return file_failure("failed to delete directory", text, errno);
    // Only the link goes. The tree behind it is not entered.
    if (S_ISLNK(info.st_mode)) {
        if (::unlinkat(at, name.c_str(), 0) != 0)
            return file_failure("failed to delete directory", text, errno);
        return Value::boolean(true);
    }
    if (!S_ISDIR(info.st_mode))
        return file_failure("failed to delete directory", text, ENOTDIR);
    if (auto removed = remove_tree(at, name, 0); removed.is_error())
        return file_failure("failed to delete directory", text, removed.release_error());
    return Value::boolean(true);
}

Value text_or(std::optional<std::string> text, Value fallback)
{
    return text ? Value::string(std::move(*text)) : fallback;
}

// The name is the one spelling chosen per operation, not the one the script wrote, so a bare
// "fileread" call reports "file_read requires a path".
Result<Value> missing(std::string_view name, std::string_view what)
{
    return TanvoError(fmt::format("{} requires {}", name, what));
}

Result<Value> run(Op op, CallContext& cx)
{
    auto args = cx.args();
    // Both arguments are turned into text up front, whatever the operation. None means the
    // argument was not given, which differs from an empty text.
    std::optional<std::string> first = args.empty() ? std::nullopt : std::optional(render(args[0].value));
    std::optional<std::string> second = args.size() < 2 ? std::nullopt : std::optional(render(args[1].value));
    switch (op) {
    case Op::Exists:
        return Value::boolean(first && kind_of(*first).has_value());
    case Op::WithinSandbox:
        return Value::boolean(first && !sandboxed_path(*first).is_error());
    case Op::SandboxRoot:
        return text_or(file_sandbox_root(), Value::null());
    case Op::Readable:
        return Value::boolean(first && opens(*first, O_RDONLY));
    case Op::Writable:
        return Value::boolean(first && opens(*first, O_WRONLY));
    case Op::IsFile:
        // An empty optional is unequal to every kind, so a missing or refused path answers false
        // without a separate test.
        return Value::boolean(first && kind_of(*first) == S_IFREG);
    case Op::IsDirectory:
        return Value::boolean(first && kind_of(*first) == S_IFDIR);
    case Op::Name:
        return Value::string(first ? path_last_component(*first).value_or("") : "");
    case Op::Extension:
        return Value::string(first ? path_extension(*first).value_or("") : "");
    case Op::Parent:
        return first ? text_or(path_parent(*first), Value::null()) : Value::null();
    // An empty result is written as ".", and so is the answer to a call without a path.
    case Op::Clean: {
        std::string clean = first ? normalize_runtime_path(*first) : "";
        return Value::string(clean.empty() ? "." : clean);
    }
    default:
        break;
    }
    // Every operation still unanswered needs a path, so first can be used freely after this block.
    if (!first) {
        switch (op) {
        case Op::Read: return missing("file_read", "a path");
        case Op::Write: return missing("file_write", "a path");
        case Op::Append: return missing("file_append", "a path");
        case Op::Create: return missing("file_create", "a path");
        case Op::Delete: return missing("file_delete", "a path");
        case Op::Copy: return missing("file_copy", "a source path");
        case Op::Move: return missing("file_move", "a source path");
        case Op::Size: return missing("file_size", "a path");
        case Op::Mtime: return missing("file_mtime", "a path");
        case Op::Info: return missing("file_info", "a path");
        case Op::Permissions: return missing("file_permissions", "a path");
        case Op::Chmod: return missing("file_chmod", "a path");
        case Op::List: return missing("directory_list", "a path");
        case Op::CreateDirectory: return missing("directory_create", "a path");
        // Only DeleteDirectory is left for the default. An operation added to the enum without its
        // own case would report this name.
        default: return missing("directory_delete", "a path");
        }
    }
    std::string const& path = *first;
    switch (op) {
    case Op::Read:
        return read_file(path);
    case Op::Write:
        // Missing content counts as empty text, so a write with only a path leaves an empty file.
        return write_file(path, second.value_or(""));
    case Op::Append:
        return append_file(path, second.value_or(""));
    case Op::Create: {
        auto mapped = TRY(sandboxed_path(path));
        // Neither O_TRUNC nor O_EXCL is given, so an existing file keeps its content and the call
        // succeeds.
        auto fd = mapped.open(O_WRONLY | O_CREAT, 0666);
        if (fd.is_error())
            return file_failure("failed to create", path, fd.release_error());
        return Value();
    }
    case Op::Delete:
        return delete_file(path);
    case Op::Copy:
        if (!second)
            return missing("file_copy", "a destination path");
        return copy_file(path, *second);
    case Op::Move:
        if (!second)
            return missing("file_move", "a destination path");
        return move_file(path, *second);
    case Op::Size:
        return file_size(path);
    case Op::Mtime:
        return file_mtime(path);
    case Op::Info:
        return file_info(path);
    case Op::Permissions:
        return file_permissions(path);
    case Op::Chmod: {
        // The mode is parsed from the value itself and not from its rendered text. A missing mode
        // and one that cannot be parsed give the same message.
        auto mode = args.size() < 2 ? std::nullopt : parse_mode_value(args[1].value);
        if (!mode)
            return missing("file_chmod", "an octal mode");
        return set_file_permissions(path, *mode);
    }
    case Op::List:
        return directory_list(path);
    case Op::CreateDirectory:
        return create_directory(path);
    case Op::DeleteDirectory:
        return delete_directory(path);
    default:
        return Value();
    }
}

}

// Uses the same lookup as call_files_global, so the two cannot disagree about which names are
// served.
bool files_handler_serves(std::string_view normalised) { return op_for(normalised).has_value(); }

std::optional<Result<Value>> call_files_global(CallContext& cx)
{
    auto op = op_for(cx.normalized_name());
    // No value means the name belongs to someone else. A name served here that fails returns an
    // error inside the optional instead.
    if (!op)
        return std::nullopt;
    return run(*op, cx);
}

}
