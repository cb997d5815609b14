"""velqo.aio.AsyncClient against a real server and against fake ones."""

import asyncio
import os
import threading
import time

import pytest

import velqo
from support import JOIN_SECONDS, FakeServer, answer, free_port, send_pickled
from velqo import ring
from velqo.aio import AsyncClient
from velqo.protocol import RESPONSE, RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")


class Calc:
    def __init__(self):
        self._lock = threading.Lock()
        self.running = 0
        self.most = 0            # the most calls of slow() at once
        self.threads = {}        # seconds slept -> the server's threads

    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def slow(self, seconds):
        with self._lock:
            self.running += 1
            self.most = max(self.most, self.running)
            self.threads.setdefault(seconds, []).append(threading.get_ident())
        try:
            threading.Event().wait(seconds)
        finally:
            with self._lock:
                self.running -= 1
        return seconds


@pytest.fixture
def calc():
    return Calc()


@pytest.fixture
def served(calc):
    with velqo.serving(calc, alias="calc", port=None) as handle:
        yield handle


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, JOIN_SECONDS * 2))


def local_addresses(client):
    """The local (host, port) of each connection in a client's pool, as the
    server's statistics name them."""
    return [link.writer.get_extra_info("sockname")[:2]
            for link in client._links]


def wait_until(predicate):
    deadline = time.monotonic() + JOIN_SECONDS
    while not predicate():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.01)


def test_gather_of_many_calls_uses_one_connection(served):
    async def main():
        async with AsyncClient("calc", port=served.port) as c:
            results = await asyncio.gather(*(c.add(i, 1) for i in range(100)))
            return results, await c.stats(), c.in_flight

    results, stats, in_flight = run(main())
    assert results == list(range(1, 101))
    (record,) = stats.values()
    assert record["calc.add"] == {"count": 100}
    assert in_flight == 0


def test_names_and_remote_errors(served):
    async def main():
        async with AsyncClient("calc", port=served.port) as c:
            assert await c.call("add", 2, 3) == 5
            assert await c.ping({"x": (1, 2)}) == {"x": (1, 2)}
            with pytest.raises(ZeroDivisionError) as info:
                await c.div(1, 0)
            assert isinstance(info.value, RemoteError)
            assert info.value.call == "calc.div(1, 0)"
            assert info.value.remote_traceback
            with pytest.raises(RemoteError) as info:
                await c.div(1, 0, traceback=False)
            assert info.value.remote_traceback is None
            with pytest.raises(TypeError):   # cannot be pickled: not sent
                await c.add(threading.Lock(), 1)
            with pytest.raises(AttributeError):
                c._private
            return await c.add(1, 1)

    assert run(main()) == 2


@pytest.mark.parametrize("give_up", ["timeout", "cancel"])
def test_a_call_that_gives_up_leaves_the_connection_working(served, give_up):
    async def main():
        async with AsyncClient("calc", port=served.port) as c:
            if give_up == "timeout":
                with pytest.raises(TimeoutError, match="within 0.1 s"):
                    await c.with_options(timeout=0.1).slow(0.4)
            else:
                task = asyncio.ensure_future(c.slow(0.4))
                await asyncio.sleep(0.1)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            assert c.in_flight == 1           # its reply is still to come
            # The next reply follows the late one, which is dropped.
            assert await c.add(1, 2) == 3
            assert c.in_flight == 0
            return await c.stats()

    stats = run(main())
    (record,) = stats.values()
    assert record["calc.slow"] == {"count": 1}


def test_timeout_set_on_a_live_client_applies_to_the_next_call(served):
    async def main():
        async with AsyncClient("calc", port=served.port) as c:
            assert await c.slow(0.2) == 0.2
            c.timeout = 0.05
            with pytest.raises(TimeoutError):
                await c.slow(0.3)
            c.timeout = JOIN_SECONDS
            return await c.add(1, 1)

    assert run(main()) == 2


def hold_then_hang_up(conn, msg):
    """No reply to "hold"; hang up on "die"; answer the rest."""
    name = msg[2]
    if name.endswith("hold"):
        return None
    if name.endswith("die"):
        return False
    conn.send((RESPONSE, msg[1], "fine"))


def test_a_dropped_connection_fails_every_call_in_flight():
    async def main(port):
        async with AsyncClient("calc", port=port) as c:
            calls = [c.hold(), c.hold(), c.die()]
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            assert not c.connected and c.in_flight == 0
            return outcomes, await c.other()   # connects anew

    with FakeServer(hold_then_hang_up) as server:
        outcomes, after = run(main(server.port))
        assert server.connections == 2
    assert after == "fine"
    assert all(isinstance(o, ConnectionError) for o in outcomes), outcomes
    assert "calc.hold" in str(outcomes[0])
    assert f"127.0.0.1:{server.port}" in str(outcomes[0])


