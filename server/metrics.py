"""Totals of a server in the Prometheus text format.

``velqo.serving(obj, metrics_port=9100)`` (or ``velqo serve
--metrics-port 9100``) serves them over HTTP at ``127.0.0.1:9100``; it
needs the ``prometheus_client`` package (``pip install 'velqo[metrics]'``)::

    velqo_calls_total{function="calc.add"} 12.0
    velqo_call_failures_total{function="calc.div"} 1.0
    velqo_call_duration_seconds_bucket{function="calc.add",le="0.0001"} 11.0
    velqo_connections_total 3.0
    velqo_connections_open 1.0
    velqo_received_bytes_total 1402.0
    velqo_sent_bytes_total 1170.0

A call is a request that was answered; it failed when its reply carries a
RemoteError (what a client raises).  Its duration runs from the request's
arrival to the end of sending the reply.  ``function`` is the name called
(``alias.attr``, any further parts dropped) when it resolves on the served
object, for at most ``MAX_FUNCTIONS`` names; the calls of every other name
are counted under ``OTHER``, so that clients cannot add series at will.
Bytes are those of the connections' sockets as the kernel counts them
(TCP_INFO: TLS and the key handshake included), read when a connection
ends and, for the open ones, when the endpoint is read; where the system
does not count them, they stay 0.

The figures are kept by each connection's thread for itself, without a
lock, and summed when the endpoint is read; a server without metrics runs
none of this.
"""

from __future__ import annotations

import bisect
import socket
import struct
import threading
from collections.abc import Iterator
from time import perf_counter_ns
from typing import Any

from . import protocol
from .protocol import RemoteError
from .ring import RefusedGlobal

__all__ = ["Meter", "MetricsEndpoint", "BUCKETS", "MAX_FUNCTIONS", "OTHER"]

#: Upper bounds of the duration histogram's buckets, in seconds.
BUCKETS = (0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
           0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0)
#: Most function names that get a series of their own.
MAX_FUNCTIONS = 1000
#: The ``function`` of the calls of every other name.
OTHER = "(other)"

_BOUNDS_NS = tuple(round(b * 1e9) for b in BUCKETS)
# A tally row: the calls that ended in each bucket (the last: past every
# bound), then the failures, then the sum of the durations in ns.
_FAILURES = len(BUCKETS) + 1
_SUM = _FAILURES + 1
_ROW = _SUM + 1
# Names remembered beyond those of the series (other spellings, names that
# got none), so that a client repeating one costs a dict look-up; past
# them a new name is looked up at each call.
_UNLABELLED_KEPT = 4096
#: Requests that the HTTP endpoint serves at once (each on a thread of its
#: own); a connection past them is closed at once.
MAX_SCRAPES = 8
#: Seconds an HTTP connection of the endpoint may stay silent.
SCRAPE_TIMEOUT = 10.0

# struct tcp_info (linux/tcp.h): tcpi_state first; tcpi_bytes_acked and
# tcpi_bytes_received, the bytes sent and taken by the peer and the bytes
# received, at 120.  Both count a FIN as one byte: the peer's once it has
# arrived (the states in _PEER_FIN), this end's once acknowledged.
_TCP_INFO = getattr(socket, "TCP_INFO", None)
_TCP_BYTES = struct.Struct("=QQ")
_TCP_BYTES_AT = 120
_PEER_FIN = {6, 8, 9, 11}     # TIME_WAIT, CLOSE_WAIT, LAST_ACK, CLOSING
_OWN_FIN_ACKED = {5, 6}       # FIN_WAIT2, TIME_WAIT


def _socket_bytes(sock: Any) -> tuple[int, int] | None:
    """(received, sent) bytes of a TCP socket, or None where not known."""
    if _TCP_INFO is None:
        return None
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, _TCP_INFO, 256)
    except (OSError, AttributeError, ValueError):
        return None
    if len(info) < _TCP_BYTES_AT + _TCP_BYTES.size:
        return None
    sent, received = _TCP_BYTES.unpack_from(info, _TCP_BYTES_AT)
    state = info[0]
    return (received - (state in _PEER_FIN and received > 0),
            sent - (state in _OWN_FIN_ACKED and sent > 0))


