"""Client: per-call time-outs, a time-out changed on a live client, a pool
of connections shared by threads, and batches of pipelined calls."""

import threading

import pytest

from support import JOIN_SECONDS, FakeServer, answer
from velqo import client as client_module
from velqo.client import Client
from velqo.protocol import RESPONSE, RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")


def slow(seconds, gate=threading.Event()):
    """Return after ``seconds`` (the gate is never set: a plain wait)."""
    gate.wait(seconds)
    return seconds


TABLE = {"add": lambda a, b: a + b, "div": lambda a, b: a / b,
         "slow": slow, "echo": lambda *a, **k: (a, k)}


@pytest.fixture
def calc():
    with FakeServer(answer(TABLE, alias="calc")) as server:
        yield server


def client_for(server, **kw):
    kw.setdefault("timeout", JOIN_SECONDS)
    return Client("calc", port=server.port, **kw)


# --------------------------------------------------------------------------
# Time-outs

@pytest.mark.parametrize("how", ["with_options", "options_call",
                                 "nested_options"])
def test_per_call_timeout_leaves_the_remote_keywords_alone(calc, how):
    with client_for(calc, timeout=0.2) as c:
        view = c.with_options(timeout=JOIN_SECONDS)
        if how == "with_options":
            result = view.echo(timeout=1, traceback=True)
        elif how == "options_call":
            result = view.call("echo", timeout=1, traceback=True)
        else:
            result = view.with_options().echo(timeout=1, traceback=True)
        assert result == ((), {"timeout": 1})
        assert c.with_options(timeout=JOIN_SECONDS).slow(0.5) == 0.5
        with pytest.raises(TimeoutError, match="within 0.2 s"):
            c.slow(0.5)                  # the client's own time-out again


def test_timeout_set_on_a_live_client_applies_to_the_next_call(calc):
    with client_for(calc, timeout=JOIN_SECONDS) as c:
        assert c.slow(0.3) == 0.3        # connected with the long time-out
        c.timeout = 0.1
        with pytest.raises(TimeoutError, match="within 0.1 s"):
            c.slow(0.5)
        c.timeout = JOIN_SECONDS
        assert c.slow(0.3) == 0.3


def test_per_call_timeout_on_a_batch(calc):
    with client_for(calc, timeout=JOIN_SECONDS) as c:
        batch = c.with_options(timeout=0.1).batch()
        batch.add(1, 2)
        batch.slow(0.5)
        with pytest.raises(TimeoutError):
            batch.send()
        assert not c.connected           # its late replies are never read
        assert c.add(2, 2) == 4


# --------------------------------------------------------------------------
# Threads

def gathering(parties):
    """A handler that answers each request only once ``parties`` requests
    are being handled at the same time (each connection has a thread of
    its own in FakeServer), or fails them after a while."""
    barrier = threading.Barrier(parties, timeout=JOIN_SECONDS / 2)
    handle = answer(TABLE, alias="calc")

    def handler(conn, msg):
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            conn.send((RESPONSE, msg[1], "alone"))
            return
        handle(conn, msg)
    return handler


def run_threads(c, count):
    results = [None] * count

    def work(k):
        try:
            results[k] = c.add(k, 1)
        except Exception as e:
            results[k] = e
    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_SECONDS)
    return results


def test_pool_runs_calls_of_several_threads_at_once():
    with FakeServer(gathering(4)) as server, \
            client_for(server, pool=4) as c:
        assert run_threads(c, 4) == [1, 2, 3, 4]
        assert server.connections == 4
        # The connections are kept for later calls.
        assert run_threads(c, 4) == [1, 2, 3, 4]
        assert server.connections == 4


def test_without_a_pool_threads_take_turns_on_one_connection(calc):
    with client_for(calc) as c:
        results = [[] for _ in range(4)]

        def work(k):
            results[k] = [c.add(k, i) for i in range(25)]
        threads = [threading.Thread(target=work, args=(k,))
                   for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_SECONDS)
    assert results == [[k + i for i in range(25)] for k in range(4)]
    assert calc.connections == 1


def test_a_failed_connect_lets_a_waiting_call_try_in_turn(monkeypatch):
    attempts = []

    def refused(self, timeout):
        attempts.append(timeout)
        threading.Event().wait(0.1)      # the other calls queue meanwhile
        raise ConnectionRefusedError("refused")

    monkeypatch.setattr(Client, "_open", refused)
    c = Client("calc", port=1, timeout=JOIN_SECONDS)
    results = run_threads(c, 3)
    assert [type(r) for r in results] == [ConnectionRefusedError] * 3
    assert len(attempts) == 3 and not c.connected


