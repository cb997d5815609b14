"""Stand-ins, helpers and shared data for the tests (the fixtures are in
conftest.py).

Wire data
- ``header``/``frame``: the frame layout written out here, independently
  of velqo.ring: an 8-byte big-endian length, then the payload.
- ``nested``: lists nested n levels deep.
- ``Evil``: an object that pickles as a call of any function.
- ``Point``: a module-level type that pickles fine but is on no allowlist.
- ``VALUES``: one value of every type the wire carries; ``HOSTILE``: named
  payloads that a safe decoder must refuse.

Peers and servers
- ``FakeServer(handler)``: a far end for clients: listens on 127.0.0.1,
  runs ``handler(conn, msg)`` for every message; ``answer(table)`` makes a
  handler that dispatches requests to functions as a velqo server does.
- ``FakeConnection``: a message connection without a socket; it hands out
  queued messages (an exception in the queue is raised by ``recv``),
  records what is sent and reports itself closed once the queue is empty.
- ``RecordingLogger``: records every call with its level, its argument and
  the exception being handled at that moment; ``error`` returns a fresh
  ``Reported`` (or, with ``inner``, what the wrapped logger returns).
- ``bare_handler``: a ``RequestHandler`` whose hooks have not run, with the
  attributes that ``process`` needs.
- ``Calc``/``service``: the object most tests expose, and a ServerBase
  serving it with a recording logger.
- ``running_server``: a real ``Server`` on an ephemeral loopback port,
  served on a thread; leaving the block shuts it down, closes it and
  checks that no thread it started is left; ``client_of(server)``: a
  client of it.

Processes
- ``Child``: a subprocess whose output lines can be awaited with a time
  limit; ``velqo_cli``: one run of ``python -m velqo``;
  ``MIDDLE_PROCESS``, ``process_ended``, ``end_leftovers``: process trees.
"""

import collections
import contextlib
import datetime
import decimal
import math
import os
import pickle
import queue
import random
import socket
import struct
import subprocess
import sys
import threading

import velqo.server as vs
from velqo import ring
from velqo.client import Client
from velqo.protocol import REQUEST, RESPONSE
from velqo.ulog import DravoPrint, iformat

JOIN_SECONDS = 10
ADDRESS = ("127.0.0.1", 999)

# The packages whose frames a server's logger leaves out of tracebacks.
EXCLUDE = ["velqo", "molvet", "pirsel"]


# --------------------------------------------------------------------------
# Addresses and descriptors

def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return range(low, high + 1)


# Ports below the kernel's ephemeral range, and outside the aliases' range
# (20000-29999): no connection or bind to port 0 of a test running beside
# this one takes such a port between free_port and the bind that follows.
_EPHEMERAL = _ephemeral_ports()
_SPARE_PORTS = [p for p in range(10000, 32768)
                if p not in _EPHEMERAL and not 20000 <= p <= 29999]
_random = random.SystemRandom()


def free_port():
    """A loopback port that nothing listened on a moment ago, picked at
    random among the spare ports (else one of the kernel's)."""
    for _ in range(50):
        port = _random.choice(_SPARE_PORTS) if _SPARE_PORTS else 0
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def local_address(client):
    """The local (host, port) of a connected velqo Client."""
    return client._conn._sock.getsockname()


def client_of(server, alias="calc", **kwargs):
    """A velqo Client of ``server`` (a Server listening on loopback)."""
    return Client(alias, port=server.server_address[1], **kwargs)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# --------------------------------------------------------------------------
# Wire data

def header(length):
    return struct.pack(">Q", length)


def frame(payload):
    return header(len(payload)) + payload


def nested(depth):
    """Lists nested ``depth`` levels deep: [[...[]...]]."""
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


