"""Every public name of velqo, used as a program would; checked by
``mypy --strict`` (tests/test_typing.py), never run."""

import asyncio
import socket

import velqo
import velqo.server
from velqo import Serving, protocol, ring, serving
from velqo.aio import AsyncClient, AsyncOptions
from velqo.cli import main, parse_arguments, to_json
from velqo.client import Batch, Client, Options, RemoteError
from velqo.decoding import MAX_DEPTH, PROTOCOL, find_global
from velqo.security import (AuthenticationError, HandshakeError, authkey_from,
                            client_context, server_context)
from velqo.ulog import DravoPrint, format_call, iformat, iprint, short_repr


class Calculator:
    def add(self, a: int, b: int) -> int:
        return a + b


def with_the_handle() -> None:
    handle: Serving = serving(Calculator(), alias="calc", port=None)
    host, port = handle.address
    assert isinstance(handle.statistics, dict) and handle.host == host
    with velqo.serving(Calculator(), port=0) as other:
        assert other.port != port and other.running
    clean: bool = handle.stop(grace=1.5)
    assert clean and velqo.__version__


def with_the_client(port: int) -> list[object]:
    with Client("calc", host="127.0.0.1", port=port, timeout=None,
                trusted=False, max_frame=2**20, pool=2) as c:
        c.connect()
        c.timeout = 3.0
        total = c.add(1, 2) + c.call("add", 3, 4)
        view: Options = c.with_options(timeout=60)
        view.slow(30)
        batch: Batch = c.batch()
        batch.add(1, 2)
        results = batch.send(return_exceptions=True)
        with c.batch() as b:
            b.call("add", 1, 1)
        try:
            c.div(1, 0)
        except RemoteError as e:
            print(e.text, e.type_name, e.message, e.call, e.remote_traceback)
        print(c.address, c.connected, c.alias, c.host, c.port, c.pool,
              b.results, len(batch), total)
        return results


async def with_asyncio(port: int) -> list[int]:
    async with AsyncClient("calc", port=port, timeout=5.0) as c:
        await c.connect()
        view: AsyncOptions = c.with_options(timeout=None)
        await view.add(1, 2)
        results: list[int] = await asyncio.gather(
            *(c.add(i, i) for i in range(10)))
        print(c.in_flight, c.connected, c.address)
        await c.close()
        return results


def with_the_server_module() -> None:
    s = velqo.server.Server(("127.0.0.1", 0), velqo.server.RequestHandler,
                            obj=Calculator(), alias="calc")
    s.log = DravoPrint("calc", exclude=["velqo"])
    print(isinstance(s, velqo.server.ServerBase), s.statistics, s.client)
    velqo.server.serve(Calculator(), alias="calc", host="127.0.0.1",
                       port=0, thread=True, clean=False)
    velqo.server.start(s, clean=False)
    print(velqo.server.terminate(wait=0, itself=False, kill=False))


def with_the_message_layer(sock: socket.socket) -> None:
    pair: tuple[str, str] = ring.allow("mypkg.geometry", "Point")
    ring.allow(Calculator)
    frame: bytes = ring.encode((protocol.REQUEST, 1, "calc.add", (1, 2), {}))
    print(ring.decode(frame), ring.loads(ring.dumps(1)), pair)
    print(ring.get_port("calc"), ring.MAX_FRAME, ring.HEADER.size,
          ring.PORT_BASE, ring.PORT_COUNT, MAX_DEPTH, PROTOCOL,
          protocol.RESPONSE, protocol.BUILTINS, find_global("builtins", "set"))
    cap: int | None = ring.connection_cap(1024)
    ring.MAX_CONNECTIONS = cap if cap is not None else ring.connection_cap()
    conn = ring.Connection(sock, max_frame=1024, trusted=False)
    conn.send((protocol.REQUEST, 1, "calc.ping", ("x",), {}))
    try:
        print(conn.recv(), conn.closed)
    except (ring.ProtocolError, ring.ConnectionClosed):
        conn.close()


def with_the_helpers() -> int:
    log = DravoPrint("calc")
    log.info("started")
    log.warning("careful")
    log.critical("gone")
    error: RemoteError = log.error("short report")
    print(iformat("calc.add", (1, 2), {}), format_call("calc.add", (1, 2), {}),
          short_repr([1] * 100), error)
    iprint("line")
    args, kwds = parse_arguments(["1", "b=2"])
    print(to_json({"args": args, "kwds": kwds}))
    return main(["--version"])


def with_security(port: int) -> None:
    ring.AUTHKEY = authkey_from("a key")
    ring.HANDSHAKE_TIMEOUT = 5.0
    ring.SERVER_SSL_CONTEXT = server_context("cert.pem", "key.pem")
    context = client_context(cafile="cert.pem")
    ring.CLIENT_SSL_CONTEXT = context
    with Client("calc", port=port, authkey=b"a key",
                ssl_context=context) as calc:
        try:
            print(calc.add(1, 2), calc.ssl_context)
        except (AuthenticationError, HandshakeError) as exc:
            print(exc.errno)
    error: RemoteError = RemoteError("text", None, "KeyError", "'k'", "f()")
    print(error.type_name, error.message, error.call, error.text)
