#!/usr/bin/python3
"""FTP peers for the transfer tests, on free loopback ports (pyftpdlib).

Prints port=, tls_port=, self_port=, greet_port=, ca=, root= and log= lines, then "ready", and
serves until its standard input closes. All three FTP servers share one root folder and the
login u / p (and anonymous with write access). tls_port speaks explicit TLS with a certificate
that a test CA signed for 127.0.0.1; self_port with a self-signed one. greet_port answers every
connection with a 421 greeting. Every command the servers receive is appended to the log, one
line each (PASS lines as "PASS ***").
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import warnings

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

work = tempfile.mkdtemp(prefix="tanvo-ftp-fixture-")
root = os.path.join(work, "root")
os.mkdir(root)
log_path = os.path.join(work, "commands.log")
log_lock = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    key = ["-newkey", "rsa:2048", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tanvo test CA")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    openssl("req", "-x509", *key, "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1")
    for name in ("server", "self"):
        with open(os.path.join(work, name + ".both"), "w") as out:
            for part in (name + ".pem", name + ".key"):
                with open(os.path.join(work, part)) as f:
                    out.write(f.read())


def logged(base):
    class Handler(base):
        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ***" if cmd == "PASS" else line
            with log_lock:
                with open(log_path, "a") as f:
                    f.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)
    return Handler


class EagerTlsData(TLS_DTPHandler):
    """libcurl starts TLS on a data connection as soon as it connects, before the transfer
    command; pyftpdlib's handler closes a data channel that is readable that early."""

    def readable(self):
        return True if self._ssl_accepting else super().readable()


def authorizer():
    warnings.simplefilter("ignore", RuntimeWarning)
    a = DummyAuthorizer()
    a.add_user("u", "p", root, perm="elradfmwMT")
    a.add_anonymous(root, perm="elradfmwMT")
    return a


def start(handler_class):
    handler_class.authorizer = authorizer()
    handler_class.passive_ports = None
    handler_class.masquerade_address = None
    # Each server its own loop: the shared one would be served by several threads.
    server = FTPServer(("127.0.0.1", 0), handler_class, ioloop=IOLoop())
    threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2, "handle_exit": False}, daemon=True).start()
    return server


def greeter():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve():
        while True:
            conn, _ = listener.accept()
            conn.sendall(b"421 Too many users, go away\r\n")
            conn.close()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def main():
    make_certificates()
    plain = start(logged(FTPHandler))

    class Tls(logged(TLS_FTPHandler)):
        pass
    Tls.certfile = os.path.join(work, "server.both")
    Tls.dtp_handler = EagerTlsData
    Tls.tls_control_required = True
    Tls.tls_data_required = True
    tls = start(Tls)

    class Self(logged(TLS_FTPHandler)):
        pass
    Self.certfile = os.path.join(work, "self.both")
    Self.dtp_handler = EagerTlsData
    self_signed = start(Self)

    print(f"port={plain.address[1]}")
    print(f"tls_port={tls.address[1]}")
    print(f"self_port={self_signed.address[1]}")
    print(f"greet_port={greeter()}")
    print(f"ca={os.path.join(work, 'ca.pem')}")
    print(f"self_cert={os.path.join(work, 'self.pem')}")
    print(f"root={root}")
    print(f"log={log_path}")
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        main()
    finally:
        shutil.rmtree(work, ignore_errors=True)

