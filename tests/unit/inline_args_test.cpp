/*
 * Checks how evaluated call arguments fill a db::InlineRequest, and how a request and its query
 * result become the map that scripts read back. The argument tests build EvaluatedArg lists with
 * the small helpers, run them through apply_inline_args and inspect the request or the error text.
 * Order matters throughout: an operator or sort order can wait in the request for a later field,
 * and a later argument can override an earlier one. The result tests feed hand-made requests to
 * inline_result_map and read the map by name. The last test runs real scripts and looks at the
 * InlineState they leave in the runtime.
 */
#include "runtime/dbal/inline_args.h"
#include "runtime/dbal/inline_state.h"
#include "runtime/dbal/inline_values.h"
#include "runtime/state.h"
#include "value_items.h"

#include <gtest/gtest.h>

namespace tanvo::runtime::dbal {

namespace {

// The aggregate takes the value first and the optional name second, the reverse of this helper's
// parameters.
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }
EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
Value text(std::string_view t) { return Value::string(t); }

// Uses EXPECT because ASSERT returns without a value and would not compile here. After a failure
// the caller still gets the request, filled as far as it went.
db::InlineRequest applied(std::vector<EvaluatedArg> const& args)
{
    db::InlineRequest request;
    auto done = apply_inline_args(request, args);
    EXPECT_FALSE(done.is_error()) << (done.is_error() ? std::string(done.error().message()) : "");
    return request;
}

// An unexpected success comes back as the text "no error", so a comparison fails with a readable
// difference.
std::string error_of(std::vector<EvaluatedArg> const& args)
{
    db::InlineRequest request;
    auto done = apply_inline_args(request, args);
    return done.is_error() ? std::string(done.error().message()) : "no error";
}

// Keeps the order in which the arguments were recorded, which the callers compare along with the
// spelling.
std::vector<std::string> param_keys(db::InlineRequest const& request)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : request.action_params)
        keys.push_back(key);
    return keys;
}

}

TEST(InlineArgs, NamesNormaliseByTrimmingDashesAndLoweringAscii)
{
    EXPECT_EQ(normalize_inline_arg_name("maxRecords"), "maxrecords");
    // The outer blanks have to go before the dashes, or the dashes would not be at the edge to be
    // trimmed.
    EXPECT_EQ(normalize_inline_arg_name("  --MAXRECORDS "), "maxrecords");
    // Lowering covers ASCII letters alone, so the UTF-8 bytes of the capital umlaut stay as they
    // are.
    EXPECT_EQ(normalize_inline_arg_name("-Ärger"), "Ärger");
    EXPECT_EQ(normalize_inline_arg_name("---"), "");
    EXPECT_TRUE(is_search_operator_name("nrx"));
    // The lookup does not lower its input: callers must pass an already normalised name.
    EXPECT_FALSE(is_search_operator_name("NRX"));
    EXPECT_FALSE(is_search_operator_name("table"));
}

TEST(InlineArgs, KeywordsThenAFlagAreRecordedInOrder)
{
    // The first two names come without a dash and are recorded with one. The action goes the other
    // way: the dash is dropped in request.action but kept in the recorded key.
    auto request = applied({ keyword("database", text("shop")), keyword("table", text("people")),
        positional(text("-search")) });
    EXPECT_EQ(request.database, "shop");
    EXPECT_EQ(request.table, "people");
    EXPECT_EQ(request.action, "search");
    EXPECT_EQ(param_keys(request), (std::vector<std::string> { "-database", "-table", "-search" }));
}

TEST(InlineArgs, OperatorAppliesToTheOneFieldThatFollows)
{
    // The operator waits in pending_operator until the first field uses it up, so firstname gets
    // "cn" and lastname falls back to the default "bw".
    auto request = applied({ keyword("op", text("cn")), keyword("firstName", text("Jo")),
        keyword("lastName", text("Smith")) });
    ASSERT_EQ(request.search_params.size(), 2u);
    EXPECT_EQ(request.search_params[0].field, "firstname");
    EXPECT_EQ(request.search_params[0].op, "cn");
    EXPECT_EQ(request.search_params[1].field, "lastname");
    EXPECT_EQ(request.search_params[1].op, "bw");
    EXPECT_FALSE(request.pending_operator);
    // The params map is keyed by the normalised name, unlike the recorded list checked next, where
    // index 0 belongs to the operator argument.
    EXPECT_EQ(render(request.params.at("firstname")), "Jo");
    // The recorded key keeps the spelling of a name that is no argument name.
    EXPECT_EQ(param_keys(request)[1], "firstName");
}

