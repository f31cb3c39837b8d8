// Code tags: each tag's code parsed on its own, moved onto the template's positions and run in
// the caller's interpreter state.
#pragma once

#include "error.h"
#include "template/includes.h"
#include "template/plan.h"

#include <cstdint>
#include <string>

namespace tanvo::templates {

// Runs a code tag and appends what it produced.
Result<void> render_code_tag(TemplateSource const&, TemplateTag const&, Runtime&, RenderContext&, std::string& out);

// Runs code for its value (conditions, counts, include paths); buffer output stays there.
Result<Value> eval_template_code(TemplateSource const&, TagText code, uint64_t tag_start, Runtime&, RenderContext&);

// Runs code for the output it produces: the collected text, else a signal's value, else void.
Result<Value> eval_template_output_code(TemplateSource const&, TagText code, uint64_t tag_start, Runtime&,
    RenderContext&);

// The code's statements with template positions; parse errors come in template coordinates.
Result<TagProgram> parse_template_code_exprs(TemplateSource const&, TagText code, uint64_t tag_start, RenderContext&);

// A parse error, whose positions count within the code, moved into the template.
TanvoError map_tag_error(TemplateSource const&, TagText code, uint64_t tag_start, TanvoError error);

// The error placed on the whole tag, keeping a line and column it already has.
TanvoError tag_scoped_error(TemplateSource const&, uint64_t tag_start, uint64_t tag_end, TanvoError error);

}
