"""The message connection on real sockets: descriptors closed under a
blocked read, partial writes, signals, time-outs, sockets of other kinds,
the handshake hook, the receive buffer and reference counts."""

import errno
import gc
import os
import pickle
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import tracemalloc

import pytest

from support import frame, header
from velqo import _wire, ring
from velqo.protocol import REQUEST, RESPONSE, RemoteError

pytestmark = [pytest.mark.usefixtures("no_leaks"), pytest.mark.timeout(60)]

WAIT = 10          # seconds a helper thread may take to finish


def run_in_thread(fn, *args):
    """Start ``fn(*args)`` on a thread; the returned thread has ``outcome``
    (the result or the exception) once joined."""
    def body():
        try:
            thread.outcome = fn(*args)
        except BaseException as e:      # noqa: B902  (reported to the test)
            thread.outcome = e
    thread = threading.Thread(target=body, daemon=True)
    thread.outcome = None
    thread.start()
    return thread


def joined(thread):
    thread.join(WAIT)
    assert not thread.is_alive(), "the thread is still blocked"
    return thread.outcome


def read_exactly(sock, n):
    chunks = []
    while n:
        chunk = sock.recv(min(n, 1 << 20))
        assert chunk, "peer closed early"
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_frame(sock):
    (length,) = ring.HEADER.unpack(read_exactly(sock, ring.HEADER.size))
    return ring.loads(read_exactly(sock, length))


@pytest.fixture
def raw_pair():
    a, b = socket.socketpair()
    with a, b:
        yield a, b


# --------------------------------------------------------------------------
# A socket closed by another thread while a read blocks

# What the peer has sent when the socket is closed under the reader: nothing
# (waiting for a header), part of a small frame, part of a long one (read
# without the interpreter lock).
BLOCKED_AT = {
    "between frames": b"",
    "in a small frame": header(100) + b"x" * 10,
    "in a long frame": header(2**20) + b"x" * 100_000,
}


@pytest.mark.parametrize("timeout", [None, 30.0], ids=["blocking", "time-out"])
@pytest.mark.parametrize("sent", BLOCKED_AT.values(), ids=BLOCKED_AT.keys())
def test_socket_shut_down_and_closed_under_a_blocked_read(raw_pair, sent, timeout):
    """A blocked read sleeps until the socket is ready: a closer shuts the
    socket down first, which ends the read, and the number it had, reused
    at once, is never read."""
    a, b = raw_pair
    a.settimeout(timeout)
    conn = ring.Connection(a)
    number = a.fileno()
    reader = run_in_thread(conn.recv)
    b.sendall(sent)
    time.sleep(0.3)
    a.shutdown(socket.SHUT_RDWR)
    a.close()
    # The lowest free number is the one just closed: a new socket gets it,
    # with data waiting that the blocked read must not take.
    x, y = socket.socketpair()
    with x, y:
        assert number in (x.fileno(), y.fileno())
        bait = b"not for the old connection"
        for s in (x, y):
            s.sendall(bait)
        outcome = joined(reader)
        # the reader saw the socket closed, or the end of the stream first
        assert (isinstance(outcome, OSError) and outcome.errno == errno.EBADF
                or isinstance(outcome, (ring.ConnectionClosed, ConnectionResetError)))
        assert conn.closed
        for s in (x, y):
            s.settimeout(1)
            assert s.recv(100) == bait


def _voluntary_switches(thread):
    with open(f"/proc/self/task/{thread.native_id}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches line")


@pytest.mark.slow
@pytest.mark.parametrize("grown", [False, True], ids=["base buffer", "grown buffer"])
def test_a_blocked_read_does_not_wake_up_while_nothing_arrives(raw_pair, grown):
    """An idle connection costs no CPU: its thread sleeps until data comes
    (counted in the kernel's context switches of that thread); a buffer
    that grew for a large frame is given back after a short while."""
    a, b = raw_pair
    conn = ring.Connection(a)
    if grown:
        large = [f"{i:08}" * 16 for i in range(8000)]   # no single large part
        first = run_in_thread(conn.recv)
        b.sendall(ring.encode(large))
        assert joined(first) == large
        assert conn._buffer_size > ring._BUFSIZE
    reader = run_in_thread(conn.recv)
    time.sleep(1.0)                 # past the one wake-up that gives memory back
    if grown:
        assert conn._buffer_size <= ring._BUFSIZE
    before = _voluntary_switches(reader)
    time.sleep(2.0)
    assert _voluntary_switches(reader) - before <= 1
    b.sendall(ring.encode("late"))
    assert joined(reader) == "late"


def test_a_blocked_read_works_with_every_descriptor_taken(run_python):
    """Out of descriptors, a wait cannot make its dup: it watches the
    socket's own number instead, and the message still arrives."""
    proc = run_python("""
        import os, resource, socket, threading, time
        from velqo import ring
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        a, b = socket.socketpair()
        conn = ring.Connection(a)
        taken = []
        try:
            while True:
                taken.append(os.dup(0))
        except OSError:
            pass
        out = []
        def read():
            try:
                out.append(conn.recv())
            except Exception as e:
                out.append(repr(e))
        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.3)
        b.sendall(ring.encode("through"))
        reader.join(10)
        print(out)
    """)
    assert proc.stdout.strip() == "['through']", proc.stderr


def test_close_of_the_connection_ends_a_read_in_another_thread(raw_pair):
    a, _ = raw_pair
    conn = ring.Connection(a)
    reader = run_in_thread(conn.recv)
    time.sleep(0.2)
    conn.close()
    assert isinstance(joined(reader), OSError)
    with pytest.raises(ring.ConnectionClosed):
        conn.recv()