class Evil:
    """Pickles as a call of ``function(*args)``."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return (self.function, self.args)


Point = collections.namedtuple("Point", "x y")

VALUES = [
    None, True, 0, -1, 2**100, 1.5, math.inf, complex(1, -2), "", "é" * 70,
    b"\x00\xff" * 10, bytearray(b"ab"), (), (1,), [1, [2, [3]]],
    {"a": {"b": [1, 2]}}, {1, 2}, frozenset({"x"}), slice(1, None, 2),
    datetime.datetime(2024, 5, 1, 12, 0, 1, 5),
    datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc),
    datetime.date(2024, 1, 31), datetime.time(23, 59), datetime.timedelta(-1, 5),
    decimal.Decimal("-1.50"),
    (REQUEST, 7, "calc.add", (1, 2), {"traceback": False}),
    (RESPONSE, 7, {("127.0.0.1", 5000): {"calc.add": {"count": 2}}}),
    b"x" * (3 * 2**20),                       # bigger than the receive buffer
]


def _deep_tuple(n):
    return b"\x80\x05)" + b"\x85" * n + b"."


def _global(module, name):
    return (b"\x8c" + bytes([len(module)]) + module.encode()
            + b"\x8c" + bytes([len(name)]) + name.encode() + b"\x93")


HOSTILE = {
    "garbage": b"\xff\xfe\x00 not a pickle",
    "empty": b"",
    "junk after stop": pickle.dumps(1, 5) + b"xx",
    "deep tuple": _deep_tuple(10**6),
    "deep tuple as dict key": b"\x80\x05}" + _deep_tuple(10**6)[2:-1] + b"K\x01s.",
    "deep list": b"\x80\x05" + b"]" * 10**5 + b"a" * (10**5 - 1) + b".",
    "deep frozensets": b"\x80\x05" + b"(" * 10**5 + b"\x91" * 10**5 + b".",
    "memo index far ahead": b"\x80\x05K\x01r\x00\x00\x40\x00.",
    "memo get never set": b"\x80\x05h\x05.",
    "bytes length claim": b"\x80\x05\x8e" + (2**62).to_bytes(8, "little") + b".",
    "str length claim": b"\x80\x05\x8d" + (2**40).to_bytes(8, "little") + b"ab.",
    "frame length claim": b"\x80\x05\x95" + (2**40).to_bytes(8, "little") + b"N.",
    "persistent id": b"\x80\x05K\x01Q.",
    "extension code": b"\x80\x05\x82\x01.",
    "out-of-band buffer": b"\x80\x05\x97.",
    "set of a huge range": b"\x80\x05" + _global("builtins", "set")
        + _global("builtins", "range") + b"\x8a\x06\x00\x00\x00\x00\x00\x01\x85R\x85R.",
    "bytearray of a huge size": b"\x80\x05" + _global("builtins", "bytearray")
        + b"\x8a\x06\x00\x00\x00\x00\x00\x01\x85R.",
    "stack underflow": b"\x80\x05a.",
    "unknown protocol": b"\x80\x09N.",
    "unbalanced stack": b"\x80\x05NN.",
    "getattr": pickle.dumps(getattr, 5),
    # A few bytes that a server would expand into a tuple of 2**40 items.
    "huge range": pickle.dumps(range(2**40), 5),
}


# --------------------------------------------------------------------------
# A fake far end for clients

class FakeServer:
    """Listens on 127.0.0.1 and accepts connections on a thread of its own;
    records every message received.  Leaving the ``with`` block closes
    everything and joins the threads."""

    def __init__(self, handler, max_connections=4):
        self.handler = handler
        self.received = []            # every message, in order
        self.connections = 0
        self.errors = []              # what ended each connection
        self._max = max_connections
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []
        self._socks = []
        self._lock = threading.Lock()
        self._acceptor = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._acceptor.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        self._acceptor.join(JOIN_SECONDS)
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(JOIN_SECONDS)
        for s in socks:
            s.close()
        self._listener.close()

    def _accept(self):
        while not self._stop.is_set() and self.connections < self._max:
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            sock.settimeout(None)
            with self._lock:
                self._socks.append(sock)
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock):
        conn = ring.Connection(sock)
        while not self._stop.is_set():
            try:
                msg = conn.recv()
            except Exception as e:
                self.errors.append(e)
                return
            self.received.append(msg)
            try:
                if self.handler(conn, msg) is False:
                    sock.shutdown(socket.SHUT_RDWR)   # hang up, no reply
                    return
            except OSError as e:
                self.errors.append(e)
                return


def answer(table, alias=""):
    """A handler that calls ``table[name]`` for the request "alias.name"
    (or "alias" for the key "") and replies with the result, or with what
    a DravoPrint makes of the failure, as a velqo server does."""
    log = DravoPrint(alias, exclude=["velqo"])

    def handle(conn, msg):
        _, msgid, fname, args, kwds = msg
        detailed = kwds.pop("traceback", True)
        name = fname[len(alias):].lstrip(".")
        try:
            result = table[name](*args, **kwds)
        except Exception as e:
            text = type(e).__name__ + iformat(fname, args, kwds) + " " + str(e)
            result = log.error(Exception(text) if detailed else str(e))
        conn.send((RESPONSE, msgid, result))
    return handle


def send_pickled(conn, obj):
    """Send ``obj`` pickled as it is, around the encoder's checks."""
    conn._sock.sendall(frame(pickle.dumps(obj, 5)))