TEST(InlineArgs, SearchOperatorFlagSetsThePendingOperator)
{
    // The dashed text is followed by a keyword argument, so it stands alone as a flag and its own
    // name becomes the operator for city.
    auto request = applied({ positional(text("-neq")), keyword("city", text("Rome")) });
    ASSERT_EQ(request.search_params.size(), 1u);
    EXPECT_EQ(request.search_params[0].op, "neq");
    // A false value on an operator name leaves no operator pending, so age is compared with the
    // default.
    auto falsy = applied({ keyword("gt", Value::boolean(false)), keyword("age", Value::small_integer(3)) });
    EXPECT_EQ(falsy.search_params.at(0).op, "bw");
}

TEST(InlineArgs, SortOrdersAttachToTheLastFieldOrWaitForTheNext)
{
    // The order goes to the field already present, a. It is not carried over to b, which starts
    // out ascending.
    auto request = applied({ keyword("sortField", text("a")), keyword("sortOrder", text("descending")),
        keyword("sortField", text("b")) });
    ASSERT_EQ(request.sort_params.size(), 2u);
    EXPECT_EQ(request.sort_params[0].order, "descending");
    EXPECT_EQ(request.sort_params[1].order, "ascending");

    // With no field to attach to yet, the order is held and given to the next one, here named
    // through the alias sortColumn.
    auto early = applied({ keyword("sortOrder", text("descending")), keyword("sortColumn", text("a")) });
    ASSERT_EQ(early.sort_params.size(), 1u);
    EXPECT_EQ(early.sort_params[0].order, "descending");

    // A second order for the same field overwrites the first, so "x" gives way to "y". Spellings
    // with and without the underscore count as the same argument.
    auto again = applied({ keyword("sort_field", text("a")), keyword("sort_order", text("x")),
        keyword("sortorder", text("y")) });
    EXPECT_EQ(again.sort_params.at(0).order, "y");

    // An order with no field creates no sort entry and simply stays pending.
    auto lonely = applied({ keyword("sortorder", text("descending")) });
    EXPECT_TRUE(lonely.sort_params.empty());
    EXPECT_EQ(lonely.pending_sort_order, "descending");
}

TEST(InlineArgs, PositionalPairsFlagsAndLooseTexts)
{
    // Five positional texts make three arguments: -database takes "shop", -search is an action and
    // takes nothing, and the undashed "x" and "y" pair up as a field and its value.
    auto request = applied({ positional(text("-database")), positional(text("shop")), positional(text("-search")),
        positional(text("x")), positional(text("y")) });
    EXPECT_EQ(request.database, "shop");
    EXPECT_EQ(request.action, "search");
    ASSERT_EQ(request.search_params.size(), 1u);
    EXPECT_EQ(request.search_params[0].field, "x");
    EXPECT_EQ(render(request.search_params[0].value), "y");

    // A dashed name that takes no value is a flag; the text after it, alone, is passed over.
    auto flag = applied({ positional(text("-firstName")), positional(text("Jo")) });
    ASSERT_EQ(flag.search_params.size(), 1u);
    EXPECT_EQ(flag.search_params[0].field, "firstname");
    EXPECT_TRUE(flag.search_params[0].value.is(ValueKind::Bool));
    // One recorded entry shows that the loose text "Jo" left no trace.
    EXPECT_EQ(flag.action_params.size(), 1u);

    // A positional value does not pair with a keyword argument that follows it: alone, it is a flag.
    auto before_keyword = applied({ positional(text("-table")), keyword("database", text("d")) });
    // The lone flag has the value true, and a text setting such as the table stores that as the
    // word "true".
    EXPECT_EQ(before_keyword.table, "true");
    EXPECT_EQ(before_keyword.database, "d");
}

