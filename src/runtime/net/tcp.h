// What the TCP, TLS, accept and named-pipe files of the socket objects share.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "runtime/net/socket_table.h"
#include "value.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::net {

// The first argument with one of the keywords, else the positional one (counted among the
// arguments without a keyword); position SIZE_MAX means none.
Value const* arg_value(EvaluatedArgs, std::initializer_list<std::string_view> keywords, size_t position);
inline Value const* keyword_value(EvaluatedArgs args, std::initializer_list<std::string_view> keywords)
{
    return arg_value(args, keywords, SIZE_MAX);
}
size_t positional_count(EvaluatedArgs);
bool names_one_of(std::string_view name, std::initializer_list<std::string_view> names);
// readSomeBytes, writeBytes and the three shutdowns of a connected TCP or named-pipe socket;
// none for every other name. A shutdown answers the receiver.
std::optional<Result<Value>> call_stream_member(Runtime&, Value const& receiver, ObjectValue const&,
    std::string_view name, EvaluatedArgs);

struct HostPort {
    std::string host;
    uint16_t port = 0;
};
Result<HostPort> tcp_host_port_from_args(EvaluatedArgs, std::string_view default_host);
Result<HostPort> tcp_bind_host_port_from_args(EvaluatedArgs);

bool is_tls_capable(ObjectValue const&);
Value net_tcp_stream_object_with_type(std::string type, uint64_t id, std::optional<Endpoint> const& local,
    std::optional<Endpoint> const& peer);

// ==== Accepting (accept.cpp) ====

// Waits for one connection on a listening descriptor (kept non-blocking); 0 waits for ever.
// Errors carry the given prefix ("net_tcp->accept") before " timed out" or " failed: ".
Result<Fd> accept_stream(int listener, uint64_t timeout_ms, std::string_view prefix);
Result<Value> accept_tcp_connection(Runtime&, ObjectValue const& listener, EvaluatedArgs, bool handshake);
Result<Value> for_each_tcp_accept(Runtime&, ObjectValue const& listener, EvaluatedArgs, std::optional<Value>& block);

// ==== TLS members (tls_members.cpp) ====

bool tcp_ssl_has_certs(ObjectValue const&);
// The server handshake with the holder's `cert` and `privateKey`; the stream is closed on failure.
Result<std::unique_ptr<tls::Stream>> tcp_ssl_accept_stream(Runtime&, ObjectValue const& holder, Fd stream);
Result<Value> load_certs(Value const& receiver, ObjectValue const&, EvaluatedArgs);
Result<Value> begin_tls(Runtime&, Value const& receiver, ObjectValue const&, EvaluatedArgs);
Result<Value> end_tls(Runtime&, Value const& receiver, ObjectValue const&);

}
