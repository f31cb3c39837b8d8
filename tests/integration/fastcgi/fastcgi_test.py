#!/usr/bin/python3
"""tanvo-fpm against a record client written here, libfcgi's cgi-fcgi and nginx, on loopback.

    fastcgi_test.py path/to/tanvo-fpm

Every responder and every nginx runs on a free loopback port (or a socket in a temporary
folder) with temporary paths, and is stopped by its process id.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import (check, curl, free_port, read_all, read_line, run_groups, split_reply,  # noqa: E402,F401
                     stop, wait_for, write)

FPM = os.path.abspath(sys.argv[1])

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT, STDERR, DATA, GET_VALUES, GET_VALUES_RESULT = range(1, 11)


# ---- records ----

def record(kind, request_id, content=b"", version=1):
    padding = -len(content) % 8
    return struct.pack(">BBHHBB", version, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(length(len(k)) + length(len(v)) + k + v for k, v in items)


def decode_pairs(data):
    out, i = [], 0
    while i < len(data):
        lengths = []
        for _ in range(2):
            if data[i] < 128:
                lengths.append(data[i])
                i += 1
            else:
                lengths.append(struct.unpack(">I", data[i:i + 4])[0] & 0x7FFFFFFF)
                i += 4
        name = data[i:i + lengths[0]]
        value = data[i + lengths[0]:i + lengths[0] + lengths[1]]
        i += lengths[0] + lengths[1]
        out.append((name, value))
    return out


def request(request_id, params, body=b"", keep=True):
    out = record(BEGIN, request_id, struct.pack(">HB5x", 1, 1 if keep else 0))
    out += record(PARAMS, request_id, pairs([(k.encode(), v.encode()) for k, v in params]))
    out += record(PARAMS, request_id)
    if body:
        out += record(STDIN, request_id, body)
    return out + record(STDIN, request_id)


def parse_records(data):
    out, i = [], 0
    while i + 8 <= len(data):
        version, kind, request_id, size, padding, _ = struct.unpack(">BBHHBB", data[i:i + 8])
        out.append((kind, request_id, data[i + 8:i + 8 + size]))
        i += 8 + size + padding
    return out


def exchange(address, data, half_close=True, timeout=15):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(address)
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


# ---- processes ----

class Process:
    """A program that prints one line when it is ready (or none: then a probe says so)."""

    def __init__(self, argv, work, env=None, banner=True, ready=None):
        self.err_path = os.path.join(work, f"stderr-{time.monotonic_ns()}")
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL,
                                        env=dict(os.environ, **(env or {})))
        self.banner = read_line(self.process) if banner else None
        if ready and not wait_for(lambda: self.process.poll() is None and ready()):
            self.banner = None

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        # nginx's master, killed outright, leaves its workers running: stop() asks first.
        stop(self.process)
        self.process.stdout.close()
        self.err.close()


def start_fpm(work, root, *args, unix=None, env=None):
    config = os.path.join(work, "tanvo.ini")
    write(config, "")
    full_env = dict(TMPDIR=os.path.join(work, "tmp"), TZ="UTC", **(env or {}))
    os.makedirs(full_env["TMPDIR"], exist_ok=True)
    for _ in range(5):
        port = free_port()
        listen = ["--unix", unix] if unix else ["--addr", f"127.0.0.1:{port}"]
        fpm = Process([FPM, "--config", config, *listen, "--docroot", root, *args], work, full_env)
        if fpm.banner:
            fpm.port = port
            fpm.address = unix if unix else ("127.0.0.1", port)
            fpm.tmp = full_env["TMPDIR"]
            return fpm
        fpm.stop()
        if unix and os.path.exists(unix):
            os.unlink(unix)
    raise RuntimeError("tanvo-fpm did not start: " + fpm.stderr())


def site(work):
    root = os.path.join(work, "site")
    write(os.path.join(root, "a.rorar"), "var(x = 1)\n'page ' + $x\n")
    write(os.path.join(root, "index.rorar"), "var(x = 1)\n'index'\n")
    write(os.path.join(root, "upload.rorar"), "var(x = 1)\n'uploaded'\n")
    write(os.path.join(root, "session.lp"), "[session_start()][session_result]")
    return root


# ---- the command line ----

def cli_cases(work):
    def run(*args):
        return subprocess.run([FPM, *args], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)

    done = run("--bogus", "-h")
    check("help wins over a wrong option", done.returncode == 0 and len(done.stdout) == 488
          and done.stdout.startswith(b"Tanvo FPM 0.1\n\nUsage:\ntanvo-fpm [--config tanvo.ini]"), done)
    for args, message in [(["--max-children", "-1"], b"tanvo-fpm: --max-children requires an unsigned integer value\n"),
                          (["--config"], b"tanvo-fpm: --config requires a value\n")]:
        done = run(*args)
        check(f"{args} fails", done.returncode == 1 and done.stderr == message and done.stdout == b"", done)
    # A file already at the socket path is not replaced: the bind fails before any banner.
    taken = os.path.join(work, "taken.sock")
    write(taken, "")
    config = os.path.join(work, "empty.ini")
    write(config, "")
    done = run("--config", config, "--unix", taken, "--docroot", work)
    check("socket path taken", done.returncode == 1 and done.stdout == b""
          and done.stderr.startswith(b"tanvo-fpm: ") and os.path.isfile(taken), done)


# ---- the record client ----

def record_cases(work):
    root = site(work)
    fpm = start_fpm(work, root, "--max-children", "0")
    try:
        check("banner", fpm.banner == f"Tanvo 0.1 FastCGI listening on 127.0.0.1:{fpm.port} "
              "(max_children=1, multiplex=on)\n", fpm.banner)

        out = exchange(fpm.address, record(GET_VALUES, 0, pairs([(b"FCGI_MPXS_CONNS", b""), (b"FCGI_MAX_CONNS", b""),
                                                                 (b"NOT_A_VALUE", b"")])))
        got = parse_records(out)
        check("get values: one result record", [r[0] for r in got] == [GET_VALUES_RESULT], got)
        if got:
            check("get values: known names in name order",
                  decode_pairs(got[0][2]) == [(b"FCGI_MAX_CONNS", b"1"), (b"FCGI_MPXS_CONNS", b"1")], got)

        out = exchange(fpm.address, record(GET_VALUES, 0, version=2), half_close=False)
        check("version 2 closes the connection", out == b"", out)
        check("version 2 is logged",
              wait_for(lambda: "fastcgi request failed: unsupported FastCGI version" in fpm.stderr()), fpm.stderr())

        # A page whose CGI reply is exactly 70,000 bytes: find the head's size first.
        big = os.path.join(root, "big.txt")
        write(big, "b" * 69000)
        probe = b"".join(r[2] for r in parse_records(exchange(fpm.address, request(1, [("SCRIPT_NAME", "/big.txt")])))
                         if r[0] == STDOUT)
        head = len(probe) - 69000
        write(big, "b" * (70000 - head))
        got = parse_records(exchange(fpm.address, request(1, [("SCRIPT_NAME", "/big.txt")])))
        shape = [(kind, len(content)) for kind, _, content in got]
        check("70,000 bytes as two STDOUT records, an empty one and END_REQUEST",
              shape == [(STDOUT, 65535), (STDOUT, 4465), (STDOUT, 0), (END, 8)], shape)
        if len(got) == 4:
            check("END_REQUEST (0, 0)", got[3][2] == b"\0" * 8, got[3])

        # A second connection waits for the only slot: it is answered once the first closes.
        with socket.create_connection(fpm.address, timeout=15) as first:
            first.sendall(record(BEGIN, 1, struct.pack(">HB5x", 1, 1)))
            with socket.create_connection(fpm.address, timeout=15) as second:
                second.settimeout(1)
                second.sendall(request(1, [("SCRIPT_NAME", "/a.rorar")], keep=False))
                try:
                    early = second.recv(100)
                except socket.timeout:
                    early = None
                check("second connection waits for the slot", early is None, early)
                first.close()
                second.settimeout(15)
                late = b""
                while True:
                    chunk = second.recv(65536)
                    if not chunk:
                        break
                    late += chunk
                body = b"".join(r[2] for r in parse_records(late) if r[0] == STDOUT)
                check("then it is served", split_reply(body)[2] == b"page 1", late)
    finally:
        fpm.stop()

    fpm = start_fpm(work, root, "--max-requests", "2")
    try:
        page = request(1, [("SCRIPT_NAME", "/a.rorar")])
        out = exchange(fpm.address, page * 3, half_close=False)
        ends = [r for r in parse_records(out) if r[0] == END]
        check("max requests ends the connection after the second", len(ends) == 2, parse_records(out))
    finally:
        fpm.stop()


# ---- cgi-fcgi ----

def cgi_fcgi_cases(work):
    if not shutil.which("cgi-fcgi"):
        check("cgi-fcgi is installed (scripts/install-deps)", False)
        return
    root = site(work)
    fpm = start_fpm(work, root, "--max-children", "0")

    def run(**params):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME")}
        env.update(params)
        done = subprocess.run(["cgi-fcgi", "-bind", "-connect", f"127.0.0.1:{fpm.port}"], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return done.stdout

    try:
        out = run(REQUEST_METHOD="GET", SCRIPT_FILENAME=f"{root}/a.rorar")
        status, headers, body = split_reply(out)
        check("cgi-fcgi page", status == "Status: 200 OK" and body == b"page 1", out)
        check("cgi-fcgi headers", "Content-Type: text/html; charset=utf-8" in headers and "Content-Length: 6"
              in headers, out)
        out = run(DOCUMENT_ROOT=root, SCRIPT_FILENAME="/etc/passwd")
        check("cgi-fcgi script outside the root",
              split_reply(out)[0] == "Status: 403 Forbidden" and b"SCRIPT_FILENAME escapes document root" in out, out)
        out = run(DOCUMENT_ROOT="/", SCRIPT_FILENAME="/etc/passwd")
        check("cgi-fcgi root of the disk", split_reply(out)[0] == "Status: 403 Forbidden"
              and b"root:" not in out, out)
        out = run(REQUEST_METHOD="delete", SCRIPT_FILENAME=f"{root}/a.rorar")
        check("cgi-fcgi delete", split_reply(out)[0] == "Status: 405 Method Not Allowed", out)
    finally:
        fpm.stop()


# ---- nginx ----

NGINX_CONF = """daemon off;
{user}worker_processes 1;
pid {t}/nginx.pid;
error_log {t}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {t}/client_body;
    proxy_temp_path {t}/proxy;
    fastcgi_temp_path {t}/fastcgi;
    client_max_body_size 8m;
    server {{
        listen 127.0.0.1:{tcp_port};
        root {root};
        location / {{
            include {t}/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass 127.0.0.1:{fpm_port};
        }}
    }}
    server {{
        listen 127.0.0.1:{unix_port};
        root {root};
        location / {{
            include {t}/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass unix:{socket};
        }}
    }}
}}
"""

FASTCGI_PARAMS = """fastcgi_param QUERY_STRING $query_string;
fastcgi_param REQUEST_METHOD $request_method;
fastcgi_param CONTENT_TYPE $content_type;
fastcgi_param CONTENT_LENGTH $content_length;
fastcgi_param SCRIPT_NAME $fastcgi_script_name;
fastcgi_param REQUEST_URI $request_uri;
fastcgi_param DOCUMENT_URI $document_uri;
fastcgi_param DOCUMENT_ROOT $document_root;
fastcgi_param SERVER_PROTOCOL $server_protocol;
fastcgi_param REQUEST_SCHEME $scheme;
fastcgi_param GATEWAY_INTERFACE CGI/1.1;
fastcgi_param REMOTE_ADDR $remote_addr;
fastcgi_param REMOTE_PORT $remote_port;
fastcgi_param SERVER_ADDR $server_addr;
fastcgi_param SERVER_PORT $server_port;
fastcgi_param SERVER_NAME $server_name;
"""


def nginx_cases(work):
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx or not shutil.which("curl"):
        check("nginx and curl are installed (scripts/install-deps)", False)
        return
    root = site(work)
    t = os.path.join(work, "nginx")
    os.makedirs(t)
    write(os.path.join(t, "fastcgi_params"), FASTCGI_PARAMS)
    socket_path = os.path.join(t, "fpm.sock")
    # Run as root, nginx's workers would switch to nobody, who may not use the 0660 socket.
    user = "user root root;\n" if os.geteuid() == 0 else ""
    tcp_fpm = start_fpm(work, root, "--max-children", "2")
    unix_fpm = start_fpm(work, root, "--max-children", "2", unix=socket_path)
    server = None
    try:
        check("socket is 0660", oct(os.stat(socket_path).st_mode & 0o777) == "0o660",
              oct(os.stat(socket_path).st_mode))
        for _ in range(5):
            tcp_port, unix_port = free_port(), free_port()
            write(os.path.join(t, "nginx.conf"), NGINX_CONF.format(user=user, t=t, root=root, tcp_port=tcp_port,
                                                                   unix_port=unix_port, fpm_port=tcp_fpm.port,
                                                                   socket=socket_path))

            def listening():
                try:
                    with socket.create_connection(("127.0.0.1", unix_port), timeout=1):
                        return True
                except OSError:
                    return False

            server = Process([nginx, "-p", t, "-e", os.path.join(t, "error.log"), "-c", os.path.join(t, "nginx.conf")],
                             work, banner=False, ready=listening)
            if server.process.poll() is None and listening():
                break
            server.stop()
            server = None
        if server is None:
            raise RuntimeError("nginx did not start")
        for name, port, fpm in [("tcp", tcp_port, tcp_fpm), ("unix", unix_port, unix_fpm)]:
            url = f"http://127.0.0.1:{port}"
            status, headers, body = split_reply(curl(f"{url}/a.rorar"))
            check(f"nginx {name}: page", status == "HTTP/1.1 200 OK" and body == b"page 1", (status, headers, body))
            status, headers, body = split_reply(curl("-I", f"{url}/a.rorar"))
            check(f"nginx {name}: head", status == "HTTP/1.1 200 OK" and "Content-Length: 0" in headers,
                  (status, headers))
            status, _, _ = split_reply(curl(f"{url}/missing.rorar"))
            check(f"nginx {name}: missing page", status == "HTTP/1.1 404 Not Found", status)

            upload = os.path.join(work, "upload.bin")
            write(upload, os.urandom(200 * 1024), "wb")
            reply = curl("-F", f"file=@{upload}", "-F", "note=hi", f"{url}/upload.rorar")
            check(f"nginx {name}: upload", split_reply(reply)[0] == "HTTP/1.1 200 OK"
                  and split_reply(reply)[2] == b"uploaded", reply[:300])
            spools = [os.path.join(fpm.tmp, n) for n in os.listdir(fpm.tmp) if n.startswith("tanvo-uploads-")]
            check(f"nginx {name}: spool folder empty", all(os.listdir(f) == [] for f in spools),
                  [os.listdir(f) for f in spools])

            status, headers, body = split_reply(curl(f"{url}/session.lp"))
            cookie = [h for h in headers if h.startswith("Set-Cookie: tanvo_session=")]
            check(f"nginx {name}: new session", body == b"new" and len(cookie) == 1, (headers, body))
            if cookie:
                value = cookie[0][len("Set-Cookie: "):].split(";")[0]
                again = split_reply(curl("-H", f"Cookie: {value}", f"{url}/session.lp"))[2]
                check(f"nginx {name}: session loaded", again == b"load", again)
    finally:
        if server:
            server.stop()
        tcp_fpm.stop()
        unix_fpm.stop()


def main():
    return run_groups([cli_cases, record_cases, cgi_fcgi_cases, nginx_cases])


if __name__ == "__main__":
    sys.exit(main())
