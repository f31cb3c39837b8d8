// The entry points of the template engine and the render loop over a template's plan.
#include "template/render.h"

#include "runtime/state.h"
#include "stack_guard.h"
#include "template/blocks.h"
#include "template/cache.h"
#include "template/code_eval.h"

#include <fmt/format.h>

#include <utility>

namespace tanvo::templates {

namespace {

Result<std::string> render_whole(TemplateSource const& source, Runtime& rt, RenderContext& context)
{
    return render_range(source, 0, source.text.size(), rt, context);
}

Result<std::string> read_template_file(std::string const& path)
{
    auto fd = open_for_reading(path);
    if (fd.is_error())
        return TanvoError(fmt::format("failed to read `{}`: {}", path, fd.error().message()));
    auto text = read_descriptor(fd.value().get());
    if (text.is_error())
        return TanvoError(fmt::format("failed to read `{}`: {}", path, text.error().message()));
    return text.release_value();
}

Result<std::string> render_text_in(std::string text, Runtime& rt, RenderContext context)
{
    SharedTemplate source = make_template_source(std::move(text));
    return render_whole(*source, rt, context);
}

}

Result<void> render_range_into(std::string& out, TemplateSource const& source, uint64_t from, uint64_t to,
    Runtime& rt, RenderContext& context)
{
    // Includes and block bodies nest renders; the stack must end in an error, not a crash.
    if (stack_nearly_exhausted()) [[unlikely]]
        return TanvoError("template nested too deeply");
    std::string_view text = source.text;
    uint64_t cursor = from;
    // The plan's own tags, by reference: what earlier renders kept for each is found by its number.
    TemplateTag const* tag = source.plan.next_planned_tag(cursor, to);
    for (; tag; tag = source.plan.next_planned_tag(tag, cursor, to)) {
        out.append(text.substr(cursor, tag->start - cursor));
        cursor = tag->end;
        if (tag->kind == TemplateTagKind::Square) {
            if (auto taken = TRY(render_square_forms(source, *tag, to, rt, context, out))) {
                if (taken->range_finished)
                    return {};
                cursor = taken->resume;
                if (rt.aborted)
                    return {};
                continue;
            }
        }
        TRY(render_code_tag(source, *tag, rt, context, out));
        if (rt.aborted)
            return {};
    }
    out.append(text.substr(cursor, to - cursor));
    return {};
}

Result<std::string> render_range(TemplateSource const& source, uint64_t from, uint64_t to, Runtime& rt,
    RenderContext& context)
{
    // Only tags run code, and each installs the context for its run: kept here for the whole
    // render, it is found installed instead.
    SharedTemplateContext previous = std::exchange(rt.host.template_context, context.runtime_context());
    std::string out;
    auto rendered = render_range_into(out, source, from, to, rt, context);
    rt.host.template_context = std::move(previous);
    TRY(rendered);
    return out;
}

Result<std::string> render(std::string_view text, Runtime& rt)
{
    return render_text_in(std::string(text), rt, RenderContext());
}

Result<std::string> render_source_with_path(std::string_view text, std::string const& path, Runtime& rt)
{
    auto context = TRY(RenderContext::for_file(path));
    return render_text_in(std::string(text), rt, std::move(context));
}

Result<std::string> render_source_with_rooted_path(std::string_view text, std::string const& path,
    std::string const& root, Runtime& rt)
{
    auto context = TRY(RenderContext::for_external_file_with_root(path, root));
    return render_text_in(std::string(text), rt, std::move(context));
}

Result<std::string> render_file(std::string const& path, Runtime& rt)
{
    auto text = TRY(read_template_file(path));
    auto context = TRY(RenderContext::for_file(path));
    return render_text_in(std::move(text), rt, std::move(context));
}

Result<std::string> render_file_with_root(std::string const& path, std::string const& root, Runtime& rt)
{
    auto text = TRY(read_template_file(path));
    auto context = TRY(RenderContext::for_file_with_root(path, root));
    return render_text_in(std::move(text), rt, std::move(context));
}

Result<std::string> render_file_cached_with_root(std::string const& path, std::string const& root, Runtime& rt)
{
    if (template_cache_disabled())
        return render_file_with_root(path, root, rt);
    // One descriptor serves the stat, the read and the root check, so all three see one file.
    auto fd = open_for_reading(path);
    if (fd.is_error())
        return TanvoError(fmt::format("failed to stat `{}`: {}", path, fd.error().message()));
    SharedTemplate source = TRY(cached_template_from_descriptor(path, fd.value().get()));
    auto located = descriptor_path(fd.value().get());
    auto context = located.is_error() ? RenderContext::for_file_with_root(path, root)
                                      : RenderContext::for_opened_file_with_root(path, located.value(), root);
    if (context.is_error())
        return context.release_error();
    return render_whole(*source, rt, context.value());
}

Result<std::string> render_opened_file_cached_with_root(std::string const& path, int fd,
    std::optional<std::string> real_root, std::string_view link_free, FileStamp const& stamp, std::string text,
    std::string const& root, Runtime& rt)
{
    SharedTemplate source = cached_template_from_text(path, stamp, std::move(text));
    return render_opened_source_with_root(path, fd, std::move(real_root), link_free, source, root, rt);
}

Result<std::string> render_opened_source_with_root(std::string const& path, int fd,
    std::optional<std::string> real_root, std::string_view link_free, SharedTemplate const& source,
    std::string const& root, Runtime& rt)
{
    // The page's real path follows from the root's when no link lay on the way, where
    // resolving the path text takes a look per component.
    Result<std::string> located = TanvoError("");
    if (real_root && !link_free.empty()) {
        std::string page = *real_root;
        if (!page.ends_with('/'))
            page += '/';
        page += link_free;
        located = std::move(page);
    } else {
        located = descriptor_path(fd);
    }
    if (located.is_error()) {
        auto context = TRY(RenderContext::for_file_with_root(path, root));
        return render_whole(*source, rt, context);
    }
    auto context = !real_root ? RenderContext::for_opened_file_with_root(path, located.value(), root)
                              : RenderContext::for_opened_file_with_real_root(path, located.value(), std::move(*real_root));
    if (context.is_error())
        return context.release_error();
    return render_whole(*source, rt, context.value());
}

namespace {

Result<std::string> render_include_in(Runtime& rt, RenderContext& context, std::string_view p)
{
    auto resolved = TRY(resolve_include_path(context, p));
    SharedTemplate source = TRY(cached_template_from_descriptor(resolved.path, resolved.fd.get()));
    std::string label = include_label(context, resolved.path, p);
    auto frame = TRY(context.push_include(resolved.path, std::move(label)));
    SharedTemplateContext previous = replace_template_context(rt, context.runtime_context());
    auto rendered = render_whole(*source, rt, context);
    replace_template_context(rt, std::move(previous));
    context.pop_include(frame);
    if (rendered.is_error())
        return annotate_include_render_error(rendered.release_error(), p);
    return rendered;
}

}

Result<std::string> render_runtime_include(Runtime& rt, std::string_view p)
{
    if (!rt.host.template_context)
        return TanvoError("include requires a file-backed template");
    // The render whose tag calls include stands for the runtime's context, so it serves in place
    // of a copy: it keeps the included page's parsed tags for the next call, and push and pop
    // leave it as they found it.
    if (rt.host.render_context && rt.host.render_context->runtime_context() == rt.host.template_context)
        return render_include_in(rt, *rt.host.render_context, p);
    RenderContext context = RenderContext::from_runtime_context(*rt.host.template_context);
    return render_include_in(rt, context, p);
}

}
