"""The supervisor of a service of several workers (``velqo.workers``)
and what runs in each worker process it forks.

The processes share a small board in memory mapped before the first fork
(``_Board``): the grace of the stop, and each worker's process id and open
connections, which the workers read to leave each new connection to the
least busy of them.  A worker talks to the supervisor through one pipe,
a line for each word: "ready PID" once it serves, "terminate PID" before a
``terminate`` built-in ends its process (and the metrics process: "metrics-
ready PID HOST PORT" or "metrics-failed PID ERRNO TEXT").  A second pipe, whose writing end
only the supervisor holds, tells every worker when the supervisor is gone.
"""

from __future__ import annotations

import errno
import importlib.util
import logging
import mmap
import os
import select
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from typing import Any

__all__ = ["Service"]

#: Worker deaths before readiness, in a row, after which the service gives
#: up.
GIVE_UP = 5
#: Seconds a worker must live for its death to count as no start failure
#: and be restarted at once.
STABLE = 10.0
#: The first and the longest pause before a worker is started again.
FIRST_DELAY = 0.25
LONGEST_DELAY = 8.0
#: Seconds beyond the grace that the supervisor waits for the workers to
#: end before it kills them.
KILL_MARGIN = 5.0
#: Seconds a worker waits, while it is busier than the least busy worker,
#: before it looks again at a connection waiting to be accepted.
YIELD_PAUSE = 0.002
#: Longest that a worker leaves a waiting connection to the others.
LONGEST_DEFERRAL = 0.5
#: The exit status of a service that gave up.
EXIT_GAVE_UP = 2
#: Seconds to wait for a process of the service to be ready.
START_TIMEOUT = 60.0


class _Board:
    """What the processes of a service share, in memory mapped before the
    first fork: the grace of the stop, and each worker's process id and
    open connections."""

    _HEAD = struct.Struct("=d")
    _SLOT = struct.Struct("=qq")        # pid (0: none), connections open

    def __init__(self, workers: int) -> None:
        self.workers = workers
        self._map = mmap.mmap(-1, self._HEAD.size
                              + workers * self._SLOT.size)
        self.grace = 5.0

    @property
    def grace(self) -> float:
        return float(self._HEAD.unpack_from(self._map, 0)[0])

    @grace.setter
    def grace(self, seconds: float) -> None:
        self._HEAD.pack_into(self._map, 0, seconds)

    def _at(self, slot: int) -> int:
        return self._HEAD.size + slot * self._SLOT.size

    def set_pid(self, slot: int, pid: int) -> None:
        self._SLOT.pack_into(self._map, self._at(slot), pid, 0)

    def pids(self) -> list[int]:
        return [self._SLOT.unpack_from(self._map, self._at(i))[0]
                for i in range(self.workers)]

    def set_connections(self, slot: int, count: int) -> None:
        struct.pack_into("=q", self._map, self._at(slot) + 8, count)

    def busier_than_least(self, slot: int) -> bool:
        counts = [self._SLOT.unpack_from(self._map, self._at(i))
                  for i in range(self.workers)]
        mine = counts[slot][1]
        return any(pid and n < mine for i, (pid, n) in enumerate(counts)
                   if i != slot)


class _Settings:
    """What each worker serves and how."""

    def __init__(self, obj: Any, alias: str, host: str, unix: str | None,
                 authkey: bytes | None, ssl_context: Any,
                 metrics: Any = None) -> None:
        self.obj = obj
        self.alias = alias
        self.host = host
        self.unix = unix
        self.authkey = authkey
        self.ssl_context = ssl_context
        self.metrics = metrics


