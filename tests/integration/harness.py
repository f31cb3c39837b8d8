"""What the integration tests share: one tally of checks for the run, free loopback ports,
bounded waits, a script runner, and stopping a peer by its process id.

A test adds this folder to sys.path and imports it; every test runs in its own process, so the
module's tally counts that test's checks only.
"""
import os
import select
import socket
import subprocess
import tempfile
import time

passed = 0
failures = []


def check(name, condition, detail=""):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(name)
        print(f"FAIL {name}\n{detail}", flush=True)


def check_equal(name, got, expected):
    global passed
    if got == expected:
        passed += 1
    else:
        failures.append(name)
        print(f"FAIL {name}\n--- expected\n{expected}\n--- got\n{got}", flush=True)


def fail_group(name, error):
    # A group that raised counts as one failure, so a broken peer does not hide the other groups.
    failures.append(name)
    print(f"FAIL {name}: {error!r}", flush=True)


def run_groups(groups, own_folders=True):
    """Runs each group of cases on a temporary folder (with own_folders, a folder of its own named
    after the group) that peers which give up root can still read; returns the exit status."""
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        for cases in groups:
            folder = work
            if own_folders:
                folder = os.path.join(work, cases.__name__)
                os.makedirs(folder)
            try:
                cases(folder)
            except Exception as error:
                fail_group(cases.__name__, error)
    return summary()


def summary():
    """Prints the tally and returns the exit status."""
    print(f"{passed} passed, {len(failures)} failed", flush=True)
    return 1 if failures else 0


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def wait_port(port, process=None, seconds=10):
    """True once something accepts on the loopback port; False after `seconds`, or as soon as
    `process` (the peer that should listen there) has exited."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def read_line(process, seconds=10):
    """The first line the process prints (its banner), or None when it exits or stays silent."""
    deadline = time.monotonic() + seconds
    line = b""
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(process.stdout.fileno(), 1)
            if not chunk:
                return None
            line += chunk
        elif process.poll() is not None:
            return None
    return line.decode() if line.endswith(b"\n") else None


def run_script(program, source, folder, env=None, timeout=60, text=False):
    """Runs the source as a script file written in the folder, with the folder as working directory."""
    path = os.path.join(folder, f"script-{time.monotonic_ns()}.rorar")
    with open(path, "w") as f:
        f.write(source)
    return subprocess.run([program, "run", path], capture_output=True, text=text, timeout=timeout,
                          env=dict(os.environ, **(env or {})), cwd=folder)


def finish(process, seconds=10):
    """Waits for a peer that was asked to end; kills it after `seconds`."""
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stop(process, seconds=10):
    """A polite stop first (killed outright, a master process can leave its workers running)."""
    if process.poll() is None:
        process.terminate()
        finish(process, seconds)
    process.wait()


def read_all(sock):
    """Everything the peer sends until it closes, resets or goes quiet past the socket's time-out."""
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        out += chunk
    return out


def curl(*args):
    """curl's whole reply, head included."""
    return subprocess.run(["curl", "-si", "--max-time", "15", *args], capture_output=True).stdout


def split_reply(reply):
    """An HTTP reply (or a responder's CGI reply) as its first line, its header lines and its body."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def header(lines, name):
    """The values of every header line of that name."""
    name = name.lower() + ":"
    return [line.split(":", 1)[1].strip() for line in lines if line.lower().startswith(name)]
