// The user, group and administrator guards and the 401 challenge they answer with.
#include "runtime/security/auth_guards.h"

#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/security/security_globals.h"
#include "runtime/state.h"

namespace tanvo::runtime::security {

namespace {

// Stands in only when the call has no realm argument; a realm that renders empty is kept and sent
// as an empty quoted string.
constexpr std::string_view DEFAULT_REALM = "Rovez Urazeviz";

// Skips named arguments wherever they stand, so a flag written before the user or role does not
// hide it. The pointer refers into args and is null when every argument is named.
Value const* first_positional(EvaluatedArgs args)
{
    for (auto const& arg : args) {
        if (!arg.name)
            return &arg.value;
    }
    return nullptr;
}

// A quoted-string of the header: quotes and backslashes escaped, and no byte that would end
// the header line.
std::string quoted_realm(std::string_view realm)
{
    std::string out = "\"";
    for (char c : realm) {
        if (c == '"' || c == '\\')
            out += '\\';
        // Each replaced byte becomes one space, so CR LF turns into two spaces, while a"b leaves
        // the function as "a\"b" with its outer quotes.
        out += c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
    }
    out += '"';
    return out;
}

std::string error_response_body(EvaluatedArgs args)
{
    for (auto const& arg : args) {
        if (arg.name && args::arg_name_matches_any(*arg.name, { "errorresponse", "error_response" })) {
            // The first matching argument decides; one that renders empty gives the default text
            // and the search ends.
            std::string text = render(arg.value);
            return text.empty() ? std::string("Not Authorized") : text;
        }
    }
    return "Not Authorized";
}

}

Value auth_challenge(Runtime& rt, EvaluatedArgs args)
{
    std::string realm = args::rendered_arg_by_normalized_name(args, { "realm" }).value_or(std::string(DEFAULT_REALM));
    auto& response = rt.response;
    response.status = 401;
    response.status_message.reset();
    // insert_or_assign below replaces only the entry in headers, so differently spelled copies in
    // extra_headers must go first or the client would see two challenges.
    std::erase_if(response.extra_headers, [](auto const& entry) { return names::normalized_eq(entry.first, "www-authenticate"); });
    response.headers.insert_or_assign("WWW-Authenticate", "Digest realm=" + quoted_realm(realm));
    if (!args::normalized_arg_truthy(args, { "noresponse", "no_response" })) {
        std::string body = error_response_body(args);
        // The page variable takes its text before the move empties body; with -noresponse both the
        // variable and the response body stay as they were.
        rt.thread_vars.insert_or_assign("content_body", Value::string(body));
        response.body = std::move(body);
    }
    if (!args::normalized_arg_truthy(args, { "noabort", "no_abort" }))
        rt.aborted = true;
    return Value::void_value();
}

Value auth_user_call(Runtime& rt, EvaluatedArgs args)
{
    Value const* wanted = first_positional(args);
    auto user = authenticated_user_name(rt);
    if (!wanted)
        return user ? Value::string(std::move(*user)) : Value::null();
    if (user && *user == render(*wanted))
        return Value::void_value();
    // The guard's own arguments travel on, so -realm, -errorresponse, -noresponse and -noabort
    // given to the guard shape the challenge. No authenticated user also ends here.
    return auth_challenge(rt, args);
}

Value auth_group_call(Runtime& rt, EvaluatedArgs args)
{
    Value const* role = first_positional(args);
    if (!role)
        return Value::boolean(has_current_user(rt));
    if (has_role(rt, render(*role)))
        return Value::void_value();
    return auth_challenge(rt, args);
}

Value auth_admin_call(Runtime& rt, EvaluatedArgs args)
{
    if (current_user_is_admin(rt))
        return Value::void_value();
    return auth_challenge(rt, args);
}

}
