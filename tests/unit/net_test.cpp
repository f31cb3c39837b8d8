/*
 * Runs short scripts in a Runtime and checks how its sockets are numbered, closed and timed out.
 * The scripts open real loopback sockets, and the port is read back from the server object. A
 * plain system connect then tells, from outside the runtime, whether that port still listens.
 */
#include "runtime/net/net.h"
#include "runtime/net/socket_table.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tanvo {
namespace {

Value eval_ok(Runtime& rt, std::string const& source)
{
    auto result = rt.eval_source(source);
    // EXPECT does not stop the test, so after a failed script the caller goes on with an empty
    // Value.
    EXPECT_FALSE(result.is_error()) << source << ": " << (result.is_error() ? result.error().message() : "");
    return result.is_error() ? Value() : result.release_value();
}

int64_t field_integer(Value const& object, std::string_view name)
{
    auto field = object.object().get_field(name);
    // A missing field and one that is not an integer both give -1, which no id or port can be.
    return field ? int64_t(as_integer(*field).value_or(-1)) : -1;
}

// errno of a plain connect to the loopback port; 0 when it connected.
int connect_errno(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved before close, which may overwrite it.
    int answer = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return answer;
}

TEST(SocketTable, IdsCountFromOneInEveryState)
{
    Runtime rt;
    // Port 0 lets the system pick a free port, so runs do not collide.
    Value server = eval_ok(rt, "net_tcp()->bind(0)");
    Value udp = eval_ok(rt, "net_udp()->bind(0)");
    Value client = eval_ok(rt, "net_tcp()->connect(" + std::to_string(field_integer(server, "localPort")) + ")");
    // Server and client draw from one TCP counter, while UDP counts by itself.
    EXPECT_EQ(field_integer(server, "__tcp_id"), 1);
    EXPECT_EQ(field_integer(client, "__tcp_id"), 2);
    EXPECT_EQ(field_integer(udp, "__udp_id"), 1);
}

TEST(SocketTable, ResetClosesEverySocketAndOldObjectsFindNone)
{
    Runtime rt;
    Value server = eval_ok(rt, "net_tcp()->bind(0)");
    auto port = uint16_t(field_integer(server, "localPort"));
    Value client = eval_ok(rt, "net_tcp()->connect(" + std::to_string(port) + ")");
    ASSERT_EQ(connect_errno(port), 0);

    rt.reset();
    EXPECT_EQ(connect_errno(port), ECONNREFUSED);
    std::vector<EvaluatedArg> args;
    std::optional<Value> block;
    // The client object outlives the reset but its socket does not, so the call must answer with
    // an error.
    auto answer = net::call_net_tcp_object_member(rt, client, "readsomebytes", args, block);
    ASSERT_TRUE(answer && answer->is_error());
    EXPECT_EQ(answer->error().message(), "net_tcp socket is closed");
    // The counter starts again too, so a new socket may take an old object's id.
    Value fresh = eval_ok(rt, "net_tcp()->bind(0)");
    EXPECT_EQ(field_integer(fresh, "__tcp_id"), 1);
}

TEST(SocketTable, ServiceStatesBoundAnUnboundedWait)
{
    Runtime rt;
    rt.service = true;
    ::setenv("TANVO_NET_SERVICE_TIMEOUT_MS", "100", 1);
    auto accepted = rt.eval_source("net_tcp()->bind(0)->accept");
    // The client connects but sends nothing, so the read ends at the limit with zero bytes, not an
    // error.
    auto pipe = rt.eval_source("local(p = net_tcp()->bind(0)); local(c = net_tcp()->connect(#p->localport)); "
                               "#p->accept->readSomeBytes->size");
    ::unsetenv("TANVO_NET_SERVICE_TIMEOUT_MS");
    // The variable is already unset here, so a failing ASSERT cannot leave it to later tests.
    ASSERT_TRUE(accepted.is_error());
    EXPECT_EQ(accepted.error().message(), "net_tcp->accept timed out");
    ASSERT_FALSE(pipe.is_error()) << pipe.error().message();
    EXPECT_EQ(render(pipe.value()), "0");
}

}
}
