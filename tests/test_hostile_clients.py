"""Hostile input written straight onto the socket of a real server started
with ``velqo.server.serve(..., thread=True)``: pickles that name code to
run, absurd length headers, truncated frames, random bytes, deep nesting.

After each, the connection has ended with one critical log line that says
why, the handler thread is gone, no socket is left open, the request sent
before the hostile bytes was answered, and the server still answers both
a client connected all along and a new one."""

import logging
import os
import pickle
import random
import socket
import struct
import sys
import threading
import time

import pytest

import velqo.server as vs
from support import (HOSTILE, JOIN_SECONDS, Calc, Evil, client_of,
                     disconnect_line, frame, free_port, header, local_address,
                     nested, open_fds, wait_threads_gone)
from velqo import ring
from velqo.protocol import REQUEST, RESPONSE, RemoteError

pytestmark = pytest.mark.filterwarnings(
    "error::pytest.PytestUnhandledThreadExceptionWarning")

ALIAS = "calc"
# Every attack starts with this request, in the same write as the hostile
# bytes: its reply must come back before the connection ends.
GREETING = frame(pickle.dumps((REQUEST, 7, "calc.add", (1, 2), {}), 5))
GREETING_REPLY = (RESPONSE, 7, 3)


def read_to_end(sock):
    """Everything the server sends until it closes (a reset counts as the
    end); a server that keeps the connection open fails on the timeout."""
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class Served:
    """A server started by serve(thread=True), its log records, and a
    client that stays connected through every attack."""

    def __init__(self, server, caplog):
        self.server = server
        self.address = server.server_address
        self.caplog = caplog
        self.errors = []          # what reached socketserver's handle_error
        server.handle_error = lambda request, address: self.errors.append(
            sys.exc_info()[1])
        self.bystander = client_of(server, ALIAS)
        assert self.bystander.add(1, 1) == 2
        self.bystander_address = local_address(self.bystander)

    def lines(self, start=0):
        return [(r.levelname, r.getMessage())
                for r in self.caplog.records[start:]
                if r.name == f"velqo.{ALIAS}"]

    def wait_logged(self, start, texts):
        deadline = time.monotonic() + JOIN_SECONDS
        while not all(t in [m for _, m in self.lines(start)] for t in texts):
            assert time.monotonic() < deadline, self.lines(start)
            time.sleep(0.01)

    def attack(self, *attacks):
        """Send each (data, hang_up) on a connection of its own, all at
        once; after the server has closed them, check that nothing is left
        behind.  Returns the bytes received on each connection and the lines
        the server logged meanwhile."""
        start = len(self.caplog.records)
        fds = open_fds()
        threads = set(threading.enumerate())
        socks = [socket.create_connection(self.address, timeout=JOIN_SECONDS)
                 for _ in attacks]
        try:
            addresses = [s.getsockname() for s in socks]
            for sock, (data, hang_up) in zip(socks, attacks):
                sock.sendall(data)
                if hang_up:
                    sock.shutdown(socket.SHUT_WR)
            received = [read_to_end(s) for s in socks]
        finally:
            for s in socks:
                s.close()
        self.wait_logged(start, [disconnect_line(a) for a in addresses])
        assert wait_threads_gone(threads) == []
        assert open_fds() == fds
        assert not set(addresses) & set(self.server.statistics)
        assert self.errors == []
        lines = self.lines(start)
        for address in addresses:
            assert lines.count(("INFO", f"Client {address} connected")) == 1
            assert lines.count(("CRITICAL", disconnect_line(address))) == 1
        return received, lines

    def assert_still_serving(self):
        assert self.bystander.add(2, 3) == 5
        assert list(self.bystander.stats()) == [self.bystander_address]
        with client_of(self.server, ALIAS) as fresh:
            assert fresh.ping(["still", "here"]) == ["still", "here"]


@pytest.fixture
def served(monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=f"velqo.{ALIAS}")
    made = []

    class Recorded(vs.Server):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(vs, "Server", Recorded)
    before = set(threading.enumerate())
    assert vs.serve(Calc(), alias=ALIAS, port=free_port(), thread=True) is None
    [server] = made
    [loop] = set(threading.enumerate()) - before
    try:
        target = Served(server, caplog)
        try:
            yield target
        finally:
            target.bystander.close()
    finally:
        server.shutdown()
        loop.join(JOIN_SECONDS)
        server.server_close()
        assert wait_threads_gone(before) == []


