// The entry points of the socket objects that the routers call: the constructor family and the
// member dispatchers of net_tcp, net_tcp_ssl, net_udp, net_udp_packet and net_named_pipe.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo::net {

std::span<Builtin const> net_globals();

using MemberAnswer = std::optional<Result<Value>>;
MemberAnswer call_net_tcp_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
MemberAnswer call_net_udp_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
MemberAnswer call_net_udp_packet_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
MemberAnswer call_net_named_pipe_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

}
