// The ldap global, the scope numbers, and the members of ldap objects.
#include "runtime/net/ldap_object.h"

#include "runtime/args.h"
#include "runtime/builtin.h"
#include "runtime/names.h"
#include "runtime/objects/value_graph.h"
#include "value.h"
#include "value_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <arpa/inet.h>

namespace tanvo::runtime::ldap {

namespace {

// Used twice: as the first value of the timeout field, and by ldap_config when that field holds no
// usable number.
constexpr i128 DEFAULT_TIMEOUT = 30;
// Ties the field name to the prefix that marks hidden fields; renaming one without the other stops
// the build.
static_assert(PASSWORD_FIELD.starts_with(value_graph::SECRET_FIELD_PREFIX));

using Answer = std::optional<Result<Value>>;

// An Answer has three states: no value means the member is not served here, otherwise it holds
// either a result or an error. These two helpers build the filled states.
Answer answer(Value value) { return Result<Value>(std::move(value)); }
Answer failure(TanvoError error) { return Result<Value>(std::move(error)); }

Value empty_staticarray() { return collection_object("staticarray", {}); }

// Every keyword becomes a field; a password goes to the hidden field instead.
void store_keywords(ObjectValue const& object, EvaluatedArgs args)
{
    for (auto const& arg : args) {
        // Positional arguments have no name to store under; the callers pick them up by position
        // afterwards.
        if (!arg.name)
            continue;
        // The normalised name serves both the password test and the field key, so the test sees
        // exactly the name that would be stored.
        std::string name = names::normalize(*arg.name);
        if (name == "password")
            object.insert_field(std::string(PASSWORD_FIELD), Value::string(render(arg.value)));
        else
            object.insert_field(std::move(name), arg.value);
    }
}

// Runs after store_keywords, so that a host given by position or as "server" also ends up in the
// "host" field. A port that is no integer is not written here, and ldap_config picks the default
// for it later.
void apply_host_and_port(ObjectValue const& object, EvaluatedArgs args)
{
    if (auto host = args::rendered_arg_by_name_or_pos(args, { "host", "server" }, 0))
        object.insert_field("host", Value::string(std::move(*host)));
    if (Value const* port = args::value_arg_by_name_or_pos(args, { "port" }, 1)) {
        if (auto number = as_integer(*port))
            object.insert_field("port", Value::small_integer(*number));
    }
}

// A missing field reads as an empty string, so callers need only one emptiness test.
std::string rendered_field(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field ? render(*field) : std::string();
}

bool truthy_field(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field && field->is_truthy();
}

// The defaults go in first so that keywords can replace them. No connection is made here; each
// operation opens its own from these fields.
Value make_ldap_object(EvaluatedArgs args)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("host", Value::string(""));
    fields.emplace("port", Value::small_integer(389));
    fields.emplace("timeout", Value::small_integer(DEFAULT_TIMEOUT));
    fields.emplace("ssl", Value::boolean(false));
    fields.emplace("open", Value::boolean(false));
    fields.emplace("code", Value::small_integer(0));
    fields.emplace("results", empty_staticarray());
    fields.emplace("referrals", empty_staticarray());
    ObjectValue object = ObjectValue::make("ldap", {}, {}, std::move(fields));
    store_keywords(object, args);
    apply_host_and_port(object, args);
    // With TLS on, the plain port 389 or an unusable one becomes 636, while an explicit port such
    // as 10636 stays.
    if (truthy_field(object, "ssl")) {
        auto port = object.get_field("port");
        auto number = port ? as_integer(*port) : std::nullopt;
        if (!number || *number == 389)
            object.insert_field("port", Value::small_integer(636));
    }
    return Value::object(std::move(object));
}

// A password sent in clear text is refused unless it stays on this machine or the script
// says so.
Result<void> check_plain_bind(ObjectValue const& object, LdapConfig const& config, std::string_view password)
{
    // An empty password passes because there is no secret to expose.
    if (password.empty() || config.ssl || is_loopback_host(config.host))
        return {};
    // These switches have no code of their own elsewhere: store_keywords puts them into fields
    // like any other keyword.
    if (truthy_field(object, "allow_plain_bind") || truthy_field(object, "allowplainbind"))
        return {};
    return TanvoError(fmt::format("ldap refuses a password bind without TLS to `{}`", config.host));
}

// Updates the settings from the arguments, then makes a trial connection that is destroyed at
// once. A missing host is returned as an error, but a failed connection only sets "open" to false
// and "code" to 80, so the script has to look at those.
Answer open_member(Value& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    store_keywords(object, args);
    apply_host_and_port(object, args);
    if (Value const* timeout = args::value_arg_by_name_or_pos(args, { "timeout", "timeoutsecs" }, 2)) {
        if (auto number = as_integer(*timeout))
            object.insert_field("timeout", Value::small_integer(*number));
    }
    auto config = ldap_config(object);
    if (config.is_error())
        return failure(config.release_error());
    // Only the outcome counts: nothing is sent, and the connection error is dropped.
    bool opened = !LdapClient::connect(config.value()).is_error();
    object.insert_field("open", Value::boolean(opened));
    object.insert_field("code", Value::small_integer(opened ? 0 : 80));
    return answer(receiver);
}

// Binds once on a connection of its own, whether or not open was called. The credentials are
// stored before the attempt because search_member reads them back and binds again on its own
// connection; they stay stored even if this bind fails.
Answer authenticate_member(Value& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    std::string name = args::rendered_arg_by_name_or_pos(args, { "username", "user", "dn" }, 0).value_or("");
    std::string password = args::rendered_arg_by_name_or_pos(args, { "password", "pass" }, 1).value_or("");
    object.insert_field("username", Value::string(name));
    object.insert_field(std::string(PASSWORD_FIELD), Value::string(password));
    // Drops a field under the visible name, if there is one, now that the hidden field holds the
    // password.
    object.remove_field("password");
    // TRY returns from the function it stands in, so the steps sit in a lambda whose Result type
    // fits; the outer function turns the outcome into an Answer.
    auto run = [&]() -> Result<i128> {
        auto config = TRY(ldap_config(object));
        // Must come before the bind, which is what puts the password on the wire.
        TRY(check_plain_bind(object, config, password));
        auto client = TRY(LdapClient::connect(config));
        i128 code = TRY(client.bind(name, password));
        (void)client.unbind();
        return code;
    };
    auto code = run();
    if (code.is_error())
        return failure(code.release_error());
    // A bind the server refuses is not an error here: its nonzero result code is stored and the
    // receiver is returned as usual.
    object.insert_field("code", Value::small_integer(code.value()));
    return answer(receiver);
}

// Without an argument the list is "*", which in LDAP asks for all user attributes. An array is
// taken item by item without trimming, while other values are rendered and split at commas: "cn,
// mail,,sn" gives cn, mail and sn.
std::vector<std::string> attribute_list(Value const* given)
{
    if (!given)
        return { "*" };
    std::vector<std::string> names_;
    if (given->is(ValueKind::Array)) {
        for (auto const& item : given->array_items())
            names_.push_back(render(item));
        return names_;
    }
    std::string text = render(*given);
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // For the last piece the count is npos, so substr runs to the end of the text.
        std::string_view piece = trim_white_space(
            std::string_view(text).substr(start, comma == std::string::npos ? comma : comma - start));
        if (!piece.empty())
            names_.emplace_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names_;
}

// Runs one search on a fresh connection and leaves the outcome in the fields "code", "results" and
// "referrals". The call itself answers with an empty value; scripts read the fields through the
// members of the same names.
Answer search_member(ObjectValue const& object, EvaluatedArgs args)
{
    auto base = args::rendered_arg_by_name_or_pos(args, { "base" }, 0);
    // Only an absent base is refused. An empty one passes, and in LDAP it names the root of the
    // directory tree.
    if (!base)
        return failure(TanvoError("ldap->search requires -base"));
    int scope = 2;
    if (Value const* given = args::value_arg_by_name_or_pos(args, { "scope" }, 1)) {
        // Numbers outside the range are clamped, so -3 becomes 0 and 7 becomes 2; a value that is
        // no integer leaves the default 2.
        if (auto number = as_integer(*given))
            scope = *number < 0 ? 0 : *number > 2 ? 2 : int(*number);
    }
    std::string filter = args::rendered_arg_by_name_or_pos(args, { "filter" }, 2).value_or("");
    if (filter.empty())
        filter = "(objectClass=*)";
    auto attributes = attribute_list(args::value_arg_by_name_or_pos(args, { "attributes", "attrs" }, 3));
    Value const* types = args::value_arg_by_name_or_pos(
        args, { "attributeonly", "attribute_only", "attributesonly", "attributes_only" }, 4);

    // There are three ways out: an error, an empty optional when the server refused the bind, or
    // the outcome of the search.
    auto run = [&]() -> Result<std::optional<SearchOutcome>> {
        auto config = TRY(ldap_config(object));
        std::string name = rendered_field(object, "username");
        std::string password = rendered_field(object, PASSWORD_FIELD);
        // With neither a name nor a password stored, the search goes out without a bind. Otherwise
        // the clear text check comes first, before a connection is opened.
        if (!name.empty() || !password.empty())
            TRY(check_plain_bind(object, config, password));
        auto client = TRY(LdapClient::connect(config));
        if (!name.empty() || !password.empty()) {
            i128 code = TRY(client.bind(name, password));
            // The refusal's code is recorded here because the empty optional carries none.
            // "results" and "referrals" keep the values of the previous search.
            if (code != 0) {
                object.insert_field("code", Value::small_integer(code));
                (void)client.unbind();
                return std::optional<SearchOutcome>();
            }
        }
        // The request only borrows the base, the filter and the attribute list. They are locals of
        // the enclosing function, which outlive this call because the lambda runs inside it.
        SearchRequest request { *base, scope, filter, &attributes, types && types->is_truthy() };
        auto outcome = TRY(client.search(request));
        (void)client.unbind();
        return std::optional<SearchOutcome>(std::move(outcome));
    };
    auto outcome = run();
    if (outcome.is_error())
        return failure(outcome.release_error());
    // Entries are stored together with the result code even when it is not 0, so a script should
    // check "code" before relying on "results".
    if (auto& done = outcome.value()) {
        ValueList referrals;
        referrals.reserve(done->referrals.size());
        for (auto& uri : done->referrals)
            referrals.push_back(Value::string(std::move(uri)));
        object.insert_field("code", Value::small_integer(done->result_code));
        object.insert_field("results", ldap_results_value(std::move(done->entries)));
        object.insert_field("referrals", collection_object("staticarray", std::move(referrals)));
    }
    return answer(Value());
}

// The three scope numbers are those of the LDAP search request: 0 for the base object, 1 for one
// level and 2 for the whole subtree.
Result<Value> scope_base(CallContext&) { return Value::small_integer(0); }
Result<Value> scope_one_level(CallContext&) { return Value::small_integer(1); }
Result<Value> scope_subtree(CallContext&) { return Value::small_integer(2); }
Result<Value> ldap_global(CallContext& cx) { return make_ldap_object(cx.args()); }

struct GlobalRow {
    std::string_view name;
    Result<Value> (*fn)(CallContext&);
};

// Names are compared exactly with the normalised name of the call, so each accepted spelling needs
// a row of its own.
constexpr GlobalRow LDAP_GLOBALS[] = {
    { "ldap", ldap_global },
    { "ldap_scope_base", scope_base },
    { "ldap_scope_one_level", scope_one_level },
    { "ldap_scope_onelevel", scope_one_level },
    { "ldap_scope_subtree", scope_subtree },
    { "ldapscopebase", scope_base },
    { "ldapscopeone_level", scope_one_level },
    { "ldapscopeonelevel", scope_one_level },
    { "ldapscopesubtree", scope_subtree },
};

GlobalRow const* find_global(std::string_view name)
{
    auto it = std::ranges::find(LDAP_GLOBALS, name, &GlobalRow::name);
    return it == std::end(LDAP_GLOBALS) ? nullptr : it;
}

}

