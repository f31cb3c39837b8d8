import socket

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(128)
client = socket.create_connection(server.getsockname())
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
conn, _ = server.accept()
chunk = b"x" * 65536
total = 0
for _ in range(4096):
    client.sendall(chunk)
    got = 0
    while got < 65536:
        got += len(conn.recv(65536 - got))
    total += got
print(total)