def only_line(result):
    """The one critical line of a single attack, between its connect and
    disconnect lines."""
    [received], lines = result
    assert replies(received) == [GREETING_REPLY]
    assert len(lines) == 3, lines
    level, text = lines[1]
    assert level == "CRITICAL"
    return text


# --------------------------------------------------------------------------
# Pickles that ask for code to run

def touch_command(marker):
    return f"touch {marker}"


def exec_code(marker):
    return f"open({str(marker)!r}, 'w').close()"


# A request (with a message id) that names a refused global is answered
# and its connection goes on; a whole message that is one is not.
CODE_EXECUTION = {
    "os.system as an argument of a request, protocol 5": (
        lambda m: pickle.dumps((REQUEST, 1, "calc.add", (Evil(
            os.system, touch_command(m)), 1), {}), 5),
        f"{os.system.__module__}.system", True),
    "os.system as the whole message, protocol 0": (
        lambda m: pickle.dumps(Evil(os.system, touch_command(m)), 0),
        f"{os.system.__module__}.system", False),
    "hand-written GLOBAL os system and REDUCE": (
        lambda m: b"cos\nsystem\n(V" + touch_command(m).encode() + b"\ntR.",
        "os.system", False),
    "hand-written INST os system": (
        lambda m: b"(V" + touch_command(m).encode() + b"\nios\nsystem\n.",
        "os.system", False),
    "builtins.exec deep in the keyword arguments": (
        lambda m: pickle.dumps((REQUEST, 1, "calc.echo_kwds", (), {
            "x": [{"y": (Evil(exec, exec_code(m)),)}]}), 5),
        "builtins.exec", True),
}


@pytest.mark.parametrize("make, name, answered", CODE_EXECUTION.values(),
                         ids=CODE_EXECUTION.keys())
def test_pickle_naming_code_to_run_is_refused_and_does_not_run(
        served, tmp_path, make, name, answered):
    marker = tmp_path / "ran"
    refused = f"refused global '{name}'"
    if not answered:
        result = served.attack((GREETING + frame(make(marker)), False))
        assert only_line(result).startswith(f"RefusedGlobal {refused}")
    else:
        # The client hangs up after its requests, or the server would wait
        # for its next one.
        [received], lines = served.attack((GREETING + frame(make(marker)),
                                           True))
        greeting, (kind, msgid, error) = replies(received)
        assert greeting == GREETING_REPLY and (kind, msgid) == (RESPONSE, 1)
        assert isinstance(error, RemoteError)
        assert refused in error.message and "velqo.ring.allow" in error.message
        assert [level for level, _ in lines] == ["INFO", "WARNING", "CRITICAL"]
        assert refused in lines[1][1]
    assert not marker.exists()
    served.assert_still_serving()
    assert not marker.exists()


# --------------------------------------------------------------------------
# Headers, truncation, random bytes, nesting

MAX = ring.MAX_FRAME
LIMIT = f"bytes exceeds the limit of {MAX} bytes"
CUT = "ConnectionResetError connection closed in the middle of a frame"
DEEP = f"ProtocolError message nests deeper than {ring.MAX_DEPTH} levels"


def nested_request(depth):
    """A request whose message nests ``depth`` levels in all."""
    # the message tuple and the args tuple hold the argument
    return ring.dumps((REQUEST, 1, "calc.add", (nested(depth - 2),), {}))


def colliding_request(n):
    """A request whose argument is a dict of n distinct int keys with one
    hash value (int hashes are taken modulo 2**61 - 1)."""
    keys = b"".join(b"\x8a\x0a" + (1 + k * (2**61 - 1)).to_bytes(10, "little")
                    + b"N" for k in range(1, n + 1))
    return (b"\x80\x05(K" + bytes([REQUEST]) + b"K\x01\x8c\x08calc.add}("
            + keys + b"u\x85}t.")


def noise(seed, n=4096):
    return random.Random(seed).randbytes(n)


