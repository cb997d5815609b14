"""What decoding one frame may cost: the allowance of DECODE_FACTOR bytes a
byte of payload and DECODE_LIMIT bytes in all, the share of BUFFER_BUDGET
that a connection's frame takes while it is decoded, shapes that build far
more than they weigh (references duplicated or fetched from the memo, calls
that copy their arguments), and the interpreter lock let go during a long
decoding so that other connections are answered meanwhile.

The server-level cases run a server in a process of its own and read its
peak memory from /proc; they check counts (calls answered while a frame was
decoded), not latencies."""

import datetime
import os
import re
import pickle
import socket
import struct
import sys
import threading
import time
import tracemalloc

import pytest

from support import JOIN_SECONDS, Child, free_port, frame
from velqo import decoding, ring
from velqo.client import Client
from velqo.protocol import REQUEST, RESPONSE, RemoteError

MIB = 2**20
TOO_BIG = "would decode to more than"
BY_LIMIT = "(velqo.ring.DECODE_LIMIT)"
BY_FACTOR = "(velqo.ring.DECODE_FACTOR: "
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def dups(n, name="dup.echo"):
    """A request whose args are a list of n references to None, made with
    DUP: one byte a reference."""
    code = name.encode()
    return (b"\x80\x05(K\x00K\x01\x8c" + bytes([len(code)]) + code + b"(N"
            + b"2" * (n - 1) + b"l}t.")


def middle_third(times, start, end):
    """How many of `times` fall in the middle third of [start, end]: away
    from the moments when a thread holding the interpreter lock through the
    whole of it would still let others in (just before, just after)."""
    third = (end - start) / 3
    return sum(start + third < t < end - third for t in times)


def largest_accepted(shape, low, high):
    """The largest n for which shape(n) decodes under the current settings,
    by bisection (shape(low) decodes, shape(high) does not)."""
    while high - low > 1:
        middle = (low + high) // 2
        try:
            ring.loads(shape(middle))
            low = middle
        except ring.ProtocolError as e:
            assert TOO_BIG in str(e)
            high = middle
    return low


# --------------------------------------------------------------------------
# The allowance

