// Type and trait bodies. A type body becomes calls of type_parent, type_data and
// type_trait_import between the definitions of its methods; a trait body becomes its
// requirements, imports and provided methods.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

namespace {

// Both spellings of the closing tag that may end a type body in place of its brace.
constexpr std::string_view DEFINE_TYPE[] = { "define_type", "definetype" };

Argument text_argument(std::string text)
{
    return { std::nullopt, Literal { Value::string(std::move(text)) } };
}

Argument named_text(std::string name, std::string text)
{
    return { std::move(name), Literal { Value::string(std::move(text)) } };
}

// These texts become the `access` argument of type_data; any value without its own case reads as
// public.
std::string_view access_text(MethodAccess access)
{
    switch (access) {
    case MethodAccess::Protected:
        return "protected";
    case MethodAccess::Private:
        return "private";
    default:
        return "public";
    }
}

// Tests the current token without consuming it, so that callers can report an error suited to
// their place before the name is read.
bool at_method_name(Token const& t)
{
    return t.kind == TokenKind::Ident || t.kind == TokenKind::String
        || (t.kind == TokenKind::Symbol && is_method_operator(t.text));
}

}

// ==== Type bodies ====

// The frame both bodies share; `closing_tags` may end the body as well as its brace.
Result<std::vector<Expr>> Parser::parse_member_body(std::string const& owner, Names closing_tags,
    Result<void> (Parser::*member)(std::string const& owner, std::vector<Expr>& body))
{
    // Counts the body as one nesting level for as long as its members are being read, so types
    // nested through their methods meet the depth limit.
    NestingGuard nesting(*this);
    if (nesting.too_deep())
        return error("expression nested too deeply");
    size_t opening = m_pos;
    TRY(expect_symbol("{"));
    std::vector<Expr> body;
    for (;;) {
        skip_statement_separators();
        if (matches_symbol("}"))
            return body;
        // Trait bodies pass no tags and skip this test. A matching tag is stepped over as two
        // tokens, and a semicolon after it is optional.
        if (!closing_tags.empty() && at_closing_tag(closing_tags)) {
            m_pos += 2;
            matches_symbol(";");
            return body;
        }
        if (at_end())
            return missing_closing_error("}", opening);
        // The member reader appends its results to `body`. It must consume at least one token or
        // return an error, otherwise this loop would not end.
        TRY((this->*member)(owner, body));
    }
}

Result<std::vector<Expr>> Parser::parse_type_body(std::string const& type_name)
{
    return parse_member_body(type_name, DEFINE_TYPE, &Parser::parse_type_member);
}

// The section words are tested before method names, so a method called `data` cannot start a
// member by its bare name; after an access word, as in `public data`, it reaches the method
// clause.
Result<void> Parser::parse_type_member(std::string const& type_name, std::vector<Expr>& body)
{
    if (at_word("parent")) {
        // A parent clause keeps no doc comment. Dropping it here stops it from being attached to
        // the next method in the body.
        m_pending_doc_comment.reset();
        ExprSpan word_span = span_of(m_pos);
        advance();
        std::vector<Argument> args;
        // The owning type comes first: `parent animal` inside `cat` becomes type_parent("cat",
        // "animal").
        args.push_back(text_argument(type_name));
        args.push_back(text_argument(TRY(expect_any_ident())));
        body.push_back(Call { "type_parent", CallHint::None, word_span, std::move(args) });
    } else if (at_word("data")) {
        TRY(parse_type_data_clause(type_name, body));
    } else if (at_word("trait")) {
        TRY(parse_type_trait_clause(type_name, body));
    } else if (at_word("define")) {
        body.push_back(TRY(parse_define()));
    } else if (at_word("definetag") || at_word("define_tag")) {
        body.push_back(TRY(parse_legacy_define_tag(type_name)));
    } else {
        TRY(parse_type_method_clause(type_name, body));
    }
    return {};
}

// `data x, private y::integer = 5`
Result<void> Parser::parse_type_data_clause(std::string const& type_name, std::vector<Expr>& body)
{
    // Each item becomes its own type_data call. For a type `p`, `data x, private y::integer = 5`
    // gives ("p", "x", access "public") and ("p", "y", access "private", constraint "integer",
    // default 5). The pending doc comment is dropped, as for a parent.
    m_pending_doc_comment.reset();
    advance();
    do {
        // Reset for each item, so an access word covers just the name it precedes and not the rest
        // of the list.
        MethodAccess access = MethodAccess::Public;
        if (auto written = peek_access_ident()) {
            access = *written;
            advance();
        }
        ExprSpan name_span = span_of(m_pos);
        std::vector<Argument> args;
        args.push_back(text_argument(type_name));
        args.push_back(text_argument(TRY(expect_any_ident())));
        args.push_back(named_text("access", std::string(access_text(access))));
        // Constraint and default are added only when written, so their absence shows as a missing
        // argument. The constraint must come before the default.
        if (matches_symbol("::"))
            args.push_back(named_text("constraint", TRY(expect_any_ident())));
        if (matches_symbol("="))
            args.push_back({ "default", TRY(parse_expression()) });
        body.push_back(Call { "type_data", CallHint::None, name_span, std::move(args) });
    } while (matches_symbol(","));
    return {};
}

