"""The client: call an object served by ``velqo.server.serve``.

::

    from velqo.client import Client

    with Client("calc") as calc:        # the server's alias; port from it
        calc.add(1, 2)                   # calc.add on the server -> 3
        calc.call("add", 1, 2)           # the same, by name
        calc(5)                          # the served object itself
        calc.ping("hi")                  # a built-in (velqo.protocol.BUILTINS)
        calc.div(1, 0, traceback=False)  # short error report
        calc.with_options(timeout=60).slow(30)   # a time-out for one call
        with calc.batch() as b:          # several calls in one write
            b.add(1, 2)
            b.add(3, 4)
        b.results                        # [3, 7]

A failed call raises ``RemoteError`` (``velqo.protocol``): ``type_name``,
``message`` and ``call`` tell what failed ("ZeroDivisionError: division by
zero (calc.div(1, 0))"), ``text`` is the server's error text as logged,
and ``remote_traceback`` holds the server's traceback, which is also added
to the exception's notes so that an uncaught one shows it.  When the remote
exception is a built-in one, the RemoteError is also an instance of it::

    try:
        calc.div(1, 0)
    except ZeroDivisionError as e:      # e is a RemoteError too
        print(e.type_name, e.message)

The client connects on its first call (``connect()`` connects at once)
and keeps the connection for later calls.  When a call times out
(``TimeoutError``) or the connection fails (``ConnectionError``), the
connection is dropped and the next call connects anew; a call is never
sent twice.  Both errors name the server's address.

Threads: a client is safe to share.  Each call takes a connection of its
own from a pool of at most ``pool`` connections (default 1), opened as
needed; with ``pool=1`` the threads take turns, with ``pool=N`` up to N
calls run at once.

Security: ``authkey=`` (bytes or str) proves a shared key to the server and
checks that the server knows it too; ``ssl_context=`` (an ``ssl.SSLContext``,
for instance ``velqo.security.client_context(cafile=...)``, which verifies
the server's certificate) runs the connection over TLS.  Without them the
client uses ``velqo.ring.AUTHKEY`` (else ``VELQO_AUTHKEY``) and
``velqo.ring.CLIENT_SSL_CONTEXT``.  A failed handshake raises
``velqo.security.AuthenticationError`` (the key) or ``HandshakeError``
(TLS), both ConnectionErrors that name the server.

Replies are decoded with the safe allowlist of ``velqo.decoding``; pass
``trusted=True`` only for a server you trust with your process, to accept
any pickled result.
"""

from __future__ import annotations

import functools
import itertools
import os
import socket
import ssl
import threading
from types import TracebackType
from typing import Any

from . import protocol, ring, security
from .protocol import RemoteError
from .ulog import format_call

__all__ = ["Client", "Options", "Batch", "RemoteError"]

#: Bytes of a batch's requests sent before their replies are read: few
#: enough for the server's socket buffers to take them all while it is
#: still writing earlier replies, so that neither side waits on the other
#: for ever.  A bigger batch goes out in rounds of this size.
BATCH_WRITE = 64 * 1024

#: Sentinel: "the client's own time-out".
_DEFAULT: Any = object()

#: The payloads that stand for a failed call.
_FAILURES = (RemoteError, ring.RefusedGlobal)


class _Remote(functools.partial):
    """A function of the served object, called through a client: the
    client's ``call`` with the function's name first (a partial, so that a
    call goes straight to ``call``)."""

    __slots__ = ()

    def __new__(cls, caller: Forwarding, name: str) -> _Remote:
        return super().__new__(cls, caller.call, name)

    def __repr__(self) -> str:
        caller, (name,) = self.func.__self__, self.args
        return f"<remote function {caller._fname(name)!r}>"


class Forwarding:
    """Attribute access gives the served object's functions (``x.add`` is
    the remote ``add``; names that start with an underscore are not
    forwarded), and calling gives the object itself: both go through
    ``call``."""

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        raise NotImplementedError

    def _fname(self, name: str) -> str:
        raise NotImplementedError

    def __getattr__(self, name: str) -> _Remote:
        if name.startswith("_"):
            raise AttributeError(name)
        return _Remote(self, name)

    def __call__(self, /, *args: Any, **kwds: Any) -> Any:
        """Call the served object itself."""
        return self.call("", *args, **kwds)


