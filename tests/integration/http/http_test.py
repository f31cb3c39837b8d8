#!/usr/bin/python3
"""tanvo serve against curl and raw sockets on loopback.

    http_test.py path/to/tanvo

Each server runs on a free loopback port with a temporary document root and TMPDIR, and is
stopped by its process id.
"""
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# the page tests beside this one reach the shared helpers through this module
from harness import (check, curl, free_port, header, read_all, read_line, run_groups,  # noqa: E402,F401
                     split_reply, write)

TANVO = os.path.abspath(sys.argv[1])


class Server:
    def __init__(self, work, root, env=None, unix=None):
        self.work = work
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        config = os.path.join(work, "tanvo.ini")
        write(config, "")
        self.err_path = os.path.join(work, f"stderr-{time.monotonic_ns()}")
        full_env = dict(os.environ, TMPDIR=self.tmp, TZ="UTC")
        full_env.update(env or {})
        for attempt in range(5):
            self.port = free_port()
            listen = ["--unix", unix] if unix else ["--addr", f"127.0.0.1:{self.port}"]
            self.err = open(self.err_path, "w")
            self.process = subprocess.Popen(
                [TANVO, "serve", "--config", config, *listen, "--docroot", root],
                stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL, env=full_env)
            self.banner = read_line(self.process)
            if self.banner:
                return
            self.stop()
        raise RuntimeError("tanvo serve did not start: " + self.stderr())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process.stdout.close()
        self.err.close()


def raw(port, data, half_close=True, timeout=15):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def status_and_body(reply):
    status, _, body = split_reply(reply)
    return status, body


