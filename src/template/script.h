// Script blocks whose braces span square tags: `if (c) {`, `while (c) {` and `with ... do {`
// openings, and the collectors that find their branches and closing tags; also the legacy
// if chain, which shares the branch model.
#pragma once

#include "error.h"
#include "lexer.h"
#include "template/model.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tanvo::templates::script {

// Offsets within the lexed content of an opening `(condition) {` left open.
struct IfOpenParts {
    uint64_t condition_start = 0;
    uint64_t condition_end = 0;
    uint64_t body_start = 0;
};
std::optional<IfOpenParts> template_script_if_open_parts(std::span<Token const>, size_t keyword);

std::optional<TemplateScriptIfOpen> split_template_script_if_open(TagText content, uint64_t tag_start);
std::optional<TemplateScriptWhileOpen> split_template_script_while_open(TagText content, uint64_t tag_start);

struct TemplateScriptQueryOpen {
    TagProgram program;  // owns query
    ast::QueryExpr const* query = nullptr;
    std::optional<TemplateCodeFragment> prefix;
    std::optional<TemplateCodeFragment> suffix;
};
// An error only when the opening was found and its query does not parse.
Result<std::optional<TemplateScriptQueryOpen>> split_template_script_query_do_open(TemplateSource const&,
    TagText content, uint64_t tag_start, RenderContext&);

// The chain opened by `[if(c)]` or `if(c);` in code, up to its `[/if]`.
Result<IfChain> collect_if_segments_from_opening(TemplateSource const&, TagText condition,
    TemplateTag const& opening, std::optional<TemplateCodeFragment> leading, uint64_t range_end);

// The chain opened by `if (c) {`, through `} else if (c) {` and `} else {` to its last `}`.
Result<IfChain> collect_template_script_if_segments(TemplateSource const&, TagText condition,
    TemplateTag const& opening, std::optional<TemplateCodeFragment> leading, uint64_t range_end);

// The block from an opening left open to the tag whose `}` closes it.
Result<TemplateScriptBlock> collect_template_script_block(TemplateSource const&, TemplateTag const& opening,
    std::optional<TemplateCodeFragment> leading, uint64_t range_end);

}