class Endpoint(Forwarding):
    """What a client of either kind knows of its server: ``alias``,
    ``host``, ``port`` (0: the alias's port), or ``unix`` (the path of its
    Unix socket, with no port), ``timeout``, ``trusted``, ``max_frame``,
    ``server_hostname`` (the name that TLS checks the certificate for);
    ``address`` as text."""

    def __init__(self, alias: str, host: str, port: int,
                 timeout: float | None, trusted: bool,
                 max_frame: int | None,
                 unix: str | os.PathLike[str] | None = None,
                 server_hostname: str | None = None) -> None:
        if not isinstance(alias, str):
            raise TypeError(f"alias must be a str, not {type(alias).__name__}")
        if server_hostname is not None and type(server_hostname) is not str:
            raise TypeError(f"server_hostname must be a str, not "
                            f"{type(server_hostname).__name__}")
        self.alias = alias
        self.host = host
        self.unix = None if unix is None else os.fspath(unix)
        if self.unix is None:
            self.port = int(port) if port else ring.get_port(alias)
        elif port:
            raise ValueError("a server is reached on a Unix socket or a "
                             "port, not both: pass unix= or port=")
        else:
            self.port = 0
        self.server_hostname = server_hostname
        self.timeout = timeout
        self.trusted = trusted
        self.max_frame = max_frame
        self._ids = itertools.count(1)

    @property
    def address(self) -> str:
        """The server's address as text, "host:port" (IPv6: "[host]:port",
        a Unix socket: "unix:PATH")."""
        if self.unix is not None:
            return f"unix:{self.unix}"
        host = f"[{self.host}]" if ":" in str(self.host) else self.host
        return f"{host}:{self.port}"

    def _tls_hostname(self) -> str:
        """The name that TLS checks the server's certificate for: the
        ``server_hostname`` given, else the host (for a Unix socket,
        "localhost")."""
        if self.server_hostname is not None:
            return self.server_hostname
        return "localhost" if self.unix is not None else self.host

    def _fname(self, name: str) -> str:
        return f"{self.alias}.{name}" if name else self.alias

    def _frame_limit(self) -> int:
        return ring.MAX_FRAME if self.max_frame is None else self.max_frame


class _Link:
    """One connection of a client's pool: the socket (whose time-out is set
    for each call) and the message connection on it."""

    __slots__ = ("sock", "conn", "epoch")

    def __init__(self, sock: socket.socket, conn: ring.Connection,
                 epoch: int) -> None:
        self.sock = sock
        self.conn = conn
        self.epoch = epoch


def of_several_servers(alias: Any, args: tuple[Any, ...], endpoints: Any,
                       registry: Any) -> bool:
    """Whether a client's arguments name several servers (a list of
    addresses, ``endpoints=`` or ``registry=``), whose client takes its
    options as keywords only."""
    if endpoints is None and registry is None \
            and not isinstance(alias, (list, tuple)):
        return False
    if args:
        raise TypeError("a client of several servers takes its options "
                        "as keywords")
    return True