# Payloads of the README's benchmarks and other ordinary shapes: each decodes
# within half its allowance (DECODE_FACTOR 32 instead of 64), so that the
# bound leaves them room.
ORDINARY = {
    "small request": (REQUEST, 1, "calc.add", (40, 2), {}),
    "reply with a RemoteError": (2, 9, RemoteError("ZeroDivisionError: x", "tb")),
    "request, 100 records": (REQUEST, 2, "db.put", ([{"id": i, "name": f"n{i}",
                                                      "score": i / 3}
                                                     for i in range(100)],), {}),
    "1M ints": list(range(1_000_000)),
    "100k floats": [i / 3 for i in range(100_000)],
    "200k short strs": [f"item{i}" for i in range(200_000)],
    "10k datetimes": [datetime.datetime(2024, 1, 1, 0, 0, i % 60) for i in range(10_000)],
    "dict of 100k str keys": {str(i): i for i in range(100_000)},
    "dict of 50k float keys": {i / 7: i for i in range(50_000)},
    "int set": set(range(300, 100_300)),
    "1-tuples": [(i,) for i in range(100_000)],
    "nested lists": [[[i, str(i)] for i in range(100)] for _ in range(100)],
    "1 MiB bytes": b"x" * MIB,
    "1 MiB of CJK": "\u4e2d" * (MIB // 3),
    "echo 64 KiB": (REQUEST, 1, "echo", (b"x" * 65536,), {}),
    "a reply of an empty set": (2, 1, set()),
    "a reply of small odd keys": (2, 1, {1.5: None, (1, 2): 3, frozenset(): 4}),
}


@pytest.mark.parametrize("value", ORDINARY.values(), ids=ORDINARY.keys())
def test_ordinary_data_decodes_within_half_its_allowance(monkeypatch, value):
    monkeypatch.setattr(ring, "DECODE_FACTOR", 32)
    decoded = ring.loads(ring.dumps(value))
    if isinstance(value, tuple) and isinstance(value[-1], RemoteError):
        # exceptions compare by identity
        decoded, value = repr(decoded), repr(value)
    assert decoded == value


def test_a_list_of_empty_lists_takes_most_of_the_factor(monkeypatch):
    # About 47 bytes a byte: inside 64, past 32.
    data = ring.dumps([[] for _ in range(100_000)])
    assert len(ring.loads(data)) == 100_000
    monkeypatch.setattr(ring, "DECODE_FACTOR", 32)
    with pytest.raises(ring.ProtocolError, match=r"\(velqo.ring.DECODE_FACTOR: 32 bytes"):
        ring.loads(data)


@pytest.mark.parametrize("setting, refusing, naming, accepting", [
    ("DECODE_LIMIT", MIB, BY_LIMIT, 64 * MIB),
    ("DECODE_LIMIT", MIB, BY_LIMIT, None),
    ("DECODE_FACTOR", 4, BY_FACTOR + "4 bytes a byte of payload)", 16),
    ("DECODE_FACTOR", 0, BY_FACTOR + "0 bytes a byte of payload)", None),
])
def test_each_setting_refuses_and_admits(monkeypatch, setting, refusing, naming, accepting):
    value = list(range(200_000))            # about 8 bytes a byte, 8 MB
    data = ring.dumps(value)
    monkeypatch.setattr(ring, setting, refusing)
    with pytest.raises(ring.ProtocolError) as info:
        ring.loads(data)
    assert str(info.value).startswith(f"message of {len(data)} bytes {TOO_BIG} ")
    assert str(info.value).endswith(naming)
    with pytest.raises(ring.ProtocolError, match=TOO_BIG):
        ring.decode(ring.encode(value))
    monkeypatch.setattr(ring, setting, accepting)
    assert ring.loads(data) == value
    assert ring.decode(ring.encode(value)) == value
    # trusted decoding has no allowance
    monkeypatch.setattr(ring, setting, refusing)
    assert ring.loads(data, trusted=True) == value


def test_the_allowance_is_the_smaller_bound(monkeypatch):
    data = ring.dumps(list(range(200_000)))
    monkeypatch.setattr(ring, "DECODE_FACTOR", 1000)
    monkeypatch.setattr(ring, "DECODE_LIMIT", MIB)
    with pytest.raises(ring.ProtocolError, match=re.escape(f"more than {MIB} bytes {BY_LIMIT}")):
        ring.loads(data)
    monkeypatch.setattr(ring, "DECODE_FACTOR", 2)
    monkeypatch.setattr(ring, "DECODE_LIMIT", 2**40)
    with pytest.raises(ring.ProtocolError, match=f"more than {2 * len(data)} bytes"):
        ring.loads(data)


@pytest.mark.parametrize("setting, value, error", [
    ("DECODE_LIMIT", -1, ValueError), ("DECODE_FACTOR", -5, ValueError),
    ("DECODE_LIMIT", "big", TypeError), ("DECODE_FACTOR", 1.5, TypeError),
])
def test_bad_settings_are_refused(monkeypatch, setting, value, error):
    monkeypatch.setattr(ring, setting, value)
    with pytest.raises(error):
        ring.loads(ring.dumps(1))
    a, b = socket.socketpair()
    with a, b, pytest.raises(error):
        ring.Connection(a)
    if error is ValueError:
        with pytest.raises(ValueError, match=f"velqo.ring.{setting} must be None or an int"):
            ring.loads(ring.dumps(1))


def test_a_connection_keeps_the_allowance_it_was_made_with(monkeypatch):
    data = ring.encode(list(range(200_000)))
    monkeypatch.setattr(ring, "DECODE_LIMIT", MIB)
    a, b = socket.socketpair()
    with a, b:
        strict = ring.Connection(a)
        monkeypatch.setattr(ring, "DECODE_LIMIT", None)
        roomy = ring.Connection(b)
        sender = threading.Thread(target=a.sendall, args=(data,))
        sender.start()
        assert roomy.recv() == list(range(200_000))
        sender.join(JOIN_SECONDS)
        sender = threading.Thread(target=b.sendall, args=(data,))
        sender.start()
        with pytest.raises(ring.ProtocolError, match=BY_LIMIT):
            strict.recv()
        assert strict.closed
        sender.join(JOIN_SECONDS)


# --------------------------------------------------------------------------
# Shapes that build far more than they weigh

def memo_calls(cls_module, cls_name, argument_opcodes, times):
    """A list of `times` calls of module.name on one memoized argument: a
    REDUCE each, 6 bytes a call."""
    global_ = (b"\x8c" + bytes([len(cls_module)]) + cls_module + b"\x8c"
               + bytes([len(cls_name)]) + cls_name + b"\x93\x94")       # memo 0
    call = b"h\x00h\x01\x85R"
    return (b"\x80\x05]" + global_ + b"0" + argument_opcodes + b"\x94"  # memo 1
            + b"0(" + call * times + b"e.")


BIG_BYTES = b"\x8e" + (MIB).to_bytes(8, "little") + b"x" * MIB
BIG_STR = b"\x8d" + (MIB).to_bytes(8, "little") + b"7" * MIB


def state_builds(times):
    """A dict of 20,000 str keys memoized, then BUILD of it onto `times`
    RemoteErrors: 8 bytes each for 20,000 attributes each."""
    keys = b"".join(b"\x8c\x06k%05d" % i + b"N" for i in range(20_000))
    remote = b"\x8c\x0evelqo.protocol\x8c\x0bRemoteError\x93\x94"   # memo 0
    make = b"h\x00\x8c\x01e\x85Rh\x01b"
    return (b"\x80\x05]" + remote + b"0}(" + keys + b"u\x94" + b"0("   # memo 1
            + make * times + b"e.")


AMPLIFIERS = {
    # a 1 MiB bytes copied by bytearray() 600 times: 600 MiB from 1 MiB
    "bytearray() of one memoized bytes": memo_calls(b"builtins", b"bytearray", BIG_BYTES, 600),
    # Decimal() of one memoized str of a million digits
    "Decimal() of one memoized str": memo_calls(b"decimal", b"Decimal", BIG_STR, 600),
    "BUILD of one memoized state, many times": state_builds(1000),
    "DUP of None, 64 Mi times": dups(64 * MIB),
    "DUP of a list, 20 Mi times": b"\x80\x05(]" + b"2" * (20 * MIB) + b"l.",
    "MEMOIZE, 20 Mi times": b"\x80\x05N" + b"\x94" * (20 * MIB) + b".",
    "GET of one list, 10 Mi times": (b"\x80\x05]\x94(" + b"h\x00" * (10 * MIB) + b"l."),
}


@pytest.mark.parametrize("data", AMPLIFIERS.values(), ids=AMPLIFIERS.keys())
def test_amplifying_shapes_are_refused_within_the_allowance(data):
    with pytest.raises(ring.ProtocolError, match=TOO_BIG):
        ring.loads(data)


@pytest.mark.parametrize("data", [
    b"\x80\x02(cbuiltins\nbytearray\nJ\x00\x00\x00\x40o.",      # OBJ: bytearray(2**30)
    b"(J\x00\x00\x00\x40ibuiltins\nbytearray\n.",               # INST: the same
    b"\x80\x02(cbuiltins\ncomplex\n\x8c\x011o.",                # OBJ: complex("1")
], ids=["OBJ", "INST", "OBJ of a str"])
def test_obj_and_inst_check_the_argument_types_as_reduce_does(data, peak_memory):
    with pytest.raises(ring.ProtocolError, match=r"\(\) refused arguments of types"):
        ring.loads(data)
    assert peak_memory() < 4 * MIB


def test_a_copying_call_is_charged_before_it_runs(monkeypatch, peak_memory):
    # A single bytearray() of a 1 MiB bytes: the copy fits the default
    # allowance, not a limit of 1.5 MiB, and is refused before it is made.
    data = memo_calls(b"builtins", b"bytearray", BIG_BYTES, 1)
    assert ring.loads(data) == [bytearray(b"x" * MIB)]
    monkeypatch.setattr(ring, "DECODE_LIMIT", 3 * MIB // 2)
    tracemalloc.reset_peak()
    held = tracemalloc.get_traced_memory()[0]
    with pytest.raises(ring.ProtocolError, match=re.escape(BY_LIMIT)):
        ring.loads(data)
    # the bytes argument, not its copy
    assert peak_memory() - held < MIB + MIB // 2


# --------------------------------------------------------------------------
# The budget shared by the process's frames

@pytest.fixture
def socket_pairs():
    pairs = [socket.socketpair() for _ in range(2)]
    yield pairs
    for a, b in pairs:
        a.close()
        b.close()


def send_in_thread(sock, data):
    sender = threading.Thread(target=sock.sendall, args=(data,), daemon=True)
    sender.start()
    return sender


def test_decoding_takes_its_share_of_the_budget_and_gives_it_back(socket_pairs, monkeypatch):
    monkeypatch.setattr(ring, "BUFFER_BUDGET", 8 * MIB)
    (a1, b1), (a2, b2) = socket_pairs
    first, second = ring.Connection(a1), ring.Connection(a2)
    # 1.5 MB of frame, about 12 MiB of objects: the frame fits the budget,
    # what it decodes to does not
    big = list(range(300_000))
    sender = send_in_thread(b1, ring.encode(big))
    with pytest.raises(ring.ProtocolError) as info:
        first.recv()
    assert "frames being received and decoded would pass the budget of 8388608 bytes" in str(
        info.value)
    assert first.closed
    sender.join(JOIN_SECONDS)
    # its share is back: the whole budget is there for the next frame
    value = list(range(120_000))                     # about 5 MiB of objects
    sender = send_in_thread(b2, ring.encode(value) * 2)
    assert second.recv() == value
    assert second.recv() == value
    sender.join(JOIN_SECONDS)


@pytest.mark.parametrize("arrived", [False, True], ids=["arriving", "arrived whole"])
def test_a_frame_of_one_large_bytes_takes_its_size_once(socket_pairs, monkeypatch, arrived):
    # A 5 MiB argument is received straight into its bytes object while the
    # frame arrives, or copied from the buffer once it is there whole: the
    # budget takes the frame's size either way, once.
    monkeypatch.setattr(ring, "BUFFER_BUDGET", 7 * MIB)
    (a, b), _ = socket_pairs
    a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * MIB)
    b.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16 * MIB)
    conn = ring.Connection(a)
    message = (REQUEST, 1, "calc.put", (b"\xab" * (5 * MIB),), {})
    sender = send_in_thread(b, ring.encode(message))
    if arrived:
        sender.join(JOIN_SECONDS)
        if sender.is_alive():
            pytest.skip("the socket's buffers do not hold 5 MiB here")
    assert conn.recv() == message
    sender.join(JOIN_SECONDS)


