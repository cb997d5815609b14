"""A service of several worker processes, through real processes: ``velqo
serve --workers N`` and ``velqo.serving(..., workers=N)``.

Every service a test starts runs in a session of its own and is killed
with its whole process group at the end of the test, whatever happened.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import psutil
import pytest

import velqo
from support import JOIN_SECONDS, free_port
from velqo import workers
from velqo.client import Client
from velqo.security import AuthenticationError

SERVED = """
import os, time

class Calc:
    def __init__(self):
        self.count = 0

    def add(self, a, b):
        return a + b

    def bump(self):
        self.count += 1
        return self.count

    def slow(self, seconds, x):
        time.sleep(seconds)
        return x

calc = Calc()

class Stubborn:
    # no attribute can be set: registering it fails in every worker
    __slots__ = ()

    def add(self, a, b):
        return a + b

stubborn = Stubborn()
"""

START_SECONDS = 30


class Service:
    """``velqo serve TARGET --workers N ...`` in a session of its own."""

    def __init__(self, folder, *options, target="calcmod:calc", workers=3,
                 port=None, spread=None):
        (folder / "calcmod.py").write_text(SERVED)
        self.port = free_port() if port is None else port
        command = [sys.executable, "-m", "velqo", "serve", target, "--alias", "calc",
                   "--port", str(self.port), "--workers", str(workers), *options]
        if spread is not None:              # the ways that only run() offers
            command = [sys.executable, "-c",
                       f"import sys, calcmod, velqo.workers as w; sys.exit(w.run("
                       f"calcmod.calc, {workers}, 'calc', port={self.port}, "
                       f"spread={spread!r}))"]
        self.proc = subprocess.Popen(
            command,
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        self.workers = workers
        self._output = None

    def wait_serving(self, count=None):
        """Wait until ``count`` workers (all by default) are children of
        the supervisor and the port answers; their process ids."""
        count = self.workers if count is None else count
        deadline = time.monotonic() + START_SECONDS
        while True:
            assert self.proc.poll() is None, self.output()
            kids = self.children()
            if len(kids) == count:
                try:
                    with Client("calc", port=self.port, timeout=5) as c:
                        c.ping("up")
                    return sorted(p.pid for p in kids)
                except OSError:
                    pass
            assert time.monotonic() < deadline, "the workers did not start"
            time.sleep(0.05)

    def children(self):
        try:
            return psutil.Process(self.proc.pid).children()
        except psutil.NoSuchProcess:
            return []

    def output(self):
        if self._output is None:
            if self.proc.poll() is None:
                return "(still running)"
            self._output = self.proc.communicate()
        return self._output

    def wait(self, timeout=JOIN_SECONDS * 3):
        code = self.proc.wait(timeout)
        return code, *self.output()

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.output()


@pytest.fixture
def service(tmp_path):
    started = []

    def start(*options, **kwds):
        s = Service(tmp_path, *options, **kwds)
        started.append(s)
        return s
    yield start
    for s in started:
        s.kill()


def held_clients(port, count, **kwds):
    """``count`` connected clients, each having made one call."""
    clients = []
    for _ in range(count):
        c = Client("calc", port=port, timeout=10, **kwds)
        clients.append(c)
        c.ping("held")
    return clients


def gone(pids, timeout=JOIN_SECONDS):
    """Whether every process of ``pids`` has ended within ``timeout``."""
    procs = []
    for pid in pids:
        try:
            procs.append(psutil.Process(pid))
        except psutil.NoSuchProcess:
            pass
    _, alive = psutil.wait_procs(procs, timeout=timeout)
    return not [p for p in alive if p.status() != psutil.STATUS_ZOMBIE]


def test_connections_spread_over_workers_each_with_its_own_state(service):
    s = service(workers=3)
    pids = s.wait_serving()
    clients = held_clients(s.port, 6)
    try:
        seen = [c.getpid() for c in clients]
        # the connections held open go to the least busy worker: two each
        assert sorted(pid for pid, _ in seen) == sorted(pids * 2)
        assert {ppid for _, ppid in seen} == {s.proc.pid}
        by_worker = {}
        for c, (pid, _) in zip(clients, seen):
            by_worker.setdefault(pid, []).append(c)
        for pid, (first, second) in by_worker.items():
            # stats: the connections of this worker alone
            assert len(first.stats()) == 2
            # the object's state is the worker's own
            assert first.bump() == 1 and second.bump() == 2
    finally:
        for c in clients:
            c.close()


@pytest.mark.parametrize("spread", workers.SPREADS)
def test_every_way_of_spreading_serves_on_every_worker(service, spread):
    s = service(workers=2, spread=spread)
    pids = s.wait_serving()
    deadline = time.monotonic() + START_SECONDS
    clients = []
    try:
        # spread by chance in two of the three ways: until both answer
        while {c.getpid()[0] for c in clients} != set(pids):
            assert time.monotonic() < deadline
            clients.append(Client("calc", port=s.port, timeout=10))
            assert clients[-1].add(len(clients), 1) == len(clients) + 1
    finally:
        for c in clients:
            c.close()
    s.proc.send_signal(signal.SIGTERM)
    assert s.wait()[0] == 0


def test_key_applies_to_every_worker(service, tmp_path):
    key = tmp_path / "calc.key"
    key.write_text("sesame")
    key.chmod(0o600)
    s = service("--authkey-file", str(key), workers=2)
    deadline = time.monotonic() + START_SECONDS
    while len(s.children()) < 2:
        assert time.monotonic() < deadline and s.proc.poll() is None
        time.sleep(0.05)
    clients = []
    while True:                     # until both workers answer the key
        try:
            clients = held_clients(s.port, 4, authkey=b"sesame")
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    try:
        assert len({c.getpid()[0] for c in clients}) == 2
        for _ in range(4):          # a wrong key is refused by each worker
            with pytest.raises(AuthenticationError, match="key"):
                with Client("calc", port=s.port, timeout=5, authkey=b"wrong") as c:
                    c.add(1, 2)
    finally:
        for c in clients:
            c.close()


def test_a_killed_worker_is_replaced_and_reconnecting_clients_served(service):
    s = s_ = service(workers=2)
    before = s.wait_serving()
    victim = before[0]
    os.kill(victim, signal.SIGKILL)
    deadline = time.monotonic() + START_SECONDS
    while True:
        now = sorted(p.pid for p in s_.children())
        if len(now) == 2 and victim not in now:
            break
        assert time.monotonic() < deadline, f"not replaced: {now}"
        time.sleep(0.05)
    assert before[1] in now                    # the other one lived on
    clients = []
    try:
        while len({c.getpid()[0] for c in clients}) < 2:
            assert time.monotonic() < deadline
            clients.append(Client("calc", port=s.port, timeout=10))
            assert clients[-1].add(2, 3) == 5
        assert {c.getpid()[0] for c in clients} == set(now)
    finally:
        for c in clients:
            c.close()
    s.proc.send_signal(signal.SIGTERM)
    code, out, err = s.wait()
    assert code == 0
    assert err.count(f"worker 0 (pid {victim}) was killed by SIGKILL; starting another") \
        + err.count(f"worker 1 (pid {victim}) was killed by SIGKILL; starting another") == 1


def ctrl_c(proc):
    """Ctrl+C in a terminal: SIGINT to every process of the group."""
    os.killpg(proc.pid, signal.SIGINT)


@pytest.mark.parametrize("stop", [
    lambda proc: proc.send_signal(signal.SIGTERM),
    lambda proc: proc.send_signal(signal.SIGINT),
    ctrl_c], ids=["SIGTERM", "SIGINT", "Ctrl+C"])
def test_a_stop_lets_the_calls_in_flight_finish(service, stop):
    s = service(workers=3)
    pids = s.wait_serving()
    clients = held_clients(s.port, 6)
    results, failures = [], []

    def call(c, i):
        try:
            results.append(c.slow(1.0, i))
        except Exception as e:
            failures.append(e)
    threads = [threading.Thread(target=call, args=(c, i)) for i, c in enumerate(clients)]
    try:
        for t in threads:
            t.start()
        time.sleep(0.3)                           # every call is running
        stop(s.proc)
        for t in threads:
            t.join(JOIN_SECONDS)
        code, out, err = s.wait()
    finally:
        for c in clients:
            c.close()
    assert failures == []
    assert sorted(results) == list(range(6))
    assert code == 0
    assert gone(pids, 0)
    assert err.count("Stopping calc at") == 4     # each worker, the supervisor


def test_terminate_from_a_client_ends_every_process(service):
    s = service(workers=3)
    pids = s.wait_serving()
    bystander = Client("calc", port=s.port, timeout=10)
    try:
        bystander.ping("x")
        with Client("calc", port=s.port, timeout=30) as c:
            with pytest.raises(ConnectionError):
                c.terminate(wait=0)
        code, out, err = s.wait()
    finally:
        bystander.close()
    assert code == 0
    assert gone(pids + [s.proc.pid], 0)
    assert "starting another" not in err


def test_terminate_that_lists_only_ends_nothing(service):
    s = service(workers=2)
    pids = s.wait_serving()
    with Client("calc", port=s.port, timeout=30) as c:
        c.terminate(wait=0, kill=False)
        c.terminate(0, False)                     # the worker's descendants: none
        assert c.add(1, 1) == 2
    assert sorted(p.pid for p in s.children()) == pids


def hold_port(reuse_port):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuse_port:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    return sock


@pytest.mark.parametrize("reuse_port", [False, True], ids=["plain", "SO_REUSEPORT"])
def test_a_port_in_use_fails_before_any_worker_starts(service, reuse_port):
    with hold_port(reuse_port) as holder:
        port = holder.getsockname()[1]
        s = service(workers=3, port=port)
        code, out, err = s.wait()
        assert code == 2
        assert f"cannot listen at 127.0.0.1:{port}: the address is already in use" in err
        assert "is serving" not in err            # no worker was started
        for spread in workers.SPREADS:
            with pytest.raises(OSError, match=f"127.0.0.1:{port}"):
                workers.run(object(), 2, port=port, spread=spread)
        with pytest.raises(OSError, match=f"127.0.0.1:{port}"):
            velqo.serving(object(), port=port, workers=2)
        assert psutil.Process().children() == []


def test_workers_that_keep_dying_at_start_make_the_service_give_up(service):
    s = service(target="calcmod:stubborn", workers=2)
    code, out, err = s.wait()
    assert code == 2
    assert "cannot start: AttributeError" in err
    assert "before it was ready, 5 times in a row: giving up" in err
    assert "the workers kept dying before they served" in err


def test_serving_with_workers(tmp_path):
    sys.path.insert(0, str(tmp_path))
    (tmp_path / "calcmod.py").write_text(SERVED)
    try:
        import calcmod
        handle = velqo.serving(calcmod.Calc(), alias="calc", port=None, workers=2)
    finally:
        sys.path.remove(str(tmp_path))
    try:
        assert isinstance(handle, workers.Workers) and handle.running
        pids = handle.pids
        assert len(pids) == 2
        assert sorted(p.pid for p in psutil.Process(handle.pid).children()) == sorted(pids)
        clients = held_clients(handle.port, 2)
        assert sorted(c.getpid()[0] for c in clients) == sorted(pids)
        for c in clients:
            c.close()
        assert handle.stop() is True
        assert not handle.running
        assert gone(pids + [handle.pid], 0)
    finally:
        handle.stop(0)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("where", ["ipv6", "unix"])
def test_serving_with_workers_on_ipv6_and_unix_sockets(tmp_path, where):
    if where == "ipv6":
        if not ipv6_loopback():
            pytest.skip("no IPv6 loopback here")
        place, reach = {"host": "::1", "port": None}, {"host": "::1"}
    else:
        path = str(tmp_path / "calc.sock")
        place = reach = {"unix": path}
    with velqo.serving(Calc(), alias="calc", workers=2, **place) as handle:
        if where == "unix":
            assert handle.address == (path, 0)
        else:
            reach["port"] = handle.port
        clients = [Client("calc", timeout=10, **reach) for _ in range(2)]
        try:
            for c in clients:
                c.ping("first")               # both connected and counted
            assert sorted(c.getpid()[0] for c in clients) == sorted(handle.pids)
        finally:
            for c in clients:
                c.close()
    if where == "unix":
        assert not os.path.exists(path)       # the supervisor removed it


@pytest.mark.parametrize("workers_value, error", [
    (0, ValueError), (-1, ValueError), ("2", TypeError), (2.0, TypeError), (True, TypeError)])
def test_serving_refuses_odd_worker_counts(workers_value, error):
    with pytest.raises(error, match="workers"):
        velqo.serving(object(), port=None, workers=workers_value)


def test_one_worker_is_the_single_server():
    with velqo.serving(Calc(), alias="calc", port=None, workers=1) as handle:
        assert isinstance(handle, velqo.serving.__globals__["Serving"])
        with Client("calc", port=handle.port, timeout=5) as c:
            assert c.getpid()[0] == os.getpid()


def test_available_cpus_within_the_affinity():
    assert 1 <= workers.available_cpus() <= len(os.sched_getaffinity(0))


@pytest.mark.parametrize("limits, quota", [
    ({"": "max 100000", "/app": "max 100000", "/app/web": "max 100000"}, None),
    ({"/app/web": "150000 100000"}, 1.5),
    ({"/app": "50000 100000", "/app/web": "300000 100000"}, 0.5),   # a parent's is less
    ({"": "200000 100000", "/app/web": "garbage"}, 2.0),
    ({"/app/web": "100000 0"}, None),
])
def test_the_cgroup_quota_is_the_least_on_the_way_up(tmp_path, limits, quota):
    own = tmp_path / "cgroup"
    own.write_text("0::/app/web\n")
    root = tmp_path / "fs"
    for folder, text in limits.items():
        (root / folder.lstrip("/")).mkdir(parents=True, exist_ok=True)
        (root / folder.lstrip("/") / "cpu.max").write_text(text + "\n")
    assert workers._cgroup_quota(str(root), str(own)) == quota


class Calc:
    def add(self, a, b):
        return a + b


def scrape(address):
    """{(sample name, labels as sorted pairs): value} of an endpoint."""
    from prometheus_client.parser import text_string_to_metric_families
    host, port = address
    with urllib.request.urlopen(f"http://{host}:{port}/metrics",
                                timeout=JOIN_SECONDS) as reply:
        text = reply.read().decode()
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text)
            for s in family.samples}


def calls_of(samples, function):
    return samples.get(("velqo_calls_total", (("function", function),)), 0)


def test_metrics_sum_over_the_workers_and_survive_a_restart():
    pytest.importorskip("prometheus_client")
    with velqo.serving(Calc(), alias="calc", port=None, workers=3,
                       metrics_port=0) as handle:
        clients = held_clients(handle.port, 3)
        try:
            assert len({c.getpid()[0] for c in clients}) == 3
            for i, c in enumerate(clients):          # 1, 2 and 3 calls
                for _ in range(i + 1):
                    assert c.add(1, 2) == 3
            samples = scrape(handle.metrics.address)
            assert calls_of(samples, "calc.add") == 6
            assert samples[("velqo_connections_open", ())] == 3
            assert samples[("velqo_connections_total", ())] == 3
            # a killed worker's counted calls stay in the sums
            victim = clients[2].getpid()[0]
            os.kill(victim, signal.SIGKILL)
            deadline = time.monotonic() + START_SECONDS
            while victim in handle.pids or len(handle.pids) < 3:
                assert time.monotonic() < deadline
                time.sleep(0.05)
            assert clients[0].add(0, 0) == 0
            samples = scrape(handle.metrics.address)
            assert calls_of(samples, "calc.add") == 7
        finally:
            for c in clients:
                c.close()


def test_metrics_port_in_use_fails_before_any_worker_starts():
    pytest.importorskip("prometheus_client")
    with hold_port(False) as holder:
        port = holder.getsockname()[1]
        with pytest.raises(OSError, match=f"127.0.0.1:{port}"):
            velqo.serving(Calc(), port=None, workers=2, metrics_port=port)
    assert psutil.Process().children() == []


def test_servings_key_and_tls_apply_to_every_worker(tmp_path):
    import shutil
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command to make certificates with")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=server", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", "server.key", "-out", "server.pem"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=60)
    from velqo.security import client_context, server_context
    context = server_context(str(tmp_path / "server.pem"), str(tmp_path / "server.key"))
    trust = client_context(str(tmp_path / "server.pem"))
    with velqo.serving(Calc(), alias="calc", port=None, workers=2, authkey=b"sesame",
                       ssl_context=context) as handle:
        clients = held_clients(handle.port, 2, authkey=b"sesame", ssl_context=trust)
        try:
            assert sorted(c.getpid()[0] for c in clients) == sorted(handle.pids)
        finally:
            for c in clients:
                c.close()
        for _ in range(4):                  # each worker refuses what lacks one
            for kwds in ({"authkey": b"sesame"}, {"ssl_context": trust}):
                with pytest.raises(AuthenticationError):
                    with Client("calc", port=handle.port, timeout=5, **kwds) as c:
                        c.add(1, 2)
