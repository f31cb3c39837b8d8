// The sandbox mappings over any path and root inside a temporary tree with links: every path
// they accept lies under the root, by its text and after its links are resolved, and opening it
// never leaves the root.
#include "runtime/files/files.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace tanvo;

namespace {

namespace fs = std::filesystem;

fs::path const& tree()
{
    static fs::path const top = [] {
        char pattern[] = "/tmp/tanvo-sandbox-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        fs::path root = fs::path(pattern) / "root";
        fs::create_directories(root / "a" / "b");
        fs::create_directories(fs::path(pattern) / "outside");
        fs::create_directory_symlink("/etc", root / "etc");
        fs::create_directory_symlink("..", root / "parent");
        fs::create_directory_symlink("a/b", root / "ab");
        fs::create_directory_symlink("../../outside", root / "a" / "b" / "up");
        fs::create_symlink("l2", root / "l1");
        fs::create_symlink("l1", root / "l2");
        fs::create_symlink("/proc/self/root", root / "magic");
        return fs::path(pattern);
    }();
    static bool const cleaned = [] {
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(top, ignored);
        });
        return true;
    }();
    (void)cleaned;
    return top;
}

std::string real_or_lexical(std::string const& path)
{
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out = real;
        std::free(real);
        return out;
    }
    return files::normalize_runtime_path(path);
}

void check(Result<files::SandboxPath> mapped, std::string const& root)
{
    if (mapped.is_error())
        return;
    auto const& path = mapped.value().path;
    if (!files::lies_under(path, files::normalize_runtime_path(root)))
        std::abort();
    auto resolved = files::resolve_links(path);
    // The root resolved as far as it exists: it may itself pass through links.
    auto resolved_root = files::resolve_links(root);
    if (!resolved_root)
        std::abort();
    auto real_root = *resolved_root;
    if (!resolved || !files::lies_under(*resolved, real_root))
        std::abort();
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        bool inside = files::lies_under(real, real_root);
        std::free(real);
        if (!inside)
            std::abort();
    }
    // What the kernel opens beneath the descriptor lies under the root too.
    auto fd = mapped.value().open(O_PATH);
    if (!fd.is_error()) {
        std::string link = "/proc/self/fd/" + std::to_string(fd.value().get());
        if (!files::lies_under(real_or_lexical(link), real_root))
            std::abort();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    // Before the first line feed: the root's part below the tree's root folder; after it: the path.
    size_t newline = input.find('\n');
    std::string_view root_part = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    std::string_view path = newline == std::string_view::npos ? input : input.substr(newline + 1);
    // A root that is not valid UTF-8 counts as none; the tree's root then stands in.
    if (root_part.find('\0') != std::string_view::npos || root_part.find("..") != std::string_view::npos
        || !is_valid_utf8(root_part))
        root_part = {};
    std::string root = (tree() / "root").string();
    if (!root_part.empty())
        root += "/" + std::string(root_part);
    ::setenv("TANVO_FILE_ROOT", root.c_str(), 1);
    check(files::sandboxed_path(path), root);
    check(files::runtime_sandboxed_path(path), root);
    return 0;
}
