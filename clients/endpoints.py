"""Clients of one alias served at several addresses.

::

    from velqo.client import Client

    with Client("calc", endpoints=["10.0.0.1:7000", "10.0.0.2:7000"]) as calc:
        calc.add(1, 2)                   # on whichever server is least busy
    with Client("calc", registry="etcd://10.0.0.9:2379") as calc:
        calc.add(1, 2)                   # the servers that etcd lists now
    with Client("calc", endpoints=[...], idempotent=True) as calc:
        calc.get(1)                      # may run again on another server
        calc.with_options(idempotent=False).charge(5)

``Client([...addresses])`` is ``Client("", endpoints=[...])``;
``AsyncClient`` takes the same arguments.  An address is "host:port",
"[v6 host]:port", "unix:PATH" or a (host, port) pair.  The other keywords
(``timeout``, ``pool``, ``authkey``, ``ssl_context``, ...) are those of a
single client and hold for the connections to each endpoint.

How calls are spread (``Spread``, shared by both clients): a call goes to
the endpoint in rotation with the fewest calls outstanding (ties in turn).
A connection that fails takes its endpoint out of rotation for a back-off
that doubles with each failure (``BACKOFF``); a ``ping`` brings it back
when the back-off ends.  When no endpoint is in rotation the calls try
those out of it, soonest due first.

What happens to a call when a server fails:

- nothing of it was written (the connect or the handshake failed): it goes
  to another endpoint, at once;
- it was sent and the reply was lost: it raises ``ConnectionError`` that
  names the endpoint, since the call may have run; unless the caller said
  it may run twice (``idempotent=True`` for the client, or for some calls
  with ``with_options(idempotent=True)``), then it goes to another one;
- a time-out waiting for the reply raises ``TimeoutError`` (the server may
  be busy) and leaves the endpoint in rotation.

Every endpoint is tried at most once per call; when all failed, the last
error is raised.  A remote exception (``RemoteError``) is the call's
outcome and is never retried.
"""

from __future__ import annotations

import asyncio
import logging
import threading
import time
import weakref
from collections.abc import Iterable
from types import TracebackType
from typing import Any

from . import security
from .client import _DEFAULT, BatchBase, Client, Forwarding, is_unsent
from .protocol import RemoteError

__all__ = ["Spread", "SpreadClient", "AsyncSpreadClient", "parse_address",
           "BACKOFF"]

log = logging.getLogger("velqo.endpoints")

#: (first, longest) seconds that a failed endpoint stays out of rotation.
BACKOFF = (0.25, 10.0)
#: Seconds a ``ping`` that would bring an endpoint back may take.
PROBE_TIMEOUT = 1.0


def parse_address(address: Any) -> tuple[str, int, str | None]:
    """(host, port, unix path) of an endpoint given as "host:port",
    "[v6]:port", "unix:PATH" or (host, port)."""
    if isinstance(address, tuple) and len(address) == 2:
        host, port = address
        if type(host) is str and type(port) is int and 0 < port < 65536:
            return host, port, None
    elif isinstance(address, str):
        if address.startswith("unix:") and len(address) > 5:
            return "localhost", 0, address[5:]
        host, sep, port = address.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        if sep and host and port.isdigit() and 0 < int(port) < 65536:
            return host, int(port), None
    raise ValueError(f"an endpoint is \"host:port\", \"[host]:port\", "
                     f"\"unix:PATH\" or (host, port), not {address!r}")


def address_text(host: str, port: int, unix: str | None) -> str:
    if unix is not None:
        return f"unix:{unix}"
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class State:
    """One endpoint: its address, its client, the calls outstanding on it
    and whether it is in rotation."""

    __slots__ = ("address", "client", "outstanding", "down_until", "backoff",
                 "removed")

    def __init__(self, address: str, client: Any) -> None:
        self.address = address
        self.client = client
        self.outstanding = 0
        self.down_until = 0.0             # 0: in rotation
        self.backoff = 0.0
        self.removed = False

    def __repr__(self) -> str:
        state = "up" if not self.down_until else "down"
        return f"<endpoint {self.address} {state} {self.outstanding} out>"


