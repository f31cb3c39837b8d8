#!/usr/bin/python3
"""ldap objects against a test slapd and against stub servers, all on loopback.

    ldap_test.py path/to/tanvo

The stubs run in this process, one listener per scenario; each answers a search (and a bind)
with one kind of reply that a real server rarely sends.
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import check_equal as check, summary  # noqa: E402
import ldap_peer  # noqa: E402

TANVO = os.path.abspath(sys.argv[1])

def tanvo(source, env=None, timeout=60):
    done = subprocess.run([TANVO, "eval", source], capture_output=True, timeout=timeout,
                          env=dict(os.environ, TZ="UTC", **(env or {})))
    if done.returncode != 0:
        # The position of the failing call is the evaluator's business, not the client's.
        return "error: " + re.sub(r" at \d+:\d+$", "", done.stderr.decode("utf-8", "replace").strip())
    return done.stdout.decode("utf-8", "replace").rstrip("\n")


# ==== BER for the stubs ====

def tlv(tag, content):
    n = len(content)
    if n < 128:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def octets(text):
    return tlv(0x04, text if isinstance(text, bytes) else text.encode())


def message(msgid, op):
    return tlv(0x30, tlv(0x02, bytes([msgid])) + op)


def result(tag, code, extra=b""):
    return tlv(tag, tlv(0x0A, bytes([code])) + octets("") + octets("") + extra)


def entry(dn, attributes):
    attrs = b"".join(tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in values)))
                     for name, values in attributes)
    return tlv(0x64, octets(dn) + tlv(0x30, attrs))


def read_message(conn):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    head = exactly(2)
    length = head[1]
    extra = b""
    if length & 0x80:
        extra = exactly(length & 0x7F)
        length = int.from_bytes(extra, "big")
    return head + extra + exactly(length)


def op_of(raw):
    """The message id and the protocolOp tag of one request."""
    at = 2 + (raw[1] & 0x7F if raw[1] & 0x80 else 0)
    msgid = raw[at + 2]
    return msgid, raw[at + 2 + raw[at + 1]]


# What each stub sends in answer to a search; `raw` is the request.
def search_replies(scenario, msgid, raw):
    done = message(msgid, result(0x65, 0))
    if scenario == "indefinite":
        return [b"\x30\x80\x02\x01\x02\x65\x07\x0a\x01\x00\x04\x00\x04\x00\x00\x00"]
    if scenario == "five_octets":
        return [b"\x30\x85\x00\x00\x00\x00\x0c"]
    if scenario == "long_form":
        body = tlv(0x02, bytes([msgid])) + result(0x65, 0)
        return [message(msgid, entry("cn=long", [("cn", ["x"])])),
                b"\x30\x84" + len(body).to_bytes(4, "big") + body]
    if scenario == "unsolicited":
        notice = message(0, tlv(0x78, tlv(0x0A, b"\x34") + octets("") + octets("bye?")))
        return [notice, message(msgid, entry("cn=after", [("cn", ["after"])])), done]
    if scenario == "referrals":
        reference = message(msgid, tlv(0x73, octets("ldap://ref.one/") + octets("ldap://ref.two/")))
        final = message(msgid, result(0x65, 10, tlv(0xA3, octets("ldap://done.a/") + octets("ldap://done.b/"))))
        return [reference, final]
    if scenario == "close":
        return [message(msgid, entry("cn=first", [("cn", ["first"])])), None]
    if scenario == "four_gib":
        return [b"\x30\x84\xff\xff\xff\xff\x02\x01"]
    if scenario == "other_id":
        return [message(99, entry("cn=other", [("cn", ["x"])])), message(98, result(0x65, 0))]
    if scenario == "odd_values":
        return [message(msgid, entry("cn=odd", [("bad", [b"a\xffb"]), ("none", []), ("two", ["1", "2"])])), done]
    if scenario == "code32":
        return [message(msgid, result(0x65, 32))]
    if scenario == "flood":
        big = message(msgid, entry("cn=big", [("blob", ["x" * (1 << 20)])]))
        return [big] * 70 + [done]
    if scenario == "silent":
        return []
    if scenario == "done_no_code":
        return [message(msgid, tlv(0x65, octets("") + octets("")))]
    if scenario == "numbers":
        return [done]
    if scenario == "echo":
        return [message(msgid, entry(raw.hex(), [])), done]
    raise ValueError(scenario)


def bind_reply(scenario, msgid, raw):
    if scenario == "bind_no_code":
        return message(msgid, tlv(0x61, octets("") + octets("")))
    if scenario == "bind_49":
        return message(msgid, result(0x61, 49))
    return message(msgid, result(0x61, 0))


class Stub:
    def __init__(self, scenario):
        self.scenario = scenario
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.connections = []  # the requests of each connection, in accept order
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        mine = []
        self.connections.append(mine)
        with conn:
            try:
                while True:
                    raw = read_message(conn)
                    self.requests.append(raw)
                    mine.append(raw)
                    msgid, op = op_of(raw)
                    if op == 0x60:
                        conn.sendall(bind_reply(self.scenario, msgid, raw))
                    elif op == 0x63:
                        for reply in search_replies(self.scenario, msgid, raw):
                            if reply is None:
                                return
                            conn.sendall(reply)
                    elif op == 0x42:
                        return
            except (EOFError, OSError):
                return

    def stop(self):
        self.sock.close()


def stub_tests():
    stubs = {}

    def at(scenario):
        if scenario not in stubs:
            stubs[scenario] = Stub(scenario)
        return f'ldap("127.0.0.1", {stubs[scenario].port}, -timeout=10)'

    def search(scenario, tail="", args='"dc=x"'):
        return f'local(l = {at(scenario)}); #l->search({args}){tail}'

    check("indefinite length", tanvo(search("indefinite")), "error: tanvo: ldap BER length is unsupported")
    check("five length octets", tanvo(search("five_octets")), "error: tanvo: ldap BER length is unsupported")
    check("four length octets are read",
          tanvo(search("long_form", '; #l->code + " " + #l->results->first->first')), "0 cn=long")
    check("an unsolicited notice is skipped",
          tanvo(search("unsolicited", '; #l->results->size + " " + #l->results->first->first')), "1 cn=after")
    check("references, then the done message's referrals",
          tanvo(search("referrals", '; #l->code + " " + #l->referrals->join(" ")')),
          "10 ldap://ref.one/ ldap://ref.two/ ldap://done.a/ ldap://done.b/")
    check("a close in the middle of a search",
          tanvo(search("close")), "error: tanvo: ldap read failed: unexpected end of stream")
    check("a 4 GiB length is refused, not allocated",
          tanvo(search("four_gib")), "error: tanvo: ldap reply exceeds maximum size")
    check("replies with other message numbers are used",
          tanvo(search("other_id", '; #l->code + " " + #l->results->first->first')), "0 cn=other")
    check("odd values: bad UTF-8, no values, two values",
          tanvo(search("odd_values", '; local(a = #l->results->first->second); '
                       '#a->get(1)->second + "|" + #a->get(2)->second->type + #a->get(2)->second->size + "|" '
                       '+ #a->get(3)->second->type + ":" + #a->get(3)->second->join(",")')),
          "a\ufffdb|staticarray0|staticarray:1,2")
    check("a done code of 32 is data",
          tanvo(search("code32", '; #l->code + " " + #l->results->size')), "32 0")
    check("more than 64 MiB of results",
          tanvo(search("flood")), "error: tanvo: ldap search results exceed maximum size")
    check("the time-out bounds each read",
          tanvo(f'local(l = ldap("127.0.0.1", {stubs.setdefault("silent", Stub("silent")).port}, -timeout=1)); '
                '#l->search("dc=x")'),
          "error: tanvo: ldap read failed: Resource temporarily unavailable")
    check("a done message without a code gives 80",
          tanvo(search("done_no_code", '; #l->code')), "80")
    check("a bind reply without a code gives 80",
          tanvo(f'{at("bind_no_code")}->authenticate("cn=a", "pw")->code'), "80")

    # The search request on the wire, from the stub's echo (its hex is the first result's name).
    def wire(args, credentials=""):
        return tanvo(f'local(l = {at("echo")}); {credentials}#l->search({args}); #l->results->first->first')

    check("request: defaults",
          wire('-base="dc=x"'),
          message(1, tlv(0x63, octets("dc=x") + b"\x0a\x01\x02\x0a\x01\x00\x02\x01\x00\x02\x01\x00\x01\x01\x00"
                         + tlv(0x87, b"objectClass") + tlv(0x30, octets("*")))).hex())
    check("request: scope 7 is a subtree, -1 the base, an attribute list and types only",
          wire('"dc=x", 7, "(cn=a)", "cn, ,mail", true') + " "
          + wire('"", -1, "", array("cn", ""), false'),
          message(1, tlv(0x63, octets("dc=x") + b"\x0a\x01\x02\x0a\x01\x00\x02\x01\x00\x02\x01\x00\x01\x01\xff"
                         + tlv(0xA3, octets("cn") + octets("a")) + tlv(0x30, octets("cn") + octets("mail")))).hex()
          + " " +
          message(1, tlv(0x63, octets("") + b"\x0a\x01\x00\x0a\x01\x00\x02\x01\x00\x02\x01\x00\x01\x01\x00"
                         + tlv(0x87, b"objectClass") + tlv(0x30, octets("cn") + octets("")))).hex())
    check("request: a bind, then the search under number 2",
          wire('"dc=x"', '#l->authenticate("cn=u", "pw"); ')[4:10], "020102")
    tanvo(f'local(l = {at("numbers")}); #l->authenticate("cn=u", "pw"); #l->search("dc=x")')
    # The stub may read the last unbind after tanvo has ended.
    for _ in range(100):
        if len(stubs["numbers"].requests) >= 5:
            break
        time.sleep(0.02)
    check("message numbers start at 1 on each connection, the unbind last",
          [[op_of(raw) for raw in requests] for requests in stubs["numbers"].connections],
          [[(1, 0x60), (2, 0x42)], [(1, 0x60), (2, 0x63), (3, 0x42)]])
    check("a filter followed by blanks only", wire('"dc=x", 2, "(cn=a) \\t\\n"')[:4], "3028")
    check("trailing content after the filter",
          tanvo(search("echo", args='"dc=x", 2, "(cn=a)x"')), "error: tanvo: ldap filter has trailing content")
    for stub in stubs.values():
        stub.stop()


def slapd_tests(server):
    P = server.port
    Q = server.tls_port
    base = ldap_peer.SUFFIX
    root = ldap_peer.ROOT_DN
    pw = ldap_peer.ROOT_PW
    trust = {"SSL_CERT_FILE": server.path("ca.pem")}

    check("open on a closed port", tanvo('ldap("127.0.0.1", 1)->open->code'), "80")
    check("open without a host", tanvo('ldap()->open'), "error: tanvo: ldap requires a host")
    check("search without a base", tanvo('ldap("127.0.0.1")->search'),
          "error: tanvo: ldap->search requires -base")
    opened = tanvo(f'ldap("127.0.0.1", {P})->open')
    check("open on the server", ("open=true" in opened, "code=0" in opened), (True, True))
    check("a substring search",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->search("{base}", 2, "(cn=Ann*)", "cn"); '
                f'#l->code + " " + #l->results->size + " " + #l->results->first->first + " " '
                f'+ #l->results->first->second->first->first + "=" + #l->results->first->second->first->second'),
          f"0 1 cn=Ann Lee,{base} cn=Ann Lee")
    check("two values become a staticarray",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->search(-base="{base}", -filter="(sn=Lee)", -attrs=array("mail")); '
                f'local(v = #l->results->first->second->first->second); #v->type + " " + #v->sort->join(",")'),
          "staticarray ann.lee@example.com,ann@example.com")
    check("an unsupported filter operator",
          tanvo(f'ldap("127.0.0.1", {P})->search("{base}", 2, "(cn~a)")'),
          "error: tanvo: ldap filter syntax error")
    check("one level under the suffix",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->search("{base}", ldap_scope_onelevel); #l->results->size'),
          "3")
    check("a missing base object: code 32",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->search("dc=nope,{base}"); #l->code + " " + #l->results->size'),
          "32 0")
    check("types only",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->search("{base}", 2, "(sn=Stone)", "mail", true); '
                f'#l->results->first->second->first->second->size'), "0")
    check("the root password binds",
          tanvo(f'ldap("127.0.0.1", {P})->authenticate("{root}", "{pw}")->code'), "0")
    check("a wrong password gives 49",
          tanvo(f'ldap("127.0.0.1", {P})->authenticate("{root}", "wrong")->code'), "49")
    secret_shown = tanvo(
        f'local(l = ldap("127.0.0.1", {P}, -password="{pw}")); #l->authenticate("{root}", "{pw}"); '
        f'#l + "|" + json_encode(#l) + "|" + #l->serialize + "|" + #l->asstring')
    check("no rendering, JSON or serialization shows the password",
          (pw in secret_shown, "code=0" in secret_shown), (False, True))
    check("a failed bind stops later searches and keeps the results",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->search("{base}", 2, "(cn=Bob*)"); '
                f'#l->authenticate("{root}", "wrong"); #l->search("{base}"); #l->code + " " + #l->results->size'),
          "49 1")
    check("stored credentials bind before the search",
          tanvo(f'local(l = ldap("127.0.0.1", {P})); #l->authenticate("{root}", "{pw}"); '
                f'#l->search("{base}", 0); #l->code + " " + #l->results->first->first'),
          f"0 {base}")
    check("a password bind in clear text to another host is refused before any traffic",
          tanvo('ldap("ldap.example.invalid")->authenticate("cn=a", "pw")'),
          "error: tanvo: ldap refuses a password bind without TLS to `ldap.example.invalid`")

    # TLS from the first octet, verified against the test CA.
    check("ldaps with the test CA trusted",
          tanvo(f'local(l = ldap("127.0.0.1", {Q}, -ssl=true)); #l->search("{base}", 2, "(cn=Bob*)"); '
                f'#l->results->first->first', env=trust), f"cn=Bob Stone,{base}")
    check("ldaps by the certificate's host name",
          tanvo(f'ldap("localhost", {Q}, -ssl=true)->authenticate("{root}", "{pw}")->code', env=trust), "0")
    untrusted = tanvo(f'ldap("127.0.0.1", {Q}, -ssl=true)->authenticate("{root}", "{pw}")',
                      env={"SSL_CERT_FILE": "/dev/null", "SSL_CERT_DIR": "/nonexistent"})
    prefix = "error: tanvo: ldap TLS handshake failed: "
    check("ldaps with an unknown CA fails the handshake", untrusted[:len(prefix)], prefix)
    check("ldaps without verification accepts it",
          tanvo(f'ldap("127.0.0.1", {Q}, -ssl=true, -verifypeer=false)->authenticate("{root}", "{pw}")->code',
                env={"SSL_CERT_FILE": "/dev/null", "SSL_CERT_DIR": "/nonexistent"}), "0")
    check("open over TLS", tanvo(f'ldap("127.0.0.1", {Q}, -ssl=true)->open->code', env=trust), "0")
    plain = tanvo(f'ldap("127.0.0.1", {P}, -ssl=true, -timeout=5)->authenticate("", "")')
    check("TLS against the plain port fails the handshake", plain[:len(prefix)], prefix)


def main():
    server = ldap_peer.Slapd()
    try:
        slapd_tests(server)
        stub_tests()
    finally:
        server.stop()
    sys.exit(summary())


if __name__ == "__main__":
    main()
