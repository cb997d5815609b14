"""What one client may cost the server: the text of a refused request, the
listen backlog, the call record, the arguments of a call.

Each case is small; the bounds asserted are generous (a noisy machine must
not fail them) but far below what the unbounded behaviour reaches."""

import os
import pickle
import socket
import struct
import subprocess
import sys
import time

import pytest

import velqo.server as vs
from support import (FakeConnection, bare_handler, frame, running_server,
                     service)
from velqo import ring
from velqo.client import Client
from velqo.protocol import REQUEST, RESPONSE

# Longest rendering of a refused request in its error text, as documented.
RENDERED = 1024
# What a whole error text (log line or reply) of a refused request may take.
TEXT_BOUND = 4 * 1024


def invalid_text(message):
    with pytest.raises(Exception) as info:
        service()._parse(message)
    assert type(info.value) is Exception
    [text] = info.value.args
    return text


def _recursive_list():
    x = ["r"]
    x.append(x)
    return x


def _recursive_dict():
    d = {}
    d["self"] = (1, d)
    return d


# --- the invalid-protocol text

@pytest.mark.parametrize("message", [
    ["x", 1, "f", []],
    (1,),
    (),
    [(), (1,), ("a",), {}, set(), frozenset(), {1}, frozenset({2})],
    ["quote's", 'dq"', b"b'y\x00", bytearray(b"ba"), 1.5, -7, None, True, 2j],
    [_recursive_list(), _recursive_dict()],
    ("x" * (RENDERED - 5),),           # ("xx...x",) is exactly the limit
])
def test_short_refused_request_renders_exactly(message):
    assert invalid_text(message) == f"Request[{message}]: Invalid Protocol"


BLOB = b"x" * 100_000


@pytest.mark.parametrize("message", [
    ("x" * (RENDERED - 4),),           # one character over the limit
    (REQUEST, 1, "calc.add", (), {}, [BLOB] * 1000),
    [["s" * 100_000] * 50] * 50,
    list(range(100_000)),
    [{frozenset({(BLOB, i)}) for i in range(200)}] * 3,
    [{i: BLOB for i in range(300)}, "tail"],
    [bytearray(BLOB)] * 7,
])
def test_long_refused_request_is_cut(message):
    text = invalid_text(message)
    rendered = str(message)
    assert len(text) <= TEXT_BOUND
    assert text.endswith("...]: Invalid Protocol")
    # what is shown is the beginning of the full rendering
    shown = text[len("Request["):-len("...]: Invalid Protocol")]
    assert len(shown) == RENDERED and rendered.startswith(shown)


def test_refused_request_with_shared_bytes_answers_small_over_loopback():
    # a frame of about 100 KB whose bytes the memo references 300 times
    message = (REQUEST, 5, "calc.add", (), {}, [BLOB] * 300)
    data = frame(pickle.dumps(message, 5))
    with running_server() as server:
        with socket.create_connection(server.server_address, timeout=10) as sock, \
                Client("calc", port=server.server_address[1], timeout=10) as bystander:
            sock.sendall(data)
            sock.settimeout(10)
            reply = b""
            while len(reply) < 8 or len(reply) < 8 + int.from_bytes(reply[:8], "big"):
                chunk = sock.recv(65536)
                assert chunk, "closed without a reply"
                reply += chunk
            assert bystander.add(2, 2) == 4
        assert len(reply) < 4 * TEXT_BOUND
        assert pickle.loads(reply[8:])[:2] == (RESPONSE, 5)
        [report] = server.log.lines("error")
        assert len(str(report)) < 2 * TEXT_BOUND
        assert str(report).startswith("Exception in calc.add(): Request[(0, 5, 'calc.add'")


# --- the listen backlog

def test_backlog_takes_a_burst_before_anything_is_accepted():
    server = vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=type("O", (), {})(),
                       alias="o")
    socks = []
    try:
        assert server.request_queue_size == socket.SOMAXCONN
        assert "request_queue_size" not in vars(vs.Server)
        # nothing accepts yet: every connection waits in the backlog, none
        # is dropped (a backlog of 5 leaves the rest hanging in connect)
        for _ in range(64):
            socks.append(socket.create_connection(server.server_address, timeout=3))
    finally:
        for s in socks:
            s.close()
        server.server_close()


# --- the call record

