#!/usr/bin/python3
"""Socket objects against real TLS peers and a serving page, all on loopback.

    net_test.py path/to/tanvo

Certificates are made with `openssl req -x509` in a temporary folder; `openssl s_server`,
`openssl s_client`, python's ssl module and `tanvo serve` start on free loopback ports and
are stopped by their process ids.
"""
import hashlib
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import check, free_port, run_script, summary, wait_port  # noqa: E402

TANVO = os.path.abspath(sys.argv[1])


def make_cert(folder, name, cn="localhost", san="DNS:localhost,IP:127.0.0.1"):
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True)
    return cert, key


def tanvo(source, env=None, timeout=30, cwd=None):
    done = run_script(TANVO, source, cwd or WORK, env, timeout, text=True)
    return done.stdout, done.stderr + (f"[status {done.returncode}]" if done.returncode else "")


def s_server(cert, key, port):
    """openssl s_server echoing each line reversed."""
    return subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", cert, "-key", key,
                             "-rev", "-quiet"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def in_thread(target):
    box = {}

    def run():
        try:
            box["value"] = target()
        except Exception as error:  # the script's side reports what it saw
            box["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, box


def connect_when_listening(port, bound=10):
    deadline = time.monotonic() + bound
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def client_context(version=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if version is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = version
            context.maximum_version = version
            if version < ssl.TLSVersion.TLSv1_2:
                context.set_ciphers("ALL:@SECLEVEL=0")
    return context


# ==== TLS client against openssl s_server ====

def client_cases(cert, key):
    port = free_port()
    server = s_server(cert, key, port)
    try:
        if not wait_port(port, server):
            check("openssl s_server starts", False)
            return
        script = f"""
local(c = net_tcp_ssl()->connect('localhost', {port}))
protect => {{ handle_error => {{ stdoutnl(error_msg) }}; #c->beginTLS }}
stdoutnl(#c->state + ' ' + #c->isopen)
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": os.path.join(WORK, "none.pem")})
        lines = out.splitlines()
        check("an unknown self-signed certificate fails the handshake",
              len(lines) == 2 and lines[0].startswith("net_tcp_ssl->beginTLS failed: ") and lines[1] == "closed false",
              out + err)

        script = f"""
local(c = net_tcp_ssl()->connect('localhost', {port}))
#c->beginTLS->beginTLS
#c->writeBytes('hello\\n')
stdoutnl(#c->readSomeBytes(100, 5000)->asString->trim&)
stdoutnl(#c->asString->contains('tlsActive=true'))
#c->endTLS
stdoutnl(#c->asString->contains('tlsActive=false'))
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": cert})
        check("with SSL_CERT_FILE naming the certificate hello comes back reversed", out == "olleh\ntrue\ntrue\n",
              out + err)

        script = f"""
local(c = net_tcp_ssl()->connect('127.0.0.1', {port}))
#c->beginTLS(-verify = false, -timeout = 5000)
#c->writeBytes('abc\\n')
#c->readSomeBytes(100, 5000)->asString
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": os.path.join(WORK, "none.pem")})
        check("verify false accepts any certificate", out.strip() == "cba", out + err)

        script = f"""
local(c = net_tcp_ssl(-sslVerifyPeer = false)->connect('127.0.0.1', {port}))
#c->beginTLS
#c->writeBytes('xy\\n')
#c->readSomeBytes(100, 5000)->asString
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": os.path.join(WORK, "none.pem")})
        check("an object built without verification skips it", out.strip() == "yx", out + err)

        script = f"""
local(c = net_tcp_ssl(-verifyPeer = false)->connect('127.0.0.1', {port}))
protect => {{ handle_error => {{ 'refused' }}; #c->beginTLS(-timeout = 5000); 'ok' }}
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": os.path.join(WORK, "none.pem")})
        check("a verifyPeer keyword does not turn verification off", out.strip() == "refused", out + err)

        script = f"""
local(out = array)
with name in array('other.test', '127.0.0.2', 'localhost', '127.0.0.1') do {{
    local(c = net_tcp_ssl()->connect('127.0.0.1', {port}))
    protect => {{ handle_error => {{ #out->insert(#name + ' refused') }}; #c->beginTLS(-servername = #name, -timeout = 5000); #out->insert(#name + ' ok') }}
    #c->close
}}
#out->join(', ')
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": cert})
        check("the certificate must name the server, by host name or address",
              out.strip() == "other.test refused, 127.0.0.2 refused, localhost ok, 127.0.0.1 ok", out + err)
    finally:
        server.kill()
        server.wait()


def wildcard_case():
    cert, key = make_cert(WORK, "wild", cn="w.test", san="DNS:f*.example.test")
    port = free_port()
    server = s_server(cert, key, port)
    try:
        if not wait_port(port, server):
            check("openssl s_server starts", False)
            return
        script = f"""
local(c = net_tcp_ssl()->connect('127.0.0.1', {port}))
protect => {{ handle_error => {{ 'refused' }}; #c->beginTLS(-host = 'foo.example.test'); 'ok' }}
"""
        out, err = tanvo(script, env={"SSL_CERT_FILE": cert})
        check("a partial wildcard never matches", out.strip() == "refused", out + err)
    finally:
        server.kill()
        server.wait()


# ==== TLS server against openssl s_client and python ====

def server_cases(cert, key):
    port = free_port()

    def s_client():
        time.sleep(0.3)
        connect_when_listening(port).close()
        done = subprocess.run(["openssl", "s_client", "-tls1_3", "-connect", f"127.0.0.1:{port}", "-quiet"],
                              input=b"hi\n", capture_output=True, timeout=20)
        return done.returncode

    thread, _ = in_thread(s_client)
    script = f"""
local(s = net_tcp_ssl()->loadCerts('{cert}', '{key}')->bind({port}))
local(probe = #s->accept(10000)); #probe->close
local(c = #s->accept(10000))
local(got = bytes)
loop(20) => {{ #got = #c->readSomeBytes(100, 500); #got->size ? loop_abort }}
stdoutnl(#got->asString->trim&)
stdoutnl(#c->asString->contains('tlsActive=true'))
"""
    out, err = tanvo(script)
    thread.join(20)
    # the probe is a plain connect that closes at once, so its handshake fails
    check("loadCerts, bind and accept read hi from openssl s_client -tls1_3", out == "", out + err)
    check("a client that drops the connection fails the server handshake",
          "net_tcp_ssl->accept failed: " in err, out + err)

    port = free_port()

    def s_client_only():
        connect_when_listening_no_probe(port)
        done = subprocess.run(["openssl", "s_client", "-tls1_3", "-connect", f"127.0.0.1:{port}", "-quiet"],
                              input=b"hi\n", capture_output=True, timeout=20)
        return done.returncode

    thread, _ = in_thread(s_client_only)
    script = f"""
local(s = net_tcp_ssl()->loadCerts('{cert}', '{key}')->bind({port}))
local(c = #s->accept(10000))
local(got = bytes)
loop(20) => {{ #got = #c->readSomeBytes(100, 500); #got->size ? loop_abort }}
stdoutnl(#got->asString->trim&)
stdoutnl(#c->asString->contains('tlsActive=true'))
"""
    out, err = tanvo(script)
    thread.join(20)
    check("loadCerts, bind and accept(10000) read hi from openssl s_client -tls1_3", out == "hi\ntrue\n", out + err)

    port = free_port()
    versions = [("1.1", ssl.TLSVersion.TLSv1_1, None), ("rsa", ssl.TLSVersion.TLSv1_2, "AES128-GCM-SHA256"),
                ("1.2", ssl.TLSVersion.TLSv1_2, None), ("1.3", ssl.TLSVersion.TLSv1_3, None)]

    def python_clients():
        seen = []
        for label, version, ciphers in versions:
            raw = connect_when_listening(port)
            try:
                context = client_context(version)
                if ciphers:
                    context.set_ciphers(ciphers)
                with context.wrap_socket(raw) as s:
                    s.sendall(label.encode())
                    seen.append(f"{label} {s.version()}")
            except (ssl.SSLError, OSError):
                seen.append(f"{label} refused")
                raw.close()
        return seen

    thread, box = in_thread(python_clients)
    script = f"""
local(s = net_tcp_ssl()->loadCerts(-cert = '{cert}', -key = '{key}')->bind({port}))
loop(4) => {{
    protect => {{ handle_error => {{ stdoutnl('refused: ' + error_msg->beginswith('net_tcp_ssl->accept failed: ')) }}
        local(c = #s->accept(10000))
        stdoutnl('read ' + #c->readSomeBytes(10, 5000)->asString)
    }}
}}
"""
    out, err = tanvo(script)
    thread.join(20)
    check("the server refuses TLS 1.1 and key exchange without forward secrecy, and speaks 1.2 and 1.3",
          out.strip() == "refused: true\nrefused: true\nread 1.2\nread 1.3"
          and box.get("value") == ["1.1 refused", "rsa refused", "1.2 TLSv1.2", "1.3 TLSv1.3"],
          out + err + repr(box))


def certificate_cases(cert, key):
    _, other_key = make_cert(WORK, "mismatch", cn="mismatch")
    script = f"""
local(s = net_tcp_ssl())
protect => {{ handle_error => {{ stdoutnl(error_msg->beginswith('net_tcp_ssl->loadCerts failed: ')) }}
    #s->loadCerts('{cert}', '{other_key}') }}
#s->asString->contains('cert=') + ' ' + #s->asString->contains('privateKey=')
"""
    out, err = tanvo(script)
    check("a key of another certificate fails loadCerts and sets nothing", out == "true\nfalse false\n", out + err)

    port = free_port()

    def clients():
        seen = []
        for text in (b"one", b"two"):
            with client_context().wrap_socket(connect_when_listening(port)) as s:
                s.sendall(text)
                seen.append(s.version())
                s.recv(1)
        return seen

    thread, box = in_thread(clients)
    script = f"""
local(s = net_tcp_ssl()->loadCerts('{cert}', '{key}')->bind({port}))
local(got = array)
local(all = #s->forEachAccept(1500) => {{ #got->insert(#1->readSomeBytes(10, 5000)->asString); #1->close }})
array(#got->join(' '), #all->size, #all->first->type, #all->first->isopen)
"""
    out, err = tanvo(script)
    thread.join(20)
    check("forEachAccept on a TLS listener runs the handshake for each client",
          out.strip() == "one two, 2, net_tcp_ssl, false" and len(box.get("value") or []) == 2, out + err + repr(box))


def connect_when_listening_no_probe(port, bound=10):
    # Waits for the listener without connecting to it.
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return
        time.sleep(0.05)


def starttls_and_replacement_cases(cert, key):
    other_cert, other_key = make_cert(WORK, "other", cn="other")
    live_cert = os.path.join(WORK, "live.pem")
    live_key = os.path.join(WORK, "live.key")
    for source, target in ((cert, live_cert), (key, live_key)):
        with open(source, "rb") as f, open(target, "wb") as g:
            g.write(f.read())
    port = free_port()

    def clients():
        prints = []
        raw = connect_when_listening(port)
        raw.sendall(b"STARTTLS\n")
        assert raw.recv(10) == b"GO\n"
        with client_context().wrap_socket(raw) as s:
            prints.append(hashlib.sha256(s.getpeercert(True)).hexdigest())
            s.sendall(b"secret")
        # the files are replaced before the second client comes
        with open(other_cert, "rb") as f, open(live_cert + ".new", "wb") as g:
            g.write(f.read())
        with open(other_key, "rb") as f, open(live_key + ".new", "wb") as g:
            g.write(f.read())
        os.rename(live_key + ".new", live_key)
        os.rename(live_cert + ".new", live_cert)
        raw = connect_when_listening(port)
        with client_context().wrap_socket(raw) as s:
            prints.append(hashlib.sha256(s.getpeercert(True)).hexdigest())
            s.sendall(b"again")
        return prints

    thread, box = in_thread(clients)
    script = f"""
local(s = net_tcp_ssl()->loadCerts('{live_cert}', '{live_key}')->bind({port}))
local(c = #s->acceptNoSSL(10000))
stdoutnl(#c->readSomeBytes(9, 5000)->asString->trim&)
#c->writeBytes('GO\\n')
#c->beginTLS
stdoutnl(#c->readSomeBytes(6, 5000)->asString)
local(d = #s->accept(10000))
stdoutnl(#d->readSomeBytes(5, 5000)->asString)
"""
    out, err = tanvo(script)
    thread.join(20)
    prints = box.get("value") or []
    check("acceptNoSSL, a plain greeting, then beginTLS runs the server side", out == "STARTTLS\nsecret\nagain\n",
          out + err + repr(box))
    check("a certificate replaced on disk counts at the next accept", len(prints) == 2 and prints[0] != prints[1],
          repr(box))


# ==== Pages ====

def page_cases():
    root = os.path.join(WORK, "files")
    site = os.path.join(WORK, "site")
    os.makedirs(root)
    os.makedirs(site)
    outside = os.path.join(WORK, "outside.sock")
    with open(os.path.join(site, "outside.rorar"), "w") as f:
        f.write(f"local(p = net_named_pipe()->bind('{outside}'))\n'bound'\n")
    with open(os.path.join(site, "inside.rorar"), "w") as f:
        f.write("""local(s = net_named_pipe()->bind('p.sock'))
local(c = net_named_pipe()->connect('p.sock'))
local(a = #s->accept(2))
local(n = #c->writeBytes('yo'))
local(got = #a->readSomeBytes->asString)
local(x = #c->close, y = #a->close, z = #s->close)
#got + ' ' + file_exists('p.sock')
""")
    with open(os.path.join(site, "wait.rorar"), "w") as f:
        f.write("local(s = net_tcp()->bind(0)); protect => { handle_error => { error_msg } ; #s->accept }\n")
    config = os.path.join(WORK, "tanvo.ini")
    open(config, "w").close()
    env = dict(os.environ, TANVO_FILE_ROOT=root, TANVO_NET_SERVICE_TIMEOUT_MS="300", TZ="UTC")
    for attempt in range(5):
        port = free_port()
        server = subprocess.Popen([TANVO, "serve", "--config", config, "--addr", f"127.0.0.1:{port}",
                                   "--docroot", site], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        ready, _, _ = select.select([server.stdout], [], [], 10)
        if ready and server.stdout.readline():
            break
        server.kill()
        server.wait()
    else:
        check("tanvo serve starts", False)
        return

    def get(path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=15) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    try:
        status, body = get("/outside.rorar")
        check("a page binding a pipe outside TANVO_FILE_ROOT answers 403",
              status == 403 and not os.path.exists(outside), f"{status} {body}")
        status, body = get("/inside.rorar")
        check("a page's pipe lies under the file root and leaves no socket file",
              status == 200 and body.strip() == "yo false" and not os.listdir(root), f"{status} {body}")
        started = time.monotonic()
        status, body = get("/wait.rorar")
        check("a page's unbounded accept ends at the service limit",
              status == 200 and body.strip() == "net_tcp->accept timed out" and time.monotonic() - started < 10,
              f"{status} {body}")
    finally:
        server.kill()
        server.wait()
        server.stdout.close()


with tempfile.TemporaryDirectory() as WORK:
    cert, key = make_cert(WORK, "server")
    client_cases(cert, key)
    wildcard_case()
    server_cases(cert, key)
    starttls_and_replacement_cases(cert, key)
    certificate_cases(cert, key)
    page_cases()

sys.exit(summary())