# --------------------------------------------------------------------------
# The interpreter lock during a long decoding

LONG = {
    "DUP flood, refused": dups(64 * MIB),
    "one APPENDS of 4 Mi items": b"\x80\x05](N" + b"2" * (4 * MIB) + b"e.",
    # a list holding a list of 4 Mi references back to it, fetched and
    # duplicated: its depth is measured again at the end, item by item
    "depth walk of 4 Mi references": (b"\x80\x05]\x94(" + b"h\x00" * (2 * MIB)
                                      + b"2" * (2 * MIB) + b"la."),
    "dict of 256 Ki float keys": ring.dumps({i / 7: None for i in range(256 * 1024)}),
}


@pytest.mark.parametrize("data", LONG.values(), ids=LONG.keys())
def test_other_threads_run_during_a_long_decoding(data):
    ticks = []
    done = threading.Event()

    def other():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0002)

    thread = threading.Thread(target=other)
    thread.start()
    try:
        time.sleep(0.01)
        began = time.monotonic()
        try:
            ring.loads(data)
        except ring.ProtocolError as e:
            assert TOO_BIG in str(e)
        ended = time.monotonic()
    finally:
        done.set()
        thread.join(JOIN_SECONDS)
    assert middle_third(ticks, began, ended) > 0


# --------------------------------------------------------------------------
# A server in a process of its own, attacked while a bystander calls it

