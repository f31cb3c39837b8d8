// Finding and reading the configuration file, and writing its settings into the environment.
#include "config.h"
#include "value.h"
#include "runtime/env_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tanvo {

namespace fs = std::filesystem;

namespace {

// Tried in this order within each directory, before any other .ini file there is considered.
constexpr std::string_view PREFERRED_NAMES[] = { "tanvo.ini", "tavo.ini", "config.ini" };

// Reads a whole file; the error is the operating system's text.
Result<std::string> read_whole_file(std::string const& path)
{
    // O_CLOEXEC keeps the descriptor out of a program that another thread may start while the file
    // is being read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TanvoError::from_errno(errno);
    std::string text;
    char buffer[65536];
    while (true) {
        auto count = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any data arrives is no failure, so the same
        // read is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Saved first, because close may overwrite errno and the caller would then get the
            // wrong reason.
            int error = errno;
            close(fd);
            return TanvoError::from_errno(error);
        }
        if (count == 0)
            break;
        text.append(buffer, size_t(count));
    }
    close(fd);
    // Checked on the whole text and not per chunk, since a multi-byte character may straddle two
    // reads.
    if (!is_valid_utf8(text))
        return TanvoError("stream did not contain valid UTF-8");
    return text;
}

// Follows symbolic links, so a link to a regular file counts. A missing path, a dangling link or a
// failed lookup gives false instead of throwing.
bool is_regular_file_followed(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// "a.INI" has the extension ini; ".ini" has none.
bool has_ini_extension(fs::path const& path)
{
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    // The length counts the dot: "a.ini" has size 5 and its dot at 1, which leaves 4. This also
    // makes the three index reads below stay inside the name.
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 4)
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(name[dot + 1]) == 'i' && lower(name[dot + 2]) == 'n' && lower(name[dot + 3]) == 'i';
}

// A directory that is missing or cannot be opened yields nothing, so the search simply moves on to
// the next one.
std::optional<std::string> first_ini_file(fs::path const& directory)
{
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error)
        return {};
    std::vector<std::string> kept;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        auto const& path = it->path();
        if (has_ini_extension(path) && is_regular_file_followed(path))
            kept.push_back(path.string());
    }
    if (kept.empty())
        return {};
    // Directory iteration has no defined order, so the smallest path is taken to make the choice
    // repeatable. The comparison is by bytes: "B.ini" comes before "a.ini".
    return *std::ranges::min_element(kept);
}

std::string decimal(uint64_t number)
{
    return fmt::format("{}", number);
}

// Off is written as "0" rather than left out, so that it replaces an inherited "1".
std::string flag(bool on)
{
    return on ? "1" : "0";
}

}

// A variable that is set but empty gives an empty string, distinct from the empty optional of an
// unset one.
std::optional<std::string> environment_value(char const* name)
{
    std::lock_guard guard(environment_lock());
    char const* value = std::getenv(name);
    if (!value)
        return {};
    return std::string(value);
}

std::vector<fs::path> config_search_directories()
{
    std::vector<fs::path> directories;
    std::error_code error;
    // The link names the executable itself, so a program started through a symbolic link still
    // looks beside its real file: /opt/t/bin/server gives /opt/t/bin/config.
    auto program = fs::read_symlink("/proc/self/exe", error);
    if (!error && program.has_parent_path())
        directories.push_back(program.parent_path() / "config");
    directories.push_back("/etc/tanvo/config");
    return directories;
}

// Directory order outranks name order: an "other.ini" in the first directory wins over a
// "tanvo.ini" in the second.
std::optional<std::string> discover_config_path_in(std::span<fs::path const> directories)
{
    for (auto const& directory : directories) {
        for (auto name : PREFERRED_NAMES) {
            auto path = directory / name;
            if (is_regular_file_followed(path))
                return path.string();
        }
        if (auto path = first_ini_file(directory))
            return path;
    }
    return {};
}

std::optional<std::string> discover_config_path()
{
    auto directories = config_search_directories();
    return discover_config_path_in(directories);
}

Result<TanvoConfig> TanvoConfig::from_file(std::string const& path)
{
    auto text = read_whole_file(path);
    if (text.is_error())
        return TanvoError(fmt::format("failed to read config `{}`: {}", path, text.error().message()));
    return from_ini_str(text.value());
}

// Defaults apply only when no path was given and none was found. A file that was named or found
// but fails to load is an error, with no fall back to another file.
Result<TanvoConfig> TanvoConfig::load_optional(std::optional<std::string> const& path)
{
    if (path)
        return from_file(*path);
    if (auto found = discover_config_path())
        return from_file(*found);
    return TanvoConfig {};
}

Result<void> TanvoConfig::apply_interpreter_env() const
{
    struct Export {
        char const* name;
        std::optional<std::string> value;   // unset: an inherited value stays in force
    };
    auto const& settings = interpreter;
    Export const exports[] = {
        { "TANVO_TEMPLATE_CACHE", flag(settings.template_cache) },
        { "TANVO_PARSE_CACHE", flag(settings.parse_cache) },
        { "TANVO_RUNTIME_POOL_SIZE", decimal(settings.runtime_pool_size) },
        { "TANVO_MAX_HEADER_BYTES", decimal(settings.max_header_bytes) },
        { "TANVO_MAX_REQUEST_BODY", decimal(settings.max_request_body) },
        { "TANVO_MAX_UPLOAD_BYTES", decimal(settings.max_upload_bytes) },
        { "TANVO_UPLOAD_SPOOL_BYTES", decimal(settings.upload_spool_bytes) },
        { "TANVO_TRUST_PROXY", flag(settings.trust_proxy) },
        { "TANVO_SESSION_STORE", settings.session_store },
        { "TANVO_FILE_ROOT_REQUIRED", flag(settings.file_root_required) },
        { "TANVO_SESSION_DIR", settings.session_dir },
        { "TANVO_SESSION_SECRET", settings.session_secret },
        { "TANVO_FILE_ROOT", settings.file_root },
        { "TANVO_MODULES_DISABLED", modules.disabled_env_value() },
        { "TANVO_DATASOURCES", paths.datasources },
    };
    // The message names the variable only: the value may be the session secret.
    for (auto const& entry : exports) {
        // setenv takes a C string and would silently cut the value at the NUL. All entries are
        // checked in a pass of their own, so a bad last one still leaves the environment
        // untouched.
        if (entry.value && entry.value->find('\0') != std::string::npos)
            return TanvoError(fmt::format("cannot export `{}`: the configured value contains a NUL character", entry.name));
    }
    // Held across the whole loop, so environment_value cannot read between two of these writes and
    // see a mix of old and new settings.
    std::lock_guard guard(environment_lock());
    for (auto const& entry : exports) {
        // The final 1 overwrites an inherited value. A value that is present but empty is still
        // written, as an empty variable.
        if (entry.value && setenv(entry.name, entry.value->c_str(), 1) != 0)
            return TanvoError(fmt::format("cannot export `{}`: {}", entry.name, TanvoError::from_errno(errno).message()));
    }
    return {};
}

}
