// The template loops: legacy loop and iterate blocks, the one-tag iterate, script while blocks
// and query blocks. Every iteration renders its body through the plan; nothing is rescanned.
#include "template/blocks.h"

#include "runtime/host.h"
#include "runtime/state.h"
#include "template/code_eval.h"
#include "template/legacy.h"
#include "template/loop_host.h"
#include "template/render.h"

#include <utility>

namespace tanvo::templates {

namespace {

// Runs the template's loops and query blocks, appending what they render to out. Each function
// first evaluates or renders the opening code, then raises any error stored while the form was
// collected, and only then starts on the body. Each pass of a loop holds a LoopFrame, and the
// iterate forms also bind an IterateVariable around the whole loop; both undo themselves on early
// error returns. After a pass, loop_flags_end decides whether template code asked to leave the
// loop, while rt.aborted, where it is checked, stops the rendering without an error.
constexpr i128 WHILE_ITERATION_LIMIT = 100000;

// The form keeps its error instead of failing when it is built, so callers can run the opening
// code first; the error is copied because the form is const and shared between renders of the tag.
Result<void> raise_collect_error(SquareTagForm const& form)
{
    if (form.collect_error)
        return TanvoError(*form.collect_error);
    return {};
}

// Binds a template loop's thread variable and gives back what it held when the loop ends.
class IterateVariable {
public:
    IterateVariable(Runtime& rt, std::optional<std::string_view> name)
        : m_rt(rt)
        , m_name(name)
    {
        // The variable starts out void, and the value it replaces is kept for the destructor.
        // Without a name the object does nothing.
        if (m_name)
            m_previous = replace_template_thread_var(rt, *m_name, Value());
    }
    ~IterateVariable()
    {
        if (m_name)
            restore_template_thread_var(m_rt, *m_name, std::move(m_previous));
    }
    // A copy would restore the earlier value a second time.
    IterateVariable(IterateVariable const&) = delete;
    IterateVariable& operator=(IterateVariable const&) = delete;

