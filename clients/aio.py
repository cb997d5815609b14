"""The asyncio client: many calls in flight at once.

::

    import asyncio
    from velqo.aio import AsyncClient

    async def main():
        async with AsyncClient("calc", pool=20) as calc:
            print(await calc.add(1, 2))                  # 3
            print(await calc.call("add", 1, 2))          # the same, by name
            sums = await asyncio.gather(*(calc.add(i, i) for i in range(100)))
            naps = await asyncio.gather(*(calc.sleep(0.2) for _ in range(20)))
            await calc.with_options(timeout=60).slow(30)
            async with calc.batch() as b:                # sent together
                b.add(1, 2)
                b.add(3, 4)
            print(b.results)                             # [3, 7]

    asyncio.run(main())

The names, the errors and the decoding are those of ``velqo.client.Client``
(see there): a failed call raises ``RemoteError``; a refused or broken
connection ``ConnectionError``; a reply that is too big, malformed or names
a type off the allowlist ``velqo.ring.ProtocolError``; replies are decoded
with the safe decoder of ``velqo.ring`` unless ``trusted=True``.  A reply
that names a type off the allowlist fails its own call only.  ``authkey``
and ``ssl_context`` (or the settings of ``velqo.ring``) turn on the key and
TLS as for ``Client``, on every connection of the pool.

Requests are written as they are made and the replies matched to them by
message id.  A server runs the calls of one connection one after another,
so ``pool`` (default 1) is the most connections a client opens to run calls
at once: a call takes an idle connection, else opens one while there are
fewer than ``pool``, else is written on the least busy one, behind the calls
already there.  Many fast calls need no more than one connection and one
round trip; N slow ones run at once with ``pool=N``.

A call that times out (``TimeoutError``) or whose task is cancelled gives up
waiting, and its reply is dropped when it arrives.  With ``pool=1`` the
connection takes the next calls at once, behind that reply.  With a bigger
pool it takes no new call until the reply is in, since the server is still
busy with it; when the call's time-out passes once more without the reply,
the connection leaves the pool (another one may open in its place) and is
closed once the calls still in flight on it end.  When a connection fails,
every call in flight on it fails with ``ConnectionError`` and a later call
connects anew; a call is never sent twice.  Use a client from the event loop
it first connected on.
"""

from __future__ import annotations

import asyncio
import os
import ssl
from collections.abc import Callable
from types import TracebackType
from typing import Any

from . import protocol, ring, security
from .client import (_DEFAULT, BatchBase, Endpoint, Forwarding, _outcome,
                     connect_failure, lost_connection, mark_unsent,
                     of_several_servers)
from .handshake import ClientHandshake, HandshakeError, tls_failed, tls_untrusted
from .protocol import HEADER, RemoteError

__all__ = ["AsyncClient", "AsyncOptions", "AsyncBatch"]

_Calls = list[tuple[str, tuple[Any, ...], dict[str, Any]]]


class _Pending:
    """A request waiting for its reply."""

    __slots__ = ("request", "future")

    def __init__(self, request: tuple[Any, ...],
                 future: asyncio.Future[Any]) -> None:
        self.request = request
        self.future = future


class _Link:
    """One connection of an AsyncClient's pool and the calls on it."""

    __slots__ = ("writer", "reader", "ready", "busy", "pending", "abandoned",
                 "outbox", "closed")

    def __init__(self) -> None:
        self.writer: asyncio.StreamWriter | None = None
        self.reader: asyncio.Task[None] | None = None
        # Done once the connection is made or has failed; None until the
        # call that opens it starts to.
        self.ready: asyncio.Future[None] | None = None
        self.busy = 0                    # calls using it or waiting for it
        self.pending: dict[int, _Pending] = {}
        # Message ids of calls that gave up waiting, whose replies are still
        # to come and are dropped, each with the timer that gives the
        # connection up when that reply is late (None: no such timer).
        self.abandoned: dict[int, asyncio.TimerHandle | None] = {}
        # Frames of the calls made since the loop last ran, written together
        # (one system call for a gather's requests instead of one each).
        self.outbox: list[bytes] = []
        self.closed = False

    @property
    def load(self) -> int:
        return self.busy + len(self.abandoned)

    def post(self, frame: bytes) -> None:
        """Queue ``frame`` for writing once the calls made in this turn of
        the event loop have queued theirs."""
        self.outbox.append(frame)
        if len(self.outbox) == 1:
            asyncio.get_running_loop().call_soon(self.flush)

    def flush(self) -> None:
        frames, self.outbox = self.outbox, []
        if frames and not self.closed and self.writer is not None:
            self.writer.writelines(frames)


