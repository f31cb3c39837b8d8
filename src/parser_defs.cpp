// Blocks and captures, method definitions with their parameters, and variable declarations.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

// ==== Blocks and captures ====

Result<Expr> Parser::parse_capture()
{
    size_t opening = m_pos;
    TRY(expect_symbol("{"));
    // The caret right after the brace selects the auto-collecting form, which has its own closing
    // pair. Without it the shared statement loop reads up to the plain `}`.
    if (matches_symbol("^"))
        return Capture { true, TRY(parse_auto_collect_body(opening)) };
    return Capture { false, TRY(parse_until_with_unclosed_token(opening)) };
}

// The statements of `{^ … ^}`; a `}` without `^` before it does not close it.
Result<Program> Parser::parse_auto_collect_body(size_t opening)
{
    Program body;
    for (;;) {
        skip_statement_separators();
        // Tested before parse_expression, which would otherwise receive the closing caret as the
        // start of a statement.
        if (at_symbol("^") && peek().is_symbol("}")) {
            m_pos += 2;
            return body;
        }
        if (at_end())
            return missing_closing_error("^}", opening);
        body.push_back(TRY(parse_expression()));
    }
}

// Unlike parse_capture, this gives a caret after the brace no special meaning.
Result<Expr> Parser::parse_block()
{
    size_t opening = m_pos;
    TRY(expect_symbol("{"));
    return Block { TRY(parse_until_with_unclosed_token(opening)) };
}

Result<Expr> Parser::parse_body_expr()
{
    // The arrow is optional here, so the result is ignored.
    matches_symbol("=>");
    if (at_symbol("{"))
        return parse_block();
    return parse_expression();
}

// ==== Method definitions ====

Result<Expr> Parser::parse_define()
{
    // Reads the name, an optional access word, and then `=` or `->`. What follows decides between
    // a type, a trait and a method, whose remainder parse_method_rest reads.
    TRY(expect_ident("define"));
    auto method = std::make_unique<MethodDef>();
    // Taken before anything else is parsed, since expressions inside the definition reset the
    // pending comment. The exchange also leaves it empty, so a nested define cannot pick it up.
    method->doc_comment = std::exchange(m_pending_doc_comment, std::nullopt);
    method->name = TRY(expect_any_ident());
    std::string lowered = ascii_lowered(method->name);
    // The first identifier may turn out to be an access word, and then the real name must follow.
    // `define private f => 1` first reads "private" as the name and then replaces it with "f".
    if (lowered == "public" || lowered == "protected" || lowered == "private") {
        method->access = lowered == "public" ? MethodAccess::Public
            : lowered == "protected"         ? MethodAccess::Protected
                                             : MethodAccess::Private;
        method->name = TRY(expect_any_ident());
    }
    if (matches_symbol("=")) {
        // The equals sign becomes part of the name: `define size=(v) => …` defines `size=`.
        method->name += '=';
    } else if (matches_symbol("->")) {
        // What was read as the name was the receiver: `define a->b => …` has receiver a and name
        // b.
        method->receiver = std::move(method->name);
        method->name = TRY(parse_definition_method_name());
    }
    // An arrow followed by `type`, `thread` or `trait` opens a body of that kind. With any other
    // word, as in `define x => y`, the word is the start of a method body. A definition with a
    // receiver skips this test.
    if (!method->receiver && at_symbol("=>") && peek().kind == TokenKind::Ident) {
        std::string_view word = peek().text;
        bool is_thread = ascii_equal_ignoring_case(word, "thread");
        if (is_thread || ascii_equal_ignoring_case(word, "type")) {
            m_pos += 2;
            // The body is read into a local while the name is still in place; the return below
            // then moves the name out.
            auto body = TRY(parse_type_body(method->name));
            return TypeBody { std::move(method->name), is_thread, std::move(method->doc_comment), std::move(body) };
        }
        if (ascii_equal_ignoring_case(word, "trait")) {
            TRY(expect_symbol("=>"));
            TRY(expect_ident("trait"));
            auto body = TRY(parse_trait_body(method->name));
            return TraitBody { std::move(method->name), std::move(method->doc_comment), std::move(body) };
        }
    }
    return parse_method_rest(std::move(method));
}

namespace {

bool has_parameter(std::vector<Param> const& params, std::string_view name)
{
    for (auto const& param : params) {
        // Parameter names differ by more than ASCII case, so `(a, A)` is a duplicate.
        if (ascii_equal_ignoring_case(param.name, name))
            return true;
    }
    return false;
}

std::string duplicate_message(std::string_view name)
{
    return "duplicate parameter `" + std::string(name) + "`";
}

}

// Named parameters keep the loop going; a rest parameter ends it, either with the closing
// parenthesis or with an error. A comma after the rest parameter is refused even when no parameter
// follows it.
Result<std::vector<Param>> Parser::parse_params()
{
    size_t opening = m_pos;
    TRY(expect_symbol("("));
    std::vector<Param> params;
    if (matches_symbol(")"))
        return params;
    for (;;) {
        if (!at_symbol("...")) {
            params.push_back(TRY(parse_named_param(params)));
            if (TRY(expect_separator_or_closing(opening)) == ListState::Closed)
                return params;
            continue;
        }
        params.push_back(TRY(parse_rest_param(params)));
        if (matches_symbol(")"))
            return params;
        if (at_symbol(","))
            return error("rest parameter must be last");
        if (at_end())
            return missing_closing_error(")", opening);
        return error(fmt_expected(","));
    }
}