TEST(InlineArgs, ArraysMapsAndCollectionsAreTakenApart)
{
    // Each shape carries the same name and value: a two-item array, a one-entry map, a map with
    // name and value keys, a pair, a list object, and an array holding a first/second map. In the
    // third, the extra key x must not turn into a search field, which the empty search_params
    // below confirms.
    for (Value const& value : {
             Value::array({ text("-table"), text("people") }),
             Value::map({ { "table", text("people") } }),
             Value::map({ { "name", text("-table") }, { "value", text("people") }, { "x", text("ignored") } }),
             pair_value(text("table"), text("people")),
             collection_object("list", { text("-table"), text("people") }),
             Value::array({ Value::map({ { "first", text("table") }, { "second", text("people") } }) }),
         }) {
        auto request = applied({ positional(value) });
        EXPECT_EQ(request.table, "people") << render(value);
        EXPECT_TRUE(request.search_params.empty()) << render(value);
    }
    // An empty container contributes no arguments and is no error.
    auto empty = applied({ positional(Value::map()) });
    EXPECT_TRUE(empty.action_params.empty());
}

TEST(InlineArgs, FlagsFollowTruthiness)
{
    // The false search comes after delete yet does not replace it. For prepared, the alias prepare
    // with 0 comes last and switches the earlier true off again.
    auto request = applied({ keyword("delete", Value::boolean(true)), keyword("search", Value::boolean(false)),
        keyword("prepared", Value::boolean(true)), keyword("prepare", Value::small_integer(0)) });
    EXPECT_EQ(request.action, "delete");
    EXPECT_FALSE(request.prepared);
    auto find_all = applied({ positional(text("-find_all")) });
    EXPECT_EQ(find_all.action, "find_all");
}

TEST(InlineArgs, TransactionWordsAndFlags)
{
    // The word is matched without regard to letter case, and an underscore inside it is accepted,
    // as the next check shows.
    EXPECT_EQ(applied({ keyword("transaction", text("Commit")) }).transaction, db::TransactionAction::Commit);
    EXPECT_EQ(applied({ keyword("txn", text("ROLL_BACK")) }).transaction, db::TransactionAction::Rollback);
    EXPECT_EQ(applied({ positional(text("-start_transaction")) }).transaction, db::TransactionAction::Begin);
    // A false transaction flag leaves the optional unset rather than choosing some other action.
    EXPECT_FALSE(applied({ keyword("commit", Value::boolean(false)) }).transaction);
    EXPECT_EQ(error_of({ keyword("transaction", text("later")) }),
        "inline -transaction requires begin, commit, or rollback, got `later`");
}

TEST(InlineArgs, BindValuesTakeArraysAndCollections)
{
    // Giving bind values also marks the request as prepared, without a separate flag.
    auto request = applied({ keyword("params", Value::array({ Value::small_integer(1), text("a") })) });
    EXPECT_TRUE(request.prepared);
    EXPECT_EQ(request.bind_values.size(), 2u);
    auto listed = applied({ keyword("bind_values", collection_object("list", { Value::small_integer(9) })) });
    ASSERT_EQ(listed.bind_values.size(), 1u);
    EXPECT_EQ(render(listed.bind_values[0]), "9");

    // The request is kept outside the helpers so that it can be inspected after the failure. The
    // prepared mark is set before the value's type is checked, so a failed call can leave a partly
    // changed request.
    db::InlineRequest failed;
    std::vector<EvaluatedArg> args { keyword("bindValues", Value::map()) };
    auto done = apply_inline_args(failed, args);
    ASSERT_TRUE(done.is_error());
    EXPECT_EQ(done.error().message(), "inline -bindvalues requires array, got map");
    EXPECT_TRUE(failed.prepared);
}

