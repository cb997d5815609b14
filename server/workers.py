"""Several worker processes serving one object at one address.

``velqo serve MODULE:ATTR --workers N`` and ``velqo.serving(obj,
workers=N)`` run a supervising process and N workers forked from it.  Each
worker is a complete server of its own: its own ``Server``, threads,
statistics, logger and its own copy of the served object, as it was when
the service started (state that one worker changes, the others do not
see).  The built-ins answer for the worker that serves the connection:
``stats`` its connections, ``client`` its latest client, ``getpid`` its
process id and the supervisor's.

The supervisor binds the listening socket before any worker starts (so an
address in use is an error at once, naming it) and every worker accepts
on that same socket; a worker that has more connections open than the
least busy one lets the others take the next connection, which keeps the
connections spread evenly (bench/spreading.py measured this against
SO_REUSEPORT).  Unix sockets are shared the same way.

The supervisor restarts a worker that dies, after a back-off that grows
while the worker keeps dying soon after its start, one log line each; a
worker that dies before it is ready ``GIVE_UP`` times in a row makes the
service give up.  SIGTERM or Ctrl+C stop every worker with the grace of a
single server.  The built-in ``terminate``, called by a client of any
worker, ends the whole service: the worker tells the supervisor, then ends
as a single server does, and the supervisor stops the other workers.

With metrics, one endpoint, in a process of its own, serves the sums of
every worker's figures (``velqo.metrics.Sum``).

Workers are forked: the object, the key and the TLS context need nothing
but to exist in the supervisor.  Fork a process with threads running only
if they hold no lock that a worker needs.
"""

from __future__ import annotations

import errno
import math
import os
import select
import signal
import socket
import time
from types import SimpleNamespace
from typing import Any

from ._supervisor import (EXIT_GAVE_UP, KILL_MARGIN, START_TIMEOUT,
                          Service, _fork, _Settings, _signal)

__all__ = ["Workers", "available_cpus", "listen", "run"]

#: The ways of spreading connections that ``run`` knows.
SPREADS = ("balanced", "shared", "reuseport")


