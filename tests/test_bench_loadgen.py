"""The benchmark's parts count what they claim to.

The C load generator's figures are only worth something if every call it
reports was a real request answered by the server, and every reply it
checks was compared; the Python echo server, the baseline, must answer
every frame however the bytes arrive; the process table must put CPU time
on the process that used it; and the README must quote the figures of the
table file that the benchmark wrote.
"""

import json
import os
import pathlib
import pickle
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import threading

import pytest

from support import free_port, frame, running_server

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
SOURCE = BENCH / "c" / "loadgen.c"
CC = shutil.which("cc") or shutil.which("gcc")

needs_cc = pytest.mark.skipif(CC is None or not SOURCE.exists(),
                              reason="needs a C compiler and bench/c/loadgen.c")


class Counting:
    """Counts the calls it serves."""

    def __init__(self):
        self.calls = 0
        self._lock = threading.Lock()

    def add(self, a, b):
        with self._lock:
            self.calls += 1
        return a + b


@pytest.fixture(scope="module")
def loadgen(tmp_path_factory):
    out = tmp_path_factory.mktemp("loadgen") / "loadgen"
    subprocess.run([CC, "-O2", "-pthread", "-o", str(out), str(SOURCE)], check=True,
                   capture_output=True)
    return out


def add_request(a, b):
    return frame(pickle.dumps((0, 1, "calc.add", (a, b), {}), protocol=5))


def reply_frame(port, request):
    """The server's reply to one request, as it came on the wire."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        data = b""
        while len(data) < 8 or len(data) < 8 + struct.unpack(">Q", data[:8])[0]:
            chunk = sock.recv(65536)
            assert chunk, "server closed the connection"
            data += chunk
        return data


def run(loadgen, port, request_file, *options):
    done = subprocess.run([str(loadgen), "-p", str(port), "-f", str(request_file), "-t", "20",
                           *map(str, options)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@needs_cc
@pytest.mark.slow
@pytest.mark.parametrize("connections, depth, reconnect", [
    (1, 1, False),
    (4, 8, False),      # pipelined on several connections
    (3, 1, True),       # a new connection per call
])
def test_every_counted_call_was_served_and_checked(loadgen, tmp_path, connections, depth,
                                                   reconnect):
    obj = Counting()
    calls = 301             # not a multiple of the connections: the rest is shared out
    with running_server(obj, alias="calc") as server:
        port = server.server_address[1]
        request = add_request(1, 2)
        (tmp_path / "request").write_bytes(request)
        (tmp_path / "right").write_bytes(reply_frame(port, request))
        (tmp_path / "wrong").write_bytes(reply_frame(port, add_request(1, 3)))
        obj.calls = 0

        options = ["-n", calls, "-c", connections, "-d", depth] + (["-r"] if reconnect else [])
        right = run(loadgen, port, tmp_path / "request", "-e", tmp_path / "right", *options)
        # A persistent connection makes one first call before the clock starts.
        untimed = 0 if reconnect else connections
        assert (right["calls"], right["errors"], right["bad"]) == (calls, 0, 0)
        assert obj.calls == calls + untimed
        assert right["sent_bytes"] == (calls + untimed) * len(request)

        wrong = run(loadgen, port, tmp_path / "request", "-e", tmp_path / "wrong", *options)
        assert (wrong["calls"], wrong["errors"]) == (calls, 0)
        assert wrong["bad"] == calls + untimed
        assert 0 < right["p50_us"] <= right["p99_us"]


@needs_cc
@pytest.mark.slow
def test_refuses_addresses_off_loopback_and_bad_frames(loadgen, tmp_path):
    request = tmp_path / "request"
    request.write_bytes(add_request(1, 2))
    truncated = tmp_path / "truncated"
    truncated.write_bytes(request.read_bytes()[:-1])
    # Refused before any socket is made.
    for options, message in [
        (["-H", "192.0.2.1", "-p", 9, "-f", request], "not a loopback address"),
        (["-p", 9, "-f", truncated], "does not hold one request frame"),
    ]:
        done = subprocess.run([str(loadgen), *map(str, options)], capture_output=True,
                              text=True, timeout=10)
        assert done.returncode == 2 and message in done.stderr


# -- the Python echo server: the baseline of most rows

@pytest.fixture
def echo_server():
    """bench/servers.py's echo-py on a free port; ended whatever happens."""
    port = free_port()
    proc = subprocess.Popen([sys.executable, str(BENCH / "servers.py"), "echo-py", str(port),
                             str(os.getpid())], cwd=BENCH)
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, "the echo server exited"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "the echo server did not listen"
                time.sleep(0.05)
        yield port
    finally:
        proc.kill()
        proc.wait(timeout=10)