TEST(InlineArgs, NumbersAndPortsAreChecked)
{
    EXPECT_EQ(applied({ keyword("port", Value::small_integer(3306)) }).port, 3306);
    // Text made of digits is accepted as a number.
    EXPECT_EQ(applied({ keyword("max_records", text("12")) }).max_records, 12u);
    // UINT64_MAX is the largest count that fits. The widening to i128 comes before the + 1 further
    // down, which would otherwise wrap round to 0.
    EXPECT_EQ(applied({ keyword("skiprecords", Value::small_integer(i128(UINT64_MAX))) }).skip_records, UINT64_MAX);
    // 65536 passes the non-negative check and fails the narrower port range, so it gets the
    // message that names the range.
    EXPECT_EQ(error_of({ keyword("port", Value::small_integer(65536)) }),
        "inline -port requires a TCP port between 0 and 65535, got 65536");
    // For a value that is no number the message gives its type, while a number out of range is
    // quoted itself, as with -1 below. The argument name has one fixed spelling in the message,
    // however the script wrote it.
    EXPECT_EQ(error_of({ keyword("port", text("x")) }), "inline -port requires a non-negative integer, got string");
    EXPECT_EQ(error_of({ keyword("MAXRECORDS", Value::small_integer(-1)) }),
        "inline -maxRecords requires a non-negative integer, got -1");
    EXPECT_EQ(error_of({ keyword("skip_records", Value::small_integer(i128(UINT64_MAX) + 1)) }),
        "inline -skipRecords requires a non-negative integer, got 18446744073709551616");
    EXPECT_EQ(error_of({ keyword("maxrecords", Value::null()) }),
        "inline -maxRecords requires a non-negative integer, got null");
}

TEST(InlineArgs, PasswordIsAppliedButNeverRecorded)
{
    // The password arrives once by keyword and once as a positional pair under the alias -pass.
    // The later one wins, and neither leaves a key in the recorded list.
    auto request = applied({ keyword("password", text("sekrit42")), positional(text("-pass")),
        positional(text("other")), keyword("user", text("u")) });
    EXPECT_EQ(request.password, "other");
    EXPECT_EQ(param_keys(request), (std::vector<std::string> { "-user" }));
    // The result map is built from the same request, so both password texts are searched for in
    // its rendered form too.
    Value map = inline_result_map(db::QueryResult {}, request, nullptr);
    EXPECT_EQ(render(map).find("sekrit42"), std::string::npos);
    EXPECT_EQ(render(map).find("other"), std::string::npos);
}

TEST(InlineArgs, InlineNameArgSkipsBlankNames)
{
    // Blankness is judged on the trimmed name, but the name that is chosen comes back with its
    // blanks intact.
    EXPECT_EQ(inline_name_arg(std::vector<EvaluatedArg> { keyword("inlineName", text("  ")),
                  keyword("inline_name", text(" sales "))}),
        " sales ");
    EXPECT_EQ(inline_name_arg(std::vector<EvaluatedArg> { positional(text("-inlinename")), positional(text("n")) }), "n");
    EXPECT_EQ(inline_name_arg(std::vector<EvaluatedArg> { positional(Value::map({ { "name", text("inline_name") },
                  { "value", text("p") } })) }),
        "p");
    // Without a name/value pair of keys, the map's own keys are searched, and InlineName matches
    // after normalising.
    EXPECT_EQ(inline_name_arg(std::vector<EvaluatedArg> { positional(Value::map({ { "a", text("x") },
                  { "InlineName", text("m") } })) }),
        "m");
    EXPECT_FALSE(inline_name_arg(std::vector<EvaluatedArg> { keyword("inlinename", text(" \t")) }));
    // An array is not opened here, although apply_inline_args does take arrays apart.
    EXPECT_FALSE(inline_name_arg(std::vector<EvaluatedArg> { positional(Value::array({ text("-inlinename"), text("n") })) }));
}

TEST(InlineResultMap, AddsTheRequestAndTheCounts)
{
    db::InlineRequest request;
    request.action = "Search";
    request.table = "people";
    request.max_records = 5;
    db::QueryResult result;
    // The two rows have different fields, and just n is listed as a column. The records array
    // follows the columns, so the second row has null in the place of n.
    result.rows.push_back({ { "n", text("1") } });
    result.rows.push_back({ { "m", text("x") } });
    db::QueryColumn column;
    column.name = "n";
    result.columns.push_back(column);
    Value map = inline_result_map(std::move(result), request, nullptr);
    // The action is lowered, while the statement keeps the case given in the request.
    EXPECT_EQ(render(current_inline_result_value(&map, "action")), "search");
    EXPECT_EQ(render(current_inline_result_value(&map, "action_statement")), "Search people");
    // Shown positions count from 1, so two rows give 1 and 2.
    EXPECT_EQ(render(current_inline_result_value(&map, "shown_first")), "1");
    EXPECT_EQ(render(current_inline_result_value(&map, "shown_last")), "2");
    // The lookup normalises the asked name, so a leading dash and capitals do no harm.
    EXPECT_EQ(render(current_inline_result_value(&map, "-Field_Names")), "n");
    Value records = current_inline_result_value(&map, "records_array");
    ASSERT_EQ(records.array_size(), 2u);
    EXPECT_EQ(render(records.array_view()[0].array_view()[0]), "1");
    EXPECT_TRUE(records.array_view()[1].array_view()[0].is_null());
    EXPECT_EQ(render(current_inline_result_value(&map, "error_code")), "0");
    EXPECT_EQ(render(current_inline_result_value(&map, "maxrecords_value")), "5");
    // The map holds no such key, as the next line proves: the lookup itself supplies a default of
    // the fitting type.
    EXPECT_TRUE(current_inline_result_value(&map, "database_name").is(ValueKind::String));
    EXPECT_EQ(map.map_find("database_name"), nullptr);
}

