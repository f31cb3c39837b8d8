#!/usr/bin/python3
"""Pages guarded by auth_user, auth_group and auth_admin, served by tanvo serve and asked with curl.

    security_pages_test.py path/to/tanvo
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test as h  # noqa: E402  (reads the tanvo path from sys.argv)


def guard_cases(work):
    root = os.path.join(work, "site")
    # A page whose first word is not a source word runs as a template, so the source pages
    # open with local().
    h.write(os.path.join(root, "guard.rorar"), "local(page = 1)\nauth_user(\"alice\")\n'secret'\n")
    h.write(os.path.join(root, "signed.rorar"),
            "local(page = 1)\nsecurity_set_user('alice', 'editors')\nauth_user('alice')\nauth_group('Editors')\n"
            "'welcome'\n")
    h.write(os.path.join(root, "realm.rorar"),
            "local(page = 1)\nauth_admin(-realm = 'Staff \"area\"', -errorresponse = 'Go away')\n'never'\n")
    h.write(os.path.join(root, "noabort.rorar"),
            "local(page = 1)\nauth_group('x', -noabort, -noresponse)\n'page ' + auth_group\n")
    h.write(os.path.join(root, "users.rorar"),
            "local(r = security_registry)\n'before=' + #r->list_users->size\n#r->add_user('u', 'pw')\n"
            "' after=' + #r->list_users->size\n")
    h.write(os.path.join(root, "template.lp"), "before [auth_user('nobody')] after [1 + 1]")
    server = h.Server(work, root)
    try:
        for name, extra in (("a guard", []), ("a client's Remote-User header", ["-H", "Remote-User: alice"]),
                            ("a client's Authorization header", ["-H", "Authorization: Digest username=\"alice\""])):
            status, lines, body = h.split_reply(h.curl(*extra, server.url("/guard.rorar")))
            h.check(f"{name} gets 401", status.startswith("HTTP/1.1 401 "), (status, lines))
            h.check(f"{name} gets the challenge",
                    h.header(lines, "WWW-Authenticate") == ['Digest realm="Rovez Urazeviz"'], lines)
            h.check(f"{name} gets the body and nothing after the guard", body == b"Not Authorized", body)

        status, lines, body = h.split_reply(h.curl(server.url("/signed.rorar")))
        h.check("the declared user passes", status.startswith("HTTP/1.1 200 ") and body.strip() == b"welcome",
                (status, body))
        h.check("no challenge for the declared user", h.header(lines, "WWW-Authenticate") == [], lines)

        status, lines, body = h.split_reply(h.curl(server.url("/realm.rorar")))
        h.check("the realm is quoted", h.header(lines, "WWW-Authenticate") == ['Digest realm="Staff \\"area\\""'],
                lines)
        h.check("the error response is the body", status.startswith("HTTP/1.1 401 ") and body == b"Go away",
                (status, body))

        status, lines, body = h.split_reply(h.curl(server.url("/noabort.rorar")))
        h.check("noabort lets the page run on", status.startswith("HTTP/1.1 401 ") and b"page false" in body,
                (status, body))

        status, lines, body = h.split_reply(h.curl(server.url("/template.lp")))
        h.check("a template stops at the guard", status.startswith("HTTP/1.1 401 ") and body == b"Not Authorized",
                (status, body))

        # The state goes back to the pool: the next request starts without the earlier user.
        h.curl(server.url("/signed.rorar"))
        status, lines, body = h.split_reply(h.curl(server.url("/guard.rorar")))
        h.check("a pooled state forgets the declared user", status.startswith("HTTP/1.1 401 "), status)
        bodies = [h.status_and_body(h.curl(server.url("/users.rorar")))[1] for _ in range(2)]
        h.check("each request starts with an empty registry", all(b"before=0" in b and b"after=1" in b for b in bodies),
                bodies)
    finally:
        server.stop()


def main():
    return h.run_groups([guard_cases], own_folders=False)


if __name__ == "__main__":
    sys.exit(main())