def test_connection_refused_names_the_address():
    port = free_port()

    async def main():
        async with AsyncClient("calc", port=port) as c:
            await c.add(1, 2)

    with pytest.raises(ConnectionError, match=f"127.0.0.1:{port}"):
        run(main())


# Malformed and hostile replies: the table of test_replies.py, run on both
# clients.


def test_trusted_client_accepts_any_type():
    value = os.stat_result(range(10))

    async def main(port, trusted):
        async with AsyncClient("calc", port=port, trusted=trusted) as c:
            return await c.stat()

    with FakeServer(lambda conn, msg: send_pickled(
            conn, (RESPONSE, msg[1], value))) as server:
        with pytest.raises(ring.ProtocolError):
            run(main(server.port, False))
        assert run(main(server.port, True)) == value


def test_close_fails_the_calls_in_flight():
    async def main(port):
        c = AsyncClient("calc", port=port)
        task = asyncio.ensure_future(c.hold())
        while not c.in_flight:
            await asyncio.sleep(0.01)
        await c.close()
        with pytest.raises(ConnectionError, match="closed its connection"):
            await task

    with FakeServer(hold_then_hang_up) as server:
        run(main(server.port))


def test_frame_limit_on_requests_and_replies():
    async def main(port):
        async with AsyncClient("calc", port=port, max_frame=1000) as c:
            with pytest.raises(ValueError, match="exceeds the limit"):
                await c.echo(b"x" * 2000)
            assert await c.echo(b"y" * 10) == b"y" * 10
            with pytest.raises(ring.ProtocolError, match="exceeds the limit"):
                await c.echo(b"y" * 500, times=4)

    handle = answer({"echo": lambda data, times=1: data * times}, alias="calc")
    with FakeServer(handle) as server:
        run(main(server.port))
        assert len(server.received) == 2



# --------------------------------------------------------------------------
# A pool of connections

@pytest.mark.parametrize("pool, calls, most", [
    (20, 20, 15),       # all at once, give or take a thread starting late
    (3, 9, 3),
    (1, 5, 1),          # one after another
])
def test_slow_calls_run_at_once_on_up_to_pool_connections(served, calc, pool,
                                                          calls, most):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=pool) as c:
            naps = await asyncio.gather(*(c.slow(0.2) for _ in range(calls)))
            opened = local_addresses(c)
            # Idle connections take the next calls: none is opened.
            sums = await asyncio.gather(*(c.add(i, 1) for i in range(calls)))
            return naps, sums, opened, local_addresses(c), await c.stats()

    naps, sums, opened, after, stats = run(main())
    assert naps == [0.2] * calls and sums == list(range(1, calls + 1))
    assert most <= calc.most <= pool
    assert len(opened) == pool and after == opened
    assert set(stats) == set(opened)
    # The slow calls were spread evenly: each went to the least busy.
    assert [record["calc.slow"]["count"] for record in stats.values()] \
        == [calls // pool] * pool


def test_connection_of_a_cancelled_call_takes_no_call_until_its_reply(served):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=2) as c:
            task = asyncio.ensure_future(c.slow(0.4))
            while not c.in_flight:
                await asyncio.sleep(0.01)
            [first] = local_addresses(c)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The calls go to a second connection, busier as it is.
            sums = await asyncio.gather(*(c.add(i, i) for i in range(4)))
            during = await c.stats()
            while c.in_flight:            # until the late reply is in
                await asyncio.sleep(0.01)
            # Idle again, the first connection takes the next call.
            await asyncio.gather(c.add(1, 1), c.add(2, 2))
            return first, sums, during, await c.stats()

    first, sums, during, after = run(main())
    assert sums == [0, 2, 4, 6]
    assert "calc.add" not in during[first]
    (second,) = set(during) - {first}
    assert during[second]["calc.add"] == {"count": 4}
    assert after[first]["calc.add"] == {"count": 1}


def test_connection_of_a_timed_out_call_is_replaced_without_its_reply(served):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=2,
                               timeout=0.2) as c:
            await c.connect()
            [first] = local_addresses(c)
            with pytest.raises(TimeoutError, match="within 0.2 s"):
                await c.slow(0.8)
            assert await c.add(1, 1) == 2     # on a second connection
            # No reply within the time-out again: the first one is closed.
            while first in local_addresses(c):
                await asyncio.sleep(0.01)
            assert c.in_flight == 0
            # The pool has room for one in its place.
            naps = await asyncio.gather(c.slow(0.05), c.slow(0.05))
            return first, naps, local_addresses(c)

    first, naps, now = run(main())
    assert naps == [0.05, 0.05]
    assert len(now) == 2 and first not in now
    # The server ends the connection once the call it runs is over.
    wait_until(lambda: first not in served.statistics)


