// The blocks that span square tags, as the block forms find them. Everything here is a pure
// function of the template text, so one render works it out once per opening tag and range
// and every later iteration reuses it.
#pragma once

#include "error.h"
#include "template/fragments.h"
#include "template/includes.h"
#include "template/plan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tanvo::ast {
struct QueryExpr;
}

namespace tanvo::templates {

// The markup between two tags with the code run before and after it. When the leading code
// opens braces that its tag does not close, the body renders as the template "[leading]",
// body, "[trailing]", assembled once, so that the leading code may open a nested block.
struct WrappedBody {
    std::optional<TemplateCodeFragment> leading;
    std::optional<TemplateCodeFragment> trailing;
    uint64_t body_start = 0;
    uint64_t body_end = 0;
    SharedTemplate assembled;
};

// One branch of a conditional; a bare else has no condition.
struct IfSegment {
    std::optional<TagText> condition;
    WrappedBody body;
};

struct IfChain {
    std::vector<IfSegment> segments;
    uint64_t end = 0;                             // past the last tag of the chain
    std::optional<TemplateCodeFragment> after;    // code after a script chain's final brace
};

// An opening `if (c) {` or `while (c) {` left open by its tag, or the legacy `if(c);` in code.
struct TemplateScriptIfOpen {
    TagText condition;
    std::optional<TemplateCodeFragment> prefix;
    std::optional<TemplateCodeFragment> suffix;
};
using TemplateScriptWhileOpen = TemplateScriptIfOpen;

// A script block whose braces span tags.
struct TemplateScriptBlock {
    WrappedBody body;
    std::optional<TemplateCodeFragment> after;
    uint64_t end = 0;
};

enum class SquareFormKind : uint8_t {
    Code,
    NoSquareBrackets,
    LegacyComment,
    LegacyIf,
    LegacyLoop,
    LegacyIterate,
    LegacyIfInCode,
    ScriptIf,
    Query,
    ScriptWhile,
};

// What the block forms make of one square tag within one range. A collection error (an
// unclosed or mismatched tag) is kept, not raised, because the form first runs the code that
// precedes it: a loop's count, a chain's prefix.
struct SquareTagForm {
    SquareFormKind kind = SquareFormKind::Code;
    std::optional<TanvoError> collect_error;

    std::optional<TemplateCodeFragment> prefix;
    TagText condition;                         // an if or while condition, a loop count
    std::vector<TagText> arguments;            // of an iterate
    std::optional<std::string_view> variable;  // of an iterate
    uint64_t body_start = 0;                   // of a legacy loop or iterate
    uint64_t body_end = 0;
    uint64_t end = 0;                          // where the render resumes
    IfChain chain;
    TemplateScriptBlock block;                 // of a while or query
    TagProgram query_program;                  // owns query
    ast::QueryExpr const* query = nullptr;
};

using SharedSquareTagForm = std::shared_ptr<SquareTagForm const>;

}