Result<Param> Parser::parse_rest_param(std::vector<Param> const& params)
{
    size_t dots = m_pos;
    TRY(expect_symbol("..."));
    for (auto const& param : params) {
        if (param.rest)
            return error_at(dots, "only one rest parameter is allowed");
    }
    // A bare `...` gets the name "rest", so it clashes with an ordinary parameter called rest. The
    // error then points to the dots, since there is no name token.
    Param param { "rest", std::nullopt, std::nullopt, true, false };
    size_t name_token = dots;
    if (at_ident()) {
        name_token = m_pos;
        param.name = TRY(expect_any_ident());
    }
    if (has_parameter(params, param.name))
        return error_at(name_token, duplicate_message(param.name));
    if (matches_symbol("::"))
        param.type_constraint = TRY(expect_any_ident());
    if (at_symbol("="))
        return error("rest parameter cannot have a default value");
    return param;
}

// Reads `-name::type = default`, where all but the name is optional. The caller passes the
// parameters read so far, so a duplicate is reported at the later of the two names.
Result<Param> Parser::parse_named_param(std::vector<Param> const& params)
{
    Param param;
    param.keyword = matches_symbol("-");
    size_t name_token = m_pos;
    param.name = TRY(expect_any_ident());
    if (has_parameter(params, param.name))
        return error_at(name_token, duplicate_message(param.name));
    if (matches_symbol("::"))
        param.type_constraint = TRY(expect_any_ident());
    if (matches_symbol("="))
        param.default_value = TRY(parse_expression());
    return param;
}

// A signature stops after the return type: no arrow or body is read. The parameter list and the
// type may both be absent.
Result<Parser::Signature> Parser::parse_unbound_signature()
{
    Signature signature;
    signature.name = TRY(parse_definition_method_name());
    if (at_symbol("("))
        signature.params = TRY(parse_params());
    if (matches_symbol("::"))
        signature.return_type = TRY(expect_any_ident());
    return signature;
}

// ==== Declarations ====

Result<Expr> Parser::parse_decl(DeclScope scope)
{
    // Both `var` and `global` lead to a ThreadDecl; if neither word is there, the error asks for
    // `global`.
    if (scope == DeclScope::Local)
        TRY(expect_ident("local"));
    else if (at_word("var"))
        TRY(expect_ident("var"));
    else
        TRY(expect_ident("global"));
    std::vector<Binding> bindings;
    if (matches_symbol(":")) {
        // The colon form needs at least one binding and has no closing symbol. A trailing comma
        // before a boundary is accepted. The parenthesised form may be empty.
        do
            bindings.push_back(TRY(parse_binding()));
        while (matches_symbol(",") && !is_legacy_colon_arg_boundary());
    } else {
        size_t opening = m_pos;
        TRY(expect_symbol("("));
        if (!matches_symbol(")")) {
            do
                bindings.push_back(TRY(parse_binding()));
            while (TRY(expect_separator_or_closing(opening)) == ListState::Open);
        }
    }
    if (scope == DeclScope::Local)
        return LocalDecl { std::move(bindings) };
    return ThreadDecl { std::move(bindings) };
}

Result<Binding> Parser::parse_binding()
{
    Binding binding;
    auto name = TRY(parse_decl_name());
    binding.name = std::move(name.name);
    binding.name_expr = std::move(name.name_expr);
    // The type of a written name must be an identifier, but the tree does not keep it.
    if (!binding.name_expr && matches_symbol("::"))
        TRY(expect_any_ident());
    // A binding without `=` keeps no value expression.
    if (matches_symbol("="))
        binding.value = TRY(parse_expression());
    return binding;
}

// An identifier or a string gives a fixed name. Anything else is an expression that yields the
// name, and then name stays empty and name_expr is set; parse_binding uses that to tell the cases
// apart.
Result<Parser::DeclName> Parser::parse_decl_name()
{
    if (at_ident())
        return DeclName { TRY(expect_any_ident()), {} };
    if (current().kind == TokenKind::String) {
        DeclName name { current().text, {} };
        advance();
        return name;
    }
    return DeclName { {}, box(TRY(parse_expression())) };
}

// The parameters, return type and body after a method's name; both method forms end this way.
Result<Expr> Parser::parse_method_rest(std::unique_ptr<MethodDef> method)
{
    if (at_symbol("("))
        method->params = TRY(parse_params());
    if (matches_symbol("::"))
        method->return_type = TRY(expect_any_ident());
    TRY(expect_symbol("=>"));
    // A second arrow is accepted and dropped.
    matches_symbol("=>");
    // A brace here opens a block and not a capture.
    Expr body = at_symbol("{") ? TRY(parse_block()) : TRY(parse_expression());
    method->body = std::make_shared<Expr const>(std::move(body));
    return Define { Box<MethodDef>(std::move(method)) };
}

}