// Shares find_global with call_global, so a name reported as served here is also one that the call
// finds.
bool global_serves(std::string_view name) { return find_global(name) != nullptr; }

std::optional<Result<Value>> call_global(CallContext& cx)
{
    if (GlobalRow const* row = find_global(cx.normalized_name()))
        return row->fn(cx);
    return std::nullopt;
}

// Each member works from the object's fields, not from a kept connection. No value tells the
// caller that the receiver or the name is not handled here.
std::optional<Result<Value>> call_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (name == "type")
        return answer(Value::string("ldap"));
    if (name == "open")
        return open_member(receiver, object, args);
    if (name == "authenticate")
        return authenticate_member(receiver, object, args);
    if (name == "search")
        return search_member(object, args);
    // There is no connection to shut, since each operation ends its own; only the "open" field
    // changes.
    if (name == "close") {
        object.insert_field("open", Value::boolean(false));
        return answer(Value());
    }
    if (name == "code")
        return answer(object.get_field("code").value_or(Value::small_integer(0)));
    if (name == "results" || name == "referrals")
        return answer(object.get_field(name).value_or(empty_staticarray()));
    return std::nullopt;
}

// Turns the loosely typed fields into a checked configuration for each operation. Scripts can
// store any value under these names, so the ranges are enforced here and not when a field is
// written. Only an empty host is an error; other unusable values fall back to defaults.
Result<LdapConfig> ldap_config(ObjectValue const& object)
{
    LdapConfig config;
    config.host = rendered_field(object, "host");
    if (config.host.empty())
        return TanvoError("ldap requires a host");
    config.ssl = truthy_field(object, "ssl");
    auto port = object.get_field("port");
    auto number = port ? as_integer(*port) : std::nullopt;
    // A number outside 0 to 65535 counts as missing: 70000 becomes 636 with TLS and 389 without.
    config.port = number && *number >= 0 && *number <= 65535 ? uint16_t(*number) : config.ssl ? 636 : 389;
    // Repeats the rule of make_ldap_object because open can turn on "ssl" after the port field was
    // set to 389.
    if (config.ssl && config.port == 389)
        config.port = 636;
    auto timeout_field = object.get_field("timeout");
    auto timeout = timeout_field ? as_integer(*timeout_field) : std::nullopt;
    // A missing, non-integer or too large value gives 30 seconds. The bound is tested before the
    // cast to uint64_t, which would otherwise wrap. A negative value becomes 0, meaning no limit.
    if (!timeout || *timeout >= (i128(1) << 64))
        config.timeout_seconds = uint64_t(DEFAULT_TIMEOUT);
    else
        config.timeout_seconds = *timeout < 0 ? 0 : uint64_t(*timeout);
    // The first spelling in this order that exists decides, even if a later one disagrees. With
    // none set, verification stays on.
    for (std::string_view name : { "sslverifypeer", "ssl_verify_peer", "verifypeer", "verify_peer", "verify" }) {
        if (auto field = object.get_field(name)) {
            config.verify_peer = field->is_truthy();
            break;
        }
    }
    return config;
}

