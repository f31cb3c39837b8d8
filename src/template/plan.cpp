// Building a template's plan and looking tags up in it.
#include "template/plan.h"

#include <algorithm>
#include <atomic>

namespace tanvo::templates {

// Scans a template once into an ordered tag list, then answers position lookups from it, so that
// rendering a range again needs no new scan. Each scan resumes where the last tag ended, which
// keeps the tags sorted and apart, as the binary search requires.
TemplatePlan TemplatePlan::parse(std::string_view text)
{
    TemplatePlan plan;
    uint64_t position = 0;
    while (auto tag = templates::next_tag(text, position, text.size())) {
        plan.m_tags.push_back(*tag);
        position = tag->end;
    }
    return plan;
}

std::optional<TemplateTag> TemplatePlan::next_tag(uint64_t from, uint64_t limit) const
{
    if (auto const* tag = next_planned_tag(from, limit))
        return *tag;
    return std::nullopt;
}

TemplateTag const* TemplatePlan::next_planned_tag(uint64_t from, uint64_t limit) const
{
    auto it = std::lower_bound(m_tags.begin(), m_tags.end(), from,
        [](TemplateTag const& tag, uint64_t offset) { return tag.start < offset; });
    // A tag crossing limit ends the lookup, since later tags start even further on: 10 to 20 with
    // limit 15 gives null.
    if (it == m_tags.end() || it->start >= limit || it->end > limit)
        return nullptr;
    return &*it;
}

TemplateTag const* TemplatePlan::next_planned_tag(TemplateTag const* before, uint64_t from, uint64_t limit) const
{
    TemplateTag const* next = before + 1;
    // The neighbour is the answer unless the render resumed beyond its start, as after a block.
    if (next == m_tags.data() + m_tags.size() || next->start < from)
        return next_planned_tag(from, limit);
    if (next->start >= limit || next->end > limit)
        return nullptr;
    return next;
}

namespace {

thread_local uint64_t t_plans_built = 0;

}

uint64_t template_plans_built() { return t_plans_built; }

SharedTemplate make_template_source(std::string text)
{
    static std::atomic<uint64_t> s_next_id { 1 };
    ++t_plans_built;
    auto source = std::make_shared<TemplateSource>();
    // The line table and plan read text, so both come before the move.
    source->line_starts = line_starts(text);
    source->plan = TemplatePlan::parse(text);
    source->text = std::move(text);
    source->id = s_next_id.fetch_add(1, std::memory_order_relaxed);
    source->programs = make_tag_program_memo(source->plan.tags().size());
    return source;
}

}
