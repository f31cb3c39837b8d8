#!/usr/bin/python3
"""Composed messages read back by Python's email package, and sending against aiosmtpd peers
(plain, STARTTLS, implicit TLS with a CA-signed certificate, AUTH), all on loopback.

    mail_test.py path/to/tanvo
"""
import email
import email.policy
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import check, run_script, summary  # noqa: E402
from mail_peers import SmtpPeer, make_ca_and_server  # noqa: E402

TANVO = os.path.abspath(sys.argv[1])


def tanvo(source, env=None):
    done = run_script(TANVO, source, WORK, env, text=True)
    return done.stdout, done.stderr


def parse(text):
    return email.message_from_string(text, policy=email.policy.default)


def read_back_tests():
    out, err = tanvo("""
var(c = email_compose(-from='Zoë Müller <z@x.org>', -to='a@b.com, "Lee Ann" <ann@x.org>', -cc='c@d.org',
    -bcc='hidden@x.org', -subject='Grüße aus Köln, a very long subject line that has to be folded somewhere here',
    -body='Hello\\nwörld\\n.dot line', -html='<p>Hi <img src="logo.png"></p>',
    -htmlimages=array(map(-name='logo.png', -data=bytes('PNGDATA'))),
    -attachments=array(pair('notes.txt', 'hello there')), -priority='low',
    -extraMIMEHeaders=map('X-Tool'='t1')))
$c->data
""")
    check("compose builds", err == "", err)
    message = parse(out)
    check("from decoded", str(message["From"]) == "Zoë Müller <z@x.org>", message["From"])
    check("to kept", [a.addr_spec for a in message["To"].addresses] == ["a@b.com", "ann@x.org"], message["To"])
    check("no bcc", message["Bcc"] is None and "hidden@x.org" not in out, out[:400])
    check("subject decoded", str(message["Subject"]).startswith("Grüße aus Köln, a very long"), message["Subject"])
    check("lines within 78", all(len(line) <= 78 for line in out.split("\n")[:12]), out[:600])
    check("priority", message["X-Priority"] == "5" and message["Priority"] == "non-urgent")
    check("extra header", message["X-Tool"] == "t1")
    check("mixed", message.get_content_type() == "multipart/mixed", message.get_content_type())
    parts = list(message.iter_parts())
    check("alternative first", parts and parts[0].get_content_type() == "multipart/alternative",
          [p.get_content_type() for p in parts])
    alternative = list(parts[0].iter_parts())
    check("text body", alternative[0].get_content().replace("\r\n", "\n") == "Hello\nwörld\n.dot line",
          repr(alternative[0].get_content()))
    related = alternative[1]
    check("related", related.get_content_type() == "multipart/related")
    html, image = list(related.iter_parts())
    check("cid rewritten", 'src="cid:logo.png"' in html.get_content(), html.get_content())
    check("inline image", image["Content-ID"] == "<logo.png>" and image.get_content() == b"PNGDATA"
          and image.get_content_disposition() == "inline", str(image))
    check("attachment", parts[1].get_filename() == "notes.txt" and parts[1].get_content() == b"hello there",
          str(parts[1]))

    out, err = tanvo("email_compose(-from='a@b.com', -to='c@d.com', -subject='Hi\\r\\nBcc: x@y.z')->data")
    message = parse(out)
    check("subject with break stays one header", message["Bcc"] is None and str(message["Subject"]) == "Hi\r\nBcc: x@y.z"
          and out.count("\nBcc") == 0, out)
    out, err = tanvo("email_compose(-from='a@b.com', -to='c@d.com')->data")
    check("empty body", "Content-Type" not in out and parse(out).get_content().strip() == "", out)
    out, err = tanvo("""email_compose(-from='a@b.com', -to='c@d.com', -body='x', -contenttype='text/plain; charset=iso-8859-1',
        -charset='utf-8', -transferencoding='Quoted_Printable')->data""")
    message = parse(out)
    check("charset kept", message.get_content_charset() == "iso-8859-1", out)
    check("transfer encoding set", message["Content-Transfer-Encoding"] == "quoted-printable", out)
    out, err = tanvo("""var(c = email_compose(-from='a@b.com', -to='c@d.com'))
$c->addTextPart(-data='one')->addTextPart(-data='two')
$c->addPart(-data=bytes('b ok'))
$c->data""")
    parts = [p for p in parse(out).iter_parts()]
    check("chained parts", [p.get_content().strip() for p in parts] == ["one", "two", "b ok"],
          [p.get_content() for p in parts])
    out, err = tanvo("email_compose(-from='a@b.com', -to='c@d.com', -password='pw1')")
    check("password hidden", "pw1" not in out, out)


