// net_tcp and net_tcp_ssl objects: constructors, host and port arguments, connect, bind and
// the member dispatcher; the constructor family of every socket object sits at the foot.
#include "runtime/net/dial.h"
#include "runtime/net/net.h"
#include "runtime/net/tcp.h"

#include "runtime/names.h"
#include "runtime/state.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tanvo::net {

// Script calls on TCP objects are matched by name here and turned into socket work. A constructor
// makes a closed object without a socket; connect or bind parses host and port, opens a
// descriptor, stores it in the runtime's table and writes the id, state and addresses into the
// object's fields. Later members find the socket again through that id, while the address members
// answer straight from the fields. Accepting, TLS changes and stream input and output are passed
// on to shared functions. The table at the end gives the constructors of all socket objects their
// script names.
Value net_udp_object_value();
Value net_udp_packet_object_value(EvaluatedArgs);
Value net_named_pipe_object_value();

namespace {

// An optional "+" and decimal digits up to 65535.
bool reads_as_port(std::string_view text)
{
    // One leading plus is allowed, so "+80" and "8080" pass, while "", "+", "-1" and "70000" do
    // not.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Capping at 70000 keeps a long run of digits from wrapping round to a small number: once
        // past 65535 the value stays past it, as 70000 * 10 is capped again.
        value = std::min<uint32_t>(value * 10 + uint32_t(c - '0'), 70000);
    }
    return value <= 65535;
}

Result<uint16_t> port_from(Value const& value)
{
    auto number = as_integer(value);
    // Port 0 is let through; for a bind it asks the system to pick a free port.
    if (!number || *number < 0 || *number > 65535)
        return TanvoError("net_tcp port must be between 0 and 65535");
    return uint16_t(*number);
}

// Owns the result of getaddrinfo and frees it on every way out of the caller. Hand it on by
// reference, because a copy would free the same list twice.
struct AddressList {
    addrinfo* head = nullptr;
    int error = 0;
    ~AddressList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

void resolve_passive(AddressList& list, std::string const& host, uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    // Passing the port as the service text makes getaddrinfo fill it into each address, ready for
    // bind.
    std::string service = std::to_string(port);
    list.error = getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
}

std::string resolve_error_text(int error)
{
    // For EAI_SYSTEM the real cause is in errno, so this has to run before another call can change
    // it.
    if (error == EAI_SYSTEM)
        return errno_text(errno);
    return gai_strerror(error);
}

Result<Fd> tcp_connect(Runtime const& rt, HostPort const& target, uint64_t timeout_ms)
{
    // Only the first address is tried against a script's own deadline; a page's unbounded
    // connect tries them all, but ends at the service limit.
    DialOptions options { timeout_ms, timeout_ms > 0 };
    if (timeout_ms == 0)
        options.timeout_ms = bounded_wait_ms(rt, 0);
    auto dialled = dial_tcp(target.host, target.port, options);
    if (auto* fd = std::get_if<Fd>(&dialled))
        return std::move(*fd);
    auto const& failure = std::get<DialFailure>(dialled);
    // Lookup failures get their own wording only when the script set a deadline; otherwise every
    // failure names the host and port.
    if (timeout_ms > 0 && failure.step == DialStep::Lookup)
        return TanvoError(fmt::format("net_tcp address lookup failed: {}", failure.text));
    if (timeout_ms > 0 && failure.step == DialStep::NoAddress)
        return TanvoError("net_tcp address lookup returned no addresses");
    return TanvoError(fmt::format("net_tcp->connect failed for {}:{}: {}", target.host, target.port, failure.text));
}

// Tries the resolved addresses in order and returns the first that can be bound and listened on.
// If none can, the error carries the reason from the last attempt; each failed descriptor closes
// itself as its round ends.
Result<Fd> tcp_listen(HostPort const& target)
{
    AddressList addresses;
    resolve_passive(addresses, target.host, target.port);
    std::string why;
    if (addresses.error != 0)
        why = resolve_error_text(addresses.error);
    for (addrinfo const* address = addresses.head; address; address = address->ai_next) {
        // Kept non-blocking: every accept waits in poll, bounded or not.
        Fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol));
        if (!fd) {
            why = errno_text(errno);
            continue;
        }
        // Lets a restarted listener take its port again while old connections on it are still in
        // TIME_WAIT.
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Listening starts right here, so clients can queue as soon as bind returns. The error
        // text is taken before the descriptor closes, as close may change errno.
        if (::bind(fd.get(), address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            why = errno_text(errno);
            continue;
        }
        return fd;
    }
    // Still empty only when the lookup succeeded but gave no addresses.
    if (why.empty())
        why = "no address to bind";
    return TanvoError(fmt::format("net_tcp->bind failed for {}:{}: {}", target.host, target.port, why));
}

