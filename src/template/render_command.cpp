// The `render` command: one interpreter state, one template, its text on standard output.
#include "template/render_command.h"

#include "runtime/state.h"
#include "template/paths.h"
#include "template/render.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace tanvo::templates {

namespace {

Result<std::string> current_directory()
{
    // A null buffer with size 0 makes getcwd allocate the space itself, so this function owns the
    // result: it is copied into the string first and freed right after.
    char* directory = ::getcwd(nullptr, 0);
    if (!directory)
        return TanvoError::from_errno(errno);
    std::string text(directory);
    std::free(directory);
    return text;
}

}

std::optional<std::string> command_template_root(std::string const& path, std::string const& directory)
{
    auto template_path = canonical_path(path);
    auto resolved_directory = canonical_path(directory);
    // A path that can't be resolved gives no root rather than an error, so the caller falls back
    // to render_file.
    if (template_path.is_error() || resolved_directory.is_error())
        return std::nullopt;
    if (!path_within(template_path.value(), resolved_directory.value()))
        return std::nullopt;
    // The resolved forms serve only the comparison; the root keeps the spelling the caller passed
    // in.
    return directory;
}

Result<void> run_render_command(std::string_view command, CommandArgs args)
{
    std::string path = TRY(required_path(args, command));
    Runtime runtime;
    std::string directory = TRY(current_directory());
    auto root = command_template_root(path, directory);
    std::string text = root ? TRY(render_file_with_root(path, *root, runtime)) : TRY(render_file(path, runtime));
    // Written by length, so a zero byte in the rendered text doesn't cut the output short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

}
