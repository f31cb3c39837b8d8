// Script openings in square tags and the collectors of the chains and blocks they open.
#include "template/script.h"

#include "ast.h"
#include "template/code_eval.h"
#include "template/legacy.h"
#include "template/tokens.h"
#include "value.h"

#include <fmt/format.h>

namespace tanvo::templates::script {

namespace {

TanvoError tag_error(TemplateSource const& source, TemplateTag const& tag, std::string message)
{
    return legacy::positioned(source, std::move(message), tag.start, tag.end);
}

// A keyword may open a statement: first, after `;`, or on a later line than the token before.
bool at_statement_start(std::span<Token const> tokens, size_t k)
{
    // The k == 0 test must come first, as the others read the token before. In `a; if (c) {` the
    // `if` qualifies; in `a if (c) {` on one line it doesn't.
    return k == 0 || tokens[k - 1].is_symbol(";") || tokens[k].line > tokens[k - 1].line;
}

// True when a `}` closes the brace that the walk starts inside, before the tokens run out.
bool closes_brace(std::span<Token const> tokens, size_t from)
{
    uint64_t depth = 1;
    for (size_t i = from; i < tokens.size(); ++i) {
        if (tokens[i].is_symbol("{")) {
            ++depth;
        } else if (tokens[i].is_symbol("}")) {
            if (depth < 2)
                return true;
            --depth;
        }
    }
    return false;
}

// Finds the last top-level keyword in the tag whose `(condition) {` stays open, and splits the
// content around it. In `if (a) { b }; if (c) {` the first `if` closes its own brace and is passed
// over, so the second is the opening and the text before it becomes the prefix. Code that doesn't
// lex counts as no opening, not as an error.
std::optional<TemplateScriptIfOpen> split_keyword_open(TagText content, uint64_t tag_start, std::string_view word)
{
    auto lexed = tokens::lex_code(content.text);
    if (lexed.is_error())
        return std::nullopt;
    std::vector<Token> const& list = lexed.value();
    std::optional<std::pair<size_t, IfOpenParts>> last;
    tokens::Depths depths;
    for (size_t k = 0; k < list.size(); ++k) {
        if (depths.top_level() && tokens::is_word(list[k], word) && at_statement_start(list, k)) {
            if (auto parts = template_script_if_open_parts(list, k))
                last = { k, *parts };
        }
        // Stepped after the test, so each keyword is judged by the nesting in front of it.
        depths.step(list[k]);
    }
    if (!last)
        return std::nullopt;
    auto [keyword, parts] = *last;
    // Token positions count from the start of the content; adding content.offset turns them into
    // template offsets, which error positions need.
    TagText condition = trim_tag_text({ content.text.substr(parts.condition_start,
                                            parts.condition_end - parts.condition_start),
        content.offset + parts.condition_start });
    if (condition.text.empty())
        return std::nullopt;
    return TemplateScriptIfOpen {
        condition,
        template_code_fragment(content.text.substr(0, list[keyword].start), content.offset, tag_start),
        template_code_fragment(content.text.substr(parts.body_start), content.offset + parts.body_start, tag_start),
    };
}

// Assembles "[leading]" body "[trailing]" when the leading code leaves braces open.
void assemble(TemplateSource const& source, WrappedBody& body)
{
    // Such a body can't stand alone, because a block begun in the leading code ends only in the
    // trailing code. The count must be 0 when there is no leading fragment, since the code below
    // dereferences it.
    if (template_code_unclosed_brace_count(body.leading) == 0)
        return;
    std::string text;
    text.reserve(body.body_end - body.body_start + body.leading->code.size() + 4);
    // Each fragment is put back into a square tag of its own: leading `while (x) {`, body `text`
    // and trailing `}` become `[while (x) {]text[}]`. Offsets in this new text are not those of
    // the original source.
    text += '[';
    text += body.leading->code;
    text += ']';
    text += std::string_view(source.text).substr(body.body_start, body.body_end - body.body_start);
    if (body.trailing) {
        text += '[';
        text += body.trailing->code;
        text += ']';
    }
    body.assembled = make_template_source(std::move(text));
}

void close_segment(TemplateSource const& source, IfChain& chain, IfSegment& current, uint64_t body_end)
{
    // body_end has to be set before assemble, which copies the text up to it. Afterwards current
    // has been moved from, so a caller that goes on must assign a new segment first.
    current.body.body_end = body_end;
    assemble(source, current.body);
    chain.segments.push_back(std::move(current));
}

// A legacy else tag ends the current branch and opens the next, without fragments.
Result<IfSegment> legacy_else_segment(TemplateSource const& source, TagText content, TemplateTag const& tag)
{
    auto condition = TRY(legacy::else_condition_with_start(content.text, content.offset));
    // No condition at all is a plain else; a condition that is present but blank is an error.
    if (condition && condition->text.empty())
        return legacy::empty_legacy_condition_error(source, "else", condition->offset);
    IfSegment next;
    next.condition = condition;
    next.body.body_start = tag.end;
    return next;
}

// Legacy blocks open inside a script chain, so that an else of a nested legacy if stays there.
class LegacyNesting {
public:
    // True when the tag opened or closed a legacy block.
    void step(std::string_view content)
    {
        if (auto opening = legacy::legacy_block_opening_name(content)) {
            m_open.push_back(*opening);
            return;
        }
        auto closing = legacy::legacy_close_name(content);
        // A closing name that doesn't match the innermost open block is ignored here, whereas
        // collect_if_segments_from_opening reports it.
        if (closing && !m_open.empty() && *closing == m_open.back())
            m_open.pop_back();
    }
    bool inside() const { return !m_open.empty(); }
    // Tested after the push, so exactly MAX_BLOCK_NESTING open blocks are still allowed.
    bool too_deep() const { return m_open.size() > legacy::MAX_BLOCK_NESTING; }

private:
    std::vector<std::string_view> m_open;
};

struct BraceClose {
    size_t index = 0;  // of the closing `}`
};

// Walks a tag's tokens from depth; the `}` that closes the current branch, if the tag has one.
std::optional<BraceClose> find_branch_close(std::span<Token const> list, uint64_t& depth)
{
    // The depth is the caller's and carries over from tag to tag. Starting at 1, a tag `while (x)
    // {` leaves 2, a later `}` brings it back to 1, and the next `}` is the one returned. That
    // last brace is not subtracted, so depth doesn't drop below 1 here.
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].is_symbol("{")) {
            ++depth;
        } else if (list[i].is_symbol("}")) {
            if (depth < 2)
                return BraceClose { i };
            --depth;
        }
    }
    return std::nullopt;
}

