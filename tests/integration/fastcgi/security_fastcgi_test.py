#!/usr/bin/python3
"""auth_user behind a FastCGI front end: the user name comes from the parameters the web server
sets, never from a header the client sent.

    security_fastcgi_test.py path/to/tanvo-fpm
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fastcgi_test as f  # noqa: E402  (reads the tanvo-fpm path from sys.argv)


def page(fpm, script, params):
    out = f.exchange(fpm.address, f.request(1, [("SCRIPT_NAME", script), *params], keep=False))
    reply = b"".join(content for kind, _, content in f.parse_records(out) if kind == f.STDOUT)
    return f.split_reply(reply)


def cases(work):
    root = os.path.join(work, "site")
    f.write(os.path.join(root, "who.rorar"), "var(x = 1)\n'user=' + auth_user\n")
    f.write(os.path.join(root, "guard.rorar"), "var(x = 1)\nauth_user('alice')\n'secret'\n")
    fpm = f.start_fpm(work, root)
    try:
        table = [
            ("REMOTE_USER names the user", "/who.rorar", [("REMOTE_USER", "alice")], b"user=alice"),
            ("an empty REMOTE_USER falls to AUTH_USER", "/who.rorar",
             [("REMOTE_USER", ""), ("AUTH_USER", "bob")], b"user=bob"),
            ("PHP_AUTH_USER comes last", "/who.rorar", [("PHP_AUTH_USER", "carol")], b"user=carol"),
            ("a client's Remote-User header names nobody", "/who.rorar", [("HTTP_REMOTE_USER", "mallory")], b"user="),
            ("the guard passes for the front end's user", "/guard.rorar", [("REMOTE_USER", "alice")], b"secret"),
        ]
        for name, script, params, expected in table:
            status, lines, body = page(fpm, script, params)
            f.check(name, body.strip() == expected, (status, lines, body))

        for name, params in [("the guard refuses another user", [("REMOTE_USER", "Alice")]),
                             ("the guard refuses a header", [("HTTP_REMOTE_USER", "alice")])]:
            status, lines, body = page(fpm, "/guard.rorar", params)
            f.check(name, "401" in status and body == b"Not Authorized"
                    and 'WWW-Authenticate: Digest realm="Rovez Urazeviz"' in lines, (status, lines, body))
    finally:
        fpm.stop()


def main():
    return f.run_groups([cases], own_folders=False)


if __name__ == "__main__":
    sys.exit(main())