class Spread:
    """The endpoints of one alias and the choice of one for each call; the
    clients of both kinds use it (no I/O here, a lock around the counts).
    ``make(host, port, unix)`` makes the client of a new endpoint."""

    def __init__(self, make: Any, backoff: tuple[float, float] = BACKOFF,
                 clock: Any = time.monotonic) -> None:
        self._make = make
        self._backoff = backoff
        self._clock = clock
        self._lock = threading.Lock()
        self._states: dict[str, State] = {}
        self._turn = 0

    @property
    def states(self) -> list[State]:
        with self._lock:
            return list(self._states.values())

    def update(self, addresses: Iterable[Any]) -> list[State]:
        """Make the endpoints those of ``addresses``; return the states of
        those that left (their clients are the caller's to close)."""
        wanted = {}
        for address in addresses:
            host, port, unix = parse_address(address)
            wanted[address_text(host, port, unix)] = (host, port, unix)
        with self._lock:
            gone = [s for a, s in self._states.items() if a not in wanted]
            for state in gone:
                state.removed = True
                del self._states[state.address]
            new = [a for a in wanted if a not in self._states]
        made = {a: State(a, self._make(*wanted[a])) for a in new}
        with self._lock:
            for address, state in made.items():
                self._states.setdefault(address, state)
        return gone

    def choose(self, tried: set[str]) -> State | None:
        """The endpoint for a call that has not tried those in ``tried``,
        counted outstanding until ``done``: the one in rotation with the
        fewest outstanding (ties in turn), else the one out of rotation
        due soonest; None when every one was tried."""
        with self._lock:
            states = [s for s in self._states.values()
                      if s.address not in tried]
            if not states:
                return None
            up = [s for s in states if not s.down_until]
            if up:
                self._turn += 1
                least = min(s.outstanding for s in up)
                ties = [s for s in up if s.outstanding == least]
                best = ties[self._turn % len(ties)]
            else:
                best = min(states, key=lambda s: s.down_until)
            best.outstanding += 1
            return best

    def done(self, state: State, failed: bool = False) -> None:
        """The call on ``state`` ended; ``failed``: its connection failed,
        which takes the endpoint out of rotation."""
        with self._lock:
            state.outstanding -= 1
            if failed:
                self._down(state)
            elif state.down_until:
                self._revive(state)

    def failed(self, state: State) -> None:
        """A ``ping`` failed: out of rotation for longer."""
        with self._lock:
            self._down(state)

    def _down(self, state: State) -> None:
        if not state.down_until:
            log.warning("%s is out of rotation", state.address)
        first, longest = self._backoff
        state.backoff = min(longest, max(first, state.backoff * 2))
        state.down_until = self._clock() + state.backoff

    def revived(self, state: State) -> None:
        """A ``ping`` answered: back in rotation."""
        with self._lock:
            self._revive(state)

    @staticmethod
    def _revive(state: State) -> None:
        if state.down_until:
            log.info("%s is back in rotation", state.address)
        state.down_until = 0.0
        state.backoff = 0.0

    def due(self) -> tuple[list[State], float | None]:
        """The endpoints out of rotation whose back-off ended, and the
        seconds until the next one's ends (None: no other is out)."""
        now = self._clock()
        with self._lock:
            down = [s for s in self._states.values() if s.down_until]
        ready = [s for s in down if s.down_until <= now]
        later = [s.down_until - now for s in down if s.down_until > now]
        return ready, (min(later) if later else None)


def _retry(exc: BaseException, idempotent: bool) -> tuple[bool, bool]:
    """(whether the endpoint failed, whether the call may go to another
    one) for a call that raised ``exc``."""
    if isinstance(exc, RemoteError) or not isinstance(exc, (OSError,
                                                            EOFError)):
        return False, False
    if isinstance(exc, security.AuthenticationError):
        return False, False               # the key is wrong everywhere
    if is_unsent(exc):
        return True, True
    if isinstance(exc, TimeoutError):
        return False, False               # a slow call, not a dead server
    return True, idempotent


