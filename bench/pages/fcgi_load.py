#!/usr/bin/env python3
# A fixed FastCGI request load for counting a responder's cost per request (callgrind, strace):
#   fcgi_load.py HOST:PORT ROOT PAGE COUNT [kept|new]
# sends COUNT requests for ROOT/PAGE with the parameters a web server sends, one after another,
# on one kept connection or on a new connection each, and checks every answer is a 200.
# SESSION=1 sends back the cookie the first answer sets, so one session is loaded again; UPLOAD=1 posts the upload benchmark's 256 KiB multipart body.
import os
import socket
import struct
import sys

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT = 1, 2, 3, 4, 5, 6


def record(kind, request_id, content=b""):
    padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(length(len(k)) + length(len(v)) + k + v for k, v in items)


BOUNDARY = "tanvobenchboundary"
UPLOAD = (("--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + "0123456789abcdef" * 16384 + "\r\n--" + BOUNDARY
           + "--\r\n").encode() if os.environ.get("UPLOAD") else b"")


COOKIE = ""


def request(root, page, keep, port):
    body = UPLOAD
    params = [
        ("QUERY_STRING", ""), ("REQUEST_METHOD", "POST" if body else "GET"),
        ("CONTENT_TYPE", "multipart/form-data; boundary=" + BOUNDARY if body else ""),
        ("CONTENT_LENGTH", str(len(body)) if body else ""),
        ("SCRIPT_NAME", "/" + page), ("REQUEST_URI", "/" + page), ("DOCUMENT_URI", "/" + page),
        ("DOCUMENT_ROOT", root), ("SERVER_PROTOCOL", "HTTP/1.1"), ("REQUEST_SCHEME", "http"),
        ("GATEWAY_INTERFACE", "CGI/1.1"), ("SERVER_SOFTWARE", "nginx/1.22.1"), ("REMOTE_ADDR", "127.0.0.1"),
        ("REMOTE_PORT", "40000"), ("SERVER_ADDR", "127.0.0.1"), ("SERVER_PORT", str(port)),
        ("SERVER_NAME", "localhost"), ("REDIRECT_STATUS", "200"), ("SCRIPT_FILENAME", root + "/" + page),
        ("HTTP_HOST", "127.0.0.1"), ("HTTP_USER_AGENT", "load"), ("HTTP_ACCEPT", "*/*"),
    ]
    if COOKIE:
        params.append(("HTTP_COOKIE", COOKIE))
    encoded = pairs((k.encode(), v.encode()) for k, v in params)
    return (record(BEGIN, 1, struct.pack(">HB5x", 1, 1 if keep else 0)) + record(PARAMS, 1, encoded)
            + record(PARAMS, 1) + b"".join(record(STDIN, 1, body[i:i + 65528]) for i in range(0, len(body), 65528))
            + record(STDIN, 1))


def read_reply(sock, pending):
    body = b""
    while True:
        while len(pending) < 8:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("fcgi_load: connection closed inside a reply")
            pending += chunk
        _, kind, _, size, padding, _ = struct.unpack(">BBHHBB", pending[:8])
        while len(pending) < 8 + size + padding:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("fcgi_load: connection closed inside a record")
            pending += chunk
        content = pending[8:8 + size]
        pending = pending[8 + size + padding:]
        if kind == STDOUT:
            body += content
        elif kind == END:
            if not body.startswith(b"Status: 200"):
                raise SystemExit("fcgi_load: answer was " + body[:60].decode(errors="replace"))
            global COOKIE
            if os.environ.get("SESSION") and not COOKIE:
                for line in body.split(b"\r\n\r\n")[0].split(b"\r\n"):
                    if line.lower().startswith(b"set-cookie:"):
                        COOKIE = line.split(b":", 1)[1].split(b";")[0].strip().decode()
            return pending


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    root, page, count = sys.argv[2].rstrip("/"), sys.argv[3], int(sys.argv[4])
    kept = (sys.argv[5] if len(sys.argv) > 5 else "kept") == "kept"
    sock = None
    pending = b""
    for _ in range(count):
        if sock is None:
            sock = socket.create_connection((host, int(port)))
            pending = b""
        sock.sendall(request(root, page, kept, int(port)))
        pending = read_reply(sock, pending)
        if not kept:
            sock.close()
            sock = None
    if sock:
        sock.close()


main()
