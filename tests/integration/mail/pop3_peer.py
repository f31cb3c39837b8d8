#!/usr/bin/python3
"""A POP3 server on loopback for what dovecot never does: it greets with a fixed APOP
timestamp, may refuse APOP or one DELE, answers STAT with the bare status indicator, and
serves a message with 8-bit bytes. Every command line it reads is appended to LOG.

    pop3_peer.py PORT LOG [apop-refuse] [dele-refuse=N] [bare-stat]
"""
import socketserver
import sys

port, log = int(sys.argv[1]), sys.argv[2]
options = sys.argv[3:]
GREETING = b"+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n"
DIGEST = "c4c9334bac560ecc979e58001b3e22fb"  # mrose, tanstaaf
MESSAGES = [b"Subject: one\r\n\r\nfirst\r\n", b"Subject: caf\xe9\r\n\r\n8-bit \xe9t\xe9\r\n..stuffed\r\n"]
refused_dele = next((o.split("=")[1] for o in options if o.startswith("dele-refuse=")), None)


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(GREETING)
        while True:
            line = self.rfile.readline()
            if not line:
                return
            text = line.rstrip(b"\r\n").decode("utf-8", "replace")
            with open(log, "a") as f:
                f.write(text + "\n")
            word, _, rest = text.partition(" ")
            word = word.upper()
            if word == "APOP":
                good = rest == "mrose " + DIGEST and "apop-refuse" not in options
                self.wfile.write(b"+OK maildrop locked\r\n" if good else b"-ERR permission denied\r\n")
            elif word in ("USER", "PASS", "NOOP"):
                self.wfile.write(b"+OK\r\n")
            elif word == "STAT":
                self.wfile.write(b"+OK\r\n" if "bare-stat" in options else b"+OK 2 64\r\n")
            elif word == "UIDL":
                self.wfile.write(f"+OK {rest} uid-{rest}\r\n".encode())
            elif word in ("RETR", "TOP"):
                number = int(rest.split()[0])
                self.wfile.write(b"+OK\r\n" + MESSAGES[number - 1] + b".\r\n")
            elif word == "DELE":
                self.wfile.write(b"-ERR no such message\r\n" if rest == refused_dele else b"+OK deleted\r\n")
            elif word == "QUIT":
                self.wfile.write(b"+OK bye\r\n")
                return
            else:
                self.wfile.write(b"-ERR unknown\r\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", port), Handler) as server:
    print("ready", flush=True)
    server.serve_forever()
