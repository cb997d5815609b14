"""The cap on the connections that a server serves at once
(velqo.ring.MAX_CONNECTIONS): connections over it wait in the listen
backlog, unaccepted, and are served in turn as others end; the server's
threads stay bounded, it burns no CPU while it waits, and it logs reaching
the cap and leaving it once per episode."""

import os
import pickle
import socket
import threading
import time

import pytest

import velqo.server as vs
from velqo import ring
from velqo.protocol import REQUEST, RESPONSE

from support import (JOIN_SECONDS, Child, RecordingLogger, client_of, frame, open_fds,
                     running_server)

CAP = 4
CAP_LINE = (f"Reached the cap of {CAP} connections (velqo.ring.MAX_CONNECTIONS); "
            f"new connections wait until one ends")
AGAIN_LINE = "Accepting connections again"


def _request(msgid, a, b):
    return frame(pickle.dumps((REQUEST, msgid, "calc.add", (a, b), {}), 5))


def _reply(sock):
    """The next reply on a raw socket, unpickled."""
    head = _exactly(sock, 8)
    return pickle.loads(_exactly(sock, int.from_bytes(head, "big")))


def _exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"connection ended after {len(data)} of {n} bytes"
        data += chunk
    return data


def _cpu_ticks():
    """utime + stime of this process, in clock ticks."""
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def _cap_lines(log):
    return [text for level, text in log.lines() if text in (CAP_LINE, AGAIN_LINE)]


@pytest.fixture
def capped(monkeypatch):
    monkeypatch.setattr(ring, "MAX_CONNECTIONS", CAP)
    log = RecordingLogger()
    with running_server(log=log) as server:
        yield server, log


@pytest.mark.slow
def test_connections_over_the_cap_wait_and_are_served_in_turn(capped):
    server, log = capped
    threads = threading.active_count()
    held = [client_of(server, timeout=JOIN_SECONDS) for _ in range(CAP)]
    waiting = []
    try:
        for client in held:                 # each accepted and served
            assert client.add(1, 1) == 2
        for n in range(6):
            sock = socket.create_connection(server.server_address, timeout=JOIN_SECONDS)
            waiting.append(sock)
            sock.sendall(_request(n, n, 100))
        assert log.wait_for(lambda log: CAP_LINE in log.lines("warning"))

        # Over a second at the cap, the serving loop has come back to wait
        # for a slot more than once: it neither spins nor logs again.
        ticks, began = _cpu_ticks(), time.monotonic()
        time.sleep(1.2)
        busy = (_cpu_ticks() - ticks) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - began)
        assert busy < 0.25, f"{busy:.0%} of a CPU while at the cap"
        assert threading.active_count() <= threads + CAP
        assert _cap_lines(log) == [CAP_LINE]
        assert len(server.statistics) == CAP
        for sock in waiting:                # accepted by the kernel only
            sock.setblocking(False)
            with pytest.raises(BlockingIOError):
                sock.recv(1)
            sock.settimeout(JOIN_SECONDS)

        # Each connection that ends lets the oldest waiting one in.
        leaving = list(held)
        for n, sock in enumerate(waiting):
            leaving.pop(0).close()
            assert _reply(sock) == (RESPONSE, n, n + 100)
            assert threading.active_count() <= threads + CAP
            leaving.append(sock)
        lines = _cap_lines(log)
        assert lines[-1] == AGAIN_LINE
        assert lines == [CAP_LINE, AGAIN_LINE] * (len(lines) // 2)
    finally:
        for client in held:
            client.close()
        for sock in waiting:
            sock.close()


def test_no_cap_serves_every_connection_at_once(monkeypatch):
    monkeypatch.setattr(ring, "MAX_CONNECTIONS", None)
    with running_server() as server:
        clients = [client_of(server, timeout=JOIN_SECONDS) for _ in range(3 * CAP)]
        try:
            assert [c.add(n, 1) for n, c in enumerate(clients)] == list(range(1, 3 * CAP + 1))
            assert len(server.statistics) == 3 * CAP
        finally:
            for client in clients:
                client.close()
        assert CAP_LINE not in server.log.lines("warning")


@pytest.mark.parametrize("cap, error, match", [
    (0, ValueError, "at least 1, not 0"),
    (-3, ValueError, "at least 1, not -3"),
    (True, TypeError, "int or None, not bool"),
    ("4", TypeError, "int or None, not str"),
    (4.0, TypeError, "int or None, not float"),
])
def test_a_cap_that_is_not_a_positive_int_is_refused_before_binding(monkeypatch, cap,
                                                                     error, match):
    monkeypatch.setattr(ring, "MAX_CONNECTIONS", cap)
    before = open_fds()
    with pytest.raises(error, match=match):
        vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=object(), alias="c")
    assert open_fds() == before


