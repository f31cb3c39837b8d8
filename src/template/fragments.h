// Pieces of code cut from square tags around a block's braces or semicolons.
#pragma once

#include "template/scanner.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo::templates {

// Trimmed and never empty. The code is a view into the template text it was cut from.
struct TemplateCodeFragment {
    std::string_view code;
    uint64_t offset = 0;     // of the code's first byte in the template
    uint64_t tag_start = 0;  // stands as the tag's position in errors

    TagText text() const { return { code, offset }; }
};

// None for blank text.
std::optional<TemplateCodeFragment> template_code_fragment(std::string_view text, uint64_t text_offset,
    uint64_t tag_start);

// Braces the fragment's code opens and does not close; 0 without a fragment or for code that
// does not lex.
uint64_t template_code_unclosed_brace_count(std::optional<TemplateCodeFragment> const&);

}