struct ElseOpening {
    std::optional<TagText> condition;
    size_t brace = 0;  // index of the `{` that opens the branch
};

// `else if (c) {`, `else (c) {` or `else {` from the token after `else`.
Result<ElseOpening> parse_script_else(TemplateSource const& source, TemplateTag const& tag, TagText content,
    std::span<Token const> list, size_t k)
{
    ElseOpening opening;
    // Takes the text strictly between two bracket tokens, trimmed and with its template offset.
    auto condition_between = [&](size_t open, size_t close) {
        uint64_t begin = list[open].end;
        return trim_tag_text({ content.text.substr(begin, list[close].start - begin), content.offset + begin });
    };
    if (k < list.size() && tokens::is_word(list[k], "if")) {
        if (k + 1 >= list.size() || !list[k + 1].is_symbol("("))
            return tag_error(source, tag, "expected `else if` condition");
        auto close = tokens::matching_symbol_index(list, k + 1, "(", ")");
        if (!close)
            return tag_error(source, tag, "expected `)` for `else if` condition");
        opening.condition = condition_between(k + 1, *close);
        k = *close + 1;
    } else if (k < list.size() && list[k].is_symbol("(")) {
        auto close = tokens::matching_symbol_index(list, k, "(", ")");
        if (!close)
            return tag_error(source, tag, "expected `)` for `else` condition");
        opening.condition = condition_between(k, *close);
        k = *close + 1;
    }
    // An arrow before the brace is optional, as it is in the `if` and `with` openings.
    if (k < list.size() && list[k].is_symbol("=>"))
        ++k;
    if (k >= list.size() || !list[k].is_symbol("{"))
        return tag_error(source, tag, "expected `{` after template else");
    // The collector looks for the end of a branch in the tags that follow, so `} else { x }`
    // within one tag is rejected.
    if (closes_brace(list, k + 1))
        return tag_error(source, tag, "template else branch must close in a later tag");
    opening.brace = k;
    return opening;
}

