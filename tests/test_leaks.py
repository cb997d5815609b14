"""No reference, object, thread or descriptor is kept per call.

A served object is called many times over loopback, through every path a
request can take: a call that returns, one that raises, a name that does
not exist, a message of the wrong shape, a result that cannot be encoded,
and, on fresh connections, frames that end their connection (undecodable,
naming a refused global, oversized, not a request at all).  After a
warm-up round, the interpreter's allocated blocks are compared across
rounds: a real leak grows them in every round by at least one block per
call, so the smaller growth of two rounds must stay under a quarter of
a round's calls.  The control row, a served function that keeps one object
per call, shows that the measurement sees such a leak.
"""

import gc
import logging
import pickle
import socket
import sys
import threading
import time

import pytest

from velqo import ring
from velqo.protocol import REQUEST
from velqo.ulog import DravoPrint

from support import client_of, frame, header, open_fds, running_server

ALIAS = "leaks"
CALLS = 2000                 # per round, on one connection
CONNECTIONS = 400            # per round, one frame on each
ROUNDS = 2
WARM_UP = 4                  # a warm-up round is a quarter of a round
RESULT = ("result", [1, 2.5], {"k": b"v"})


class Served:
    def __init__(self):
        self.kept = []

    def echo(self, value):
        return value

    def result(self):
        return RESULT

    def fail(self, value):
        raise ValueError(value)

    def unencodable(self):
        return threading.Lock()

    def keep(self, value):
        self.kept.append(object())
        return value


@pytest.fixture(scope="module")
def quiet_log():
    """A server logger that makes every report but logs no line: the lines
    would pile up in pytest's log capture, which holds every record."""
    logger = logging.getLogger(f"velqo.{ALIAS}")
    logger.disabled = True
    yield DravoPrint(ALIAS, exclude=["velqo"])
    logger.disabled = False


@pytest.fixture(scope="module")
def served(quiet_log):
    obj = Served()
    with running_server(obj, alias=ALIAS, log=quiet_log) as server:
        yield server, obj


def settle(baseline_threads):
    """Wait for the handler threads of closed connections to end, then
    collect: what is left is what the calls kept."""
    deadline = time.monotonic() + 10
    while threading.active_count() > baseline_threads and time.monotonic() < deadline:
        time.sleep(0.01)
    gc.collect()
    return sys.getallocatedblocks()


def calls_on_one_connection(call):
    def run(server, client, part=1):
        for i in range(CALLS // part):
            call(client, i)
    return run, CALLS


def frames_on_fresh_connections(payload):
    def run(server, client, part=1):
        address = server.server_address
        for _ in range(CONNECTIONS // part):
            with socket.create_connection(address, timeout=10) as sock:
                sock.sendall(payload)
                sock.shutdown(socket.SHUT_WR)    # a truncated frame ends here
                while sock.recv(4096):           # the server hangs up
                    pass
    return run, CONNECTIONS


def expect_remote(exc_type, call):
    def run(client, i):
        with pytest.raises(exc_type):
            call(client, i)
    return run


def raw_request(message):
    """Send ``message`` pickled as it is on the client's connection and
    read the reply (the client would refuse to send it)."""
    def run(client, i):
        conn = client._conn
        conn._sock.sendall(frame(pickle.dumps(message, 5)))
        conn.recv()
    return run


PATHS = {
    "call that returns": calls_on_one_connection(
        lambda c, i: c.echo((i, "x" * 50, [i, {"k": i}]))),
    "shared result": calls_on_one_connection(lambda c, i: c.result()),
    "built-in functions": calls_on_one_connection(
        lambda c, i: (lambda: c.ping(i), c.stats, c.client)[i % 3]()),
    "call that raises": calls_on_one_connection(
        expect_remote(ValueError, lambda c, i: c.fail(i))),
    "short report": calls_on_one_connection(
        expect_remote(ValueError, lambda c, i: c.fail(i, traceback=False))),
    "missing name": calls_on_one_connection(
        expect_remote(Exception, lambda c, i: c.call(f"nothing{i % 7}"))),
    "wrong keyword": calls_on_one_connection(
        expect_remote(TypeError, lambda c, i: c.echo(i, other=1))),
    "unencodable result": calls_on_one_connection(
        expect_remote(Exception, lambda c, i: c.unencodable())),
    "request too short": calls_on_one_connection(
        raw_request((REQUEST, 1, f"{ALIAS}.echo"))),
    "arguments not iterable": calls_on_one_connection(
        raw_request((REQUEST, 1, f"{ALIAS}.echo", 5, {}))),
    "keywords not a dict": calls_on_one_connection(
        raw_request((REQUEST, 1, f"{ALIAS}.echo", (1,), 5))),
    "undecodable frame": frames_on_fresh_connections(frame(b"\xff\xfe garbage")),
    "refused global": frames_on_fresh_connections(
        frame(b"\x80\x05\x8c\x02os\x8c\x06system\x93\x8c\x04true\x85R.")),
    "oversized frame": frames_on_fresh_connections(header(ring.MAX_FRAME + 1)),
    "not a request": frames_on_fresh_connections(frame(pickle.dumps(12, 5))),
    "truncated frame": frames_on_fresh_connections(header(100) + b"\x80\x05"),
}


def references():
    """The references to the objects that every call passes through, and
    the open descriptors."""
    return {"result": sys.getrefcount(RESULT), "method": sys.getrefcount(Served.echo),
            "served class": sys.getrefcount(Served), "descriptors": open_fds()}


def measure(server, run):
    """The allocated blocks gained by each of ROUNDS rounds after a
    warm-up, and ``references()`` after the warm-up and at the end."""
    idle = threading.active_count()
    with client_of(server, ALIAS, timeout=10) as client:
        client.ping(0)                           # its handler thread is up
        threads = threading.active_count()
        run(server, client, WARM_UP)
        before = settle(threads)
        held = references()
        gains = []
        for _ in range(ROUNDS):
            run(server, client)
            after = settle(threads)
            gains.append(after - before)
            before = after
        still_held = references()
    settle(idle)
    return gains, held, still_held


@pytest.mark.slow
@pytest.mark.no_sanitizer("with PYTHONMALLOC=malloc, sys.getallocatedblocks() counts nothing")
@pytest.mark.parametrize("run, count", PATHS.values(), ids=PATHS.keys())
def test_no_growth_per_call(served, run, count):
    server, obj = served
    gains, held, still_held = measure(server, run)
    assert min(gains) < count // 4, f"allocated blocks grew by {gains} per {count} calls"
    assert still_held == held
    assert obj.kept == []


@pytest.mark.no_sanitizer("with PYTHONMALLOC=malloc, sys.getallocatedblocks() counts nothing")
def test_a_leak_of_one_object_per_call_is_seen(served):
    server, obj = served
    run, count = calls_on_one_connection(lambda c, i: c.keep(i))
    try:
        gains, _, _ = measure(server, run)
    finally:
        obj.kept.clear()
    assert min(gains) >= count, gains
