"""The asyncio client: many calls in flight on one connection.

::

    import asyncio
    from velqo.aio import AsyncClient

    async def main():
        async with AsyncClient("calc") as calc:
            print(await calc.add(1, 2))                  # 3
            print(await calc.call("add", 1, 2))          # the same, by name
            sums = await asyncio.gather(*(calc.add(i, i) for i in range(100)))
            await calc.with_options(timeout=60).slow(30)

    asyncio.run(main())

The names, the errors and the decoding are those of ``velqo.client.Client``
(see there): a failed call raises ``RemoteError``; a refused or broken
connection ``ConnectionError``; a reply that is too big, malformed or names
a type off the allowlist ``velqo.ring.ProtocolError``; replies are decoded
with the safe decoder of ``velqo.ring`` unless ``trusted=True``.  A reply
that names a type off the allowlist fails its own call only.  ``authkey``
and ``ssl_context`` (or the settings of ``velqo.ring``) turn on the key and
TLS as for ``Client``.

Requests are written as they are made and the replies matched to them by
message id, so ``asyncio.gather`` of many calls needs one connection and
one round trip plus the server's work.  A call that times out
(``TimeoutError``) or whose task is cancelled gives up waiting, and its
reply is dropped when it arrives: the connection and the other calls go
on.  When the connection fails, every call in flight fails with
``ConnectionError`` and the next call connects anew; a call is never sent
twice.  Use a client from the event loop it first connected on.
"""

from __future__ import annotations

import asyncio
import os
import ssl
from collections.abc import Callable
from types import TracebackType
from typing import Any

from . import ring, security
from .client import (_DEFAULT, Endpoint, Forwarding, complete_error,
                     connect_failure, lost_connection)
from .protocol import REQUEST, RESPONSE, RemoteError
from .ulog import short_repr

__all__ = ["AsyncClient", "AsyncOptions"]


class _Pending:
    """A request waiting for its reply."""

    __slots__ = ("request", "future")

    def __init__(self, request: tuple[Any, ...],
                 future: asyncio.Future[Any]) -> None:
        self.request = request
        self.future = future


