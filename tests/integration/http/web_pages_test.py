#!/usr/bin/python3
"""Pages that use web_request and web_response, served by tanvo serve and asked with curl.

    web_pages_test.py path/to/tanvo
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test as h  # noqa: E402  (reads the tanvo path from sys.argv)

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24


def page_cases(work):
    root = os.path.join(work, "site")
    data = os.path.join(work, "data")
    os.makedirs(data)
    png = os.path.join(data, "pic.bin")
    with open(png, "wb") as f:
        f.write(PNG)
    upload = os.path.join(work, "x.txt")
    with open(upload, "wb") as f:
        f.write(b"hello upload\n")
    h.write(os.path.join(root, "p.rorar"),
            "web_request->param('a') + web_request->getparam('a') + web_request->postparam('a')\n")
    h.write(os.path.join(root, "up.rorar"),
            "web_request->fileparam('f')->size + '/' + web_request->fileparam('f')->filename\n")
    h.write(os.path.join(root, "cookie.rorar"), "web_response->setcookie('a', 1, -httponly)\n'ok'\n")
    h.write(os.path.join(root, "hdr.rorar"),
            "web_request->header('X-Probe')->second + '|' + web_request->cookie('c') + '|' + web_request->method\n")
    h.write(os.path.join(root, "redir.rorar"), "[response_redirect('/elsewhere', 301)]moved\n")
    h.write(os.path.join(root, "send.rorar"),
            f"web_response->sendfile(file('{png}'), 'a\"b.pdf', -noabort)\n'ignored'\n")
    h.write(os.path.join(root, "abort.rorar"), "web_response->sendfile('data', 'd.txt')\n'after'\n")
    h.write(os.path.join(root, "inject.rorar"),
            "protect => { web_response->setheader('X-A', 'a' + \"\\r\\n\" + 'B: c') }; error_msg()\n")
    server = h.Server(work, root)
    try:
        status, body = h.status_and_body(h.curl("-d", "a=x", server.url("/p.rorar?a=q")))
        h.check("form beats query, each also alone", body == b"xqx", (status, body))

        status, body = h.status_and_body(h.curl("-F", f"f=@{upload}", server.url("/up.rorar")))
        h.check("an upload's size and name", body == b"13/x.txt", (status, body))

        status, lines, body = h.split_reply(h.curl(server.url("/cookie.rorar")))
        h.check("setcookie with httponly", h.header(lines, "Set-Cookie") == ["a=1; HttpOnly"], lines)

        status, lines, body = h.split_reply(
            h.curl("-H", "X-Probe: seen", "-b", "c=v", server.url("/hdr.rorar")))
        h.check("request header, cookie and method", body == b"seen|v|GET", (status, body))

        status, lines, body = h.split_reply(h.curl(server.url("/redir.rorar")))
        h.check("redirect status and location", " 301" in status and h.header(lines, "Location") == ["/elsewhere"],
                (status, lines))

        status, lines, body = h.split_reply(h.curl(server.url("/send.rorar")))
        h.check("sendfile probes PNG bytes", h.header(lines, "Content-Type") == ["image/png"], lines)
        h.check("sendfile quotes the download name",
                h.header(lines, "Content-Disposition") == ['attachment; filename="a\\"b.pdf"'], lines)
        h.check("sendfile body is the file", body == PNG, body)

        status, lines, body = h.split_reply(h.curl(server.url("/abort.rorar")))
        h.check("sendfile stops the page", body == b"data", body)

        status, lines, body = h.split_reply(h.curl(server.url("/inject.rorar")))
        h.check("a header value with a line break is refused", h.header(lines, "B") == []
                and b"line break" in body, (lines, body))
    finally:
        server.stop()


def main():
    return h.run_groups([page_cases], own_folders=False)


if __name__ == "__main__":
    sys.exit(main())
