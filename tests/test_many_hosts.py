"""Many servers on many hosts: hosts of the test's own (network namespaces
on one bridge, see hosts.py) with etcd on one, three servers, and clients
on another; servers killed, cut off, stopped, added; etcd stopped; HAProxy
in front.

Every call carries an id that its server writes to a file of its own
before it answers, so that the test counts what ran where: no call may run
twice, and every call is either answered or raised with the endpoint
named.
"""

import collections
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import hosts
from haproxies import HAPROXY, HAProxy, render
from registries import ETCD, Etcd

NOT_HERE = hosts.unavailable() or (
    None if ETCD else "etcd is not installed (apt-get install etcd-server)")
pytestmark = [pytest.mark.skipif(NOT_HERE is not None, reason=str(NOT_HERE)),
              # one worker builds the hosts once for the module's tests
              pytest.mark.xdist_group("test-hosts")]

TESTS = pathlib.Path(__file__).parent
PORT = 7000
ETCD_PORT = 2379
TTL = 2
SERVERS = ("s1", "s2", "s3")

@pytest.fixture(scope="module")
def network(tmp_path_factory):
    with hosts.exclusive():
        hosts.sweep()                   # what a run that died left
        net = hosts.Network(["etcd", *SERVERS, "cl"])
        try:
            yield net
        finally:
            net.close()
            hosts.sweep()


class Site:
    """The hosts of one test: etcd, the servers and the drivers it started,
    and their files."""

    def __init__(self, net, tmp):
        self.net, self.tmp = net, tmp
        (tmp / "svc.py").write_text(hosts.SERVICE)
        (tmp / "driver.py").write_text(hosts.DRIVER)
        host = net.address("etcd")
        self.etcd = Etcd(tmp / "etcd", host, ETCD_PORT, ETCD_PORT + 1,
                         prefix=net.prefix("etcd"), ready=self._etcd_ready)
        self.registry = f"etcd://{host}:{ETCD_PORT}"
        self.servers = {}
        self.starts = collections.Counter()
        self.drivers = []

    def _etcd_ready(self):
        script = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); "
                  f"from registries import etcd_ready; "
                  f"sys.exit(not etcd_ready({self.net.address('etcd')!r}, "
                  f"{ETCD_PORT}))")
        try:
            self.net.check_output("cl", [sys.executable, "-c", script])
        except Exception:
            return False
        return True

    def registered(self):
        """The addresses registered now (read from the client host)."""
        script = (f"import json; from velqo.registry import servers; "
                  f"print(json.dumps(servers({self.registry!r}, 'calc')))")
        try:
            out = self.net.check_output("cl", [sys.executable, "-c",
                                               script])
        except subprocess.SubprocessError:
            return set()
        return set(json.loads(out)) if out.strip() else set()

    def endpoint(self, name):
        return f"{self.net.address(name)}:{PORT}"

    def serve(self, name):
        """Start the server of host ``name``; its calls go to a file of
        this start."""
        self.starts[name] += 1
        runs = self.tmp / f"runs-{name}-{self.starts[name]}"
        proc = self.net.run(
            name, [sys.executable, "-m", "velqo", "serve", "svc:obj",
                   "--alias", "calc", "--host", self.net.address(name),
                   "--port", str(PORT), "--registry", self.registry,
                   "--registry-ttl", str(TTL), "-q"],
            cwd=self.tmp, env={**os.environ, "VQM_RUNS": str(runs),
                               "VQM_NAME": name},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.servers[name] = proc
        return proc

    def drive(self, target, threads=4):
        """Start a driver on the client host; returns its log's path."""
        n = len(self.drivers)
        out, stop = self.tmp / f"calls-{n}", self.tmp / f"stop-{n}"
        proc = self.net.run("cl", [sys.executable, str(self.tmp /
                                                      "driver.py"),
                                   str(out), str(stop), str(threads),
                                   target], cwd=self.tmp)
        self.drivers.append((proc, stop))
        return out

    def finish(self):
        """Stop the drivers; wait for their last line."""
        for proc, stop in self.drivers:
            stop.touch()
        for proc, _ in self.drivers:
            proc.wait(30)

    def runs(self):
        """How often each call id ran, over all servers."""
        counts = collections.Counter()
        for path in self.tmp.glob("runs-*"):
            counts.update(path.read_text().split())
        return counts


@pytest.fixture
def site(network, tmp_path):
    s = Site(network, tmp_path)
    s.etcd.start()
    try:
        yield s
    finally:
        for proc, stop in s.drivers:
            stop.touch()
        for proc in s.servers.values():
            if proc.poll() is None:
                proc.kill()
        for proc, _ in s.drivers:
            if proc.poll() is None:
                try:
                    proc.wait(10)
                except Exception:
                    proc.kill()
        s.etcd.stop()
        for name in SERVERS:
            network.set_link(name, True)


def records(path):
    if not path.exists():
        return []                       # the driver has not started yet
    return [json.loads(line) for line in path.read_text().splitlines()
            if line.endswith("}")]


def until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def calls_of(path):
    return [r for r in records(path) if "id" in r]


def known(path):
    """The last endpoints the driver's first client knew (None: it has
    not said yet)."""
    lists = [r["endpoints"] for r in records(path) if "endpoints" in r]
    return set(lists[-1]) if lists else None


def check_sound(site, path, may_fail):
    """No call ran twice; each answered call ran once; each failed call
    names one of the endpoints ``may_fail``.  Returns the calls."""
    calls = calls_of(path)
    runs = site.runs()
    assert [i for i, n in runs.items() if n > 1] == []
    answered = [c for c in calls if "ok" in c]
    assert all(runs[c["id"]] == 1 for c in answered)
    failed = [c["error"] for c in calls if "error" in c]
    assert all(any(a in e for a in may_fail) for e in failed), failed
    return calls


def serve_all(site):
    """Start the three servers; wait until they are registered."""
    for name in SERVERS:
        site.serve(name)
    everyone = {site.endpoint(n) for n in SERVERS}
    assert until(lambda: site.registered() == everyone, 20)


def start_all(site):
    """The three servers, and a driver once they are registered; returns
    the driver's log."""
    serve_all(site)
    out = site.drive(site.registry)
    everyone = {site.endpoint(n) for n in SERVERS}
    assert until(lambda: known(out) == everyone and
                 len(served_by(calls_of(out))) == 3, 20)
    return out


def served_by(calls, since=0.0):
    return collections.Counter(c["ok"] for c in calls
                               if "ok" in c and c["t"] >= since)


def test_calls_spread_and_a_killed_server_drops_out(site):
    out = start_all(site)
    site.servers["s1"].send_signal(signal.SIGKILL)
    killed = time.time()
    assert until(lambda: site.endpoint("s1") not in (known(out) or {site.endpoint("s1")}), TTL + 10)
    time.sleep(1)
    site.finish()
    calls = check_sound(site, out, [site.endpoint("s1")])
    assert set(served_by(calls)) == set(SERVERS)
    after = served_by(calls, since=killed + 0.5)
    assert set(after) == {"s2", "s3"} and min(after.values()) > 10


def test_a_host_cut_off_is_dropped_after_its_lease(site):
    out = start_all(site)
    site.net.set_link("s2", False)      # no reset reaches anyone
    cut = time.time()
    assert until(lambda: site.endpoint("s2") not in (known(out) or {site.endpoint("s2")}), TTL + 10)
    dropped = time.time()
    time.sleep(2)
    site.finish()
    calls = check_sound(site, out, [site.endpoint("s2")])
    # The lease dropped it: not before it ran out.
    assert dropped - cut > TTL - 0.5
    # The calls made since all went to the others.
    later = [c for c in calls if c["t"] > dropped]
    assert later and all(c.get("ok") in ("s1", "s3") for c in later)


def test_a_graceful_stop_loses_no_call_and_an_added_server_is_used(site):
    out = start_all(site)
    site.servers["s3"].send_signal(signal.SIGTERM)
    assert site.servers["s3"].wait(20) == 0
    stopped = time.time()
    site.serve("s3")
    assert until(lambda: "s3" in served_by(calls_of(out), stopped), 10)
    site.finish()
    calls = check_sound(site, out, may_fail=[])
    assert not [c for c in calls if "error" in c]


def test_etcd_away_clients_go_on_and_servers_register_again(site):
    out = start_all(site)
    site.etcd.stop()
    away = time.time()
    time.sleep(TTL + 1)                 # longer than the leases
    assert set(served_by(calls_of(out), away + 0.1)) == set(SERVERS)
    site.etcd.start(fresh=True)         # every registration lost
    back = time.time()
    # The clients read the servers again once each one registered anew.
    assert until(lambda: known(out) == {site.endpoint(n) for n in SERVERS},
                 TTL + 10)
    assert until(lambda: set(served_by(calls_of(out), back)) ==
                 set(SERVERS), 10)
    site.finish()
    calls = check_sound(site, out, may_fail=[])
    assert not [c for c in calls if "error" in c]


@pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed "
                    "(apt-get install haproxy)")