def available_cpus() -> int:
    """The CPUs that this process may use: its affinity, within the cgroup
    v2 quota (cpu.max) of its group and those above it."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    quota = _cgroup_quota()
    if quota is not None:
        count = min(count, max(1, math.ceil(quota)))
    return max(1, count)


def _cgroup_quota(root: str = "/sys/fs/cgroup",
                  own: str = "/proc/self/cgroup") -> float | None:
    """The CPUs' worth of time that this process's cgroup (v2) and those
    above it allow, the smallest of their cpu.max; None without a quota."""
    try:
        with open(own) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    path = next((line[3:] for line in lines if line.startswith("0::")), None)
    if path is None:
        return None
    best = None
    folder = root + path.rstrip("/")
    while True:
        try:
            with open(folder + "/cpu.max") as f:
                limit, period = f.read().split()[:2]
            if limit != "max":
                share = int(limit) / int(period)
                best = share if best is None else min(best, share)
        except (OSError, ValueError, ZeroDivisionError):
            pass
        if len(folder) <= len(root):
            return best
        folder = os.path.dirname(folder)


def listen(host: str, port: int | None, unix: str | None, alias: str = "",
           reuse_port: bool = False) -> socket.socket:
    """A listening socket at ``host:port`` (0: the alias's port, None: a
    free one) or the Unix socket ``unix``, bound as the single server binds
    its own.  With ``reuse_port``, SO_REUSEPORT is set, so that other
    sockets of this user may bind the same port.  An address in use raises
    OSError (EADDRINUSE) naming it."""
    from . import _servers
    from .ring import get_port
    from .serving import _in_use
    if unix is not None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            if not _servers._abstract(unix):
                _servers._clear_stale(unix)
            try:
                sock.bind(unix)
            except OSError as e:
                raise _servers._named(e, unix) from None
            sock.listen(socket.SOMAXCONN)
        except BaseException:
            sock.close()
            raise
        return sock
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    number = 0 if port is None else port or get_port(alias)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            sock.bind((host, number))
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            raise _in_use(host, number, "port=None takes a free one") \
                from None
        sock.listen(socket.SOMAXCONN)
    except BaseException:
        sock.close()
        raise
    return sock


def run(obj: Any, workers: int, alias: str = "", host: str = "127.0.0.1",
        port: int | None = 0, *, unix: str | None = None,
        authkey: bytes | None = None, ssl_context: Any = None,
        metrics: dict[str, Any] | None = None,
        spread: str = "balanced",
        registry: dict[str, Any] | None = None) -> int:
    """Serve ``obj`` with ``workers`` processes in the foreground until
    SIGTERM, Ctrl+C or the built-in ``terminate``; return the exit status.
    The address is bound first: OSError when it cannot be.

    ``spread`` is how connections reach the workers: "balanced" (the
    shared socket, the least busy worker first), "shared" (the shared
    socket, whichever worker accepts first) or "reuseport" (a socket of
    each worker's own on the port, SO_REUSEPORT); the last two are kept for
    bench/spreading.py, which compares them.

    ``registry``: velqo.serving.register_service's arguments but the
    address ("registry", "advertise", "ttl"): the service is registered
    once, by a process of its own (this one forks workers, which it must
    not do with a registration's threads running), until this returns."""
    if spread not in SPREADS:
        raise ValueError(f"spread must be one of {', '.join(SPREADS)}")
    settings = _Settings(obj, alias, host, unix, authkey, ssl_context,
                         metrics)
    sock: socket.socket | None = listen(host, port, unix, alias)
    make = None
    if sock is not None and spread == "reuseport" and unix is None:
        # Checked free above, without SO_REUSEPORT: no other service joins
        # silently.  Each worker then binds a socket of its own.
        at = sock.getsockname()[:2]
        sock.close()
        sock = None

        def make() -> socket.socket:
            return listen(at[0], at[1], None, alias, reuse_port=True)
    where = _where(sock, host, port, unix, alias)
    registrar = None
    if registry is not None:
        registrar = _registrar(registry, alias, registry.get("advertise") or where,
                               authkey, ssl_context)
    service = Service(settings, workers, sock, make,
                      balance=spread == "balanced")
    bound = _file_of(unix)
    service.log.info(f"{alias} is serving at {where} with {workers} "
                     f"workers")
    try:
        return service.run()
    finally:
        if registrar is not None:
            _end_registrar(*registrar)
        if sock is not None:
            sock.close()
        _remove_socket_file(unix, bound)
        service.log.warning(f"Stopping {alias} at {where}!!!")


def _registrar(registry: dict[str, Any], alias: str, address: str,
               authkey: bytes | None, context: Any) -> tuple[int, int]:
    """A process that keeps ``alias`` registered at ``address`` until the
    pipe whose writing end is returned (with its pid) closes: when this
    process ends it, or dies."""
    from .serving import register_service
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:                               # the registrar
        status = 1
        try:
            os.close(done_w)
            for signum in (signal.SIGINT, signal.SIGTERM):
                signal.signal(signum, signal.SIG_IGN)   # the supervisor's to act on
            registration = register_service(
                registry["registry"], alias, address, registry.get("ttl"),
                authkey, context)
            try:
                os.read(done_r, 1)
            finally:
                registration.stop()
            status = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(done_r)
    return pid, done_w


def _end_registrar(pid: int, done_w: int) -> None:
    """Deregisters (the registrar's last step) and reaps the registrar."""
    os.close(done_w)
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def _where(sock: socket.socket | None, host: str, port: int | None,
           unix: str | None, alias: str) -> str:
    if unix is not None:
        return f"unix:{unix}"
    if sock is not None:
        host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"


def _file_of(path: str | None) -> tuple[int, int] | None:
    """The (device, inode) of the socket file at ``path``, if any."""
    if path is None or path.startswith("\0"):
        return None
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def _remove_socket_file(path: str | None,
                        bound: tuple[int, int] | None) -> None:
    """Remove the socket file that the service bound, unless another has
    taken its place since."""
    if path is None or bound is None or _file_of(path) != bound:
        return
    try:
        os.unlink(path)
    except OSError:
        pass


class Workers:
    """A service of several workers started by ``velqo.serving(obj,
    workers=N)``: a supervising process forked from this one, and its
    workers.  See ``velqo.serving``."""

    def __init__(self, obj: Any, workers: int, alias: str = "",
                 host: str = "127.0.0.1", port: int | None = 0, *,
                 unix: str | None = None, authkey: bytes | None = None,
                 ssl_context: Any = None,
                 metrics: dict[str, Any] | None = None) -> None:
        self.alias = alias
        self.unix = unix
        self.workers = workers
        self._metrics = metrics
        #: The service's ``velqo.registry.Registration``, or None.
        self.registration: Any = None
        #: The metrics endpoint (its ``.address``), or None.
        self.metrics: SimpleNamespace | None = None
        listener = listen(host, port, unix, alias)
        bound = _file_of(unix)
        self._address: tuple[str, int] = (
            (unix, 0) if unix is not None else listener.getsockname()[:2])
        settings = _Settings(obj, alias, host, unix, authkey, ssl_context,
                             metrics)
        ready_r, ready_w = os.pipe()
        life_r, self._life_w = os.pipe()
        def ready() -> None:
            where = service.metrics_address or ("-", 0)
            os.write(ready_w, f"ready {where[0]} {where[1]}\n".encode())
        service = Service(settings, workers, listener, ready=ready,
                          parent_fd=life_r)
        self._board = service.board
        self._status: int | None = None

        def supervise() -> int:
            os.close(ready_r)
            os.close(self._life_w)
            try:
                return service.run()
            except OSError as e:
                os.write(ready_w, f"error {e.errno or errno.EIO} "
                         f"{e.strerror or e}\n".encode())
            except ImportError as e:
                os.write(ready_w, f"import {e}\n".encode())
            finally:
                listener.close()
                _remove_socket_file(unix, bound)
            return 3
        self.pid = _fork(supervise)
        os.close(ready_w)
        os.close(life_r)
        listener.close()                 # the supervisor's and the workers'
        try:
            self._wait_ready(ready_r)
        except BaseException:
            self.stop(0)
            raise
        finally:
            os.close(ready_r)
        service.log.info(f"{alias} is serving at {self._where()} with "
                         f"{workers} workers")

    def _wait_ready(self, fd: int) -> None:
        readable, _, _ = select.select([fd], [], [], START_TIMEOUT)
        said = os.read(fd, 4096).decode(errors="replace") if readable else ""
        word, _, rest = said.strip().partition(" ")
        if word == "ready":
            host, _, port = rest.partition(" ")
            if self._metrics:
                self.metrics = SimpleNamespace(address=(host, int(port)))
            return
        if word == "error":
            number, _, text = rest.partition(" ")
            error = OSError(int(number), text)
            if self._metrics and error.errno == errno.EADDRINUSE:
                from .serving import _in_use
                error = _in_use(self._metrics["metrics_host"],
                                self._metrics["metrics_port"],
                                "metrics_port=0 takes a free one")
            raise error
        if word == "import":
            raise ImportError(rest)
        raise RuntimeError(f"the workers of {self.alias!r} did not "
                           f"start: see the log")

    @property
    def address(self) -> tuple[str, int]:
        """The (host, port) listened on; for a Unix socket, (its path,
        0)."""
        return self._address

    @property
    def host(self) -> str:
        return self._address[0]

    @property
    def port(self) -> int:
        return self._address[1]

    @property
    def pids(self) -> list[int]:
        """The process ids of the workers serving now (a worker being
        restarted is missing)."""
        return [pid for pid in self._board.pids() if pid]

    @property
    def running(self) -> bool:
        return self._status is None and self._poll() is None

    def _where(self) -> str:
        if self.unix is not None:
            return f"unix:{self.unix}"
        host, port = self._address
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    def _poll(self) -> int | None:
        if self._status is None:
            try:
                done, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                done, status = self.pid, 0
            if done:
                self._status = os.waitstatus_to_exitcode(status)
        return self._status

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return (f"<{type(self).__name__} alias={self.alias!r} "
                f"{self._where()} workers={self.workers} {state}>")

    def __enter__(self) -> Workers:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def stop(self, grace: float = 5.0) -> bool:
        """Stop every worker, letting calls in flight finish for up to
        ``grace`` seconds, and the supervisor; return whether the service
        ended with status 0."""
        registration, self.registration = self.registration, None
        if registration is not None:
            # Deregistered first, and still answering while the clients
            # that watch the registry move away.
            from .registry import WATCH_LATENCY
            registration.stop()
            if grace > 0 and self._poll() is None:
                time.sleep(WATCH_LATENCY + 1.0)
        if self._poll() is None:
            self._board.grace = max(0.0, grace)
            _signal(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + grace + 2 * KILL_MARGIN
            while self._poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if self._poll() is None:
                _signal(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                self._status = -signal.SIGKILL
        if self._life_w >= 0:
            os.close(self._life_w)
            self._life_w = -1
        return self._status == 0
