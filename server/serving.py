"""A handle on a server that runs on a thread of this process.

::

    import velqo
    from velqo.client import Client

    with velqo.serving(calculator, alias="calc", port=None) as handle:
        with Client("calc", port=handle.port) as calc:
            calc.add(1, 2)
    # leaving the block stops the server; calls in flight finish first

``velqo.server.serve(obj, thread=True)`` starts the same server but gives
nothing back to stop it or to learn its port; ``serving`` builds it from
the same parts (``Server``, ``RequestHandler`` and ``start`` of
``velqo.server``; the first two as subclasses of its own, in
``velqo._servers``, which also listen on IPv6 and Unix sockets and carry
the server's own key and TLS) and keeps them.
"""

from __future__ import annotations

import errno
import os
import socket
import threading
import time
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal, overload

if TYPE_CHECKING:
    import ssl

    from .metrics import Meter, MetricsEndpoint
    from .server import Server
    from .workers import Workers

__all__ = ["Serving", "serving"]

#: Seconds that ``stop()`` and the end of a ``with`` block give the calls in
#: flight by default.
GRACE = 5.0


class _OpenSockets:
    """The accepted sockets of a server whose handler has not ended yet,
    so that a stop can end them (the standard server keeps no such list)."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._socks: set[socket.socket] = set()

    def add(self, sock: socket.socket) -> None:
        with self._cond:
            self._socks.add(sock)

    def discard(self, sock: socket.socket) -> None:
        with self._cond:
            self._socks.discard(sock)
            self._cond.notify_all()

    def end(self, grace: float) -> bool:
        """Let each connection finish the request it is running, for up to
        ``grace`` seconds, then shut down those still open; return whether
        none was left."""
        deadline = time.monotonic() + max(0.0, grace)
        with self._cond:
            # Each handler reads an end of stream after the request it is
            # running, and its connection ends after the reply; one that is
            # closing already stops waiting for its peer to end.
            for sock in self._socks:
                _shutdown(sock, socket.SHUT_RD)
            while self._socks:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            lingering = list(self._socks)
        for sock in lingering:
            _shutdown(sock, socket.SHUT_RDWR)
        return not lingering


class Serving:
    """A server of ``obj`` running on a daemon thread; see ``serving``."""

    def __init__(self, obj: Any, alias: str = "", host: str = "127.0.0.1",
                 port: int | None = 0, *,
                 unix: str | os.PathLike[str] | None = None,
                 authkey: bytes | str | None = None,
                 ssl_context: ssl.SSLContext | None = None,
                 metrics_port: int | None = None,
                 metrics_host: str = "127.0.0.1",
                 registry: str | None = None, advertise: str | None = None,
                 registry_ttl: float | None = None,
                 _listener: socket.socket | None = None,
                 _meter: Meter | None = None) -> None:
        # _listener: a bound, listening socket to serve on instead of
        # binding one (a worker's, shared with its siblings); _meter: the
        # figures' keeper, read by someone else than an endpoint of ours.
        if type(alias) is not str:
            raise TypeError(f"alias must be a str, not {type(alias).__name__}")
        if type(host) is not str:
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        if port is not None and type(port) is not int:
            raise TypeError(f"port must be an int or None, not "
                            f"{type(port).__name__}")
        if unix is not None:
            unix = os.fspath(unix)
            if type(unix) is not str:
                raise TypeError(f"unix must be a path as str, not "
                                f"{type(unix).__name__}")
            if port != 0:
                raise ValueError("a server listens on a Unix socket or a "
                                 "port, not both: pass unix= or port=")
        if metrics_port is not None and type(metrics_port) is not int:
            raise TypeError(f"metrics_port must be an int or None, not "
                            f"{type(metrics_port).__name__}")
        from .security import authkey_from
        key = authkey_from(authkey)
        _check_context(ssl_context)
        from . import _servers, server
        from .ring import get_port
        from .ulog import DravoPrint
        self.alias = alias
        self.unix = unix
        host = host[1:-1] if host.startswith("[") and host.endswith("]") \
            else host
        self._open = _OpenSockets()
        address: str | tuple[str, int | None]
        if unix is not None:
            address = unix
        else:
            address = (host, 0 if port is None else port or get_port(alias))
        handler: Any = _servers.Handler
        meter = _meter
        if metrics_port is not None and meter is None:
            from .metrics import Meter
            meter = Meter()
        if meter is not None:
            handler = meter.handler(handler)
        try:
            cls = _servers.server_class(host, unix)
            if _listener is None:
                srv = cls(self._open, key, ssl_context, address, handler,
                          obj=obj, alias=alias)
            else:
                srv = cls(self._open, key, ssl_context, address, handler,
                          False, obj=obj, alias=alias)
                _adopt(srv, _listener)
        except OSError as e:
            if e.errno != errno.EADDRINUSE or unix is not None:
                raise
            raise _in_use(host, address[1], "port=None takes a free one") \
                from None
        self.metrics: MetricsEndpoint | None = None
        if meter is not None:
            meter.watch(srv)
        if meter is not None and metrics_port is not None and _meter is None:
            try:
                self.metrics = _metrics_endpoint(meter, metrics_host,
                                                 metrics_port)
            except BaseException:
                srv.server_close()
                raise
        # Idle connections would keep server_close() waiting for their
        # threads; stop() ends them itself.
        srv.block_on_close = False
        srv.log = DravoPrint(alias, exclude=["velqo"])
        self.server = srv
        self._stopped: bool | None = None
        self._stop_lock = threading.Lock()
        srv.log.info(f"{alias} is serving at {self._where()}")
        self.registration = None
        if self.metrics is not None:
            mhost, mport = self.metrics.address
            srv.log.info(f"{alias} metrics at http://{mhost}:{mport}/metrics")
        self._thread = threading.Thread(
            target=server.start, args=(srv, False), daemon=True,
            name=f"velqo server {alias or '(no alias)'} {self._where()}")
        self._thread.start()
        if registry is not None:
            try:
                self.registration = self._register(
                    registry, advertise, registry_ttl, key, ssl_context)
            except BaseException:
                self.stop(0)
                raise

    def _register(self, registry: str, advertise: str | None,
                  ttl: float | None, key: bytes | None,
                  context: ssl.SSLContext | None) -> Any:
        """Register this server's alias and address (``advertise``, else
        the bound one)."""
        return register_service(registry, self.alias,
                                advertise or self._where(), ttl, key, context)

    @property
    def address(self) -> tuple[str, int]:
        """The bound (host, port), as the listening socket reports it; for
        a Unix socket, (its path, 0)."""
        if self.unix is not None:
            return self.unix, 0
        host, port = self.server.server_address[:2]
        return str(host), port

    def _where(self) -> str:
        """The address as text: "host:port", "[host]:port" for IPv6, or
        "unix:PATH"."""
        if self.unix is not None:
            return f"unix:{self.unix}"
        host, port = self.address
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    @property
    def host(self) -> str:
        return self.address[0]

    @property
    def port(self) -> int:
        """The port listened on (the one chosen when asked for ``None``);
        0 for a Unix socket."""
        return self.address[1]

    @property
    def statistics(self) -> dict[Any, dict[str, dict[str, int]]]:
        """The server's live connections, as the ``stats`` built-in shows
        them: client address -> {function name: {"count": calls}}."""
        return self.server.statistics

    @property
    def running(self) -> bool:
        return self._stopped is None

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return (f"<{type(self).__name__} alias={self.alias!r} "
                f"{self._where()} {state}>")

    def __enter__(self) -> Serving:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()

    def stop(self, grace: float = GRACE) -> bool:
        """Stop the server and return whether it ended cleanly.

        New connections are refused at once.  The calls in flight run to
        their end and their replies are sent, for up to ``grace`` seconds;
        then every connection is closed.  True when every connection had
        ended by then; False when a call was still running (its thread runs
        on, but its client has been disconnected).  Stopping again returns
        the first stop's result.
        """
        with self._stop_lock:
            if self._stopped is not None:
                return self._stopped
            if self.registration is not None:
                # Deregistered first, and still answering while the
                # clients that watch the registry move away.
                from .registry import WATCH_LATENCY
                self.registration.stop()
                if grace > 0:
                    time.sleep(WATCH_LATENCY + 1.0)
            srv = self.server
            srv.shutdown()                # serve_forever, and start, return
            self._thread.join()
            srv.server_close()            # the listening socket
            self._stopped = self._open.end(grace)
            if self.metrics is not None:
                self.metrics.close()
            srv.log.warning(f"Stopping {self.alias} at "
                            f"{srv.server_address}!!!")
            return self._stopped


def address_in_use(host: str, port: int | None, remedy: str) -> str:
    """The text of an address that another socket holds, and what to do."""
    return (f"cannot listen at {host}:{port}: the address is already in "
            f"use (another server, or one that has not ended yet); stop "
            f"that one, or choose another port ({remedy})")


def _in_use(host: str, port: int | None, remedy: str) -> OSError:
    """The error of an address in use, naming it; its ``address`` is the
    (host, port) that could not be bound."""
    error = OSError(errno.EADDRINUSE, address_in_use(host, port, remedy))
    error.address = (host, port)  # type: ignore[attr-defined]
    return error


def _metrics_endpoint(meter: Meter, host: str, port: int) -> MetricsEndpoint:
    from .metrics import MetricsEndpoint
    try:
        return MetricsEndpoint(meter, host, port)
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        raise _in_use(host, port, "metrics_port=0 takes a free one") \
            from None


def _adopt(srv: Any, listener: socket.socket) -> None:
    """Make ``srv``, built without binding, serve on ``listener``."""
    srv.socket.close()
    srv.socket = listener
    name = listener.getsockname()
    srv.server_address = name if isinstance(name, str) else name[:2]


def _shutdown(sock: socket.socket, how: int) -> None:
    try:
        sock.shutdown(how)
    except OSError:
        pass                              # already gone


def _check_context(context: Any) -> None:
    if context is None:
        return
    import ssl
    if not isinstance(context, ssl.SSLContext):
        raise TypeError(f"ssl_context must be an ssl.SSLContext, not "
                        f"{type(context).__name__}")
    if context.protocol == ssl.PROTOCOL_TLS_CLIENT:
        raise ValueError("ssl_context is a client's context; a server needs "
                         "one such as velqo.security.server_context() makes")


@overload
def serving(obj: Any, alias: str = "", host: str = "127.0.0.1",
            port: int | None = 0, *,
            unix: str | os.PathLike[str] | None = None,
            authkey: bytes | str | None = None,
            ssl_context: ssl.SSLContext | None = None,
            metrics_port: int | None = None,
            metrics_host: str = "127.0.0.1",
            registry: str | None = None, advertise: str | None = None,
            registry_ttl: float | None = None,
            workers: Literal[1] = 1) -> Serving: ...


@overload
def serving(obj: Any, alias: str = "", host: str = "127.0.0.1",
            port: int | None = 0, *,
            unix: str | os.PathLike[str] | None = None,
            authkey: bytes | str | None = None,
            ssl_context: ssl.SSLContext | None = None,
            metrics_port: int | None = None,
            metrics_host: str = "127.0.0.1",
            registry: str | None = None, advertise: str | None = None,
            registry_ttl: float | None = None,
            workers: int | str) -> Serving | Workers: ...


def serving(obj: Any, alias: str = "", host: str = "127.0.0.1",
            port: int | None = 0, *,
            unix: str | os.PathLike[str] | None = None,
            authkey: bytes | str | None = None,
            ssl_context: ssl.SSLContext | None = None,
            metrics_port: int | None = None,
            metrics_host: str = "127.0.0.1",
            registry: str | None = None, advertise: str | None = None,
            registry_ttl: float | None = None,
            workers: int | str = 1) -> Serving | Workers:
    """Serve ``obj`` on a daemon thread and return a handle on the server.

    The arguments are those of ``velqo.server.serve``: ``port=0`` takes the
    alias's port (``velqo.ring.get_port``); ``port=None`` lets the system
    choose a free one, which ``handle.port`` tells.  The socket is bound
    and listening when ``serving`` returns; an address that another socket
    holds raises OSError (EADDRINUSE) naming it.

    ``host`` may be IPv6 (``"::1"``, ``"::"``); ``unix=PATH`` listens on a
    Unix socket at PATH instead of TCP (a socket file left by a server
    that died is replaced; the file is removed at the stop), with the same
    key and TLS as over TCP.  Who may connect to it is up to the file's
    permissions (those of the umask).

    ``authkey`` (bytes or str) and ``ssl_context`` (for instance
    ``velqo.security.server_context(certfile, keyfile)``) are this
    server's key and TLS, fixed when it starts: later changes of
    ``velqo.ring`` do not reach it.  Without them, each connection takes
    the settings of ``velqo.ring`` (``AUTHKEY``, else ``VELQO_AUTHKEY``;
    ``SERVER_SSL_CONTEXT``) when it starts, as ``velqo.server.serve``'s do.

    ``metrics_port`` serves the server's totals (calls, failures and
    durations per function, connections, bytes) in the Prometheus text
    format at ``metrics_host`` (loopback by default) on that port (0: a
    free one, which ``handle.metrics.address`` tells), until the server
    stops; see ``velqo.metrics``.  Without it nothing is counted.

    ``registry="etcd://HOST:PORT"`` registers the server there under its
    alias (``velqo.registry``), with ``advertise`` ("host:port") as the
    address clients reach it at (default: the bound one; needed when bound
    to 0.0.0.0 or behind a port mapping) and a lease of ``registry_ttl``
    seconds (default ``velqo.registry.TTL``).  Stopping deregisters first
    and keeps answering for a second more, so that the clients move away
    before the connections close.

    The handle: ``.address`` (the bound host and port), ``.host``,
    ``.port``, ``.unix`` (the socket's path, or None), ``.registration``
    (the ``velqo.registry.Registration``, or None), ``.statistics``
    (the live connections and their call counts), ``.server`` (the
    ``velqo.server.Server``), ``.metrics`` (the metrics endpoint, or
    None), ``.stop(grace=5)`` (stop, letting calls in flight finish for up
    to ``grace`` seconds), and ``with`` (stops at the end of the block).

    ``workers=N`` (or ``"auto"``: the CPUs this process may use) serves
    with N processes forked from this one, each a complete server with its
    own copy of ``obj`` as it is now, on one shared address, under a
    supervising process that restarts a worker that dies; the built-ins
    ``stats``, ``client`` and ``getpid`` answer for the worker serving the
    connection (see ``velqo.workers``).  Fork before starting threads of
    your own.  It returns once every worker serves, a ``velqo.workers.
    Workers`` handle: ``.address``, ``.host``, ``.port``, ``.unix`` as
    above, ``.pid`` (the supervisor's), ``.pids`` (the workers'),
    ``.stop(grace=5)`` and ``with``; a server's ``.server`` and
    ``.statistics`` have no counterpart.  With ``metrics_port`` the one
    endpoint serves the sums over the workers.
    """
    count = worker_count(workers)
    if count == 1:
        return Serving(obj, alias, host, port, unix=unix, authkey=authkey,
                       ssl_context=ssl_context, metrics_port=metrics_port,
                       metrics_host=metrics_host, registry=registry,
                       advertise=advertise, registry_ttl=registry_ttl)
    from .security import authkey_from
    from .workers import Workers
    _check_context(ssl_context)
    metrics = None if metrics_port is None else {
        "metrics_port": metrics_port, "metrics_host": metrics_host}
    service = Workers(obj, count, alias, host, port,
                      unix=None if unix is None else os.fspath(unix),
                      authkey=authkey_from(authkey), ssl_context=ssl_context,
                      metrics=metrics)
    if registry is not None:
        # One registration for the whole service, kept by this process,
        # which the workers' supervisor does not outlive.
        try:
            service.registration = register_service(
                registry, alias, advertise or service._where(), registry_ttl,
                authkey, ssl_context)
        except BaseException:
            service.stop(0)
            raise
    return service


def register_service(registry: str, alias: str, address: str,
                     ttl: float | None, key: bytes | str | None,
                     context: ssl.SSLContext | None) -> Any:
    """Register ``alias`` at ``address`` with what a client needs, never
    the key itself; the ``velqo.registry.Registration``."""
    from . import ring
    from .registry import TTL, register
    from .security import configured_key
    return register(
        registry, alias, address,
        tls=(context or ring.SERVER_SSL_CONTEXT) is not None,
        key=configured_key(key, ring) is not None,
        ttl=TTL if ttl is None else ttl)


def worker_count(workers: int | str) -> int:
    """The number of worker processes that ``workers`` asks for: a
    positive int, or "auto" for the CPUs this process may use."""
    if workers == "auto":
        from .workers import available_cpus
        return available_cpus()
    if type(workers) is not int:
        raise TypeError(f"workers must be an int or 'auto', not "
                        f"{type(workers).__name__}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    return workers
