"""Frames that arrive together: several requests in one write to a server,
several replies in one write to a client, with sizes around the receive
buffer (64 KiB) and around the size from which a large bytes argument or
result is received into its own object (128 KiB)."""

import asyncio
import pickle
import socket
import threading

import pytest

import velqo
from velqo.aio import AsyncClient
from velqo.client import Client
from velqo.protocol import REQUEST, RESPONSE

from support import frame

KIB = 1024


class Sizer:
    def size(self, value):
        return len(value)


def _arg(kind, n):
    if kind == "str":
        return "a" * n
    if kind == "bytes":
        return b"x" * n
    # a large bytes part with more of the frame after it
    return (b"x" * n, "y" * 30000)


# (first argument, second argument): the first fills part of the buffer,
# the second carries a large part that is received aside.
PIPELINES = [
    [("str", 40000), ("tail", 200000)],
    [("str", 60 * KIB), ("tail", 128 * KIB)],
    [("str", 10), ("tail", 300000), ("str", 10)],
    [("tail", 200000), ("tail", 200000)],
    [("bytes", 128 * KIB), ("str", 64 * KIB), ("bytes", 129 * KIB)],
    [("str", 64 * KIB - 40), ("bytes", 1 << 20), ("tail", 128 * KIB), ("str", 5)],
]


def _expected(kind, n):
    return n if kind != "tail" else 2


@pytest.fixture(scope="module")
def sizer_server():
    with velqo.serving(Sizer(), alias="pipe", port=None) as handle:
        yield handle


@pytest.mark.parametrize("pipeline", PIPELINES, ids=lambda p: "+".join(f"{k}{n}" for k, n in p))
def test_pipelined_requests_are_answered_exactly(sizer_server, pipeline):
    data = b"".join(
        frame(pickle.dumps((REQUEST, i, "pipe.size", (_arg(k, n),), {}), protocol=5))
        for i, (k, n) in enumerate(pipeline))
    with socket.create_connection(sizer_server.address, timeout=10) as s:
        s.sendall(data)
        f = s.makefile("rb")
        for i, (k, n) in enumerate(pipeline):
            length = int.from_bytes(f.read(8), "big")
            assert pickle.loads(f.read(length)) == (RESPONSE, i, _expected(k, n))
    # the server lived through it and still answers
    with Client("pipe", port=sizer_server.port) as c:
        assert c.ping(b"ok") == b"ok"


def test_gathered_async_calls(sizer_server):
    async def main():
        async with AsyncClient("pipe", port=sizer_server.port) as c:
            return await asyncio.gather(c.size("a" * 40000),
                                        c.size((b"x" * 200000, "y" * 30000)))
    assert asyncio.run(main()) == [40000, 2]


@pytest.mark.parametrize("pipeline", PIPELINES, ids=lambda p: "+".join(f"{k}{n}" for k, n in p))
def test_replies_written_together_reach_the_client(pipeline):
    """A peer that answers several calls in one write: the client reads
    each reply exactly, the large results included."""
    results = [_arg(k, n) for k, n in pipeline]
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]

        def peer():
            conn, _ = listener.accept()
            with conn:
                f = conn.makefile("rb")
                ids = []
                length = int.from_bytes(f.read(8), "big")
                ids.append(pickle.loads(f.read(length))[1])
                # answer the first call with every reply at once
                conn.sendall(b"".join(
                    frame(pickle.dumps((RESPONSE, ids[0] + i, r), protocol=5))
                    for i, r in enumerate(results)))
                conn.recv(1)      # until the client closes

        t = threading.Thread(target=peer, daemon=True)
        t.start()
        with Client("x", port=port) as c:
            c.connect()
            conn = c._conn
            conn.send((REQUEST, 1, "x.f", (), {}))
            got = [conn.recv() for _ in results]
        t.join(10)
    assert got == [(RESPONSE, 1 + i, r) for i, r in enumerate(results)]