class AsyncClient(Endpoint):
    """An asyncio connection to the server of ``alias``.

    The arguments are those of ``velqo.client.Client`` (without ``pool``:
    one connection carries any number of calls at once), ``unix`` and
    ``server_hostname`` included.  ``timeout``
    bounds the connect and each call's wait for its reply; setting it
    applies from the next call on, and ``with_options(timeout=...)`` sets
    it for some calls only.  ``await c.add(1, 2)`` is
    ``await c.call("add", 1, 2)``; ``async with`` closes the connection at
    the end.  As with Client, names that start with an underscore and the
    client's own (``call``, ``connect``, ``close``, ``connected``,
    ``in_flight``, ``with_options``, ``alias``, ``host``, ``port``,
    ``address``, ``timeout``, ``trusted``, ``max_frame``) are not
    forwarded; call such remote names with ``call``.
    """

    def __init__(self, alias: str = "", host: str = "127.0.0.1",
                 port: int = 0, timeout: float | None = 10.0,
                 trusted: bool = False,
                 max_frame: int | None = None,
                 authkey: bytes | str | None = None,
                 ssl_context: ssl.SSLContext | None = None, *,
                 unix: str | os.PathLike[str] | None = None,
                 server_hostname: str | None = None) -> None:
        super().__init__(alias, host, port, timeout, trusted, max_frame,
                         unix, server_hostname)
        self._authkey = security.authkey_from(authkey)
        self.ssl_context = ssl_context
        self._writer: asyncio.StreamWriter | None = None
        self._reader_task: asyncio.Task[None] | None = None
        self._pending: dict[int, _Pending] = {}
        # Message ids of calls that gave up waiting: their replies are
        # still to come, and are dropped.
        self._abandoned: set[int] = set()
        self._connect_lock = asyncio.Lock()
        # Frames of the calls made since the loop last ran, written together
        # (one system call for a gather's requests instead of one each).
        self._outbox: list[bytes] = []

    @property
    def connected(self) -> bool:
        return self._writer is not None

    @property
    def in_flight(self) -> int:
        """Calls sent whose replies have not come yet (abandoned included)."""
        return len(self._pending) + len(self._abandoned)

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

    # -- connection --------------------------------------------------------

    async def connect(self) -> None:
        """Connect now, if not connected yet."""
        async with self._connect_lock:
            if self._writer is not None:
                return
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
                raise security.HandshakeError(
                    f"TLS with server {self.address} failed: its "
                    f"certificate is not trusted: {e.verify_message}") \
                    from None
            except (ssl.SSLError, ConnectionResetError) as e:
                if context is None:
                    raise connect_failure(e, self.address, timeout) from None
                raise security.HandshakeError(
                    f"TLS with server {self.address} failed ({e}): "
                    f"{security.TLS_HINT}") from None
            except OSError as e:
                raise connect_failure(e, self.address, timeout) from None
            key = security.configured_key(self._authkey, ring)
            if key is not None:
                try:
                    await asyncio.wait_for(self._prove(reader, writer, key),
                                           timeout)
                except BaseException:
                    writer.close()
                    raise
            self._writer = writer
            self._reader_task = asyncio.get_running_loop().create_task(
                self._read_replies(reader, writer))

    async def _prove(self, reader: asyncio.StreamReader,
                     writer: asyncio.StreamWriter, key: bytes) -> None:
        """The key exchange of ``velqo.security``, over the streams."""
        who = f"server {self.address}"
        proof = security.ClientProof(key, who)
        try:
            writer.write(proof.hello)
            await writer.drain()
            reply = await reader.readexactly(proof.REPLY_SIZE)
        except TimeoutError:
            raise security.no_answer(who, None) from None
        except (asyncio.IncompleteReadError, OSError) as e:
            raise security.no_answer(who, e) from None
        # Raises, before anything is sent, when the server's proof fails.
        writer.write(proof.answer(reply))

    async def close(self) -> None:
        """Close the connection; calls in flight fail with ConnectionError
        (a later call connects again)."""
        task, writer = self._reader_task, self._writer
        if writer is None:
            return
        self._drop(writer, lambda full: ConnectionAbortedError(
            f"the client closed its connection to {self.address} while "
            f"{full} was in flight"))
        if task is not None and task is not asyncio.current_task():
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
        try:
            await writer.wait_closed()
        except OSError:
            pass

    def _drop(self, writer: asyncio.StreamWriter,
              error: Callable[[str], BaseException]) -> None:
        """End the connection of ``writer`` and fail each call in flight
        with ``error(function name)``."""
        if self._writer is not writer:
            return                        # a later connection: leave it be
        self._writer = None
        self._reader_task = None
        pending, self._pending = self._pending, {}
        self._abandoned = set()
        self._outbox = []
        writer.close()
        for item in pending.values():
            if not item.future.done():
                item.future.set_exception(error(item.request[2]))

    def _post(self, frame: bytes) -> None:
        """Queue ``frame`` for writing once the calls made in this turn of
        the event loop have queued theirs (a dropped connection empties the
        queue: its frames are for the current connection)."""
        self._outbox.append(frame)
        if len(self._outbox) == 1:
            asyncio.get_running_loop().call_soon(self._flush)

    def _flush(self) -> None:
        frames, self._outbox = self._outbox, []
        if frames and self._writer is not None:
            self._writer.writelines(frames)

    async def _read_replies(self, reader: asyncio.StreamReader,
                            writer: asyncio.StreamWriter) -> None:
        """Hand each reply to the call it answers, until the connection
        ends; then fail the calls still in flight."""
        limit = self._frame_limit()
        error: Callable[[str], BaseException]
        try:
            while True:
                try:
                    header = await reader.readexactly(ring.HEADER.size)
                except asyncio.IncompleteReadError as e:
                    if e.partial:
                        raise ConnectionResetError(
                            "connection closed in the middle of a frame")
                    raise ring.ConnectionClosed(
                        "connection closed by the peer") from None
                (length,) = ring.HEADER.unpack(header)
                if length > limit:
                    raise ring.ProtocolError(
                        f"frame of {length} bytes exceeds the limit of "
                        f"{limit} bytes")
                try:
                    payload = await reader.readexactly(length)
                except asyncio.IncompleteReadError:
                    raise ConnectionResetError(
                        "connection closed in the middle of a frame") \
                        from None
                try:
                    reply = ring.loads(payload, self.trusted)
                except ring.RefusedGlobal as e:
                    # A reply read whole: only its own call fails.
                    if not self._refused(e):
                        raise
                    continue
                self._deliver(reply)
        except asyncio.CancelledError:
            raise
        except security.HandshakeError as e:
            refused = e
            error = lambda full: refused  # noqa: E731
        except ring.ProtocolError as e:
            text = str(e)
            error = lambda full: ring.ProtocolError(  # noqa: E731
                f"bad reply from {self.address} while waiting for {full}: "
                f"{text}")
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
        self._drop(writer, error)

    def _refused(self, exc: ring.RefusedGlobal) -> bool:
        """Fail the call whose reply named a global the allowlist refuses;
        False when that is no reply to a call in flight."""
        message = exc.message
        if not (type(message) is tuple and len(message) == 3
                and message[0] == RESPONSE):
            return False
        msgid = message[1]
        try:
            item = self._pending.pop(msgid, None)
            if item is None:
                self._abandoned.remove(msgid)
                return True
        except (KeyError, TypeError):
            return False
        if not item.future.done():
            item.future.set_exception(ring.RefusedGlobal(
                f"bad reply from {self.address} to {item.request[2]}: {exc}"))
        return True

    def _deliver(self, reply: Any) -> None:
        refused = security.refusal(reply, self.address)
        if refused is not None:
            raise refused
        if not (type(reply) is tuple and len(reply) == 3
                and reply[0] == RESPONSE):
            raise ring.ProtocolError(f"reply from {self.address} is not a "
                                     f"reply: {short_repr(reply)}")
        msgid = reply[1]
        try:
            item = self._pending.pop(msgid, None)
        except TypeError:                 # an unhashable msgid
            item = None
        if item is None:
            try:
                self._abandoned.remove(msgid)
            except (KeyError, TypeError):
                raise ring.ProtocolError(
                    f"reply from {self.address} answers no request: "
                    f"{short_repr(reply)}") from None
            return                        # its call gave up waiting
        if not item.future.done():
            item.future.set_result(reply[2])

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

    async def _call(self, fname: str, args: tuple[Any, ...],
                    kwds: dict[str, Any], timeout: float | None) -> Any:
        full = self._fname(fname)
        msgid = next(self._ids)
        request = (REQUEST, msgid, full, args, kwds)
        # Raises before anything is sent for an argument that cannot be
        # pickled or a request too big for the frame limit.
        frame = ring.encode(request)
        limit = self._frame_limit()
        if len(frame) - ring.HEADER.size > limit:
            raise ValueError(f"request {full} of "
                             f"{len(frame) - ring.HEADER.size} bytes exceeds "
                             f"the limit of {limit} bytes")
        if self._writer is None:
            await self.connect()
        writer = self._writer
        if writer is None:                # dropped while connecting
            raise ConnectionAbortedError(
                f"{self.address} closed the connection while sending {full}")
        future = asyncio.get_running_loop().create_future()
        self._pending[msgid] = _Pending(request, future)
        sending = True
        try:
            async with asyncio.timeout(timeout):
                self._post(frame)
                await writer.drain()      # at once unless the buffer is full
                sending = False
                payload = await future
        except TimeoutError:
            if not sending:
                raise TimeoutError(f"no reply from {self.address} to {full} "
                                   f"within {timeout} s") from None
            # The server reads nothing: give the connection up, as the
            # frames queued behind this one would only pile up.
            self._pending.pop(msgid, None)
            self._drop(writer, lambda other: ConnectionAbortedError(
                f"sending {full} to {self.address} timed out while {other} "
                f"was in flight"))
            raise TimeoutError(f"sending {full} to {self.address} timed out "
                               f"after {timeout} s") from None
        except (OSError, EOFError) as e:
            if not sending:
                raise                     # the connection failed: _drop
            failed = (future.exception() if future.done()
                      and not future.cancelled() else None)
            if failed is not None:        # dropped already, with the reason
                raise failed from None
            lost = e
            self._pending.pop(msgid, None)
            self._drop(writer, lambda other: lost_connection(
                self.address, lost, f"sending {full}"))
            raise lost_connection(self.address, e, f"sending {full}") \
                from None
        finally:
            # Still waiting (timed out, or the task was cancelled): the
            # request is out, and its reply is dropped on arrival.
            if self._pending.pop(msgid, None) is not None:
                self._abandoned.add(msgid)
                future.cancel()
        if isinstance(payload, RemoteError):
            complete_error(payload, request, self.address)
            raise payload
        return payload


class AsyncOptions(Forwarding):
    """A view of an AsyncClient with options of its own
    (``AsyncClient.with_options``)."""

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
