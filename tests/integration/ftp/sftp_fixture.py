#!/usr/bin/python3
"""SFTP peers for the transfer tests, on free loopback ports, all state in a temporary folder.

An sshd started from /usr/sbin/sshd with its own config, host key and authorized key (never the
system service), an ssh-agent holding that key, and a paramiko SFTP server that accepts the
password login "pw" / "secret" (sshd checks passwords only of system accounts). Both servers use
one host key; home/.ssh/known_hosts lists both ports (from ssh-keyscan), and unknown_port is a
third server with a host key that nobody lists.

Prints sshd_port=, pw_port=, unknown_port=, home=, agent=, user=, root= lines, then "ready", and
serves until its standard input closes; then stops sshd and the agent by their process ids.
"""
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import paramiko

work = tempfile.mkdtemp(prefix="tanvo-sftp-fixture-")
root = os.path.join(work, "root")
home = os.path.join(work, "home")
os.makedirs(root)
os.makedirs(os.path.join(home, ".ssh"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def keygen(name):
    path = os.path.join(work, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
    return path


def wait_port(port, proc=None, bound=20.0):
    deadline = time.time() + bound
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("peer exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never answered")


# ==== paramiko's SFTP server over a folder ====

class Server(paramiko.ServerInterface):
    def check_auth_password(self, username, password):
        if username == "pw" and password == "secret":
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "password"

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class Handle(paramiko.SFTPHandle):
    def stat(self):
        try:
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.readfile.fileno()))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)


class Folder(paramiko.SFTPServerInterface):
    """Absolute paths as they are: the tests name files under the root folder."""

    def list_folder(self, path):
        try:
            out = []
            for name in os.listdir(path):
                attr = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(path, name)))
                attr.filename = name
                out.append(attr)
            return out
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def stat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(path))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    lstat = stat

    def open(self, path, flags, attr):
        try:
            fd = os.open(path, flags, 0o644)
            mode = "wb" if flags & (os.O_WRONLY | os.O_RDWR) else "rb"
            f = os.fdopen(fd, mode)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        h = Handle(flags)
        h.filename = path
        h.readfile = f
        h.writefile = f
        return h

    def remove(self, path):
        try:
            os.remove(path)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK

    def mkdir(self, path, attr):
        try:
            os.mkdir(path)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK


def paramiko_server(host_key_path):
    key = paramiko.Ed25519Key(filename=host_key_path)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve_one(conn):
        t = paramiko.Transport(conn)
        t.add_server_key(key)
        t.set_subsystem_handler("sftp", paramiko.SFTPServer, Folder)
        try:
            t.start_server(server=Server())
            while t.is_active():
                time.sleep(0.05)
        except Exception:
            pass

    def serve():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def main():
    # A TERM still stops sshd and the agent (through the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    host_key = keygen("host_key")
    other_key = keygen("other_host_key")
    user_key = keygen("user_key")
    shutil.copy(user_key + ".pub", os.path.join(work, "authorized_keys"))
    os.chmod(os.path.join(work, "authorized_keys"), 0o600)
    user = pwd.getpwuid(os.getuid()).pw_name

    port = free_port()
    config = os.path.join(work, "sshd_config")
    with open(config, "w") as f:
        f.write(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile {work}/sshd.pid
AuthorizedKeysFile {work}/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
LogLevel ERROR
""")
    # sshd insists on its privilege-separation folder.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "sshd.log"), "w"))
    agent_socket = os.path.join(work, "agent.sock")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(agent_socket):
                break
            time.sleep(0.05)
        env = dict(os.environ, SSH_AUTH_SOCK=agent_socket)
        subprocess.run(["ssh-add", "-q", user_key], env=env, check=True, stderr=subprocess.DEVNULL)
        wait_port(port, sshd)
        pw_port = paramiko_server(host_key)
        unknown_port = paramiko_server(other_key)
        with open(os.path.join(home, ".ssh", "known_hosts"), "w") as out:
            for p in (port, pw_port):
                scan = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(p), "127.0.0.1"],
                                      capture_output=True, text=True, check=True)
                out.write(scan.stdout)
        print(f"sshd_port={port}")
        print(f"pw_port={pw_port}")
        print(f"unknown_port={unknown_port}")
        print(f"home={home}")
        print(f"agent={agent_socket}")
        print(f"user={user}")
        print(f"root={root}")
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        for proc in (sshd, agent):
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
