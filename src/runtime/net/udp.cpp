// net_udp sockets and net_udp_packet datagrams.
#include "runtime/net/net.h"
#include "runtime/net/tcp.h"

#include "runtime/state.h"
#include "runtime/text/bytes.h"

#include <cerrno>
#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tanvo::net {

namespace {

// No datagram is longer.
constexpr uint64_t PACKET_LIMIT = 65535;

// The script object carries only a number. The descriptor itself stays in the runtime's NetState
// under that number.
std::optional<uint64_t> udp_socket_id(ObjectValue const& object) { return socket_id(object, "__udp_id"); }

// Null covers two cases: the runtime has no NetState, or the id is no longer in it. The pointer
// refers into the stored collection, so don't keep it past an erase.
Fd* find_udp_socket(Runtime& rt, uint64_t id)
{
    auto* state = rt.topic_if_made<NetState>();
    if (!state)
        return nullptr;
    auto it = state->udp.find(id);
    return it == state->udp.end() ? nullptr : &it->second;
}

// The state field is left to the caller, because close writes "closed" while bind goes on to
// attach, which writes "bound". Removing the id as well as the entry means a second call finds
// nothing to erase.
void close_udp_socket(Runtime& rt, ObjectValue const& object)
{
    if (auto id = udp_socket_id(object)) {
        if (auto* state = rt.topic_if_made<NetState>())
            state->udp.erase(*id);
    }
    object.remove_field("__udp_id");
}

// Owns the list that getaddrinfo allocates, so every return path frees it. Pass it by reference: a
// copy would free the same list twice.
struct AddressList {
    addrinfo* head = nullptr;
    int error = 0;
    ~AddressList()
    {
        // A failed lookup leaves head null, and POSIX does not promise that freeaddrinfo accepts
        // null.
        if (head)
            freeaddrinfo(head);
    }
};

// EAI_SYSTEM means the real cause is in errno, so call this straight after resolve, before another
// call can overwrite it.
std::string resolve_error_text(int error) { return error == EAI_SYSTEM ? errno_text(errno) : gai_strerror(error); }

void resolve(AddressList& list, std::string const& host, uint16_t port, bool passive)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type it supports.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    list.error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list.head);
}

// Tries the resolved addresses in order and keeps the first that binds. If none does, the error
// carries the last failure, after the prefix when there is one, or else after the host and port.
Result<Fd> bind_udp(HostPort const& target, std::string_view prefix)
{
    AddressList addresses;
    resolve(addresses, target.host, target.port, true);
    // The fallback text survives only when the lookup succeeds with an empty list. After a failed
    // lookup the loop has nothing to visit, so the lookup error is what gets reported.
    std::string why = addresses.error ? resolve_error_text(addresses.error) : "no address to bind";
    for (addrinfo const* address = addresses.head; address; address = address->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor out of programs this process later starts with exec.
        Fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (fd && ::bind(fd.get(), address->ai_addr, address->ai_addrlen) == 0)
            return fd;
        // The value comes from socket or from bind, whichever failed. It is read here, before fd
        // is destroyed at the end of the pass and can disturb errno.
        why = errno_text(errno);
    }
    if (prefix.empty())
        return TanvoError(fmt::format("net_udp->bind failed for {}:{}: {}", target.host, target.port, why));
    return TanvoError(fmt::format("{}{}", prefix, why));
}

// Moves the descriptor into the runtime and writes the fields that the other members read. The
// port fields hold what the kernel reports, so a bind to port 0 shows the port really chosen;
// asked_port is used only when the endpoint can't be read.
void attach(Runtime& rt, ObjectValue const& object, Fd fd, std::optional<uint16_t> asked_port)
{
    // This must come before the move below, which empties fd.
    auto local = local_endpoint(fd.get());
    uint64_t id = store_udp_socket(rt, std::move(fd));
    object.insert_field("__udp_id", id_value(id));
    object.insert_field("state", Value::string("bound"));
    if (local) {
        object.insert_field("localAddress", Value::string(local->address));
        object.insert_field("localPort", Value::small_integer(local->port));
        object.insert_field("port", Value::small_integer(local->port));
    } else if (asked_port) {
        object.insert_field("port", Value::small_integer(*asked_port));
    }
}

Result<HostPort> udp_bind_host_port_from_args(EvaluatedArgs args)
{
    Value const* first = arg_value(args, {}, 0);
    if (first && !keyword_value(args, { "host", "address" })) {
        if (auto number = as_integer(*first)) {
            // The check has to precede the narrowing: 65536 would wrap to 0, which asks the kernel
            // for an arbitrary port.
            if (*number < 0 || *number > 65535)
                return TanvoError("net_udp port must be between 0 and 65535");
            return HostPort { "127.0.0.1", uint16_t(*number) };
        }
    }
    return tcp_host_port_from_args(args, "127.0.0.1");
}

