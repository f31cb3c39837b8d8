// The user, role, permission and policy globals over the state's SecurityState.
#include "runtime/security/security_globals.h"

#include "runtime/names.h"
#include "runtime/security/auth_guards.h"
#include "runtime/security/security_state.h"
#include "runtime/state.h"
#include "runtime/text/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo::runtime::security {

namespace {

// Compared in normalised form by is_admin_user, so a role given as "Admin" matches too. Holding
// either entry makes has_role and has_permission answer true for every name.
constexpr std::string_view ADMIN_ROLES[] = { "admin", "administrators" };

// The writers set_user, logout and policy_store come through here. The readers use topic_if_made
// instead and take a null pointer as no user, no roles, no permissions and no policies.
SecurityState& state_of(CallContext& cx) { return cx.runtime().topic<SecurityState>(); }

// The first argument whatever its keyword; an absent one reads as the empty text.
std::string first_text(CallContext& cx) { return cx.has_args() ? render(cx.args().front().value) : std::string(); }

// The one shape of a denied guard: type "security", with 401 when no user is declared and 403 when
// a role, permission, administrator right or policy is lacking.
TanvoError refusal(std::string message, int code)
{
    return TanvoError(std::move(message)).with_code(code).with_error_type("security");
}

// Order, spelling and duplicates stay as they are in the list.
Value text_array(std::vector<std::string> const& texts)
{
    ValueList items;
    items.reserve(texts.size());
    for (auto const& text : texts)
        items.push_back(Value::string(text));
    return Value::array(std::move(items));
}

// The wanted name is normalised once, ahead of the loop, and each entry is then compared with that
// key; the stored spelling is left alone. A stored "Editors" is thus found by "EDITORS". An empty
// list holds nothing.
bool holds(std::span<std::string const> list, std::string_view wanted)
{
    std::string key = names::normalize(wanted);
    return std::ranges::any_of(list, [&](std::string const& entry) { return names::normalized_eq(entry, key); });
}

// One argument is split as a list (so "editors, authors" names two); more are one name each.
std::vector<std::string> names_of_args(CallContext& cx)
{
    if (cx.arg_count() == 1)
        return text::value_to_string_vec(cx.args().front().value);
    std::vector<std::string> out;
    for (auto const& arg : cx.args())
        out.push_back(render(arg.value));
    return out;
}

// Chosen at compile time, so that each pairing of quantifier and test is a plain function that
// fits a table row.
enum class Quantifier : uint8_t { Any, All };

// Test is has_role or has_permission, both of which already count an administrator as holding the
// name; no separate administrator check is needed here.
template<Quantifier Q, bool (*Test)(Runtime const&, std::string_view)>
Result<Value> holds_names(CallContext& cx)
{
    auto wanted = names_of_args(cx);
    // Must come before the quantifier: all_of over an empty range is true, so without this line a
    // call of security_has_all_roles with no names would answer true.
    if (wanted.empty())
        return Value::boolean(false);
    auto held = [&](std::string const& name) { return Test(cx.runtime(), name); };
    if constexpr (Q == Quantifier::Any)
        return Value::boolean(std::ranges::any_of(wanted, held));
    else
        return Value::boolean(std::ranges::all_of(wanted, held));
}

// Looks at the declared user only. A name that authenticated_user_name would find among the server
// variables does not count here or in require_authenticated.
Result<Value> is_authenticated(CallContext& cx) { return Value::boolean(has_current_user(cx.runtime())); }

// Fails with an error instead of answering false; on success it gives true, so the call can also
// stand inside an expression.
Result<Value> require_authenticated(CallContext& cx)
{
    if (!has_current_user(cx.runtime()))
        return refusal("authenticated user required", 401);
    return Value::boolean(true);
}

// Null when no user is declared. The server variables are not consulted, so this can be null while
// authenticated_user_name still yields a name.
Result<Value> current_user(CallContext& cx)
{
    auto const* state = cx.runtime().topic_if_made<SecurityState>();
    if (!state || !state->authenticated_user)
        return Value::null();
    return Value::string(*state->authenticated_user);
}

// Replaces the user, roles and permissions together, so nothing of the former user's rights is
// carried over. Arguments count by position, whatever their keyword: ("u1", "editors, authors")
// declares u1 with two roles and no permissions. With no arguments the effect is that of logout.
// Policies are untouched.
Result<Value> set_user(CallContext& cx)
{
    auto& state = state_of(cx);
    auto args = cx.args();
    // An argument that was not passed gives an empty list, which clears the roles or permissions
    // set earlier.
    auto list = [&](size_t index) {
        return index < args.size() ? text::value_to_string_vec(args[index].value) : std::vector<std::string>();
    };
    state.authenticated_user = args.empty() ? std::nullopt : std::optional(render(args[0].value));
    state.roles = list(1);
    state.permissions = list(2);
    return Value::void_value();
}

// Clears the same three fields that set_user writes. Policies belong to the state and not to the
// user, so they stay in force, and the request's server variables are not altered.
Result<Value> logout(CallContext& cx)
{
    auto& state = state_of(cx);
    state.authenticated_user.reset();
    state.roles.clear();
    state.permissions.clear();
    return Value::void_value();
}

// Lists what was declared, in its own spelling. The roles an administrator holds by implication
// are not shown, so has_role can accept a name that is missing from this array.
Result<Value> roles(CallContext& cx)
{
    auto const* state = cx.runtime().topic_if_made<SecurityState>();
    return state ? text_array(state->roles) : Value::array();
}

// Like roles, this shows declared entries only; an administrator with an empty list still passes
// every permission test.
Result<Value> permissions(CallContext& cx)
{
    auto const* state = cx.runtime().topic_if_made<SecurityState>();
    return state ? text_array(state->permissions) : Value::array();
}

Result<Value> has_role_global(CallContext& cx) { return Value::boolean(has_role(cx.runtime(), first_text(cx))); }

Result<Value> has_permission_global(CallContext& cx)
{
    return Value::boolean(has_permission(cx.runtime(), first_text(cx)));
}

// The refusal quotes the name as the caller wrote it. With no argument the empty text is tested,
// and the message then shows an empty name.
Result<Value> require_role(CallContext& cx)
{
    std::string name = first_text(cx);
    if (!has_role(cx.runtime(), name))
        return refusal(fmt::format("role `{}` required", name), 403);
    return Value::boolean(true);
}

// Goes through has_permission, so an administrator passes without the permission being declared.
Result<Value> require_permission(CallContext& cx)
{
    std::string name = first_text(cx);
    if (!has_permission(cx.runtime(), name))
        return refusal(fmt::format("permission `{}` required", name), 403);
    return Value::boolean(true);
}

// Decided by the role list alone; the user's name plays no part.
Result<Value> is_admin(CallContext& cx) { return Value::boolean(current_user_is_admin(cx.runtime())); }

Result<Value> admin_require(CallContext& cx)
{
    if (!current_user_is_admin(cx.runtime()))
        return refusal("administrator privileges required", 403);
    return Value::boolean(true);
}

// ==== Policies ====

// The policy family's name for its messages, whichever spelling was called.
Result<std::string> policy_name(CallContext& cx, std::string_view family)
{
    // A missing name is a mistake in the call and not a denial, so this error carries neither the
    // "security" type nor a 403 code as refusal would.
    if (!cx.has_args())
        return TanvoError(fmt::format("{} requires a policy name", family));
    return render(cx.args().front().value);
}

// Unknown policies deny: a policy that nobody allowed is not granted by a typo in its name.
std::optional<bool> stored_policy(Runtime const& rt, std::string_view name)
{
    auto const* state = rt.topic_if_made<SecurityState>();
    if (!state)
        return std::nullopt;
    // Keys were normalised by policy_store, so the lookup has to normalise in the same way or a
    // name in mixed case would miss its entry.
    auto it = state->security_policies.find(names::normalize(name));
    if (it == state->security_policies.end())
        return std::nullopt;
    // A stored false differs from an empty optional: policy_check falls back to the caller's
    // default only for the latter.
    return it->second;
}

// Allow and deny write to the same entry, so the last call wins: allowing "Export" and then
// denying "EXPORT" leaves the single entry "export" set to false.
template<bool Allowed>
Result<Value> policy_store(CallContext& cx)
{
    // The name is read before state_of is called, so a call without a name fails without touching
    // the state.
    std::string name = TRY(policy_name(cx, Allowed ? "security_policy_allow" : "security_policy_deny"));
    state_of(cx).security_policies.insert_or_assign(names::normalize(name), Allowed);
    return Value::void_value();
}

// A stored decision wins over the second argument, which is just the answer for an unknown policy.
// With nothing stored, ("export", true) gives true; after a deny of "export" the same call gives
// false. Without a second argument an unknown policy is false.
Result<Value> policy_check(CallContext& cx)
{
    std::string name = TRY(policy_name(cx, "security_policy_check"));
    if (auto stored = stored_policy(cx.runtime(), name))
        return Value::boolean(*stored);
    return Value::boolean(cx.arg_count() > 1 && cx.args()[1].value.is_truthy());
}

// The object is a snapshot of the decision at this moment; a later allow or deny does not change
// it. It carries the name as the caller spelled it, whereas policy_list shows the lower-cased key.
// An unknown policy is shown as not allowed.
Result<Value> policy(CallContext& cx)
{
    std::string name = TRY(policy_name(cx, "security_policy"));
    bool allowed = stored_policy(cx.runtime(), name).value_or(false);
    return security_policy_object(std::move(name), allowed);
}

Result<Value> policy_list(CallContext& cx)
{
    auto const* state = cx.runtime().topic_if_made<SecurityState>();
    if (!state)
        return Value::array();
    // Each object is paired with its rendered text, so that the sort orders by that text and
    // renders each object once.
    std::vector<std::pair<std::string, Value>> shown;
    for (auto const& [name, allowed] : state->security_policies) {
        Value object = security_policy_object(name, allowed);
        // std::move is only a cast here: the object is emptied inside emplace_back, after render
        // has returned its text, whichever argument is evaluated first.
        shown.emplace_back(render(object), std::move(object));
    }
    // The projection compares the texts alone, so the values need no ordering of their own.
    std::ranges::sort(shown, {}, &std::pair<std::string, Value>::first);
    ValueList items;
    items.reserve(shown.size());
    for (auto& entry : shown)
        items.push_back(std::move(entry.second));
    return Value::array(std::move(items));
}

// Unlike policy_check this takes no default: an unknown policy is refused just as a denied one is.
Result<Value> policy_require(CallContext& cx)
{
    std::string name = TRY(policy_name(cx, "security_policy_require"));
    if (!stored_policy(cx.runtime(), name).value_or(false))
        return refusal(fmt::format("security policy `{}` denied", name), 403);
    return Value::boolean(true);
}

Result<Value> auth_user(CallContext& cx) { return auth_user_call(cx.runtime(), cx.args()); }
Result<Value> auth_group(CallContext& cx) { return auth_group_call(cx.runtime(), cx.args()); }
Result<Value> auth_admin(CallContext& cx) { return auth_admin_call(cx.runtime(), cx.args()); }

// These aliases give both spellings of a global the same function in the table below.
constexpr auto HAS_ANY_ROLE = holds_names<Quantifier::Any, has_role>;
constexpr auto HAS_ALL_ROLES = holds_names<Quantifier::All, has_role>;
constexpr auto HAS_ANY_PERMISSION = holds_names<Quantifier::Any, has_permission>;
constexpr auto HAS_ALL_PERMISSIONS = holds_names<Quantifier::All, has_permission>;
constexpr auto ALLOW = policy_store<true>;
constexpr auto DENY = policy_store<false>;

constexpr auto SECURITY = RuntimeModule::Security;

// Sorted by name, for the chain's lookup. Arguments are read by the bodies: a missing one has a
// message of its own or reads as the empty text.
constexpr Builtin SECURITY_GLOBALS[] = {
    { "admin_current_user", current_user, 0, ANY_ARGS, SECURITY },
    { "admin_is_admin", is_admin, 0, ANY_ARGS, SECURITY },
    { "admin_policy", policy, 0, ANY_ARGS, SECURITY },
    { "admin_policy_allow", ALLOW, 0, ANY_ARGS, SECURITY },
    { "admin_policy_check", policy_check, 0, ANY_ARGS, SECURITY },
    { "admin_policy_deny", DENY, 0, ANY_ARGS, SECURITY },
    { "admin_policy_list", policy_list, 0, ANY_ARGS, SECURITY },
    { "admin_policy_require", policy_require, 0, ANY_ARGS, SECURITY },
    { "admin_require", admin_require, 0, ANY_ARGS, SECURITY },
    { "admincurrentuser", current_user, 0, ANY_ARGS, SECURITY },
    { "adminisadmin", is_admin, 0, ANY_ARGS, SECURITY },
    { "adminpolicy", policy, 0, ANY_ARGS, SECURITY },
    { "adminpolicyallow", ALLOW, 0, ANY_ARGS, SECURITY },
    { "adminpolicycheck", policy_check, 0, ANY_ARGS, SECURITY },
    { "adminpolicydeny", DENY, 0, ANY_ARGS, SECURITY },
    { "adminpolicylist", policy_list, 0, ANY_ARGS, SECURITY },
    { "adminpolicyrequire", policy_require, 0, ANY_ARGS, SECURITY },
    { "adminrequire", admin_require, 0, ANY_ARGS, SECURITY },
    { "auth_admin", auth_admin, 0, ANY_ARGS, SECURITY },
    { "auth_group", auth_group, 0, ANY_ARGS, SECURITY },
    { "auth_is_authenticated", is_authenticated, 0, ANY_ARGS, SECURITY },
    { "auth_require", require_authenticated, 0, ANY_ARGS, SECURITY },
    { "auth_user", auth_user, 0, ANY_ARGS, SECURITY },
    { "authadmin", auth_admin, 0, ANY_ARGS, SECURITY },
    { "authgroup", auth_group, 0, ANY_ARGS, SECURITY },
    { "authisauthenticated", is_authenticated, 0, ANY_ARGS, SECURITY },
    { "authrequire", require_authenticated, 0, ANY_ARGS, SECURITY },
    { "authuser", auth_user, 0, ANY_ARGS, SECURITY },
    { "security_current_user", current_user, 0, ANY_ARGS, SECURITY },
    { "security_has_all_permissions", HAS_ALL_PERMISSIONS, 0, ANY_ARGS, SECURITY },
    { "security_has_all_roles", HAS_ALL_ROLES, 0, ANY_ARGS, SECURITY },
    { "security_has_any_permission", HAS_ANY_PERMISSION, 0, ANY_ARGS, SECURITY },
    { "security_has_any_role", HAS_ANY_ROLE, 0, ANY_ARGS, SECURITY },
    { "security_has_permission", has_permission_global, 0, ANY_ARGS, SECURITY },
    { "security_has_role", has_role_global, 0, ANY_ARGS, SECURITY },
    { "security_is_admin", is_admin, 0, ANY_ARGS, SECURITY },
    { "security_is_authenticated", is_authenticated, 0, ANY_ARGS, SECURITY },
    { "security_logout", logout, 0, ANY_ARGS, SECURITY },
    { "security_permissions", permissions, 0, ANY_ARGS, SECURITY },
    { "security_policy", policy, 0, ANY_ARGS, SECURITY },
    { "security_policy_allow", ALLOW, 0, ANY_ARGS, SECURITY },
    { "security_policy_check", policy_check, 0, ANY_ARGS, SECURITY },
    { "security_policy_deny", DENY, 0, ANY_ARGS, SECURITY },
    { "security_policy_list", policy_list, 0, ANY_ARGS, SECURITY },
    { "security_policy_require", policy_require, 0, ANY_ARGS, SECURITY },
    { "security_require_authenticated", require_authenticated, 0, ANY_ARGS, SECURITY },
    { "security_require_authentication", require_authenticated, 0, ANY_ARGS, SECURITY },
    { "security_require_permission", require_permission, 0, ANY_ARGS, SECURITY },
    { "security_require_role", require_role, 0, ANY_ARGS, SECURITY },
    { "security_roles", roles, 0, ANY_ARGS, SECURITY },
    { "security_set_user", set_user, 0, ANY_ARGS, SECURITY },
    { "securitycurrentuser", current_user, 0, ANY_ARGS, SECURITY },
    { "securityhasallpermissions", HAS_ALL_PERMISSIONS, 0, ANY_ARGS, SECURITY },
    { "securityhasallroles", HAS_ALL_ROLES, 0, ANY_ARGS, SECURITY },
    { "securityhasanypermission", HAS_ANY_PERMISSION, 0, ANY_ARGS, SECURITY },
    { "securityhasanyrole", HAS_ANY_ROLE, 0, ANY_ARGS, SECURITY },
    { "securityhaspermission", has_permission_global, 0, ANY_ARGS, SECURITY },
    { "securityhasrole", has_role_global, 0, ANY_ARGS, SECURITY },
    { "securityisadmin", is_admin, 0, ANY_ARGS, SECURITY },
    { "securityisauthenticated", is_authenticated, 0, ANY_ARGS, SECURITY },
    { "securitylogout", logout, 0, ANY_ARGS, SECURITY },
    { "securitypermissions", permissions, 0, ANY_ARGS, SECURITY },
    { "securitypolicy", policy, 0, ANY_ARGS, SECURITY },
    { "securitypolicyallow", ALLOW, 0, ANY_ARGS, SECURITY },
    { "securitypolicycheck", policy_check, 0, ANY_ARGS, SECURITY },
    { "securitypolicydeny", DENY, 0, ANY_ARGS, SECURITY },
    { "securitypolicylist", policy_list, 0, ANY_ARGS, SECURITY },
    { "securitypolicyrequire", policy_require, 0, ANY_ARGS, SECURITY },
    { "securityrequireauthenticated", require_authenticated, 0, ANY_ARGS, SECURITY },
    { "securityrequireauthentication", require_authenticated, 0, ANY_ARGS, SECURITY },
    { "securityrequirepermission", require_permission, 0, ANY_ARGS, SECURITY },
    { "securityrequirerole", require_role, 0, ANY_ARGS, SECURITY },
    { "securityroles", roles, 0, ANY_ARGS, SECURITY },
    { "securitysetuser", set_user, 0, ANY_ARGS, SECURITY },
};
// 37 names in two spellings, with and without underscores. A new global needs both rows and a new
// count here.
static_assert(std::size(SECURITY_GLOBALS) == 74);
// find_row compares exactly with a name that is already normalised, so a row containing a capital
// could not be reached.
static_assert(all_normalised(SECURITY_GLOBALS));
// Needed by the binary search in find_row. The underscore sorts before the lower-case letters,
// which is why the underscored rows of a prefix stand ahead of the joined ones.
static_assert(std::ranges::is_sorted(SECURITY_GLOBALS, {}, &Builtin::name));

// The name must be normalised already. lower_bound stops at the first row that is not less, so a
// miss lands on a neighbour or on the end and both have to be ruled out: "authority" stops at
// "authrequire", whose name differs, and gives null.
Builtin const* find_row(std::string_view name)
{
    auto it = std::ranges::lower_bound(SECURITY_GLOBALS, name, {}, &Builtin::name);
    return it != std::end(SECURITY_GLOBALS) && it->name == name ? &*it : nullptr;
}

}

