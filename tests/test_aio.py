"""velqo.aio.AsyncClient against a real server and against fake ones."""

import asyncio
import os
import threading

import pytest

import velqo
from support import (JOIN_SECONDS, Evil, FakeServer, answer, free_port,
                     header, send_pickled)
from velqo import ring
from velqo.aio import AsyncClient
from velqo.protocol import RESPONSE, RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")


class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def slow(self, seconds):
        threading.Event().wait(seconds)
        return seconds


@pytest.fixture
def served():
    with velqo.serving(Calc(), alias="calc", port=None) as handle:
        yield handle


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, JOIN_SECONDS * 2))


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


def evil_reply(marker):
    def handler(conn, msg):
        send_pickled(conn, (RESPONSE, msg[1], Evil(os.system, f"touch {marker}")))
    return handler


def raw_reply(data):
    def handler(conn, msg):
        conn._sock.sendall(data)
    return handler


# A reply that names a refused global was read whole: the connection stays.
@pytest.mark.parametrize("make_handler, match, stays", [
    (evil_reply, f"'{os.system.__module__}.system'", True),
    (lambda marker: raw_reply(header(2**40)), "exceeds the limit", False),
    (lambda marker: raw_reply(header(3) + b"abc"), "bad reply", False),
    (lambda marker: (lambda conn, msg: conn.send("not a reply")),
     "is not a reply", False),
    (lambda marker: (lambda conn, msg: conn.send((RESPONSE, 999, "x"))),
     "answers no request", False),
    (lambda marker: (lambda conn, msg: conn.send((RESPONSE, [1], "x"))),
     "answers no request", False),
], ids=["code-running pickle", "absurd header", "garbage", "not a reply",
        "unknown msgid", "unhashable msgid"])
def test_hostile_replies_are_refused(tmp_path, make_handler, match, stays):
    marker = tmp_path / "ran"

    async def main(port):
        async with AsyncClient("calc", port=port) as c:
            with pytest.raises(ring.ProtocolError, match=match):
                await c.add(1, 2)
            assert c.connected == stays

    with FakeServer(make_handler(marker)) as server:
        run(main(server.port))
    assert not marker.exists()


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