class _Watch:
    """One connection's figures, kept by its own thread: its ``recv`` and
    ``send`` stand in for the connection's own (as attributes of the
    connection object, which the handler's method calls find first)."""

    __slots__ = ("connection", "tally", "_recv", "_send", "_labels",
                 "_label", "_message", "_t0", "__weakref__")

    def __init__(self, meter: Meter, connection: Any) -> None:
        self.connection = connection
        # label -> row, written by this connection's thread alone
        self.tally: dict[str, list[int]] = {}
        self._recv = type(connection).recv.__get__(connection)
        self._send = type(connection).send.__get__(connection)
        self._labels = meter.labels
        self._label = meter.label
        self._message: Any = None
        self._t0 = 0

    def recv(self) -> Any:
        try:
            message = self._recv()
        except RefusedGlobal as refused:
            # The server answers this message with an error all the same.
            self._message = getattr(refused, "message", None)
            self._t0 = perf_counter_ns()
            raise
        self._t0 = perf_counter_ns()
        self._message = message
        return message

    def send(self, reply: Any) -> Any:
        try:
            result = self._send(reply)
        except BaseException:
            self._count(reply, True)
            raise
        self._count(reply, False)
        return result

    def _count(self, reply: Any, failed: bool) -> None:
        elapsed = perf_counter_ns() - self._t0
        message = self._message
        if reply is message:               # echo mode: no call
            return
        self._message = None
        fname = message[2] if (type(message) is tuple or type(message) is list) \
            and len(message) > 2 else None
        label = self._labels.get(fname) if type(fname) is str else OTHER
        if label is None:
            label = self._label(fname)
        row = self.tally.get(label)
        if row is None:
            row = self.tally[label] = [0] * _ROW
        if failed or (type(reply) is tuple and len(reply) == 3
                      and isinstance(reply[2], RemoteError)):
            row[_FAILURES] += 1
        row[_SUM] += elapsed
        row[bisect.bisect_left(_BOUNDS_NS, elapsed)] += 1

    def socket_bytes(self) -> tuple[int, int] | None:
        return _socket_bytes(getattr(self.connection, "_sock", None))

    def release(self) -> None:
        """Give the connection its own methods back (they refer to it)."""
        for name in ("recv", "send"):
            self.connection.__dict__.pop(name, None)