class Client(Endpoint):
    """A connection to the server of ``alias``.

    ``port=0`` finds the server's port from its alias (``ring.get_port``).
    ``timeout`` (seconds, None for none) bounds the connect and the wait for
    each reply; setting it on a live client applies from the next call on,
    and ``with_options(timeout=...)`` sets it for some calls only.
    ``max_frame`` limits the size of a reply (default ``ring.MAX_FRAME``).
    ``pool`` is the most connections that threads sharing the client use at
    once (see the module's docstring).  ``authkey`` and ``ssl_context`` set
    the key and TLS of its connections (see the module's docstring); the
    key is kept out of the client's repr and attributes.
    ``server_hostname`` is the name that TLS checks the server's
    certificate for (default: ``host``).  ``host`` may be IPv6 ("::1");
    ``unix=PATH`` reaches a server on the Unix socket at PATH instead
    (with no port; TLS then checks "localhost" unless told otherwise).

    ``endpoints=[...]`` (addresses of several servers of the alias, or
    ``Client([...])``) or ``registry="etcd://HOST:PORT"`` (the servers
    that etcd lists for the alias) give a client that spreads the calls
    over them and moves away from those that fail, with ``idempotent=``
    saying whether a call may run twice; see ``velqo.endpoints``.

    Attribute access gives the served object's functions: ``c.add(1, 2)``
    is ``c.call("add", 1, 2)``.  Names that start with an underscore, and
    the client's own methods and attributes (``call``, ``connect``,
    ``close``, ``connected``, ``with_options``, ``batch``, ``alias``,
    ``host``, ``port``, ``unix``, ``address``, ``timeout``, ``trusted``,
    ``max_frame``, ``pool``, ``ssl_context``, ``server_hostname``), are
    not forwarded; call such remote names with ``call``.
    """

    def __new__(cls, alias: Any = "", *args: Any, endpoints: Any = None,
                registry: Any = None, **kwds: Any) -> Any:
        # Several servers of the alias: a client that spreads the calls
        # (velqo.endpoints), in place of this one.
        if not of_several_servers(alias, args, endpoints, registry):
            return super().__new__(cls)
        from .endpoints import SpreadClient
        return SpreadClient(alias, endpoints=endpoints, registry=registry,
                            **kwds)

    def __init__(self, alias: str = "", host: str = "127.0.0.1",
                 port: int = 0, timeout: float | None = 10.0,
                 trusted: bool = False, max_frame: int | None = None,
                 pool: int = 1, authkey: bytes | str | None = None,
                 ssl_context: ssl.SSLContext | None = None, *,
                 unix: str | os.PathLike[str] | None = None,
                 server_hostname: str | None = None,
                 endpoints: None = None, registry: None = None) -> None:
        if type(pool) is not int or pool < 1:
            raise ValueError(f"pool must be an int of at least 1, not "
                             f"{pool!r}")
        if ssl_context is not None and not isinstance(ssl_context,
                                                      ssl.SSLContext):
            raise TypeError(f"ssl_context must be an ssl.SSLContext, not "
                            f"{type(ssl_context).__name__}")
        super().__init__(alias, host, port, timeout, trusted, max_frame,
                         unix, server_hostname)
        self.pool = pool
        self._authkey = security.authkey_from(authkey)
        self.ssl_context = ssl_context
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._idle: list[_Link] = []   # open connections no call is using
        self._links = 0                # connections open or being opened
        self._waiting = 0              # calls waiting for a connection
        self._epoch = 0                # close() ends the links of before

    def __repr__(self) -> str:
        state = "connected" if self.connected else "not connected"
        return (f"<{type(self).__name__} alias={self.alias!r} "
                f"{self.address} {state}>")

    @property
    def connected(self) -> bool:
        """True while the client holds an open connection."""
        with self._lock:
            busy = self._links - len(self._idle)
            return busy > 0 or any(not link.conn.closed
                                   for link in self._idle)

    @property
    def _conn(self) -> ring.Connection | None:
        """The connection that the next call takes, if one is open."""
        with self._lock:
            idle = self._idle[-1:]
        return idle[0].conn if idle else None

    def __enter__(self) -> Client:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        for link in getattr(self, "_idle", ()):
            link.conn.close()

    # -- connections -------------------------------------------------------

    def connect(self) -> None:
        """Connect now, if not connected yet."""
        self._release(self._acquire(self.timeout), keep=True)

    def close(self) -> None:
        """Close the connections (a later call connects again); one that a
        call is using is closed when the call ends."""
        with self._lock:
            self._epoch += 1
            idle = _drain(self._idle)
            self._links -= len(idle)
            self._cond.notify_all()
        for link in idle:
            link.conn.close()

    # The idle list changes without the lock where that is a single list
    # operation, atomic under the interpreter lock: a call takes a connection
    # with pop() and gives it back with append(), so that a call on an idle
    # connection takes no lock.  The rest happens under the lock: counting
    # the connections, waiting for one, dropping one that is closed or older
    # than the last close() (one given back while close() ran is dropped by
    # the next call that takes it).

    def _acquire(self, timeout: float | None) -> _Link:
        """Take an idle connection, or open one while the pool has room, or
        wait for one to come back."""
        try:
            link = self._idle.pop()
        except IndexError:
            pass
        else:
            if link.epoch == self._epoch and not link.conn.closed:
                return link
            self._drop(link)
        with self._lock:
            # Counted before the idle list is looked at: a call that gives a
            # connection back appends it first and then looks at the count.
            self._waiting += 1
            try:
                while True:
                    try:
                        link = self._idle.pop()
                    except IndexError:
                        pass
                    else:
                        if link.epoch == self._epoch and not link.conn.closed:
                            return link
                        self._links -= 1
                        link.conn.close()
                        continue
                    if self._links < self.pool:
                        self._links += 1
                        epoch = self._epoch
                        break
                    self._cond.wait()
            finally:
                self._waiting -= 1
        try:
            sock = self._open(timeout)
            conn = ring.Connection(sock, max_frame=self.max_frame,
                                   trusted=self.trusted,
                                   authkey=self._authkey,
                                   ssl_context=self.ssl_context)
            conn.server_hostname = self._tls_hostname()   # what TLS checks
        except BaseException:
            with self._lock:
                self._links -= 1
                self._cond.notify()
            raise
        return _Link(sock, conn, epoch)

    def _release(self, link: _Link, keep: bool) -> None:
        if keep and link.epoch == self._epoch and not link.conn.closed:
            self._idle.append(link)
            if self._waiting:
                with self._lock:
                    self._cond.notify()
        else:
            self._drop(link)

    def _drop(self, link: _Link) -> None:
        """Close a connection of the pool and make room for another."""
        with self._lock:
            self._links -= 1
            self._cond.notify()
        link.conn.close()

    def _open(self, timeout: float | None) -> socket.socket:
        try:
            if self.unix is None:
                return socket.create_connection((self.host, self.port),
                                                timeout=timeout)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.settimeout(timeout)
                sock.connect(self.unix)
            except BaseException:
                sock.close()
                raise
            return sock
        except OSError as e:
            raise mark_unsent(connect_failure(e, self.address, timeout)) \
                from None

    # -- calls -------------------------------------------------------------

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        """Call ``fname`` of the served object (``""``: the object itself)
        with the given arguments and return its result.

        ``traceback=False`` asks for a short error report.  Raises
        RemoteError when the call failed in the server.
        """
        return self._call(fname, args, kwds, self.timeout)

    def with_options(self, *, timeout: float | None = _DEFAULT) -> Options:
        """A view of this client whose calls use the given options, for
        instance ``c.with_options(timeout=60).slow(30)``; it shares the
        client's connections.  Keywords of the call itself all go to the
        remote function."""
        return Options(self, self.timeout if timeout is _DEFAULT else timeout)

    def batch(self) -> Batch:
        """Collect calls and send them together; see ``Batch``."""
        return Batch(self, _DEFAULT)

    def _call(self, fname: str, args: tuple[Any, ...], kwds: dict[str, Any],
              timeout: float | None) -> Any:
        """One call: ``_calls`` of a single request, its reply awaited in
        the same call to the connection that sends it."""
        request = protocol.request(next(self._ids), self._fname(fname), args,
                                   kwds)
        link = self._acquire(timeout)
        conn = link.conn
        keep = sent = False
        try:
            try:
                reply = conn.exchange(request, timeout)
            except Exception as e:
                sent = conn._exchange_sent
                if not (sent and isinstance(e, ring.RefusedGlobal)):
                    error = (self._reply_failure(e, request, timeout) if sent
                             else self._send_failure(e, request, timeout))
                    if not sent:
                        mark_unsent(error or e)
                    if error is None:
                        raise
                    raise error from None
                payload = self._refused(e, request)
            else:
                sent = True
                payload = self._payload(reply, request)
            keep = True
        except Exception:
            keep = not sent and not conn.closed
            raise
        finally:
            self._release(link, keep)
        if isinstance(payload, _FAILURES):
            _outcome([request], [payload], self.address, False)
        return payload

    def _calls(self, calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]],
               timeout: float | None,
               return_exceptions: bool = False) -> list[Any]:
        """Send the requests for ``calls`` on one connection, without
        waiting for replies in between (see ``BATCH_WRITE``), and return
        the results in order.  The first RemoteError is raised once every
        reply is read, unless ``return_exceptions``."""
        requests = [protocol.request(next(self._ids), self._fname(fname),
                                     args, kwds)
                    for fname, args, kwds in calls]
        # A batch is checked whole before anything of it is sent: an
        # argument that cannot be pickled fails it and the connection
        # stays usable, as it does for a single call (whose send raises
        # before writing).
        rounds = _rounds(requests, self._frame_limit()) \
            if len(requests) > 1 else [requests]
        link = self._acquire(timeout)
        keep = False
        sent = 0
        try:
            # The connection's own socket: once TLS is on, its wrapper.
            # Setting the time-out is a system call even when it does not
            # change it, as it mostly does not.
            sock = link.conn._sock
            if sock.gettimeout() != timeout:
                sock.settimeout(timeout)
            results = []
            for round_ in rounds:
                for request in round_:
                    self._send(link.conn, request, timeout)
                    sent += 1
                for request in round_:
                    results.append(self._receive(link.conn, request, timeout))
            keep = True
        except Exception as e:
            keep = sent == 0 and not link.conn.closed
            if sent == 0:
                mark_unsent(e)
            raise
        finally:
            self._release(link, keep)
        return _outcome(requests, results, self.address, return_exceptions)

    def _send(self, conn: ring.Connection, request: tuple[Any, ...],
              timeout: float | None) -> None:
        try:
            conn.send(request)
        except Exception as e:
            error = self._send_failure(e, request, timeout)
            if error is None:
                raise
            raise error from None

    def _send_failure(self, exc: Exception, request: tuple[Any, ...],
                      timeout: float | None) -> Exception | None:
        """The error to raise for ``exc``, raised by sending ``request``;
        None to let ``exc`` through."""
        full = request[2]
        if isinstance(exc, security.HandshakeError):
            return None               # it names the server and what failed
        if isinstance(exc, TimeoutError):
            return TimeoutError(f"sending {full} to {self.address} timed "
                                f"out after {timeout} s")
        if isinstance(exc, (OSError, EOFError)):
            return self._lost(exc, f"sending {full}")
        return None

    def _receive(self, conn: ring.Connection, request: tuple[Any, ...],
                 timeout: float | None) -> Any:
        try:
            reply = conn.recv()
        except ring.RefusedGlobal as e:
            return self._refused(e, request)
        except Exception as e:
            error = self._reply_failure(e, request, timeout)
            if error is None:
                raise
            raise error from None
        return self._payload(reply, request)

    def _refused(self, exc: ring.RefusedGlobal,
                 request: tuple[Any, ...]) -> ring.RefusedGlobal:
        """The outcome of ``request`` when its reply named a global that the
        allowlist refuses; raises when the message refused is no reply to
        it."""
        full = request[2]
        try:
            protocol.answer_to(exc.message, request, self.address)
        except ring.ProtocolError:
            raise protocol.bad_reply(exc, self.address, full) from None
        # Read whole: the connection goes on.
        return protocol.refused_reply(exc, self.address, full)

    def _reply_failure(self, exc: Exception, request: tuple[Any, ...],
                       timeout: float | None) -> Exception | None:
        """The error to raise for ``exc``, raised by the wait for the reply
        to ``request``; None to let ``exc`` through."""
        full = request[2]
        if isinstance(exc, TimeoutError):
            return TimeoutError(f"no reply from {self.address} to {full} "
                                f"within {timeout} s")
        if isinstance(exc, ring.ProtocolError):
            return protocol.bad_reply(exc, self.address, full)
        if isinstance(exc, (OSError, EOFError)):
            return self._lost(exc, f"waiting for the reply to {full}")
        return None

    def _payload(self, reply: Any, request: tuple[Any, ...]) -> Any:
        """The payload of ``reply``, once checked to answer ``request``."""
        return protocol.answer_to(reply, request, self.address)

    def _lost(self, exc: BaseException, doing: str) -> ConnectionError:
        return lost_connection(self.address, exc, doing)


