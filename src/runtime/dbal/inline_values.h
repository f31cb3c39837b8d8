// The inline result map and the lookups that every reader of one shares.
#pragma once

#include "db/dbal.h"
#include "db/query_result.h"
#include "db/request.h"
#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::dbal {

// A Map value: the query result's own map with the request's description and the error added.
Value inline_result_map(db::QueryResult result, db::InlineRequest const&, TanvoError const* error);
std::string inline_action_statement(db::InlineRequest const&);
Value inline_action_params_value(db::InlineRequest const&);

// `map` is a Map value or null (no current result).
Value current_inline_result_value(Value const* map, std::string_view name);
Value inline_default_value(std::string_view name);
Value current_inline_affected_count_value(Value const& map);
Value current_inline_keyfield_value(Value const* map);
Value inline_action_param_value(EvaluatedArgs, Value const* map);
// (name, value) of every map element of the result's action_params, the name from `name` or
// `first`, the value from `value` or `second`.
std::vector<std::pair<std::string, Value>> action_param_candidates(Value const* map);
Value records_array_from_inline_result(Value const* map);

Value database_real_name_value(db::Dbal const*, Value const* name);
Value rorar_datasource_kind_value(db::Dbal const*, Value const* name, std::string_view kind);

bool inline_value_is_flag(Value const&, std::string_view flag);
bool inline_arg_flag_present(EvaluatedArgs, std::string_view flag);

}