def read_frames(sock, count):
    data = b""
    messages = []
    while len(messages) < count:
        chunk = sock.recv(1 << 20)
        assert chunk, "the echo server closed the connection"
        data += chunk
        while len(data) >= 8 and len(data) >= 8 + struct.unpack(">Q", data[:8])[0]:
            length = struct.unpack(">Q", data[:8])[0]
            messages.append(pickle.loads(data[8:8 + length]))
            data = data[8 + length:]
    assert data == b""
    return messages


ECHO_PAYLOADS = [
    ("small", [b"a", b"bb", b"ccc"]),
    # longer than the first buffer: the buffer grows, with a frame behind it
    ("beyond the buffer", [os.urandom(600 * 1024), b"after", os.urandom(3 << 20)]),
    # the first frame ends 4 bytes before the first buffer's end: the next
    # header is split over a full buffer
    ("a frame ending by the buffer's end", [None, b"z" * 100]),
]
FIRST_BUFFER = 256 * 1024


def filling(size):
    """A payload whose echo request frame is ``size`` bytes long."""
    n = size
    while len(frame(pickle.dumps((0, 0, "bench.echo", (b"y" * n,), {}), protocol=5))) > size:
        n -= 1
    return b"y" * n


# bytes sent per write (None: all at once); a byte at a time only for the
# small frames
ECHO_CASES = [(name, payloads, chunk) for name, payloads in ECHO_PAYLOADS
              for chunk in ([1] if name == "small" else []) + [7, 65536, None]]


@pytest.mark.parametrize("name, payloads, chunk", ECHO_CASES,
                         ids=[f"{name}-{chunk or 'whole'}" for name, _, chunk in ECHO_CASES])
def test_echo_server_answers_every_frame_however_it_arrives(echo_server, name, payloads,
                                                            chunk):
    payloads = [filling(FIRST_BUFFER - 4) if p is None else p for p in payloads]
    messages = [(0, i, "bench.echo", (p,), {}) for i, p in enumerate(payloads)]
    wire = b"".join(frame(pickle.dumps(m, protocol=5)) for m in messages)
    with socket.create_connection(("127.0.0.1", echo_server), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        step = chunk or len(wire)
        sender = threading.Thread(target=lambda: [
            sock.sendall(wire[i:i + step]) for i in range(0, len(wire), step)])
        sender.start()
        try:
            assert read_frames(sock, len(messages)) == messages
        finally:
            sender.join(30)


# -- the process table: whose CPU a figure counts

def test_process_table_puts_cpu_on_the_process_that_used_it():
    sys.path.insert(0, str(BENCH))
    try:
        import procs
    finally:
        sys.path.remove(str(BENCH))
    burn = "import time\nt = time.process_time()\nwhile time.process_time() - t < 0.5: pass"
    before = procs.snapshot(), procs.busy_seconds()
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()\n" + burn],
                             stdin=subprocess.PIPE)
    try:
        spent = time.process_time()
        while time.process_time() - spent < 0.5:       # this process burns too
            pass
        child.stdin.close()
        deadline = time.monotonic() + 30
        while True:             # the child has burned and waits to be reaped
            with open(f"/proc/{child.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            assert time.monotonic() < deadline
            time.sleep(0.01)
        middle = procs.snapshot(), procs.busy_seconds()
        # in this process's tree, the child's time is its own
        assert procs.cpu_seconds(before[0], middle[0], [child.pid]) >= 0.45
        # seen from the child's tree, this process is one of the others
        assert procs.others(before, middle, root=child.pid) >= 0.45
    finally:
        child.kill()
        child.wait()
    after = procs.snapshot(), procs.busy_seconds()
    # reaped, the child's time is this process's: it is no other's
    mine = (procs.used(after[0], [os.getpid()]) - procs.used(before[0], [os.getpid()]))
    assert mine / procs.CLOCK_TICKS >= 0.9


# -- the README quotes the table file

def test_readme_quotes_the_headline_of_the_results_file():
    block = re.compile(r"<!-- headline: .*?<!-- end of headline -->", re.S)
    results = block.search((BENCH / "results.md").read_text(encoding="utf-8"))
    readme = block.search((ROOT / "README.md").read_text(encoding="utf-8"))
    assert results and readme, "a headline block is missing"
    assert readme.group(0) == results.group(0)
    assert re.search(r"\d\.\d\dx", results.group(0)), "the headline quotes no figure"
