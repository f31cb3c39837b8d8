// The parser state and its grammar, shared by the parser_*.cpp files.
#pragma once

#include "stack_guard.h"

#include "ast.h"
#include "lexer.h"
#include "parser.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tanvo {

using ast::Argument;
using ast::Expr;
using ast::ExprBox;
using ast::ExprSpan;
using ast::IfBranch;
using ast::MethodAccess;
using ast::Param;
using ast::Program;

// Beyond this many nested expressions the parse fails instead of risking the machine stack.
// Operator and postfix chains are read in loops and do not count.
constexpr uint32_t MAX_NESTING = 1024;

// The lowest address that the parser lets this thread's stack reach: a margin above the end
// of the stack, or null when the stack's extent is unknown.

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);
std::string ascii_lowered(std::string_view text);
// "expected `text`"
std::string fmt_expected(std::string_view text);
// The operator symbols that may name a method.
bool is_method_operator(std::string_view text);
// Equal for two names exactly when legacy_name_matches holds between them.
std::string legacy_name_key(std::string_view name);
// `iterate(c, local(x)) => { … }` names its loop variable as the closed legacy form does, and
// runs as that form.
void rewrite_iterate_with_loop_variable(Expr& left);

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    // Statements up to the end of input, or, given the index of an opening `{`, up to and
    // including the matching `}`.
    Result<Program> parse_until_with_unclosed_token(std::optional<size_t> opening_brace);

    // ==== Cursor ====
    Token const& current() const { return m_tokens[m_pos]; }
    Token const& token(size_t index) const { return m_tokens[index]; }
    // The token `ahead` places after the current one; the end-of-input token past the end.
    Token const& peek(size_t ahead = 1) const
    {
        return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)];
    }
    Token const& previous() const { return m_tokens[m_pos == 0 ? 0 : m_pos - 1]; }
    size_t position() const { return m_pos; }
    bool at_end() const { return current().kind == TokenKind::Eof; }
    void advance()
    {
        if (!at_end())
            ++m_pos;
    }
    bool at_symbol(std::string_view symbol) const { return current().is_symbol(symbol); }
    bool at_word(std::string_view word) const;
    bool at_ident() const { return current().kind == TokenKind::Ident; }
    // The current token lies on a later line than the one before it.
    bool on_later_line() const { return m_pos > 0 && current().line > previous().line; }

    void skip_statement_separators();
    bool control_value_boundary(uint64_t line, std::initializer_list<std::string_view> symbols) const;
    Result<void> expect_ident(std::string_view word);
    Result<std::string> expect_any_ident();
    Result<void> expect_symbol(std::string_view symbol);
    Result<void> expect_closing_symbol(size_t opening);
    enum class ListState { Open, Closed };
    Result<ListState> expect_separator_or_closing(size_t opening);
    bool matches_symbol(std::string_view symbol);
    bool matches_ident(std::string_view word);
    bool peek_symbol(std::string_view symbol) const { return at_symbol(symbol); }
    bool peek_next_symbol() const { return m_pos + 1 < m_tokens.size() && peek().is_symbol("->"); }
    std::optional<MethodAccess> peek_access_ident() const;
    TanvoError error(std::string message) const { return error_at(m_pos, std::move(message)); }
    TanvoError error_at(size_t index, std::string message) const;
    TanvoError missing_closing_error(std::string_view closing, size_t opening) const;
    // From the first token through the last one consumed.
    ExprSpan span_from(size_t first) const;
    ExprSpan span_of(size_t index) const { return m_tokens[index].span(); }

    // ==== Legacy names and closing tags ====
    bool at_closing_tag(std::span<std::string_view const> names) const;
    bool at_closing_tag(std::string_view name) const { return at_closing_tag(std::span(&name, 1)); }
    Result<void> expect_legacy_close(std::string_view name, size_t opening);
    Result<void> expect_legacy_close_any(std::span<std::string_view const> names, size_t opening);
    bool at_binary_stop_tag() const;

    // ==== Operators ====
    Result<Expr> parse_expression();
    Result<Expr> parse_assignment();
    Result<Expr> parse_association();
    Result<Expr> parse_association_arrow(Expr left);
    Result<Expr> parse_binary(int min_level);
    Result<Expr> parse_unary();
    Result<Expr> parse_postfix();
    Result<Expr> parse_postfix_tail(size_t first, Expr expr);

    // ==== Primary expressions ====
    struct MethodName {
        std::string name;
        ExprSpan span;
        bool quoted = false;
    };
    Result<Expr> parse_primary();
    Result<Expr> parse_call_from_current_ident(std::string name);
    Result<Expr> parse_self_target();
    Result<Expr> parse_inherited_target();
    Result<Expr> parse_inherited_keyword();
    Result<Expr> parse_tag_literal();
    Result<MethodName> parse_member_method_name_span();
    Result<std::string> parse_definition_method_name();

    // ==== Call arguments ====
    Result<std::vector<Argument>> parse_args();
    Result<std::vector<Argument>> parse_legacy_colon_args();
    Result<std::string> expect_literal_arg_key();
    bool is_legacy_colon_arg_boundary() const;
    enum class ArgList { Modern, Colon };
    Result<void> parse_one_argument(std::vector<Argument>& args, ArgList list);

    // ==== Blocks and captures ====
    Result<Expr> parse_capture();
    Result<Expr> parse_block();
    Result<Expr> parse_body_expr();

    // ==== Definitions and declarations ====
    struct Signature {
        std::string name;
        std::vector<Param> params;
        std::optional<std::string> return_type;
    };
    Result<Expr> parse_define();
    Result<Expr> parse_method_rest(std::unique_ptr<ast::MethodDef> method);
    Result<std::vector<Param>> parse_params();
    Result<Signature> parse_unbound_signature();
    enum class DeclScope { Local, Thread };
    Result<Expr> parse_decl(DeclScope scope);
    struct DeclName {
        std::string name;
        ExprBox name_expr;
    };
    Result<DeclName> parse_decl_name();

    // ==== Conditionals ====
    struct IfBody {
        Expr body;
        std::vector<IfBranch> further;
        std::optional<Expr> else_body;
    };
    struct InlineBranch {
        Program statements;
        bool ended_by_else = false;
    };
    Result<Expr> parse_if();
    Result<IfBody> parse_if_body_expr();
    Result<InlineBranch> parse_until_inline_else_or_close(size_t opening);
    Result<Expr> parse_legacy_if_block(Expr condition, size_t opening);
    Result<Program> parse_until_legacy_if_close(size_t opening);

    // ==== Type and trait bodies ====
    Result<std::vector<Expr>> parse_type_body(std::string const& type_name);
    Result<std::vector<Expr>> parse_trait_body(std::string const& trait_name);
    Result<Expr> parse_type_body_method_with_access(std::string const& type_name, MethodAccess access);

    // ==== Legacy bracket forms ====
    using Names = std::span<std::string_view const>;
    // The word at the cursor as a legacy form, or as an ordinary call when it opens none.
    Result<Expr> parse_legacy_form_or_call(std::string const& lowered);
    bool matches_legacy_block_opener_after_call();
    bool closing_tag_ahead(Names names);
    bool closing_brace_ahead();
    Result<Program> parse_until_legacy_close_any(Names names, size_t opening);
    Result<Expr> parse_legacy_loop_or_call(std::string name);
    Result<Expr> parse_legacy_iterate_or_call(std::string name);
    Result<Expr> parse_legacy_handler_or_call(std::string name);
    Result<Expr> parse_legacy_protect_or_call(std::string name);
    Result<Expr> parse_legacy_define_type_or_call(std::string name);
    Result<Expr> parse_legacy_capture_if_close_or_call(std::string name, Names closing);
    Result<Expr> parse_legacy_capture_passthrough_or_call(std::string name, Names closing);
    Result<Expr> parse_legacy_define_tag(std::optional<std::string> receiver);
    // Tokens read by closing-tag look-aheads in this parse; for tests.
    uint64_t lookahead_token_visits() const { return m_lookahead_visits; }

    // ==== Queries ====
    Result<Expr> parse_query();
    Result<ast::QuerySource> parse_query_source_binding();

