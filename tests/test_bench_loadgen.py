"""The benchmark's C load generator counts what a live server served.

Its figures are only worth something if every call it reports was a real
request answered by the server, and every reply it checks was compared.
"""

import json
import pathlib
import pickle
import shutil
import socket
import struct
import subprocess
import threading

import pytest

from support import frame, running_server

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "bench" / "c" / "loadgen.c"
CC = shutil.which("cc") or shutil.which("gcc")

pytestmark = [pytest.mark.skipif(CC is None or not SOURCE.exists(),
                                 reason="needs a C compiler and bench/c/loadgen.c"),
              pytest.mark.slow]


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