class Service:
    """The supervisor of a service's workers; ``run()`` serves until the
    service stops and returns the exit status."""

    def __init__(self, settings: _Settings, workers: int,
                 listener: socket.socket | None,
                 make_listener: Callable[[], socket.socket] | None = None,
                 ready: Callable[[], None] | None = None,
                 parent_fd: int | None = None,
                 balance: bool = True) -> None:
        self.settings = settings
        self._balance = balance
        self._parent_fd = parent_fd           # its end: the caller is gone
        self.workers = workers
        self.listener = listener
        self._make_listener = make_listener   # with SO_REUSEPORT: per worker
        self._ready_hook = ready
        self.board = _Board(workers)
        self._pids: dict[int, int] = {}       # pid -> slot
        self._born = [0.0] * workers
        self._is_ready = [False] * workers
        self._short_lives = [0] * workers
        self._failed_starts = [0] * workers
        self._due: dict[int, float] = {}      # slot -> when to start it
        self._ending: set[int] = set()        # pids that asked terminate
        self._stop = False
        self._hurry = False                    # a second stop: kill now
        self._ended = False                    # a terminate ended a worker
        self._gave_up = False
        self._all_ready = False
        self._control = b""
        self._folder: str | None = None       # where workers share figures
        self._metrics_pid = 0
        #: The metrics endpoint's (host, port), once it listens.
        self.metrics_address: tuple[str, int] | None = None
        self.log = _service_log(settings.alias)

    # --- the supervisor's loop

    def run(self) -> int:
        wake_r, wake_w = os.pipe()
        control_r, control_w = os.pipe()
        # A worker sees the end of this pipe when the supervisor is gone,
        # however it went, and stops.
        life_r, life_w = os.pipe()
        for fd in (wake_r, wake_w, control_r):
            os.set_blocking(fd, False)
        self._fds = (wake_r, wake_w, control_r, control_w, life_r, life_w)
        watched = [wake_r, control_r]
        if self._parent_fd is not None:
            watched.append(self._parent_fd)
        previous = self._take_signals(wake_w)
        # Forked by _fork (serving's supervisor): its stops come now.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)
        try:
            if self.settings.metrics:
                self._start_metrics(control_r)
            for slot in range(self.workers):
                self._start(slot)
            while not (self._stop or self._ended or self._gave_up):
                readable, _, _ = select.select(watched, [], [],
                                               self._timeout())
                if self._parent_fd in readable:
                    self._stop = True
                _drain(wake_r)
                self._read_control(control_r)
                self._reap()
                self._start_due()
        finally:
            self._stop = True
            self._stop_all()
            self._give_back_signals(previous)
            for fd in self._fds:
                os.close(fd)
            if self._folder is not None:
                shutil.rmtree(self._folder, ignore_errors=True)
        return EXIT_GAVE_UP if self._gave_up else 0

    def _take_signals(self, wake_w: int) -> dict[int, Any]:
        def stop(signum: int, frame: Any) -> None:
            # Another stop while stopping ends the wait, as in one process.
            self._hurry = self._stop
            self._stop = True
        previous: dict[int, Any] = {
            signal.SIGTERM: signal.signal(signal.SIGTERM, stop),
            signal.SIGINT: signal.signal(signal.SIGINT, stop),
            # the wakeup descriptor wakes the loop; nothing else to do
            signal.SIGCHLD: signal.signal(signal.SIGCHLD, lambda *_: None)}
        previous[-1] = signal.set_wakeup_fd(wake_w)
        return previous

    def _give_back_signals(self, previous: dict[int, Any]) -> None:
        signal.set_wakeup_fd(previous.pop(-1))
        for signum, handler in previous.items():
            signal.signal(signum, handler)

    def _timeout(self) -> float | None:
        if not self._due:
            return None
        return max(0.0, min(self._due.values()) - time.monotonic())

    def _read_control(self, fd: int) -> None:
        try:
            while chunk := os.read(fd, 4096):
                self._control += chunk
        except BlockingIOError:
            pass
        *lines, self._control = self._control.split(b"\n")
        for line in lines:
            word, _, pid_text = line.decode("ascii", "replace").partition(" ")
            pid = int(pid_text) if pid_text.isdigit() else -1
            slot = self._pids.get(pid)
            if slot is None:
                continue
            if slot < 0:
                continue                  # the metrics process
            if word == "ready":
                self._is_ready[slot] = True
                self._failed_starts[slot] = 0
                self.board.set_pid(slot, pid)
                if not self._all_ready and all(self._is_ready):
                    self._all_ready = True
                    if self._ready_hook is not None:
                        self._ready_hook()
            elif word == "terminate":
                self._ending.add(pid)

    def _reap(self) -> None:
        # Each worker by its id: other children of the process (the served
        # object's own) are not the supervisor's to reap.
        for pid in list(self._pids):
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done, status = pid, 0
            if done == 0:
                continue
            slot = self._pids.pop(pid)
            if slot < 0:                  # the metrics process
                if not (self._stop or self._ended):
                    self.log.warning(f"the metrics process (pid {pid}) "
                                     f"{_ending_text(status)}: the figures "
                                     f"are no longer served")
                continue
            self.board.set_pid(slot, 0)
            if pid in self._ending:
                self._ending.discard(pid)
                self._ended = True
                continue
            if self._stop or self._ended:
                continue
            self._died(slot, pid, status)

    def _died(self, slot: int, pid: int, status: int) -> None:
        lived = time.monotonic() - self._born[slot]
        how = _ending_text(status)
        if not self._is_ready[slot]:
            self._failed_starts[slot] += 1
            if self._failed_starts[slot] >= GIVE_UP:
                self.log.error(
                    f"worker {slot} (pid {pid}) {how} before it was ready, "
                    f"{GIVE_UP} times in a row: giving up")
                self._gave_up = True
                return
        if lived >= STABLE:
            self._short_lives[slot] = 0
            delay = 0.0
        else:
            self._short_lives[slot] += 1
            delay = min(LONGEST_DELAY,
                        FIRST_DELAY * 2 ** (self._short_lives[slot] - 1))
        self.log.warning(f"worker {slot} (pid {pid}) {how}; starting "
                         f"another in {delay:.2f} s")
        self._due[slot] = time.monotonic() + delay

    def _start_due(self) -> None:
        now = time.monotonic()
        for slot, when in list(self._due.items()):
            if when <= now:
                del self._due[slot]
                self._start(slot)

    def _start(self, slot: int) -> None:
        self._is_ready[slot] = False
        self._born[slot] = time.monotonic()
        self._pids[_fork(self._worker, slot)] = slot

    def _stop_all(self) -> None:
        for pid in list(self._pids):
            _signal(pid, signal.SIGTERM)
        deadline = time.monotonic() + self.board.grace + KILL_MARGIN
        while self._pids and time.monotonic() < deadline \
                and not self._hurry:
            self._reap()
            if self._pids:
                time.sleep(0.02)
        for pid in list(self._pids):
            self.log.warning(f"process {pid} of the service did not stop "
                             f"in time: killing it")
            _signal(pid, signal.SIGKILL)
        for pid in list(self._pids):
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
            del self._pids[pid]

    # --- the metrics endpoint: a process of its own, which reads the
    # workers' figures when it is read, so that the supervisor forks its
    # workers without a thread running

    def _start_metrics(self, control_r: int) -> None:
        from .metrics import require_client
        require_client()
        self._folder = tempfile.mkdtemp(prefix="velqo-metrics-")
        pid = self._metrics_pid = _fork(self._metrics_process)
        word = self._await_word(control_r, pid)
        if word.startswith("metrics-ready"):
            self._pids[pid] = -1
            _, host, port = word.split(" ")
            self.metrics_address = (host, int(port))
            return
        _signal(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        self._metrics_pid = 0
        number, _, text = word.partition(" ")[2].partition(" ")
        m = self.settings.metrics
        if number == str(errno.EADDRINUSE):
            from .serving import _in_use
            raise _in_use(m["metrics_host"], m["metrics_port"],
                          "metrics_port=0 takes a free one")
        raise OSError(int(number) if number.isdigit() else errno.EIO,
                      f"cannot serve the metrics: {text}")

    def _await_word(self, control_r: int, pid: int) -> str:
        """The first control line of process ``pid``, or a failure of its
        own when it has none within START_TIMEOUT."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            select.select([control_r], [], [], 0.1)
            try:
                while chunk := os.read(control_r, 4096):
                    self._control += chunk
            except BlockingIOError:
                pass
            lines = self._control.split(b"\n")
            for i, line in enumerate(lines[:-1]):
                word, _, rest = line.decode("ascii", "replace").partition(" ")
                who, _, more = rest.partition(" ")
                if who == str(pid):
                    del lines[i]
                    self._control = b"\n".join(lines)
                    return f"{word} {more}".strip()
            if os.waitpid(pid, os.WNOHANG)[0]:
                break
        return "metrics-failed 5 the metrics process did not start"

    def _metrics_process(self) -> int:
        from .metrics import MetricsEndpoint, Sum
        try:
            control_w, life_r = self._child_setup()
        except KeyboardInterrupt:         # stopped as it started
            return 0
        m = self.settings.metrics
        me = os.getpid()
        try:
            endpoint = MetricsEndpoint(Sum(str(self._folder), self.workers),
                                       m["metrics_host"], m["metrics_port"])
        except OSError as e:
            os.write(control_w, f"metrics-failed {me} {e.errno} "
                     f"{e.strerror or e}\n".encode())
            return 3
        host, port = endpoint.address
        self.log.info(f"{self.settings.alias} metrics at "
                      f"http://{host}:{port}/metrics")
        os.write(control_w, f"metrics-ready {me} {host} {port}\n".encode())
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
        finally:
            endpoint.close()
            _flush_logs()
        return 0

    def _child_setup(self) -> tuple[int, int]:
        """In a process just forked: drop the supervisor's descriptors and
        signal handlers; SIGTERM ends the process as Ctrl+C does, and so
        does the end of the supervisor.  The control pipe's and the life
        pipe's ends that the process keeps."""
        wake_r, wake_w, control_r, control_w, life_r, life_w = self._fds
        signal.set_wakeup_fd(-1)
        for fd in (wake_r, wake_w, control_r, life_w):
            os.close(fd)
        if self._parent_fd is not None:
            os.close(self._parent_fd)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)

        # Ctrl+C reaches every process of the terminal's group, and the
        # supervisor then stops the workers too: the first stop is the one,
        # so that the second does not cut the grace short (a second stop
        # to the supervisor ends the wait, by killing).  The handler turns
        # the others away before any of them can run.
        def interrupt(signum: int, frame: Any) -> None:
            _ignore_stops()
            raise KeyboardInterrupt
        for signum in _STOPS:
            signal.signal(signum, interrupt)
        threading.Thread(target=_stop_when_closed, args=(life_r,),
                         daemon=True, name="velqo supervisor watch").start()
        # A stop that came since the fork is raised now.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)
        return control_w, life_r

    # --- in a worker

    def _worker(self, slot: int) -> int:
        """Serve as worker ``slot`` until stopped; the exit status."""
        try:
            control_w, _ = self._child_setup()
            handle = self._serve(slot, control_w)
        except KeyboardInterrupt:
            return 0
        except BaseException as e:
            self.log.error(f"worker {slot} cannot start: "
                           f"{type(e).__name__}: {e}")
            _flush_logs()
            return 3
        try:
            try:
                os.write(control_w, f"ready {os.getpid()}\n".encode())
                while handle._thread.is_alive():
                    handle._thread.join(0.5)
            except KeyboardInterrupt:
                pass
            handle.stop(self.board.grace)
        finally:
            _flush_logs()
        return 0

    def _serve(self, slot: int, control_w: int) -> Any:
        from . import server
        from .serving import Serving
        s = self.settings
        listener = (self.listener if self._make_listener is None
                    else self._make_listener())
        _tell_on_terminate(server, control_w)
        meter = None
        if s.metrics:
            from .metrics import Meter
            meter = Meter()
        handle = Serving(s.obj, s.alias, s.host, unix=s.unix,
                         authkey=s.authkey, ssl_context=s.ssl_context,
                         _listener=listener, _meter=meter)
        if meter is not None:
            from .metrics import share
            share(meter, f"{self._folder}/{slot}.sock")
        if self._make_listener is None and self.workers > 1:
            if self._balance:
                _spread(handle.server, self.board, slot)
            else:
                handle.server.socket.setblocking(False)
        return handle