private:
    friend class NestingGuard;
    Result<Expr> parse_number();
    Result<Expr> parse_keyword(std::string const& lowered);
    Result<Expr> parse_symbol_primary();
    Result<Expr> parse_parenthesised();
    Result<Expr> parse_static_array();
    Result<Expr> parse_return_like(ast::ExprKind kind);
    int binary_level() const;
    bool begins_juxtaposed_operand() const;
    Result<Expr> parse_juxtaposition(Expr left);
    Result<Expr> parse_method_reference();
    Result<Expr> parse_member_call(Expr target);
    Result<Expr> parse_parenthesised_member_call(Expr target);
    Result<std::vector<Argument>> parse_member_args();
    Result<Program> parse_auto_collect_body(size_t opening);
    Result<Param> parse_rest_param(std::vector<Param> const& params);
    Result<Param> parse_named_param(std::vector<Param> const& params);
    Result<ast::Binding> parse_binding();
    Result<std::vector<ast::QueryOrder>> parse_order_keys();
    Result<std::vector<Expr>> parse_member_body(std::string const& owner, Names closing_tags,
        Result<void> (Parser::*member)(std::string const& owner, std::vector<Expr>& body));
    Result<void> parse_type_member(std::string const& type_name, std::vector<Expr>& body);
    Result<void> parse_trait_member(std::string const& trait_name, std::vector<Expr>& body);
    Result<void> parse_type_data_clause(std::string const& type_name, std::vector<Expr>& body);
    Result<void> parse_type_trait_clause(std::string const& type_name, std::vector<Expr>& body);
    Result<void> parse_type_method_clause(std::string const& type_name, std::vector<Expr>& body);
    Result<void> parse_trait_require_clause(std::string const& trait_name, std::vector<Expr>& body);
    Result<void> parse_trait_provide_clause(std::string const& trait_name, std::vector<Expr>& body);
    Result<Expr> parse_legacy_closed_capture(Expr call, Names closing, size_t opening);

    // Where the closing tags and braces of the token list stand, so that a look-ahead from
    // any opener costs a lookup instead of a scan to the end (a long legacy file would
    // otherwise parse in quadratic time). Built on the first look-ahead of a parse.
    struct ClosingTagIndex {
        std::unordered_map<std::string, size_t> last_tag;  // name key → index of its last `/`
        std::optional<size_t> last_brace;                   // index of the last `}`
    };
    ClosingTagIndex const& closing_tag_index();

    std::vector<Token> m_tokens;
    size_t m_pos = 0;
    std::optional<std::string> m_pending_doc_comment;
    uint32_t m_inline_branch_depth = 0;
    uint32_t m_paren_depth = 0;
    uint32_t m_nesting = 0;
    std::optional<ClosingTagIndex> m_closing_tags;
    uint64_t m_lookahead_visits = 0;
};

// Counts one level of nesting for as long as it lives.
class NestingGuard {
public:
    explicit NestingGuard(Parser& parser) : m_parser(parser) { ++m_parser.m_nesting; }
    ~NestingGuard() { --m_parser.m_nesting; }
    NestingGuard(NestingGuard const&) = delete;
    NestingGuard& operator=(NestingGuard const&) = delete;
    bool too_deep() const { return m_parser.m_nesting > MAX_NESTING || stack_nearly_exhausted(); }

private:
    Parser& m_parser;
};

// Looks through Spanned wrappers.
template<typename Form>
Form const* unwrapped_as(Expr const& expr)
{
    return expr.unwrapped().get_if<Form>();
}

}
