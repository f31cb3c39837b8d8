#!/usr/bin/python3
"""A scripted MySQL server for what a real one cannot be made to do.

Listens on 127.0.0.1, one free port per scenario, and prints "<scenario> <port>" for each, then
"public_key=<file>", "ca=<file>" and "ready". Runs until standard input closes. Every packet the
client sends is checked for its sequence id; a wrong one is answered with an ERR whose message
says so. The password of every account is "secret".
"""
import datetime
import hashlib
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

PASSWORD = b"secret"
SCRAMBLE = b"abcdefghij0123456789"
OTHER_SCRAMBLE = b"ZYXWVUTSRQponmlkjihg"
CLIENT_SSL = 0x800
SERVER_CAPS = 0x807FFFFF  # everything a 4.1 server offers, CLIENT_SSL included


class ProtocolError(Exception):
    pass


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 0

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return data

    def read(self):
        head = self.recv_exact(4)
        length = head[0] | head[1] << 8 | head[2] << 16
        if head[3] != self.seq:
            self.write(err(1105, "fake: sequence id %d, expected %d" % (head[3], self.seq)))
            raise ProtocolError("sequence")
        self.seq = (head[3] + 1) & 0xFF
        return self.recv_exact(length)

    def write(self, payload):
        self.sock.sendall(struct.pack("<I", len(payload))[:3] + bytes([self.seq]) + payload)
        self.seq = (self.seq + 1) & 0xFF

    def write_raw(self, data):
        self.sock.sendall(data)

    def command(self):
        self.seq = 0
        return self.read()


