// The order of the square-tag block forms, what each makes of its tag, and the conditionals.
#include "template/blocks.h"

#include "runtime/state.h"
#include "template/code_eval.h"
#include "template/legacy.h"
#include "template/render.h"
#include "template/script.h"
#include "template/tag_memo.h"
#include "value.h"

#include <fmt/format.h>

namespace tanvo::templates {

namespace {

using FormPointer = std::shared_ptr<SquareTagForm>;

// Works out which block form a square tag opens and where it ends, then renders it.
// render_square_forms gets the form from square_tag_form, which reuses a stored one or has the tag
// analysed: legacy calls first, then the stray-tag check, then openings inside code. The switch on
// the form's kind renders the block and returns where to go on, or nothing for a plain code tag.
// An error met while looking for a block's end is stored in the form, not returned, so that it
// surfaces during rendering.
bool is_stray_tag(std::string_view content)
{
    if (legacy::is_legacy_else(content))
        return true;
    return content.starts_with('/') && (content == "/" || !(content.starts_with("/*") || content.starts_with("//")));
}

TanvoError stray_tag_error(TemplateSource const& source, TemplateTag const& tag, std::string_view content)
{
    return legacy::positioned(source, fmt::format("unexpected legacy tag `[{}]`", content), tag.start, tag.end);
}

// Either outcome leaves the analysis successful, so a form with a missing end can be stored like
// any other and raise its error at each render.
template<typename T>
void keep(SquareTagForm& form, Result<T> result, T& into)
{
    if (result.is_error())
        form.collect_error = result.release_error();
    else
        into = result.release_value();
}

// After an error the three positions are only BlockEnd's defaults, so collect_error must be looked
// at before they are used.
void keep_block_end(SquareTagForm& form, Result<legacy::BlockEnd> end)
{
    legacy::BlockEnd found;
    keep(form, std::move(end), found);
    form.body_start = found.body_start;
    form.body_end = found.body_end;
    form.end = found.end;
}

// The legacy call forms: comment, if, loop and iterate.
Result<bool> analyse_legacy_forms(TemplateSource const& source, TemplateTag const& tag, TagText content,
    uint64_t range_end, SquareTagForm& form)
{
    if (legacy::is_legacy_comment_open(content.text)) {
        form.kind = SquareFormKind::LegacyComment;
        keep(form, legacy::find_matching_legacy_comment_end(source, tag.start, tag.end, range_end), form.end);
        return true;
    }
    if (legacy::named_call_condition_bounds(content.text, "if")) {
        form.kind = SquareFormKind::LegacyIf;
        // Unlike a missing end, an error in the condition itself ends the analysis: no form is
        // stored and nothing of the tag is rendered.
        TagText condition = TRY(legacy::condition_from_call_with_start(content.text, content.offset, "if"));
        keep(form, script::collect_if_segments_from_opening(source, condition, tag, std::nullopt, range_end),
            form.chain);
        return true;
    }
    if (legacy::named_call_condition_bounds(content.text, "loop")) {
        form.kind = SquareFormKind::LegacyLoop;
        form.condition = TRY(legacy::condition_from_call_with_start(content.text, content.offset, "loop"));
        // Refused before the search for the block's end, so an empty condition is reported even if
        // the end is missing too.
        if (form.condition.text.empty())
            return legacy::empty_legacy_condition_error(source, "loop", form.condition.offset);
        keep_block_end(form, legacy::find_matching_block_end(source, tag.start, tag.end, range_end, "loop"));
        return true;
    }
    if (legacy::named_call_condition_bounds(content.text, "iterate")) {
        form.kind = SquareFormKind::LegacyIterate;
        TagText arguments = TRY(legacy::condition_from_call_with_start(content.text, content.offset, "iterate"));
        form.arguments = legacy::split_top_level_arguments(arguments.text, arguments.offset);
        if (form.arguments.empty())
            return legacy::empty_legacy_condition_error(source, "iterate", arguments.offset);
        // The second argument is optional and names the loop variable; without it form.variable
        // keeps its initial value.
        if (form.arguments.size() >= 2)
            form.variable = legacy::legacy_iterate_var_name(form.arguments[1].text);
        keep_block_end(form, legacy::find_matching_block_end(source, tag.start, tag.end, range_end, "iterate"));
        return true;
    }
    return false;
}

// Matches anywhere, even inside a longer word: "notify" contains "if". A hit only means the
// splitters must look closer. Adding to i, rather than subtracting the sizes, keeps a text shorter
// than the word from wrapping around.
bool contains_word(std::string_view text, std::string_view lower_word)
{
    for (size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
        if (legacy::equals_word(text.substr(i, lower_word.size()), lower_word))
            return true;
    }
    return false;
}

// The openings written inside a tag's code: `if(c);`, `if (c) {`, `with ... do {`, `while (c) {`.
Result<bool> analyse_script_forms(TemplateSource const& source, TemplateTag const& tag, TagText content,
    uint64_t range_end, RenderContext& context, SquareTagForm& form)
{
    // Each opening needs its keyword; most code tags have none and are not lexed here at all.
    if (!contains_word(content.text, "if") && !contains_word(content.text, "while")
        && !contains_word(content.text, "with"))
        return false;
    // The splitters are tried in turn and the first that recognises its opening fixes the form.
    // The prefix is the code before the opening, and the suffix is what follows it in the same
    // tag.
    if (auto open = legacy::split_legacy_script_if_open(content, tag.start)) {
        form.kind = SquareFormKind::LegacyIfInCode;
        form.prefix = open->prefix;
        keep(form, script::collect_if_segments_from_opening(source, open->condition, tag, open->suffix, range_end),
            form.chain);
        return true;
    }
    if (auto open = script::split_template_script_if_open(content, tag.start)) {
        form.kind = SquareFormKind::ScriptIf;
        form.prefix = open->prefix;
        keep(form,
            script::collect_template_script_if_segments(source, open->condition, tag, open->suffix, range_end),
            form.chain);
        return true;
    }
    // Only this splitter can fail outright; its error ends the analysis instead of being kept in
    // the form.
    if (auto open = TRY(script::split_template_script_query_do_open(source, content, tag.start, context))) {
        form.kind = SquareFormKind::Query;
        form.prefix = open->prefix;
        form.query_program = std::move(open->program);
        form.query = open->query;
        keep(form, script::collect_template_script_block(source, tag, open->suffix, range_end), form.block);
        return true;
    }
    if (auto open = script::split_template_script_while_open(content, tag.start)) {
        form.kind = SquareFormKind::ScriptWhile;
        form.prefix = open->prefix;
        form.condition = open->condition;
        keep(form, script::collect_template_script_block(source, tag, open->suffix, range_end), form.block);
        return true;
    }
    return false;
}

Result<FormPointer> analyse_square_tag(TemplateSource const& source, TemplateTag const& tag, uint64_t range_end,
    RenderContext& context)
{
    auto form = std::make_shared<SquareTagForm>();
    TagText content = trimmed_tag_content(source.text, tag);
    // Tested before all other forms, as the rest of the range is then copied as text and needs no
    // matching end.
    if (legacy::equals_word(content.text, "no_square_brackets")) {
        form->kind = SquareFormKind::NoSquareBrackets;
        return form;
    }
    if (TRY(analyse_legacy_forms(source, tag, content, range_end, *form)))
        return form;
    // Comes after the legacy forms have had their turn and before any code is lexed. The error is
    // returned, so no form is stored and the next render works it out again.
    if (is_stray_tag(content.text))
        return stray_tag_error(source, tag, content.text);
    // The yes or no is not needed: a tag that no form claims is returned as it was made.
    TRY(analyse_script_forms(source, tag, content, range_end, context, *form));
    return form;
}

// A planned tag's form is kept with its source for every later render; any other tag's (the
// text of an assembled body, or a range that ends elsewhere) only for this render.
Result<SquareTagForm const*> square_tag_form(TemplateSource const& source, TemplateTag const& tag,
    uint64_t range_end, RenderContext& context)
{
    size_t index = planned_tag_index(source, tag);
    // A stored form fits only the same range_end, because the search for its closing tag stopped
    // there.
    if (index != NOT_PLANNED)
        if (auto const* slot = source.programs->forms.find(index); slot && slot->range_end == range_end)
            return slot->form.get();
    if (auto const* known = context.find_form(source.id, tag.start, range_end))
        return known->get();
    note_tag_facts_worked_out();
    std::shared_ptr<SquareTagForm const> form = TRY(analyse_square_tag(source, tag, range_end, context));
    if (index != NOT_PLANNED) {
        auto slot = std::make_unique<TagFormSlot>(TagFormSlot { range_end, form });
        // What publish hands back is used only if its range matches; otherwise this render keeps
        // its own form in the context.
        auto const* kept = source.programs->forms.publish(index, std::move(slot));
        if (kept && kept->range_end == range_end)
            return kept->form.get();
    }
    context.store_form(source.id, tag.start, range_end, form);
    // The pointer must come from the stored copy: the local shared_ptr ends with this call, and
    // the caller gets no share in the ownership.
    return context.find_form(source.id, tag.start, range_end)->get();
}

// The first branch whose condition holds; later conditions are not evaluated.
Result<IfSegment const*> select_if_segment(TemplateSource const& source, IfChain const& chain, Runtime& rt,
    RenderContext& context)
{
    for (IfSegment const& segment : chain.segments) {
        // A segment without a condition is the else branch and always matches. When no branch
        // matches, the null result makes render_chain write nothing.
        if (!segment.condition)
            return &segment;
        Value value = TRY(eval_template_code(source, *segment.condition, segment.condition->offset, rt, context));
        if (value.is_truthy())
            return &segment;
    }
    return nullptr;
}

Result<void> render_chain(TemplateSource const& source, IfChain const& chain, Runtime& rt, RenderContext& context,
    std::string& out)
{
    IfSegment const* selected = TRY(select_if_segment(source, chain, rt, context));
    if (selected)
        TRY(render_wrapped_body(source, selected->body, rt, context, out));
    return {};
}

// Copies the error, since the form is const and may be used by later renders that must raise it
// again.
Result<void> raise_collect_error(SquareTagForm const& form)
{
    if (form.collect_error)
        return TanvoError(*form.collect_error);
    return {};
}

}

Result<void> render_template_code_fragment(TemplateSource const& source,
    std::optional<TemplateCodeFragment> const& fragment, Runtime& rt, RenderContext& context, std::string& out)
{
    if (!fragment)
        return {};
    Value value = TRY(eval_template_output_code(source, fragment->text(), fragment->tag_start, rt, context));
    // The code has run by now, with whatever effects it has; a void or null value merely adds no
    // text.
    if (!value.is_void_or_null())
        render_into(out, value);
    return {};
}

Result<void> render_wrapped_body(TemplateSource const& source, WrappedBody const& body, Runtime& rt,
    RenderContext& context, std::string& out)
{
    // An assembled body is a source of its own, so its range runs from 0 to its own length and not
    // over positions in the outer source.
    if (body.assembled)
        return render_range_into(out, *body.assembled, 0, body.assembled->text.size(), rt, context);
    if (body.leading) {
        TRY(render_template_code_fragment(source, body.leading, rt, context, out));
        // An abort is not an error: the call succeeds, but neither the body nor the trailing code
        // runs. The same test follows the body.
        if (rt.aborted)
            return {};
    }
    TRY(render_range_into(out, source, body.body_start, body.body_end, rt, context));
    if (!rt.aborted)
        TRY(render_template_code_fragment(source, body.trailing, rt, context, out));
    return {};
}

// Collects the body in a string of its own, so an error part-way returns none of the text rendered
// so far.
Result<std::string> render_template_script_block_body(TemplateScriptBody const& body, Runtime& rt)
{
    std::string out;
    TRY(render_wrapped_body(body.source, body.block.body, rt, body.context, out));
    return out;
}

Result<std::optional<FormOutcome>> render_square_forms(TemplateSource const& source, TemplateTag const& tag,
    uint64_t range_end, Runtime& rt, RenderContext& context, std::string& out)
{
    SquareTagForm const& form = *TRY(square_tag_form(source, tag, range_end, context));
    switch (form.kind) {
    case SquareFormKind::Code:
        return std::optional<FormOutcome>();
    case SquareFormKind::NoSquareBrackets:
        // Everything from the end of this tag to the end of the range is copied as it stands, so
        // later tags in it stay plain text. Only this form sets the second value of its outcome to
        // true.
        out.append(std::string_view(source.text).substr(tag.end, range_end - tag.end));
        return std::optional<FormOutcome>({ range_end, true });
    case SquareFormKind::LegacyComment:
        TRY(raise_collect_error(form));
        return std::optional<FormOutcome>({ form.end, false });
    case SquareFormKind::LegacyIf:
        // Raised before any condition is evaluated, so an unclosed block has no effects.
        TRY(raise_collect_error(form));
        TRY(render_chain(source, form.chain, rt, context, out));
        return std::optional<FormOutcome>({ form.chain.end, false });
    case SquareFormKind::LegacyIfInCode:
    case SquareFormKind::ScriptIf:
        // The code before the opening runs first, so its output and effects come about even when
        // the block's end was not found.
        TRY(render_template_code_fragment(source, form.prefix, rt, context, out));
        TRY(raise_collect_error(form));
        TRY(render_chain(source, form.chain, rt, context, out));
        // The code after the chain runs whether or not a branch was chosen, but not once the page
        // has aborted.
        if (!rt.aborted)
            TRY(render_template_code_fragment(source, form.chain.after, rt, context, out));
        return std::optional<FormOutcome>({ form.chain.end, false });
    case SquareFormKind::LegacyLoop:
        // The loop, iterate, while and query renderers get the whole form; a kept collect_error is
        // not raised here but travels with it.
        TRY(render_legacy_loop(source, tag, form, rt, context, out));
        return std::optional<FormOutcome>({ form.end, false });
    case SquareFormKind::LegacyIterate:
        TRY(render_legacy_iterate(source, tag, form, rt, context, out));
        return std::optional<FormOutcome>({ form.end, false });
    case SquareFormKind::ScriptWhile:
        TRY(render_script_while(source, form, rt, context, out));
        return std::optional<FormOutcome>({ form.block.end, false });
    case SquareFormKind::Query:
        TRY(render_query_block(source, form, rt, context, out));
        return std::optional<FormOutcome>({ form.block.end, false });
    }
    // Every case returns, so a new kind needs a case of its own above; reaching this line is
    // undefined behaviour.
    __builtin_unreachable();
}

}