Value receiver_copy(Value const& receiver) { return receiver; }

Result<Value> connect_member(Runtime& rt, Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    HostPort target = TRY(tcp_host_port_from_args(args, "127.0.0.1"));
    uint64_t timeout = timeout_arg_ms(args, 2);
    Fd fd = TRY(tcp_connect(rt, target, timeout));
    // Both endpoints are read before the descriptor moves into the table, since fd is empty from
    // then on.
    auto local = local_endpoint(fd.get());
    auto peer = peer_endpoint(fd.get());
    // Comes after the new connection is made, so a failed connect leaves the old socket and fields
    // untouched, and before the new id is written, since the old entry is found through that
    // field.
    drop_previous_tcp_socket(rt, object);
    uint64_t id = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::Tcp, std::move(fd), nullptr });
    object.insert_field("__tcp_id", id_value(id));
    object.insert_field("state", Value::string("connected"));
    object.insert_field("host", Value::string(target.host));
    object.insert_field("port", Value::small_integer(target.port));
    set_endpoint_fields(object, local, peer);
    return receiver_copy(receiver);
}

Result<Value> bind_member(Runtime& rt, Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    HostPort target = TRY(tcp_bind_host_port_from_args(args));
    Fd fd = TRY(tcp_listen(target));
    auto local = local_endpoint(fd.get());
    drop_previous_tcp_socket(rt, object);
    uint64_t id = store_tcp_socket(rt, RuntimeTcpSocket { SocketKind::TcpListener, std::move(fd), nullptr });
    object.insert_field("__tcp_id", id_value(id));
    object.insert_field("state", Value::string("bound"));
    object.insert_field("host", Value::string(target.host));
    set_endpoint_fields(object, local, std::nullopt);
    // Binding to port 0 makes the system choose, so the port field takes the number really bound,
    // say 40123, and falls back to the requested one only if the local address can't be read.
    object.insert_field("port", Value::small_integer(local ? local->port : target.port));
    return receiver_copy(receiver);
}

Value field_or_null(ObjectValue const& object, std::string_view name)
{
    // An object that was never connected or bound has no address fields, and the script then gets
    // null, not an error.
    return object.get_field(name).value_or(Value::null());
}

Result<Value> shutdown_member(Runtime& rt, Value const& receiver, ObjectValue const& object, Direction direction)
{
    TRY(shutdown_tcp_socket(rt, object, direction));
    return receiver_copy(receiver);
}

}

std::optional<Result<Value>> call_stream_member(Runtime& rt, Value const& receiver, ObjectValue const& object,
    std::string_view name, EvaluatedArgs args)
{
    // The comparison is exact and the lists are in lower case, so callers must pass the member
    // name already lowered; "readSomeBytes" itself would not match.
    auto is = [&](std::initializer_list<std::string_view> names) { return names_one_of(name, names); };
    if (is({ "readsomebytes", "read_some_bytes" }))
        return read_tcp_some_bytes(rt, object, args);
    if (is({ "writebytes", "write_bytes" }))
        return write_tcp_bytes(rt, object, args);
    if (is({ "shutdownrd", "shutdown_rd" }))
        return shutdown_member(rt, receiver, object, Direction::Read);
    if (is({ "shutdownwr", "shutdown_wr" }))
        return shutdown_member(rt, receiver, object, Direction::Write);
    if (is({ "shutdownrdwr", "shutdown_rd_wr" }))
        return shutdown_member(rt, receiver, object, Direction::Both);
    return std::nullopt;
}

