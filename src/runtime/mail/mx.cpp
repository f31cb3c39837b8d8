/*
 * Looks up the mail exchangers of a domain and turns the answer into one map of connection
 * settings. mx_lookup reads the argument, runs the DNS query and hands the result to mx_choice,
 * which does no lookup of its own and works on whatever answer it is given. A failed query is not
 * passed on as an error, since the settings then name the domain itself; a missing argument is.
 */
#include "runtime/mail/mx.h"

#include "runtime/args.h"
#include "runtime/net/dns_lookup.h"
#include "runtime/value_helpers.h"

#include <limits>

namespace tanvo::mail {

Value mx_choice(std::string_view domain, Result<Value> const& answer)
{
    // An answer without a preference ranks after every real one.
    constexpr i128 UNRANKED = std::numeric_limits<i128>::max();
    std::optional<std::pair<i128, std::string>> choice;
    if (!answer.is_error() && answer.value().is(ValueKind::Array)) {
        for (Value const& item : answer.value().array_items()) {
            if (!item.is(ValueKind::Map))
                continue;
            // Records are read by the keys "first" and "second", with "name" and "value" as the
            // fallback for each.
            Value const* preference = runtime::map_lookup_value(item, "first");
            if (!preference)
                preference = runtime::map_lookup_value(item, "name");
            i128 rank = UNRANKED;
            if (preference) {
                if (auto n = as_integer(*preference))
                    rank = *n;
            }
            Value const* host = runtime::map_lookup_value(item, "second");
            if (!host)
                host = runtime::map_lookup_value(item, "value");
            // The test on choice lets even an unranked record win when it comes first. Preferences
            // 10, 5, 5 pick the second record, as the third is not lower.
            if (!choice || rank < choice->first)
                choice.emplace(rank, host ? render(*host) : std::string(domain));
        }
    }
    ValueMap map;
    map.emplace("SSL", Value::boolean(false));
    map.emplace("domain", Value::string(domain));
    map.emplace("host", Value::string(choice ? choice->second : std::string(domain)));
    map.emplace("password", Value::string(""));
    map.emplace("priority", Value::small_integer(choice ? choice->first : 0));
    map.emplace("timeout", Value::small_integer(30));
    map.emplace("username", Value::string(""));
    return Value::map(std::move(map));
}

Result<Value> mx_lookup(Runtime&, EvaluatedArgs args)
{
    Value const* domain_value = args::value_arg_by_name_or_pos(args, { "domain" }, 0);
    if (!domain_value)
        return TanvoError("email_mxlookup requires a domain");
    std::string domain = render(*domain_value);
    std::vector<EvaluatedArg> query;
    query.push_back(EvaluatedArg { Value::string(domain), std::nullopt });
    // The record type goes in as a named argument, the domain by position.
    query.push_back(EvaluatedArg { Value::string("MX"), std::string("type") });
    return mx_choice(domain, runtime::dns::dns_lookup(query));
}

}