class Meter:
    """The figures of one server: ``meter.handler(RequestHandler)`` is the
    handler class that keeps them; ``meter`` itself is a collector that
    ``prometheus_client`` registries read."""

    def __init__(self) -> None:
        self._server: Any = None
        self._unresolved: type | None = None
        self._lock = threading.Lock()
        #: function name as called -> its label; read without the lock
        self.labels: dict[str, str] = {}
        self._distinct: set[str] = set()
        self._watches: set[_Watch] = set()
        self._totals: dict[str, list[int]] = {}
        self._connections = 0
        self._received = self._sent = 0

    def watch(self, server: Any) -> None:
        """Resolve the names called on the object that ``server`` serves."""
        self._server = server
        # The class of the text that the server's _parse makes for a name
        # that does not resolve (a private name never does).
        self._unresolved = type(self._target(server._alias + "._"))

    # --- names

    def _target(self, fname: str) -> Any:
        return self._server._parse(protocol.request(None, fname, (), {}))[1]

    def _resolves(self, fname: str) -> bool:
        if self._server is None:
            return False
        try:
            target = self._target(fname)
        except Exception:
            return False
        return target is not None and type(target) is not self._unresolved

    def label(self, fname: Any) -> str:
        """The label of the calls of ``fname``, remembered."""
        if type(fname) is not str:
            return OTHER
        known = self.labels.get(fname)
        if known is not None:
            return known
        label = ".".join(fname.split(".", 2)[:2])
        # Resolved outside the lock: the look-up runs code of the object.
        resolves = label in self._distinct or self._resolves(fname)
        with self._lock:
            if resolves and (label in self._distinct
                             or len(self._distinct) < MAX_FUNCTIONS):
                self._distinct.add(label)
            else:
                label = OTHER
            if len(self.labels) < MAX_FUNCTIONS + _UNLABELLED_KEPT:
                self.labels[fname] = label
        return label

    # --- connections

    def handler(self, base: type) -> type:
        """A subclass of the handler class ``base`` that keeps the figures
        of each connection."""
        meter = self

        class MeteredHandler(base):  # type: ignore[misc]
            def setup(self) -> None:
                super().setup()
                self._watch = meter.attach(self._connection)

            def finish(self) -> None:
                try:
                    super().finish()
                finally:
                    watch = getattr(self, "_watch", None)
                    if watch is not None:
                        meter.detach(watch)

        MeteredHandler.__qualname__ = MeteredHandler.__name__ = base.__name__
        return MeteredHandler

    def attach(self, connection: Any) -> _Watch:
        watch = _Watch(self, connection)
        connection.recv = watch.recv
        connection.send = watch.send
        with self._lock:
            self._watches.add(watch)
            self._connections += 1
        return watch

    def detach(self, watch: _Watch) -> None:
        watch.release()
        counted = watch.socket_bytes()
        with self._lock:
            self._watches.discard(watch)
            _add(self._totals, watch.tally)
            if counted is not None:
                self._received += counted[0]
                self._sent += counted[1]

    # --- reading

    def snapshot(self) -> dict[str, Any]:
        """The figures now: {"calls": {label: row}, "connections": n,
        "open": n, "received": bytes, "sent": bytes}."""
        with self._lock:
            calls = {label: list(row) for label, row in self._totals.items()}
            received, sent = self._received, self._sent
            for watch in self._watches:
                _add(calls, watch.tally)
                counted = watch.socket_bytes()
                if counted is not None:
                    received += counted[0]
                    sent += counted[1]
            return {"calls": calls, "connections": self._connections,
                    "open": len(self._watches), "received": received,
                    "sent": sent}

    def collect(self) -> Iterator[Any]:
        from prometheus_client.core import (CounterMetricFamily,
                                            GaugeMetricFamily,
                                            HistogramMetricFamily)
        now = self.snapshot()
        calls = CounterMetricFamily(
            "velqo_calls", "Calls answered, by function.", labels=["function"])
        failures = CounterMetricFamily(
            "velqo_call_failures", "Calls answered with an error, by function.",
            labels=["function"])
        durations = HistogramMetricFamily(
            "velqo_call_duration_seconds",
            "Seconds from a request's arrival to its reply sent, by function.",
            labels=["function"], unit="seconds")
        for label, row in sorted(now["calls"].items()):
            count = sum(row[:_FAILURES])
            calls.add_metric([label], count)
            failures.add_metric([label], row[_FAILURES])
            cumulative, buckets = 0, []
            for bound, n in zip((*map(str, BUCKETS), "+Inf"), row):
                cumulative += n
                buckets.append((bound, cumulative))
            durations.add_metric([label], buckets, row[_SUM] / 1e9)
        yield calls
        yield failures
        yield durations
        yield CounterMetricFamily("velqo_connections", "Connections accepted.",
                                  value=now["connections"])
        yield GaugeMetricFamily("velqo_connections_open", "Connections open.",
                                value=now["open"])
        yield CounterMetricFamily(
            "velqo_received_bytes", "Bytes received on the connections.",
            value=now["received"], unit="bytes")
        yield CounterMetricFamily(
            "velqo_sent_bytes", "Bytes sent on the connections.",
            value=now["sent"], unit="bytes")


def _add(into: dict[str, list[int]], tally: dict[str, list[int]]) -> None:
    for label, row in list(tally.items()):
        total = into.get(label)
        if total is None:
            into[label] = list(row)
        else:
            for i, n in enumerate(row):
                total[i] += n


class MetricsEndpoint:
    """The HTTP endpoint of a ``Meter``: ``MetricsEndpoint(meter, host,
    port)`` listens at once (``port=0``: a free one); ``close()`` stops it.
    At most ``MAX_SCRAPES`` requests at once, each connection silent for at
    most ``SCRAPE_TIMEOUT`` seconds."""

    def __init__(self, meter: Meter, host: str = "127.0.0.1",
                 port: int = 0) -> None:
        try:
            from prometheus_client import CollectorRegistry, make_wsgi_app
        except ImportError:
            raise ImportError("metrics need the prometheus_client package: "
                              "pip install 'velqo[metrics]'") from None
        self.meter = meter
        self.registry = CollectorRegistry(auto_describe=False)
        self.registry.register(meter)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._httpd = _endpoint_class()(family, (host, port))
        self._httpd.set_app(make_wsgi_app(self.registry))
        # Polled more often than the standard half second: close() waits
        # for the next poll.
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, args=(0.1,), daemon=True,
            name=f"velqo metrics {self.address[1]}")
        self._thread.start()

    @property
    def address(self) -> tuple[str, int]:
        host, port = self._httpd.server_address[:2]
        return str(host), int(port)

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()


_Endpoint: type | None = None


