// The template engine's entry points and its render loop.
#pragma once

#include "error.h"
#include "template/includes.h"
#include "template/paths.h"
#include "template/plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::templates {

// A text without a path: no root, so it cannot include.
Result<std::string> render(std::string_view text, Runtime&);
// A text rendered as if it were the file at path, rooted at that file's directory.
Result<std::string> render_source_with_path(std::string_view text, std::string const& path, Runtime&);
// A text for a file that may lie outside the root its includes are confined to.
Result<std::string> render_source_with_rooted_path(std::string_view text, std::string const& path,
    std::string const& root, Runtime&);
Result<std::string> render_file(std::string const& path, Runtime&);
Result<std::string> render_file_with_root(std::string const& path, std::string const& root, Runtime&);
// Through the template cache unless TANVO_TEMPLATE_CACHE switches it off.
Result<std::string> render_file_cached_with_root(std::string const& path, std::string const& root, Runtime&);
// A page the caller opened below its root and read: fd is the page, real_root the root's real
// path when the caller knows it, stamp what fstat told before text was read. Neither path is
// looked up again. link_free, when not empty, is the page's path below the root, known to have
// no link on the way.
Result<std::string> render_opened_file_cached_with_root(std::string const& path, int fd,
    std::optional<std::string> real_root, std::string_view link_free, FileStamp const& stamp, std::string text,
    std::string const& root, Runtime&);

// The same with the page's cached source already in hand, so its text need not be read.
Result<std::string> render_opened_source_with_root(std::string const& path, int fd,
    std::optional<std::string> real_root, std::string_view link_free, SharedTemplate const& source,
    std::string const& root, Runtime&);

// Renders [from, to) of a template, appending to out: markup is copied unchanged and every
// tag runs. Stops after the tag that sets the page-abort flag. On an error out holds a partial
// render, which the caller drops.
Result<void> render_range_into(std::string& out, TemplateSource const&, uint64_t from, uint64_t to, Runtime&,
    RenderContext&);
Result<std::string> render_range(TemplateSource const&, uint64_t from, uint64_t to, Runtime&, RenderContext&);

// An include made at run time (the include built-ins), inside the template context of the
// state; the caller decides where the text goes.
Result<std::string> render_runtime_include(Runtime&, std::string_view p);

}
