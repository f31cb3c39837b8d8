// image->execute: one ImageMagick composite, mogrify or montage command on the image's file in
// a private temporary folder. No shell: the words go to the program as they were split here.
#include "runtime/media/image.h"

#include "modules.h"
#include "runtime/args.h"
#include "runtime/env_lock.h"
#include "runtime/files/files.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/text/bytes.h"
#include "runtime/value_helpers.h"
#include "template/paths.h"
#include "value.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tanvo::runtime::image_media {

namespace {

using templates::system_error_text;

// ImageMagick reads every policy.xml on its configure path and applies them all, so this one
// adds to the system's: no `@` file indirection and no coders that read scripts, texts or URLs.
constexpr std::string_view POLICY = R"(<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="path" rights="none" pattern="@*"/>
  <policy domain="coder" rights="none" pattern="{MSL,MVG,TEXT,LABEL,EPHEMERAL,URL,HTTP,HTTPS,FTP}"/>
</policymap>
)";

// Works on decoded code points, not bytes, so the no-break space (0xa0) and the ideographic space
// (0x3000) separate words just as a plain blank does.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Copies the value while the lock is held, because the pointer from getenv can go stale once
// another thread changes the environment. An unset variable and an empty one both come back as an
// empty string.
std::string environment_text(char const* name)
{
    std::lock_guard guard(environment_lock());
    char const* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Takes a whole positive decimal count: "1500" gives 1500, while "2s", "0" and "-5" fall back to
// 60000. The minus test is needed because strtoull accepts a sign and wraps the value. The empty
// test comes first because `end` is still null in that case.
uint64_t execute_timeout_ms()
{
    std::string text = environment_text("TANVO_IMAGE_EXECUTE_TIMEOUT_MS");
    char* end = nullptr;
    unsigned long long value = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
    return text.empty() || *end || text[0] == '-' || value == 0 ? 60000 : uint64_t(value);
}

// Turns a raw wait status into words for the error message: a program that returned 1 gives "exit
// status: 1", one killed by signal 9 gives "signal: 9".
std::string status_text(int status)
{
    if (WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("wait status: {}", status);
}

// Creates or truncates the file with owner-only access. Failures come back as the bare system
// text; image_execute adds which file it was.
Result<void> write_file(std::string const& path, std::string_view data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return TanvoError(system_error_text(errno));
    // One write may take fewer bytes than offered, so the part already written is cut from the
    // front until nothing is left. An interrupted call is simply tried again.
    while (!data.empty()) {
        ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Saved first, since close may overwrite errno.
            int error = errno;
            ::close(fd);
            return TanvoError(system_error_text(error));
        }
        data.remove_prefix(size_t(count));
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0)
        return TanvoError(system_error_text(errno));
    return {};
}

Result<std::string> read_file(std::string const& path)
{
    templates::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return TanvoError(system_error_text(errno));
    return templates::read_descriptor_bytes(fd.get());
}

// Removes the folder on every way out.
struct TempFolder {
    std::string path;
    ~TempFolder()
    {
        // The error_code overload reports a failed removal instead of throwing it; an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Needs at least one word, the subcommand, and needs policy.xml already written in `folder`, which
// is handed over as ImageMagick's configure path. With `magick` present it runs `magick mogrify
// …`; without it, the first word becomes the program and is dropped from the arguments, giving
// `mogrify …`. Returns the name of the program that ran.
Result<std::string> run_in_folder(std::vector<std::string> words, std::string const& folder)
{
    // The probe runs every call: `magick` may come and go on the search path.
    std::vector<std::pair<std::string, std::string>> env { { "MAGICK_CONFIGURE_PATH", folder } };
    // Applies to the probe and to the command separately, so one call can wait for up to about
    // twice this long.
    auto timeout = std::chrono::milliseconds(execute_timeout_ms());
    auto probe = files::run_program("magick", { "-version" }, env, timeout);
    // The order of the tests matters: the value exists only without an error, and the exit code
    // has meaning only for a process that exited by itself.
    bool magick = !probe.is_error() && !probe.value().timed_out && WIFEXITED(probe.value().wait_status)
        && WEXITSTATUS(probe.value().wait_status) == 0;
    std::string program = magick ? std::string("magick") : words.front();
    if (!magick)
        words.erase(words.begin());
    auto run = files::run_program(program, words, env, timeout);
    if (run.is_error())
        return TanvoError(fmt::format("image->execute failed to run `{}`: {}", program, run.release_error().message()));
    auto const& finished = run.value();
    // Tested before the wait status, so a run that was cut off is reported as a timeout and not as
    // a failed command.
    if (finished.timed_out)
        return TanvoError(fmt::format("image->execute `{}` did not finish within {} ms", program, timeout.count()));
    if (!WIFEXITED(finished.wait_status) || WEXITSTATUS(finished.wait_status) != 0) {
        std::string message = fmt::format("image->execute `{}` failed with status {}", program, status_text(finished.wait_status));
        std::string err = bytes::value_into_string(Value::bytes(finished.error_output));
        // The program's error output is trimmed and added to the message; blank output adds
        // nothing, not even the colon.
        size_t first = err.find_first_not_of(" \t\r\n\f\v");
        size_t last = err.find_last_not_of(" \t\r\n\f\v");
        if (first != std::string::npos)
            message += ": " + err.substr(first, last - first + 1);
        return TanvoError(std::move(message));
    }
    return program;
}

}

// Splits into words with quotes and backslashes but no expansion of any kind: `-fill 'dark red'`
// gives `-fill` and `dark red`, and `a'b c'd` gives the one word `ab cd`. Returns nullopt for an
// unclosed quote and an empty list for blank text.
std::optional<std::vector<std::string>> split_command_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    // Holds the quote character that opened the current quoted part, or zero outside quotes.
    char quote = 0;
    bool escape = false;
    auto end_word = [&] {
        // Runs of spaces therefore make no empty words, and neither does an empty pair of quotes.
        if (!word.empty())
            words.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is emptied before the next word
        // starts.
        word.clear();
    };
    for (size_t i = 0; i < text.size();) {
        // One character at a time, so a multi-byte character is never split.
        uint8_t lead = uint8_t(text[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text must not reach past it.
        length = std::min(length, text.size() - i);
        std::string_view ch = text.substr(i, length);
        i += length;
        // Keeps the payload bits of the lead byte, then adds six bits per following byte: E3 80 80
        // has length 3, so 0xE3 & 0x0f is 3, and two shifts by six give 0x3000.
        char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t k = 1; k < ch.size(); ++k)
            cp = cp << 6 | (uint8_t(ch[k]) & 0x3f);
        // Comes before the other tests, so an escaped space, quote or backslash is taken
        // literally. Unlike in a shell, the backslash also works inside single quotes.
        if (escape) {
            word += ch;
            escape = false;
        } else if (ch == "\\") {
            escape = true;
        } else if (quote) {
            // Only the same quote character closes the part; the other kind is ordinary text
            // inside it.
            if (ch.size() == 1 && ch[0] == quote)
                quote = 0;
            else
                word += ch;
        } else if (is_unicode_space(cp)) {
            end_word();
        } else if (ch == "'" || ch == "\"") {
            quote = ch[0];
        } else {
            word += ch;
        }
    }
    if (quote)
        return std::nullopt;
    // A lone backslash at the end has nothing to escape and is kept as itself.
    if (escape)
        word += '\\';
    end_word();
    return words;
}

// Checks the command and the permission before touching the disk. The object's fields change only
// in the last call, so a failure at an earlier step leaves the image as it was.
Result<void> image_execute(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    auto command = args::rendered_arg_by_name_or_pos(args, { "command" }, 0);
    if (!command)
        return TanvoError("image->execute requires a command");
    auto split = split_command_words(*command);
    if (!split)
        return TanvoError("image->execute command has an unterminated quote");
    std::vector<std::string> words = std::move(*split);
    if (words.empty())
        return TanvoError("image->execute requires a command");
    // A leading `magick` is optional, because run_in_folder decides whether to put it there. If it
    // was the only word, the list is now empty and the subcommand test below refuses it.
    if (names::normalize(words.front()) == "magick")
        words.erase(words.begin());
    std::string sub = words.empty() ? std::string() : names::normalize(words.front());
    if (sub != "composite" && sub != "mogrify" && sub != "montage")
        return TanvoError(fmt::format("image->execute supports ImageMagick composite, mogrify, and montage commands, got `{}`",
            words.empty() ? std::string() : words.front()));
    // A page may start processes only where the process permission lets it.
    if (rt.service)
        TRY(ensure_sys_process_available(rt.disabled_modules, rt.service, "image->execute"));

    std::string base = environment_text("TMPDIR");
    if (base.empty())
        base = "/tmp";
    // The process id separates processes and the number separates calls within one process.
    std::string folder = fmt::format("{}/tanvo_image_execute_{}_{}", base, ::getpid(), next_unique_number());
    // The name can be guessed, so the folder itself must be new and private: one that someone
    // made beforehand (or a link planted there) is refused, never written into.
    std::error_code error;
    // The error is not looked at here: if the base is still missing, the mkdir that follows fails
    // and reports it.
    std::filesystem::create_directories(base, error);
    if (::mkdir(folder.c_str(), 0700) != 0)
        return TanvoError(fmt::format("image->execute failed to create temp directory `{}`: {}", folder, system_error_text(errno)));
    // Set up only after mkdir succeeded, so a folder that was already there is never deleted.
    TempFolder cleanup { folder };
    // ImageMagick picks the output format from the file name's extension, so both names carry the
    // image's present format.
    std::string extension(media::format_name(image_format_from_object(object)));
    std::string input = fmt::format("{}/input.{}", folder, extension);
    std::string output = fmt::format("{}/output.{}", folder, extension);
    auto field = object.get_field("bytes");
    std::string bytes = !field ? std::string() : field->is(ValueKind::Bytes) ? field->text() : bytes::raw_bytes_from_value(*field);
    if (auto written = write_file(input, bytes); written.is_error())
        return TanvoError(fmt::format("image->execute failed to write temp image `{}`: {}", input, written.release_error().message()));
    if (auto policy = write_file(folder + "/policy.xml", POLICY); policy.is_error())
        return TanvoError(fmt::format("image->execute failed to write temp image `{}/policy.xml`: {}", folder,
            policy.release_error().message()));
    // The paths come last, where ImageMagick expects them. mogrify rewrites its input in place and
    // gets one path; composite and montage take the last one as their output.
    words.push_back(input);
    if (sub != "mogrify")
        words.push_back(output);
    TRY(run_in_folder(std::move(words), folder));
    std::string const& result_path = sub == "mogrify" ? input : output;
    auto result = read_file(result_path);
    if (result.is_error())
        return TanvoError(fmt::format("image->execute failed to read temp image `{}`: {}", result_path, result.release_error().message()));
    // Removes the files before the result is decoded; the cleanup object then finds nothing left
    // to remove.
    std::filesystem::remove_all(folder, error);
    return update_image_object_from_bytes(object, result.release_value());
}

}
