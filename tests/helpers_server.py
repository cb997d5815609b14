"""Stand-ins and fixtures for the tests of the request path, the threaded
server, serve/start and terminate.

- ``FakeConnection``: a message connection without a socket; it hands out
  queued messages (an exception in the queue is raised by ``recv``),
  records what is sent and reports itself closed once the queue is empty.
- ``RecordingLogger``: records every call with its level, its argument and
  the exception being handled at that moment; ``error`` returns a fresh
  ``Reported`` (or, with ``inner``, what the wrapped logger returns).
- ``bare_handler``: a ``RequestHandler`` whose hooks have not run, with the
  attributes that ``process`` needs.
- ``running_server``: a real ``Server`` on an ephemeral loopback port,
  served on a thread; leaving the block shuts it down, closes it and
  checks that no thread it started is left.
- ``Child``: a subprocess whose output lines can be awaited with a time
  limit.
"""

import contextlib
import queue
import socket
import subprocess
import sys
import threading

import velqo.server as vs

ADDRESS = ("127.0.0.1", 999)
JOIN_SECONDS = 10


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

    def info(self, text):
        self._record("info", text)
        if self.inner is not None:
            self.inner.info(text)

    def warning(self, text):
        self._record("warning", text)
        if self.inner is not None:
            self.inner.warning(text)

    def critical(self, text):
        self._record("critical", text)
        if self.inner is not None:
            self.inner.critical(text)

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


def free_port():
    """A loopback port that nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def run_script(directory, code, timeout=60):
    """Run ``code`` in a fresh isolated interpreter with ``directory`` as its
    working directory; returns the completed process (text output)."""
    import textwrap
    return subprocess.run([sys.executable, "-I", "-c", textwrap.dedent(code)],
                          cwd=directory, capture_output=True, text=True,
                          timeout=timeout)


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