TanvoError unclosed_brace_error(TemplateSource const& source, TemplateTag const& opening)
{
    return tag_error(source, opening, "expected `}`");
}

}

std::optional<IfOpenParts> template_script_if_open_parts(std::span<Token const> list, size_t k)
{
    // The token at k itself is not checked: the caller has matched the keyword, which is why
    // `while` can use this too.
    if (k + 1 >= list.size() || !list[k + 1].is_symbol("("))
        return std::nullopt;
    auto close = tokens::matching_symbol_index(list, k + 1, "(", ")");
    if (!close)
        return std::nullopt;
    size_t next = *close + 1;
    if (next < list.size() && list[next].is_symbol("=>"))
        ++next;
    // A statement whose brace closes in the same tag, like `if (c) { a }`, is complete code and
    // not an opening.
    if (next >= list.size() || !list[next].is_symbol("{") || closes_brace(list, next + 1))
        return std::nullopt;
    // For `if (c) {` this gives condition_start 4, condition_end 5 and body_start 8.
    return IfOpenParts { list[k + 1].end, list[*close].start, list[next].end };
}

std::optional<TemplateScriptIfOpen> split_template_script_if_open(TagText content, uint64_t tag_start)
{
    return split_keyword_open(content, tag_start, "if");
}

std::optional<TemplateScriptWhileOpen> split_template_script_while_open(TagText content, uint64_t tag_start)
{
    return split_keyword_open(content, tag_start, "while");
}

Result<std::optional<TemplateScriptQueryOpen>> split_template_script_query_do_open(TemplateSource const& source,
    TagText content, uint64_t tag_start, RenderContext& context)
{
    auto lexed = tokens::lex_code(content.text);
    if (lexed.is_error())
        return std::optional<TemplateScriptQueryOpen>();
    std::vector<Token> const& list = lexed.value();
    std::optional<std::pair<size_t, size_t>> last;  // `with` and the `{` after its `do`
    tokens::Depths depths;
    for (size_t k = 0; k < list.size(); ++k) {
        if (depths.top_level() && tokens::is_word(list[k], "with") && at_statement_start(list, k)
            && k + 1 < list.size()) {
            // The query gets a nesting count of its own, starting after `with`, so that a `do`
            // inside its brackets isn't taken for the one that opens the block.
            tokens::Depths inner;
            size_t i = k + 1;
            for (; i < list.size(); ++i) {
                if (inner.top_level() && tokens::is_word(list[i], "do"))
                    break;
                inner.step(list[i]);
            }
            size_t brace = i + 1;
            if (brace < list.size() && list[brace].is_symbol("=>"))
                ++brace;
            // If no `do` was found, i equals the list size and brace lies beyond it, so both are
            // checked before the token is read.
            if (i < list.size() && brace < list.size() && list[brace].is_symbol("{") && !closes_brace(list, brace + 1))
                last = { k, brace };
        }
        depths.step(list[k]);
    }
    if (!last)
        return std::optional<TemplateScriptQueryOpen>();
    auto [with, brace] = *last;
    // The code from `with` through the `{` is closed with an added `}`, so the query parses as a
    // complete expression with an empty block: `with q do {` becomes `with q do {}`. The real body
    // is collected later from the template.
    std::string code(content.text.substr(list[with].start, list[brace].end - list[with].start));
    code += '}';
    TagProgram program = TRY(parse_template_code_exprs(source, { code, content.offset + list[with].start },
        tag_start, context));
    // Anything but one single query expression means this was no query opening, and the tag is
    // reported as such without an error.
    if (program->size() != 1 || !program->front().unwrapped().is<ast::Query>())
        return std::optional<TemplateScriptQueryOpen>();
    TemplateScriptQueryOpen open;
    // Points into the nodes that the program owns and is taken before the program is moved, so the
    // two must stay together in the result.
    open.query = program->front().unwrapped().as<ast::Query>().query.get();
    open.program = std::move(program);
    open.prefix = template_code_fragment(content.text.substr(0, list[with].start), content.offset, tag_start);
    open.suffix = template_code_fragment(content.text.substr(list[brace].end), content.offset + list[brace].end,
        tag_start);
    return std::optional<TemplateScriptQueryOpen>(std::move(open));
}

