// The RorarStartup stage: its files in path order, then the at-begin hooks they recorded.
#include "service/startup.h"

#include "runtime/host.h"
#include "runtime/state.h"
#include "service/page_sessions.h"
#include "service/paths.h"
#include "template/render.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace tanvo::service {

namespace {

// Finds the folder beside the root, not inside it: "/srv/site/" is trimmed to "/srv/site", its
// parent is "/srv", and the result is "/srv/RorarStartup". Without the trimming, the parent of
// "/srv/site/" would be "/srv/site". The root "/" is its own parent and gives nothing, as does a
// missing folder.
std::optional<std::string> startup_folder(std::string const& root)
{
    std::string_view trimmed = root;
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(std::filesystem::path(std::string(trimmed)), ignored);
    if (ignored || !absolute.has_parent_path() || absolute.parent_path() == absolute)
        return std::nullopt;
    std::string folder = (absolute.parent_path() / "RorarStartup").string();
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return folder;
}

TanvoError folder_failure(std::string const& folder, int error_number)
{
    return TanvoError(fmt::format("failed to read RorarStartup `{}`: {}", folder,
        std::error_code(error_number, std::system_category()).message()));
}

Result<std::vector<std::string>> startup_files(std::string const& folder)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return folder_failure(folder, errno);
    std::vector<std::string> files;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared each round because the stat below may have set it.
        errno = 0;
        dirent* entry = ::readdir(directory);
        if (!entry)
            break;
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !is_page_extension(path_extension(name)))
            continue;
        std::string path = join_path(folder, name);
        struct stat st;
        // stat follows links, so a link to a regular file counts; an entry that cannot be examined
        // is skipped.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(std::move(path));
    }
    // Read before closedir, which may change errno.
    int error_number = errno;
    ::closedir(directory);
    if (error_number != 0)
        return folder_failure(folder, error_number);
    // One folder: byte order of the names is the path order.
    std::sort(files.begin(), files.end());
    return files;
}

// Runs the file for its effects on the runtime: both branches drop the output and pass on only a
// failure.
Result<void> run_startup_file(Runtime& rt, std::string const& path, std::string const& root)
{
    std::string text = TRY(read_text_file(path));
    if (is_source_style_rorar(text))
        TRY(rt.eval_source_collect_outputs_with_path(text, path));
    else
        TRY(templates::render_source_with_rooted_path(text, path, root, rt));
    return {};
}

}

// Gives a response only when the files or hooks left a body override; an empty result means the
// request is still unanswered. All files share one runtime, so the hooks they record are there
// when the Startup hooks run. The first failing file or hook ends the stage.
Result<std::optional<RenderedResponse>> run_rorarstartup_atbegin(std::string const& root, RequestContext const& request)
{
    auto folder = startup_folder(root);
    if (!folder)
        return std::optional<RenderedResponse> {};
    auto files = TRY(startup_files(*folder));
    if (files.empty())
        return std::optional<RenderedResponse> {};
    UploadCleanup cleanup(request.files);
    std::optional<RenderedResponse> rendered;
    {
        PooledRuntime rt = acquire_runtime();
        rt->request = request;
        begin_page_session(*rt);
        for (auto const& file : files)
            TRY(run_startup_file(*rt, file, root));
        TRY(run_lifecycle_hooks(*rt, HookKind::Startup));
        auto bytes = response_body_override_bytes(*rt);
        if (!bytes) {
            // Dismissed only here, where no response was made and the request's files may still be
            // needed.
            cleanup.dismiss();
            return std::optional<RenderedResponse> {};
        }
        rendered = RenderedResponse { std::move(*bytes), rt->response, std::string(PAGE_CONTENT_TYPE) };
        // Works on the response being returned, since rt->response was already copied into it.
        TRY(finish_page_session(*rt, rendered->response));
    }
    return rendered;
}

}