class Options(Forwarding):
    """A view of a client with options of its own (``Client.with_options``):
    the same functions, ``call``, ``batch`` and ``with_options``, on the
    client's connections."""

    def __init__(self, client: Client, timeout: float | None) -> None:
        self._client = client
        self.timeout = timeout

    def __repr__(self) -> str:
        return f"<{type(self).__name__} timeout={self.timeout!r} of {self._client!r}>"

    def _fname(self, name: str) -> str:
        return self._client._fname(name)

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> Any:
        return self._client._call(fname, args, kwds, self.timeout)

    def with_options(self, *, timeout: float | None = _DEFAULT) -> Options:
        return Options(self._client,
                       self.timeout if timeout is _DEFAULT else timeout)

    def batch(self) -> Batch:
        return Batch(self._client, self.timeout)


class BatchBase(Forwarding):
    """What the batches of both clients share: their calls, their client's
    names and their results."""

    _client: Any
    _calls: list[Any]
    _results: list[Any] | None

    def __len__(self) -> int:
        return len(self._calls)

    def _fname(self, name: str) -> str:
        return self._client._fname(name)

    @property
    def results(self) -> list[Any]:
        """The results of the calls, in order, once the batch is sent."""
        if self._results is None:
            raise RuntimeError("this batch has no results: it was not sent, "
                               "or sending it failed")
        return self._results

    def _settle(self, results: list[Any], return_exceptions: bool) -> list[Any]:
        """Keeps ``results`` as the batch's; unless ``return_exceptions``,
        raises the first RemoteError among them (every reply was read)."""
        self._results = results
        if not return_exceptions:
            for result in results:
                if isinstance(result, RemoteError):
                    raise result
        return results


