// Stand-ins for the FastCGI entries until the FastCGI responder is built.
#include "service.h"

#include <fmt/format.h>

namespace tanvo {

namespace {

// Makes both FastCGI entries fail at once: each formats its address or socket path and hands it to
// fastcgi_not_built, which returns an error listing that target with the settings, so that no
// socket is opened, no worker starts and the caller still sees the configuration it asked for.
TanvoError fastcgi_not_built(std::string_view target, FastCgiServiceConfig const& settings)
{
    return TanvoError(fmt::format("the FastCGI responder is not built yet (it would listen on {} with document root "
                                  "`{}`, max children {}, max requests {}, worker stack {} bytes, multiplex {})",
        target, settings.docroot, settings.max_children, settings.max_requests, settings.worker_stack_bytes,
        settings.multiplex ? "on" : "off"));
}

}

Result<void> serve_fastcgi_tcp_with_config(std::string_view addr, FastCgiServiceConfig const& settings)
{
    return fastcgi_not_built(fmt::format("address `{}`", addr), settings);
}

Result<void> serve_fastcgi_unix_with_config(std::string_view socket_path, FastCgiServiceConfig const& settings)
{
    return fastcgi_not_built(fmt::format("socket `{}`", socket_path), settings);
}

}