// Takes the list itself and not the state, so any role list can be judged. An empty list is not an
// administrator's.
bool is_admin_user(std::span<std::string const> roles)
{
    return std::ranges::any_of(roles, [](std::string const& role) {
        return std::ranges::any_of(ADMIN_ROLES, [&](std::string_view admin) { return names::normalized_eq(role, admin); });
    });
}

bool current_user_is_admin(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<SecurityState>();
    return state && is_admin_user(state->roles);
}

// With the roles { "Administrators" }, a query for "editors" is not found by holds but is true
// through is_admin_user. Without a state the answer is false for every name.
bool has_role(Runtime const& rt, std::string_view role)
{
    auto const* state = rt.topic_if_made<SecurityState>();
    return state && (holds(state->roles, role) || is_admin_user(state->roles));
}

// The administrator shortcut comes from the roles: a permission that happens to be called "admin"
// grants nothing beyond itself.
bool has_permission(Runtime const& rt, std::string_view permission)
{
    auto const* state = rt.topic_if_made<SecurityState>();
    return state && (holds(state->permissions, permission) || is_admin_user(state->roles));
}

// Tests that a user is declared, without looking at the server variables.
bool has_current_user(Runtime const& rt)
{
    auto const* state = rt.topic_if_made<SecurityState>();
    return state && state->authenticated_user;
}