// Builds nested lists of pairs: each entry pairs its DN with a staticarray, whose items pair an
// attribute description with its value. The strings are moved out of the entries, which is why
// they are taken by value.
Value ldap_results_value(std::vector<LdapEntry> entries)
{
    ValueList results;
    results.reserve(entries.size());
    for (auto& entry : entries) {
        ValueList attributes;
        attributes.reserve(entry.attributes.size());
        for (auto& [description, values] : entry.attributes) {
            Value value;
            // One value becomes a plain string; two or more become a staticarray, and so does
            // none, which gives an empty one.
            if (values.size() == 1) {
                value = Value::string(std::move(values.front()));
            } else {
                ValueList items;
                items.reserve(values.size());
                for (auto& text : values)
                    items.push_back(Value::string(std::move(text)));
                value = collection_object("staticarray", std::move(items));
            }
            attributes.push_back(pair_value(Value::string(std::move(description)), std::move(value)));
        }
        results.push_back(pair_value(Value::string(std::move(entry.dn)), collection_object("staticarray", std::move(attributes))));
    }
    return collection_object("staticarray", std::move(results));
}

// Judges the text alone and resolves no names: a host name other than localhost is not loopback
// here, even if it maps to 127.0.0.1. check_plain_bind relies on this to decide whether a password
// may go out without TLS.
bool is_loopback_host(std::string_view host)
{
    // inet_pton needs a terminated string, which a string_view does not guarantee.
    std::string text(host);
    if (names::normalize(text) == "localhost")
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}