def test_calls_behind_a_late_reply_end_before_their_connection(served, calc):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=2,
                               timeout=5) as c:
            # Both connections busy: the third call queues behind the first,
            # which gives up at 0.2 s and whose connection is given up at
            # 0.4 s, while the third still waits for its reply.
            outcomes = await asyncio.gather(
                c.with_options(timeout=0.2).slow(0.6), c.slow(0.05),
                c.slow(0.07), return_exceptions=True)
            return outcomes, len(local_addresses(c))

    outcomes, left = run(main())
    assert isinstance(outcomes[0], TimeoutError), outcomes
    assert outcomes[1:] == [0.05, 0.07]
    assert calc.threads[0.6] == calc.threads[0.07]    # the same connection
    assert left == 1


def test_a_call_waits_while_every_connection_awaits_a_late_reply(served):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=2) as c:
            tasks = [asyncio.ensure_future(c.slow(0.3)) for _ in range(2)]
            while c.in_flight < 2:
                await asyncio.sleep(0.01)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            with pytest.raises(TimeoutError, match="no connection to .* was "
                               "free for calc.add within 0.05 s"):
                await c.with_options(timeout=0.05).add(1, 1)
            # Sent once a connection has its late reply.
            total = await c.add(1, 2)
            return total, c.in_flight, await c.stats()

    total, in_flight, stats = run(main())
    assert total == 3 and in_flight <= 1
    assert sum(record.get("calc.add", {}).get("count", 0)
               for record in stats.values()) == 1


def test_pool_must_be_a_positive_int():
    for pool in (0, -1, 2.0, "2", True):
        with pytest.raises(ValueError, match="pool must be an int"):
            AsyncClient("calc", port=1, pool=pool)


# --------------------------------------------------------------------------
# Batches

def test_batch_results_and_errors(served):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=4) as c:
            async with c.batch() as b:
                b.add(1, 2)
                b.call("add", 3, 4)
            assert b.results == [3, 7]

            failing = c.batch()
            failing.add(1, 2)
            failing.div(1, 0)
            failing.add(3, 4)
            with pytest.raises(ZeroDivisionError) as info:
                await failing.send()
            assert isinstance(info.value, RemoteError)
            assert info.value.call == "calc.div(1, 0)"
            assert failing.results == [3, info.value, 7]

            kept = c.with_options(timeout=5).batch()
            kept.div(1, 0)
            kept.add(1, 1)
            first, second = await kept.send(return_exceptions=True)
            assert isinstance(first, ZeroDivisionError) and second == 2

            late = c.with_options(timeout=0.1).batch()
            late.add(1, 1)
            late.slow(0.3)
            with pytest.raises(TimeoutError, match="calc.slow within 0.1 s"):
                await late.send()

            # Checked whole before anything of it is sent.
            bad = c.batch()
            bad.add(1, 2)
            bad.add(threading.Lock(), 1)
            with pytest.raises(TypeError):
                await bad.send()
            return await c.stats()

    stats = run(main())
    adds = sum(record.get("calc.add", {}).get("count", 0)
               for record in stats.values())
    assert adds == 2 + 2 + 1 + 1


def test_batches_go_out_on_one_connection_each(served):
    async def main():
        async with AsyncClient("calc", port=served.port, pool=4) as c:
            batches = [c.batch() for _ in range(2)]
            for k, batch in enumerate(batches):
                for i in range(3):
                    batch.slow(0.05 * (k + 1))
            results = await asyncio.gather(*(b.send() for b in batches))
            return results, await c.stats()

    results, stats = run(main())
    assert results == [[0.05] * 3, [0.1] * 3]
    counts = [record.get("calc.slow", {}).get("count", 0)
              for record in stats.values()]
    assert sorted(counts) == [3, 3]


def test_batch_edge_cases(served):
    async def main():
        async with AsyncClient("calc", port=served.port) as c:
            empty = c.batch()
            assert await empty.send() == [] and len(empty) == 0
            with pytest.raises(RuntimeError, match="sent already"):
                empty.add(1, 1)
            with pytest.raises(RuntimeError, match="sent already"):
                await empty.send()
            with pytest.raises(KeyError):
                async with c.batch() as unsent:
                    unsent.add(1, 1)
                    raise KeyError("the block failed")
            with pytest.raises(RuntimeError, match="no results"):
                unsent.results
            assert len(unsent) == 1 and "not sent" in repr(unsent)
            return await c.stats()

    (record,) = run(main()).values()
    assert "calc.add" not in record