def site_cases(work):
    root = os.path.join(work, "site")
    write(os.path.join(root, "index.rorar9"), "var(x = 1)\n'hi'\n")
    write(os.path.join(root, "about[html].rorar"), "<p>about [1 + 1]</p>")
    write(os.path.join(root, "s.css"), "body { color: red }")
    write(os.path.join(root, "_init.inc"), "var(from_init = 'init ran')\n")
    write(os.path.join(root, "x.RORAR"), "secret source X")
    write(os.path.join(root, "lib.inc"), "secret source INC")
    write(os.path.join(root, ".git", "config"), "secret dot")
    write(os.path.join(root, ".well-known", "security.txt"), "Contact: nobody")
    write(os.path.join(root, "init.rorar"), "var(x = 1)\n$from_init\n")
    write(os.path.join(root, "atend.rorar"), "var(x = 1)\ndefine_atend => { stdout(' and after') }\n'page'\n")
    write(os.path.join(root, "defines.rorar"), "var(x = 1)\nvar(leaked = 'yes')\n'defined'\n")
    write(os.path.join(root, "reads.rorar"), "var(x = 1)\n'leaked=' + var(leaked)\n")
    write(os.path.join(root, "fails.rorar"), "var(x = 1)\nfail(-1, 'page broke')\n")
    write(os.path.join(root, "upload.rorar"), "var(x = 1)\n'uploaded'\n")
    write(os.path.join(root, "empty.txt"), "")
    outside = os.path.join(work, "outside.txt")
    write(outside, "outside the root")
    os.symlink(outside, os.path.join(root, "link.txt"))
    os.symlink(os.path.join(work, "outside.rorar"), os.path.join(root, "link.rorar"))
    write(os.path.join(work, "outside.rorar"), "var(x = 1)\n'outside page'\n")
    write(os.path.join(root, "session.lp"), "[session_start()][session_result]")

    server = Server(work, root)
    try:
        port = server.port
        check("banner", server.banner == f"Tanvo 0.1 listening on http://127.0.0.1:{port}\n", server.banner)

        reply = curl(server.url("/"))
        status, headers, body = split_reply(reply)
        check("index status", status == "HTTP/1.1 200 OK", reply)
        check("index headers", headers == ["Content-Type: text/html; charset=utf-8", "Content-Length: 2",
                                           "Connection: close", "Server: Tanvo/0.1"], reply)
        check("index body", body == b"hi", reply)

        cases = [
            ("traversal", ["--path-as-is", server.url("/%2e%2e/etc/passwd")],
             "HTTP/1.1 403 Forbidden", b"path traversal is not allowed"),
            ("lower-case method", ["-X", "get", server.url("/")], "HTTP/1.1 405 Method Not Allowed",
             b"Tanvo 0.1 only implements GET, HEAD, and simple POST in this service pass"),
            ("bracketed substitute", [server.url("/about")], "HTTP/1.1 200 OK", b"<p>about 2</p>"),
            ("html substitute", [server.url("/about.html")], "HTTP/1.1 200 OK", b"<p>about 2</p>"),
            ("init file", [server.url("/init.rorar")], "HTTP/1.1 200 OK", b"init ran"),
            ("at-end hook", [server.url("/atend.rorar")], "HTTP/1.1 200 OK", b"page and after"),
            ("well-known", [server.url("/.well-known/security.txt")], "HTTP/1.1 200 OK", b"Contact: nobody"),
            ("empty static file", [server.url("/empty.txt")], "HTTP/1.1 200 OK", b""),
            ("page failure", [server.url("/fails.rorar")], "HTTP/1.1 404 Not Found", None),
            ("missing file", [server.url("/nope.txt")], "HTTP/1.1 404 Not Found", None),
        ]
        for name, args, want_status, want_body in cases:
            reply = curl(*args)
            status, body = status_and_body(reply)
            check(name, status == want_status and (want_body is None or body == want_body), reply)
        check("page failure text", b"page broke" in curl(server.url("/fails.rorar")))

        for path, secret in [("/_init.inc", b"from_init"), ("/x.RORAR", b"secret source X"),
                             ("/lib.inc", b"secret source INC"), ("/.git/config", b"secret dot"),
                             ("/link.txt", b"outside the root"), ("/link.rorar", b"outside page")]:
            reply = curl(server.url(path))
            status, body = status_and_body(reply)
            check(f"hidden {path}", status == "HTTP/1.1 404 Not Found" and body == b"not found"
                  and secret not in reply, reply)

        _, headers, _ = split_reply(curl(server.url("/s.css")))
        check("stylesheet type", "Content-Type: text/css; charset=utf-8" in headers, headers)

        reply = curl("-I", server.url("/"))
        status, headers, body = split_reply(reply)
        check("HEAD", status == "HTTP/1.1 200 OK" and "Content-Length: 0" in headers and body == b"", reply)

        curl(server.url("/defines.rorar"))
        check("nothing outlives a page", status_and_body(curl(server.url("/reads.rorar")))[1] == b"leaked=", "")

        raw_cases = [
            ("declared length over the limit",
             b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large", b"request body exceeds configured limit of 10485760 bytes"),
            ("head over the limit", b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large", b"request headers exceed configured limit"),
            ("garbage", b"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", b"bad request line"),
            ("blank line", b"\r\n\r\n", "HTTP/1.1 400 Bad Request", b"bad request line"),
            ("nothing sent", b"", "HTTP/1.1 400 Bad Request", b"empty request"),
            ("head without a blank line, then the end", b"GET / HTTP/1.1\r\nHost: x", "HTTP/1.1 200 OK", b"hi"),
            ("no protocol version", b"GET /\r\n\r\n", "HTTP/1.1 200 OK", b"hi"),
            ("LF line ends", b"GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", b"hi"),
            ("bytes after the body", b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdefgh", "HTTP/1.1 200 OK",
             b"hi"),
        ]
        for name, data, want_status, want_body in raw_cases:
            reply = raw(port, data)
            status, body = status_and_body(reply)
            check(name, status == want_status and body == want_body, reply[:300])

        # A client trickling its head holds its own connection only.
        slow = socket.create_connection(("127.0.0.1", port))
        stop = threading.Event()

        def trickle():
            for byte in b"GET / HTTP/1.1\r\nHost: x\r\n":
                if stop.wait(1.0):
                    return
                try:
                    slow.send(bytes([byte]))
                except OSError:
                    return
        thread = threading.Thread(target=trickle)
        slow.send(b"G")
        thread.start()
        started = time.monotonic()
        reply = curl(server.url("/"))
        elapsed = time.monotonic() - started
        check("trickling client does not delay others", split_reply(reply)[2] == b"hi" and elapsed < 3,
              f"{elapsed:.2f}s {reply!r}")
        stop.set()
        thread.join()
        slow.close()

        # A client that waits for the interim answer before its body gets it at once.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
            interim = s.recv(100)
            s.sendall(b"hello")
            s.shutdown(socket.SHUT_WR)
            reply = read_all(s)
        check("100 continue", interim == b"HTTP/1.1 100 Continue\r\n\r\n"
              and status_and_body(reply) == ("HTTP/1.1 200 OK", b"hi"), interim + reply)

        # A client that resets mid-body.
        reset = socket.create_connection(("127.0.0.1", port))
        reset.sendall(b"POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + b"x" * 100000)
        time.sleep(0.3)
        reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        reset.close()
        deadline = time.monotonic() + 5
        while "request failed:" not in server.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        check("reset mid-body is logged", "request failed:" in server.stderr(), server.stderr())
        check("the next request is answered", split_reply(curl(server.url("/")))[2] == b"hi")

        # An upload above the spool size leaves a private, empty spool folder.
        upload = os.path.join(work, "upload.bin")
        write(upload, os.urandom(256 * 1024), "wb")
        reply = curl("-F", f"file=@{upload}", "-F", "note=hello", server.url("/upload.rorar"))
        check("upload answered", status_and_body(reply) == ("HTTP/1.1 200 OK", b"uploaded"), reply[:300])
        spools = [n for n in os.listdir(server.tmp) if n.startswith("tanvo-uploads-")]
        check("one spool folder", len(spools) == 1, os.listdir(server.tmp))
        for name in spools:
            folder = os.path.join(server.tmp, name)
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            check("spool folder is 0700", mode == 0o700, oct(mode))
            check("spool folder is empty", os.listdir(folder) == [], os.listdir(folder))
        check("no body spool file left", [n for n in os.listdir(server.tmp) if not n.startswith("tanvo-uploads-")]
              == [], os.listdir(server.tmp))

        reply = curl(server.url("/session.lp"))
        status, headers, body = split_reply(reply)
        cookie = [h for h in headers if h.startswith("Set-Cookie: tanvo_session=")]
        check("new session", body == b"new" and len(cookie) == 1
              and cookie[0].endswith("; Path=/; HttpOnly; SameSite=Lax"), reply)
        if cookie:
            value = cookie[0][len("Set-Cookie: "):].split(";")[0]
            id_part, _, mac = value[len("tanvo_session="):].partition(".")
            check("cookie is id.hmac", bool(id_part) and len(mac) == 64, value)
            again = curl("-H", f"Cookie: {value}", server.url("/session.lp"))
            check("session loaded", split_reply(again)[2] == b"load", again)
    finally:
        server.stop()


def startup_cases(work):
    base = os.path.join(work, "startup")
    root = os.path.join(base, "site")
    write(os.path.join(root, "index.rorar"), "var(x = 1)\n'page'\n")
    write(os.path.join(root, "s.css"), "body {}")
    write(os.path.join(base, "RorarStartup", "a.rorar"), "var(content_body = 'from startup')\n")
    server = Server(work, root)
    try:
        for path in ["/", "/s.css", "/missing"]:
            reply = curl(server.url(path))
            check(f"startup body answers {path}", status_and_body(reply) == ("HTTP/1.1 200 OK", b"from startup"),
                  reply)
        write(os.path.join(base, "RorarStartup", "a.rorar"), "var(x = 1)\nvar(only_startup = 1)\n")
        reply = curl(server.url("/"))
        check("startup without a body leaves the page", status_and_body(reply)[1] == b"page", reply)
        write(os.path.join(base, "RorarStartup", "b.rorar"), "var(x = 1)\nfail(-1, 'startup broke')\n")
        reply = curl(server.url("/"))
        check("startup failure answers 500", status_and_body(reply) == ("HTTP/1.1 500 Internal Server Error",
                                                                     b"startup broke"), reply)
        check("startup failure is logged", "request failed: startup broke" in server.stderr(), server.stderr())
    finally:
        server.stop()


def timeout_cases(work):
    root = os.path.join(work, "timeouts")
    write(os.path.join(root, "index.rorar"), "var(x = 1)\n'page'\n")
    write(os.path.join(root, "slow.rorar"), "var(x = 1)\nsleep(1000)\n'slow'\n")
    server = Server(work, root, env={"TANVO_HTTP_TIMEOUT_MS": "300"})
    try:
        for name, data in [("head", b"GET / HTTP/1.1\r\n"),
                           ("body", b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")]:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(data)
                reply = read_all(s)
            check(f"stalled {name} times out", status_and_body(reply) == ("HTTP/1.1 408 Request Timeout",
                                                                        b"request timed out"), reply)

        # A head that arrives while a page holds the thread is not late.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as waiting:
            waiting.sendall(b"G")
            time.sleep(0.05)
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as slow:
                slow.sendall(b"GET /slow.rorar HTTP/1.1\r\n\r\n")
                time.sleep(0.1)
                waiting.sendall(b"ET / HTTP/1.1\r\n\r\n")
                slow_reply = read_all(slow)
            reply = read_all(waiting)
        check("slow page answers", status_and_body(slow_reply) == ("HTTP/1.1 200 OK", b"slow"), slow_reply)
        check("head that came during a page", status_and_body(reply) == ("HTTP/1.1 200 OK", b"page"), reply)

        # More stalled clients than connection slots: the rest wait their turn, nobody is lost.
        stalled = []
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=15)
            s.sendall(b"G")
            stalled.append(s)
        started = time.monotonic()
        reply = curl(server.url("/"))
        check("served once slots free up", status_and_body(reply) == ("HTTP/1.1 200 OK", b"page")
              and time.monotonic() - started < 10, reply)
        timed_out = 0
        for s in stalled:
            timed_out += status_and_body(read_all(s))[0] == "HTTP/1.1 408 Request Timeout"
            s.close()
        check("every stalled client is answered", timed_out == 300, f"{timed_out} of 300")
    finally:
        server.stop()


def unix_cases(work):
    root = os.path.join(work, "unix")
    write(os.path.join(root, "index.rorar"), "var(x = 1)\n'over a local socket'\n")
    path = os.path.join(work, "tanvo.sock")
    server = Server(work, root, unix=path)
    try:
        check("unix banner", server.banner == f"Tanvo 0.1 listening on unix:{path}\n", server.banner)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        check("socket is 0660", mode == 0o660, oct(mode))
        reply = curl("--unix-socket", path, "http://localhost/")
        check("unix request", split_reply(reply)[2] == b"over a local socket", reply)
    finally:
        server.stop()


def spool_cases(work):
    root = os.path.join(work, "spool")
    write(os.path.join(root, "upload.rorar"), "var(x = 1)\n'stored'\n")
    server = Server(work, root, env={"TANVO_UPLOAD_KEEP_TEMP": "1"})
    try:
        # A body far past the in-memory part comes back whole from its spool file.
        for size in [300 * 1024 + 7, 65536 - 300]:
            sent = os.urandom(size)
            upload = os.path.join(work, "sent.bin")
            write(upload, sent, "wb")
            reply = curl("-F", f"file=@{upload}", server.url("/upload.rorar"))
            check(f"upload of {size} bytes answered", status_and_body(reply) == ("HTTP/1.1 200 OK", b"stored"),
                  reply[:300])
            stored = []
            for name in os.listdir(server.tmp):
                folder = os.path.join(server.tmp, name)
                if name.startswith("tanvo-uploads-"):
                    stored += [os.path.join(folder, f) for f in os.listdir(folder)]
            kept = [p for p in stored if os.path.getsize(p) == size]
            check(f"upload of {size} bytes stored whole", len(kept) == 1 and open(kept[0], "rb").read() == sent,
                  stored)
            for path in stored:
                os.unlink(path)
    finally:
        server.stop()


def main():
    return run_groups([site_cases, startup_cases, timeout_cases, unix_cases, spool_cases])


if __name__ == "__main__":
    sys.exit(main())
