"""What both mail tests start: a CA with a server certificate signed by it, and the aiosmtpd peer."""
import json
import os
import subprocess

from harness import finish, free_port, wait_port

HERE = os.path.dirname(os.path.abspath(__file__))


def make_ca_and_server(folder):
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert,
        "-days", "2", "-subj", "/CN=Test Mail CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca_cert, cert, key


class SmtpPeer:
    """smtp_peer.py on a free port; it logs each envelope it takes as a JSON line and ends when
    its stdin closes."""

    def __init__(self, work, mode="plain", cert=None, key=None):
        self.port = free_port()
        self.log = os.path.join(work, f"smtp-{mode}-{self.port}.jsonl")
        tls = [cert, key] if cert else []
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "smtp_peer.py"), str(self.port),
                                         self.log, mode, *tls], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready" or not wait_port(self.port, self.process):
            self.stop()
            raise RuntimeError(f"smtp peer {mode} did not start")

    def envelopes(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.process.stdin.close()
        finish(self.process)
        self.process.stdout.close()
