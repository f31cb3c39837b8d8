// The MySQL client over any server bytes. The first byte picks what the client is doing: logging
// in, reading a text result, reading binary rows (as sent, or as text) or running a prepared
// statement; the rest is what the server sends, after which it hangs up.
#include "db/mysql.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

using namespace tanvo;
using namespace tanvo::db;

namespace {

void check(Result<QueryResult> const& result)
{
    if (result.is_error())
        return;
    auto const& value = result.value();
    if (value.columns.size() > MYSQL_MAX_COLUMNS)
        std::abort();
    for (auto const& row : value.rows)
        if (row.size() > value.columns.size())
            std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The server's bytes wait in the socket before the client reads; a socket pair holds this much.
    if (size == 0 || size > 65536)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::string_view server(reinterpret_cast<char const*>(data) + 1, size - 1);
    while (!server.empty()) {
        ssize_t n = ::write(fds[1], server.data(), server.size());
        if (n <= 0)
            break;
        server.remove_prefix(size_t(n));
    }
    ::shutdown(fds[1], SHUT_WR);

    uint8_t mode = data[0];
    auto stream = MySqlStream::unix_socket(fds[0]);
    switch (mode % 4) {
    case 0: {
        DataSource source;
        source.target = ConnectionTarget::unix_socket("/nonexistent");
        source.username = "fuzz";
        source.password = "secret";
        source.options.allow_public_key_retrieval = (mode & 4) != 0;
        source.options.allow_cleartext_password = (mode & 8) != 0;
        if (mode & 16)
            source.options.default_schema = "db";
        auto client = MySqlClient::login(std::move(stream), source);
        if (!client.is_error())
            check(client.value().query("SELECT 1"));
        break;
    }
    case 1: {
        MySqlClient client(std::move(stream));
        check(client.query("SELECT 1"));
        if (client.at_command_boundary())
            check(client.query("SELECT 2"));
        break;
    }
    case 2: {
        MySqlClient client(std::move(stream));
        auto first = client.read_packet();
        if (!first.is_error() && !first.value().payload.empty())
            check(client.read_result_set_with_row_parser(
                first.value().payload, (mode & 4) ? RowFormat::BinaryAsText : RowFormat::Binary));
        break;
    }
    default: {
        MySqlClient client(std::move(stream));
        Value values[] = { Value::small_integer(7), Value::string("x") };
        size_t count = (mode >> 2) % 3;
        check(client.execute_prepared("SELECT ?", std::span(values, count), (mode & 32) ? RowFormat::BinaryAsText : RowFormat::Binary));
        break;
    }
    }
    ::close(fds[1]);
    return 0;
}
