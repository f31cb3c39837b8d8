// The render context and include resolution: every include stays inside the template root,
// judged on canonical paths and on the descriptor that is then read.
#include "template/includes.h"

#include "ast.h"
#include "runtime/files/files.h"

#include <fmt/format.h>

namespace tanvo::templates {

namespace {

TanvoError security_error(std::string message)
{
    return TanvoError(std::move(message)).with_code(403).with_error_type("security");
}

// Quotes the path as the template wrote it, so the message does not reveal where the path resolved
// to.
TanvoError escape_error(std::string_view p)
{
    return security_error(fmt::format("include path `{}` escapes template root", p));
}

TanvoError read_include_error(std::string_view p, TanvoError const& reason)
{
    return TanvoError(fmt::format("failed to read include `{}`: {}", p, reason.message()));
}

Result<std::string> canonical_template_path(std::string const& path)
{
    auto canonical = canonical_path(path);
    if (canonical.is_error())
        return TanvoError(fmt::format("failed to read `{}`: {}", path, canonical.error().message()));
    return canonical.release_value();
}

Result<std::string> canonical_root(std::string const& root)
{
    auto canonical = canonical_path(root);
    if (canonical.is_error())
        return TanvoError(fmt::format("failed to read template root `{}`: {}", root, canonical.error().message()));
    return canonical.release_value();
}

// The parent is taken from the canonical path, with links resolved, while the error names the path
// as the caller wrote it.
Result<std::string> parent_of(std::string const& written, std::string const& canonical)
{
    auto parent = parent_directory(canonical);
    if (!parent)
        return TanvoError(fmt::format("`{}` has no parent directory", written));
    return std::move(*parent);
}

// A file context rooted at root, with the page itself as the first entry of the stack.
Result<RenderContext> rooted_context(std::string const& written, std::string const& canonical, std::string root)
{
    auto parent = TRY(parent_of(written, canonical));
    // The page's own link has no outer link and ends the chain. Because the page is on the stack
    // from the start, push_include also catches an include that leads back to the page itself.
    RuntimeTemplateContext fields { std::move(root), std::move(parent),
        std::make_shared<IncludeLink const>(IncludeLink { canonical, file_include_label(written), nullptr }) };
    return RenderContext::from_runtime_context(fields);
}

std::string_view without_leading_slashes(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

// Opens the canonical include and checks the descriptor itself, so that a link swapped in
// after the path was checked cannot lead the read out of the root.
Result<ResolvedInclude> open_checked_include(std::string canonical, std::string_view root, std::string_view p)
{
    // This early look only gives directories a clear message before the open. A failed stat is
    // passed over, since the open that follows reports its own error.
    auto stamp = path_stamp(canonical);
    if (!stamp.is_error() && stamp.value().directory)
        return TanvoError(fmt::format("include `{}` is a directory", p));
    auto fd = open_for_reading(canonical);
    if (fd.is_error())
        return TanvoError(fmt::format("failed to read `{}`: {}", canonical, fd.error().message()));
    int descriptor = fd.value().get();
    if (auto real = descriptor_path(descriptor); !real.is_error()) {
        if (!path_within(real.value(), root))
            return escape_error(p);
        // From here on the path is the one the descriptor really refers to, so the recursion check
        // and the directory for nested includes follow the file that is read.
        canonical = real.release_value();
    }
    // Asked again of the descriptor, because the path may have come to name something else between
    // the first stat and the open.
    if (auto opened = descriptor_stamp(descriptor); !opened.is_error() && opened.value().directory)
        return TanvoError(fmt::format("include `{}` is a directory", p));
    // Ownership of the open descriptor passes to the result, so the caller reads the very file
    // that was checked here.
    return ResolvedInclude { std::move(canonical), fd.release_value() };
}

}

RenderContext::RenderContext() = default;
RenderContext::~RenderContext() = default;
RenderContext::RenderContext(RenderContext&&) noexcept = default;
RenderContext& RenderContext::operator=(RenderContext&&) noexcept = default;

// The page's own directory becomes the root: a page at `/t/a/page` can include from `/t/a` and
// below, but not from `/t`.
Result<RenderContext> RenderContext::for_file(std::string const& path)
{
    auto canonical = TRY(canonical_template_path(path));
    auto parent = TRY(parent_of(path, canonical));
    return rooted_context(path, canonical, std::move(parent));
}

Result<RenderContext> RenderContext::for_file_with_root(std::string const& path, std::string const& root)
{
    auto canonical = TRY(canonical_template_path(path));
    return for_opened_file_with_root(path, canonical, root);
}

Result<RenderContext> RenderContext::for_opened_file_with_root(std::string const& path, std::string const& canonical,
    std::string const& root)
{
    return for_opened_file_with_real_root(path, canonical, TRY(canonical_root(root)));
}

// Compares the two paths as they are given, so both must already be canonical; the other entry
// points resolve them before coming here.
Result<RenderContext> RenderContext::for_opened_file_with_real_root(std::string const& path,
    std::string const& canonical, std::string real_root)
{
    if (!path_within(canonical, real_root))
        return security_error(fmt::format("`{}` is outside template root `{}`", path, real_root));
    return rooted_context(path, canonical, std::move(real_root));
}

// Differs from for_file_with_root in leaving out the check that the page lies inside the root.
// Includes are still resolved against that root.
Result<RenderContext> RenderContext::for_external_file_with_root(std::string const& path, std::string const& root)
{
    auto canonical = TRY(canonical_template_path(path));
    auto resolved_root = TRY(canonical_root(root));
    return rooted_context(path, canonical, std::move(resolved_root));
}

// The runtime context is left unset, so runtime_context_ref builds a fresh one from these fields
// when it is first asked for.
RenderContext RenderContext::from_runtime_context(RuntimeTemplateContext const& fields)
{
    RenderContext context;
    context.m_includes = fields.includes;
    context.m_root = fields.root;
    context.m_current_directory = fields.current_directory;
    return context;
}

std::vector<std::string> RenderContext::include_stack() const { return include_paths(m_includes); }
std::vector<std::string> RenderContext::labels() const { return include_labels(m_includes); }

// Recursion is judged on resolved paths, not labels, so two spellings of one file count as the
// same. On an error the context is unchanged and there is nothing to pop; after success the caller
// must hand the frame to pop_include, even when rendering failed.
Result<IncludeFrame> RenderContext::push_include(std::string path, std::string label)
{
    for (auto const* link = m_includes.get(); link; link = link->outer.get()) {
        if (link->path != path)
            continue;
        // Spells out the whole route for the message: with labels `a` and `b` on the stack and `a`
        // included again, it reads `a -> b -> a`.
        std::string chain;
        for (auto const& name : labels()) {
            chain += name;
            chain += " -> ";
        }
        chain += label;
        return TanvoError(fmt::format("recursive include `{}` through `{}`", label, chain));
    }
    // The frame must be filled before the members below change, and the path copied into it before
    // it is moved into the new link.
    IncludeFrame frame { path, m_current_directory, m_runtime_context };
    m_current_directory = parent_directory(path);
    m_includes = std::make_shared<IncludeLink const>(IncludeLink { std::move(path), std::move(label), m_includes });
    // The runtime context built so far describes the including file's directory and stack, so it
    // must not be served inside the include.
    m_runtime_context.reset();
    return frame;
}

void RenderContext::pop_include(IncludeFrame const& frame)
{
    // The link comes off only when it is the one this frame pushed. Otherwise the stack stays as
    // it is and the runtime context is dropped, to be rebuilt from the current fields. Putting
    // back the saved pointer lets the including file's later tags see the same context object as
    // before.
    bool undone = m_includes && m_includes->path == frame.path;
    if (undone)
        m_includes = m_includes->outer;
    m_current_directory = frame.previous_directory;
    m_runtime_context = undone ? frame.previous_runtime_context : nullptr;
}

SharedTemplateContext RenderContext::runtime_context() const { return runtime_context_ref(); }

SharedTemplateContext const& RenderContext::runtime_context_ref() const
{
    // A lasting null to refer to, since the function returns a reference even when there is no
    // root.
    static SharedTemplateContext const none;
    if (!m_root)
        return none;
    // Built on first use and kept until an include is pushed or popped, so tags in between share
    // one object and can compare contexts by pointer. Without a current directory the root stands
    // in.
    if (!m_runtime_context) {
        m_runtime_context = std::make_shared<RuntimeTemplateContext const>(RuntimeTemplateContext {
            *m_root, m_current_directory.value_or(*m_root), m_includes });
    }
    return m_runtime_context;
}

TagProgram const* RenderContext::find_program(uint64_t source_id, uint64_t offset, uint64_t length) const
{
    // The source id is part of the key because an include is rendered in the same context, and its
    // offsets may coincide with those of the including template.
    auto it = m_programs.find({ source_id, offset, length });
    return it == m_programs.end() ? nullptr : &it->second;
}

void RenderContext::store_program(uint64_t source_id, uint64_t offset, uint64_t length, TagProgram program)
{
    m_programs.insert_or_assign({ source_id, offset, length }, std::move(program));
}

// The outer pointer is null when nothing was stored under the key; a stored null form comes back
// as a non-null pointer to it, so the two cases stay distinct. The range end belongs to the key,
// so one tag met in two ranges has two entries.
std::shared_ptr<SquareTagForm const> const* RenderContext::find_form(uint64_t source_id, uint64_t tag_start,
    uint64_t range_end) const
{
    auto it = m_forms.find({ source_id, tag_start, range_end });
    return it == m_forms.end() ? nullptr : &it->second;
}

void RenderContext::store_form(uint64_t source_id, uint64_t tag_start, uint64_t range_end,
    std::shared_ptr<SquareTagForm const> form)
{
    m_forms.insert_or_assign({ source_id, tag_start, range_end }, std::move(form));
}

Result<ResolvedInclude> resolve_include_path(RenderContext const& context, std::string_view p)
{
    if (!context.root())
        return TanvoError("include requires a file-backed template");
    // System calls end a path at its first NUL, so the path checked below and the path opened
    // could otherwise differ.
    TRY(files::refuse_nul(p));
    std::string const& root = *context.root();
    std::string candidate;
    std::optional<std::string> alternative;
    if (is_absolute_path(p)) {
        // The root stands for `/`, unless the path already names a place inside it.
        candidate = path_within(normalize_path(p), root) ? std::string(p) : join_path(root, without_leading_slashes(p));
    } else {
        // The including file's directory comes first, the root second: with root `/t` and current
        // directory `/t/a`, `b.html` means `/t/a/b.html`, or `/t/b.html` if the first cannot be
        // resolved.
        candidate = join_path(context.current_directory().value_or(root), p);
        alternative = join_path(root, p);
    }
    // A check on the text alone, before the file system is asked: from `/t/a` with root `/t`,
    // `../../x` normalizes to `/x` and is refused whether or not it exists.
    if (!path_within(normalize_path(candidate), root))
        return escape_error(p);
    auto canonical = canonical_path(candidate);
    if (canonical.is_error()) {
        // When both candidates come to the same path, as they do from the root directory, a second
        // try is pointless and the first error is reported.
        if (!alternative || normalize_path(*alternative) == normalize_path(candidate))
            return read_include_error(p, canonical.error());
        if (!path_within(normalize_path(*alternative), root))
            return escape_error(p);
        canonical = canonical_path(*alternative);
        if (canonical.is_error())
            return read_include_error(p, canonical.error());
    }
    // The earlier check saw only the text of the path. This one sees it with links resolved, and
    // refuses a link inside the root that points out of it.
    if (!path_within(canonical.value(), root))
        return escape_error(p);
    return open_checked_include(canonical.release_value(), root, p);
}

std::string include_label(RenderContext const& context, std::string_view resolved, std::string_view p)
{
    if (context.root() && path_within(resolved, *context.root()))
        return display_path(path_below(resolved, *context.root()));
    return std::string(p);
}

// Each include tag wraps the error as it passes, so a failure two includes deep carries both
// paths, the inner one wrapped first.
TanvoError annotate_include_render_error(TanvoError error, std::string_view p)
{
    return std::move(error).wrap(ErrorKind::InInclude, p);
}

}
