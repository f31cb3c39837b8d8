// dns_lookup: one query datagram out, one reply in; and the dns_response object.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tanvo::runtime::dns {

// Replies are read into a buffer of this size; the socket cuts a longer datagram.
inline constexpr size_t MAX_REPLY_BYTES = 4096;

// By default the answer values of the reply, an array (MX answers as pairs of the preference
// and the exchange name); the mail lookup calls it with the name and `-type="MX"`.
Result<Value> dns_lookup(EvaluatedArgs args);
Value dns_response_object(std::string message);
Value dns_response_object_from_args(EvaluatedArgs args);
// Not handled (empty) for a member the object does not answer.
std::optional<Result<Value>> call_dns_response_object_member(Value const& receiver, std::string_view name);

// The question name as labels, or the invalid-name error quoting `name`.
Result<std::string> encode_question_name(std::string_view name);
// The second word of the first line whose first word is exactly "nameserver".
std::optional<std::string> nameserver_from_resolv_conf(std::string_view text);

std::span<Builtin const> dns_globals();

}
