// The square-tag block forms: blocks that a square tag opens and a later tag closes.
#pragma once

#include "error.h"
#include "template/includes.h"
#include "template/model.h"
#include "template/plan.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tanvo::templates {

// Where the render loop goes on once a block form has taken a square tag.
struct FormOutcome {
    uint64_t resume = 0;
    bool range_finished = false;
};

// Offers a square tag to the block forms in their fixed order; none when no form takes it and
// the tag runs as a code tag.
Result<std::optional<FormOutcome>> render_square_forms(TemplateSource const&, TemplateTag const&,
    uint64_t range_end, Runtime&, RenderContext&, std::string& out);

// A code tag written `iterate(collection, var(name)); body /iterate`; false when the code is
// not one.
Result<bool> render_one_tag_iterate(TemplateSource const&, TemplateTag const&, TagText code, Runtime&,
    RenderContext&, std::string& out);

// The body of a script block between its tags, as the query evaluation renders it once per row.
struct TemplateScriptBody {
    TemplateSource const& source;
    TemplateScriptBlock const& block;
    RenderContext& context;
};
Result<std::string> render_template_script_block_body(TemplateScriptBody const&, Runtime&);

// Renders the body once per row of the query, each time in a new scope holding the row's
// bindings; no loop frame, no flags.
Result<std::string> render_template_query_do(Runtime&, ast::QueryExpr const&, TemplateScriptBody const&);

// ==== Shared by the conditional and loop forms ====

Result<void> render_template_code_fragment(TemplateSource const&, std::optional<TemplateCodeFragment> const&,
    Runtime&, RenderContext&, std::string& out);

// A branch or block body with its leading and trailing code.
Result<void> render_wrapped_body(TemplateSource const&, WrappedBody const&, Runtime&, RenderContext&,
    std::string& out);

Result<void> render_legacy_loop(TemplateSource const&, TemplateTag const&, SquareTagForm const&, Runtime&,
    RenderContext&, std::string& out);
Result<void> render_legacy_iterate(TemplateSource const&, TemplateTag const&, SquareTagForm const&, Runtime&,
    RenderContext&, std::string& out);
Result<void> render_script_while(TemplateSource const&, SquareTagForm const&, Runtime&, RenderContext&,
    std::string& out);
Result<void> render_query_block(TemplateSource const&, SquareTagForm const&, Runtime&, RenderContext&,
    std::string& out);

}