std::optional<std::string> authenticated_user_name(Runtime const& rt)
{
    // The user declared by the script takes precedence over what the front end reported.
    auto const* state = rt.topic_if_made<SecurityState>();
    if (state && state->authenticated_user)
        return state->authenticated_user;
    // Only what the front end put among the CGI variables: the HTTP server files request
    // headers under HTTP_ names, so a client cannot name itself here.
    for (std::string_view name : { "REMOTE_USER", "AUTH_USER", "PHP_AUTH_USER" }) {
        // The names are tried in the order listed, and an empty value counts as absent, so an
        // empty REMOTE_USER still lets AUTH_USER answer.
        auto it = rt.request.server_vars.find(name);
        if (it != rt.request.server_vars.end() && !it->second.empty())
            return it->second;
    }
    return std::nullopt;
}

// Used for single policies and for the list alike, so both have the same three fields. The name is
// kept as passed in.
Value security_policy_object(std::string name, bool allowed)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("allowed", Value::boolean(allowed));
    fields.emplace("name", Value::string(std::move(name)));
    fields.emplace("type", Value::string("security_policy"));
    return Value::object(ObjectValue::make("security_policy", {}, {}, std::move(fields)));
}

std::span<Builtin const> security_globals() { return SECURITY_GLOBALS; }

bool is_security_global_name(std::string_view name) { return find_row(name) != nullptr; }

// An empty optional means the name is not in this table. A guard's refusal comes back as a filled
// optional holding an error, so the two must not be confused. The row's function checks its own
// arguments.
std::optional<Result<Value>> call_security_global(CallContext& cx)
{
    Builtin const* row = find_row(cx.normalized_name());
    if (!row)
        return std::nullopt;
    return row->fn(cx);
}

}