def send_tests(ca_cert, cert, key):
    env = {"SSL_CERT_FILE": ca_cert}
    plain = SmtpPeer(WORK, "plain")
    starttls = SmtpPeer(WORK, "starttls", cert, key)
    implicit = SmtpPeer(WORK, "tls", cert, key)
    auth = SmtpPeer(WORK, "auth")
    try:
        out, err = tanvo(f"""email_send(-immediate, -host='127.0.0.1', -port={plain.port}, -from='Ann <a@b.com>',
    -to='t@x.org', -cc='c@x.org', -bcc='b@x.org', -subject='Hi\\r\\nBcc: x@y.z', -body='.hello\\n..')
email_status(email_result())""")
        check("immediate sent", out.strip() == "sent", out + err)
        got = plain.envelopes()
        check("envelope order", got and got[-1]["to"] == ["t@x.org", "c@x.org", "b@x.org"]
              and got[-1]["from"] == "a@b.com", got)
        if got:
            message = parse(got[-1]["data"])
            check("no bcc line sent", message["Bcc"] is None and "b@x.org" not in got[-1]["data"], got[-1]["data"])
            check("dots survive", message.get_content().replace("\r\n", "\n").startswith(".hello\n.."),
                  repr(message.get_content()))

        before = len(plain.envelopes())
        out, err = tanvo(f"""email_send(-host='127.0.0.1', -port={plain.port}, -from='a@b.com', -to='q@x.org', -body='later')
email_status(email_result())""")
        check("queued status", out.strip() == "queued", out + err)
        got = plain.envelopes()
        check("queued delivered at the end", len(got) == before + 1 and got[-1]["to"] == ["q@x.org"], got)

        out, err = tanvo(f"""email_queue(-data='Subject: raw\\r\\n\\r\\nbody\\r\\n', -from='r@b.com', -to='rq@x.org',
    -host='127.0.0.1', -port={plain.port})
email_status(email_result())""")
        got = plain.envelopes()
        check("raw queue delivered", out.strip() == "queued" and got[-1]["to"] == ["rq@x.org"]
              and "body" in got[-1]["data"], out + err + str(got[-1:]))

        out, err = tanvo(f"""email_immediate(-data='Subject: x\\r\\n\\r\\nraw\\r\\n', -host='127.0.0.1', -port={plain.port},
    -to='Bob <bob@x.org>', -bcc='z@x.org')
email_status(email_result())""")
        got = plain.envelopes()
        check("raw immediate null sender", out.strip() == "sent" and got[-1]["from"] in ("", "<>")
              and got[-1]["to"] == ["bob@x.org", "z@x.org"], out + err + str(got[-1:]))

        out, err = tanvo(f"""email_immediate(-data='x', -host='127.0.0.1', -port={plain.port})""")
        check("no recipients", "email envelope failed: missing destination address, invalid envelope" in err, err)

        out, err = tanvo(f"""email_send(-immediate, -starttls, -host='localhost', -port={starttls.port},
    -from='a@b.com', -to='s@x.org', -body='secure', -username='user', -password='secret')
email_status(email_result())""", env)
        got = starttls.envelopes()
        check("starttls with auth", out.strip() == "sent" and got and got[-1]["to"] == ["s@x.org"], out + err)

        out, err = tanvo(f"""email_send(-immediate, -ssl, -host='localhost', -port={implicit.port},
    -from='a@b.com', -to='i@x.org', -body='implicit')
email_status(email_result())""", env)
        got = implicit.envelopes()
        check("implicit tls", out.strip() == "sent" and got and got[-1]["to"] == ["i@x.org"], out + err)

        out, err = tanvo(f"""email_send(-immediate, -ssl, -host='localhost', -port={implicit.port},
    -from='a@b.com', -to='i@x.org', -body='implicit')""")
        check("unverified certificate refused", "email_immediate failed: " in err, err)

        out, err = tanvo(f"""protect => {{ email_send(-immediate, -starttls, -host='127.0.0.1', -port={plain.port},
    -from='a@b.com', -to='n@x.org', -body='x') }}
email_status(email_result())""")
        check("required starttls refused", out.strip() == "error", out + err)
        out, err = tanvo(f"""email_send(-immediate, -starttls, -host='127.0.0.1', -port={plain.port},
    -from='a@b.com', -to='n@x.org', -body='x')""")
        check("required starttls message", "email_immediate failed: " in err, err)

        out, err = tanvo(f"""email_send(-immediate, -host='127.0.0.1', -port={auth.port}, -from='a@b.com',
    -to='u@x.org', -body='x', -username='user', -password='secret')
email_status(email_result())""")
        got = auth.envelopes()
        check("auth on loopback", out.strip() == "sent" and got and got[-1]["login"] is True, out + err + str(got))
        out, err = tanvo(f"""email_send(-immediate, -host='127.0.0.1', -port={auth.port}, -from='a@b.com',
    -to='u@x.org', -body='x', -username='user', -password='wrong')""")
        check("auth refused", "email_immediate failed: permanent error (535)" in err, err)

        out, err = tanvo(f"""email_send(-immediate, -host='127.0.0.1', -port={plain.port}, -from='a@b.com',
    -to='x@y.org', -body='x', -username='user', -password='secret')""")
        check("no auth offered", "email_immediate failed: " in err, err)
    finally:
        for peer in (plain, starttls, implicit, auth):
            peer.stop()


with tempfile.TemporaryDirectory() as folder:
    WORK = folder
    read_back_tests()
    send_tests(*make_ca_and_server(folder))

sys.exit(summary())