Value const* arg_value(EvaluatedArgs args, std::initializer_list<std::string_view> keywords, size_t position)
{
    // Keywords win wherever they stand, and only then are positions counted. With (timeout: 500,
    // "a", 80), position 1 is 80, because the named argument is skipped. The pointer refers to the
    // caller's arguments and is good only while they live.
    for (auto const& arg : args) {
        if (arg.name && std::ranges::find(keywords, *arg.name) != keywords.end())
            return &arg.value;
    }
    size_t seen = 0;
    for (auto const& arg : args) {
        if (!arg.name && seen++ == position)
            return &arg.value;
    }
    return nullptr;
}

size_t positional_count(EvaluatedArgs args)
{
    return size_t(std::ranges::count_if(args, [](EvaluatedArg const& arg) { return !arg.name; }));
}

bool names_one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::ranges::find(names, name) != names.end();
}

Result<HostPort> tcp_host_port_from_args(EvaluatedArgs args, std::string_view default_host)
{
    HostPort target { std::string(default_host), 0 };
    if (Value const* host = arg_value(args, { "host", "address" }, 0)) {
        std::string text = render(*host);
        if (!reads_as_port(text))
            target.host = std::move(text);
    }
    Value const* port = keyword_value(args, { "port" });
    // A port keyword comes first, then the second positional argument, as in ("localhost", 80),
    // and last a single integer, which also covers (host: "localhost", 80).
    if (!port && positional_count(args) >= 2)
        port = arg_value(args, {}, 1);
    if (!port) {
        Value const* first = arg_value(args, {}, 0);
        if (first && as_integer(*first))
            port = first;
    }
    if (!port)
        return TanvoError("net_tcp requires a port");
    target.port = TRY(port_from(*port));
    return target;
}

Result<HostPort> tcp_bind_host_port_from_args(EvaluatedArgs args)
{
    Value const* first = arg_value(args, {}, 0);
    if (first && as_integer(*first) && !keyword_value(args, { "host", "address" }))
        return HostPort { "127.0.0.1", TRY(port_from(*first)) };
    return tcp_host_port_from_args(args, "127.0.0.1");
}

bool is_tls_capable(ObjectValue const& object)
{
    // The type name alone decides, in either spelling and any letter case; whether TLS is running
    // on the socket plays no part.
    return object.type_name_eq_ignore_ascii_case("net_tcp_ssl") || object.type_name_eq_ignore_ascii_case("nettcpssl");
}

Value net_tcp_stream_object_with_type(std::string type, uint64_t id, std::optional<Endpoint> const& local,
    std::optional<Endpoint> const& peer)
{
    ObjectValue object = ObjectValue::make(std::move(type));
    // The socket must already be in the table under this id; the object only refers to it. The
    // type given here also decides whether the object counts as TLS-capable later.
    object.insert_field("__tcp_id", id_value(id));
    object.insert_field("state", Value::string("connected"));
    set_endpoint_fields(object, local, peer);
    return Value::object(std::move(object));
}

