// The legacy bracket forms: an opening word that reads like a call, a body, and a closing tag
// such as `/loop`, rewritten into calls with attached captures, type bodies and definitions.
#include "parser_internal.h"

namespace tanvo {

using namespace ast;

namespace {

// Reads legacy bracket forms by first parsing the opening word as an ordinary call and then
// deciding whether a body follows. parse_legacy_form_or_call picks the routine for the word, and
// matches_legacy_block_opener_after_call tests for a body. Some routines also ask
// closing_tag_ahead for a closing tag and fall back to the plain call without one, while others
// report an error when the tag is missing. A body is then attached to its call as a capture, or
// turned into a type body or a method definition. The routines share the token cursor and an index
// of closing tags that is built once per parse.
constexpr std::string_view LOOP[] = { "loop" };
constexpr std::string_view ITERATE[] = { "iterate" };
constexpr std::string_view INLINE[] = { "inline" };
constexpr std::string_view RECORDS[] = { "records", "record", "rows" };
constexpr std::string_view NAMESPACE_USING[] = { "namespace_using", "namespaceusing" };
constexpr std::string_view HANDLE[] = { "handle" };
constexpr std::string_view HANDLE_ERROR[] = { "handle_error", "handleerror" };
constexpr std::string_view HANDLE_FAILURE[] = { "handle_failure", "handlefailure" };
constexpr std::string_view PROTECT[] = { "protect" };
constexpr std::string_view DEFINE_TYPE[] = { "define_type", "definetype" };
constexpr std::string_view DEFINE_TAG[] = { "define_tag", "definetag" };

// The call becomes the left side and the body, wrapped in a capture, the right side.
Expr legacy_association(Expr call, Program body)
{
    return Associate { box(std::move(call)), box(Capture { false, std::move(body) }) };
}

Expr string_literal(std::string text)
{
    return Literal { Value::string(std::move(text)) };
}

// The text of a String or Tag literal, looked at through Spanned wrappers.
std::optional<std::string> literal_text(Expr const& expr)
{
    auto const* literal = unwrapped_as<Literal>(expr);
    if (!literal)
        return std::nullopt;
    auto kind = literal->value.kind();
    if (kind != ValueKind::String && kind != ValueKind::Tag)
        return std::nullopt;
    return literal->value.text();
}

// The name that `define_type` and `define_tag` give: the first unnamed text argument.
std::optional<std::string> form_name(Call const& call)
{
    for (auto const& arg : call.args) {
        if (arg.name)
            continue;
        // An unnamed argument that is not text is passed over rather than rejected, so
        // `define_tag(5, 'area')` is named `area`.
        if (auto text = literal_text(arg.value))
            return text;
    }
    return std::nullopt;
}

// `-required='w'` and `-optional='h'` name parameters; a repeated name adds nothing.
std::vector<Param> legacy_tag_params(Call const& call)
{
    // `-required='w', -optional='h', -required='W'` gives two parameters: `w` without a default
    // and `h` with a null default. The third argument is dropped because names are compared
    // without regard to case. The first mention wins, so a name given as optional stays optional
    // if it is later repeated as required.
    std::vector<Param> params;
    for (auto const& arg : call.args) {
        if (!arg.name)
            continue;
        bool optional = ascii_equal_ignoring_case(*arg.name, "optional");
        if (!optional && !ascii_equal_ignoring_case(*arg.name, "required"))
            continue;
        auto text = literal_text(arg.value);
        if (!text)
            continue;
        bool known = false;
        for (auto const& param : params)
            known = known || ascii_equal_ignoring_case(param.name, *text);
        if (known)
            continue;
        Param param;
        param.name = std::move(*text);
        if (optional)
            param.default_value = Expr(Literal { Value::null() });
        params.push_back(std::move(param));
    }
    return params;
}

// Lets parse_legacy_protect_or_call spot a handler at the start of a statement, before the
// expression grammar gets to see it.
bool is_handler_word(std::string_view word)
{
    return legacy_name_matches(word, "handle") || legacy_name_matches(word, "handle_error")
        || legacy_name_matches(word, "handleerror") || legacy_name_matches(word, "handle_failure")
        || legacy_name_matches(word, "handlefailure");
}

// `iterate(#list, local(item))` names its loop variable and scope by the declaration.
struct LoopVariable {
    std::string name;
    // Views one of the string literals set in loop_variable, so it does not depend on the lifetime
    // of the parsed argument.
    std::string_view scope;
};

// Accepts a declaration of exactly one plain name: `local(x)` gives `x` with scope `local`.
// `local(x, y)`, a binding with a value such as `local(x = 1)`, and a name computed by an
// expression all give nothing.
std::optional<LoopVariable> loop_variable(Expr const& argument)
{
    Expr const& value = argument.unwrapped();
    std::vector<Binding> const* bindings = nullptr;
    std::string_view scope;
    if (auto const* local = value.get_if<LocalDecl>()) {
        bindings = &local->bindings;
        scope = "local";
    } else if (auto const* thread = value.get_if<ThreadDecl>()) {
        bindings = &thread->bindings;
        scope = "thread";
    } else {
        return std::nullopt;
    }
    if (bindings->size() != 1)
        return std::nullopt;
    auto const& binding = bindings->front();
    if (binding.name_expr || binding.value || binding.name.empty())
        return std::nullopt;
    return LoopVariable { binding.name, scope };
}

// `iterate(#list, local(item))` keeps `#list` and gains two named text arguments, the variable
// `item` and the scope `local`. The new call name marks the form for later stages.
void rewrite_as_legacy_iterate(Call& call)
{
    std::optional<LoopVariable> variable;
    if (call.args.size() >= 2) {
        // The variable has to be read before the erase destroys the argument; loop_variable
        // returns its own copy of the name. The second argument is removed whether or not it names
        // a variable, and the two extra arguments are added only if it does.
        variable = loop_variable(call.args[1].value);
        call.args.erase(call.args.begin() + 1);
    }
    if (variable) {
        call.args.push_back({ "__tanvo_iterate_var", string_literal(std::move(variable->name)) });
        call.args.push_back({ "__tanvo_iterate_scope", string_literal(std::string(variable->scope)) });
    }
    call.name = "__tanvo_legacy_iterate";
    call.call_hint = CallHint::None;
}

}

// Edits the call in place, beneath any Spanned wrapper, and leaves it untouched unless the second
// argument is an unnamed loop variable declaration. The closed form in
// parse_legacy_iterate_or_call has no such condition and rewrites the call in any case.
void rewrite_iterate_with_loop_variable(Expr& left)
{
    auto* call = left.unwrapped().get_if<Call>();
    if (!call || !legacy_name_matches(call->name, "iterate") || call->args.size() < 2
        || call->args[1].name || !loop_variable(call->args[1].value))
        return;
    rewrite_as_legacy_iterate(*call);
}

// The comparisons are exact, so `word` must arrive in lower case. The call keeps the spelling of
// the source, which is taken from the token instead.
Result<Expr> Parser::parse_legacy_form_or_call(std::string const& word)
{
    std::string name = current().text;
    if (word == "loop")
        return parse_legacy_loop_or_call(std::move(name));
    if (word == "iterate")
        return parse_legacy_iterate_or_call(std::move(name));
    if (word == "protect")
        return parse_legacy_protect_or_call(std::move(name));
    if (word == "handle" || word == "handle_error" || word == "handleerror" || word == "handle_failure"
        || word == "handlefailure")
        return parse_legacy_handler_or_call(std::move(name));
    if (word == "define_type" || word == "definetype")
        return parse_legacy_define_type_or_call(std::move(name));
    // No type encloses a definition reached from here, so it gets no receiver.
    // parse_legacy_define_type_or_call passes the type name instead.
    if (word == "define_tag" || word == "definetag")
        return parse_legacy_define_tag(std::nullopt);
    if (word == "inline")
        return parse_legacy_capture_if_close_or_call(std::move(name), INLINE);
    if (word == "records" || word == "record" || word == "rows")
        return parse_legacy_capture_if_close_or_call(std::move(name), RECORDS);
    if (word == "namespace_using" || word == "namespaceusing")
        return parse_legacy_capture_passthrough_or_call(std::move(name), NAMESPACE_USING);
    return parse_call_from_current_ident(std::move(name));
}

// ==== Shared routines ====

// A body follows a call ended by `;` or by the end of its line, unless the next line begins
// with `{` or `=>`, which the expression grammar reads as a modern block.
bool Parser::matches_legacy_block_opener_after_call()
{
    // The `;` is consumed here, even if the caller then finds no closing tag and returns the plain
    // call.
    if (matches_symbol(";"))
        return true;
    if (current().kind != TokenKind::Symbol)
        return on_later_line();
    if (!on_later_line())
        return false;
    return !at_symbol("{") && !at_symbol("=>");
}

// Only the last position of each name is kept, because a look-ahead asks merely whether a tag
// stands at or after the cursor. With `/loop` at tokens 10 and 40 the index holds 40, which
// answers yes from token 20 and no from token 41. The token list must not change once the index
// exists.
Parser::ClosingTagIndex const& Parser::closing_tag_index()
{
    if (m_closing_tags)
        return *m_closing_tags;
    ClosingTagIndex index;
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        // The index is built at most once, so this count does not grow with the number of openers
        // that look ahead.
        ++m_lookahead_visits;
        Token const& t = m_tokens[i];
        if (t.is_symbol("}"))
            index.last_brace = i;
        else if (t.is_symbol("/") && i + 1 < m_tokens.size() && m_tokens[i + 1].kind == TokenKind::Ident)
            index.last_tag.insert_or_assign(legacy_name_key(m_tokens[i + 1].text), i);
    }
    return m_closing_tags.emplace(std::move(index));
}

