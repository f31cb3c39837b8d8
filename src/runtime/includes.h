// Source includes: a script includes a file by path, run or rendered in the same state; and
// the include globals that choose among them and the template engine's include.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tanvo {

struct SourceInclude {
    std::string path;  // canonical
    std::string root;  // canonical
};

// Resolved against the including source file, confined to its source root: the nearest
// enclosing directory named radavivu (any case), else the including file's directory.
Result<SourceInclude> resolve_source_include_path(Runtime&, std::string_view p);

// An include made while a plain source file runs.
Result<std::string> render_source_backed_include(Runtime&, std::string_view p);
// An include made while a template renders, resolved by its template context.
Result<std::string> render_template_context_source_include(Runtime&, std::string_view p);
// An include made when no source file runs: under the document root, always as a template.
Result<std::string> render_document_root_include(Runtime&, std::string_view p);

// A path under the forced file root (`_file_forceroot_`, else the template root), else as is.
std::string force_root_path(Runtime const&, std::string_view p);

// The failure of the directory-listing globals that work relative to the template root.
TanvoError listing_failure(std::string_view path, int error_number);

// The template context's root, else the last template root installed. None without either.
std::optional<std::string> template_document_root(Runtime const&);

// The include globals: include, library, the radavivu_include names and include_path.
std::span<Builtin const> include_globals();

}