def _endpoint_class() -> type:
    """The endpoint's WSGI server class, made on first use."""
    global _Endpoint
    if _Endpoint is not None:
        return _Endpoint
    import socketserver
    from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

    class Handler(WSGIRequestHandler):
        @property
        def timeout(self) -> float:       # type: ignore[override]
            return SCRAPE_TIMEOUT

        def log_message(self, format: str, *args: Any) -> None:
            pass                          # a scrape is no news

    class Endpoint(socketserver.ThreadingMixIn, WSGIServer):
        daemon_threads = True
        block_on_close = False            # a silent client ends by its timeout

        def __init__(self, family: int, address: tuple[str, int]) -> None:
            self.address_family = family
            self._places = threading.BoundedSemaphore(MAX_SCRAPES)
            super().__init__(address, Handler)

        def process_request(self, request: Any, client_address: Any) -> None:
            if not self._places.acquire(blocking=False):
                self.shutdown_request(request)
                return
            try:
                super().process_request(request, client_address)
            except BaseException:
                self._places.release()
                raise

        def process_request_thread(self, request: Any,
                                   client_address: Any) -> None:
            try:
                super().process_request_thread(request, client_address)
            finally:
                self._places.release()

    _Endpoint = Endpoint
    return _Endpoint


# --------------------------------------------------------------------------
# Several worker processes

#: Longest that reading a worker's figures may take, in seconds.
WORKER_TIMEOUT = 2.0
#: Largest figures that a worker's answer may hold, in bytes.
_MOST_FIGURES = 64 << 20


def require_client() -> None:
    """ImportError, saying what to install, without prometheus_client."""
    try:
        import prometheus_client  # noqa: F401
    except ImportError:
        raise ImportError("metrics need the prometheus_client package: "
                          "pip install 'velqo[metrics]'") from None


def share(meter: Meter, path: str) -> socket.socket:
    """Answer each connection to the Unix socket ``path`` with ``meter``'s
    figures now, as JSON with this process's id, on a daemon thread; the
    listening socket is returned."""
    import json
    import os
    try:
        os.unlink(path)                   # a dead worker's of this slot
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)

    def answer() -> None:
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return                    # closed
            with conn:
                try:
                    conn.settimeout(WORKER_TIMEOUT)
                    figures = {"pid": os.getpid(), **meter.snapshot()}
                    conn.sendall(json.dumps(figures).encode())
                except OSError:
                    pass
    threading.Thread(target=answer, daemon=True,
                     name="velqo metrics share").start()
    return listener


class Sum(Meter):
    """The figures of the workers of a service, read from each worker
    (``share``) at ``folder``/SLOT.sock and summed when the endpoint is
    read.  A worker that does not answer counts with the figures it gave
    last; once another process serves its slot, those are kept as the
    retired workers' own, so that no counter goes back.  What a worker
    counted after the last reading and before it died is lost."""

    def __init__(self, folder: str, workers: int) -> None:
        super().__init__()
        self._folder = folder
        self._workers = workers
        self._last: dict[int, dict[str, Any]] = {}     # slot -> figures
        self._retired: dict[str, Any] = _no_figures()
        self._reading = threading.Lock()

    def snapshot(self) -> dict[str, Any]:
        with self._reading:
            total = _no_figures()
            _fold(total, self._retired)
            for slot in range(self._workers):
                got = _read_figures(f"{self._folder}/{slot}.sock")
                last = self._last.get(slot)
                if got is not None:
                    if last is not None and last.get("pid") != got.get("pid"):
                        _fold(self._retired, last, open_too=False)
                        _fold(total, last, open_too=False)
                    self._last[slot] = got
                    _fold(total, got)
                elif last is not None:
                    _fold(total, last, open_too=False)
            return total


def _no_figures() -> dict[str, Any]:
    return {"calls": {}, "connections": 0, "open": 0, "received": 0,
            "sent": 0}


def _fold(into: dict[str, Any], figures: dict[str, Any],
          open_too: bool = True) -> None:
    _add(into["calls"], figures["calls"])
    for key in ("connections", "received", "sent") + (
            ("open",) if open_too else ()):
        into[key] += figures[key]


def _read_figures(path: str) -> dict[str, Any] | None:
    import json
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(WORKER_TIMEOUT)
            sock.connect(path)
            chunks, size = [], 0
            while chunk := sock.recv(1 << 16):
                chunks.append(chunk)
                size += len(chunk)
                if size > _MOST_FIGURES:
                    return None
        figures = json.loads(b"".join(chunks))
    except (OSError, ValueError):
        return None
    if not isinstance(figures, dict) or not isinstance(
            figures.get("calls"), dict):
        return None
    return figures