IfSegment first_if_segment(TagText condition, TemplateTag const& opening, std::optional<TemplateCodeFragment> leading)
{
    IfSegment segment;
    segment.condition = condition;
    segment.body.leading = std::move(leading);
    // The body starts just past the opening tag; its end stays unset until close_segment.
    segment.body.body_start = opening.end;
    return segment;
}

Result<IfChain> collect_if_segments_from_opening(TemplateSource const& source, TagText condition,
    TemplateTag const& opening, std::optional<TemplateCodeFragment> leading, uint64_t range_end)
{
    if (condition.text.empty())
        return legacy::empty_legacy_condition_error(source, "if", condition.offset);
    IfChain chain;
    IfSegment current = first_if_segment(condition, opening, std::move(leading));
    // Legacy blocks nested in the current branch, innermost last. While one is open, else tags and
    // closers belong to it and not to this chain.
    std::vector<legacy::OpenBlock> open;
    uint64_t from = opening.end;
    while (auto tag = next_square_tag(source.text, from, range_end)) {
        from = tag->end;
        TagText content = trimmed_tag_content(source.text, *tag);
        if (auto name = legacy::legacy_block_opening_name(content.text)) {
            // Tested before the push, hence `>=`: a block that would exceed the limit is refused.
            if (open.size() >= legacy::MAX_BLOCK_NESTING)
                return legacy::nested_too_deeply_error(source, *tag);
            open.push_back({ *name, tag->start, tag->end });
            continue;
        }
        if (auto closing = legacy::legacy_close_name(content.text)) {
            if (!open.empty()) {
                if (*closing != open.back().name)
                    return legacy::mismatched_legacy_close_error(source, *tag, open.back().name, *closing);
                open.pop_back();
                continue;
            }
            // With nothing nested open, only the closer of the chain's own `if` may come here.
            if (*closing != "if")
                return legacy::mismatched_legacy_close_error(source, *tag, "if", *closing);
            close_segment(source, chain, current, tag->start);
            chain.end = tag->end;
            return chain;
        }
        // An else inside a nested block stays part of the branch text. Otherwise the branch ends
        // where the else tag starts, and the next one begins behind that tag.
        if (open.empty() && legacy::is_legacy_else(content.text)) {
            close_segment(source, chain, current, tag->start);
            current = TRY(legacy_else_segment(source, content, *tag));
        }
    }
    // The innermost open block is blamed first; the chain's own opening is named only when
    // everything nested was closed.
    if (!open.empty())
        return legacy::unclosed_legacy_block_error(source, open.back());
    return legacy::unclosed_legacy_block_error(source, { "if", opening.start, opening.end });
}

