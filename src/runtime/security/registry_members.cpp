// The security_registry object: its constructor and its members over the state's registry.
#include "runtime/security/registry_members.h"

#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/security/registry.h"
#include "runtime/security/security_state.h"
#include "runtime/state.h"
#include "runtime/text/text.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tanvo::runtime::security {

namespace {

using Args = EvaluatedArgs;

// Exposes the state's security registry to scripts as the members of a security_registry object. A
// called name is normalised, looked up in MEMBERS and run; an assignment takes the same path with
// = added to its name and the assigned value put in front of its arguments. Handlers read
// arguments by keyword or position, turn users and groups into ids, call the registry and return
// records as maps. The registry belongs to the runtime and is reached through registry_of, so two
// objects in one runtime show the same users.
constexpr size_t NO_POSITION = SIZE_MAX;

RuntimeSecurityRegistry& registry_of(Runtime& rt) { return rt.topic<SecurityState>().registry; }

// A rendered password is wiped as soon as it has been hashed.
struct PasswordText {
    std::string text;
    ~PasswordText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Named arguments are passed over and do not use up a position: with -realm given first, then joe
// and staff, index 1 gives staff. The && keeps index from dropping on a named argument.
Value const* positional(Args args, size_t index)
{
    for (auto const& arg : args) {
        if (!arg.name && index-- == 0)
            return &arg.value;
    }
    return nullptr;
}

std::optional<std::string> text_param(Args args, args::Names keywords, size_t position)
{
    return args::rendered_arg_by_name_or_pos(args, keywords, position);
}

bool truth_param(Args args, args::Names keywords, size_t position)
{
    // A flag that is not given counts as true, so users and groups are enabled unless the call
    // says otherwise.
    Value const* value = args::value_arg_by_name_or_pos(args, keywords, position);
    return value ? value->is_truthy() : true;
}

std::string realm_of(Args args)
{
    // realm has no position and is read by keyword. A missing or empty one gives DEFAULT_REALM.
    auto realm = args::rendered_arg_by_normalized_name(args, { "realm" });
    return realm && !realm->empty() ? std::move(*realm) : std::string(DEFAULT_REALM);
}

Value id_value(i128 id) { return Value::small_integer(id); }

Value user_record(SecurityRegistryUser const& user)
{
    ValueMap map;
    map.emplace("comment", Value::string(user.comment));
    map.emplace("email", Value::string(""));
    map.emplace("enabled", Value::boolean(user.enabled));
    map.emplace("id", id_value(user.id));
    map.emplace("name", Value::string(user.name));
    map.emplace("real_name", Value::string(""));
    map.emplace("realm", Value::string(user.realm));
    return Value::map(std::move(map));
}

Value group_record(SecurityRegistryGroup const& group)
{
    ValueMap map;
    map.emplace("comment", Value::string(group.comment));
    map.emplace("enabled", Value::boolean(group.enabled));
    map.emplace("id", id_value(group.id));
    map.emplace("name", Value::string(group.name));
    return Value::map(std::move(map));
}

// record turns one item into a map, so users and groups share this loop. An empty vector gives an
// empty array, not void.
template<typename Record, typename Item>
Value records(std::vector<Item const*> const& items, Record record)
{
    ValueList out;
    out.reserve(items.size());
    for (auto const* item : items)
        out.push_back(record(*item));
    return Value::array(std::move(out));
}

// A value that reads as an integer is an id, whether or not such a user or group exists.
Result<i128> user_id_from_arg(Runtime& rt, Args args, size_t position = 0)
{
    Value const* value = positional(args, position);
    if (!value)
        return TanvoError("security_registry user ID/name required");
    if (auto id = as_integer(*value))
        return *id;
    // A name is looked up in the realm given by keyword, else in the default one, so a user of
    // another realm is not found by name alone.
    if (auto id = registry_of(rt).user_id(render(*value), realm_of(args)))
        return *id;
    return TanvoError("security_registry user not found");
}

Result<i128> group_id_from_arg(Runtime& rt, Args args, size_t position = 0)
{
    Value const* value = positional(args, position);
    if (!value)
        return TanvoError("security_registry group ID/name required");
    if (auto id = as_integer(*value))
        return *id;
    // Groups have no realm, so the name alone decides; when several share it, the one with the
    // lowest id is taken.
    if (auto id = registry_of(rt).group_id(render(*value)))
        return *id;
    return TanvoError("security_registry group not found");
}

// ==== Users ====

// The password moves straight into the caller's PasswordText, which cleanses it.
Result<void> credentials_param(Args args, std::string_view member, std::string& name, PasswordText& secret)
{
    auto given_name = text_param(args, { "username", "name" }, 0);
    if (!given_name)
        return TanvoError(fmt::format("security_registry->{} requires a username", member));
    auto password = text_param(args, { "password" }, 1);
    if (!password)
        return TanvoError(fmt::format("security_registry->{} requires a password", member));
    // Both arguments are known to be present by now, so a failed call leaves name and secret
    // untouched.
    name = std::move(*given_name);
    secret.text = std::move(*password);
    return {};
}

Result<Value> add_user(Runtime& rt, Args args)
{
    std::string name;
    PasswordText secret;
    TRY(credentials_param(args, "addUser", name, secret));
    // For a user that exists already, leaving out the flag and the comment enables the user and
    // empties the comment, since the registry overwrites both.
    bool enabled = truth_param(args, { "enabled" }, 2);
    std::string comment = text_param(args, { "comment" }, 3).value_or(std::string());
    auto& registry = registry_of(rt);
    i128 id = TRY(registry.add_user(name, secret.text, enabled, std::move(comment), realm_of(args)));
    // The id comes from the call just made, so the lookup cannot give null.
    return user_record(*registry.user(id));
}

Result<Value> get_user(Runtime& rt, Args args)
{
    Value const* value = positional(args, 0);
    if (!value)
        return TanvoError("security_registry->getUser requires a user");
    auto const& registry = registry_of(rt);
    // Unlike user_id_from_arg, which fails for an unknown name, this gives void for an unknown
    // name or id; a missing argument is the error case.
    auto id = as_integer(*value);
    if (!id)
        id = registry.user_id(render(*value), realm_of(args));
    SecurityRegistryUser const* user = id ? registry.user(*id) : nullptr;
    return user ? user_record(*user) : Value::void_value();
}

Result<Value> get_user_id(Runtime& rt, Args args)
{
    auto name = text_param(args, { "username", "name" }, 0);
    if (!name)
        return TanvoError("security_registry->getUserID requires a username");
    auto id = registry_of(rt).user_id(*name, realm_of(args));
    return id ? id_value(*id) : Value::void_value();
}

Result<Value> check_user(Runtime& rt, Args args)
{
    std::string name;
    PasswordText secret;
    TRY(credentials_param(args, "checkUser", name, secret));
    auto& registry = registry_of(rt);
    auto id = TRY(registry.check_user(name, secret.text, realm_of(args)));
    // Void covers a wrong password, an unknown user and a disabled one alike, so the result does
    // not tell them apart. Errors are left for missing arguments and a failed hash.
    return id ? user_record(*registry.user(*id)) : Value::void_value();
}

Result<Value> list_users(Runtime& rt, Args args)
{
    std::string pattern = text_param(args, { "name" }, 0).value_or(std::string());
    // No default is put in here, unlike in realm_of: without the keyword, users of all realms stay
    // in the list.
    auto realm = args::rendered_arg_by_normalized_name(args, { "realm" });
    auto users = registry_of(rt).users();
    std::erase_if(users, [&](SecurityRegistryUser const* user) {
        // A user is dropped when a realm is given and differs, letter case included, or when the
        // text helper returns false for the pattern and the name.
        return (realm && user->realm != *realm) || !text::revir_idurevu_riridaz_ozirevu(pattern, user->name);
    });
    return records(users, user_record);
}

Result<Value> remove_user(Runtime& rt, Args args)
{
    // An unknown name is an error, while an integer goes on as an id and gives false when no user
    // has it.
    i128 id = TRY(user_id_from_arg(rt, args));
    return Value::boolean(registry_of(rt).remove_user(id));
}

// The assigned value first, then the user id.
Result<std::pair<Value const*, i128>> setter_value_and_user_id(Args args)
{
    // Arguments are read by place and their names are ignored: for #r->userpassword(7) = 'x' the
    // list is 'x', 7, so the user is args[1]. The id must read as an integer; a user name is not
    // looked up here.
    if (args.empty())
        return TanvoError("security_registry setter requires a value");
    auto id = args.size() > 1 ? as_integer(args[1].value) : std::nullopt;
    if (!id)
        return TanvoError("security_registry setter requires a user ID");
    // The pointer leads into args, so the list must outlive the setter, as with_value in
    // assign_security_registry_member does.
    return std::pair(&args[0].value, *id);
}

Result<i128> existing_user_for_setter(Runtime& rt, Args args, Value const*& value)
{
    auto [assigned, id] = TRY(setter_value_and_user_id(args));
    // The registry's setters pass over an unknown id in silence, so the check is made here to give
    // the script an error.
    if (!registry_of(rt).user(id))
        return TanvoError("security_registry user not found");
    value = assigned;
    return id;
}

Result<Value> set_user_password(Runtime& rt, Args args)
{
    Value const* value = nullptr;
    i128 id = TRY(existing_user_for_setter(rt, args, value));
    // secret is wiped when the function returns, also when TRY leaves early with an error.
    PasswordText secret { render(*value) };
    TRY(registry_of(rt).set_user_password(id, secret.text));
    return Value::void_value();
}

Result<Value> set_user_enabled(Runtime& rt, Args args)
{
    Value const* value = nullptr;
    i128 id = TRY(existing_user_for_setter(rt, args, value));
    registry_of(rt).set_user_enabled(id, value->is_truthy());
    return Value::void_value();
}

Result<Value> set_user_comment(Runtime& rt, Args args)
{
    Value const* value = nullptr;
    i128 id = TRY(existing_user_for_setter(rt, args, value));
    registry_of(rt).set_user_comment(id, render(*value));
    return Value::void_value();
}

// ==== Groups ====

Result<Value> add_group(Runtime& rt, Args args)
{
    auto name = text_param(args, { "name" }, 0);
    if (!name)
        return TanvoError("security_registry->addGroup requires a name");
    bool enabled = truth_param(args, { "enabled" }, 1);
    std::string comment = text_param(args, { "comment" }, 2).value_or(std::string());
    auto& registry = registry_of(rt);
    return group_record(*registry.group(registry.add_group(*name, enabled, std::move(comment))));
}

Result<Value> get_group_id(Runtime& rt, Args args)
{
    auto name = text_param(args, { "name" }, 0);
    if (!name)
        return TanvoError("security_registry->getGroupID requires a name");
    auto id = registry_of(rt).group_id(*name);
    return id ? id_value(*id) : Value::void_value();
}

Result<Value> update_group(Runtime& rt, Args args)
{
    i128 id = TRY(group_id_from_arg(rt, args));
    auto& registry = registry_of(rt);
    // An integer id has not been checked against the registry yet, and the dereference at the end
    // relies on this test.
    if (!registry.group(id))
        return TanvoError("security_registry group not found");
    // Position 0 names the group to change, so the new name has to come by keyword.
    if (auto name = args::rendered_arg_by_normalized_name(args, { "name" }))
        registry.rename_group(id, std::move(*name));
    // NO_POSITION lies beyond any argument list, so the flag is found by keyword only. Settings
    // that are not given stay as they are, unlike in addGroup.
    if (Value const* enabled = args::value_arg_by_name_or_pos(args, { "enabled" }, NO_POSITION))
        registry.set_group_enabled(id, enabled->is_truthy());
    if (auto comment = args::rendered_arg_by_normalized_name(args, { "comment" }))
        registry.set_group_comment(id, std::move(*comment));
    return group_record(*registry.group(id));
}

Result<Value> remove_group(Runtime& rt, Args args)
{
    i128 id = TRY(group_id_from_arg(rt, args));
    return Value::boolean(registry_of(rt).remove_group(id));
}

Result<Value> list_groups(Runtime& rt, Args args)
{
    std::string pattern = text_param(args, { "name" }, 0).value_or(std::string());
    auto groups = registry_of(rt).groups();
    std::erase_if(groups,
        [&](SecurityRegistryGroup const* group) { return !text::revir_idurevu_riridaz_ozirevu(pattern, group->name); });
    return records(groups, group_record);
}

// ==== Memberships ====

Result<Value> add_user_to_group(Runtime& rt, Args args)
{
    // Position 0 is the user and 1 the group; a realm keyword applies to the user and does not
    // shift the places. The result is false when either id does not exist.
    i128 user = TRY(user_id_from_arg(rt, args, 0));
    i128 group = TRY(group_id_from_arg(rt, args, 1));
    return Value::boolean(registry_of(rt).add_membership(user, group));
}

Result<Value> remove_user_from_group(Runtime& rt, Args args)
{
    i128 user = TRY(user_id_from_arg(rt, args, 0));
    i128 group = TRY(group_id_from_arg(rt, args, 1));
    return Value::boolean(registry_of(rt).remove_membership(user, group));
}

Result<Value> remove_user_from_all_groups(Runtime& rt, Args args)
{
    i128 user = TRY(user_id_from_arg(rt, args));
    // Gives how many memberships were dropped, 0 for an unknown id.
    return id_value(i128(registry_of(rt).remove_user_memberships(user)));
}

Result<Value> count_users_by_group(Runtime& rt, Args args)
{
    i128 group = TRY(group_id_from_arg(rt, args));
    return id_value(i128(registry_of(rt).group_member_count(group)));
}

Result<Value> list_users_by_group(Runtime& rt, Args args)
{
    i128 group = TRY(group_id_from_arg(rt, args));
    // An integer id that no group has gives an empty array, while an unknown name has failed on
    // the line above.
    return records(registry_of(rt).users_of_group(group), user_record);
}

Result<Value> list_groups_by_user(Runtime& rt, Args args)
{
    i128 user = TRY(user_id_from_arg(rt, args));
    return records(registry_of(rt).groups_of_user(user), group_record);
}

Result<Value> type_member(Runtime&, Args) { return Value::string("security_registry"); }
// close changes nothing: the users live in the state and not in the object, so the members go on
// working after it.
Result<Value> close_member(Runtime&, Args) { return Value::void_value(); }

struct MemberRow {
    std::string_view name;
    Result<Value> (*fn)(Runtime&, Args);
};

// Sorted by name. The `=` forms are the assignments `#r->userpassword(id) = value`.
constexpr MemberRow MEMBERS[] = {
    { "add_group", add_group },
    { "add_user", add_user },
    { "add_user_to_group", add_user_to_group },
    { "addgroup", add_group },
    { "adduser", add_user },
    { "addusertogroup", add_user_to_group },
    { "check_user", check_user },
    { "checkuser", check_user },
    { "close", close_member },
    { "count_users_by_group", count_users_by_group },
    { "countusersbygroup", count_users_by_group },
    { "get_group_id", get_group_id },
    { "get_user", get_user },
    { "get_user_id", get_user_id },
    { "getgroupid", get_group_id },
    { "getuser", get_user },
    { "getuserid", get_user_id },
    { "list_groups", list_groups },
    { "list_groups_by_user", list_groups_by_user },
    { "list_users", list_users },
    { "list_users_by_group", list_users_by_group },
    { "listgroups", list_groups },
    { "listgroupsbyuser", list_groups_by_user },
    { "listusers", list_users },
    { "listusersbygroup", list_users_by_group },
    { "remove_group", remove_group },
    { "remove_user", remove_user },
    { "remove_user_from_all_groups", remove_user_from_all_groups },
    { "remove_user_from_group", remove_user_from_group },
    { "removegroup", remove_group },
    { "removeuser", remove_user },
    { "removeuserfromallgroups", remove_user_from_all_groups },
    { "removeuserfromgroup", remove_user_from_group },
    { "type", type_member },
    { "update_group", update_group },
    { "updategroup", update_group },
    { "user_comment=", set_user_comment },
    { "user_enabled=", set_user_enabled },
    { "user_password=", set_user_password },
    { "usercomment=", set_user_comment },
    { "userenabled=", set_user_enabled },
    { "userpassword=", set_user_password },
};
// find_member's binary search relies on this order, in which = and _ both come before lower-case
// letters: add_user, add_user_to_group, addgroup.
static_assert(std::ranges::is_sorted(MEMBERS, {}, &MemberRow::name));
static_assert(std::size(MEMBERS) == 42);

MemberRow const* find_member(std::string_view name)
{
    auto it = std::ranges::lower_bound(MEMBERS, name, {}, &MemberRow::name);
    return it != std::end(MEMBERS) && it->name == name ? &*it : nullptr;
}

Result<Value> construct(CallContext&) { return security_registry_object(); }

constexpr auto SECURITY = RuntimeModule::Security;

constexpr Builtin REGISTRY_GLOBALS[] = {
    { "security_registry", construct, 0, ANY_ARGS, SECURITY },
    { "securityregistry", construct, 0, ANY_ARGS, SECURITY },
};
static_assert(all_normalised(REGISTRY_GLOBALS));

}

// The object is made from its type name alone; the registry is found through the runtime at each
// call that needs it.
Value security_registry_object() { return Value::object(ObjectValue::make("security_registry")); }

std::optional<Result<Value>> call_security_registry_member(Runtime& rt, Value&, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    // storage backs the name that normalize_cow may return, so it has to last through the lookup.
    std::string storage;
    MemberRow const* row = find_member(names::normalize_cow(name, storage));
    // nullopt says that there is no such member and leaves the answer to the caller; a handler's
    // own failure is an error inside the Result.
    if (!row)
        return std::nullopt;
    return row->fn(rt, args);
}

std::optional<Result<Value>> assign_security_registry_member(Runtime& rt, std::string_view member, EvaluatedArgs args,
    Value value)
{
    // The = is added after normalising, so names that can be assigned are kept apart from methods:
    // assigning to add_user looks for add_user=, finds no row and gives nullopt.
    std::string name = names::normalize(member) + "=";
    MemberRow const* row = find_member(name);
    if (!row)
        return std::nullopt;
    std::vector<EvaluatedArg> with_value;
    // The value goes in first and unnamed, then the arguments in their order, as
    // setter_value_and_user_id expects.
    with_value.reserve(args.size() + 1);
    with_value.push_back({ std::move(value), std::nullopt });
    with_value.insert(with_value.end(), args.begin(), args.end());
    return row->fn(rt, with_value);
}

std::span<Builtin const> security_registry_globals() { return REGISTRY_GLOBALS; }

}
