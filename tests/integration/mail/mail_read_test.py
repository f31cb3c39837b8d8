#!/usr/bin/python3
"""Reading mail on loopback: email_pop against dovecot (POP3 and pop3s with a CA-signed
certificate) and against a small POP3 peer for what dovecot never does, email_smtp_command
against the aiosmtpd peer.

    mail_read_test.py path/to/tanvo
"""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import check, free_port, run_script, stop, summary, wait_port  # noqa: E402
from mail_peers import SmtpPeer, make_ca_and_server  # noqa: E402

TANVO = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
WORK = None


def tanvo(source, env=None):
    done = run_script(TANVO, source, WORK, env)
    out = done.stdout.decode("utf-8", "replace")
    # the line end that the program adds after the value
    return out[:-1] if out.endswith("\n") else out, done.stderr.decode("utf-8", "replace")


MBOX = """From a@b.c Thu Jan  1 00:00:00 2026
Subject: one

body one

From a@b.c Thu Jan  1 00:00:00 2026
Subject: two

body two
.dot

From a@b.c Thu Jan  1 00:00:00 2026
Subject: three

body three

"""


class Dovecot:
    """dovecot with its own configuration, folders and ports; the mailbox belongs to the
    current user, or to nobody when the tests run as root (dovecot refuses mail uid 0)."""

    def __init__(self, cert, key):
        self.dir = os.path.join(WORK, "dovecot")
        for sub in ("run", "state", "mail", "home"):
            os.makedirs(os.path.join(self.dir, sub))
        with open(os.path.join(self.dir, "mail", "inbox"), "w") as f:
            f.write(MBOX)
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("tester:{PLAIN}secret::::::\n")
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:
            nobody = pwd.getpwnam("nobody")
            uid, gid = nobody.pw_uid, nobody.pw_gid
            for root, dirs, files in os.walk(self.dir):
                for name in dirs + files:
                    os.chown(os.path.join(root, name), uid, gid)
            os.chmod(WORK, 0o755)
        user = pwd.getpwuid(os.getuid()).pw_name
        self.port, self.tls_port = free_port(), free_port()
        d = self.dir
        users = "" if os.getuid() == 0 else f"default_login_user = {user}\ndefault_internal_user = {user}\n"
        config = f"""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
{users}protocols = pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
auth_mechanisms = plain apop
disable_plaintext_auth = no
first_valid_uid = {min(uid, 500)}
mail_location = mbox:{d}/mail:INBOX={d}/mail/inbox
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={d}/home
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {self.port}
  }}
  inet_listener pop3s {{
    port = {self.tls_port}
    ssl = yes
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
"""
        self.config = os.path.join(d, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not (wait_port(self.port, self.process) and wait_port(self.tls_port, self.process)):
            self.stop()
            raise RuntimeError("dovecot did not start: " + self.log())

    def log(self):
        path = os.path.join(self.dir, "dovecot.log")
        return open(path).read() if os.path.exists(path) else ""

    def stop(self):
        stop(self.process)


class PopPeer:
    def __init__(self, *options):
        self.port = free_port()
        self.log = os.path.join(WORK, f"pop3-{self.port}.log")
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "pop3_peer.py"), str(self.port),
                                         self.log, *options], stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready" or not wait_port(self.port, self.process):
            raise RuntimeError("pop3 peer did not start")

    def commands(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        stop(self.process)


def dovecot_tests(ca_cert, cert, key):
    env = {"SSL_CERT_FILE": ca_cert}
    server = Dovecot(cert, key)
    try:
        for label, settings in (("plain", f"-port={server.port}"),
                                ("pop3s", f"-port={server.tls_port}, -ssl=true, -host='localhost'")):
            pop = f"email_pop(-host='127.0.0.1', {settings}, -username='tester', -password='secret')"
            out, err = tanvo(f"""var(p = {pop})
$p->size + '|' + $p->uniqueid(2) + '|' + $p->retrieve(2) + '|' + $p->headers(1) + '|' + $p->retrieve(3, 0)""",
                             env)
            size, uid, message, headers, top = (out.split("|") + [""] * 5)[:5]
            check(f"{label} size", size == "3", out + err)
            check(f"{label} uniqueid", len(uid) == 16 and uid.isalnum(), out + err)
            check(f"{label} retrieve unstuffs", message == "Subject: two\r\n\r\nbody two\r\n.dot\r\n", repr(message))
            check(f"{label} headers", headers == "Subject: one\r\n\r\n", repr(headers))
            check(f"{label} top 0 lines", top == "Subject: three\r\n\r\n", repr(top))
        # deletions are applied by close, in one session, over TLS
        out, err = tanvo(f"""var(p = email_pop(-host='localhost', -port={server.tls_port}, -ssl=true,
    -username='tester', -password='secret'))
var(first = $p->uniqueid(3))
$p->delete(1)
$p->delete(1)
$p->delete(2)
$p->close
$p->size + '|' + ($p->uniqueid(1) == $first)""", env)
        check("close deletes", out == "1|true", out + err)
        out, err = tanvo(f"""email_pop(-host='127.0.0.1', -port={server.port}, -username='tester',
    -password='wrong')->size""")
        check("wrong password", "email_pop command `PASS` failed: -ERR" in err and "wrong" not in err, err)
        out, err = tanvo(f"""email_pop(-host='localhost', -port={server.tls_port}, -ssl=true, -username='tester',
    -password='secret')->size""")
        check("unknown CA refused", "email_pop TLS handshake failed: " in err, err)
        out, err = tanvo(f"""email_pop(-host='127.0.0.1', -port={server.port}, -username='tester', -password='secret',
    -apop=true)->size""")
        check("dovecot apop", out == "1", out + err)
    finally:
        server.stop()


def peer_tests():
    peer = PopPeer()
    try:
        out, err = tanvo(f"""var(p = email_pop(-host='127.0.0.1', -port={peer.port}, -username='mrose',
    -password='tanstaaf', -apop=true))
$p->delete(2)
$p->delete(2)
$p->close
$p->retrieve(2)""")
        commands = peer.commands()
        digest = "APOP mrose c4c9334bac560ecc979e58001b3e22fb"
        check("apop digest", commands.count(digest) == 2 and "PASS tanstaaf" not in commands, commands)
        check("one DELE then QUIT", commands[:3] == [digest, "DELE 2", "QUIT"], commands)
        check("8-bit body replaced", out == "Subject: caf\ufffd\r\n\r\n8-bit \ufffdt\ufffd\r\n.stuffed\r\n",
              repr(out) + err)
        out, err = tanvo(f"""var(p = email_pop(-server='127.0.0.1', -port={peer.port}))
$p->delete(-3) + '|' + $p->deletes + '|' + $p->get + '|' + $p->get('Delete') + '|' + $p->cancel + $p->deletes""")
        check("marks and get", out == "true|1|uid-1|true|", out + err)
        before = len(peer.commands())
        out, err = tanvo(f"""var(p = email_pop(-host='127.0.0.1', -port={peer.port}, -username='mrose', -password='tanstaaf'))
$p->authorize->noop + '|' + $p->retrieve(-position=1, -maxlines=-1)->size + '|' + $p->retrieve(2, 5)->size
    + '|' + $p->retrieve(2)->size""")
        commands = [c for c in peer.commands()[before:] if c != "QUIT"]
        check("authorize turns apop on", commands == [digest, digest, "NOOP", digest, "TOP 1 0", digest, "TOP 2 5",
                                                      digest, "RETR 2"], commands)
        check("noop and retrieve results", out.startswith("true|") and out.count("|") == 3, out + err)
        out, err = tanvo(f"""email_pop(-host='127.0.0.1', -port={peer.port}, -username='u\\r\\nDELE 1', -password='x')->size""")
        check("line break in user", "email_pop user name contains a line break" in err, err)
    finally:
        peer.stop()

    peer = PopPeer("apop-refuse", "dele-refuse=2", "bare-stat")
    try:
        out, err = tanvo(f"""var(p = email_pop(-host='127.0.0.1', -port={peer.port}, -username='mrose',
    -password='tanstaaf', -apop=true))
$p->size""")
        commands = peer.commands()
        check("refused apop sends no PASS", "email_pop command `APOP mrose" in err
              and not any(c.startswith("PASS") or c.startswith("USER") for c in commands), (err, commands))
        before = len(peer.commands())
        out, err = tanvo(f"""var(p = email_pop(-host='127.0.0.1', -port={peer.port}, -username='mrose',
    -password='tanstaaf'))
var(s = $p->size)
$p->delete(1)
$p->delete(2)
$p->delete(3)
var(e = '')
protect => {{ handle_error => {{ $e = error_msg }}; $p->close }}
$s + '|' + $e + '|' + $p->deletes""")
        commands = peer.commands()[before:]
        check("bare stat", out.startswith("0|"), out + err)
        check("refused DELE", "email_pop command `DELE 2` failed: -ERR no such message" in out
              and out.endswith("|1, 2, 3"), out + err)
        check("no QUIT after refused DELE", commands[-2:] == ["DELE 1", "DELE 2"], commands)
    finally:
        peer.stop()


ALTERNATIVE = ("From: Ann <ann@x.org>\r\nTo: a@b.c, Bo <bo@d.e>\r\nCc: a@b.c\r\nSubject: one\r\n two\r\n\tthree\r\n"
               "Content-Type: multipart/alternative; boundary=\"XX\"\r\n\r\npreamble text\r\n--XX\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nhello plain\r\n--XX\r\n"
               "Content-Type: text/html\r\n\r\n<b>hi</b>\r\n--XX--\r\n")


def parse_tests():
    with open(os.path.join(WORK, "alternative.eml"), "w", newline="") as f:
        f.write(ALTERNATIVE)
    load = "var(m = email_parse(file('alternative.eml')->readstring))\n"
    cases = [
        ("$m->size", "3"),
        ("$m->body", "hello plain"),
        ("$m->body(-type='text/html')", "<b>hi</b>"),
        ("$m->get(2)->contenttype", "text/plain"),
        ("$m->get(3)->data", "Content-Type: text/html\r\n\r\n<b>hi</b>"),
        ("$m->get(0)->data == $m->data && $m->get(-3)->data == $m->data && $m->get->data == $m->data", "true"),
        ("$m->subject", "one two three"),
        ("$m->mode + ' ' + $m->boundary + ' ' + $m->charset + '|'", "multipart XX |"),
        ("$m->recipients->join(' ')", "a@b.c bo@d.e a@b.c"),
        ("$m->body(-preamble=false)", "preamble text"),
        ("$m->body(-array=true)->size", "1"),
        ("$m->headers->first->first + '=' + $m->headers->first->second", "From=Ann <ann@x.org>"),
        ("$m->header('to', -join=', ')", "a@b.c, Bo <bo@d.e>"),
        ("$m->from(-extract=true)", "ann@x.org"),
        ("email_parse('Subject: x')->body(-preamble=true) + '|' + email_parse('Subject: x')->mode", "|text"),
    ]
    for source, expected in cases:
        out, err = tanvo(load + source)
        check(f"parse {source}", out == expected, repr(out) + err)
    out, err = tanvo(load + "$m->get(99)")
    check("parse get beyond", "email_parse->get part 99 does not exist" in err, err)
    out, err = tanvo("email_parse()")
    check("parse requires data", "email_parse requires MIME data" in err, err)
    out, err = tanvo(load + "$m->header")
    check("header requires name", "email_parse->header requires a name" in err, err)
    linked = subprocess.run(["ldd", TANVO], capture_output=True, text=True).stdout
    check("gmime not linked", "gmime" not in linked and "glib" not in linked, linked)


def smtp_tls_tests(ca_cert, cert, key):
    env = {"SSL_CERT_FILE": ca_cert}
    peers = {}
    try:
        for mode in ("starttls", "tls"):
            peers[mode] = SmtpPeer(WORK, mode, cert, key)
        starttls, implicit = peers["starttls"].port, peers["tls"].port
        out, err = tanvo(f"email_smtp_command(-host='localhost', -port={starttls}, -starttls=true, -send='NOOP', -expect=250)",
                         env)
        check("command starttls", out == "true", out + err)
        out, err = tanvo(f"email_smtp_command(-host='localhost', -port={implicit}, -ssl=true, -send='NOOP', -expect=250)",
                         env)
        check("command implicit tls", out == "true", out + err)
        out, err = tanvo(f"email_smtp_command(-host='localhost', -port={implicit}, -ssl=true)")
        check("command unknown CA", "email_smtp TLS handshake failed: " in err, err)
        out, err = tanvo(f"email_smtp_command(-host='localhost', -port={implicit}, -ssl=true, -verify=false)")
        check("command verify off", out == "true", out + err)
    finally:
        for peer in peers.values():
            peer.stop()


def smtp_tests():
    plain = SmtpPeer(WORK)
    try:
        out, err = tanvo(f"email_smtp_command(-host='127.0.0.1', -port={plain.port}, -send='NOOP', -expect=250)")
        check("command noop", out == "true", out + err)
        out, err = tanvo(f"email_smtp_command(-host='127.0.0.1', -port={plain.port}, -send='NOOP', -expect=500)")
        check("command expect other", out == "false", out + err)
        out, err = tanvo(f"email_smtp_command(-host='127.0.0.1', -port={plain.port}, -send='EHLO x', -read=true)")
        lines = out.split("\n")
        check("command ehlo read", len(lines) > 2 and lines[0].startswith("250-") and lines[-1].startswith("250 ")
              and "\r" not in out, repr(out) + err)
        out, err = tanvo(f"email_smtp_command(-host='127.0.0.1', -port={plain.port}, -send='NOOP\\r\\nQUIT')")
        check("command line break", "email_smtp->command send text contains a line break" in err, err)
        out, err = tanvo(f"""var(s = email_smtp(-host='127.0.0.1', -port={plain.port}))
$s->send(-from='a@b.com', -recipients='x@y.org, , z@w.org', -message='Subject: hi\\r\\n\\r\\nhello')""")
        envelopes = plain.envelopes()
        check("smtp send", out == "true" and envelopes and envelopes[-1]["to"] == ["x@y.org", "z@w.org"],
              (out, err, envelopes))
        out, err = tanvo(f"""var(s = email_smtp(-host='127.0.0.1', -port={plain.port}, -password='sekrit'))
var(opened = $s->open(-timeout=5)->asstring)
$s->close
$s->type + '|' + $s->command(-port=70000, -send='NOOP', -expect=250) + '|' + $opened + '|' + $s""")
        settings = f"host=127.0.0.1, open=%s, port={plain.port}, timeout=5"
        check("smtp object members", out == f"email_smtp|true|{settings % 'true'}|{settings % 'false'}", out + err)
        out, err = tanvo(f"email_smtp(-host='127.0.0.1', -port={plain.port})->send(-message='x')")
        check("send requires from", "email_smtp->send requires -from" in err, err)
    finally:
        plain.stop()
    port = free_port()
    out, err = tanvo(f"email_smtp_command(-host='127.0.0.1', -port={port})")
    check("command connect failed", "email_smtp->command connect failed: " in err, err)


def mx_tests():
    """email_mxlookup asks the server of /etc/resolv.conf: a private mount and network namespace
    lets that be dnsmasq on loopback for the test alone. Skipped where namespaces cannot be made."""
    probe = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True)
    if probe.returncode != 0 or shutil.which("/usr/sbin/dnsmasq") is None:
        print("mx tests skipped: no mount and network namespaces here", flush=True)
        return
    script = os.path.join(WORK, "mx.rorar")
    with open(script, "w") as f:
        f.write("""local(a = email_mxlookup('a.test'), b = email_mxlookup(-domain='none.test'))
#a->find('host') + ' ' + #a->find('priority') + '|' + #b->find('host') + ' ' + #b->find('priority') + ' '
    + #b->find('SSL') + ' ' + #b->find('timeout') + '|' + dns_lookup('a.test', -type='MX')""")
    done = subprocess.run(["unshare", "--mount", "--net", os.path.join(HERE, "mx_in_namespace.sh"), WORK, TANVO,
                           script], capture_output=True, text=True, timeout=60)
    chosen, fallback, answers = (done.stdout.strip().split("|") + ["", "", ""])[:3]
    order = re.findall(r"first=(\d+), name=\d+, second=([^,]+)", answers)
    first_ten = next((host for pref, host in order if pref == "10"), None)
    check("mx answers", len(order) == 3, done.stdout + done.stderr)
    check("mx lowest, first on a tie", chosen == f"{first_ten} 10", (chosen, order))
    check("mx without records", fallback == "none.test 0 false 30", done.stdout + done.stderr)


if shutil.which("/usr/sbin/dovecot") is None:
    print("dovecot is not installed")
    sys.exit(1)

with tempfile.TemporaryDirectory() as folder:
    WORK = folder
    ca = make_ca_and_server(folder)
    parse_tests()
    dovecot_tests(*ca)
    peer_tests()
    smtp_tests()
    smtp_tls_tests(*ca)
    mx_tests()

sys.exit(summary())