def test_buffered_frames_need_no_system_call(raw_pair):
    a, b = raw_pair
    conn = ring.Connection(a)
    b.sendall(b"".join(ring.encode(i) for i in range(3)))
    assert conn.recv() == 0
    # All three frames came in one read: the next two are served from the
    # buffer even with the socket closed underneath.
    a.close()
    assert [conn.recv(), conn.recv()] == [1, 2]
    with pytest.raises(OSError) as info:
        conn.recv()
    assert info.value.errno == errno.EBADF


def test_two_threads_receiving_at_once_is_refused(raw_pair):
    a, b = raw_pair
    conn = ring.Connection(a)
    reader = run_in_thread(conn.recv)
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="another thread is receiving"):
        conn.recv()
    b.sendall(ring.encode("for the first reader"))
    assert joined(reader) == "for the first reader"


def test_one_thread_sends_while_another_receives(raw_pair):
    a, b = raw_pair
    conn, peer = ring.Connection(a), ring.Connection(b)
    reader = run_in_thread(conn.recv)
    time.sleep(0.1)
    conn.send("out")
    assert peer.recv() == "out"
    peer.send("in")
    assert joined(reader) == "in"


# --------------------------------------------------------------------------
# Partial writes

@pytest.mark.slow
@pytest.mark.parametrize("size, count", [(1000, 3000), (200_000, 20), (3 * 2**20, 2)],
                         ids=["many small", "medium", "large"])
@pytest.mark.parametrize("timeout", [None, 30.0], ids=["blocking", "time-out"])
def test_partial_writes_to_a_slow_reader(tcp_pair, size, count, timeout):
    client, server_side = tcp_pair
    client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    client.settimeout(timeout)
    conn = ring.Connection(client)
    messages = [bytes([i % 251]) * size for i in range(count)]
    expected = b"".join(ring.encode(m) for m in messages)

    def slow_reader():
        got = bytearray()
        while len(got) < len(expected):
            time.sleep(0.001)
            chunk = server_side.recv(65536)
            assert chunk, "peer closed early"
            got += chunk
        return bytes(got)

    reader = run_in_thread(slow_reader)
    for m in messages:
        conn.send(m)
    assert joined(reader) == expected
    assert not conn.closed


def test_send_on_a_socket_closed_by_the_peer_is_a_broken_pipe(raw_pair):
    a, b = raw_pair
    conn = ring.Connection(a)
    b.close()
    with pytest.raises((BrokenPipeError, ConnectionResetError)):
        for _ in range(100):
            conn.send(b"x" * 100_000)
    assert conn.closed


# --------------------------------------------------------------------------
# Signals (EINTR)

class Interrupt(Exception):
    pass


@pytest.fixture
def sigusr1():
    """Install a SIGUSR1 handler; returns the list of signals handled, and
    a function that sends the signal to this process after a delay.  The
    handler raises Interrupt when ``raising[0]`` is true."""
    handled = []
    raising = [False]

    def handler(signum, frame):
        handled.append(signum)
        if raising[0]:
            raise Interrupt("from the signal handler")

    old = signal.signal(signal.SIGUSR1, handler)
    threads = []

    def send_later(delay, then=None):
        def body():
            time.sleep(delay)
            os.kill(os.getpid(), signal.SIGUSR1)
            if then:
                time.sleep(0.2)
                then()
        t = threading.Thread(target=body, daemon=True)
        threads.append(t)
        t.start()

    yield handled, raising, send_later
    for t in threads:
        t.join(WAIT)
    signal.signal(signal.SIGUSR1, old)


# Where the read blocks when the signal comes: between frames, or inside a
# long frame (read without the interpreter lock on a duplicate descriptor).
@pytest.mark.parametrize("split", [0, 108_000], ids=["between frames", "in a long frame"])
def test_signal_during_a_blocked_read_runs_its_handler_and_the_read_resumes(
        raw_pair, sigusr1, split):
    a, b = raw_pair
    handled, _, send_later = sigusr1
    conn = ring.Connection(a)
    message = b"z" * 200_000
    data = ring.encode(message)
    b.sendall(data[:split])
    send_later(0.3, lambda: b.sendall(data[split:]))
    assert conn.recv() == message
    assert handled == [signal.SIGUSR1]


def test_signal_handler_that_raises_ends_the_read_and_keeps_the_data(raw_pair, sigusr1):
    a, b = raw_pair
    handled, raising, send_later = sigusr1
    raising[0] = True
    conn = ring.Connection(a)
    data = ring.encode("kept")
    b.sendall(data[:5])
    send_later(0.3)
    with pytest.raises(Interrupt):
        conn.recv()
    assert handled and not conn.closed
    b.sendall(data[5:])
    assert conn.recv() == "kept"


def test_signal_during_a_blocked_write_runs_its_handler(tcp_pair, sigusr1):
    client, server_side = tcp_pair
    client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    handled, _, send_later = sigusr1
    conn = ring.Connection(client)
    message = b"w" * (2 * 2**20)
    reader = []
    send_later(0.3, lambda: reader.append(run_in_thread(read_frame, server_side)))
    conn.send(message)
    assert handled == [signal.SIGUSR1]
    while not reader:
        time.sleep(0.05)
    assert joined(reader[0]) == message


# --------------------------------------------------------------------------
# Time-outs

@pytest.mark.parametrize("message, split", [
    ("late", 0), ("late", 6), (b"L" * 300_000, 100_000),
], ids=["nothing sent", "part of a header", "part of a long frame"])
def test_receive_time_out_consumes_nothing(raw_pair, message, split):
    a, b = raw_pair
    a.settimeout(0.2)
    conn = ring.Connection(a)
    data = ring.encode(message)
    b.sendall(data[:split])
    with pytest.raises(TimeoutError, match="timed out"):
        conn.recv()
    assert not conn.closed
    sender = run_in_thread(b.sendall, data[split:])
    a.settimeout(WAIT)
    assert conn.recv() == message
    joined(sender)