def test_calls_racing_with_close_all_succeed_and_leave_nothing_open():
    closes = 0
    with FakeServer(answer(TABLE, alias="calc"), max_connections=500) as server:
        c = client_for(server, pool=2)
        stop = threading.Event()

        def closing():
            nonlocal closes
            while not stop.wait(0.002):
                c.close()
                closes += 1
        closer = threading.Thread(target=closing)
        closer.start()
        results = [None] * 4

        def work(k):
            results[k] = [c.add(k, i) for i in range(100)]
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_SECONDS)
        stop.set()
        closer.join(JOIN_SECONDS)
        c.close()
        assert results == [[k + i for i in range(100)] for k in range(4)]
        assert not c.connected
        # At most the pool's two connections between two closes.
        assert server.connections <= 2 * (closes + 2)


def test_pool_size_is_checked():
    for pool in (0, -1, 1.5, True, "2"):
        with pytest.raises(ValueError, match="pool"):
            Client("calc", port=1, pool=pool)


def test_close_while_a_call_runs_closes_that_connection_after_it(calc):
    with client_for(calc) as c:
        outcome = []
        thread = threading.Thread(target=lambda: outcome.append(c.slow(0.3)))
        thread.start()
        while not calc.received:
            threading.Event().wait(0.01)
        c.close()
        thread.join(JOIN_SECONDS)
        assert outcome == [0.3]
        assert not c.connected
        assert c.add(1, 1) == 2
    assert calc.connections == 2


# --------------------------------------------------------------------------
# Batches

def replying_after(count):
    """A handler that holds every reply until ``count`` requests came in:
    only a client that sends them all before reading gets any reply."""
    held = []
    handle = answer(TABLE, alias="calc")

    def handler(conn, msg):
        held.append(msg)
        if len(held) == count:
            for request in held:
                handle(conn, request)
    return handler


def test_batch_sends_every_call_before_reading_and_keeps_the_order():
    with FakeServer(replying_after(5)) as server, client_for(server) as c:
        with c.batch() as batch:
            for k in range(4):
                batch.add(k, 10)
            batch.call("echo", "x", key=1)
        assert batch.results == [10, 11, 12, 13, (("x",), {"key": 1})]
        ids = [m[1] for m in server.received]
        assert ids == sorted(ids) and len(set(ids)) == 5
    assert server.connections == 1


def test_failed_call_in_a_batch(calc):
    with client_for(calc) as c:
        batch = c.batch()
        batch.add(1, 2)
        batch.div(1, 0)
        batch.add(3, 4)
        with pytest.raises(ZeroDivisionError) as info:
            batch.send()
        assert isinstance(info.value, RemoteError)
        assert info.value.call == "calc.div(1, 0)"
        # Every reply was read: the connection is in step for the next call.
        assert c.add(5, 5) == 10
        again = c.batch()
        again.div(1, 0)
        again.add(1, 1)
        first, second = again.send(return_exceptions=True)
        assert isinstance(first, RemoteError) and second == 2
    assert calc.connections == 1


def test_batch_with_an_unpicklable_argument_sends_nothing(calc):
    with client_for(calc) as c:
        batch = c.batch()
        batch.add(1, 2)
        batch.add(threading.Lock(), 1)
        with pytest.raises(TypeError):
            batch.send()
        assert c.add(1, 1) == 2
    assert [m[2] for m in calc.received] == ["calc.add"]


def test_batch_bigger_than_one_write_goes_out_in_rounds(calc, monkeypatch):
    monkeypatch.setattr(client_module, "BATCH_WRITE", 4096)
    blob = b"x" * 1000
    with client_for(calc) as c:
        batch = c.batch()
        for k in range(40):
            batch.echo(k, blob)
        results = batch.send()
    assert results == [((k, blob), {}) for k in range(40)]


def test_batch_edge_cases(calc):
    with client_for(calc) as c:
        assert c.batch().send() == []
        batch = c.batch()
        batch.add(1, 1)
        assert batch.send() == [2]
        with pytest.raises(RuntimeError, match="sent already"):
            batch.add(2, 2)
        with pytest.raises(RuntimeError, match="sent already"):
            batch.send()
        with pytest.raises(KeyError):
            with c.batch() as unsent:
                unsent.add(1, 1)
                raise KeyError("the block failed")
        with pytest.raises(RuntimeError, match="no results"):
            unsent.results
    assert [m[2] for m in calc.received] == ["calc.add"]


def test_batch_reply_out_of_order_is_refused():
    def swapped(conn, msg, held=[]):
        held.append(msg)
        if len(held) == 2:
            for request in reversed(held):
                conn.send((RESPONSE, request[1], "x"))

    from velqo import ring
    with FakeServer(swapped) as server, client_for(server) as c:
        batch = c.batch()
        batch.a()
        batch.b()
        with pytest.raises(ring.ProtocolError, match="does not answer"):
            batch.send()
        assert not c.connected