def test_haproxy_in_front_gives_the_same(site):
    serve_all(site)
    bind = f"{site.net.address('etcd')}:{PORT}"
    config = site.tmp / "haproxy.cfg"
    stats = site.tmp / "haproxy.sock"
    config.write_text(render(bind, [site.endpoint(n) for n in SERVERS],
                             stats))
    proxy = HAProxy(config, stats, prefix=site.net.prefix("etcd"))
    site.net.procs.append(proxy.proc)
    try:
        up = {"s0": "UP", "s1": "UP", "s2": "UP"}
        assert proxy.wait_states(up) == up
        out = site.drive(bind, threads=6)
        assert until(lambda: len(served_by(calls_of(out))) == 3, 20)
        site.servers["s1"].send_signal(signal.SIGKILL)
        killed = time.time()
        down = {"s0": "DOWN", "s1": "UP", "s2": "UP"}
        assert proxy.wait_states(down) == down
        checked = time.time()
        time.sleep(2)
        site.finish()
    finally:
        proxy.stop()
    # Through HAProxy a failed call names HAProxy's address.
    calls = check_sound(site, out, [bind])
    assert set(served_by(calls)) == set(SERVERS)
    # Once the check found it down, the calls all reach the others.
    later = [c for c in calls if c["t"] > checked]
    assert later and all(c.get("ok") in ("s2", "s3") for c in later)
    assert all(c.get("ok") for c in calls if c["e"] < killed)