def test_send_time_out_closes_the_connection(tcp_pair):
    client, _ = tcp_pair
    client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    client.settimeout(0.3)
    conn = ring.Connection(client)
    with pytest.raises(TimeoutError):
        conn.send(b"never read" * 2**20)
    assert conn.closed


@pytest.mark.parametrize("sent", [header(100)[:3], header(100) + b"x" * 10,
                                  header(2**20) + b"x" * 100_000],
                         ids=["part of a header", "small frame", "long frame"])
def test_frame_not_completed_in_time_ends_the_connection(raw_pair, monkeypatch, sent):
    a, b = raw_pair
    monkeypatch.setattr(ring, "FRAME_TIMEOUT", 0.3)
    conn = ring.Connection(a)
    b.sendall(sent)
    with pytest.raises(ring.ProtocolError, match="frame not completed within 0.3 s"):
        conn.recv()
    assert conn.closed


def test_frame_deadline_runs_only_once_a_frame_has_begun(raw_pair, monkeypatch):
    a, b = raw_pair
    monkeypatch.setattr(ring, "FRAME_TIMEOUT", 0.2)
    a.settimeout(0.6)
    conn = ring.Connection(a)
    with pytest.raises(TimeoutError):
        conn.recv()               # idle longer than FRAME_TIMEOUT: no refusal
    b.sendall(ring.encode("in time"))
    assert conn.recv() == "in time"


def test_idle_connection_ends_after_the_idle_time_out(raw_pair, monkeypatch):
    a, b = raw_pair
    monkeypatch.setattr(ring, "IDLE_TIMEOUT", 0.3)
    conn = ring.Connection(a)
    b.sendall(ring.encode("first"))
    assert conn.recv() == "first"
    with pytest.raises(ConnectionAbortedError, match="no message within 0.3 s"):
        conn.recv()
    assert conn.closed


def test_idle_time_out_does_not_cut_a_frame_that_has_begun(raw_pair, monkeypatch):
    a, b = raw_pair
    monkeypatch.setattr(ring, "IDLE_TIMEOUT", 0.2)
    conn = ring.Connection(a)
    data = ring.encode("slow but steady")
    b.sendall(data[:10])
    sender = run_in_thread(lambda: (time.sleep(0.6), b.sendall(data[10:])))
    assert conn.recv() == "slow but steady"
    joined(sender)


@pytest.mark.parametrize("setting, value", [
    ("FRAME_TIMEOUT", -1), ("IDLE_TIMEOUT", float("nan")), ("BUFFER_BUDGET", -5),
    ("MIN_SEND_RATE", -0.5),
])
def test_bad_settings_are_refused_when_a_connection_is_made(raw_pair, monkeypatch,
                                                             setting, value):
    monkeypatch.setattr(ring, setting, value)
    with pytest.raises(ValueError, match=f"{setting.lower()} must be None or a number"):
        ring.Connection(raw_pair[0])


def test_settings_are_read_when_a_connection_is_made(raw_pair, monkeypatch):
    # A connection keeps what the module said when it was made.
    a, b = raw_pair
    monkeypatch.setattr(ring, "MAX_FRAME", 100)
    strict = ring.Connection(a)
    monkeypatch.setattr(ring, "MAX_FRAME", 10**6)
    b.sendall(ring.encode("x" * 200))
    with pytest.raises(ring.ProtocolError, match="exceeds the limit of 100 bytes"):
        strict.recv()
    assert isinstance(strict, ring.Connection) and isinstance(strict, _wire.Connection)


# Run with every velqo module but the message layer refused: the layer works
# from what its constructor is given.
ALONE = r"""
import importlib.abc, importlib.util, os, socket, sys, types

spec = importlib.util.find_spec("velqo")
package = types.ModuleType("velqo")
package.__path__ = list(spec.submodule_search_locations)
sys.modules["velqo"] = package

class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.startswith("velqo.") and name != "velqo._wire":
            raise ImportError(f"{name} refused")
        return None

sys.meta_path.insert(0, Refuse())
from velqo import _wire

class Failed(Exception):
    pass

_wire.configure(settings=types.SimpleNamespace(DECODE_FACTOR=64, DECODE_LIMIT=1 << 28),
                remote_error=Failed, remote_errors={})
a, b = socket.socketpair()
server = _wire.Connection(a, max_frame=10**6, response="R", remote_error=Failed)
client = _wire.Connection(b, trusted=True)
server.send(("R", 1, {"n": [1, 2.5]}))
assert client.recv() == ("R", 1, {"n": [1, 2.5]})
server.send(("R", 2, lambda: 0))      # cannot be pickled: the error reply
tag, msgid, error = client.recv()
assert (tag, msgid, type(error).__name__) == ("R", 2, "Failed"), error
assert "cannot encode result of type function" in error.args[0]
import threading   # the frame is larger than the socket pair's buffers
sender = threading.Thread(target=lambda: client.send(b"x" * (2 * 10**6)), daemon=True)
sender.start()
try:
    server.recv()
except _wire.ProtocolError as e:
    assert "exceeds the limit of 1000000 bytes" in str(e)
else:
    raise AssertionError("the frame passed the limit")
print(sorted(m for m in sys.modules if m.startswith("velqo")))
"""