MemberAnswer call_net_tcp_object_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& arg_list, std::optional<Value>& block)
{
    // None means the member is not handled here, which differs from an error result: that is an
    // answer and goes to the script.
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    // Branches below write fields through this object and then answer the receiver, so they rely
    // on both sharing the same fields.
    ObjectValue object = receiver.object();
    EvaluatedArgs args = arg_list;
    bool secure = is_tls_capable(object);
    auto is = [&](std::initializer_list<std::string_view> names) { return names_one_of(name, names); };
    auto answer = [](Result<Value> result) { return MemberAnswer(std::move(result)); };

    if (is({ "type" }))
        return answer(Value::string(secure ? "net_tcp_ssl" : "net_tcp"));
    if (is({ "connect" }))
        return answer(connect_member(rt, receiver, object, args));
    if (is({ "bind" }))
        return answer(bind_member(rt, receiver, object, args));
    // Only the state text changes, because bind has already put the descriptor into listening
    // mode.
    if (is({ "listen" })) {
        object.insert_field("state", Value::string("listening"));
        return answer(receiver_copy(receiver));
    }
    if (is({ "accept" })) {
        // Checked before waiting, so no client is accepted whose handshake could not be served for
        // lack of certificates.
        if (secure && !tcp_ssl_has_certs(object))
            return answer(TanvoError("net_tcp_ssl->accept requires loadCerts"));
        return answer(accept_tcp_connection(rt, object, args, secure));
    }
    if (is({ "acceptnossl", "accept_no_ssl" })) {
        if (!secure)
            return answer(TanvoError("net_tcp->acceptNoSSL requires net_tcp_ssl"));
        return answer(accept_tcp_connection(rt, object, args, false));
    }
    if (is({ "foreachaccept", "for_each_accept" }))
        return answer(for_each_tcp_accept(rt, object, args, block));
    if (auto stream = call_stream_member(rt, receiver, object, name, args))
        return stream;
    // The address fields outlive the close, since just the id is removed, and localPort still
    // answers afterwards. Closing an object without a socket merely sets the state again.
    if (is({ "close" })) {
        close_tcp_socket(rt, object);
        object.insert_field("state", Value::string("closed"));
        return answer(receiver_copy(receiver));
    }
    if (is({ "isopen", "is_open" })) {
        auto id = tcp_socket_id(object);
        // Looks in the table and not at the state field. A peer hanging up or a shutdown does not
        // change the answer; it turns false once the entry is gone.
        return answer(Value::boolean(id && find_tcp_socket(rt, *id)));
    }
    if (is({ "localaddress", "local_address" }))
        return answer(field_or_null(object, "localAddress"));
    if (is({ "localport", "local_port" }))
        return answer(field_or_null(object, "localPort"));
    if (is({ "remoteaddress", "remote_address" }))
        return answer(field_or_null(object, "remoteAddress"));
    if (is({ "remoteport", "remote_port" }))
        return answer(field_or_null(object, "remotePort"));
    if (is({ "loadcerts", "load_certs" }))
        return answer(load_certs(receiver, object, args));
    if (is({ "begintls", "begin_tls" }))
        return answer(begin_tls(rt, receiver, object, args));
    if (is({ "endtls", "end_tls" }))
        return answer(end_tls(rt, receiver, object));
    return std::nullopt;
}

namespace {

Result<Value> net_tcp_global(CallContext&)
{
    // Arguments are accepted but ignored, and no socket exists until connect or bind.
    return Value::object(ObjectValue::make("net_tcp", {}, {}, { { "state", Value::string("closed") } }));
}

Result<Value> net_tcp_ssl_global(CallContext& cx)
{
    ObjectValue object = ObjectValue::make("net_tcp_ssl", {}, {},
        { { "state", Value::string("closed") }, { "sslverifypeer", Value::boolean(true) } });
    // Named arguments become fields after the defaults are in place, so sslverifypeer: false
    // replaces the default of true. Positional ones are skipped.
    for (auto const& arg : cx.args()) {
        if (arg.name)
            object.insert_field(*arg.name, arg.value);
    }
    return Value::object(std::move(object));
}

Result<Value> net_udp_global(CallContext&) { return net_udp_object_value(); }
Result<Value> net_udp_packet_global(CallContext& cx) { return net_udp_packet_object_value(cx.args()); }
Result<Value> net_named_pipe_global(CallContext&) { return net_named_pipe_object_value(); }

// Each constructor is listed under two spellings that must share the same function and flags. Only
// the two net_tcp entries carry the extra step flags, and the named-pipe entries name no module.
constexpr Builtin NET_GLOBALS[] = {
    { "net_tcp", net_tcp_global, 0, ANY_ARGS, RuntimeModule::Web, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "nettcp", net_tcp_global, 0, ANY_ARGS, RuntimeModule::Web, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "net_tcp_ssl", net_tcp_ssl_global, 0, ANY_ARGS, RuntimeModule::Web },
    { "nettcpssl", net_tcp_ssl_global, 0, ANY_ARGS, RuntimeModule::Web },
    { "net_udp", net_udp_global, 0, ANY_ARGS, RuntimeModule::Web },
    { "netudp", net_udp_global, 0, ANY_ARGS, RuntimeModule::Web },
    { "net_udp_packet", net_udp_packet_global, 0, ANY_ARGS, RuntimeModule::Web },
    { "netudppacket", net_udp_packet_global, 0, ANY_ARGS, RuntimeModule::Web },
    { "net_named_pipe", net_named_pipe_global, 0, ANY_ARGS },
    { "netnamedpipe", net_named_pipe_global, 0, ANY_ARGS },
};
// A new entry whose name is not in normalised form stops the build here.
static_assert(all_normalised(NET_GLOBALS));

}

// The array has static storage, so the span stays valid for the whole run.
std::span<Builtin const> net_globals() { return NET_GLOBALS; }

}