TEST(InlineResultMap, RecordsAnErrorWithoutACodeAsMinusOne)
{
    db::InlineRequest request;
    // An error without a code is stored as -1, which keeps it distinct from the 0 of a successful
    // run. A code set on the error is passed through, like 1045 below.
    TanvoError error("it failed");
    Value map = inline_result_map(db::QueryResult {}, request, &error);
    EXPECT_EQ(render(*map.map_find("error_code")), "-1");
    EXPECT_EQ(render(*map.map_find("error_msg")), "it failed");
    // A request with neither action nor table still gets a statement, the default action's name.
    EXPECT_EQ(render(*map.map_find("action_statement")), "findall");
    TanvoError coded = TanvoError("coded").with_code(1045);
    Value with_code = inline_result_map(db::QueryResult {}, request, &coded);
    EXPECT_EQ(render(*with_code.map_find("error_code")), "1045");
}

TEST(InlineResultMap, DefaultsWithoutAMap)
{
    // With no map at all, the type of the default depends on the name: text, integer or array. An
    // empty map behaves the same way for field_names.
    EXPECT_TRUE(current_inline_result_value(nullptr, "table_name").is(ValueKind::String));
    EXPECT_TRUE(current_inline_result_value(nullptr, "Found_Count").is(ValueKind::SmallInteger));
    EXPECT_TRUE(current_inline_result_value(nullptr, "-rows_array").is(ValueKind::Array));
    Value empty = Value::map();
    EXPECT_TRUE(current_inline_result_value(&empty, "field_names").is(ValueKind::Array));
    // The key field has no typed default and is void without a map; otherwise it can come from
    // last_insert_id.
    EXPECT_TRUE(current_inline_keyfield_value(nullptr).is_void());
    Value keyed = Value::map({ { "last_insert_id", text("17") } });
    EXPECT_EQ(render(current_inline_keyfield_value(&keyed)), "17");
}

TEST(InlineState, NamedResultsAreTrimmedCaseSensitiveAndReplaced)
{
    // All five statements run in one runtime, so each sees the names stored by those before it.
    Runtime rt;
    auto run = rt.eval_source("inline(-database='d', -inlinename='  sales  ', -table='a') => { 1 };"
                              "inline(-database='d', -inlinename='sales', -table='b') => { 1 };"
                              "inline(-database='d', -inlinename='Sales', -table='c') => { 1 };"
                              "inline(-database='d', -inlinename='   ', -table='d') => { 1 };"
                              "inline(-database='d', -inlinename='sales', -table='e') => { inline(-table='f') => { 1 } }");
    ASSERT_FALSE(run.is_error()) << run.error().message();
    auto const* state = rt.topic_if_made<InlineState>();
    ASSERT_NE(state, nullptr);
    // Five outer inlines leave two names: the padded one trims to "sales" and is replaced twice
    // more, "Sales" is separate because case counts, and the blank name is not stored.
    ASSERT_EQ(state->named_results.size(), 2u);
    // The nested inline inherits the name and replaces the enclosing result under it.
    EXPECT_EQ(render(*state->named_results.at("sales").map_find("table_name")), "f");
    EXPECT_EQ(render(*state->named_results.at("Sales").map_find("table_name")), "c");
    // Both stacks are empty once the inlines have ended, but last_result outlives them. It holds
    // the nested result, as the end of the outer inline does not put its own back.
    EXPECT_TRUE(state->requests.empty());
    EXPECT_TRUE(state->results.empty());
    EXPECT_EQ(render(*state->last_result->map_find("table_name")), "f");
}

}