// The new socket is bound before the old one is closed, so a failed bind returns its error and
// leaves the earlier socket and fields as they were.
Result<Value> bind_member(Runtime& rt, Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    HostPort target = TRY(udp_bind_host_port_from_args(args));
    Fd fd = TRY(bind_udp(target, {}));
    // The earlier socket would stay open out of the script's reach.
    close_udp_socket(rt, object);
    attach(rt, object, std::move(fd), target.port);
    object.insert_field("host", Value::string(target.host));
    return receiver;
}

Value packet_value(std::string bytes, std::string from_name, i128 from_port)
{
    return Value::object(ObjectValue::make("net_udp_packet", {}, {},
        { { "bytes", Value::bytes(std::move(bytes)) }, { "fromName", Value::string(std::move(from_name)) },
            { "fromPort", Value::small_integer(from_port) } }));
}

// Null means that no datagram came in time, while a missing or closed socket and a failed receive
// are errors.
Result<Value> read_packet(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    auto id = udp_socket_id(object);
    if (!id)
        return TanvoError("net_udp->readPacket requires a bound socket");
    // A size of 0 or one that can't be read keeps the full limit, and 100000 is cut to 65535. With
    // a smaller size, the rest of a longer datagram is discarded, not kept for the next call.
    uint64_t size = PACKET_LIMIT;
    if (Value const* value = arg_value(args, { "count", "size", "length", "maxbytes" }, 0)) {
        if (auto asked = unsigned_form(*value); asked && *asked > 0)
            size = std::min(*asked, PACKET_LIMIT);
    }
    Fd* socket = find_udp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_udp socket is closed");
    Value const* timeout = arg_value(args, { "timeout", "timeoutsecs", "timeout_seconds" }, 1);
    std::optional<i128> seconds = timeout ? as_integer(*timeout) : std::nullopt;
    // The timeout stays on the socket between calls, so each call settles it again: 5 becomes 5000
    // ms, and a missing or negative value clears it. Exactly 0 takes neither branch and leaves the
    // earlier setting in force.
    if (seconds && *seconds >= 1) {
        tls::set_socket_timeouts(socket->get(), uint64_t(std::min<i128>(*seconds, INT32_MAX)) * 1000, 0);
    } else if (!seconds || *seconds < 0) {
        // For SO_RCVTIMEO, a zero timeval means wait without limit.
        timeval none {};
        ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    // A page never waits past the service limit for a datagram that does not come.
    if (rt.service) {
        // The shorter wait wins: with a service limit of 30000 ms, a timeout of 5 waits 5000 ms,
        // while a timeout of 60 still waits 30000.
        uint64_t wait = service_timeout_ms();
        if (seconds && *seconds >= 1)
            wait = std::min<uint64_t>(wait, uint64_t(std::min<i128>(*seconds, INT32_MAX)) * 1000);
        pollfd entry { socket->get(), POLLIN, 0 };
        int ready;
        // poll takes an int and reads a negative value as endless, hence the cap before the cast.
        do
            ready = ::poll(&entry, 1, int(std::min<uint64_t>(wait, INT32_MAX)));
        while (ready < 0 && errno == EINTR);
        // An error pending on the socket also counts as ready, and recvfrom then reports it.
        if (ready == 0)
            return Value::null();
    }
    std::string buffer(size, '\0');
    sockaddr_storage from {};
    for (;;) {
        // recvfrom overwrites length with the size of the sender's address, so it is reset for
        // each attempt.
        socklen_t length = sizeof from;
        ssize_t got = ::recvfrom(socket->get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Zero is an empty datagram here, not the end of a stream.
        if (got >= 0) {
            buffer.resize(size_t(got));
            break;
        }
        if (errno == EINTR)
            continue;
        // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK, so these count as "nothing
        // came" and not as failures.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
            return Value::null();
        return TanvoError(fmt::format("net_udp->readPacket failed: {}", errno_text(errno)));
    }
    auto sender = endpoint_of(reinterpret_cast<sockaddr const*>(&from));
    return packet_value(std::move(buffer), sender ? sender->address : std::string(), sender ? sender->port : 0);
}

// Sends one datagram and returns the number of bytes sent. The arguments are checked before any
// socket is opened, but the host is looked up only afterwards, so a failed lookup can leave a
// newly bound socket on the object.
Result<Value> write_packet(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    // With no arguments the payload is empty, which UDP permits.
    Value const empty = Value::bytes({});
    runtime::bytes::RawBytes data(args.empty() ? empty : args.front().value);
    Value const* address = arg_value(args, { "address", "host", "toaddress", "to_address" }, 1);
    if (!address)
        return TanvoError("net_udp->writeBytes requires a destination address");
    std::string host = render(*address);
    Value const* port_value = arg_value(args, { "port", "toport", "to_port" }, 2);
    auto port = port_value ? as_integer(*port_value) : std::nullopt;
    if (!port || *port < 0 || *port > 65535)
        return TanvoError("net_udp->writeBytes requires a destination port");
    // An object that was not yet bound, or was closed, gets a socket on a port the kernel picks.
    // attach stores it, so readPacket can then receive the reply.
    if (!udp_socket_id(object)) {
        Fd fd = TRY(bind_udp(HostPort { "0.0.0.0", 0 }, "net_udp->writeBytes bind failed: "));
        attach(rt, object, std::move(fd), std::nullopt);
    }
    // The id is read again because attach may just have written it.
    Fd* socket = find_udp_socket(rt, *udp_socket_id(object));
    if (!socket)
        return TanvoError("net_udp socket is closed");
    AddressList addresses;
    resolve(addresses, host, uint16_t(*port), false);
    if (addresses.error)
        return TanvoError(fmt::format("net_udp->writeBytes failed: {}", resolve_error_text(addresses.error)));
    // The socket's own family first: an IPv4 socket cannot reach an IPv6 address.
    sockaddr_storage own {};
    // own starts zeroed, so if getsockname fails its family matches no candidate and the first
    // address is used.
    socklen_t own_length = sizeof own;
    ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&own), &own_length);
    addrinfo const* target = addresses.head;
    for (addrinfo const* candidate = addresses.head; candidate; candidate = candidate->ai_next) {
        if (candidate->ai_family == own.ss_family) {
            target = candidate;
            break;
        }
    }
    if (!target)
        return TanvoError("net_udp->writeBytes failed: no address");
    ssize_t sent;
    // A datagram goes out whole or not at all, so only an interrupted call is repeated and there
    // is no remainder to send.
    do
        sent = ::sendto(socket->get(), data.view().data(), data.size(), MSG_NOSIGNAL, target->ai_addr, target->ai_addrlen);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return TanvoError(fmt::format("net_udp->writeBytes failed: {}", errno_text(errno)));
    return Value::small_integer(i128(sent));
}

