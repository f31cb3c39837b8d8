// The INI configuration reader over any text. What it accepts keeps the record's own bounds.
#include "config.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool absolute(std::string const& path) { return !path.empty() && path.front() == '/'; }

bool absolute_when_set(std::optional<std::string> const& path) { return !path || absolute(*path); }

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto read = tanvo::TanvoConfig::from_ini_str(text);
    if (read.is_error())
        return 0;
    auto config = read.release_value();
    if (config.fpm.max_children < 1 || config.fpm.worker_stack_bytes < tanvo::MIN_WORKER_STACK_BYTES)
        std::abort();
    // Relative paths are joined to the root, so an absolute root leaves none relative.
    if (absolute(config.paths.root)) {
        auto const& in = config.interpreter;
        if (!absolute(config.paths.config_dir) || !absolute(config.paths.runtime_dir) || !absolute(in.docroot)
            || !absolute_when_set(in.session_dir) || !absolute_when_set(in.file_root)
            || !absolute_when_set(config.service.unix_socket) || !absolute_when_set(config.fpm.unix_socket))
            std::abort();
    }
    return 0;
}
