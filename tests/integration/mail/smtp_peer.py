#!/usr/bin/python3
"""An aiosmtpd server on loopback that records every envelope as one JSON line.

    smtp_peer.py PORT LOG MODE [CERT KEY]

MODE is plain, starttls (STARTTLS offered and required before AUTH), tls (implicit TLS) or
auth (plain connection, AUTH PLAIN and LOGIN accepted for user/secret without TLS).
"""
import asyncio
import json
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP

port, log, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Recorder:
    async def handle_DATA(self, server, session, envelope):
        with open(log, "a") as f:
            f.write(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                "data": envelope.content.decode("utf-8", "replace"),
                                "login": bool(session.authenticated)}) + "\n")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"user" and auth_data.password == b"secret"
    return AuthResult(success=ok, handled=False, auth_data=b"user" if ok else None)


context = None
if len(sys.argv) > 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])

kwargs = dict(hostname="127.0.0.1", port=port, authenticator=authenticator, auth_require_tls=mode != "auth")
if mode == "starttls":
    kwargs.update(tls_context=context, require_starttls=True)
elif mode == "tls":
    kwargs.update(ssl_context=context)
controller = Controller(Recorder(), **kwargs)
controller.start()
print("ready", flush=True)
try:
    sys.stdin.read()
finally:
    controller.stop()
