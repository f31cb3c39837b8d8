// The RorarStartup folder beside the document root: source files run before every request.
#pragma once

#include "error.h"
#include "runtime/web/context.h"
#include "service/page_runner.h"

#include <optional>
#include <string>

namespace tanvo::service {

// Nothing when the folder is missing or holds no page file, or when its files and at-begin
// hooks set no raw body; else the reply that stands for the page. Whatever they define ends
// with their state, so the page never sees it. The files get a copy of the request, made only
// when there are files to run.
Result<std::optional<RenderedResponse>> run_rorarstartup_atbegin(std::string const& document_root,
    RequestContext const& request);

}
