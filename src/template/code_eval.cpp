// Code tags and the evaluation of template code.
#include "template/code_eval.h"

#include "ast.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "template/blocks.h"
#include "template/cache.h"
#include "template/legacy.h"
#include "template/render.h"
#include "template/tag_memo.h"

#include <map>
#include <mutex>
#include <type_traits>

namespace tanvo::templates {

namespace {

void set_position(TanvoError& error, TemplateSource const& source, uint64_t offset)
{
    auto [line, column] = line_column_for_index(source.text, source.line_starts, offset);
    error.data().line = line;
    error.data().column = column;
}

// An evaluation error without line and column goes to its span's start when the span lies in
// the template, else to the tag's start; its span stays as it is.
TanvoError place_eval_error(TemplateSource const& source, uint64_t tag_start, TanvoError error)
{
    if (error.has_position())
        return error;
    auto const& data = error.data();
    bool inside = data.start && data.end && *data.end <= source.text.size();
    set_position(error, source, inside ? *data.start : tag_start);
    return error;
}

// The offset in code of a line and column, counted in characters; the end of the code counts.
std::optional<uint64_t> code_offset_of(std::string_view code, uint64_t line, uint64_t column)
{
    uint64_t current_line = 1;
    uint64_t current_column = 1;
    uint64_t i = 0;
    for (;;) {
        if (current_line == line && current_column == column)
            return i;
        if (i >= code.size())
            return std::nullopt;
        if (code[i] == '\n') {
            ++current_line;
            current_column = 1;
            ++i;
            continue;
        }
        ++i;
        while (i < code.size() && (static_cast<unsigned char>(code[i]) & 0xC0) == 0x80)
            ++i;
        ++current_column;
    }
}

// Installs the render's template context and the running tree for the length of one run. The
// render installs its context for all its tags, so a tag mostly finds it there: then only the
// remembered root is set as an install sets it, once a render, and nothing is restored.
class TagRunScope {
public:
    TagRunScope(Runtime& rt, RenderContext& context, TagProgram const& program)
        : m_rt(rt)
        , m_previous_render(std::exchange(rt.host.render_context, &context))
        , m_previous_owner(std::exchange(rt.includes.tree_owner, program))
    {
        auto const& wanted = context.runtime_context_ref();
        if (rt.host.template_context == wanted) {
            m_previous_context = wanted;
            if (wanted && !context.root_remembered() && rt.host.last_template_root != wanted->root)
                rt.host.last_template_root = wanted->root;
        } else {
            m_previous_context = replace_template_context(rt, wanted);
        }
        if (wanted)
            context.remember_root();
    }
    ~TagRunScope()
    {
        m_rt.includes.tree_owner = std::move(m_previous_owner);
        m_rt.host.render_context = m_previous_render;
        if (m_rt.host.template_context != m_previous_context)
            replace_template_context(m_rt, std::move(m_previous_context));
    }

private:
    Runtime& m_rt;
    SharedTemplateContext m_previous_context;
    RenderContext* m_previous_render;
    std::shared_ptr<void const> m_previous_owner;
};

TanvoError tag_error(TemplateSource const& source, TemplateTag const& tag, std::string_view message)
{
    return tag_scoped_error(source, tag.start, tag.end, TanvoError(std::string(message)));
}

Result<void> render_include_tag(TemplateSource const& source, TemplateTag const& tag, TagText code, Runtime& rt,
    RenderContext& context, std::string& out)
{
    auto argument = legacy::condition_from_call_with_start(code.text, code.offset, "include");
    if (argument.is_error())
        return tag_error(source, tag, argument.error().message());
    if (argument.value().text.empty())
        return tag_error(source, tag, "include requires a path");
    Value path_value = TRY(eval_template_code(source, argument.value(), tag.start, rt, context));
    std::string p = render(path_value);
    auto resolved = resolve_include_path(context, p);
    if (resolved.is_error())
        return tag_scoped_error(source, tag.start, tag.end, resolved.release_error());
    auto included = cached_template_from_descriptor(resolved.value().path, resolved.value().fd.get());
    if (included.is_error())
        return tag_scoped_error(source, tag.start, tag.end, included.release_error());
    std::string label = include_label(context, resolved.value().path, p);
    auto frame = context.push_include(resolved.value().path, std::move(label));
    if (frame.is_error())
        return tag_scoped_error(source, tag.start, tag.end, frame.release_error());
    SharedTemplate text = included.release_value();
    auto rendered = render_range_into(out, *text, 0, text->text.size(), rt, context);
    context.pop_include(frame.value());
    if (rendered.is_error())
        return annotate_include_render_error(rendered.release_error(), p);
    return {};
}

}

std::shared_ptr<TagProgramMemo> make_tag_program_memo(size_t tags) { return std::make_shared<TagProgramMemo>(tags); }

TanvoError map_tag_error(TemplateSource const& source, TagText code, uint64_t tag_start, TanvoError error)
{
    auto& data = error.data();
    if (data.start && data.end && *data.start <= *data.end && *data.end <= code.text.size()) {
        data.start = *data.start + code.offset;
        data.end = *data.end + code.offset;
        set_position(error, source, *data.start);
        return error;
    }
    if (data.line == 0 && data.column == 0) {
        set_position(error, source, tag_start);
        return error;
    }
    if ((!data.start || !data.end) && data.line != 0 && data.column != 0) {
        if (auto at = code_offset_of(code.text, data.line, data.column)) {
            data.start = code.offset + *at;
            data.end = code.offset + *at;
            set_position(error, source, *data.start);
            return error;
        }
    }
    data.start.reset();
    data.end.reset();
    return error;
}

TanvoError tag_scoped_error(TemplateSource const& source, uint64_t tag_start, uint64_t tag_end, TanvoError error)
{
    error.data().start = tag_start;
    error.data().end = tag_end;
    if (!error.has_position())
        set_position(error, source, tag_start);
    return error;
}

Result<TagProgram> parse_template_code_exprs(TemplateSource const& source, TagText code, uint64_t tag_start,
    RenderContext& context)
{
    // Only code cut from this very text is memoised: its offset and length then name it.
    bool memoisable = code.text.data() == source.text.data() + code.offset;
    // The source's memo serves every render of it; with the template cache off every render
    // has a source of its own.
    bool shared = memoisable && source.programs;
    if (memoisable) {
        if (auto const* known = context.find_program(source.id, code.offset, code.text.size()))
            return *known;
        if (shared) {
            if (TagProgram known = source.programs->find(code.offset, code.text.size())) {
                context.store_program(source.id, code.offset, code.text.size(), known);
                return known;
            }
        }
    }
    auto lowered = lower_program_cached(code.text);
    if (lowered.is_error())
        return map_tag_error(source, code, tag_start, lowered.release_error());
    // The lowered tree is shared with the cache; the template positions go into a copy.
    std::vector<ast::Expr> statements(*lowered.value());
    ast::SpanRemap remap { source.text, source.line_starts, code.offset };
    for (auto& statement : statements)
        ast::remap_expr_span(statement, remap);
    TagProgram program = std::make_shared<std::vector<ast::Expr> const>(std::move(statements));
    // A source from the template cache keeps its programs for renders on every thread.
    if (source.programs)
        ast::publish_literals(*program);
    if (memoisable)
        context.store_program(source.id, code.offset, code.text.size(), program);
    if (shared)
        source.programs->store(code.offset, code.text.size(), program);
    return program;
}

Result<Value> eval_template_code(TemplateSource const& source, TagText code, uint64_t tag_start, Runtime& rt,
    RenderContext& context)
{
    auto program = TRY(parse_template_code_exprs(source, code, tag_start, context));
    Result<Value> result = Value();
    {
        TagRunScope scope(rt, context, program);
        result = rt.eval_program(*program);
    }
    if (result.is_error())
        return place_eval_error(source, tag_start, result.release_error());
    return result;
}

namespace {

// Runs a tag's program in output-collecting mode through `run` (given where to record what
// ended it), hands a loop signal on to the template loop around the tag and places an error.
template<typename Run>
auto run_tag_program(TemplateSource const& source, TagProgram const& program, uint64_t tag_start, Runtime& rt,
    RenderContext& context, Run run) -> std::invoke_result_t<Run, FlowKind*>
{
    FlowKind ended_by = FlowKind::Normal;
    auto result = [&] {
        TagRunScope scope(rt, context, program);
        ++rt.out.collect_depth;
        auto ran = run(&ended_by);
        if (rt.out.collect_depth > 0)
            --rt.out.collect_depth;
        return ran;
    }();
    // A tag is a piece of the body of the template loop around it: a loop signal that ends its
    // code must reach that loop, as a capture body's does, not vanish with the tag.
    if (!rt.loops.counts.empty()) {
        rt.loops.abort |= ended_by == FlowKind::LoopAbort;
        rt.loops.next |= ended_by == FlowKind::LoopContinue;
    }
    if (result.is_error())
        return place_eval_error(source, tag_start, result.release_error());
    return result;
}

Result<Value> run_output_program(TemplateSource const& source, TagProgram const& program, uint64_t tag_start,
    Runtime& rt, RenderContext& context)
{
    return run_tag_program(source, program, tag_start, rt, context,
        [&](FlowKind* ended_by) { return rt.eval_program_collect_outputs(*program, ended_by); });
}

// The same, rendering the tag's output straight onto the page.
Result<void> run_output_program_into(TemplateSource const& source, TagProgram const& program, uint64_t tag_start,
    Runtime& rt, RenderContext& context, std::string& out)
{
    return run_tag_program(source, program, tag_start, rt, context,
        [&](FlowKind* ended_by) { return rt.eval_program_collect_outputs_into(*program, out, ended_by); });
}

thread_local uint64_t t_tag_facts_worked_out = 0;

}

uint64_t tag_facts_worked_out() { return t_tag_facts_worked_out; }
void note_tag_facts_worked_out() { ++t_tag_facts_worked_out; }

size_t planned_tag_index(TemplateSource const& source, TemplateTag const& tag)
{
    auto const& tags = source.plan.tags();
    if (!source.programs || tags.empty() || std::less<>()(&tag, tags.data())
        || !std::less<>()(&tag, tags.data() + tags.size()))
        return NOT_PLANNED;
    return size_t(&tag - tags.data());
}

Result<Value> eval_template_output_code(TemplateSource const& source, TagText code, uint64_t tag_start, Runtime& rt,
    RenderContext& context)
{
    auto program = TRY(parse_template_code_exprs(source, code, tag_start, context));
    return run_output_program(source, program, tag_start, rt, context);
}

Result<void> render_code_tag(TemplateSource const& source, TemplateTag const& tag, Runtime& rt,
    RenderContext& context, std::string& out)
{
    // A planned tag's code, its form and its program are worked out by the first render and
    // kept with the source; a later render of a plain code tag only runs its program.
    size_t index = planned_tag_index(source, tag);
    TagCodeSlot const* kept = index != NOT_PLANNED ? source.programs->codes.find(index) : nullptr;
    if (kept && kept->program)
        return run_output_program_into(source, kept->program, tag.start, rt, context, out);
    TagCodeSlot facts;
    if (kept) {
        facts = *kept;
    } else {
        note_tag_facts_worked_out();
        facts.code = tag_code(source.text, tag);
        facts.include = !facts.code.text.empty() && legacy::named_call_condition_bounds(facts.code.text, "include");
        facts.iterate = !facts.code.text.empty() && !facts.include
            && legacy::split_legacy_script_iterate_block(facts.code).has_value();
    }
    TagText code = facts.code;
    if (code.text.empty() || facts.include || facts.iterate) {
        if (!kept && index != NOT_PLANNED)
            source.programs->codes.publish(index, std::make_unique<TagCodeSlot>(facts));
        if (code.text.empty())
            return {};
        if (facts.include)
            return render_include_tag(source, tag, code, rt, context, out);
        TRY(render_one_tag_iterate(source, tag, code, rt, context, out));
        return {};
    }
    auto program = TRY(parse_template_code_exprs(source, code, tag.start, context));
    if (index != NOT_PLANNED) {
        facts.program = program;
        source.programs->codes.publish(index, std::make_unique<TagCodeSlot>(std::move(facts)));
    }
    return run_output_program_into(source, program, tag.start, rt, context, out);
}

}
