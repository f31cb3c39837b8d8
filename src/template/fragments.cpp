// Code fragments of block tags.
#include "template/fragments.h"

#include "template/tokens.h"

namespace tanvo::templates {

std::optional<TemplateCodeFragment> template_code_fragment(std::string_view text, uint64_t text_offset,
    uint64_t tag_start)
{
    // Trimming works on text and offset together, so the fragment's offset still names the first
    // byte of the code that is kept.
    TagText trimmed = trim_tag_text({ text, text_offset });
    if (trimmed.text.empty())
        return std::nullopt;
    return TemplateCodeFragment { trimmed.text, trimmed.offset, tag_start };
}

uint64_t template_code_unclosed_brace_count(std::optional<TemplateCodeFragment> const& fragment)
{
    if (!fragment)
        return 0;
    auto lexed = tokens::lex_code(fragment->code);
    if (lexed.is_error())
        return 0;
    // A closing brace at depth 0 is ignored rather than wrapping the unsigned count: `} else {`
    // goes 0, 0, 1 and gives 1, while `{ }` gives 0.
    uint64_t depth = 0;
    for (Token const& token : lexed.value()) {
        if (token.is_symbol("{"))
            ++depth;
        else if (token.is_symbol("}"))
            depth -= depth > 0;
    }
    return depth;
}

}
