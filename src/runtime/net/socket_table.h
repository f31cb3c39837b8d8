// The state's socket tables and the operations every stream object shares: read, write,
// shut down, close. Objects hold only an id (`__tcp_id`, `__udp_id`); the tables own the
// descriptors, so dropping or resetting the state closes every socket.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/net/tls.h"
#include "runtime/state.h"
#include "runtime/topics.h"
#include "value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct sockaddr;

namespace tanvo::net {

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd();
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

enum class SocketKind : uint8_t { Tcp, Tls, TcpListener, Unix, UnixListener };

struct RuntimeTcpSocket {
    SocketKind kind = SocketKind::Tcp;
    Fd fd;                             // every kind but Tls
    std::unique_ptr<tls::Stream> tls;  // Tls: owns the socket beneath
    // Whether a script's time limit is on the socket; a service state's default then stays off.
    bool receive_limit_set = false;
    bool send_limit_set = false;

    int descriptor() const { return tls ? tls->fd() : fd.get(); }
};

struct NetState : TopicState {
    static constexpr Topic slot = Topic::Net;
    std::unordered_map<uint64_t, RuntimeTcpSocket> tcp;
    std::unordered_map<uint64_t, Fd> udp;
    uint64_t next_tcp_number = 1;
    uint64_t next_udp_number = 1;
};

// ==== Ids ====

uint64_t store_tcp_socket(Runtime&, RuntimeTcpSocket);
uint64_t store_udp_socket(Runtime&, Fd);
// The id in the field when it is an integer from 0 to 2^64 - 1.
std::optional<uint64_t> socket_id(ObjectValue const&, std::string_view field);
inline std::optional<uint64_t> tcp_socket_id(ObjectValue const& object) { return socket_id(object, "__tcp_id"); }
RuntimeTcpSocket* find_tcp_socket(Runtime&, uint64_t id);
// Drops the entry the object names now, if any: a second connect or bind must not leave the
// earlier socket open out of the script's reach.
void drop_previous_tcp_socket(Runtime&, ObjectValue const&);
Value id_value(uint64_t id);

// ==== Stream operations ====

Result<Value> read_tcp_some_bytes(Runtime&, ObjectValue const&, EvaluatedArgs);
Result<Value> write_tcp_bytes(Runtime&, ObjectValue const&, EvaluatedArgs);
enum class Direction : uint8_t { Read, Write, Both };
Result<void> shutdown_tcp_socket(Runtime&, ObjectValue const&, Direction);
void close_tcp_socket(Runtime&, ObjectValue const&);

// ==== Arguments and limits ====

// `timeout`, `timeoutms` or `timeout_ms`, else the positional argument; milliseconds, 0 for
// none (also for a value without an integer form, a negative one or one past 2^64 - 1).
uint64_t timeout_arg_ms(EvaluatedArgs, size_t position);
// TANVO_NET_SERVICE_TIMEOUT_MS (default 30000), read at every call.
uint64_t service_timeout_ms();
// What a wait of ms milliseconds becomes: in a service state an unbounded wait is bounded.
uint64_t bounded_wait_ms(Runtime const&, uint64_t ms);
// The integer form as an unsigned number when it lies from 0 to 2^64 - 1.
std::optional<uint64_t> unsigned_form(Value const&);

// ==== Addresses ====

struct Endpoint {
    std::string address;  // IPv4 dotted, IPv6 without brackets
    uint16_t port = 0;
};
std::optional<Endpoint> endpoint_of(sockaddr const*);
std::optional<Endpoint> local_endpoint(int fd);
std::optional<Endpoint> peer_endpoint(int fd);
void set_endpoint_fields(ObjectValue const&, std::optional<Endpoint> const& local, std::optional<Endpoint> const& peer);

// The system's text for errno.
std::string errno_text(int error);

}