SERVER = r"""
import sys
from velqo import ring
from velqo.server import serve
limit = sys.argv[2]
if limit != "default":
    ring.DECODE_LIMIT = int(limit)

class Target:
    def echo(self, *args):
        return len(args)

print("serving", flush=True)
serve(Target(), alias="dup", port=int(sys.argv[1]))
"""


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


class Bystander:
    """Calls ping on a connection of its own in a loop; keeps the start and
    end of each call that was answered."""

    def __init__(self, port):
        self.calls = []
        self.failures = []
        self._stop = threading.Event()
        self._client = Client("dup", port=port, timeout=JOIN_SECONDS * 3)
        assert self._client.ping(0) == 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            began = time.monotonic()
            try:
                assert self._client.ping(1) == 1
            except Exception as e:               # noqa: BLE001
                self.failures.append(e)
                return
            self.calls.append((began, time.monotonic()))

    def answered(self):
        return [end for _, end in self.calls]

    def close(self):
        self._stop.set()
        self._thread.join(JOIN_SECONDS)
        self._client.close()
        assert not self.failures


@pytest.fixture
def dup_server(tmp_path, request):
    script = tmp_path / "server.py"
    script.write_text(SERVER)
    port = free_port()
    child = Child(script, port, getattr(request, "param", "default"))
    try:
        child.expect("serving")
        deadline = time.monotonic() + JOIN_SECONDS
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, child.err
                time.sleep(0.05)
        yield child, port
    finally:
        child.close()