# name: (bytes after the greeting, whether the client hangs up, the line)
HOSTILE_BYTES = {
    "largest header": (header(2**64 - 1), False,
                       f"ProtocolError frame of {2**64 - 1} {LIMIT}"),
    "header one byte over the limit": (header(MAX + 1), False,
                                       f"ProtocolError frame of {MAX + 1} {LIMIT}"),
    "header at the limit, then a hang-up": (header(MAX) + b"\x80\x05",
                                            True, CUT),
    "header cut short": (b"\x00\x00\x00", True, CUT),
    "payload cut short": (header(100) + b"\x80\x05K", True, CUT),
    "pickle cut short in a whole frame": (frame(GREETING[8:-3]), False,
                                          "ProtocolError truncated data"),
    "empty frame": (frame(b""), False, "ProtocolError truncated data"),
    "random bytes": (noise(0), False, "ProtocolError frame of "),
    "random payload": (frame(noise(1)), False, "ProtocolError "),
    "random payload after a protocol 5 header": (
        frame(b"\x80\x05" + noise(2)), False, "ProtocolError "),
    "deep tuple": (frame(HOSTILE["deep tuple"]), False, DEEP),
    "deep tuple as a dict key": (frame(HOSTILE["deep tuple as dict key"]),
                                 False, DEEP),
    "deep frozensets": (frame(HOSTILE["deep frozensets"]), False, DEEP),
    "request one level too deep": (frame(nested_request(ring.MAX_DEPTH + 1)),
                                   False, DEEP),
    "dict keys sharing one hash": (
        frame(colliding_request(20_000)), False,
        "ProtocolError more than 32 keys of one dict or set share a hash value"),
    "a frame that would decode to 240 times its size": (
        frame(b"\x80\x05(" + b"\x8f" * 10**6 + b"l."), False,
        "ProtocolError message of 1000005 bytes would decode to more than "),
}


@pytest.mark.parametrize("data, hang_up, line", HOSTILE_BYTES.values(),
                         ids=HOSTILE_BYTES.keys())
def test_hostile_bytes_end_only_their_connection(served, data, hang_up, line):
    result = served.attack((GREETING + data, hang_up))
    assert only_line(result).startswith(line)
    served.assert_still_serving()


# At most this many connections at once: the listen backlog of socketserver
# is 5, and connections beyond it wait for the client to retry.
AT_ONCE = 4


def test_hostile_connections_at_once(served):
    cases = [HOSTILE_BYTES[name] for name in (
        "largest header", "payload cut short", "random payload", "deep tuple")]
    assert len(cases) <= AT_ONCE
    received, lines = served.attack(*[(GREETING + data, hang_up)
                                      for data, hang_up, _ in cases])
    assert [replies(data) for data in received] == [[GREETING_REPLY]] * len(cases)
    reasons = [text for level, text in lines
               if level == "CRITICAL" and not text.startswith("Client")]
    assert len(reasons) == len(cases) == len(lines) / 3, lines
    for _, _, line in cases:
        assert any(text.startswith(line) for text in reasons), line
    served.assert_still_serving()


def replies(data):
    """The messages in a byte stream of whole frames."""
    messages = []
    while data:
        (length,) = struct.unpack_from(">Q", data)
        assert len(data) >= 8 + length
        messages.append(ring.loads(data[8:8 + length]))
        data = data[8 + length:]
    return messages


def test_corrupted_requests(served):
    """Seeded random damage to a valid request: each connection is answered
    with well-formed replies or ended, never left hanging, and nothing in
    the server fails."""
    good = ring.dumps((REQUEST, 9, "calc.add", (40, 2), {"b": 1}))
    rng = random.Random(2024)
    attacks = []
    for _ in range(40):
        damaged = bytearray(good)
        for _ in range(rng.randint(1, 3)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        attacks.append((frame(bytes(damaged)), True))
    for i in range(0, len(attacks), AT_ONCE):
        received, _ = served.attack(*attacks[i:i + AT_ONCE])
        for data in received:
            for message in replies(data):
                assert type(message) is tuple and len(message) == 3
                assert message[0] == RESPONSE
    served.assert_still_serving()
