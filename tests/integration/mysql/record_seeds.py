#!/usr/bin/python3
"""Records what a MariaDB sends, as seeds for the mysql_packet fuzz target.

Usage: record_seeds.py PORT OUT_DIR, against peer.sh's MariaDB (user tanvo_native). Each seed is
the target's mode byte followed by the server's bytes of one exchange.
"""
import hashlib
import os
import socket
import struct
import sys


def read_packet(sock):
    head = b""
    while len(head) < 4:
        head += sock.recv(4 - len(head))
    length = head[0] | head[1] << 8 | head[2] << 16
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    return head + body, body


def send(sock, seq, payload):
    sock.sendall(struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload)


def read_reply(sock, binary_rows=False):
    """A whole reply: an OK or ERR, or a result set up to its final end marker."""
    raw, body = read_packet(sock)
    if body[0] in (0x00, 0xFF):
        return raw
    markers = 0
    while markers < 2:
        packet, body = read_packet(sock)
        raw += packet
        if body[0] == 0xFF:
            return raw
        if body[0] == 0xFE and len(body) < 9:
            markers += 1
            if markers == 2 and struct.unpack("<H", body[3:5])[0] & 8:
                raw += read_reply(sock)
    return raw


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    os.makedirs(out, exist_ok=True)
    sock = socket.create_connection(("127.0.0.1", port))
    greeting_raw, greeting = read_packet(sock)
    scramble = greeting[greeting.index(b"\x00", 1) + 5:][:8]
    rest = greeting[greeting.index(b"\x00", 1) + 1 + 4 + 8 + 1 + 2 + 1 + 2 + 2 + 1 + 10:]
    scramble += rest[:12]
    stage1 = hashlib.sha1(b"native-pw").digest()
    answer = bytes(a ^ b for a, b in zip(hashlib.sha1(scramble + hashlib.sha1(stage1).digest()).digest(), stage1))
    response = struct.pack("<II", 0xAA20D, 0) + bytes([45]) + b"\x00" * 23 + b"tanvo_native\x00" + bytes([20]) + answer
    response += b"tanvo_test\x00mysql_native_password\x00"
    send(sock, 1, response)
    ok_raw, ok = read_packet(sock)
    assert ok[0] == 0, ok
    with open(os.path.join(out, "login"), "wb") as f:
        f.write(b"\x00" + greeting_raw + ok_raw)

    select = (b"SELECT 1 AS i, -2.5 AS d, 'text' AS s, UNHEX('FF00') AS b, NULL AS n, "
              b"CAST('2024-03-09 07:05:00.5' AS DATETIME(3)) AS dt, CAST('-26:00:00' AS TIME) AS t, "
              b"CAST(0.1 AS FLOAT) AS f")
    send(sock, 0, b"\x03" + select)
    with open(os.path.join(out, "text-rows"), "wb") as f:
        f.write(b"\x01" + read_reply(sock))
    send(sock, 0, b"\x03SELECT * FROM no_such_table")
    with open(os.path.join(out, "text-error"), "wb") as f:
        f.write(b"\x01" + read_reply(sock))

    send(sock, 0, b"\x16" + select)
    prepare_raw, prepare = read_packet(sock)
    statement, columns, params = struct.unpack("<IHH", prepare[1:9])
    for _ in range(columns + 1 if columns else 0):
        packet, _ = read_packet(sock)
        prepare_raw += packet
    send(sock, 0, b"\x17" + struct.pack("<IBI", statement, 0, 1))
    execute = read_reply(sock)
    for mode in (b"\x02", b"\x06"):
        with open(os.path.join(out, "binary-rows" + ("-as-text" if mode == b"\x06" else "")), "wb") as f:
            f.write(mode + execute)
    with open(os.path.join(out, "prepare-and-execute"), "wb") as f:
        f.write(b"\x03" + prepare_raw + execute)
    send(sock, 0, b"\x19" + struct.pack("<I", statement))
    send(sock, 0, b"\x01")
    sock.close()


if __name__ == "__main__":
    main()
