// The request and the response as scripts see them: the web_request, web_response and
// connection objects, the upload views and the web globals.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

std::span<Builtin const> web_request_globals();
std::span<Builtin const> web_response_globals();
// `pdf_serve` and `pdfserve`: the router's chain link, whose answer is final.
bool pdf_serve_serves(std::string_view normalised);
std::optional<Result<Value>> call_pdf_serve(CallContext&);

namespace web {

using MemberArgs = std::vector<EvaluatedArg>;

// Member owners: each declines a name it does not serve, so the member router goes on.
std::optional<Result<Value>> call_web_request_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
std::optional<Result<Value>> call_web_response_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
std::optional<Result<Value>> call_http_server_web_connection_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
// For a map whose __type is web_request_file_param; declines every other map and name.
std::optional<Result<Value>> call_web_request_file_param_map_member(Value const& receiver, std::string_view name);

// The request's CGI variables with the defaults the record gives.
ValueMap request_context_server_value_map(Runtime const&);
// The whole record as a map.
Value request_context_value(Runtime const&);
std::string request_uri(Runtime const&);
std::string request_script_url(Runtime const&);

// "image/gif", "application/pdf", "image/png", "image/jpeg" by the first bytes, else
// "application/octet-stream".
std::string probe_response_content_type(std::string_view data);
// An HTTP token (RFC 9110): what a header or cookie name may be.
bool is_http_token(std::string_view);

}

}