NAME_LIMIT = 256
RECORD_LIMIT = 1000


@pytest.mark.parametrize("fname, error, recorded", [
    ("calc." + "x" * (NAME_LIMIT - 5), AttributeError, True),   # at the limit
    ("calc." + "x" * (NAME_LIMIT - 4), ValueError, False),
    ("calc.add" + "." * 10**6, ValueError, False),
    (b"calc.add" * 1000, TypeError, False),
    (("calc.add",), TypeError, False),
    (12, TypeError, False),
])
def test_function_name_limits(fname, error, recorded):
    server = service()
    connection = FakeConnection([(REQUEST, 3, fname, (1,), {}),
                                 (REQUEST, 4, "calc.add", (1, 2), {})])
    handler = bare_handler(server, connection)
    handler.handle()
    [(level, report, handled)] = server.log.calls
    assert type(handled) is error
    assert len(str(report)) < TEXT_BOUND
    assert connection.sent == [(RESPONSE, 3, server.log.returned[0]), (RESPONSE, 4, 3)]
    expected = {"calc.add": {"count": 1}}
    if recorded:
        expected[fname] = {"count": 0}
    assert handler.record == expected


def test_record_holds_a_bounded_number_of_names_and_calls_go_on():
    # "calc.ping.<n>" all resolve to ping: distinct names, all served
    names = [f"calc.ping.{n}" for n in range(RECORD_LIMIT + 50)]
    messages = [(REQUEST, n, name, (n,), {}) for n, name in enumerate(names)]
    messages += [(REQUEST, "again", names[0], ("first",), {}),
                 (REQUEST, "late", names[-1], ("last",), {})]
    server = service()
    connection = FakeConnection(messages)
    handler = bare_handler(server, connection)
    handler.handle()
    assert server.log.calls == []
    assert connection.sent == [(RESPONSE, m[1], m[3][0]) for m in messages]
    assert len(handler.record) == RECORD_LIMIT
    assert list(handler.record) == names[:RECORD_LIMIT]
    assert handler.record[names[0]] == {"count": 2}


def test_stats_answers_after_huge_names():
    with running_server() as server:
        port = server.server_address[1]
        with Client("calc", port=port, timeout=20) as hostile, \
                Client("calc", port=port, timeout=20) as other:
            for _ in range(5):
                with pytest.raises(Exception, match="longer than the limit"):
                    hostile.call("n" * (4 << 20))
            for n in range(RECORD_LIMIT + 10):
                with pytest.raises(Exception):
                    hostile.call(f"n{n}")
            stats = other.stats()
            assert len(stats) == 2
            assert sum(len(record) for record in stats.values()) == RECORD_LIMIT + 1
            assert len(pickle.dumps(stats)) < 100_000


# --- the descriptor limit

FD_LIMITED_SERVER = r"""
import resource, sys, threading
import velqo.server as vs
from velqo import ring
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), hard))
ring.MAX_CONNECTIONS = None         # no cap: accept runs out of descriptors

lock = threading.Lock()

class Log:
    def _line(level):
        def line(self, text):
            with lock:                  # whole lines, from every thread
                sys.stdout.write(f"{level} {text}\n")
                sys.stdout.flush()
        return line
    info, warning, critical, error = map(_line, ["INFO", "WARNING", "CRITICAL", "ERROR"])

class Echo:
    def echo(self, x):
        return x

server = vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=Echo(), alias="e")
server.log = Log()
print("PORT", server.server_address[1], flush=True)
server.serve_forever(poll_interval=0.05)
"""


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.slow
def test_descriptor_limit_pauses_logs_once_and_recovers(tmp_path):
    script = tmp_path / "server.py"
    script.write_text(FD_LIMITED_SERVER)
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        child = subprocess.Popen([sys.executable, str(script), "48"], stdout=sink,
                                 stderr=subprocess.STDOUT)
    socks = []
    try:
        deadline = time.monotonic() + 20
        while not out.read_text().startswith("PORT"):
            assert child.poll() is None and time.monotonic() < deadline, out.read_text()
            time.sleep(0.05)
        port = int(out.read_text().split()[1])
        # more connections than the server has descriptors: the rest wait
        # in the backlog while accept fails
        for _ in range(80):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        while "WARNING" not in out.read_text():
            assert time.monotonic() < deadline, out.read_text()
            time.sleep(0.05)
        began, cpu = time.monotonic(), _cpu_seconds(child.pid)
        time.sleep(1.5)
        busy = (_cpu_seconds(child.pid) - cpu) / (time.monotonic() - began)
        assert busy < 0.5              # a spinning loop takes a whole CPU
        for s in socks:
            s.close()
        socks = []
        with Client("e", port=port, timeout=10) as client:
            assert client.echo("back") == "back"
        lines = out.read_text().splitlines()
        warnings = [l for l in lines if l.startswith("WARNING")]
        assert len(warnings) == 1 and "Too many open files" in warnings[0], lines
        assert "INFO Accepting connections again" in lines
        assert not [l for l in lines if l.startswith("ERROR") or "Traceback" in l]
    finally:
        for s in socks:
            s.close()
        child.kill()
        child.wait(10)