def lenenc(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lstr(b):
    return lenenc(len(b)) + b


def ok(affected=0, insert_id=0, status=2, warnings=0, info=b""):
    return b"\x00" + lenenc(affected) + lenenc(insert_id) + struct.pack("<HH", status, warnings) + info


def err(code, message):
    return b"\xff" + struct.pack("<H", code) + b"#HY000" + message.encode()


def eof(status=2, warnings=0):
    return b"\xfe" + struct.pack("<HH", warnings, status)


def column(name, type_code, charset=45, flags=0, decimals=0):
    return (lstr(b"def") + lstr(b"fake") + lstr(b"t") + lstr(b"t") + lstr(name) + lstr(name) + b"\x0c"
            + struct.pack("<HIBHB", charset, 255, type_code, flags, decimals) + b"\x00\x00")


def handshake(plugin, caps=SERVER_CAPS):
    return (b"\x0a" + b"5.7.99-fake\x00" + struct.pack("<I", 7) + SCRAMBLE[:8] + b"\x00"
            + struct.pack("<H", caps & 0xFFFF) + b"\x2d" + struct.pack("<H", 2) + struct.pack("<H", caps >> 16)
            + bytes([21]) + b"\x00" * 10 + SCRAMBLE[8:] + b"\x00" + plugin + b"\x00")


def native_answer(scramble):
    stage1 = hashlib.sha1(PASSWORD).digest()
    h = hashlib.sha1(scramble + hashlib.sha1(stage1).digest()).digest()
    return bytes(a ^ b for a, b in zip(h, stage1))


def caching_answer(scramble):
    s1 = hashlib.sha256(PASSWORD).digest()
    h = hashlib.sha256(hashlib.sha256(s1).digest() + scramble).digest()
    return bytes(a ^ b for a, b in zip(s1, h))


def parse_response(payload):
    """The user name and the auth answer of a handshake response."""
    flags = struct.unpack("<I", payload[:4])[0]
    rest = payload[32:]
    user, rest = rest.split(b"\x00", 1)
    n = rest[0]
    return flags, user, rest[1:1 + n], rest[1 + n:]


class Fake:
    def __init__(self, folder):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.public_file = os.path.join(folder, "public.pem")
        with open(self.public_file, "wb") as f:
            f.write(self.public_pem)
        self.ca_file, self.tls = self.make_tls(folder)

    def make_tls(self, folder):
        now = datetime.datetime.utcnow()
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake CA")])
        ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
              .public_key(ca_key.public_key()).serial_number(1)
              .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
              .sign(ca_key, hashes.SHA256()))
        key = ec.generate_private_key(ec.SECP256R1())
        import ipaddress
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
                .issuer_name(ca_name).public_key(key.public_key()).serial_number(2)
                .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
        ca_file = os.path.join(folder, "ca.pem")
        cert_file = os.path.join(folder, "server.pem")
        key_file = os.path.join(folder, "server.key")
        with open(ca_file, "wb") as f:
            f.write(ca.public_bytes(serialization.Encoding.PEM))
        with open(cert_file, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_file, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        return ca_file, context

    def decrypt(self, cipher, scramble):
        plain = self.key.decrypt(cipher, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(),
                                                      label=None))
        return bytes(b ^ scramble[i % len(scramble)] for i, b in enumerate(plain))

    # ---- login ----

    def login(self, c, plugin, tls=False):
        """Handshake and the first answer; gives the answer and whether TLS is on."""
        c.write(handshake(plugin))
        response = c.read()
        if len(response) == 32 and struct.unpack("<I", response[:4])[0] & CLIENT_SSL:
            if not tls:
                c.write(err(1105, "fake: no TLS here"))
                raise ProtocolError("tls")
            c.sock = self.tls.wrap_socket(c.sock, server_side=True)
            response = c.read()
            return parse_response(response), True
        return parse_response(response), False

    def rsa_or_clear(self, c, answer, secure, scramble):
        """The password after a full-authentication request: clear over TLS, else RSA."""
        if answer == b"\x02":
            c.write(b"\x01" + self.public_pem)
            answer = c.read()
        if secure and answer.endswith(b"\x00") and len(answer) < 200:
            return answer[:-1]
        if len(answer) == 256:
            return self.decrypt(answer, scramble)[:-1]
        return answer

    def scenario(self, name, c):
        if name == "err_first":
            c.write(err(1040, "Too many connections"))
            return
        if name == "silent":
            c.sock.recv(1)
            return
        if name == "no_protocol41":
            c.write(handshake(b"mysql_native_password", SERVER_CAPS & ~0x200))
            c.read()
            return
        if name == "no_tls":
            c.write(handshake(b"mysql_native_password", SERVER_CAPS & ~CLIENT_SSL))
            c.read()
            c.write(ok())
            return self.commands(c)
        if name == "native":
            (_, user, answer, _), _ = self.login(c, b"mysql_native_password")
            good = answer == native_answer(SCRAMBLE) or (user == b"nopass" and answer == b"")
            c.write(ok() if good else err(1045, "Access denied for user '%s'" % user.decode()))
            if good:
                self.commands(c)
            return
        if name == "switch_native":
            (_, user, answer, _), _ = self.login(c, b"caching_sha2_password")
            if answer != caching_answer(SCRAMBLE):
                c.write(err(1045, "fake: bad first answer"))
                return
            c.write(b"\xfe" + b"mysql_native_password\x00" + OTHER_SCRAMBLE + b"\x00")
            answer = c.read()
            c.write(ok() if answer == native_answer(OTHER_SCRAMBLE) else err(1045, "fake: bad switched answer"))
            return
        if name == "switch_loop":
            self.login(c, b"mysql_native_password")
            while True:
                c.write(b"\xfe" + b"mysql_native_password\x00" + SCRAMBLE + b"\x00")
                c.read()
        if name == "switch_clear":
            self.login(c, b"mysql_native_password")
            c.write(b"\xfe" + b"mysql_clear_password\x00")
            answer = c.read()
            c.write(ok() if answer == PASSWORD + b"\x00" else err(1045, "fake: bad clear password"))
            return
        if name == "caching_fast":
            (_, _, answer, _), _ = self.login(c, b"caching_sha2_password")
            if answer != caching_answer(SCRAMBLE):
                c.write(err(1045, "fake: bad scramble answer"))
                return
            c.write(b"\x01\x03")
            c.write(ok())
            return
        if name in ("caching_full", "caching_full_tls"):
            (_, _, answer, _), secure = self.login(c, b"caching_sha2_password", tls=name.endswith("tls"))
            if answer != caching_answer(SCRAMBLE):
                c.write(err(1045, "fake: bad scramble answer"))
                return
            c.write(b"\x01\x04")
            password = self.rsa_or_clear(c, c.read(), secure, SCRAMBLE)
            c.write(ok() if password == PASSWORD else err(1045, "fake: full authentication failed"))
            return
        if name == "sha256":
            (_, _, answer, _), secure = self.login(c, b"sha256_password", tls=True)
            if secure:
                password = answer[:-1] if answer.endswith(b"\x00") else answer
            else:
                if answer != b"\x01":
                    c.write(err(1045, "fake: expected a key request"))
                    return
                c.write(b"\x01" + self.public_pem)
                password = self.decrypt(c.read(), SCRAMBLE)[:-1]
            c.write(ok() if password == PASSWORD else err(1045, "fake: sha256 authentication failed"))
            return
        if name == "bad_auth_byte":
            self.login(c, b"mysql_native_password")
            c.write(b"\x07")
            return
        raise ProtocolError("unknown scenario " + name)

    # ---- commands after login ----

    def commands(self, c):
        while True:
            packet = c.command()
            if packet[:1] == b"\x01":
                return
            if packet[:1] != b"\x03":
                c.write(err(1047, "fake: unknown command"))
                continue
            self.query(c, packet[1:].decode())

    def query(self, c, sql):
        if sql == "LOAD LOCAL":
            c.write(b"\xfbdata.csv")
            return
        if sql == "TOO MANY COLUMNS":
            c.write(lenenc(4097))
            return
        if sql == "HUGE PACKET":
            # Four full chunks are just under 64 MiB; the fifth header passes the limit.
            chunk = b"\x00" * 0xFFFFFF
            for seq in range(1, 5):
                c.write_raw(b"\xff\xff\xff" + bytes([seq]) + chunk)
            c.write_raw(b"\xff\xff\xff\x05")
            return
        if sql == "SHORT COLUMN":
            c.write(b"\x01")
            c.write(lstr(b"def") + lstr(b"fake"))
            return
        if sql == "MORE RESULTS":
            c.write(b"\x01")
            c.write(column(b"a", 8))
            c.write(eof())
            c.write(lstr(b"1"))
            c.write(eof(status=0x0A))
            c.write(b"\x01")
            c.write(column(b"b", 8))
            c.write(eof())
            c.write(lstr(b"2"))
            c.write(eof(status=0x0A))
            c.write(ok(status=2))
            return
        if sql == "ROW WITH FE":
            # A row whose first cell has an 8-byte length prefix begins with 0xFE.
            c.write(b"\x01")
            c.write(column(b"a", 253))
            c.write(eof())
            c.write(b"\xfe" + struct.pack("<Q", 3) + b"abc")
            c.write(b"\xfe")
            return
        if sql == "NULL TEXT":
            c.write(b"\x02")
            c.write(column(b"a", 253))
            c.write(column(b"a", 3))
            c.write(eof())
            c.write(lstr(b"NULL") + b"\xfb")
            c.write(eof(status=3, warnings=1))
            return
        c.write(ok(info=b"fake: " + sql.encode()))


def serve(fake, name, listener):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handle, args=(fake, name, sock), daemon=True).start()


def handle(fake, name, sock):
    c = Conn(sock)
    try:
        fake.scenario(name, c)
    except (EOFError, ProtocolError, ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            c.sock.close()
        except OSError:
            pass


SCENARIOS = ["silent", "err_first", "no_protocol41", "no_tls", "native", "switch_native", "switch_loop", "switch_clear",
             "caching_fast", "caching_full", "caching_full_tls", "sha256", "bad_auth_byte"]


def main():
    with tempfile.TemporaryDirectory(prefix="tanvo-fake-mysql.") as folder:
        fake = Fake(folder)
        for name in SCENARIOS:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            threading.Thread(target=serve, args=(fake, name, listener), daemon=True).start()
            print(name, listener.getsockname()[1])
        print("public_key=" + fake.public_file)
        print("ca=" + fake.ca_file)
        print("ready", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