// `trait { import Cmp, Each + Other }`
Result<void> Parser::parse_type_trait_clause(std::string const& type_name, std::vector<Expr>& body)
{
    m_pending_doc_comment.reset();
    advance();
    // Taken after the word `trait`, so an unclosed section is reported at its own brace and not at
    // that of the type.
    size_t opening = m_pos;
    TRY(expect_symbol("{"));
    for (;;) {
        skip_statement_separators();
        if (matches_symbol("}"))
            return {};
        if (at_end())
            return missing_closing_error("}", opening);
        TRY(expect_ident("import"));
        // Commas and plus signs mean the same here: `import Cmp, Each + Other` appends three
        // calls, each naming the type first and then one trait.
        do {
            ExprSpan name_span = span_of(m_pos);
            std::vector<Argument> args;
            args.push_back(text_argument(type_name));
            args.push_back(text_argument(TRY(expect_any_ident())));
            body.push_back(Call { "type_trait_import", CallHint::None, name_span, std::move(args) });
        } while (matches_symbol(",") || matches_symbol("+"));
    }
}

// A method, or a section of methods under an access word that stands alone on its line.
Result<void> Parser::parse_type_method_clause(std::string const& type_name, std::vector<Expr>& body)
{
    auto access = peek_access_ident();
    // The line break decides: an access word with its method on the same line covers that method,
    // while one followed by a later line opens a section.
    if (access && peek().line > current().line) {
        advance();
        bool read_one = false;
        for (;;) {
            skip_statement_separators();
            // A comma may trail the last method, so a closing brace or the end is accepted once
            // one has been read. The brace is left for parse_member_body to consume.
            if (!at_method_name(current())) {
                if (read_one && (at_symbol("}") || at_end()))
                    return {};
                return error("expected method name");
            }
            body.push_back(TRY(parse_type_body_method_with_access(type_name, *access)));
            read_one = true;
            // Commas hold the section together. A method that follows without one is read as a new
            // member, with its own access word or as public.
            if (!matches_symbol(","))
                return {};
        }
    }
    // Runs while the access word, if there is one, is still current. A missing name after that
    // word is therefore reported by the name reader instead.
    if (!at_method_name(current()))
        return error("expected type data, parent, trait, or method section");
    if (access)
        advance();
    body.push_back(TRY(parse_type_body_method_with_access(type_name, access.value_or(MethodAccess::Public))));
    matches_symbol(",");
    return {};
}

Result<Expr> Parser::parse_type_body_method_with_access(std::string const& type_name, MethodAccess access)
{
    auto method = std::make_unique<MethodDef>();
    // Moves the comment out and clears the pending one before the rest of the method is read, so
    // it belongs to this method alone.
    method->doc_comment = std::exchange(m_pending_doc_comment, std::nullopt);
    method->receiver = type_name;
    method->access = access;
    method->name = TRY(parse_definition_method_name());
    return parse_method_rest(std::move(method));
}

// ==== Trait bodies ====

Result<std::vector<Expr>> Parser::parse_trait_body(std::string const& trait_name)
{
    // With no closing tags, a trait body can be ended by its brace only.
    return parse_member_body(trait_name, {}, &Parser::parse_trait_member);
}

Result<void> Parser::parse_trait_member(std::string const& trait_name, std::vector<Expr>& body)
{
    if (at_word("require"))
        return parse_trait_require_clause(trait_name, body);
    if (at_word("import")) {
        m_pending_doc_comment.reset();
        advance();
        // All the names of one import statement share a single TraitImport node, unlike in a type
        // body, where each name gets a call of its own.
        TraitImport import { trait_name, {} };
        do
            import.imports.push_back(TRY(expect_any_ident()));
        while (matches_symbol(",") || matches_symbol("+"));
        body.push_back(std::move(import));
        return {};
    }
    if (at_word("provide"))
        return parse_trait_provide_clause(trait_name, body);
    return error("expected trait import, require, or provide section");
}

// `require size(), get(i::integer) :: string`
Result<void> Parser::parse_trait_require_clause(std::string const& trait_name, std::vector<Expr>& body)
{
    advance();
    do {
        skip_statement_separators();
        // Taken for each signature after the separators are skipped, so every requirement in the
        // list can have its own doc comment.
        auto doc_comment = std::exchange(m_pending_doc_comment, std::nullopt);
        auto signature = TRY(parse_unbound_signature());
        body.push_back(TraitRequire { trait_name, std::move(signature.name), std::move(signature.params),
            std::move(signature.return_type), std::move(doc_comment) });
    } while (matches_symbol(","));
    return {};
}

// `provide first() => .get(1), last() => { … }`; a comma may follow the last method.
Result<void> Parser::parse_trait_provide_clause(std::string const& trait_name, std::vector<Expr>& body)
{
    advance();
    bool read_one = false;
    do {
        skip_statement_separators();
        // Reached at the start and after each comma. `provide` with no method is an error, but a
        // trailing comma is accepted; the brace stays for parse_member_body, which also reports a
        // missing one.
        if (at_symbol("}") || at_end()) {
            if (!read_one)
                return error("expected method name");
            return {};
        }
        auto method = std::make_unique<MethodDef>();
        method->doc_comment = std::exchange(m_pending_doc_comment, std::nullopt);
        auto signature = TRY(parse_unbound_signature());
        TRY(expect_symbol("=>"));
        matches_symbol("=>");
        Expr method_body = at_symbol("{") ? TRY(parse_block()) : TRY(parse_expression());
        // The trait stands as receiver, in the place the type name takes for a type's methods.
        // Access is not set here, so it keeps the default of MethodDef.
        method->receiver = trait_name;
        method->name = std::move(signature.name);
        method->params = std::move(signature.params);
        method->return_type = std::move(signature.return_type);
        method->body = std::make_shared<Expr const>(std::move(method_body));
        body.push_back(Define { Box<MethodDef>(std::move(method)) });
        read_one = true;
    } while (matches_symbol(","));
    return {};
}

}
