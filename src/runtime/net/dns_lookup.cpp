// dns_lookup over one UDP exchange, dns_response objects and their members.
#include "runtime/net/dns_lookup.h"

#include "config.h"
#include "decimal_u16.h"
#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/net/dns_message.h"
#include "runtime/text/bytes.h"
#include "value.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tanvo::runtime::dns {

namespace {

// Builds a DNS query from script arguments, sends it over UDP and returns the reply as values,
// text or a dns_response object. dns_lookup validates the arguments and assembles the message, and
// may return the query itself without touching the network; otherwise exchange sends it and waits
// for the matching reply. The random message id links the two halves: it is written into the query
// and compared with each datagram received. Parsing and formatting are left to the dns_message
// helpers, which also serve dns_response objects built from raw bytes.
constexpr auto NO_POSITION = std::numeric_limits<size_t>::max();
constexpr uint16_t DEFAULT_PORT = 53;
constexpr int64_t DEFAULT_TIMEOUT_SECONDS = 4;
// Far beyond any wait that matters, and far from the clock's overflow.
constexpr int64_t LONGEST_TIMEOUT_SECONDS = int64_t(100) * 365 * 24 * 3600;
// Upper bound on what is read from the file; anything after the first 1 MiB is ignored.
constexpr size_t MAX_RESOLV_CONF_BYTES = 1 << 20;

// Owns a descriptor and closes it on each of the many early returns in exchange. Copying is
// deleted because two owners would close the same descriptor twice.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

std::string system_text(int error) { return std::strerror(error); }

// Looks the lower-cased text up as a type or class name first and then reads it as a decimal
// number, so a code without a known name can still be asked for, such as 65 as `65`. The error
// quotes the text as it was written.
Result<uint16_t> code_from_text(std::string const& written, bool type)
{
    std::string lowered = names::normalize(written);
    auto code = type ? dns_type_code(lowered) : dns_class_code(lowered);
    if (!code)
        code = parse_decimal_u16(lowered);
    if (!code)
        return TanvoError(fmt::format("unsupported DNS query {} `{}`", type ? "type" : "class", written));
    return *code;
}

Result<uint16_t> random_id()
{
    unsigned char bytes[2];
    // RAND_bytes reports success with exactly 1; on anything else the bytes must not be used as an
    // id.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return TanvoError("dns_lookup could not make a random message id");
    return uint16_t(bytes[0] << 8 | bytes[1]);
}

// Appends in network order, high octet first: 0x0102 becomes 01 02.
void put_u16(std::string& out, uint16_t value)
{
    out += char(value >> 8);
    out += char(value & 0xFF);
}

std::string read_resolv_conf()
{
    std::ifstream in("/etc/resolv.conf", std::ios::binary);
    // A file that cannot be opened counts as an empty one, so default_server moves on to its next
    // choice.
    if (!in)
        return {};
    std::string text(MAX_RESOLV_CONF_BYTES, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // Cuts the buffer to what was really read; without this the text would end in a long run of
    // zero bytes.
    text.resize(size_t(in.gcount()));
    return text;
}

// The first source that has an answer wins: the system's resolver file, then a non-empty
// environment variable, then the local host.
std::string default_server()
{
    if (auto server = nameserver_from_resolv_conf(read_resolv_conf()))
        return *server;
    if (auto fallback = environment_value("TANVO_DNS_FALLBACK_SERVER"); fallback && !fallback->empty())
        return *fallback;
    // What the C library's resolver assumes without a nameserver line; never a public resolver.
    return "127.0.0.1";
}

// A missing, non-integer or out-of-range port falls back to 53 without an error. The range check
// comes before the cast, which would otherwise turn 65589 into 53.
uint16_t port_from(EvaluatedArgs args)
{
    Value const* value = args::value_arg_by_name_or_pos(args, { "port" }, NO_POSITION);
    auto number = value ? as_integer(*value) : std::nullopt;
    if (number && *number >= 0 && *number <= 65535)
        return uint16_t(*number);
    return DEFAULT_PORT;
}

// Zero or less would never end the wait: it means the default, as a missing value does.
std::chrono::seconds timeout_from(EvaluatedArgs args)
{
    Value const* value = args::value_arg_by_name_or_pos(args, { "timeout" }, NO_POSITION);
    auto number = value ? as_integer(*value) : std::nullopt;
    // Values from 2^64 up also mean the default, while smaller large ones are capped: 0 gives 4
    // seconds, 10 gives 10, and 10^12 gives 3153600000.
    if (!number || *number < 1 || *number >= (i128(1) << 64))
        return std::chrono::seconds(DEFAULT_TIMEOUT_SECONDS);
    return std::chrono::seconds(int64_t(std::min<i128>(*number, LONGEST_TIMEOUT_SECONDS)));
}

// The socket is not connected, so the kernel delivers datagrams from any sender; this compares
// address and port with the server that was asked. Both sides must be IPv4, and the length is
// checked before the storage is read as sockaddr_in. The fields stay in network order, which is
// enough for equality.
bool same_sender(sockaddr_storage const& from, socklen_t from_length, sockaddr const* to)
{
    if (from.ss_family != AF_INET || to->sa_family != AF_INET || from_length < socklen_t(sizeof(sockaddr_in)))
        return false;
    auto const& a = reinterpret_cast<sockaddr_in const&>(from);
    auto const& b = *reinterpret_cast<sockaddr_in const*>(to);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Where to send a query and how long to wait for its answer; the timeout covers the whole wait,
// not each datagram.
struct Exchange {
    std::string server;
    uint16_t port;
    std::chrono::seconds timeout;
};

// Sends the query once, without retransmission, and waits until a datagram from the server carries
// the same id or the deadline passes. Datagrams that do not match are dropped and do not extend
// the wait.
Result<std::string> exchange(std::string const& query, uint16_t id, Exchange const& where)
{
    std::string target = fmt::format("{}:{}", where.server, where.port);
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return TanvoError(fmt::format("dns_lookup bind failed: {}", system_text(errno)));
    // Address and port stay zero, so the kernel picks a free local port on any interface.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return TanvoError(fmt::format("dns_lookup bind failed: {}", system_text(errno)));

    addrinfo hints {};
    hints.ai_socktype = SOCK_DGRAM;
    // The port is already written in digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(where.port);
    if (int rc = ::getaddrinfo(where.server.c_str(), service.c_str(), &hints, &found); rc != 0) {
        std::string reason = rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc);
        return TanvoError(fmt::format("dns_lookup failed to query {}: {}", target, reason));
    }
    // `to` points into this list and is still compared in the receive loop, so the list must live
    // until the function returns.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, ::freeaddrinfo);
    sockaddr const* to = found->ai_addr;
    if (::sendto(socket.fd(), query.data(), query.size(), MSG_NOSIGNAL, to, found->ai_addrlen) < 0)
        return TanvoError(fmt::format("dns_lookup failed to query {}: {}", target, system_text(errno)));

    // The clock starts after the send, so the time spent resolving the server's name is not
    // counted.
    auto deadline = std::chrono::steady_clock::now() + where.timeout;
    std::string reply(MAX_REPLY_BYTES, '\0');
    for (;;) {
        // Rounding up keeps a remainder below one millisecond from ending the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return TanvoError(fmt::format("dns_lookup failed reading response from {}: {}", target, system_text(EAGAIN)));
        pollfd wait { socket.fd(), POLLIN, 0 };
        int ready = ::poll(&wait, 1, int(std::min<int64_t>(left.count(), std::numeric_limits<int>::max())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return TanvoError(fmt::format("dns_lookup failed reading response from {}: {}", target, system_text(errno)));
        // One poll is capped at INT_MAX milliseconds, about 24.8 days, so an expired poll need not
        // mean an expired deadline; the check at the top of the loop decides.
        if (ready == 0)
            continue;
        sockaddr_storage from {};
        socklen_t from_length = sizeof from;
        // Readiness can be stale, for instance when the kernel drops a datagram with a bad
        // checksum, and a blocking read would then wait past the deadline.
        ssize_t got = ::recvfrom(socket.fd(), reply.data(), reply.size(), MSG_DONTWAIT,
            reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return TanvoError(fmt::format("dns_lookup failed reading response from {}: {}", target, system_text(errno)));
        // The size test comes first: with fewer than two bytes, reply[0] and reply[1] could be
        // left over from an earlier datagram.
        if (got < 2 || uint16_t(uint8_t(reply[0]) << 8 | uint8_t(reply[1])) != id || !same_sender(from, from_length, to))
            continue;
        // Shrunk only for the accepted reply, so each earlier recvfrom had the full buffer to
        // write into.
        reply.resize(size_t(got));
        return reply;
    }
}

// Turns a result into the optional that member calls return, where a filled optional means the
// name was handled, even if the result is an error.
std::optional<Result<Value>> answer(std::optional<Result<Value>> value) { return value; }

}

// Returns the second word of the first line whose first word is exactly `nameserver`. Leading
// blanks and further words are ignored, so `  nameserver ns1 extra` gives `ns1`, while
// `#nameserver ns1` does not match because the mark belongs to the first word.
std::optional<std::string> nameserver_from_resolv_conf(std::string_view text)
{
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    size_t start = 0;
    // The bound includes text.size(), so text ending in a newline gets one last empty line, which
    // matches nothing and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        std::string_view words[2];
        size_t count = 0;
        size_t at = 0;
        while (count < 2) {
            while (at < line.size() && is_blank(line[at]))
                ++at;
            if (at == line.size())
                break;
            size_t word_end = at;
            while (word_end < line.size() && !is_blank(line[word_end]))
                ++word_end;
            words[count++] = line.substr(at, word_end - at);
            at = word_end;
        }
        if (count == 2 && words[0] == "nameserver")
            return std::string(words[1]);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

// Writes each label behind its length octet and closes with a zero octet: `a.bc.` becomes 01 a 02
// b c 00. Trailing dots are dropped first, so a name of dots alone is the root, a single zero
// octet. An empty label in the middle, as in `a..b`, is an error.
Result<std::string> encode_question_name(std::string_view name)
{
    std::string_view trimmed = name;
    while (trimmed.ends_with('.'))
        trimmed.remove_suffix(1);
    std::string out;
    if (trimmed.empty()) {
        out += '\0';
        return out;
    }
    size_t start = 0;
    for (;;) {
        size_t dot = trimmed.find('.', start);
        std::string_view label = trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // 63 is the most a label's length octet can say, because its two top bits are reserved for
        // other uses such as compression pointers.
        if (label.empty() || label.size() > 63)
            return TanvoError(fmt::format("invalid DNS name `{}`", name));
        out += char(label.size());
        out += label;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    out += '\0';
    return out;
}

// Runs in three stages: settle name, type and class, build the query, then either show that query
// or send it and shape the reply. Argument errors therefore surface before any socket is opened.
Result<Value> dns_lookup(EvaluatedArgs args)
{
    auto given_name = args::rendered_arg_by_name_or_pos(args, { "name" }, 0);
    if (!given_name || given_name->empty())
        return TanvoError("dns_lookup requires a name");
    std::string name = std::move(*given_name);
    auto given_type = args::rendered_arg_by_normalized_name(args, { "type" });
    std::string type = given_type.value_or("*");
    // An IPv4 address is turned into its reverse name when the type is missing or PTR. With
    // another explicit type, the name is sent as written.
    if (!given_type || names::normalize(*given_type) == "ptr") {
        if (auto reverse = dns_ipv4_reverse_name(name)) {
            name = std::move(*reverse);
            if (!given_type)
                type = "PTR";
        }
    }
    uint16_t type_code = TRY(code_from_text(type, true));
    uint16_t class_code = TRY(code_from_text(args::rendered_arg_by_normalized_name(args, { "class" }).value_or("IN"), false));
    // When both options are set, status wins over inverse.
    int opcode = args::normalized_arg_truthy(args, { "status" }) ? 2
        : args::normalized_arg_truthy(args, { "inverse" })      ? 1
                                                                 : 0;
    bool recurse = !args::normalized_arg_truthy(args, { "norecurse", "no_recurse" });
    uint16_t id = TRY(random_id());
    std::string question = TRY(encode_question_name(name));

    std::string query;
    // 12 octets of header, the encoded name, then two octets each for type and class.
    query.reserve(12 + question.size() + 4);
    put_u16(query, id);
    // The opcode sits above the three low bits, and the lowest asks for recursion: a status query
    // with recursion gives 2 << 3 | 1 = 0x11.
    query += char(opcode << 3 | (recurse ? 1 : 0));
    query += '\0';
    // The four counts of the header: one question, and no answer, authority or additional records.
    put_u16(query, 1);
    put_u16(query, 0);
    put_u16(query, 0);
    put_u16(query, 0);
    query += question;
    put_u16(query, type_code);
    put_u16(query, class_code);

    // These three options return the query without sending it; if several are set, the first one
    // tested here wins.
    if (args::normalized_arg_truthy(args, { "showquery", "show_query" }))
        return dns_response_object(std::move(query));
    if (args::normalized_arg_truthy(args, { "formatquery", "format_query" }))
        return Value::string(dns_format_message(query));
    if (args::normalized_arg_truthy(args, { "bitquery", "bit_query" }))
        return Value::string(dns_bit_format(query));

    Exchange where;
    where.server = args::rendered_arg_by_normalized_name(args, { "hostname" }).value_or("");
    // The default is worked out only when no hostname was passed, since it means reading a file.
    if (!args::normalized_arg_present(args, { "hostname" }))
        where.server = default_server();
    where.port = port_from(args);
    where.timeout = timeout_from(args);
    std::string reply = TRY(exchange(query, id, where));

    // The reply has its own output options, again tested in order; with none set, the caller gets
    // just the answer values.
    if (args::normalized_arg_truthy(args, { "showresponse", "show_response" }))
        return dns_response_object(std::move(reply));
    if (args::normalized_arg_truthy(args, { "format" }))
        return Value::string(dns_format_message(reply));
    if (args::normalized_arg_truthy(args, { "bitformat", "bit_format" }))
        return Value::string(dns_bit_format(reply));
    return dns_answer_values(std::string_view(reply));
}

// Builds the object even from bytes that do not parse: answer is then an empty array and format a
// text made from the size alone. The raw bytes and their bit dump are filled in either way.
Value dns_response_object(std::string message)
{
    std::map<std::string, Value, std::less<>> fields;
    auto parsed = dns_parse_message(message);
    if (parsed.is_error()) {
        fields.emplace("answer", Value::array());
        fields.emplace("format", Value::string(dns_format_invalid(message.size())));
    } else {
        fields.emplace("answer", dns_answer_values(parsed.value()));
        fields.emplace("format", Value::string(dns_format_message(parsed.value(), message.size())));
    }
    fields.emplace("bitFormat", Value::string(dns_bit_format(message)));
    // Has to come last, because moving the message away leaves nothing for the parser and
    // formatters above to read.
    fields.emplace("data", Value::bytes(std::move(message)));
    return Value::object(ObjectValue::make("dns_response", {}, {}, std::move(fields)));
}

// Uses the first unnamed argument and skips named ones; with none, it wraps an empty message.
Value dns_response_object_from_args(EvaluatedArgs args)
{
    for (auto const& arg : args) {
        if (!arg.name)
            return dns_response_object(bytes::raw_bytes_from_runtime_value(arg.value));
    }
    return dns_response_object({});
}

// Answers nullopt for a receiver that is no object or a name it does not know, which differs from
// an error result. The names are compared in lower case, so the caller must pass a folded name,
// while the stored field keeps its capital, as in bitFormat.
std::optional<Result<Value>> call_dns_response_object_member(Value const& receiver, std::string_view name)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    // The fallback covers an object that lacks the field, so a known member does not fail.
    auto field = [&](std::string_view field_name, Value fallback) {
        return answer(Result<Value>(object.get_field(field_name).value_or(std::move(fallback))));
    };
    if (name == "type")
        return answer(Result<Value>(Value::string("dns_response")));
    if (name == "data")
        return field("data", Value::bytes({}));
    if (name == "answer")
        return field("answer", Value::array());
    if (name == "format" || name == "asstring" || name == "as_string")
        return field("format", Value::string(""));
    if (name == "bitformat" || name == "bit_format")
        return field("bitFormat", Value::string(""));
    return std::nullopt;
}

namespace {

Result<Value> call_dns_lookup(CallContext& cx) { return dns_lookup(cx.args()); }
Result<Value> call_dns_response(CallContext& cx) { return dns_response_object_from_args(cx.args()); }

constexpr Builtin DNS_GLOBALS[] = {
    { "dns_lookup", call_dns_lookup },
    { "dnslookup", call_dns_lookup },
    { "dns_response", call_dns_response },
    { "dnsresponse", call_dns_response },
};
// Stops the build if a table name is not in normalised form.
static_assert(all_normalised(DNS_GLOBALS));

}

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<Builtin const> dns_globals() { return DNS_GLOBALS; }

}