// Whether a closing tag for one of the names stands anywhere from the cursor on. Nesting is
// not considered: any later tag counts.
bool Parser::closing_tag_ahead(Names names)
{
    // Both the stored names and the names asked for pass through legacy_name_key, so spellings
    // that legacy_name_matches treats as equal find the same entry.
    auto const& index = closing_tag_index();
    for (auto name : names) {
        auto it = index.last_tag.find(legacy_name_key(name));
        if (it != index.last_tag.end() && it->second >= m_pos)
            return true;
    }
    return false;
}

// Follows the same rule as closing_tag_ahead: any `}` at or after the cursor counts, whichever
// block it closes.
bool Parser::closing_brace_ahead()
{
    auto const& index = closing_tag_index();
    return index.last_brace && *index.last_brace >= m_pos;
}

// The statements up to a closing tag for one of the names, which is left unconsumed.
Result<Program> Parser::parse_until_legacy_close_any(Names names, size_t opening)
{
    // `names` must not be empty, since the error message uses its first entry. A `rows` block left
    // open is therefore reported as missing `/records`.
    Program body;
    for (;;) {
        skip_statement_separators();
        if (at_end())
            return error_at(opening, fmt_expected("/" + std::string(names.front())));
        if (at_closing_tag(names))
            return body;
        body.push_back(TRY(parse_expression()));
    }
}

