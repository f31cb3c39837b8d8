// The legacy square-tag syntax: call-like openings written `name(condition)` or `name: condition`,
// closing tags written `/name`, the legacy comment, argument lists and the matching of an
// opening tag to its closing tag.
#pragma once

#include "error.h"
#include "template/fragments.h"
#include "template/plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::templates::legacy {

// ASCII letters compared without case.
bool equals_word(std::string_view text, std::string_view word);

// Offsets within text of the condition between the parentheses, or after the colon.
struct ConditionBounds {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Bounds when text is name (ASCII case ignored) directly followed by a parenthesised
// condition with nothing or `;` after it, or by a colon.
std::optional<ConditionBounds> named_call_condition_bounds(std::string_view text, std::string_view name);

// The trimmed condition with its absolute offset; text begins at text_offset.
Result<TagText> condition_from_call_with_start(std::string_view text, uint64_t text_offset, std::string_view name);

// A bare `else` gives no condition; `else(c)` and `else: c` give c.
Result<std::optional<TagText>> else_condition_with_start(std::string_view text, uint64_t text_offset);

// Whether trimmed content is a legacy else tag: `else`, or an else call form.
bool is_legacy_else(std::string_view content);

// The name a closing tag `/name` closes: "if", "loop" and "iterate" in lower case, any other
// name as written. None for a text that is no closing tag or names nothing.
std::optional<std::string_view> legacy_close_name(std::string_view text);

bool is_legacy_comment_open(std::string_view text);

// "if", "loop" or "iterate" when the trimmed content opens one of them in call form.
std::optional<std::string_view> legacy_block_opening_name(std::string_view content);

// A legacy block opening met by a closing-tag search: its name and its opening tag.
struct OpenBlock {
    std::string_view name;
    uint64_t start = 0;
    uint64_t end = 0;
};

struct BlockEnd {
    uint64_t body_start = 0;  // end of the opening tag
    uint64_t body_end = 0;    // start of the closing tag
    uint64_t end = 0;         // end of the closing tag
};

// The end of the tag that closes a legacy comment.
Result<uint64_t> find_matching_legacy_comment_end(TemplateSource const&, uint64_t open_start, uint64_t open_end,
    uint64_t range_end);

// The closing tag of a legacy block, nested if, loop and iterate blocks skipped.
Result<BlockEnd> find_matching_block_end(TemplateSource const&, uint64_t open_start, uint64_t open_end,
    uint64_t range_end, std::string_view name);

// The trimmed, non-empty pieces of an argument list split at top-level commas.
std::vector<TagText> split_top_level_arguments(std::string_view text, uint64_t text_offset);

// The variable that `var(name)` or `local(name)` names, quotes around it removed.
std::optional<std::string_view> legacy_iterate_var_name(std::string_view text);

// An error placed at [start, end) of the template, with its line and column.
TanvoError positioned(TemplateSource const&, std::string message, uint64_t start, uint64_t end);
TanvoError empty_legacy_condition_error(TemplateSource const&, std::string_view name, uint64_t offset);
TanvoError mismatched_legacy_close_error(TemplateSource const&, TemplateTag const& close, std::string_view expected,
    std::string_view found);
TanvoError unclosed_legacy_block_error(TemplateSource const&, OpenBlock const&);

// How deep blocks may nest inside the one whose end is sought. Each opening scans on to its
// end, so without a bound a deep page would cost the square of its size before failing.
inline constexpr size_t MAX_BLOCK_NESTING = 1000;
TanvoError nested_too_deeply_error(TemplateSource const&, TemplateTag const& tag);

// A legacy opening `if(condition);` at the top level of a tag's code, with code around it.
struct ScriptIfOpen {
    TagText condition;
    std::optional<TemplateCodeFragment> prefix;  // the code before the keyword
    std::optional<TemplateCodeFragment> suffix;  // the code after the `;` or `{`
};

std::optional<ScriptIfOpen> split_legacy_script_if_open(TagText content, uint64_t tag_start);

// A code tag written `iterate(arguments); body /iterate`.
struct OneTagIterate {
    TagText arguments;
    TagText body;
};
std::optional<OneTagIterate> split_legacy_script_iterate_block(TagText code);

}
