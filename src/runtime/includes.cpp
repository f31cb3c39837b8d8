// Source includes and the include globals.
#include "runtime/includes.h"

#include "lexer.h"
#include "runtime/files/files.h"
#include "runtime/host.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "template/includes.h"
#include "template/paths.h"
#include "template/render.h"
#include "value.h"

#include <fmt/format.h>

namespace tanvo {

using namespace templates;

namespace {

// The code and the type let a script tell a path that leaves its root from a file that merely
// cannot be read.
TanvoError security_error(std::string message)
{
    return TanvoError(std::move(message)).with_code(403).with_error_type("security");
}

bool starts_with_nocase(std::string_view text, std::string_view word)
{
    return text.size() >= word.size() && names::normalized_eq(text.substr(0, word.size()), word);
}

// After byte-order marks and white space, in any order, the text opens with a `<?rorar` or
// `<?=` tag.
bool is_template_source(std::string_view text)
{
    // Works by code point because a byte-order mark takes several bytes. A text of nothing but
    // marks and spaces ends up empty and is no template.
    while (!text.empty()) {
        DecodedChar decoded = decode_utf8(text);
        if (decoded.code_point != 0xFEFF && !is_white_space(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    return starts_with_nocase(text, "<?rorar") || text.starts_with("<?=");
}

// A looser test than is_template_source: the tag may stand anywhere, and a pair of square brackets
// is enough. Ordinary code can pass it too, so run_or_render asks only after the text failed to
// lower as a program.
bool source_may_be_template(std::string_view text)
{
    if (text.find("<?=") != std::string_view::npos)
        return true;
    // The search goes on behind each opening that is something else, so an earlier `<?xml` does
    // not hide a later tag.
    for (size_t at = text.find("<?"); at != std::string_view::npos; at = text.find("<?", at + 1)) {
        if (starts_with_nocase(text.substr(at), "<?rorar"))
            return true;
    }
    // Looking at the first `[` is enough: if no `]` follows it, none follows a later one either.
    size_t open = text.find('[');
    return open != std::string_view::npos && text.find(']', open) != std::string_view::npos;
}

// The first component named radavivu from the top makes the root, else the base directory.
std::string source_root_of(std::string_view base)
{
    // Rebuilds the path component by component. "/srv/radavivu/pages/radavivu" gives
    // "/srv/radavivu", as the walk returns at the first match. The leading slash is put back here
    // because the loop drops empty components.
    std::string built = is_absolute_path(base) ? "/" : "";
    size_t i = 0;
    while (i < base.size()) {
        size_t slash = base.find('/', i);
        size_t end = slash == std::string_view::npos ? base.size() : slash;
        std::string_view part = base.substr(i, end - i);
        i = end + 1;
        if (part.empty())
            continue;
        built = join_path(built, part);
        if (names::normalized_eq(part, "radavivu"))
            return built;
    }
    return std::string(base);
}

// Lets an absolute include path be joined beneath a root instead of standing on its own.
std::string_view without_leading_slashes(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

// Opens the resolved file and reads it, checking that the descriptor still lies in the root.
Result<std::string> read_checked(SourceInclude const& include, std::string_view p)
{
    auto fail = [&](TanvoError const& reason) {
        return TanvoError(fmt::format("failed to read `{}`: {}", include.path, reason.message()));
    };
    // The file is opened first and then checked and read through the same descriptor. A check on
    // the path alone could concern another file than the one read, if a link changed after the
    // path was resolved.
    auto fd = open_for_reading(include.path);
    if (fd.is_error())
        return fail(fd.error());
    if (auto real = descriptor_path(fd.value().get()); !real.is_error() && !path_within(real.value(), include.root))
        return security_error(fmt::format("include path `{}` escapes source root", p));
    auto text = read_descriptor(fd.value().get());
    if (text.is_error())
        return fail(text.error());
    return text.release_value();
}

// Makes a file the top of the source-path stack for as long as the object lives. Includes inside
// that file resolve against the top entry, so scopes must end in the reverse order of their start,
// on error returns too.
class SourcePathScope {
public:
    SourcePathScope(Runtime& rt, std::string path) : m_rt(rt) { rt.includes.source_paths.push_back(std::move(path)); }
    ~SourcePathScope() { m_rt.includes.source_paths.pop_back(); }

private:
    Runtime& m_rt;
};

// Runs a program with output collection; its result as the include's text.
Result<std::string> run_collecting(Runtime& rt, LoweredProgram const& program)
{
    // The owner keeps hold of the program while it runs. The former one is saved because an
    // include can run inside another program.
    auto saved_owner = std::exchange(rt.includes.tree_owner, program);
    ++rt.out.collect_depth;
    // The result is kept unopened until the depth and the owner are restored. Unwrapping it with
    // TRY right here would leave both changed when the program fails.
    auto result = rt.eval_program_collect_outputs(*program);
    // The test keeps the counter from going below zero should the depth already have been brought
    // down during the run.
    if (rt.out.collect_depth > 0)
        --rt.out.collect_depth;
    rt.includes.tree_owner = std::move(saved_owner);
    Value value = TRY(std::move(result));
    return value.is_void() ? std::string() : render(value);
}

// Steps shared by both kinds of source include once the file is resolved.
Result<std::string> run_or_render(Runtime& rt, SourceInclude const& include, std::string_view p)
{
    std::string text = TRY(read_checked(include, p));
    // A text that opens with a tag goes straight to the template engine and is never tried as a
    // program.
    if (is_template_source(text))
        return render_file_cached_with_root(include.path, include.root, rt);
    // Declared outside the block so that the lowering error outlives the path scope and can still
    // be returned at the end.
    Result<LoweredProgram> program = LoweredProgram();
    {
        // Covers both lowering and running, so includes within the file see it as the including
        // one. It ends before the fallback below, which renders without this entry on the stack.
        SourcePathScope scope(rt, include.path);
        program = lower_program_cached(text);
        if (!program.is_error())
            return run_collecting(rt, program.value());
    }
    // Only a lowering error leads here, as an error while running has already been returned above.
    // Without signs of a template, the caller gets the lowering error itself.
    if (source_may_be_template(text))
        return render_file_cached_with_root(include.path, include.root, rt);
    return program.release_error();
}

// Chooses the way to resolve the path. An installed template context comes first, and within it
// the radavivu names use the source route. Without a context, the document root serves only when
// no source file is running; else the path counts from the including file.
Result<std::string> include_for_name(Runtime& rt, std::string_view name, std::string_view p)
{
    bool radavivu = name.starts_with("radavivu");
    if (rt.host.template_context) {
        if (radavivu)
            return render_template_context_source_include(rt, p);
        return render_runtime_include(rt, p);
    }
    if (rt.includes.source_paths.empty() && template_document_root(rt))
        return render_document_root_include(rt, p);
    return render_source_backed_include(rt, p);
}

// ==== The include globals ====

Result<Value> include_global(CallContext& cx)
{
    Value const* path = cx.param({ "file", "path" });
    if (!path)
        return TanvoError("include requires a path");
    // One handler serves several globals, so the name it was called by goes along and decides the
    // route. The path is rendered, so a value that is no string is accepted as well.
    std::string text = TRY(include_for_name(cx.runtime(), cx.normalized_name(), render(*path)));
    return Value::string(std::move(text));
}

Result<Value> include_path_global(CallContext& cx)
{
    Runtime const& rt = cx.runtime();
    if (!rt.host.template_context)
        return Value::string("");
    std::string text = display_path(rt.host.template_context->current_directory);
    // The closing slash lets a script append a file name directly.
    if (!text.ends_with('/'))
        text += '/';
    return Value::string(std::move(text));
}

// Each global is listed with and without underscores, both leading to the same handler. A new
// spelling needs its own entry, and one that starts with "radavivu" takes the source route in
// include_for_name.
constexpr Builtin INCLUDE_GLOBALS[] = {
    { "include", include_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "library", include_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "radavivu_include", include_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "radavivuinclude", include_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "radavivu_include_current", include_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "radavivuincludecurrent", include_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "include_path", include_path_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "includepath", include_path_global, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
static_assert(all_normalised(INCLUDE_GLOBALS));

}

// Resolves a path against the file on top of the source-path stack and confines it to that file's
// source root. With "/srv/radavivu/pages/a.inc" running, both "../lib/x.inc" and "/lib/x.inc" give
// "/srv/radavivu/lib/x.inc", while "../../x.inc" becomes "/srv/x.inc" and is refused.
Result<SourceInclude> resolve_source_include_path(Runtime& rt, std::string_view p)
{
    if (rt.includes.source_paths.empty())
        return TanvoError("include requires a file-backed template");
    TRY(files::refuse_nul(p));
    std::string const& including = rt.includes.source_paths.back();
    // Links in the including path are resolved first, so the base directory and the root derived
    // from it are the real ones.
    auto canonical = canonical_path(including);
    if (canonical.is_error())
        return TanvoError(fmt::format("failed to read `{}`: {}", including, canonical.error().message()));
    auto base = parent_directory(canonical.value());
    if (!base)
        return TanvoError(fmt::format("`{}` has no parent directory", including));
    std::string root = source_root_of(*base);
    auto canonical_root = canonical_path(root);
    if (canonical_root.is_error())
        return TanvoError(fmt::format("failed to read source include root `{}`: {}", root, canonical_root.error().message()));
    std::string joined = is_absolute_path(p) ? join_path(canonical_root.value(), without_leading_slashes(p))
                                             : join_path(*base, p);
    std::string normalized = normalize_path(joined);
    auto escape = [&] { return security_error(fmt::format("include path `{}` escapes source root", p)); };
    // This first check works on the text alone, so a path that climbs out with ".." is refused
    // before the target is looked up, whether or not it exists.
    if (!path_within(normalized, canonical_root.value()))
        return escape();
    auto resolved = canonical_path(normalized);
    if (resolved.is_error())
        return TanvoError(fmt::format("failed to read include `{}`: {}", p, resolved.error().message()));
    // The second check is needed because a link inside the root can lead out of it, which shows
    // only once the path is resolved.
    if (!path_within(resolved.value(), canonical_root.value()))
        return escape();
    if (auto stamp = path_stamp(resolved.value()); !stamp.is_error() && stamp.value().directory)
        return TanvoError(fmt::format("include `{}` is a directory", p));
    return SourceInclude { resolved.release_value(), canonical_root.release_value() };
}

Result<std::string> render_source_backed_include(Runtime& rt, std::string_view p)
{
    auto include = TRY(resolve_source_include_path(rt, p));
    return run_or_render(rt, include, p);
}

Result<std::string> render_template_context_source_include(Runtime& rt, std::string_view p)
{
    if (!rt.host.template_context)
        return TanvoError("include requires a file-backed template");
    if (p.empty())
        return TanvoError("web_response include requires a path");
    TRY(files::refuse_nul(p));
    RenderContext context = RenderContext::from_runtime_context(*rt.host.template_context);
    auto resolved = TRY(resolve_include_path(context, p));
    // The context's root travels with the resolved path, so read_checked tests the opened file
    // against the template root, not a source root.
    return run_or_render(rt, SourceInclude { std::move(resolved.path), rt.host.template_context->root }, p);
}

Result<std::string> render_document_root_include(Runtime& rt, std::string_view p)
{
    auto root = template_document_root(rt);
    if (!root)
        return TanvoError("include requires a file-backed template");
    if (p.empty())
        return TanvoError("include requires a path");
    TRY(files::refuse_nul(p));
    // An absolute path counts from the root by its name components alone.
    std::string relative;
    // Dots are dropped here, not applied: "/a/../b" becomes "a/b". In a relative path they stay,
    // and one that climbs above the root is refused by the check below.
    if (is_absolute_path(p)) {
        for (size_t i = 0; i < p.size();) {
            size_t slash = p.find('/', i);
            size_t end = slash == std::string_view::npos ? p.size() : slash;
            std::string_view part = p.substr(i, end - i);
            i = end + 1;
            if (!part.empty() && part != "." && part != "..")
                relative = relative.empty() ? std::string(part) : join_path(relative, part);
        }
    } else {
        relative = p;
    }
    std::string normalized_root = normalize_path(*root);
    std::string candidate = normalize_path(join_path(normalized_root, relative));
    if (!path_within(candidate, normalized_root))
        return security_error(fmt::format("path `{}` escapes template root", p));
    return render_file_cached_with_root(candidate, *root, rt);
}

// A root set in the thread variable wins over that of the template context. Without either, the
// path comes back unchanged.
std::string force_root_path(Runtime const& rt, std::string_view p)
{
    std::optional<std::string> root;
    if (auto it = rt.thread_vars.find(std::string_view("_file_forceroot_")); it != rt.thread_vars.end()
        && !it->second.is_void_or_null()) {
        // A root that renders to empty text counts as not set, so the context's root still gets
        // its turn.
        std::string text = render(it->second);
        if (!text.empty())
            root = std::move(text);
    }
    if (!root && rt.host.template_context)
        root = rt.host.template_context->root;
    if (!root)
        return std::string(p);
    // Leading slashes go first, so "/a" and "a" both end up beneath the root.
    return utf8_lossy(join_path(*root, without_leading_slashes(p)));
}

TanvoError listing_failure(std::string_view path, int error_number)
{
    return TanvoError(fmt::format("failed to list `{}`: {}", path, system_error_text(error_number)));
}

// Goes from the most to the least specific: the template being rendered, the last one that had a
// context, then the request's DOCUMENT_ROOT, where an empty value counts as none.
std::optional<std::string> template_document_root(Runtime const& rt)
{
    if (rt.host.template_context)
        return rt.host.template_context->root;
    if (rt.host.last_template_root)
        return rt.host.last_template_root;
    auto document_root = request_server_var(rt.request, "DOCUMENT_ROOT");
    if (document_root && !document_root->empty())
        return std::string(*document_root);
    return std::nullopt;
}

std::span<Builtin const> include_globals() { return INCLUDE_GLOBALS; }

}