# --- the default, from the descriptor limit

DEFAULT_CAP_SERVER = r"""
import resource, sys, threading
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), hard))
import velqo.server as vs            # velqo.ring reads the lowered limit
from velqo import ring

lock = threading.Lock()

class Log:
    def _line(level):
        def line(self, text):
            with lock:                  # whole lines, from every thread
                sys.stdout.write(f"{level} {text}\n")
                sys.stdout.flush()
        return line
    info, warning, critical, error = map(_line, ["INFO", "WARNING", "CRITICAL", "ERROR"])

class Calc:
    def add(self, a, b):
        return a + b

server = vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=Calc(), alias="calc")
server.log = Log()
print("PORT", server.server_address[1], ring.MAX_CONNECTIONS, flush=True)
server.serve_forever(poll_interval=0.05)
"""


def test_the_default_cap_keeps_a_server_within_its_descriptors(tmp_path):
    """With few descriptors, more clients than the server could hold: they
    wait at the cap instead of failing the server's accept."""
    script = tmp_path / "server.py"
    script.write_text(DEFAULT_CAP_SERVER)
    limit = ring.DESCRIPTOR_RESERVE + 2 * 6
    child = Child(script, limit)
    socks = []
    try:
        _, port, cap = child.expect("PORT").split()
        assert int(cap) == ring.connection_cap(limit) == 6
        for n in range(100):                # more than the limit allows
            sock = socket.create_connection(("127.0.0.1", int(port)), timeout=JOIN_SECONDS)
            socks.append(sock)
            sock.sendall(_request(n, n, 1))
        replies = [_reply(sock) for sock in socks[:6]]
        child.expect("WARNING Reached the cap of 6 connections")
        for n, sock in enumerate(socks):    # served in turn as each leaves
            if n >= 6:
                replies.append(_reply(sock))
            sock.close()
        assert replies == [(RESPONSE, n, n + 1) for n in range(100)]
    finally:
        for sock in socks:
            sock.close()
        child.close()
    lines = child.out
    assert not [line for line in lines if "Cannot accept" in line or line.startswith("ERROR")]
    assert not [line for line in child.err if "Traceback" in line], child.err



def test_a_request_shut_down_twice_gives_its_slot_back_once(monkeypatch):
    """socketserver shuts a request down itself when starting its thread
    fails (Ctrl+C landing there), and the thread, once started, does so
    too: the slot comes back once, so the cap still holds after (before,
    the second release overflowed the semaphore and ended the server)."""
    monkeypatch.setattr(ring, "MAX_CONNECTIONS", CAP)
    server = vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=lambda: None, alias="calc")
    server.log = RecordingLogger()
    clients = []
    try:
        clients = [socket.create_connection(server.server_address, timeout=5)
                   for _ in range(CAP + 1)]
        first, _ = server.get_request()
        server.shutdown_request(first)
        server.shutdown_request(first)          # gives nothing back a second time
        taken = [server.get_request()[0] for _ in range(CAP)]
        with pytest.raises(TimeoutError):       # every slot taken: the next waits
            server.get_request()
        for request in taken:
            server.shutdown_request(request)
        assert server._holding == {}
    finally:
        for client in clients:
            client.close()
        server.server_close()