def test_the_message_layer_imports_no_other_velqo_module():
    done = subprocess.run([sys.executable, "-c", ALONE], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "['velqo', 'velqo._wire']"


@pytest.mark.parametrize("waited", [False, True], ids=["first read", "after a read that waited"])
def test_non_blocking_socket_that_has_nothing(raw_pair, waited):
    a, _ = raw_pair
    conn = ring.Connection(a)
    if waited:
        # A read between frames that found nothing: as in a strict
        # request-reply exchange, where the next read waits before it tries.
        a.settimeout(0.05)
        with pytest.raises(TimeoutError):
            conn.recv()
    a.setblocking(False)
    with pytest.raises(BlockingIOError):
        conn.recv()


# --------------------------------------------------------------------------
# The budget of buffered frame bytes, shared by every connection

@pytest.fixture
def three_pairs():
    pairs = [socket.socketpair() for _ in range(3)]
    yield pairs
    for a, b in pairs:
        a.close()
        b.close()


def test_frame_past_the_budget_is_refused_before_it_is_buffered(three_pairs, monkeypatch):
    monkeypatch.setattr(ring, "BUFFER_BUDGET", 2**20)
    (a1, b1), (a2, b2), (a3, b3) = three_pairs
    first, second, third = (ring.Connection(a) for a in (a1, a2, a3))
    for conn in (first, second, third):
        conn._sock.settimeout(0.2)
    big = ring.encode(b"1" * 700_000)
    b1.sendall(big[:100_000])
    with pytest.raises(TimeoutError):
        first.recv()                     # holds 700 kB of the budget meanwhile
    b2.sendall(ring.encode(b"2" * 500_000)[:100_000])
    with pytest.raises(ring.ProtocolError, match="budget of 1048576 bytes"):
        second.recv()
    assert second.closed and second._buffer_size <= ring._BUFSIZE
    b3.sendall(ring.encode(b"small"))  # frames in the base buffer are not counted
    assert third.recv() == b"small"
    sender = run_in_thread(b1.sendall, big[100_000:])
    first._sock.settimeout(WAIT)
    assert first.recv() == b"1" * 700_000
    joined(sender)
    # The message received is held while its connection serves it: until
    # that connection's next recv (here, a time-out between frames).
    sender = run_in_thread(b3.sendall, ring.encode(b"3" * 900_000))
    third._sock.settimeout(WAIT)
    first._sock.settimeout(0.01)
    with pytest.raises(TimeoutError):
        first.recv()
    assert third.recv() == b"3" * 900_000   # the first frame gave its share back
    joined(sender)


def test_a_connection_that_fails_gives_its_share_back(three_pairs, monkeypatch):
    monkeypatch.setattr(ring, "BUFFER_BUDGET", 2**20)
    (a1, b1), (a2, b2), _ = three_pairs
    first, second = ring.Connection(a1), ring.Connection(a2)
    b1.sendall(header(900_000) + b"x" * 1000)
    b1.close()
    with pytest.raises(ConnectionResetError):
        first.recv()
    sender = run_in_thread(b2.sendall, ring.encode(b"y" * 900_000))
    assert second.recv() == b"y" * 900_000
    joined(sender)


# --------------------------------------------------------------------------
# Sockets of other kinds go through their own methods

class CountingSocket(socket.socket):
    """A socket.socket subclass (as ssl.SSLSocket is) that counts the calls
    of its own recv_into and sendall."""

    calls = None

    def recv_into(self, buffer, *args):
        self.calls["recv_into"] += 1
        return super().recv_into(buffer, *args)

    def sendall(self, data, *args):
        self.calls["sendall"] += 1
        return super().sendall(data, *args)


@pytest.fixture
def counting_pair():
    a, b = socket.socketpair()
    counted = CountingSocket(a.family, a.type, fileno=a.detach())
    counted.calls = {"recv_into": 0, "sendall": 0}
    with counted, b:
        yield counted, b


@pytest.mark.parametrize("message", ["small", b"B" * (3 * 2**20)], ids=["small", "large"])
def test_socket_subclass_goes_through_its_own_methods(counting_pair, message):
    counted, b = counting_pair
    conn, peer = ring.Connection(counted), ring.Connection(b)
    sender = run_in_thread(conn.send, message)
    assert peer.recv() == message
    joined(sender)
    assert counted.calls["sendall"] == 1
    sender = run_in_thread(peer.send, message)
    assert conn.recv() == message
    joined(sender)
    assert counted.calls["recv_into"] >= 1


def test_socket_subclass_time_out_consumes_nothing(counting_pair):
    counted, b = counting_pair
    counted.settimeout(0.2)
    conn = ring.Connection(counted)
    data = ring.encode("slow")
    b.sendall(data[:9])
    with pytest.raises(TimeoutError):
        conn.recv()
    assert not conn.closed
    b.sendall(data[9:])
    assert conn.recv() == "slow"


# --------------------------------------------------------------------------
# The handshake hook

@pytest.fixture
def handshake():
    """Install a handshake hook; it records its calls and does what
    ``behaviour[0]`` says: None, an exception to raise, or a function of
    (connection, sock, server_side) that returns what the hook returns."""
    calls = []
    behaviour = [None]

    def hook(conn, sock, server_side):
        calls.append((conn, sock, server_side))
        action = behaviour[0]
        if isinstance(action, Exception):
            raise action
        return action(conn, sock, server_side) if action else None

    previous = _wire.set_handshake(hook)
    try:
        yield calls, behaviour
    finally:
        assert _wire.set_handshake(previous) is hook


def test_handshake_runs_once_before_the_first_frame(raw_pair, handshake):
    calls, _ = handshake
    a, b = raw_pair
    server_end, client_end = ring.Connection(a), ring.Connection(b)
    assert calls == []
    client_end.send(1)
    assert calls == [(client_end, b, False)]
    assert server_end.recv() == 1
    assert calls[1] == (server_end, a, True)
    server_end.send(2)
    assert client_end.recv() == 2
    assert len(calls) == 2


def test_failed_handshake_closes_the_connection(raw_pair, handshake):
    calls, behaviour = handshake
    behaviour[0] = PermissionError("refused by the hook")
    a, b = raw_pair
    b.sendall(ring.encode("never read"))
    conn = ring.Connection(a)
    with pytest.raises(PermissionError, match="refused by the hook"):
        conn.recv()
    assert conn.closed
    with pytest.raises(ring.ConnectionClosed):
        conn.recv()
    assert len(calls) == 1


def test_handshake_replacement_socket_is_used_from_then_on(counting_pair, handshake):
    counted, b = counting_pair
    calls, behaviour = handshake
    plain_a, plain_b = socket.socketpair()
    behaviour[0] = lambda conn, sock, server_side: counted if sock is plain_a else None
    with plain_a, plain_b:
        # Hand the counting socket in through the hook, not the constructor.
        conn = ring.Connection(plain_a)
        peer = ring.Connection(b)
        conn.send("through the replacement")
        assert peer.recv() == "through the replacement"
        assert conn._sock is counted and counted.calls["sendall"] == 1
        peer.send("back")
        assert conn.recv() == "back"
        assert counted.calls["recv_into"] >= 1


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if not shutil.which("openssl"):
        pytest.skip("needs the openssl command")
    where = tmp_path_factory.mktemp("tls")
    cert, key = where / "cert.pem", where / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1",
                    "-subj", "/CN=localhost"], check=True, capture_output=True,
                   timeout=60)
    return cert, key