class AsyncClient(Endpoint):
    """An asyncio client of the server of ``alias``.

    The arguments are those of ``velqo.client.Client`` (``unix`` and
    ``server_hostname`` included); ``pool`` is the most connections open
    at once (see the module's docstring).
    ``timeout`` bounds the connect and each call's wait for its reply;
    setting it applies from the next call on, and
    ``with_options(timeout=...)`` sets it for some calls only.
    ``await c.add(1, 2)`` is ``await c.call("add", 1, 2)``; ``async with``
    closes the connections at the end.  As with Client, names that start
    with an underscore and the client's own (``call``, ``connect``,
    ``close``, ``connected``, ``in_flight``, ``with_options``, ``batch``,
    ``alias``, ``host``, ``port``, ``address``, ``timeout``, ``trusted``,
    ``max_frame``, ``pool``, ``ssl_context``) are not forwarded; call such
    remote names with ``call``.  ``endpoints=`` or ``registry=`` give a
    client of several servers, as for Client (``velqo.endpoints``).
    """

    def __new__(cls, alias: Any = "", *args: Any, endpoints: Any = None,
                registry: Any = None, **kwds: Any) -> Any:
        # Several servers: see Client.__new__.
        if not of_several_servers(alias, args, endpoints, registry):
            return super().__new__(cls)
        from .endpoints import AsyncSpreadClient
        return AsyncSpreadClient(alias, endpoints=endpoints,
                                 registry=registry, **kwds)

    def __init__(self, alias: str = "", host: str = "127.0.0.1",
                 port: int = 0, timeout: float | None = 10.0,
                 trusted: bool = False,
                 max_frame: int | None = None,
                 authkey: bytes | str | None = None,
                 ssl_context: ssl.SSLContext | None = None,
                 pool: int = 1, *,
                 unix: str | os.PathLike[str] | None = None,
                 server_hostname: str | None = None,
                 endpoints: None = None, registry: None = None) -> None:
        if type(pool) is not int or pool < 1:
            raise ValueError(f"pool must be an int of at least 1, not "
                             f"{pool!r}")
        super().__init__(alias, host, port, timeout, trusted, max_frame,
                         unix, server_hostname)
        self.pool = pool
        self._authkey = security.authkey_from(authkey)
        self.ssl_context = ssl_context
        self._links: list[_Link] = []    # the pool: open or being opened
        # Out of the pool after a reply came too late, closed once the
        # calls on them end.
        self._leaving: list[_Link] = []
        # Calls waiting for a connection to take them (every one of a full
        # pool waits for a late reply).
        self._waiters: list[asyncio.Future[None]] = []

    @property
    def connected(self) -> bool:
        return any(link.writer is not None and not link.closed
                   for link in self._links)

    @property
    def in_flight(self) -> int:
        """Calls sent whose replies have not come yet (abandoned included)."""
        return sum(len(link.pending) + len(link.abandoned)
                   for link in self._links + self._leaving)

    def __repr__(self) -> str:
        state = "connected" if self.connected else "not connected"
        return (f"<{type(self).__name__} alias={self.alias!r} "
                f"{self.address} {state}>")

    async def __aenter__(self) -> AsyncClient:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    # -- connections -------------------------------------------------------

    async def connect(self) -> None:
        """Connect now, if not connected yet."""
        if not self.connected:
            self._release(await self._take(self._choose(), "connecting",
                                           self.timeout))

    async def close(self) -> None:
        """Close the connections; calls in flight fail with ConnectionError
        (a later call connects again)."""
        current = asyncio.current_task()
        for link in self._links + self._leaving:
            writer, task = link.writer, link.reader
            if writer is None:
                continue                  # still connecting: it goes on
            self._drop(link, lambda full: ConnectionAbortedError(
                f"the client closed its connection to {self.address} while "
                f"{full} was in flight"))
            if task is not None and task is not current:
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    pass
            try:
                await writer.wait_closed()
            except OSError:
                pass

    def _choose(self) -> _Link | None:
        """The connection for the next call: an idle one, else a new one
        while the pool has room, else the least busy; None when each one
        of a full pool waits for a late reply."""
        spare = self.pool > 1             # one connection takes every call
        best = None
        for link in self._links:
            if spare and link.abandoned:
                continue
            if best is None or link.load < best.load:
                best = link
        if best is not None and best.load == 0 and best.writer is not None:
            return best
        if len(self._links) < self.pool:
            best = _Link()
            self._links.append(best)
        return best

    async def _take(self, link: _Link | None, full: str,
                    timeout: float | None) -> _Link:
        """``link``, what ``_choose`` gave for the call ``full``, once
        connected, or another one if that fails; counted busy until
        ``_release``."""
        deadline = None
        while True:
            if link is None:
                if deadline is None and timeout is not None:
                    deadline = asyncio.get_running_loop().time() + timeout
                await self._wait_for_room(full, timeout, deadline)
                link = self._choose()
                continue
            link.busy += 1
            try:
                if link.ready is None:
                    await self._connect(link)
                elif not link.ready.done():
                    # Shielded: a waiter cancelled leaves the others waiting.
                    await asyncio.shield(link.ready)
            except BaseException:
                self._release(link)
                raise
            if link.writer is not None and not link.closed:
                return link
            self._release(link)           # its connect failed: choose again
            link = self._choose()

    def _release(self, link: _Link) -> None:
        link.busy -= 1
        if not link.busy and link in self._leaving:
            self._drop(link)       # no call left but those that gave up

    async def _wait_for_room(self, full: str, timeout: float | None,
                             deadline: float | None) -> None:
        waiter = asyncio.get_running_loop().create_future()
        self._waiters.append(waiter)
        try:
            async with asyncio.timeout_at(deadline):
                await waiter
        except TimeoutError:
            raise TimeoutError(
                f"no connection to {self.address} was free for {full} "
                f"within {timeout} s: each awaits a late reply") from None
        finally:
            if waiter in self._waiters:
                self._waiters.remove(waiter)

    def _wake(self) -> None:
        """Let the calls waiting for a connection choose again."""
        waiters, self._waiters = self._waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    async def _connect(self, link: _Link) -> None:
        """Open the connection of ``link``; the calls that chose it while
        it opens wait for ``link.ready``, and choose again if it failed."""
        loop = asyncio.get_running_loop()
        ready = link.ready = loop.create_future()
        try:
            reader, link.writer = await self._open()
        except BaseException:
            link.closed = True
            if link in self._links:
                self._links.remove(link)
            ready.set_result(None)
            self._wake()
            raise
        link.reader = loop.create_task(self._read_replies(link, reader))
        ready.set_result(None)

    async def _open(self) -> tuple[asyncio.StreamReader,
                                   asyncio.StreamWriter]:
        """A new connection, through TLS and the key exchange as set."""
        timeout = self.timeout
        context = self.ssl_context or ring.CLIENT_SSL_CONTEXT
        hostname = self._tls_hostname() if context else None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(
                    self.host, self.port, ssl=context,
                    server_hostname=hostname)
                if self.unix is None else asyncio.open_unix_connection(
                    self.unix, ssl=context, server_hostname=hostname),
                timeout)
        except ssl.SSLCertVerificationError as e:
            raise tls_untrusted(f"server {self.address}",
                                e.verify_message) from None
        except (ssl.SSLError, ConnectionResetError) as e:
            if context is None:
                raise connect_failure(e, self.address, timeout) from None
            raise tls_failed(f"server {self.address}", e, hint=True) \
                from None
        except OSError as e:
            raise connect_failure(e, self.address, timeout) from None
        key = security.configured_key(self._authkey, ring)
        if key is not None:
            try:
                await self._prove(reader, writer, key, timeout)
            except BaseException:
                writer.close()
                raise
        return reader, writer

    async def _prove(self, reader: asyncio.StreamReader,
                     writer: asyncio.StreamWriter, key: bytes,
                     timeout: float | None) -> None:
        """The key exchange of ``velqo.handshake``, over the streams."""
        exchange = ClientHandshake(key, f"server {self.address}")
        try:
            async with asyncio.timeout(timeout):
                writer.write(exchange.start())
                await writer.drain()
                while exchange.wanted:
                    data = await reader.read(exchange.wanted)
                    if not data:
                        raise EOFError
                    # Raises, before anything is sent, when the server's
                    # proof fails.
                    writer.write(exchange.receive(data))
        except HandshakeError:
            raise
        except TimeoutError:
            raise exchange.timed_out(timeout) from None
        except (EOFError, OSError) as e:
            raise exchange.lost(e) from None

    def _drop(self, link: _Link,
              error: Callable[[str], BaseException] | None = None) -> None:
        """End the connection of ``link`` and fail each call in flight on it
        with ``error(function name)``."""
        if link.closed:
            return
        link.closed = True
        for links in (self._links, self._leaving):
            if link in links:
                links.remove(link)
        for timer in link.abandoned.values():
            if timer is not None:
                timer.cancel()
        link.abandoned = {}
        link.outbox = []
        pending, link.pending = link.pending, {}
        if link.writer is not None:
            link.writer.close()
        for item in pending.values():
            if not item.future.done():
                full = item.request[2]
                item.future.set_exception(
                    error(full) if error is not None else
                    ConnectionAbortedError(
                        f"the connection to {self.address} was given up "
                        f"while {full} was in flight"))
        self._wake()

    def _abandon(self, link: _Link, msgid: int, timeout: float | None) -> None:
        """The call ``msgid`` gave up waiting: drop its reply on arrival.
        With a spare connection, this one waits for that reply (see the
        module's docstring)."""
        item = link.pending.pop(msgid, None)
        if item is None:
            return
        item.future.cancel()
        timer = None
        if self.pool > 1 and timeout is not None:
            timer = asyncio.get_running_loop().call_later(
                timeout, self._too_late, link, msgid)
        link.abandoned[msgid] = timer

    def _too_late(self, link: _Link, msgid: int) -> None:
        """No reply yet to the call ``msgid`` that gave up on ``link``: take
        the connection out of the pool, to close once its calls end."""
        if msgid not in link.abandoned or link not in self._links:
            return
        self._links.remove(link)
        self._leaving.append(link)
        self._wake()
        if not link.busy:
            self._drop(link)

    async def _read_replies(self, link: _Link,
                            reader: asyncio.StreamReader) -> None:
        """Hand each reply to the call it answers, until the connection
        ends; then fail the calls still in flight."""
        limit = self._frame_limit()
        error: Callable[[str], BaseException] | None
        try:
            while True:
                try:
                    header = await reader.readexactly(HEADER.size)
                except asyncio.IncompleteReadError as e:
                    if e.partial:
                        raise protocol.closed_mid_frame(
                            len(e.partial), HEADER.size) from None
                    raise protocol.closed_by_peer() from None
                (length,) = HEADER.unpack(header)
                if length > limit:
                    raise protocol.frame_too_large(length, limit)
                try:
                    payload = await reader.readexactly(length)
                except asyncio.IncompleteReadError as e:
                    raise protocol.closed_mid_frame(
                        HEADER.size + len(e.partial),
                        HEADER.size + length) from None
                try:
                    reply = ring.loads(payload, self.trusted)
                except ring.RefusedGlobal as e:
                    # A reply read whole: only its own call fails.
                    if not self._refused(link, e):
                        raise
                    continue
                if not self._deliver(link, reply):
                    break
            error = None           # every call in flight has its error
        except asyncio.CancelledError:
            raise
        except HandshakeError as e:
            refused = e
            error = lambda full: refused  # noqa: E731
        except ring.ProtocolError as e:
            bad = e
            error = lambda full: protocol.bad_reply(  # noqa: E731
                bad, self.address, full)
        except (OSError, EOFError) as e:
            lost = e
            error = lambda full: lost_connection(  # noqa: E731
                self.address, lost, f"waiting for the reply to {full}")
        except Exception as e:
            # Not expected: fail the calls rather than leave them waiting.
            text = f"{type(e).__name__}: {e}"
            error = lambda full: ConnectionAbortedError(  # noqa: E731
                f"reading the reply to {full} from {self.address} failed: "
                f"{text}")
        self._drop(link, error)

    def _late(self, link: _Link, msgid: Any) -> bool:
        """Drop the late reply to ``msgid``, whose call gave up; False when
        no call of ``link`` gave up on that id."""
        try:
            timer = link.abandoned.pop(msgid)
        except (KeyError, TypeError):
            return False
        if timer is not None:
            timer.cancel()
        if not link.abandoned and self.pool > 1:
            self._wake()                  # it takes calls again
        return True

    def _refused(self, link: _Link, exc: ring.RefusedGlobal) -> bool:
        """Fail the call whose reply named a global the allowlist refuses;
        False when that is no reply to a call in flight."""
        parsed = protocol.parse_reply(exc.message, self.address)
        if parsed is None:
            return False
        msgid = parsed[0]
        try:
            item = link.pending.pop(msgid, None)
        except TypeError:
            return False
        if item is None:
            return self._late(link, msgid)
        if not item.future.done():
            item.future.set_exception(protocol.refused_reply(
                exc, self.address, item.request[2]))
        return True

    def _deliver(self, link: _Link, reply: Any) -> bool:
        """Hand ``reply`` to its call; False when it answers none, which
        ends the connection."""
        parsed = protocol.parse_reply(reply, self.address)
        item = None
        if parsed is not None:
            msgid, payload = parsed
            try:
                item = link.pending.pop(msgid, None)
            except TypeError:             # an unhashable msgid
                pass
            if item is None and self._late(link, msgid):
                return True
        if item is None:
            # Each call in flight fails as the one call of a Client would.
            pending, link.pending = link.pending, {}
            for other in pending.values():
                if not other.future.done():
                    other.future.set_exception(protocol.not_an_answer(
                        reply, other.request, self.address))
            return False
        if not item.future.done():
            item.future.set_result(payload)
        return True

    # -- calls -------------------------------------------------------------

    async def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        """Call ``fname`` of the served object (``""``: the object itself)
        and return its result; see ``velqo.client.Client.call``."""
        return await self._call(fname, args, kwds, self.timeout)

    def with_options(self, *,
                     timeout: float | None = _DEFAULT) -> AsyncOptions:
        """A view of this client whose calls use the given options, for
        instance ``await c.with_options(timeout=60).slow(30)``."""
        return AsyncOptions(self,
                            self.timeout if timeout is _DEFAULT else timeout)

    def batch(self) -> AsyncBatch:
        """Collect calls and send them together; see ``AsyncBatch``."""
        return AsyncBatch(self, _DEFAULT)

    async def _call(self, fname: str, args: tuple[Any, ...],
                    kwds: dict[str, Any], timeout: float | None) -> Any:
        request, frame = self._request(fname, args, kwds)
        [payload] = await self._exchange([request], [frame], timeout)
        if isinstance(payload, (RemoteError, ring.RefusedGlobal)):
            _outcome([request], [payload], self.address, False)  # raises
        return payload

    async def _batch(self, calls: _Calls, timeout: float | None) -> list[Any]:
        """The outcomes of ``calls``, sent together on one connection: a
        call that failed has its error in the list."""
        if not calls:
            return []
        # Every request is checked before any is sent: an argument that
        # cannot be pickled fails the batch, and nothing of it runs.
        requests, frames = zip(*(self._request(*call) for call in calls))
        payloads = await self._exchange(list(requests), list(frames),
                                        timeout)
        return _outcome(list(requests), payloads, self.address, True)

    def _request(self, fname: str, args: tuple[Any, ...],
                 kwds: dict[str, Any]) -> tuple[tuple[Any, ...], bytes]:
        """The request for a call and its frame; raises, before anything is
        sent, for an argument that cannot be pickled or a request too big
        for the frame limit."""
        full = self._fname(fname)
        request = protocol.request(next(self._ids), full, args, kwds)
        frame = ring.encode(request)
        limit = self._frame_limit()
        if len(frame) - HEADER.size > limit:
            raise protocol.request_too_large(full, len(frame) - HEADER.size,
                                             limit)
        return request, frame

    async def _exchange(self, requests: list[tuple[Any, ...]],
                        frames: list[bytes],
                        timeout: float | None) -> list[Any]:
        """Send ``requests`` on one connection and return the payloads of
        their replies, in order (a refused reply stands as its payload).
        ``timeout`` bounds the sending with the first reply, then the wait
        for each next one."""
        link = self._choose()
        if link is not None and link.writer is not None:
            link.busy += 1                # connected: nothing to wait for
        else:
            try:
                link = await self._take(link, requests[0][2], timeout)
            except BaseException as e:
                mark_unsent(e)            # nothing of it was written
                raise
        writer = link.writer
        assert writer is not None
        create = asyncio.get_running_loop().create_future
        futures: list[asyncio.Future[Any]] = []
        for request, frame in zip(requests, frames):
            future = create()
            link.pending[request[1]] = _Pending(request, future)
            futures.append(future)
            link.post(frame)
        payloads: list[Any] = []
        sending = True
        try:
            for future in futures:
                async with asyncio.timeout(timeout):
                    if sending:
                        await writer.drain()  # at once unless it is full
                        sending = False
                    try:
                        payload = await future
                    except ring.RefusedGlobal as e:
                        payload = e
                payloads.append(payload)
        except TimeoutError:
            full = requests[len(payloads)][2]
            if not sending:
                raise TimeoutError(f"no reply from {self.address} to {full} "
                                   f"within {timeout} s") from None
            # The server reads nothing: give the connection up, as the
            # frames queued behind these would only pile up.
            self._forget(link, requests)
            self._drop(link, lambda other: ConnectionAbortedError(
                f"sending {full} to {self.address} timed out while {other} "
                f"was in flight"))
            raise TimeoutError(f"sending {full} to {self.address} timed out "
                               f"after {timeout} s") from None
        except (OSError, EOFError) as e:
            if not sending:
                raise                     # the connection failed: _drop
            failed = (futures[0].exception() if futures[0].done()
                      and not futures[0].cancelled() else None)
            if failed is not None:        # dropped already, with the reason
                raise failed from None
            full, lost = requests[0][2], e
            self._forget(link, requests)
            self._drop(link, lambda other: lost_connection(
                self.address, lost, f"sending {full}"))
            raise lost_connection(self.address, e, f"sending {full}") \
                from None
        finally:
            if len(payloads) < len(requests):
                self._unanswered(link, requests, futures, len(payloads),
                                 timeout)
            self._release(link)
        return payloads

    def _unanswered(self, link: _Link, requests: list[tuple[Any, ...]],
                    futures: list[asyncio.Future[Any]], start: int,
                    timeout: float | None) -> None:
        """The calls from ``start`` on ended without their replies: those
        still waiting (timed out, or the task was cancelled) have their
        requests out, and the replies are dropped on arrival; those failed
        with the connection raised with the first one."""
        for request, future in zip(requests[start:], futures[start:]):
            self._abandon(link, request[1], timeout)
            if future.done() and not future.cancelled():
                future.exception()

    @staticmethod
    def _forget(link: _Link, requests: list[tuple[Any, ...]]) -> None:
        for request in requests:
            link.pending.pop(request[1], None)