# --------------------------------------------------------------------------
# Stand-ins for the server's collaborators

class Reported:
    """What the recording logger's ``error`` returns: one new object per
    report, so that a test can tell which report became the payload."""

    def __init__(self, report):
        self.report = report

    def __repr__(self):
        return f"Reported({self.report!r})"


class RecordingLogger:
    def __init__(self, inner=None):
        self.inner = inner
        self.calls = []               # (level, argument, handled exception)
        self.returned = []            # what error() returned, in order
        self._changed = threading.Condition()

    def _record(self, level, argument):
        with self._changed:
            self.calls.append((level, argument, sys.exc_info()[1]))
            self._changed.notify_all()

    def _line_method(level):
        def log(self, text):
            self._record(level, text)
            if self.inner is not None:
                getattr(self.inner, level)(text)
        log.__name__ = level
        return log

    info = _line_method("info")
    warning = _line_method("warning")
    critical = _line_method("critical")
    del _line_method

    def error(self, report):
        self._record("error", report)
        result = Reported(report) if self.inner is None else self.inner.error(report)
        self.returned.append(result)
        return result

    def lines(self, level=None):
        """(level, argument) of each call, or the arguments at one level."""
        with self._changed:
            if level is None:
                return [(lv, arg) for lv, arg, _ in self.calls]
            return [arg for lv, arg, _ in self.calls if lv == level]

    def wait_for(self, predicate, timeout=JOIN_SECONDS):
        """Wait until predicate(self) is true; returns its last value."""
        with self._changed:
            return self._changed.wait_for(lambda: predicate(self), timeout)


def disconnect_line(address):
    return f"Client{address} disconnected!"


class FakeConnection:
    def __init__(self, messages=(), onwebs=False):
        self.incoming = list(messages)
        self.sent = []
        self.received = 0
        self._onwebs = onwebs
        self._closed = False

    @property
    def closed(self):
        return self._closed or not self.incoming

    def recv(self):
        self.received += 1
        item = self.incoming.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def send(self, msg):
        self.sent.append(msg)


def bare_handler(server, connection, address=ADDRESS):
    handler = vs.RequestHandler.__new__(vs.RequestHandler)
    handler.request = None
    handler.client_address = address
    handler.server = server
    handler.record = {}
    handler._connection = connection
    return handler


class Calc:
    """The object that most tests expose."""

    def add(self, a, b=0):
        return a + b

    def div(self, a, b):
        return a / b

    def echo_kwds(self, **kwds):
        return kwds

    def interrupt(self):
        raise KeyboardInterrupt