class _Common(Forwarding):
    """What both kinds share: the alias, the options, the spread and the
    registry watch."""

    _spread: Spread

    def _setup(self, alias: str, endpoints: Any, registry: Any,
               idempotent: bool, kwds: dict[str, Any]) -> None:
        if isinstance(alias, (list, tuple)) and endpoints is None:
            alias, endpoints = "", alias
        if not isinstance(alias, str):
            raise TypeError(f"alias must be a str, not {type(alias).__name__}")
        if endpoints is None and registry is None:
            raise ValueError("a client of several servers needs endpoints= "
                             "or registry=")
        if type(idempotent) is not bool:
            raise TypeError("idempotent must be True or False")
        self.alias = alias
        self.idempotent = idempotent
        self.timeout = kwds.get("timeout", 10.0)
        self._kwds = kwds
        self._spread = Spread(self._make)
        self._watch = None
        self._make("localhost", 1, None)    # the options, checked now
        if endpoints is not None:
            endpoints = list(endpoints)
            if not endpoints and registry is None:
                raise ValueError("endpoints= is empty")
            self._spread.update(endpoints)
        if registry is not None:
            from .registry import Watch
            # A weak reference: a client dropped without close() is
            # collected, and its watch ends.
            self._watch = Watch(registry, alias,
                                weakref.WeakMethod(self._update))
            self._watch.start()

    def _make(self, host: str, port: int, unix: str | None) -> Any:
        raise NotImplementedError

    def __del__(self) -> None:
        watch = getattr(self, "_watch", None)
        if watch is not None:
            watch.stop(wait=False)

    def _update(self, addresses: list[str]) -> None:
        raise NotImplementedError

    @property
    def endpoints(self) -> list[str]:
        """The addresses now known, in rotation or not."""
        return [s.address for s in self._spread.states]

    @property
    def address(self) -> str:
        return ", ".join(self.endpoints) or "(no endpoint)"

    def _fname(self, name: str) -> str:
        return f"{self.alias}.{name}" if name else self.alias

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} alias={self.alias!r} "
                f"{self._spread.states}>")

    def _none_left(self, fname: str, last: BaseException | None) -> None:
        if last is not None:
            raise last
        raise ConnectionError(f"no server of {self.alias!r} is known to "
                              f"call {self._fname(fname)}")