_STOPS = {signal.SIGTERM, signal.SIGINT}


def _ignore_stops() -> None:
    for signum in _STOPS:
        signal.signal(signum, signal.SIG_IGN)


def _fork(body: Callable[..., int], *args: Any) -> int:
    """Fork a process that runs ``body(*args)`` and exits with its result;
    its id.  The stop signals stay blocked in the new process until
    ``body`` has set up its own handlers (``_child_setup``), so that none
    reaches a handler of the parent's."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
    try:
        pid = os.fork()
    except BaseException:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)
        raise
    if pid == 0:
        status = 70
        try:
            status = body(*args)
        finally:
            os._exit(status)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)
    return pid


def _spread(srv: Any, board: _Board, slot: int) -> None:
    """Let the worker of ``slot`` accept only while no other worker has
    fewer connections open, and keep its count on the board."""
    get_request = srv.get_request
    shutdown_request = srv.shutdown_request
    lock = threading.Lock()
    open_now = 0
    deferred_since: float | None = None

    def count(change: int) -> None:
        nonlocal open_now
        with lock:
            open_now += change
            board.set_connections(slot, open_now)

    def gated_get_request() -> Any:
        nonlocal deferred_since
        if board.busier_than_least(slot):
            # A worker that is alive yet does not accept (stalled) must not
            # hold the connections back: past a while, take them anyway.
            now = time.monotonic()
            if deferred_since is None:
                deferred_since = now
            if now - deferred_since < LONGEST_DEFERRAL:
                # The serving loop polls again: by then a less busy worker
                # has taken the connection, or this one takes it.
                time.sleep(YIELD_PAUSE)
                raise BlockingIOError(errno.EAGAIN,
                                      "left to a less busy worker")
        deferred_since = None
        request = get_request()
        count(1)
        return request

    def counted_shutdown_request(request: Any) -> None:
        try:
            shutdown_request(request)
        finally:
            count(-1)

    srv.get_request = gated_get_request
    srv.shutdown_request = counted_shutdown_request
    # Several processes wait on the socket: the losers of a connection must
    # not block in accept.
    srv.socket.setblocking(False)


def _stop_when_closed(fd: int) -> None:
    """Stop this worker as SIGTERM does once nothing holds the other end
    of the pipe ``fd`` open."""
    while True:
        try:
            if not os.read(fd, 64):
                break
        except InterruptedError:
            continue
        except OSError:
            break
    os.kill(os.getpid(), signal.SIGTERM)


def _tell_on_terminate(server: Any, control_w: int) -> None:
    """Rebind ``server.terminate`` so that a call that ends this process
    first tells the supervisor, which then ends the service."""
    terminate = server.terminate

    def tell_and_terminate(wait: int = 3, itself: bool = True,
                           kill: bool = True) -> Any:
        # Only a call that will end this process ends the service: one
        # that fails its argument test, or finds no psutil, ends nothing.
        if type(wait) is int and wait >= 0 and kill and itself \
                and importlib.util.find_spec("psutil") is not None:
            os.write(control_w, f"terminate {os.getpid()}\n".encode())
        return terminate(wait, itself, kill)

    tell_and_terminate.__doc__ = terminate.__doc__
    tell_and_terminate.__qualname__ = tell_and_terminate.__name__ = \
        "terminate"
    server.terminate = tell_and_terminate


def _service_log(alias: str) -> Any:
    from .ulog import DravoPrint
    return DravoPrint(alias, exclude=["velqo"])


def _ending_text(status: int) -> str:
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        return f"was killed by {name}"
    return f"exited with status {os.waitstatus_to_exitcode(status)}"


def _signal(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def _drain(fd: int) -> None:
    try:
        while os.read(fd, 4096):
            pass
    except BlockingIOError:
        pass


def _flush_logs() -> None:
    for handler in logging.getLogger("velqo").handlers + \
            logging.getLogger().handlers:
        try:
            handler.flush()
        except Exception:
            pass
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