Result<IfChain> collect_template_script_if_segments(TemplateSource const& source, TagText condition,
    TemplateTag const& opening, std::optional<TemplateCodeFragment> leading, uint64_t range_end)
{
    if (condition.text.empty())
        return legacy::empty_legacy_condition_error(source, "if", condition.offset);
    IfChain chain;
    IfSegment current = first_if_segment(condition, opening, std::move(leading));
    // One for the `{` of the opening itself, plus those its leading code left open: after `if (a)
    // { while (x) {` the depth is 2, so the first `}` ends the loop and the second ends the
    // branch.
    uint64_t depth = template_code_unclosed_brace_count(current.body.leading) + 1;
    LegacyNesting nesting;
    uint64_t from = opening.end;
    while (auto tag = next_square_tag(source.text, from, range_end)) {
        from = tag->end;
        TagText content = trimmed_tag_content(source.text, *tag);
        // A legacy else may also divide a brace chain, as in `[if (c) {]a[else]b[}]`, but only
        // directly in the branch. Depth stays 1, because the chain's closing `}` is still to come.
        if (depth == 1 && !nesting.inside() && legacy::is_legacy_else(content.text)) {
            close_segment(source, chain, current, tag->start);
            current = TRY(legacy_else_segment(source, content, *tag));
            continue;
        }
        nesting.step(content.text);
        auto lexed = tokens::lex_code(content.text);
        if (lexed.is_error())
            return map_tag_error(source, content, tag->start, lexed.release_error());
        std::vector<Token> const& list = lexed.value();
        auto close = find_branch_close(list, depth);
        // Checked before a found `}` is acted on, so going over either limit is an error even in a
        // tag that closes the branch.
        if (nesting.too_deep() || depth > legacy::MAX_BLOCK_NESTING)
            return legacy::nested_too_deeply_error(source, *tag);
        if (!close)
            continue;
        // Code in front of the closing `}` still belongs to the branch that ends here, so it
        // becomes its trailing fragment.
        current.body.trailing = template_code_fragment(content.text.substr(0, list[close->index].start),
            content.offset, tag->start);
        size_t k = close->index + 1;
        // Semicolons between the brace and `else` are skipped, so `}; else {` continues the chain.
        while (k < list.size() && list[k].is_symbol(";"))
            ++k;
        if (k < list.size() && tokens::is_word(list[k], "else")) {
            ElseOpening next = TRY(parse_script_else(source, *tag, content, list, k + 1));
            close_segment(source, chain, current, tag->start);
            current = IfSegment {};
            current.condition = next.condition;
            uint64_t body_code = list[next.brace].end;
            // Code behind the new `{` leads the next branch, and the depth is counted afresh from
            // it: `} else { while (x) {` starts the branch at 2.
            current.body.leading = template_code_fragment(content.text.substr(body_code), content.offset + body_code,
                tag->start);
            current.body.body_start = tag->end;
            depth = template_code_unclosed_brace_count(current.body.leading) + 1;
            continue;
        }
        uint64_t after = list[close->index].end;
        // Set only if a token other than `;` follows. The fragment starts right behind the `}`, so
        // it includes semicolons that were skipped.
        if (k < list.size())
            chain.after = template_code_fragment(content.text.substr(after), content.offset + after, tag->start);
        close_segment(source, chain, current, tag->start);
        chain.end = tag->end;
        return chain;
    }
    return unclosed_brace_error(source, opening);
}

Result<TemplateScriptBlock> collect_template_script_block(TemplateSource const& source, TemplateTag const& opening,
    std::optional<TemplateCodeFragment> leading, uint64_t range_end)
{
    TemplateScriptBlock block;
    block.body.leading = std::move(leading);
    block.body.body_start = opening.end;
    // Counts as the if chain does, but a block has one body: else and legacy tags get no special
    // treatment, and whatever follows the closing `}` goes into after.
    uint64_t depth = template_code_unclosed_brace_count(block.body.leading) + 1;
    uint64_t from = opening.end;
    while (auto tag = next_square_tag(source.text, from, range_end)) {
        from = tag->end;
        TagText content = trimmed_tag_content(source.text, *tag);
        auto lexed = tokens::lex_code(content.text);
        if (lexed.is_error())
            return map_tag_error(source, content, tag->start, lexed.release_error());
        std::vector<Token> const& list = lexed.value();
        auto close = find_branch_close(list, depth);
        if (depth > legacy::MAX_BLOCK_NESTING)
            return legacy::nested_too_deeply_error(source, *tag);
        if (!close)
            continue;
        Token const& brace = list[close->index];
        block.body.trailing = template_code_fragment(content.text.substr(0, brace.start), content.offset, tag->start);
        block.after = template_code_fragment(content.text.substr(brace.end), content.offset + brace.end, tag->start);
        block.body.body_end = tag->start;
        block.end = tag->end;
        // Comes last because it reads the leading and trailing fragments and both body offsets.
        assemble(source, block.body);
        return block;
    }
    return unclosed_brace_error(source, opening);
}

}
