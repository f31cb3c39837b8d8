#!/usr/bin/python3
"""dns_lookup against dnsmasq and against stub servers, all on loopback.

    dns_test.py path/to/tanvo

dnsmasq runs on a free loopback port with its hosts file in a temporary folder and is stopped
by its process id. The stubs run in this process: each answers one kind of misbehaviour, chosen
by the first label of the question.
"""
import grp
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import check_equal as check, free_port, stop, summary  # noqa: E402

TANVO = os.path.abspath(sys.argv[1])


def tanvo(source, timeout=30):
    done = subprocess.run([TANVO, "eval", source], capture_output=True, timeout=timeout,
                          env=dict(os.environ, TZ="UTC"))
    out = done.stdout.decode("utf-8", "replace").rstrip("\n")
    if done.returncode != 0:
        return "error: " + done.stderr.decode("utf-8", "replace").strip()
    return out


def query_packet(name, qtype=1, qid=0x4242):
    body = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + body + struct.pack(">HH", qtype, 1)


# ==== dnsmasq ====

class Dnsmasq:
    def __init__(self, work):
        self.work = work
        with open(os.path.join(work, "hosts"), "w") as f:
            f.write("10.0.0.1 a.test\n10.0.0.2 b.test\n::1 six.test\n")
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        for attempt in range(5):
            self.port = free_port(socket.SOCK_DGRAM)
            self.log = open(os.path.join(work, "dnsmasq.log"), "w")
            self.process = subprocess.Popen(
                ["/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                 f"--port={self.port}", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 f"--addn-hosts={work}/hosts", "--mx-host=a.test,mail.a.test,10",
                 "--mx-host=a.test,backup.a.test,20", "--txt-record=a.test,hello world",
                 "--txt-record=t.test,ab,cd", f"--user={user}", f"--group={group}",
                 f"--pid-file={work}/dnsmasq.pid"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError("dnsmasq did not start")

    def _wait_ready(self):
        deadline = time.monotonic() + 10
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    return False
                try:
                    s.sendto(query_packet("a.test"), ("127.0.0.1", self.port))
                    if s.recv(4096):
                        return True
                except OSError:
                    time.sleep(0.1)
        return False

    def stop(self):
        stop(self.process, 5)
        self.log.close()


# ==== stubs ====

def reply_for(query, answers=b"", count=0, qid=None, flags=0x8180):
    qid = struct.unpack(">H", query[:2])[0] if qid is None else qid
    return struct.pack(">HHHHHH", qid, flags, 1, count, 0, 0) + query[12:] + answers


def a_record(address, ttl=60):
    return b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, ttl, 4) + socket.inet_aton(address)


class Stub:
    """One UDP socket; the first label of each question picks the behaviour."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            label = query[13:13 + query[12]].decode()
            threading.Thread(target=self.answer, args=(label, query, peer), daemon=True).start()

    def answer(self, label, query, peer):
        qid = struct.unpack(">H", query[:2])[0]
        good = reply_for(query, a_record("10.9.9.9"), 1)
        if label == "wrongid":
            self.sock.sendto(reply_for(query, a_record("10.6.6.6"), 1, qid=qid ^ 0x0101), peer)
            self.sock.sendto(b"\x01", peer)
            time.sleep(0.1)
            self.sock.sendto(good, peer)
        elif label == "sender":
            self.other.sendto(reply_for(query, a_record("10.6.6.6"), 1), peer)
            time.sleep(0.1)
            self.sock.sendto(good, peer)
        elif label == "onlywrong":
            self.sock.sendto(reply_for(query, a_record("10.6.6.6"), 1, qid=qid ^ 1), peer)
            self.other.sendto(good, peer)
        elif label == "cut":
            self.sock.sendto(good[:-3], peer)
        elif label == "loop":
            # The answer's owner name points at itself.
            at = len(query)
            answer = struct.pack(">H", 0xC000 | at) + struct.pack(">HHIH", 1, 1, 1, 4) + b"\x0a\0\0\x01"
            self.sock.sendto(reply_for(query, answer, 1), peer)
        elif label == "big":
            # 200 A records fill about 3,300 bytes; a TXT record then runs past 4,096.
            records = a_record("10.1.1.1") * 200
            txt = b"x" * 1500
            records += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 1, len(txt) + 1) + bytes([255]) + txt
            self.sock.sendto(reply_for(query, records, 201, flags=0x8380), peer)
        elif label == "bigok":
            records = a_record("10.1.1.1") * 240  # about 3,900 bytes: within the buffer
            self.sock.sendto(reply_for(query, records, 240), peer)
        elif label == "slow":
            time.sleep(1.5)
            self.sock.sendto(good, peer)
        elif label == "nxdomain":
            self.sock.sendto(reply_for(query, flags=0x8183), peer)
        elif label == "silent":
            pass

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()
        self.other.close()


def main():
    work = tempfile.mkdtemp(prefix="tanvo-dns-")
    os.chmod(work, 0o755)  # dnsmasq reads its hosts file after giving up root
    server = None
    stub = None
    try:
        server = Dnsmasq(work)
        stub = Stub()
        P = server.port
        at = f'-hostname="127.0.0.1", -port={P}'
        S = f'-hostname="127.0.0.1", -port={stub.port}'

        check("A record", tanvo(f'dns_lookup("a.test", -type="A", {at})'), "10.0.0.1")
        check("MX records as pairs, in reply order",
              tanvo(f'with p in dns_lookup("a.test", -type="MX", {at}) order by #p->first select '
                    f'#p->first->type + " " + #p->first + " " + #p->second->type + " " + #p->second'),
              "integer 10 string mail.a.test, integer 20 string backup.a.test")
        check("MX pair rendering", tanvo(f'dns_lookup("a.test", -type="mx", {at})->sort->first'),
              "first=10, name=10, second=mail.a.test, value=mail.a.test")
        check("reverse lookup of an address", tanvo(f'dns_lookup("10.0.0.1", {at})'), "a.test")
        check("reverse with the PTR type", tanvo(f'dns_lookup("10.0.0.2", -type="ptr", {at})'), "b.test")
        check("AAAA", tanvo(f'dns_lookup("six.test", -type="AAAA", {at})'), "::1")
        check("TXT strings joined", tanvo(f'dns_lookup("t.test", -type="TXT", {at})'), "abcd")
        check("ANY gives every answer",
              tanvo(f'dns_lookup("a.test", {at})->size >= 3'), "true")
        check("no such name: no answers, no error",
              tanvo(f'dns_lookup("nope.test", -type="A", {at})->size'), "0")
        check("trailing dot asks the same",
              tanvo(f'dns_lookup("a.test.", -type="A", {at})'), "10.0.0.1")
        check("readable reply",
              tanvo(f'local(t = dns_lookup("a.test", -type="A", -format, {at})->split("\\n")); #t->remove(2); '
                    f'#t->join("|")'),
              "Length: 40|Type: Answer|Flags: AA, RD, RA|Counts: QD 1, AN 1, NS 0, AR 0|QD 1: a.test. A IN"
              "|AN 1: a.test. A IN 0 10.0.0.1")
        check("reply as object",
              tanvo(f'local(r = dns_lookup("a.test", -type="A", -showresponse, {at})); '
                    f'#r->type + " " + #r->answer->first + " " + #r->data->size + " " + #r->bitformat->split("\\n")->size'),
              "dns_response 10.0.0.1 40 4")
        check("query flags win over response flags",
              tanvo(f'dns_lookup("a.test", -type="A", -showquery, -showresponse, {at})->data->size'), "24")
        check("dump of the reply",
              tanvo(f'dns_lookup("a.test", -type="A", -bit_format, {at})->split("\\n")->last'),
              "00 00 00 04 0A 00 00 01" + " " * 24 + " ........")
        check("the status opcode still asks the question",
              tanvo(f'dns_lookup("a.test", -type="A", -status, -format, {at})->split("\\n")->size > 3'), "true")

        check("a reply with another id and a short datagram are dropped",
              tanvo(f'dns_lookup("wrongid.test", -type="A", {S})'), "10.9.9.9")
        check("a reply from another port is dropped",
              tanvo(f'dns_lookup("sender.test", -type="A", {S})'), "10.9.9.9")
        check("only non-matching replies: the time-out ends the wait",
              tanvo(f'dns_lookup("onlywrong.test", -type="A", -timeout=1, {S})'),
              f"error: tanvo: dns_lookup failed reading response from 127.0.0.1:{stub.port}: "
              "Resource temporarily unavailable at 1:1")
        check("no reply",
              tanvo(f'dns_lookup("silent.test", -timeout=1, {S})'),
              f"error: tanvo: dns_lookup failed reading response from 127.0.0.1:{stub.port}: "
              "Resource temporarily unavailable at 1:1")
        check("a zero time-out means the default, not no wait",
              tanvo(f'dns_lookup("slow.test", -timeout=0, {S})'), "10.9.9.9")
        check("a cut reply gives no answers",
              tanvo(f'dns_lookup("cut.test", {S})->size'), "0")
        check("a cut reply reads as invalid",
              tanvo(f'dns_lookup("cut.test", -format, {S})'), "Length: 39\nInvalid DNS message")
        check("a looping name gives no answers and no error",
              tanvo(f'dns_lookup("loop.test", {S})->size + " " + dns_lookup("loop.test", -format, {S})->split("\\n")->last'),
              "0 Invalid DNS message")
        check("a reply past 4096 bytes is cut to the buffer",
              tanvo(f'local(r = dns_lookup("big.test", -showresponse, {S})); #r->data->size + " " + #r->answer->size'),
              "4096 0")
        check("a large reply within the buffer is read whole",
              tanvo(f'dns_lookup("bigok.test", {S})->size'), "240")
        check("name error: no answers",
              tanvo(f'dns_lookup("nxdomain.test", {S})->size'), "0")
    finally:
        if stub:
            stub.stop()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    sys.exit(summary())


if __name__ == "__main__":
    main()