def logged(child, text):
    """The server's first log line (stderr) that holds `text`."""
    deadline = time.monotonic() + JOIN_SECONDS
    while True:
        found = [line for line in list(child.err) if text in line]
        if found:
            return found[0]
        assert time.monotonic() < deadline, child.err
        time.sleep(0.02)


def send_and_wait(port, data):
    """Sends one frame on a connection of its own; returns when it was sent,
    when the server answered or closed, and what it sent back."""
    with socket.create_connection(("127.0.0.1", port), timeout=JOIN_SECONDS * 6) as sock:
        sock.sendall(data)
        sent = time.monotonic()
        got = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
            if len(got) >= 8 and len(got) >= 8 + int.from_bytes(got[:8], "big"):
                break
        return sent, time.monotonic(), got


# DUPs for a payload of MAX_FRAME bytes: the largest frame of the shape.
FULL = ring.MAX_FRAME - len(dups(1)) + 1


@pytest.mark.skipif(SANITIZED, reason="peak memory under AddressSanitizer is its own")
def test_a_64_mib_dup_frame_is_refused_within_the_allowance(dup_server):
    child, port = dup_server
    bystander = Bystander(port)
    try:
        time.sleep(0.2)
        before = peak_mib(child.proc.pid)
        sent, closed, got = send_and_wait(port, frame(dups(FULL)))
        assert got == b""                             # closed without a reply
        during = middle_third(bystander.answered(), sent, closed)
        grown = peak_mib(child.proc.pid) - before
        time.sleep(0.1)
    finally:
        bystander.close()
    assert child.proc.poll() is None
    # The frame itself is buffered whole (its buffer may double past it);
    # what it decodes to stops at the allowance.
    assert grown < (ring.DECODE_LIMIT + 2 * 64 * MIB) / MIB, grown
    assert during > 0
    assert logged(child, "ProtocolError message of").endswith(
        f"ProtocolError message of {ring.MAX_FRAME} bytes {TOO_BIG} "
        f"{ring.DECODE_LIMIT} bytes {BY_LIMIT}")


LIMIT = 32 * MIB


@pytest.mark.parametrize("dup_server", [str(LIMIT)], indirect=True)
def test_the_largest_dup_frame_accepted_is_decoded_while_others_are_answered(
        dup_server, monkeypatch):
    child, port = dup_server
    monkeypatch.setattr(ring, "DECODE_LIMIT", LIMIT)
    n = largest_accepted(dups, 1000, LIMIT // 8)
    with pytest.raises(ring.ProtocolError, match=TOO_BIG):
        ring.loads(dups(n + 1))
    bystander = Bystander(port)
    try:
        time.sleep(0.2)
        sent, answered, got = send_and_wait(port, frame(dups(n)))
        during = middle_third(bystander.answered(), sent, answered)
    finally:
        bystander.close()
    assert pickle.loads(got[8:]) == (RESPONSE, 1, n)   # echo(*args) got them all
    assert during > 0
    # one reference more is refused
    _, _, got = send_and_wait(port, frame(dups(n + 1)))
    assert got == b""
    assert TOO_BIG in logged(child, "ProtocolError message of")
    assert child.proc.poll() is None


@pytest.mark.parametrize("value", [{(): None}, {}, set(), frozenset({1}), [{}]],
                         ids=repr)
def test_a_tiny_frame_may_cost_more_than_the_factor(value):
    """Found by the decoder fuzzer: a 7-byte pickle of {(): None} passed
    64 bytes a byte of payload (a dict's table alone does); every frame
    may decode to 64 KiB by the factor."""
    data = ring.dumps(value)
    assert len(data) * ring.DECODE_FACTOR < 2**16
    assert ring.loads(data) == value
    assert ring.loads(b"\x80\x03})Ns.") == {(): None}