class Batch(BatchBase):
    """Calls collected to be sent together (``Client.batch()``).

    Call functions on the batch as on the client; nothing is sent until
    ``send()``, which writes the requests at once on one connection (in
    writes of up to ``BATCH_WRITE`` bytes), reads the replies and returns
    the results in the order of the calls.  Used as a context manager, the
    block's end sends it (unless the block raised) and ``results`` holds
    the list::

        with client.batch() as b:
            b.add(1, 2)
            b.call("mul", 3, 4)
        b.results                  # [3, 12]

    A call that failed in the server makes ``send`` raise its RemoteError
    after all the replies were read (so the connection goes on);
    ``send(return_exceptions=True)`` puts the RemoteError in the list
    instead.  A batch is sent once; it is not safe to fill from several
    threads.
    """

    def __init__(self, client: Client, timeout: float | None) -> None:
        self._client = client
        self._timeout = timeout
        self._calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self._results: list[Any] | None = None

    def __repr__(self) -> str:
        state = "sent" if self._results is not None else "not sent"
        return (f"<{type(self).__name__} of {len(self._calls)} calls, "
                f"{state}>")

    def call(self, fname: str, /, *args: Any, **kwds: Any) -> None:
        """Add the call ``fname(*args, **kwds)`` to the batch."""
        if self._results is not None:
            raise RuntimeError("this batch was sent already")
        self._calls.append((fname, args, kwds))

    def send(self, return_exceptions: bool = False) -> list[Any]:
        """Send the calls and return their results, in order."""
        if self._results is not None:
            raise RuntimeError("this batch was sent already")
        client = self._client
        timeout = client.timeout if self._timeout is _DEFAULT \
            else self._timeout
        results = (client._calls(self._calls, timeout, True)
                   if self._calls else [])
        return self._settle(results, return_exceptions)

    def __enter__(self) -> Batch:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc_type is None and self._results is None:
            self.send()


