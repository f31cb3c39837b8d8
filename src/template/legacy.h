// The legacy square-tag syntax: call-like openings written `name(condition)` or `name: condition`.
#pragma once

#include "error.h"
#include "template/scanner.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo::templates::legacy {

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

}