Value field_or(ObjectValue const& object, std::string_view name, Value fallback)
{
    return object.get_field(name).value_or(std::move(fallback));
}

}

// A new object has no socket id, so isOpen is false and readPacket refuses until bind or a first
// writeBytes.
Value net_udp_object_value()
{
    return Value::object(ObjectValue::make("net_udp", {}, {}, { { "state", Value::string("closed") } }));
}

// Builds a packet without a socket, in the same shape that readPacket returns. A missing name
// becomes empty text, and a missing or unreadable port becomes 0.
Value net_udp_packet_object_value(EvaluatedArgs args)
{
    std::string bytes = args.empty() ? std::string() : runtime::bytes::raw_bytes_from_runtime_value(args.front().value);
    Value const* name = arg_value(args, { "name", "fromname", "from_name" }, 1);
    Value const* port = arg_value(args, { "port", "fromport", "from_port" }, 2);
    auto number = port ? as_integer(*port) : std::nullopt;
    return packet_value(std::move(bytes), name ? render(*name) : std::string(), number.value_or(0));
}

// An empty answer means that this is not a net_udp member, which differs from a member that ran
// and returned an error.
MemberAnswer call_net_udp_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& arg_list, std::optional<Value>&)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    // bind and close change fields through this copy and then return receiver, so the code depends
    // on both sharing one set of fields.
    ObjectValue object = receiver.object();
    EvaluatedArgs args = arg_list;
    auto is = [&](std::initializer_list<std::string_view> names) { return names_one_of(name, names); };
    auto answer = [](Result<Value> result) { return MemberAnswer(std::move(result)); };
    if (is({ "type" }))
        return answer(Value::string("net_udp"));
    if (is({ "bind" }))
        return answer(bind_member(rt, receiver, object, args));
    if (is({ "close" })) {
        close_udp_socket(rt, object);
        object.insert_field("state", Value::string("closed"));
        return answer(Value(receiver));
    }
    if (is({ "isopen", "is_open" })) {
        // The answer comes from the stored socket and not from the state field, which is only
        // text.
        auto id = udp_socket_id(object);
        return answer(Value::boolean(id && find_udp_socket(rt, *id)));
    }
    if (is({ "localaddress", "local_address" }))
        return answer(field_or(object, "localAddress", Value::null()));
    if (is({ "localport", "local_port" }))
        return answer(field_or(object, "localPort", Value::null()));
    if (is({ "readpacket", "read_packet" }))
        return answer(read_packet(rt, object, args));
    if (is({ "writebytes", "write_bytes" }))
        return answer(write_packet(rt, object, args));
    return std::nullopt;
}

MemberAnswer call_net_udp_packet_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>&, std::optional<Value>&)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    auto is = [&](std::initializer_list<std::string_view> names) { return names_one_of(name, names); };
    if (is({ "type" }))
        return MemberAnswer(Value::string("net_udp_packet"));
    if (is({ "bytes" }))
        return MemberAnswer(field_or(object, "bytes", Value::bytes({})));
    if (is({ "fromname", "from_name" }))
        return MemberAnswer(field_or(object, "fromName", Value::string("")));
    if (is({ "fromport", "from_port" }))
        return MemberAnswer(field_or(object, "fromPort", Value::small_integer(0)));
    return std::nullopt;
}

}
