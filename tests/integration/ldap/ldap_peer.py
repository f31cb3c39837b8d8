"""A test slapd on free loopback ports: plain and TLS listeners, the mdb backend filled by slapadd
from an LDIF, a CA and a server certificate for 127.0.0.1 and localhost, all in a temporary folder.
slapd detaches; it is stopped by the process id in its pidfile."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import free_port

SUFFIX = "dc=example,dc=com"
ROOT_DN = "cn=admin,dc=example,dc=com"
ROOT_PW = "rootsecret"

REQ_CNF = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = tanvo
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[server]
basicConstraints = critical, CA:FALSE
subjectAltName = IP:127.0.0.1, DNS:localhost
"""


def base_ldif():
    return f"""dn: {SUFFIX}
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: cn=Ann Lee,{SUFFIX}
objectClass: inetOrgPerson
cn: Ann Lee
sn: Lee
mail: ann@example.com
mail: ann.lee@example.com

dn: cn=Bob Stone,{SUFFIX}
objectClass: inetOrgPerson
cn: Bob Stone
sn: Stone
mail: bob@example.com

dn: ou=people,{SUFFIX}
objectClass: organizationalUnit
ou: people

"""


def people_ldif(count):
    parts = []
    for i in range(count):
        parts.append(f"dn: uid=p{i:05d},ou=people,{SUFFIX}\nobjectClass: inetOrgPerson\nuid: p{i:05d}\n"
                     f"cn: Person {i}\nsn: Number{i}\nmail: p{i:05d}@example.com\n"
                     f"description: entry {i} of the benchmark directory\n\n")
    return "".join(parts)


class Slapd:
    def __init__(self, people=0):
        self.dir = tempfile.mkdtemp(prefix="tanvo-slapd-")
        self.pid = None
        try:
            self._certificates()
            self._fill(people)
            self._start()
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def _run(self, argv, what):
        done = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError(f"{what} failed: {done.stderr.decode(errors='replace')}")

    def _certificates(self):
        with open(self.path("req.cnf"), "w") as f:
            f.write(REQ_CNF)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
        self._run(["openssl", "req", "-x509", "-config", self.path("req.cnf"), "-extensions", "ca", *ec,
                   "-subj", "/CN=Tanvo test CA", "-keyout", self.path("ca.key"), "-out", self.path("ca.pem")], "CA")
        self._run(["openssl", "req", "-x509", "-config", self.path("req.cnf"), "-extensions", "server", *ec,
                   "-subj", "/CN=localhost", "-CA", self.path("ca.pem"), "-CAkey", self.path("ca.key"),
                   "-keyout", self.path("server.key"), "-out", self.path("server.pem")], "server certificate")

    def _fill(self, people):
        os.makedirs(self.path("db"))
        with open(self.path("slapd.conf"), "w") as f:
            f.write(f"""include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile {self.path("slapd.pid")}
argsfile {self.path("slapd.args")}
modulepath /usr/lib/ldap
moduleload back_mdb
TLSCACertificateFile {self.path("ca.pem")}
TLSCertificateFile {self.path("server.pem")}
TLSCertificateKeyFile {self.path("server.key")}
sizelimit unlimited
database mdb
maxsize 268435456
suffix "{SUFFIX}"
rootdn "{ROOT_DN}"
rootpw {ROOT_PW}
directory {self.path("db")}
index objectClass eq
index cn eq,sub
""")
        with open(self.path("data.ldif"), "w") as f:
            f.write(base_ldif())
            f.write(people_ldif(people))
        self._run(["/usr/sbin/slapadd", "-q", "-f", self.path("slapd.conf"), "-l", self.path("data.ldif")], "slapadd")

    def _start(self):
        for attempt in range(5):
            self.port = free_port()
            self.tls_port = free_port()
            urls = f"ldap://127.0.0.1:{self.port}/ ldaps://127.0.0.1:{self.tls_port}/"
            done = subprocess.run(["/usr/sbin/slapd", "-h", urls, "-f", self.path("slapd.conf")],
                                  capture_output=True, stdin=subprocess.DEVNULL)
            if done.returncode == 0 and self._wait_ready():
                return
            self._stop_server()
        raise RuntimeError("slapd did not start")

    def _read_pid(self):
        try:
            with open(self.path("slapd.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            self.pid = self.pid or self._read_pid()
            if self.pid:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        pass
                    with socket.create_connection(("127.0.0.1", self.tls_port), timeout=1):
                        return True
                except OSError:
                    pass
            time.sleep(0.1)
        return False

    def _stop_server(self):
        pid = self.pid or self._read_pid()
        self.pid = None
        if not pid:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def stop(self):
        self._stop_server()
        shutil.rmtree(self.dir, ignore_errors=True)