class AsyncOptions(Forwarding):
    """A view of an AsyncClient with options of its own
    (``AsyncClient.with_options``): the same functions, ``call``, ``batch``
    and ``with_options``, on the client's connections."""

    def __init__(self, client: AsyncClient, timeout: float | None) -> None:
        self._client = client
        self.timeout = timeout

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} timeout={self.timeout!r} of "
                f"{self._client!r}>")

    def _fname(self, name: str) -> str:
        return self._client._fname(name)

    async def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        return await self._client._call(fname, args, kwds, self.timeout)

    def with_options(self, *,
                     timeout: float | None = _DEFAULT) -> AsyncOptions:
        return AsyncOptions(self._client,
                            self.timeout if timeout is _DEFAULT else timeout)

    def batch(self) -> AsyncBatch:
        return AsyncBatch(self._client, self.timeout)


class AsyncBatch(BatchBase):
    """Calls collected to be sent together (``AsyncClient.batch()``), as
    ``velqo.client.Batch`` does for Client.

    Call functions on the batch as on the client; nothing is sent until
    ``await send()``, which writes the requests at once on one connection,
    waits for the replies and returns the results in the order of the
    calls.  The end of an ``async with`` block sends it (unless the block
    raised), and ``results`` holds the list::

        async with client.batch() as b:
            b.add(1, 2)
            b.call("mul", 3, 4)
        b.results                  # [3, 12]

    A call that failed in the server makes ``send`` raise its RemoteError
    after all the replies are in; ``send(return_exceptions=True)`` puts it
    in the list instead.  The time-out bounds the sending with the first
    reply, then the wait for each next one.  A batch is sent once.
    """

    def __init__(self, client: AsyncClient, timeout: float | None) -> None:
        self._client = client
        self._timeout = timeout
        self._calls: _Calls = []
        self._sent = False
        self._results: list[Any] | None = None

    def __repr__(self) -> str:
        state = "sent" if self._sent else "not sent"
        return (f"<{type(self).__name__} of {len(self._calls)} calls, "
                f"{state}>")

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> None:
        """Add the call ``fname(*args, **kwds)`` to the batch."""
        if self._sent:
            raise RuntimeError("this batch was sent already")
        self._calls.append((fname, args, kwds))

    async def send(self, return_exceptions: bool = False) -> list[Any]:
        """Send the calls and return their results, in order."""
        if self._sent:
            raise RuntimeError("this batch was sent already")
        # Marked first: a call is never sent twice, even when this fails.
        self._sent = True
        client = self._client
        timeout = client.timeout if self._timeout is _DEFAULT \
            else self._timeout
        results = await client._batch(self._calls, timeout)
        return self._settle(results, return_exceptions)

    async def __aenter__(self) -> AsyncBatch:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        if exc_type is None and not self._sent:
            await self.send()