def test_tls_through_the_handshake_hook(tcp_pair, handshake, certificate):
    client, accepted = tcp_pair
    cert, key = certificate
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_context.load_verify_locations(cert)
    calls, behaviour = handshake

    def wrap(conn, sock, server_side):
        if server_side:
            return server_context.wrap_socket(sock, server_side=True)
        return client_context.wrap_socket(sock, server_hostname="localhost")

    behaviour[0] = wrap
    conn, served = ring.Connection(client), ring.Connection(accepted)
    server = run_in_thread(lambda: served.send(("echo", served.recv())))
    request = (REQUEST, 1, "f", (b"q" * 300_000,), {})
    conn.send(request)
    assert conn.recv() == ("echo", request)
    joined(server)
    assert isinstance(conn._sock, ssl.SSLSocket) and isinstance(served._sock, ssl.SSLSocket)
    assert sorted(flag for _, _, flag in calls) == [False, True]
    conn._sock.close()
    served._sock.close()


def test_set_handshake_needs_a_callable():
    with pytest.raises(TypeError):
        _wire.set_handshake(42)


# --------------------------------------------------------------------------
# A message with large parts is sent from its parts themselves (the pickler
# writes them past its buffer); the bytes on the wire are pickle.dumps'

BIG = os.urandom(2**20)
LARGE_MESSAGES = {
    "bytes result": (RESPONSE, 1, BIG),
    "bytearray result": (RESPONSE, 2, bytearray(BIG)),
    "str result": (RESPONSE, 3, "\u00e9" * 150_000),
    "argument and keyword": (REQUEST, 4, "f", (1, BIG), {"k": BIG[:200_000]}),
    "parts and small frames between them": (RESPONSE, 5, [BIG, list(range(30_000)), "x" * 70_000,
                                                          BIG[1:]]),
    # as many pieces (part, then what precedes the next) as two sendmsg take
    "more parts than one sendmsg takes": (RESPONSE, 6, [BIG] + [bytes([i % 256]) * 2**16
                                                                for i in range(600)]),
    "the same part twice": (RESPONSE, 7, (BIG, BIG)),
    "below the levels looked at": (RESPONSE, 8, [[[[BIG]]]]),
    "as big as a part, not one": (RESPONSE, 9, list(range(40_000))),
}


@pytest.mark.parametrize("kind", ["plain", "subclass"])
@pytest.mark.parametrize("message", LARGE_MESSAGES.values(), ids=LARGE_MESSAGES.keys())
def test_large_message_on_the_wire_is_what_pickle_dumps_gives(raw_pair, kind, message):
    a, b = raw_pair
    if kind == "subclass":
        a = CountingSocket(a.family, a.type, fileno=a.detach())
        a.calls = {"recv_into": 0, "sendall": 0}
    with a:
        expected = pickle.dumps(message, protocol=5)
        sender = run_in_thread(ring.Connection(a).send, message)
        assert read_exactly(b, ring.HEADER.size + len(expected)) == header(len(expected)) + expected
        assert joined(sender) is None


def test_large_reply_that_fails_to_encode_midway_sends_only_the_error(raw_pair):
    a, b = raw_pair
    conn, peer = ring.Connection(a), ring.Connection(b)
    sender = run_in_thread(conn.send, (RESPONSE, 1, [BIG, Unpicklable(), BIG]))
    kind, msgid, error = peer.recv()
    assert (kind, msgid, type(error), error.text) == (
        RESPONSE, 1, RemoteError, "cannot encode result of type list: ValueError: not today")
    joined(sender)
    sender = run_in_thread(conn.send, (RESPONSE, 2, BIG))
    assert peer.recv() == (RESPONSE, 2, BIG)
    joined(sender)


# --------------------------------------------------------------------------
# Small messages of plain data are pickled by the connection itself; the
# bytes on the wire are pickle.dumps' all the same, at each edge of an
# opcode's range and for what stays with pickle (a value met twice, an int
# past 32 bits, a lone surrogate, a subclass, a batch of 1000 items).

class Text(str):
    pass


SHARED = ["shared"]
EDGE_VALUES = [
    None, True, False, 0, 255, 256, 65535, 65536, -1, -256, 2**31 - 1, -2**31,
    2**31, -2**31 - 1, 2**64, 0.0, -0.0, 1.5, float("inf"), float("nan"), 1e-310,
    "", "a", "\u00e9" * 127, "\u00e9" * 128, "x" * 255, "x" * 256, "\U0001f600", "\ud800",
    b"", b"\xff" * 255, b"\x00" * 256, (), (None,), (1, 2), (1, 2, 3), (1, 2, 3, 4),
    ((), ()), [], [1], [1, 2], {}, {"a": 1}, {"a": 1, "b": [2, (3,)]}, {1: 2.5},
    [SHARED, SHARED], ("same", "same"), Text("sub"), [Text("sub")], bytearray(b"ba"),
    list(range(998)), list(range(999)), list(range(1000)), dict.fromkeys(range(1000)),
    [[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]], "y" * 40_000,
]