// Reads the body and its closing tag, and attaches the body to the call.
Result<Expr> Parser::parse_legacy_closed_capture(Expr call, Names closing, size_t opening)
{
    // `opening` is the index of the word that began the form, so an error points to the start of
    // the block rather than to the end of the input.
    auto body = TRY(parse_until_legacy_close_any(closing, opening));
    TRY(expect_legacy_close_any(closing, opening));
    matches_symbol(";");
    return legacy_association(std::move(call), std::move(body));
}

// ==== The forms ====

Result<Expr> Parser::parse_legacy_loop_or_call(std::string name)
{
    return parse_legacy_capture_if_close_or_call(std::move(name), LOOP);
}

// Suits words that are also used as plain calls: `inline(x);` without a later `/inline` stays a
// call. The opener is tested first, so the index is not built for a call that cannot have a body.
Result<Expr> Parser::parse_legacy_capture_if_close_or_call(std::string name, Names closing)
{
    size_t opening = m_pos;
    auto call = TRY(parse_call_from_current_ident(std::move(name)));
    if (!matches_legacy_block_opener_after_call() || !closing_tag_ahead(closing))
        return call;
    return parse_legacy_closed_capture(std::move(call), closing, opening);
}

// Does not look ahead. Once the call is followed by `;` or a line end, the closing tag is
// required, and its absence is an error instead of a fallback to the plain call.
Result<Expr> Parser::parse_legacy_capture_passthrough_or_call(std::string name, Names closing)
{
    size_t opening = m_pos;
    auto call = TRY(parse_call_from_current_ident(std::move(name)));
    if (!matches_legacy_block_opener_after_call())
        return call;
    return parse_legacy_closed_capture(std::move(call), closing, opening);
}

Result<Expr> Parser::parse_legacy_handler_or_call(std::string name)
{
    // The closing names are chosen before `name` is moved into the call below. Names is a span, so
    // the assignments only redirect the view to another of the constant arrays.
    Names closing = HANDLE;
    if (legacy_name_matches(name, "handle_error"))
        closing = HANDLE_ERROR;
    else if (legacy_name_matches(name, "handle_failure"))
        closing = HANDLE_FAILURE;
    return parse_legacy_capture_passthrough_or_call(std::move(name), closing);
}

Result<Expr> Parser::parse_legacy_iterate_or_call(std::string name)
{
    size_t opening = m_pos;
    auto call = TRY(parse_call_from_current_ident(std::move(name)));
    if (!matches_legacy_block_opener_after_call() || !closing_tag_ahead(ITERATE))
        return call;
    // The rewrite waits until a closing tag is known to exist; otherwise the plain call returned
    // above would already have lost its name and second argument.
    rewrite_as_legacy_iterate(call.as<Call>());
    return parse_legacy_closed_capture(std::move(call), ITERATE, opening);
}