class SpreadClient(_Common):
    """A ``Client`` of several servers of one alias (see the module's
    docstring); ``Client(..., endpoints=...)`` or ``registry=`` makes one.
    ``endpoints`` lists the addresses known now."""

    def __init__(self, alias: Any = "", *, endpoints: Any = None,
                 registry: Any = None, idempotent: bool = False,
                 **kwds: Any) -> None:
        self._stop = threading.Event()
        self._prober: threading.Thread | None = None
        self._probe_lock = threading.Lock()
        self._setup(alias, endpoints, registry, idempotent, kwds)

    def _make(self, host: str, port: int, unix: str | None) -> Client:
        kwds = dict(self._kwds)
        if unix is not None:
            kwds["unix"] = unix
        else:
            kwds.update(host=host, port=port)
        return Client(self.alias, **kwds)

    def _update(self, addresses: list[str]) -> None:
        for state in self._spread.update(addresses):
            state.client.close()          # those in use close after the call

    def __enter__(self) -> SpreadClient:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Stop watching and probing; close every connection."""
        self._stop.set()
        if self._watch is not None:
            self._watch.stop()
        for state in self._spread.states:
            state.client.close()

    @property
    def connected(self) -> bool:
        return any(s.client.connected for s in self._spread.states)

    def connect(self) -> None:
        """Connect to one endpoint now."""
        self._spread_call(lambda c: c.connect(), "", False)

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        return self._call(fname, args, kwds, self.timeout, self.idempotent)

    def with_options(self, *, timeout: float | None = _DEFAULT,
                     idempotent: bool | None = None) -> SpreadOptions:
        """A view whose calls use the given options: ``timeout`` and
        ``idempotent`` (whether a call sent whose reply was lost may run
        again on another server)."""
        return SpreadOptions(self, self.timeout if timeout is _DEFAULT
                             else timeout,
                             self.idempotent if idempotent is None
                             else idempotent)

    def batch(self) -> SpreadBatch:
        """Calls sent together to one server (see ``velqo.client.Batch``)."""
        return SpreadBatch(self, self.timeout, self.idempotent)

    def _call(self, fname: str, args: tuple[Any, ...], kwds: dict[str, Any],
              timeout: float | None, idempotent: bool) -> Any:
        return self._spread_call(
            lambda c: c._call(fname, args, kwds, timeout), fname, idempotent)

    def _spread_call(self, run: Any, fname: str, idempotent: bool) -> Any:
        tried: set[str] = set()
        last = None
        while (state := self._spread.choose(tried)) is not None:
            tried.add(state.address)
            failed = False
            try:
                return run(state.client)
            except BaseException as e:
                failed, again = _retry(e, idempotent)
                if not again:
                    raise
                last = e
            finally:
                self._spread.done(state, failed)
                if failed:
                    # Its other connections are as dead as this one.
                    state.client.close()
                    self._probe_later()
        self._none_left(fname, last)

    # -- bringing endpoints back -------------------------------------------

    def _probe_later(self) -> None:
        with self._probe_lock:
            if self._prober is None and not self._stop.is_set():
                self._prober = threading.Thread(
                    target=_probe, args=(weakref.ref(self), self._stop),
                    daemon=True,
                    name=f"velqo probe {self.alias or '(no alias)'}")
                self._prober.start()

    def __del__(self) -> None:
        stop = getattr(self, "_stop", None)
        if stop is not None:
            stop.set()
        super().__del__()


def _probe(ref: weakref.ref[SpreadClient], stop: threading.Event) -> None:
    """Ping each endpoint of the client ``ref`` that is out of rotation
    when its back-off ends; end when none is out, or the client is
    closed or gone (the thread holds it only while it pings)."""
    while not stop.is_set():
        client = ref()
        if client is None:
            return
        spread = client._spread
        ready, wait = spread.due()
        for state in ready:
            if _ping(state.client):
                spread.revived(state)
            else:
                spread.failed(state)
        if not ready:
            with client._probe_lock:
                if wait is None:
                    client._prober = None
                    return
        del client, spread, ready
        if wait is not None:
            stop.wait(wait)


def _ping(client: Client) -> bool:
    """Whether the server answers (an error it sends back is an answer)."""
    try:
        client.with_options(timeout=PROBE_TIMEOUT).ping("probe")
    except RemoteError:
        return True
    except Exception:
        return False
    return True


class SpreadOptions(Forwarding):
    """A view of a SpreadClient with options of its own."""

    def __init__(self, client: SpreadClient, timeout: float | None,
                 idempotent: bool) -> None:
        self._client = client
        self.timeout = timeout
        self.idempotent = idempotent

    def _fname(self, name: str) -> str:
        return self._client._fname(name)

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        return self._client._call(fname, args, kwds, self.timeout,
                                  self.idempotent)

    def with_options(self, *, timeout: float | None = _DEFAULT,
                     idempotent: bool | None = None) -> SpreadOptions:
        return SpreadOptions(
            self._client, self.timeout if timeout is _DEFAULT else timeout,
            self.idempotent if idempotent is None else idempotent)

    def batch(self) -> SpreadBatch:
        return SpreadBatch(self._client, self.timeout, self.idempotent)


class SpreadBatch(BatchBase):
    """A batch of a SpreadClient: its calls go to one server together."""

    def __init__(self, client: Any, timeout: float | None,
                 idempotent: bool) -> None:
        self._client = client
        self._timeout = timeout
        self._idempotent = idempotent
        self._calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self._results: list[Any] | None = None

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> None:
        if self._results is not None:
            raise RuntimeError("this batch was sent already")
        self._calls.append((fname, args, kwds))

    def send(self, return_exceptions: bool = False) -> list[Any]:
        if self._results is not None:
            raise RuntimeError("this batch was sent already")
        calls, timeout = self._calls, self._timeout
        results = self._client._spread_call(
            lambda c: c._calls(calls, timeout, True), "",
            self._idempotent) if calls else []
        return self._settle(results, return_exceptions)

    def __enter__(self) -> SpreadBatch:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc_type is None and self._results is None:
            self.send()


class AsyncSpreadClient(_Common):
    """An ``AsyncClient`` of several servers of one alias, as
    ``SpreadClient`` is for Client; ``AsyncClient(..., endpoints=...)`` or
    ``registry=`` makes one.  Use it from one event loop."""

    def __init__(self, alias: Any = "", *, endpoints: Any = None,
                 registry: Any = None, idempotent: bool = False,
                 **kwds: Any) -> None:
        self._gone: list[State] = []      # left the set, to close on the loop
        self._probing: asyncio.Task[None] | None = None
        self._setup(alias, endpoints, registry, idempotent, kwds)

    def _make(self, host: str, port: int, unix: str | None) -> Any:
        from .aio import AsyncClient
        kwds = dict(self._kwds)
        if unix is not None:
            kwds["unix"] = unix
        else:
            kwds.update(host=host, port=port)
        return AsyncClient(self.alias, **kwds)

    def _update(self, addresses: list[str]) -> None:
        # From the watch's thread: the loop closes them on its next call.
        self._gone.extend(self._spread.update(addresses))

    async def __aenter__(self) -> AsyncSpreadClient:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    async def close(self) -> None:
        if self._watch is not None:
            self._watch.stop()
        if self._probing is not None:
            self._probing.cancel()
        for state in self._spread.states + self._take_gone():
            await state.client.close()

    def _take_gone(self) -> list[State]:
        gone, self._gone = self._gone, []
        return gone

    async def _close_gone(self) -> None:
        for state in self._take_gone():
            if state.client.in_flight:
                self._gone.append(state)  # after its calls end
            else:
                await state.client.close()

    @property
    def connected(self) -> bool:
        return any(s.client.connected for s in self._spread.states)

    async def connect(self) -> None:
        await self._spread_call(lambda c: c.connect(), "", False)

    async def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        return await self._call(fname, args, kwds, self.timeout,
                                self.idempotent)

    def with_options(self, *, timeout: float | None = _DEFAULT,
                     idempotent: bool | None = None) -> AsyncSpreadOptions:
        return AsyncSpreadOptions(self, self.timeout if timeout is _DEFAULT
                                  else timeout,
                                  self.idempotent if idempotent is None
                                  else idempotent)

    def batch(self) -> AsyncSpreadBatch:
        return AsyncSpreadBatch(self, self.timeout, self.idempotent)

    async def _call(self, fname: str, args: tuple[Any, ...],
                    kwds: dict[str, Any], timeout: float | None,
                    idempotent: bool) -> Any:
        return await self._spread_call(
            lambda c: c._call(fname, args, kwds, timeout), fname, idempotent)

    async def _spread_call(self, run: Any, fname: str,
                           idempotent: bool) -> Any:
        if self._gone:
            await self._close_gone()
        tried: set[str] = set()
        last = None
        while (state := self._spread.choose(tried)) is not None:
            tried.add(state.address)
            failed = False
            try:
                return await run(state.client)
            except BaseException as e:
                failed, again = _retry(e, idempotent)
                if not again:
                    raise
                last = e
            finally:
                self._spread.done(state, failed)
                if failed and self._probing is None:
                    self._probing = asyncio.get_running_loop().create_task(
                        self._probe())
        self._none_left(fname, last)

    async def _probe(self) -> None:
        try:
            while True:
                ready, wait = self._spread.due()
                for state in ready:
                    try:
                        await state.client.with_options(
                            timeout=PROBE_TIMEOUT).ping("probe")
                    except RemoteError:
                        self._spread.revived(state)
                    except Exception:
                        self._spread.failed(state)
                    else:
                        self._spread.revived(state)
                if not ready:
                    if wait is None:
                        return
                    await asyncio.sleep(wait)
        finally:
            self._probing = None


class AsyncSpreadOptions(Forwarding):
    """A view of an AsyncSpreadClient with options of its own."""

    def __init__(self, client: AsyncSpreadClient, timeout: float | None,
                 idempotent: bool) -> None:
        self._client = client
        self.timeout = timeout
        self.idempotent = idempotent

    def _fname(self, name: str) -> str:
        return self._client._fname(name)

    async def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        return await self._client._call(fname, args, kwds, self.timeout,
                                        self.idempotent)

    def with_options(self, *, timeout: float | None = _DEFAULT,
                     idempotent: bool | None = None) -> AsyncSpreadOptions:
        return AsyncSpreadOptions(
            self._client, self.timeout if timeout is _DEFAULT else timeout,
            self.idempotent if idempotent is None else idempotent)

    def batch(self) -> AsyncSpreadBatch:
        return AsyncSpreadBatch(self._client, self.timeout, self.idempotent)


class AsyncSpreadBatch(SpreadBatch):
    """A batch of an AsyncSpreadClient: sent to one server together."""

    async def send(self, return_exceptions: bool = False  # type: ignore[override]
                   ) -> list[Any]:
        if self._results is not None:
            raise RuntimeError("this batch was sent already")
        calls, timeout = self._calls, self._timeout
        results = await self._client._spread_call(
            lambda c: c._batch(calls, timeout), "",
            self._idempotent) if calls else []
        return self._settle(results, return_exceptions)

    async def __aenter__(self) -> AsyncSpreadBatch:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        if exc_type is None and self._results is None:
            await self.send()