def service(obj=None, alias="calc", inner=None):
    """A ServerBase serving ``obj`` (a new Calc) with a recording logger."""
    base = vs.ServerBase(Calc() if obj is None else obj, alias)
    base.log = RecordingLogger(inner)
    return base


def wait_threads_gone(before, timeout=JOIN_SECONDS):
    """Join the threads started since ``before``; return those still alive."""
    for thread in set(threading.enumerate()) - before:
        thread.join(timeout)
    return [t for t in set(threading.enumerate()) - before if t.is_alive()]


@contextlib.contextmanager
def running_server(obj=None, alias="calc", log=None):
    """Serve ``obj`` on 127.0.0.1, an ephemeral port; yields the server.

    Clients must be closed inside the block: a connection still open at the
    end keeps its handler thread alive, which fails the check."""
    before = set(threading.enumerate())
    server = vs.Server(("127.0.0.1", 0), vs.RequestHandler,
                       obj=Calc() if obj is None else obj, alias=alias)
    server.log = log if log is not None else RecordingLogger(
        vs.DravoPrint(alias, exclude=["velqo"]))
    loop = threading.Thread(target=server.serve_forever,
                            kwargs={"poll_interval": 0.05}, daemon=True)
    loop.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        loop.join(JOIN_SECONDS)
        left = wait_threads_gone(before)
        assert left == [], f"threads left behind: {left}"
        assert server.socket.fileno() == -1


# --------------------------------------------------------------------------
# Processes

class Child:
    """A Python subprocess running ``script`` (a file) with ``args``;
    ``expect`` waits for a line of its standard output."""

    def __init__(self, script, *args, cwd=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-u", str(script), *map(str, args)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
        self.out = []
        self.err = []
        self._lines = queue.Queue()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.out, True),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err, False),
                             daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, into, forward):
        for line in stream:
            into.append(line.rstrip("\n"))
            if forward:
                self._lines.put(line.rstrip("\n"))
        if forward:
            self._lines.put(None)

    def expect(self, prefix, timeout=30):
        """The first (next) stdout line that starts with ``prefix``."""
        while True:
            try:
                line = self._lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no line {prefix!r} within {timeout} s; "
                                     f"stderr: {self.err}") from None
            if line is None:
                raise AssertionError(f"child ended without {prefix!r}; "
                                     f"stdout: {self.out}, stderr: {self.err}")
            if line.startswith(prefix):
                return line

    def wait(self, timeout=30):
        """Wait for the end of the child; returns its exit code."""
        try:
            code = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(JOIN_SECONDS)
        for reader in self._readers:
            reader.join(JOIN_SECONDS)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait(JOIN_SECONDS)
        self.proc.stdout.close()
        self.proc.stderr.close()


def velqo_cli(*argv, cwd):
    """One run of ``python -m velqo`` with these arguments; the completed
    process (text output)."""
    return subprocess.run([sys.executable, "-m", "velqo", *map(str, argv)],
                          capture_output=True, text=True, cwd=cwd, timeout=60)


def process_ended(pid, timeout=JOIN_SECONDS):
    """Whether process ``pid`` is gone (or a zombie) within ``timeout``."""
    import psutil
    try:
        process = psutil.Process(pid)
    except psutil.NoSuchProcess:
        return True
    try:
        process.wait(timeout)
        return True
    except psutil.TimeoutExpired:
        return process.status() == psutil.STATUS_ZOMBIE


# A process with one child of its own (the "leaf"); it prints the leaf's pid
# and, on SIGTERM, waits for the leaf to end before it exits, so that the
# leaf is reaped by its own parent whatever the order of the signals.
MIDDLE_PROCESS = '''
import signal, subprocess, sys, time
leaf = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
def stop(*_):
    leaf.wait()
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
print(leaf.pid, flush=True)
time.sleep(60)
'''


def end_leftovers(pids):
    """Kill what a failed test may have left of a process tree."""
    import psutil
    for pid in pids:
        try:
            psutil.Process(pid).kill()
        except psutil.Error:
            pass