def _drain(links: list[_Link]) -> list[_Link]:
    """Empty ``links`` one pop() at a time (see Client._acquire) and return
    what it held."""
    taken = []
    while True:
        try:
            taken.append(links.pop())
        except IndexError:
            return taken


def _rounds(requests: list[tuple[Any, ...]],
            limit: int) -> list[list[tuple[Any, ...]]]:
    """Split a batch into rounds of at most ``BATCH_WRITE`` bytes (a bigger
    request is a round of its own); raise for a request that cannot be
    encoded or is bigger than ``limit``."""
    rounds: list[list[tuple[Any, ...]]] = []
    size = BATCH_WRITE
    for request in requests:
        length = len(ring.dumps(request))
        if length > limit:
            raise protocol.request_too_large(request[2], length, limit)
        if size + length > BATCH_WRITE:
            rounds.append([])
            size = 0
        rounds[-1].append(request)
        size += length
    return rounds


def _outcome(requests: list[tuple[Any, ...]], payloads: list[Any],
             address: str, return_exceptions: bool) -> list[Any]:
    """The results of ``requests`` from their reply payloads.  A RemoteError
    is completed (the call it failed, the server's traceback as a note) and
    the first one raised, unless ``return_exceptions``."""
    failure = None
    for request, payload in zip(requests, payloads):
        if isinstance(payload, RemoteError):
            complete_error(payload, request, address)
            failure = failure or payload
        elif isinstance(payload, ring.RefusedGlobal):
            failure = failure or payload
    if failure is not None and not return_exceptions:
        raise failure
    return payloads


