// The curl object, its request options and include_url, over the HTTP client.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "runtime/transfer/http_client.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::transfer {

// curl, include_url and includeurl.
std::span<Builtin const> transfer_globals();

std::optional<Result<Value>> call_curl_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

// ==== Options (curl_options.cpp) ====

// The password of `userpwd` lives here, apart from the field that scripts and renderings see.
inline constexpr std::string_view PASSWORD_FIELD = "__tanvo_secret_password";

Value curl_object(EvaluatedArgs args);
// Outer blanks and leading "-" off, the CURLOPT_ prefixes off, then blanks, "-" and "_" dropped
// and the rest lower-cased.
std::string normalize_curl_option_key(std::string_view key);
CurlRequestOptions options_from_object(ObjectValue const& object);
CurlRequestOptions options_from_args(EvaluatedArgs args);
Result<void> curl_set_option(ObjectValue const& object, EvaluatedArgs args);
Result<void> apply_curl_options_value(CurlRequestOptions& options, Value const& value);
Result<void> apply_curl_option_pair(CurlRequestOptions& options, std::string_view key, Value const& value);
void reset_curl_object(ObjectValue const& object);
std::vector<std::string> headers_value_to_lines(Value const& value);
// Stores a user:password text as the visible "user:" and the hidden password.
void store_userpwd(ObjectValue const& object, std::string_view userpwd);

// ==== include_url (include_url.cpp) ====

std::string query_string_from_value(Value const& value);
std::string append_include_url_get_params(std::string url, EvaluatedArgs args);
Result<Value> include_url_request(Runtime& rt, std::string const& url, EvaluatedArgs args);

}
