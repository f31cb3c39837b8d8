#!/usr/bin/python3
"""HTTP peers for the client tests, on free loopback ports.

Prints port=, other_port=, tls_port=, self_port= and ca= lines, then "ready", and serves until
its standard input closes. The plain and TLS ports answer the same paths; other_port is a second
plain origin for cross-port redirects; self_port speaks TLS with a self-signed certificate that
no CA vouches for. The CA (made with the openssl command in a temporary folder) signs tls_port's
certificate for 127.0.0.1 and localhost.
"""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

work = tempfile.mkdtemp(prefix="tanvo-curl-fixture-")
ports = {}


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tanvo test CA")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    openssl("req", "-x509", *key, "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def reply(status, body=b"", headers=()):
    lines = [f"HTTP/1.1 {status}".encode()]
    lines += [h.encode() for h in headers]
    lines.append(f"Content-Length: {len(body)}".encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def query_number(target, name, default):
    if "?" in target:
        for item in target.split("?", 1)[1].split("&"):
            key, _, value = item.partition("=")
            if key == name:
                return int(value)
    return default


def pattern(n):
    block = bytes(range(256)) * 256
    return (block * (n // len(block) + 1))[:n]


def answer(request):
    """The whole reply for one request, or a (reply, hold) pair."""
    target = request.split(b" ", 2)[1].decode("latin-1") if request.count(b" ") >= 2 else "/"
    path = target.split("?", 1)[0]
    if path.startswith("/echo") or path.startswith("/rel/next"):
        return reply("200 OK", request, ["Content-Type: text/plain; charset=utf-8"])
    if path == "/chunked":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")
    if path == "/chunked-large":
        n = query_number(target, "n", 1 << 20)
        data = pattern(n)
        out = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
        for at in range(0, n, 65536):
            piece = data[at:at + 65536]
            out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
        out.append(b"0\r\n\r\n")
        return b"".join(out)
    if path.startswith("/redirect/"):
        left = int(path.rsplit("/", 1)[1])
        if left == 0:
            return reply("200 OK", b"landed")
        return reply("302 Found", b"moved", [f"Location: /redirect/{left - 1}"])
    if path == "/rel/start":
        return reply("301 Moved Permanently", b"", ["location: next?x=1"])
    if path == "/see-other":
        return reply("303 See Other", b"", ["Location: /echo/after-303"])
    if path == "/temporary":
        return reply("307 Temporary Redirect", b"", ["Location: /echo/after-307"])
    if path == "/cross":
        return reply("302 Found", b"", [f"Location: http://127.0.0.1:{ports['other']}/echo/cross"])
    if path == "/no-location":
        return reply("301 Moved Permanently", b"stay")
    if path == "/hold":
        return reply("200 OK", b"ok"), True
    if path == "/missing":
        return reply("404 Not Found", b"no such page", ["Content-Type: text/plain"])
    if path == "/large":
        return reply("200 OK", pattern(query_number(target, "n", 1 << 20)))
    if path == "/unsized":
        return b"HTTP/1.1 200 OK\r\n\r\n" + pattern(query_number(target, "n", 1 << 20))
    if path == "/lying-length":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nshort"
    if path == "/bytes2500":
        return reply("200 OK", pattern(2500))
    if path.startswith("/d/"):
        return reply("200 OK", b"report body")
    if path == "/no-head":
        return b"HTTP/1.1 200 OK\r\nno blank line"
    if path == "/headers":
        return reply("200 OK", b"<p>", ["X-A: 1", "X-A: 2", "Content-Type: text/html", "x-a: low"])
    if path == "/latin":
        return reply("200 OK", b"caf\xe9")
    return reply("200 OK", b"root")


def serve_connection(conn, context):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        conn.settimeout(20)
        request = read_request(conn)
        result = answer(request)
        hold = False
        if isinstance(result, tuple):
            result, hold = result
        conn.sendall(result)
        if hold:
            # Keep the connection open until the client gives up or ten seconds pass.
            deadline = time.monotonic() + 10
            conn.settimeout(0.2)
            while time.monotonic() < deadline:
                try:
                    if not conn.recv(1):
                        break
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
        if context:
            try:
                conn.unwrap()
            except (OSError, ssl.SSLError):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(name, context=None):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    ports[name] = server.getsockname()[1]

    def loop():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve_connection, args=(conn, context), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def tls_context(chain, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, chain), os.path.join(work, key))
    return context


def main():
    try:
        make_certificates()
        listen("plain")
        listen("other")
        listen("tls", tls_context("server.pem", "server.key"))
        listen("self", tls_context("self.pem", "self.key"))
        print(f"port={ports['plain']}")
        print(f"other_port={ports['other']}")
        print(f"tls_port={ports['tls']}")
        print(f"self_port={ports['self']}")
        print(f"ca={os.path.join(work, 'ca.pem')}")
        print("ready", flush=True)
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