# --- idle connections and the buffer budget of the connections

def _closed_within(sock, seconds):
    """Whether the server closes `sock` within `seconds` (reading what
    comes, which must be nothing but the end)."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


@pytest.mark.slow
def test_idle_connection_is_closed_and_a_busy_one_is_not(monkeypatch):
    monkeypatch.setattr(ring, "IDLE_TIMEOUT", 0.5)
    with running_server() as server:
        with socket.create_connection(server.server_address, timeout=10) as idle, \
                Client("calc", port=server.server_address[1], timeout=10) as busy:
            began = time.monotonic()
            for _ in range(8):                  # 1.6 s of calls, 0.2 s apart
                time.sleep(0.2)
                assert busy.add(1, 1) == 2
            # idle has been closed by now; busy's next call follows at
            # once, well inside its own idle time even on a loaded machine
            assert _closed_within(idle, 10)
            assert busy.add(2, 2) == 4
            assert time.monotonic() - began < 10
        critical = server.log.lines("critical")
        assert [line for line in critical if "idle" in line] == [
            "ConnectionAbortedError no message within 0.5 s: connection idle"]


@pytest.mark.slow
def test_idle_timeout_none_keeps_a_quiet_connection(monkeypatch):
    monkeypatch.setattr(ring, "IDLE_TIMEOUT", None)
    monkeypatch.setattr(ring, "FRAME_TIMEOUT", 0.3)
    with running_server() as server:
        with socket.create_connection(server.server_address, timeout=10) as quiet:
            assert not _closed_within(quiet, 1.0)
            # the frame deadline starts with a header, not before
            quiet.sendall(struct.pack(">Q", 100) + b"x")
            assert _closed_within(quiet, 10)


MIB = 2**20


def test_buffer_budget_refuses_a_frame_before_buffering_it(monkeypatch, peak_memory):
    monkeypatch.setattr(ring, "BUFFER_BUDGET", 3 * MIB)
    with running_server() as server:
        address = server.server_address
        stalled = []
        try:
            # two frames of 1 MiB, each cut off half-way: 2 MiB of the budget
            for _ in range(2):
                s = socket.create_connection(address, timeout=10)
                s.sendall(struct.pack(">Q", MIB) + b"\0" * (MIB // 2))
                stalled.append(s)
            with Client("calc", port=address[1], timeout=10) as bystander:
                assert bystander.ping(1) == 1
                with socket.create_connection(address, timeout=10) as refused:
                    refused.sendall(struct.pack(">Q", 2 * MIB))
                    assert _closed_within(refused, 10)
                # small frames do not count; one that fits still goes through
                # (client and server share this process, and its budget: a
                # message counts while the client sends it and while the
                # server receives and serves it)
                assert bystander.ping(b"y" * (MIB // 4)) == b"y" * (MIB // 4)
                for s in stalled:
                    s.close()
                stalled = []
                # once their handlers have seen the close, the shares of the
                # cut-off frames are back
                assert server.log.wait_for(lambda log: sum(
                    "in the middle of a frame" in line
                    for line in log.lines("critical")) == 2)
                assert bystander.ping(b"z" * MIB) == b"z" * MIB
        finally:
            for s in stalled:
                s.close()
        refusals = [line for line in server.log.lines("critical") if "budget" in line]
        assert len(refusals) == 1, server.log.lines("critical")
        assert refusals == [
            f"ProtocolError frame of {2 * MIB} bytes refused: frames being received "
            f"would pass the budget of {3 * MIB} bytes"]