    void set(Value item)
    {
        // The returned value is dropped on purpose: it belongs to the previous pass, and
        // m_previous must keep what was there before the loop.
        if (m_name)
            replace_template_thread_var(m_rt, *m_name, std::move(item));
    }

private:
    Runtime& m_rt;
    // Only a view, so the text of the name must outlive the loop.
    std::optional<std::string_view> m_name;
    std::optional<Value> m_previous;
};

// The loop flags of an iteration that ended: continue goes on, abort ends the loop; both are
// cleared here, so neither reaches a later loop.
bool loop_flags_end(Runtime& rt)
{
    rt.loops.next = false;
    return std::exchange(rt.loops.abort, false);
}

// Only the first argument is evaluated, and the whole item list is built before the first pass.
Result<ValueList> iterate_items(TemplateSource const& source, TagText first, uint64_t tag_start, Runtime& rt,
    RenderContext& context)
{
    Value collection = TRY(eval_template_code(source, first, tag_start, rt, context));
    return template_loop_items(std::move(collection));
}

}

Result<void> render_legacy_loop(TemplateSource const& source, TemplateTag const& tag, SquareTagForm const& form,
    Runtime& rt, RenderContext& context, std::string& out)
{
    // The count runs before the closing tag is looked for, so its effects happen either way.
    Value count_value = TRY(eval_template_code(source, form.condition, tag.start, rt, context));
    TRY(raise_collect_error(form));
    // A count that as_integer gives no integer for becomes 0, and zero or a negative count renders
    // nothing.
    i128 count = as_integer(count_value).value_or(0);
    for (i128 iteration = 1; iteration <= count; ++iteration) {
        LoopFrame frame(rt, iteration);
        TRY(render_range_into(out, source, form.body_start, form.body_end, rt, context));
        if (rt.aborted || loop_flags_end(rt))
            break;
    }
    return {};
}

Result<void> render_legacy_iterate(TemplateSource const& source, TemplateTag const& tag, SquareTagForm const& form,
    Runtime& rt, RenderContext& context, std::string& out)
{
    // Needs at least one argument in the form; front() on an empty list is undefined.
    ValueList items = TRY(iterate_items(source, form.arguments.front(), tag.start, rt, context));
    TRY(raise_collect_error(form));
    IterateVariable variable(rt, form.variable);
    i128 iteration = 0;
    for (Value& item : items) {
        variable.set(std::move(item));
        LoopFrame frame(rt, ++iteration);
        TRY(render_range_into(out, source, form.body_start, form.body_end, rt, context));
        if (rt.aborted || loop_flags_end(rt))
            break;
    }
    return {};
}

// False means that the code is not a one-tag iterate and nothing was evaluated, so the caller can
// handle it otherwise. True means it was handled, even when there were no items.
Result<bool> render_one_tag_iterate(TemplateSource const& source, TemplateTag const& tag, TagText code, Runtime& rt,
    RenderContext& context, std::string& out)
{
    auto split = legacy::split_legacy_script_iterate_block(code);
    if (!split)
        return false;
    auto arguments = legacy::split_top_level_arguments(split->arguments.text, split->arguments.offset);
    if (arguments.empty())
        return legacy::empty_legacy_condition_error(source, "iterate", split->arguments.offset);
    ValueList items = TRY(iterate_items(source, arguments.front(), tag.start, rt, context));
    std::optional<std::string_view> name;
    // A second argument not written as `var(...)` or `local(...)` leaves the loop without a
    // variable; further arguments are ignored.
    if (arguments.size() >= 2)
        name = legacy::legacy_iterate_var_name(arguments[1].text);
    IterateVariable variable(rt, name);
    i128 iteration = 0;
    for (Value& item : items) {
        variable.set(std::move(item));
        LoopFrame frame(rt, ++iteration);
        // The body is code here, not template text, so it is evaluated on each pass and its value
        // is the output; void and null add nothing.
        Value value = TRY(eval_template_output_code(source, split->body, tag.start, rt, context));
        if (!value.is_void_or_null())
            render_into(out, value);
        if (loop_flags_end(rt))
            break;
    }
    return true;
}

Result<void> render_script_while(TemplateSource const& source, SquareTagForm const& form, Runtime& rt,
    RenderContext& context, std::string& out)
{
    TRY(render_template_code_fragment(source, form.prefix, rt, context, out));
    TRY(raise_collect_error(form));
    for (i128 iteration = 1;; ++iteration) {
        // Evaluated again before every pass, so a condition that is false at once renders no body
        // but still renders the code after the block.
        Value condition = TRY(eval_template_code(source, form.condition, form.condition.offset, rt, context));
        if (!condition.is_truthy())
            break;
        {
            // The inner scope takes the frame off before the flags are checked and the condition
            // is evaluated again.
            LoopFrame frame(rt, iteration);
            TRY(render_wrapped_body(source, form.block.body, rt, context, out));
        }
        if (rt.aborted)
            return {};
        // Reaching the limit ends the loop quietly after pass 100000, and the code after the block
        // still runs, as it does after a loop abort. rt.aborted above skips that code.
        if (loop_flags_end(rt) || iteration >= WHILE_ITERATION_LIMIT)
            break;
    }
    return render_template_code_fragment(source, form.block.after, rt, context, out);
}

Result<void> render_query_block(TemplateSource const& source, SquareTagForm const& form, Runtime& rt,
    RenderContext& context, std::string& out)
{
    TRY(render_template_code_fragment(source, form.prefix, rt, context, out));
    TRY(raise_collect_error(form));
    // form.query must be set. The rows are collected in their own string, so a failing query adds
    // none of them to out, though the prefix is already there.
    std::string rows = TRY(render_template_query_do(rt, *form.query, { source, form.block, context }));
    out += rows;
    if (rt.aborted)
        return {};
    return render_template_code_fragment(source, form.block.after, rt, context, out);
}

}