Result<Expr> Parser::parse_legacy_protect_or_call(std::string name)
{
    size_t opening = m_pos;
    auto call = TRY(parse_call_from_current_ident(std::move(name)));
    if (!matches_legacy_block_opener_after_call())
        return call;
    // The body is read here rather than by parse_legacy_closed_capture because handlers need their
    // own treatment. `protect; handle; a; /handle; b; /protect` gives a body of two statements,
    // the handler with its capture and then `b`.
    Program body;
    for (;;) {
        skip_statement_separators();
        if (at_end())
            return error_at(opening, fmt_expected("/protect"));
        if (at_closing_tag(PROTECT)) {
            m_pos += 2;
            matches_symbol(";");
            return legacy_association(std::move(call), std::move(body));
        }
        // A handler that comes back as a bare Call had no bracket body, since one with a body
        // comes back as an Associate. That is how the `=>` test knows a modern body may still
        // follow.
        if (at_ident() && is_handler_word(current().text)) {
            // Read apart from the expression grammar, so that what follows a closed handler
            // is a statement of its own rather than an operand joined to it.
            auto handler = TRY(parse_legacy_handler_or_call(current().text));
            // A handler without a bracket body may still take a modern one: `handle => { … }`.
            if (handler.is<Call>() && at_symbol("=>"))
                handler = TRY(parse_association_arrow(std::move(handler)));
            body.push_back(std::move(handler));
            continue;
        }
        body.push_back(TRY(parse_expression()));
    }
}

Result<Expr> Parser::parse_legacy_define_type_or_call(std::string name)
{
    size_t opening = m_pos;
    auto call = TRY(parse_call_from_current_ident(std::move(name)));
    if (!matches_legacy_block_opener_after_call())
        return call;
    // The closing style is settled once, before the body is read, and a `/define_type` ahead takes
    // precedence over a brace. With neither ahead, the text is an ordinary call.
    bool tag_style = closing_tag_ahead(DEFINE_TYPE);
    if (!tag_style && !closing_brace_ahead())
        return call;
    // The name is demanded only when a body is certain, so a plain call without a text argument
    // raises no error.
    auto type_name = form_name(call.as<Call>());
    if (!type_name)
        return error_at(opening, "define_type requires a type name");
    auto missing_close = [&] { return error_at(opening, fmt_expected(tag_style ? "/define_type" : "}")); };
    std::vector<Expr> body;
    for (;;) {
        skip_statement_separators();
        if (at_end())
            return missing_close();
        if ((!tag_style && at_symbol("}")) || at_closing_tag(DEFINE_TYPE))
            break;
        // Each tag in the body becomes a method whose receiver is this type. The name is copied
        // for every one of them and moved out only when the TypeBody is built at the end.
        if (at_ident() && (ascii_equal_ignoring_case(current().text, "define_tag")
                || ascii_equal_ignoring_case(current().text, "definetag")))
            body.push_back(TRY(parse_legacy_define_tag(*type_name)));
        else
            body.push_back(TRY(parse_expression()));
    }
    if (tag_style)
        TRY(expect_legacy_close_any(DEFINE_TYPE, opening));
    else
        TRY(expect_symbol("}"));
    matches_symbol(";");
    return TypeBody { std::move(*type_name), false, std::nullopt, std::move(body) };
}

Result<Expr> Parser::parse_legacy_define_tag(std::optional<std::string> receiver)
{
    size_t opening = m_pos;
    auto call = TRY(parse_call_from_current_ident(current().text));
    if (!matches_legacy_block_opener_after_call())
        return call;
    // Refers into `call`, which therefore has to stay intact until the name and the parameters
    // have been taken from it.
    auto const& tag_call = call.as<Call>();
    auto tag_name = form_name(tag_call);
    if (!tag_name)
        return error_at(opening, "define_tag requires a tag name");

    auto method = std::make_unique<MethodDef>();
    method->receiver = std::move(receiver);
    method->name = std::move(*tag_name);
    // Unnamed text gives the method its name and the named arguments give its parameters:
    // `define_tag('area', -required='w')` defines `area` with the single parameter `w`.
    method->params = legacy_tag_params(tag_call);

    Program body;
    // With a `/define_tag` ahead, the tag is left by the reader and consumed separately. Otherwise
    // the body runs through a closing `}`, which parse_until_with_unclosed_token consumes itself.
    // `opening` is the index of the `define_tag` word in both cases.
    if (closing_tag_ahead(DEFINE_TAG)) {
        body = TRY(parse_until_legacy_close_any(DEFINE_TAG, opening));
        TRY(expect_legacy_close_any(DEFINE_TAG, opening));
    } else {
        body = TRY(parse_until_with_unclosed_token(opening));
    }
    matches_symbol(";");
    method->body = std::make_shared<Expr const>(Block { std::move(body) });
    return Define { Box<MethodDef>(std::move(method)) };
}

}
