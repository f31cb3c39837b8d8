// The plan of a template text: every tag in order, found by one scan and searched by position.
#pragma once

#include "template/scanner.h"
#include "template/source_map.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::templates {

class TemplatePlan {
public:
    static TemplatePlan parse(std::string_view text);

    // The first planned tag starting at or after from, when it lies wholly before limit. It
    // never looks past that first tag.
    std::optional<TemplateTag> next_tag(uint64_t from, uint64_t limit) const;
    // The same tag in place, so that what is kept for it can be found by its number.
    TemplateTag const* next_planned_tag(uint64_t from, uint64_t limit) const;
    // The same, where `before` is a tag of this plan that starts before `from`: mostly the one
    // after it, found without a search.
    TemplateTag const* next_planned_tag(TemplateTag const* before, uint64_t from, uint64_t limit) const;

    std::vector<TemplateTag> const& tags() const { return m_tags; }

private:
    std::vector<TemplateTag> m_tags;  // increasing start, never overlapping
};

// The parsed code of a source's tags, filled as renders first run them (template/code_eval.cpp).
struct TagProgramMemo;
std::shared_ptr<TagProgramMemo> make_tag_program_memo(size_t tags);

// A template text with its line-start table and plan, built once and never changed, so that
// every render and thread may share it.
struct TemplateSource {
    std::string text;
    LineStarts line_starts;
    TemplatePlan plan;
    // Distinct for every source the process builds; memos key on it instead of an address
    // that a later source may reuse.
    uint64_t id = 0;
    // Shared by every render of this source, so that a page read again from the cache
    // parses none of its tags again; it goes with the source when the file changes.
    std::shared_ptr<TagProgramMemo> programs;
};

using SharedTemplate = std::shared_ptr<TemplateSource const>;

SharedTemplate make_template_source(std::string text);

// How many plans this thread has built: work that a render must not repeat per loop iteration.
uint64_t template_plans_built();

}