def complete_error(error: RemoteError, request: tuple[Any, ...],
                   address: str) -> None:
    """Fill in what the reply of ``request`` left out of ``error``."""
    _, _, full, args, kwds = request
    if error.call is None and error.type_name is not None:
        # A short report leaves the call out; render it as the server
        # did, without the key the server removed.
        shown = {k: v for k, v in kwds.items() if k != "traceback"}
        error.call = format_call(full, args, shown)
    if error.remote_traceback:
        error.add_note(f"Remote traceback ({address}):\n"
                       f"{error.remote_traceback}")


def mark_unsent(exc: BaseException) -> BaseException:
    """Mark ``exc`` as raised before any byte of its call was written, so
    that a client of several servers may send the call to another one."""
    try:
        exc.velqo_unsent = True  # type: ignore[attr-defined]
    except AttributeError:
        pass
    return exc


def is_unsent(exc: BaseException) -> bool:
    return getattr(exc, "velqo_unsent", False) is True


def connect_failure(exc: OSError, address: str,
                    timeout: float | None) -> OSError:
    """The error to raise when connecting to ``address`` failed with
    ``exc``: a TimeoutError or a ConnectionError that names the address."""
    if isinstance(exc, TimeoutError):
        return TimeoutError(f"connecting to {address} timed out after "
                            f"{timeout} s")
    if isinstance(exc, ConnectionError):
        text = f"{exc.strerror or exc}: cannot connect to {address}"
        return type(exc)(exc.errno, text) if exc.errno else type(exc)(text)
    return ConnectionError(f"cannot connect to {address}: {exc}")


def lost_connection(address: str, exc: BaseException,
                    doing: str) -> ConnectionError:
    """The ConnectionError to raise when the connection to ``address``
    failed with ``exc`` while ``doing`` something."""
    if isinstance(exc, ring.ConnectionClosed):
        return ConnectionAbortedError(
            f"{address} closed the connection while {doing}")
    if isinstance(exc, ConnectionError):
        return type(exc)(f"connection to {address} lost while "
                         f"{doing}: {exc}")
    return ConnectionError(f"connection to {address} failed while "
                           f"{doing}: {exc}")

