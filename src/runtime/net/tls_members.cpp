// The TLS members of net_tcp_ssl objects (loadCerts, beginTLS, endTLS) and the server handshake
// that accepting runs.
#include "runtime/net/tcp.h"

#include "runtime/state.h"

#include <fmt/format.h>

namespace tanvo::net {

namespace {

// Implements TLS for script-level socket objects by linking their fields to the tls layer.
// load_certs() checks a certificate and key and stores their paths as fields, which
// tcp_ssl_accept_stream() later reads to run a server handshake. begin_tls() takes the descriptor
// out of the runtime's socket record, runs the server or client handshake, and either puts a
// session back or drops the record. end_tls() only sends the closing alert. The record's kind
// tells whether its tls session exists, while tlsActive is the object's own flag.
std::optional<std::string> rendered_field(ObjectValue const& object, std::string_view name)
{
    auto value = object.get_field(name);
    if (!value)
        return std::nullopt;
    return render(*value);
}

// Setup failures have nothing to do with the given files, so they get their own prefix. The accept
// path uses this too, so a certificate that no longer loads is reported there as a loadCerts
// failure.
TanvoError server_context_error(tls::Failure const& failure)
{
    if (failure.stage == tls::Stage::Setup)
        return TanvoError(fmt::format("net_tcp_ssl TLS setup failed: {}", failure.text));
    return TanvoError(fmt::format("net_tcp_ssl->loadCerts failed: {}", failure.text));
}

// An argument wins over the object's fields, and verification stays on when neither is given.
tls::Verify verify_switch(ObjectValue const& object, EvaluatedArgs args)
{
    auto of = [](bool on) { return on ? tls::Verify::On : tls::Verify::Off; };
    if (Value const* value = keyword_value(args, { "verify", "verifypeer", "verify_peer", "sslverifypeer", "ssl_verify_peer" }))
        return of(value->is_truthy());
    // The first field present decides, even when it is false: sslverifypeer false with verify true
    // turns verification off.
    for (std::string_view field : { "sslverifypeer", "verifypeer", "verify", "sslVerifyPeer", "verifyPeer" }) {
        if (auto value = object.get_field(field))
            return of(value->is_truthy());
    }
    return tls::Verify::On;
}

std::string server_name(ObjectValue const& object, EvaluatedArgs args)
{
    std::string name;
    // An argument that renders empty does not fall back to the host field; it ends as "localhost".
    if (Value const* value = arg_value(args, { "host", "servername", "server_name" }, 1))
        name = render(*value);
    else if (auto host = rendered_field(object, "host"))
        name = std::move(*host);
    return name.empty() ? std::string("localhost") : name;
}

}

// Tells only that both paths are set and not empty; the files are not opened.
bool tcp_ssl_has_certs(ObjectValue const& object)
{
    auto cert = rendered_field(object, "cert");
    auto key = rendered_field(object, "privateKey");
    return cert && key && !cert->empty() && !key->empty();
}

Result<std::unique_ptr<tls::Stream>> tcp_ssl_accept_stream(Runtime& rt, ObjectValue const& holder, Fd stream)
{
    auto cert = rendered_field(holder, "cert");
    auto key = rendered_field(holder, "privateKey");
    if (!cert || !key || cert->empty() || key->empty())
        return TanvoError("net_tcp_ssl->accept requires loadCerts");
    // Looked up for each connection, so files replaced on disk take effect without another
    // loadCerts. Unchanged files come from the cache.
    auto context = tls::server_context(*cert, *key);
    if (context.failed())
        return server_context_error(context.failure());
    // A client that never finishes its handshake must not hold a page for ever.
    auto session = tls::accept(stream.release(), *context.value(), bounded_wait_ms(rt, 0));
    if (session.failed())
        return TanvoError(fmt::format("net_tcp_ssl->accept failed: {}", session.failure().text));
    return std::make_unique<tls::Stream>(std::move(session.value()));
}

Result<Value> load_certs(Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    if (!is_tls_capable(object))
        return TanvoError("net_tcp->loadCerts requires net_tcp_ssl");
    Value const* cert = arg_value(args, { "cert", "certificate" }, 0);
    if (!cert)
        return TanvoError("net_tcp_ssl->loadCerts requires a certificate path");
    Value const* key = arg_value(args, { "privatekey", "private_key", "key" }, 1);
    if (!key)
        return TanvoError("net_tcp_ssl->loadCerts requires a private key path");
    std::string cert_path = render(*cert);
    std::string key_path = render(*key);
    // Building the context now reports bad files here rather than at the first connection, and
    // leaves it cached for accepting.
    auto context = tls::server_context(cert_path, key_path);
    if (context.failed())
        return server_context_error(context.failure());
    // Stored only after the pair has loaded, so a failed call leaves earlier paths in place.
    object.insert_field("cert", Value::string(std::move(cert_path)));
    object.insert_field("privateKey", Value::string(std::move(key_path)));
    return receiver;
}

Result<Value> begin_tls(Runtime& rt, Value const& receiver, ObjectValue const& object, EvaluatedArgs args)
{
    if (!is_tls_capable(object))
        return TanvoError("net_tcp->beginTLS requires net_tcp_ssl");
    auto id = tcp_socket_id(object);
    if (!id)
        return TanvoError("net_tcp_ssl->beginTLS requires an open socket");
    std::string name = server_name(object, args);
    uint64_t timeout = timeout_arg_ms(args, 0);
    tls::Verify verify = verify_switch(object, args);
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_tcp_ssl socket is closed");
    // The socket already has a session, so a repeated call sets the flag and runs no second
    // handshake.
    if (socket->kind == SocketKind::Tls) {
        object.insert_field("tlsActive", Value::boolean(true));
        return receiver;
    }
    if (socket->kind != SocketKind::Tcp)
        return TanvoError("net_tcp_ssl->beginTLS requires a connected stream socket");

    // From here the record has no descriptor of its own. Each way out must either store a session
    // in it or erase it.
    Fd stream = std::move(socket->fd);
    // A placeholder that both branches below overwrite.
    Result<std::unique_ptr<tls::Stream>> session = TanvoError("");
    // Set on the object to choose the server role. That branch uses the stored certificate paths;
    // name, verify and timeout matter only to a client.
    bool server = object.get_field("__tls_server_accept").value_or(Value()).is_truthy();
    if (server) {
        session = tcp_ssl_accept_stream(rt, object, std::move(stream));
    } else {
        tls::ClientOptions options { name, verify, bounded_wait_ms(rt, timeout) };
        // release() gives up the descriptor because tls::connect() owns it from then on and closes
        // it on failure.
        auto client = tls::connect(stream.release(), options);
        if (client.failed())
            session = TanvoError(fmt::format("net_tcp_ssl->beginTLS failed: {}", client.failure().text));
        else
            session = std::make_unique<tls::Stream>(std::move(client.value()));
    }
    if (session.is_error()) {
        // The descriptor is already closed, so the record goes, and socket must not be used after
        // this. Removing the id field keeps the object from naming a record that is gone.
        rt.topic<NetState>().tcp.erase(*id);
        object.remove_field("__tcp_id");
        object.insert_field("state", Value::string("closed"));
        return session.release_error();
    }
    // Kind and session change together, because end_tls() uses tls unchecked once the kind is Tls.
    socket->kind = SocketKind::Tls;
    socket->tls = session.release_value();
    // Records that tls::connect() has put limits on the socket. A server handshake does not use
    // this timeout, so its flags stay as they were.
    if (timeout > 0 && !server)
        socket->receive_limit_set = socket->send_limit_set = true;
    object.insert_field("tlsActive", Value::boolean(true));
    return receiver;
}

Result<Value> end_tls(Runtime& rt, Value const& receiver, ObjectValue const& object)
{
    if (!is_tls_capable(object))
        return TanvoError("net_tcp->endTLS requires net_tcp_ssl");
    auto id = tcp_socket_id(object);
    if (!id)
        return TanvoError("net_tcp_ssl->endTLS requires an open socket");
    RuntimeTcpSocket* socket = find_tcp_socket(rt, *id);
    if (!socket)
        return TanvoError("net_tcp_ssl socket is closed");
    // The alert goes out at most once however often this is called, and the session and descriptor
    // stay open. A plain TCP socket has nothing to send and only gets its flag cleared.
    if (socket->kind == SocketKind::Tls)
        socket->tls->send_close_notify();
    else if (socket->kind != SocketKind::Tcp)
        return TanvoError("net_tcp_ssl->endTLS requires a connected stream socket");
    object.insert_field("tlsActive", Value::boolean(false));
    return receiver;
}

}