def wire_payload(conn, peer, message):
    conn.send(message)
    (length,) = ring.HEADER.unpack(read_exactly(peer, ring.HEADER.size))
    return read_exactly(peer, length)


@pytest.mark.parametrize("value", EDGE_VALUES, ids=lambda v: repr(v)[:30])
def test_small_message_on_the_wire_is_what_pickle_dumps_gives(raw_pair, value):
    a, b = raw_pair
    conn = ring.Connection(a)
    for message in (value, (RESPONSE, 7, value), (REQUEST, 8, "calc.add", (value, 2), {"k": value})):
        assert wire_payload(conn, b, message) == pickle.dumps(message, protocol=5)


def plain_data(rng, depth=0):
    kind = rng.randrange(10 if depth < 5 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randrange(-2**34, 2**34) >> rng.randrange(35)
    if kind == 2:
        return rng.choice([rng.random(), -rng.random() * 1e300, rng.random() * 1e-300])
    if kind == 3:
        return "".join(chr(rng.randrange(1, 0x3000)) for _ in range(rng.randrange(300)))
    if kind == 4:
        return rng.randbytes(rng.randrange(300))
    if kind == 5:
        return rng.choice(["k", 7, 7.0, ()])
    items = [plain_data(rng, depth + 1) for _ in range(rng.randrange(6))]
    if kind == 6:
        return tuple(items)
    if kind == 7:
        return items
    return {str(rng.randrange(1000)) if i % 2 else i: item for i, item in enumerate(items)}


def test_plain_data_on_the_wire_is_what_pickle_dumps_gives(raw_pair):
    a, b = raw_pair
    conn = ring.Connection(a)
    rng = random.Random(20261218)
    for _ in range(3000):
        message = (RESPONSE, rng.randrange(2**40), plain_data(rng))
        assert wire_payload(conn, b, message) == pickle.dumps(message, protocol=5)


class OwnReduce(RemoteError):
    def __reduce__(self):
        return (RemoteError, ("own", None, None, None, None))


class Subclass(RemoteError):
    pass


def with_reduce_in_its_dict():
    error = RemoteError("t", "tb", "ValueError", "m", "c")
    error.__reduce__ = lambda: (RemoteError, ("replaced", None, None, None, None))
    return error


SHARED_TEXT = "shared"
# A failed call's RemoteError is written by the connection as pickle writes
# its reduce; whatever would make pickle write it otherwise stays with pickle.
ERROR_REPLIES = {
    "detailed": RemoteError("ValueError in calc.f(): m", "Traceback...", "ValueError", "m", "calc.f()"),
    "short": RemoteError("m", None, "KeyError", "'m'", None),
    "text alone": RemoteError("cannot encode result of type T"),
    "typed OSError": RemoteError("t", "tb", "OSError", "m", "c"),
    "typed UnicodeDecodeError": RemoteError("t", "tb", "UnicodeDecodeError", "m", "c"),
    "not builtin": RemoteError("t", "tb", "calc.Oops", "m", "c"),
    "text twice": RemoteError(SHARED_TEXT, None, "velqo.ring.RefusedGlobal", SHARED_TEXT),
    "text not a str": RemoteError(5, "tb"),
    "lone surrogate": RemoteError("\ud800"),
    "field not plain": RemoteError("t", "tb", "ValueError", "m", ["c", 2**70]),
    "subclass": Subclass("t", "tb", "ValueError", "m", "c"),
    "own reduce": OwnReduce("t", "tb", "ValueError", "m", "c"),
    "reduce in its dict": with_reduce_in_its_dict(),
    "long traceback": RemoteError("t", "x" * 40_000, "ValueError", "m", "c"),
}


@pytest.mark.parametrize("error", ERROR_REPLIES.values(), ids=ERROR_REPLIES.keys())
def test_error_reply_on_the_wire_is_what_pickle_dumps_gives(raw_pair, error):
    a, b = raw_pair
    conn = ring.Connection(a)
    for message in ((RESPONSE, 7, error), (RESPONSE, 8, [error, error]),
                    (RESPONSE, 9, [error, RemoteError("other")])):
        assert wire_payload(conn, b, message) == pickle.dumps(message, protocol=5)


# Layouts of RemoteError's arguments other than its own: the connection
# writes what the reduce gives, not fields in an order of its own.
@pytest.mark.parametrize("reduce", [
    lambda self: (RemoteError, (self.call, self.message, self.type_name,
                                self.remote_traceback, self.text)),
    lambda self: (RemoteError, (self.text, self.message)),
], ids=["reversed", "two of them"])
def test_error_reply_is_written_as_its_reduce_gives_it(raw_pair, monkeypatch, reduce):
    a, b = raw_pair
    conn = ring.Connection(a)
    message = (RESPONSE, 7, RemoteError("t", "tb", "calc.Oops", "m", "c"))
    own = pickle.dumps(message, protocol=5)
    monkeypatch.setattr(RemoteError, "__reduce__", reduce)
    expected = pickle.dumps(message, protocol=5)
    assert expected != own
    assert wire_payload(conn, b, message) == expected


def test_error_reply_follows_copyreg_and_the_module(raw_pair, monkeypatch):
    import copyreg
    from velqo import protocol
    a, b = raw_pair
    conn = ring.Connection(a)
    error = RemoteError("t", "tb", "ValueError", "m", "c")
    message = (RESPONSE, 7, error)
    monkeypatch.setitem(copyreg.dispatch_table, type(error),
                        lambda e: (RemoteError, ("by copyreg",)))
    assert wire_payload(conn, b, message) == pickle.dumps(message, protocol=5)
    monkeypatch.delitem(copyreg.dispatch_table, type(error))
    monkeypatch.setattr(protocol, "RemoteError", Subclass)
    # The reduce names the module's RemoteError, which pickle then finds.
    expected = pickle.dumps(message, protocol=5)
    assert b"Subclass" in expected
    assert wire_payload(conn, b, message) == expected


# --------------------------------------------------------------------------
# A large bytes payload is received straight into its bytes object, the
# rest of its frame into the buffer; it decodes as the whole payload does

def binbytes(data):
    return b"B" + len(data).to_bytes(4, "little") + data


def binbytes8(data):
    return b"\x8e" + len(data).to_bytes(8, "little") + data


REFUSED = b"\x8c\x02os\x8c\x06system\x93"
ASIDE_PAYLOADS = {
    "reply": pickle.dumps((RESPONSE, 1, BIG), protocol=5),
    "request": pickle.dumps((REQUEST, 2, "f", (BIG,), {}), protocol=5),
    "the part again from the memo": pickle.dumps((RESPONSE, 3, (BIG, BIG)), protocol=5),
    "BINBYTES8": b"\x80\x05" + binbytes8(BIG) + b".",
    "a frame around the part": (b"\x80\x05\x95" + (len(BIG) + 6).to_bytes(8, "little")
                                + binbytes(BIG) + b"."),
    "a frame past the end": b"\x80\x05\x95" + (len(BIG) + 7).to_bytes(8, "little")
                            + binbytes(BIG) + b".",
    "junk after the end": b"\x80\x05" + binbytes(BIG) + b".junk",
    "no STOP": b"\x80\x05" + binbytes(BIG),
    "invalid opcode after the part": b"\x80\x05(" + binbytes(BIG) + b"\xff",
    "underflow after the part": b"\x80\x05" + binbytes(BIG) + b"\x87.",
    "refused global after the part": b"\x80\x05(" + binbytes(BIG) + REFUSED + b"t.",
}


def outcome(fn, *args):
    try:
        return "value", fn(*args)
    except Exception as e:       # noqa: B902  (compared between the two ways)
        return type(e), str(e)


@pytest.mark.parametrize("payload", ASIDE_PAYLOADS.values(), ids=ASIDE_PAYLOADS.keys())
def test_payload_received_aside_decodes_as_the_whole_payload(raw_pair, payload):
    a, b = raw_pair
    conn = ring.Connection(a)
    sender = run_in_thread(b.sendall, header(len(payload)) + payload)
    got = outcome(conn.recv)
    joined(sender)
    assert got == outcome(ring.loads, payload)
    assert got[0] is not ring.RefusedGlobal or not conn.closed
    assert conn._buffer_size == ring._BUFSIZE          # the part went aside


def test_payload_received_aside_resumes_after_a_time_out(raw_pair):
    a, b = raw_pair
    conn = ring.Connection(a)
    data = ring.encode((RESPONSE, 1, BIG))
    for split in (100_000, 700_000):                  # within the part
        a.settimeout(0.2)
        sender = run_in_thread(b.sendall, data[:split])
        with pytest.raises(TimeoutError):
            conn.recv()
        joined(sender)
        sender = run_in_thread(b.sendall, data[split:])
        a.settimeout(WAIT)
        assert conn.recv() == (RESPONSE, 1, BIG)
        joined(sender)
    assert conn._buffer_size == ring._BUFSIZE


@pytest.mark.parametrize("ending, error, text", [
    ("closed", ConnectionResetError,
     "connection closed in the middle of a frame ({sent} of {whole} bytes received)"),
    ("frame time-out", ring.ProtocolError,
     "frame not completed within 0.3 s ({sent} bytes received)"),
], ids=["peer closed", "frame time-out"])
def test_frame_cut_off_within_its_part_counts_the_part(raw_pair, monkeypatch, ending, error,
                                                       text):
    a, b = raw_pair
    monkeypatch.setattr(ring, "FRAME_TIMEOUT", 0.3)
    conn = ring.Connection(a)
    data = ring.encode((RESPONSE, 1, BIG))
    sent = 150_000
    sender = run_in_thread(b.sendall, data[:sent])
    if ending == "closed":
        joined(sender)
        b.shutdown(socket.SHUT_WR)
    with pytest.raises(error) as info:
        conn.recv()
    joined(sender)
    assert str(info.value) == text.format(sent=sent, whole=len(data))
    assert conn.closed


# --------------------------------------------------------------------------
# The receive buffer

@pytest.mark.slow
def test_buffer_grows_with_a_large_frame_and_shrinks_when_idle(raw_pair):
    a, b = raw_pair
    conn, peer = ring.Connection(a), ring.Connection(b)
    big = "G" * (3 * 2**20)
    sender = run_in_thread(peer.send, big)
    assert conn.recv() == big
    joined(sender)
    grown = conn._buffer_size
    assert grown > 3 * 2**20
    for i in range(3):                     # frames in a row keep the memory
        sender = run_in_thread(peer.send, big)
        assert conn.recv() == big
        joined(sender)
        assert conn._buffer_size == grown
    sender = run_in_thread(lambda: (time.sleep(1.5), peer.send("after a pause")))
    assert conn.recv() == "after a pause"
    joined(sender)
    assert conn._buffer_size == ring._BUFSIZE


def test_buffer_grows_with_data_received_not_with_the_claim(raw_pair):
    a, b = raw_pair
    a.settimeout(0.3)
    conn = ring.Connection(a)
    b.sendall(header(50 * 2**20) + b"\x80" * 100_000)
    with pytest.raises(TimeoutError):
        conn.recv()
    assert conn._buffer_size <= 4 * 100_000


# --------------------------------------------------------------------------
# Reference counts and memory over many calls

def grows(action, n=1000):
    """Bytes of traced memory that ``n`` more calls of ``action`` leave
    allocated after a warm-up."""
    for _ in range(100):
        action()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(n):
            action()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


class Unpicklable:
    def __reduce__(self):
        raise ValueError("not today")


def fresh_recv(data, timeout=None, close=True):
    """Receive on a new connection whose peer sent ``data`` (then closed)."""
    a, b = socket.socketpair()
    with a, b:
        a.settimeout(timeout)
        b.sendall(data)
        if close:
            b.shutdown(socket.SHUT_WR)
        conn = ring.Connection(a)
        try:
            return conn.recv()
        except (OSError, EOFError):
            return None


ERROR_PATHS = {
    "frame too big": lambda: fresh_recv(header(2**40)),
    "undecodable": lambda: fresh_recv(frame(b"\xff garbage")),
    "refused global": lambda: fresh_recv(frame(b"\x80\x05\x8c\x02os\x8c\x06system\x93.")),
    "cut off": lambda: fresh_recv(header(100) + b"x"),
    "clean close": lambda: fresh_recv(b""),
    "time-out": lambda: fresh_recv(b"", timeout=0.0005, close=False),
}


@pytest.mark.parametrize("path", ERROR_PATHS.values(), ids=ERROR_PATHS.keys())
def test_receive_error_paths_leak_nothing(path):
    assert grows(path, n=500) < 32 * 1024


@pytest.fixture
def loop_pair(raw_pair):
    a, b = raw_pair
    return ring.Connection(a, max_frame=100_000), ring.Connection(b), a


SEND_PATHS = {
    "round trip": lambda conn, peer: (conn.send((REQUEST, 1, "f", (1, "x"), {})), peer.recv()),
    "unencodable reply": lambda conn, peer: (conn.send((RESPONSE, 2, Unpicklable())),
                                             peer.recv()),
    "too big reply": lambda conn, peer: (conn.send((RESPONSE, 3, b"x" * 200_000)), peer.recv()),
    "exchange": lambda conn, peer: (peer.send((RESPONSE, 4, "r")),
                                    conn.exchange((REQUEST, 4, "f", (1, "x"), {}), None),
                                    peer.recv()),
    "error reply": lambda conn, peer: (conn.send((RESPONSE, 5, ERROR_REPLIES["detailed"])),
                                       peer.recv()),
}


@pytest.mark.parametrize("path", SEND_PATHS.values(), ids=SEND_PATHS.keys())
def test_send_paths_leak_nothing(loop_pair, path):
    conn, peer, sock = loop_pair
    refs = sys.getrefcount(sock), sys.getrefcount(RemoteError)
    assert grows(lambda: path(conn, peer)) < 32 * 1024
    assert (sys.getrefcount(sock), sys.getrefcount(RemoteError)) == refs


@pytest.mark.parametrize("message, error", [
    ((REQUEST, 1, "f", (Unpicklable(),), {}), ValueError),
    (b"x" * 200_000, ValueError),
], ids=["unencodable request", "request too big"])
def test_refused_sends_leak_nothing(loop_pair, message, error):
    conn, peer, sock = loop_pair
    refs = sys.getrefcount(message), sys.getrefcount(sock)

    def refused():
        with pytest.raises(error):
            conn.send(message)

    assert grows(refused) < 32 * 1024
    assert (sys.getrefcount(message), sys.getrefcount(sock)) == refs
    conn.send("still usable")
    assert peer.recv() == "still usable"


# --------------------------------------------------------------------------
# A request and its reply in one call

def test_exchange_sends_then_returns_the_next_message(raw_pair):
    a, b = raw_pair
    conn, peer = ring.Connection(a), ring.Connection(b)
    answering = run_in_thread(lambda: peer.send(("re", peer.recv())))
    assert conn.exchange("hello", WAIT) == ("re", "hello")
    joined(answering)
    assert conn._exchange_sent and a.gettimeout() == WAIT
    peer.send("queued")                     # a reply already there is read too
    assert conn.exchange("again", None) == "queued"
    assert peer.recv() == "again" and a.gettimeout() is None


# How an exchange can fail: what the peer does first, the message, the
# time-out, the error, whether the message went out, whether the connection
# goes on.
EXCHANGE_FAILURES = {
    "unencodable": (None, ("f", Unpicklable()), WAIT, ValueError, False, True),
    "too big": (None, b"x" * 200_000, WAIT, ValueError, False, True),
    "bad time-out": (None, "hello", -1, ValueError, False, True),
    "peer closed": (socket.SHUT_WR, "hello", WAIT, ring.ConnectionClosed, True, False),
    "time-out": (None, "hello", 0.2, TimeoutError, True, True),
}


@pytest.mark.parametrize("shutdown, message, timeout, error, sent, usable",
                         EXCHANGE_FAILURES.values(), ids=EXCHANGE_FAILURES.keys())
def test_failed_exchange_tells_whether_it_sent(raw_pair, shutdown, message, timeout, error,
                                               sent, usable):
    a, b = raw_pair
    conn, peer = ring.Connection(a, max_frame=100_000), ring.Connection(b)
    peer.send("warm-up")                    # one that went out before
    assert conn.exchange("first", WAIT) == "warm-up" and peer.recv() == "first"
    if shutdown is not None:
        b.shutdown(shutdown)
    with pytest.raises(error):
        conn.exchange(message, timeout)
    assert conn._exchange_sent is sent
    assert conn.closed is not usable
    if sent:
        assert peer.recv() == message
    if usable:
        peer.send("reply")
        assert conn.exchange("next", WAIT) == "reply"
        assert peer.recv() == "next"
