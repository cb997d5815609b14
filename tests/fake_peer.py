"""Small stand-ins for the far end of a velqo connection, for the tests.

``FakeServer(handler)`` listens on 127.0.0.1, accepts connections on a
thread of its own and runs ``handler(conn, msg)`` for every message a
client sends; it records what it received.  ``answer(table)`` makes a
handler that dispatches requests to functions the way a velqo server
does.  Leaving the ``with`` block closes everything and joins the threads.
"""

import gc
import os
import socket
import threading

import pytest

from velqo import ring
from velqo.protocol import RESPONSE
from velqo.ulog import DravoPrint, iformat


class FakeServer:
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
        self._acceptor.join(10)
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(10)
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
    a DravoPrint makes of the failure."""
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


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_leaks():
    """Fail a test that leaves a thread running or a file descriptor open."""
    gc.collect()
    threads = set(threading.enumerate())
    fds = open_fds()
    yield
    gc.collect()
    left = [t for t in threading.enumerate() if t not in threads]
    assert not left, f"threads left running: {left}"
    assert open_fds() <= fds, "file descriptors left open"
