"""Discovery through an etcd of the test's own, on loopback: servers that
register, clients that find and follow them, graceful stops, outages."""

import base64
import json
import os
import logging
import signal
import subprocess
import sys
import threading
import time

import pytest

import velqo
from velqo import registry
from velqo.client import Client

from registries import ETCD, running_etcd
from support import free_port

pytestmark = pytest.mark.skipif(ETCD is None, reason="etcd is not installed "
                                "(Debian: apt-get install etcd-server)")


class Named:
    def __init__(self, name):
        self.name = name
        self.runs = 0

    def who(self):
        self.runs += 1
        return self.name


@pytest.fixture
def etcd(tmp_path):
    with running_etcd(tmp_path) as etcd:
        yield etcd


def entries(etcd, alias="calc"):
    """The values registered under ``alias``, decoded."""
    prefix = registry.alias_prefix(alias)
    reply = registry.Etcd(etcd.url).post("/v3/kv/range", {
        "key": base64.b64encode(prefix.encode()).decode(),
        "range_end": registry._range_end(prefix)})
    return [json.loads(base64.b64decode(kv["value"]))
            for kv in reply.get("kvs", [])]


def until(condition, seconds=10.0):
    """Poll ``condition`` until it holds (True) or ``seconds`` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def test_registration_says_what_a_client_needs_but_not_the_key(etcd):
    key = b"a-shared-secret-of-this-test"
    with velqo.serving(Named("a"), alias="calc", port=None, authkey=key,
                       registry=etcd.url) as handle:
        [entry] = entries(etcd)
        assert entry == {"address": f"127.0.0.1:{handle.port}",
                         "tls": False, "key": True}
        raw = json.dumps(entries(etcd)).encode()
        assert key not in raw and base64.b64encode(key) not in raw
    assert entries(etcd) == []          # the stop deregistered it


def test_clients_follow_servers_that_come_and_go(etcd):
    first = velqo.serving(Named("a"), alias="calc", port=None,
                          registry=etcd.url)
    second = None
    try:
        with Client("calc", registry=etcd.url) as client:
            assert client.who() == "a"
            second = velqo.serving(Named("b"), alias="calc", port=None,
                                   registry=etcd.url)
            assert until(lambda: len(client.endpoints) == 2, 3)
            assert {client.who() for _ in range(4)} == {"a", "b"}
            first.stop()
            assert client.endpoints == [f"127.0.0.1:{second.port}"]
            assert {client.who() for _ in range(4)} == {"b"}
    finally:
        first.stop(0)
        if second is not None:
            second.stop(0)


def test_a_graceful_stop_loses_no_call(etcd):
    objs = [Named(n) for n in "ab"]
    handles = [velqo.serving(o, alias="calc", port=None, registry=etcd.url)
               for o in objs]
    failures, answers = [], []
    stop = threading.Event()

    def calls():
        with Client("calc", registry=etcd.url, pool=2) as client:
            while not stop.is_set():
                try:
                    answers.append(client.who())
                except Exception as e:
                    failures.append(e)

    workers = [threading.Thread(target=calls) for _ in range(3)]
    try:
        for w in workers:
            w.start()
        assert until(lambda: {"a", "b"} <= set(answers), 5)
        assert handles[0].stop() is True    # every connection ended clean
        count = len(answers)
        assert until(lambda: len(answers) > count + 50, 5)
    finally:
        stop.set()
        for w in workers:
            w.join(10)
        for h in handles:
            h.stop(0)
    assert failures == []
    assert sum(o.runs for o in objs) == len(answers)


SERVE = """
import sys
class Named:
    def who(self):
        return sys.argv[1]
obj = Named()
"""


def serve_process(tmp_path, name, etcd, *options):
    (tmp_path / "named.py").write_text(SERVE)
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velqo", "serve", "named:obj", "--alias",
         "calc", "--port", str(port), "--registry", etcd.url, *options],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return proc, f"127.0.0.1:{port}"


def test_a_killed_server_leaves_when_its_lease_runs_out(etcd, tmp_path):
    proc, address = serve_process(tmp_path, "a", etcd, "--registry-ttl",
                                  "2")
    try:
        assert until(lambda: [e["address"] for e in entries(etcd)] ==
                     [address], 20)
        with Client("calc", registry=etcd.url) as client:
            assert client.endpoints == [address]
            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
            killed = time.monotonic()
            assert until(lambda: client.endpoints == [], 10)
            gone_after = time.monotonic() - killed
        # The lease ends it, not the stop: no revoke was sent.
        assert gone_after > 1.0
    finally:
        proc.kill()
        proc.wait(10)
        proc.stderr.close()


def test_advertise_is_what_is_registered(etcd, tmp_path):
    port = free_port()
    with velqo.serving(Named("a"), alias="calc", host="0.0.0.0", port=port,
                       registry=etcd.url,
                       advertise=f"127.0.0.1:{port}") as handle:
        assert entries(etcd)[0]["address"] == f"127.0.0.1:{handle.port}"
    with pytest.raises(ValueError, match="--advertise"):
        velqo.serving(Named("a"), alias="calc", host="0.0.0.0",
                      port=free_port(), registry=etcd.url)


@pytest.mark.parametrize("url", ["http://h:1", "etcd://", "etcd://h",
                                 "etcd://h:x", 5])
def test_registry_addresses_are_checked(url):
    with pytest.raises((ValueError, TypeError)):
        registry.parse_registry(url)


def test_an_outage_keeps_clients_going_and_servers_register_again(
        etcd, caplog, monkeypatch):
    handle = velqo.serving(Named("a"), alias="calc", port=None,
                           registry=etcd.url, registry_ttl=1)
    try:
        with Client("calc", registry=etcd.url) as client:
            assert client.who() == "a"
            with caplog.at_level(logging.WARNING, logger="velqo"):
                etcd.stop()
                assert [client.who() for _ in range(20)] == ["a"] * 20
                time.sleep(2)                 # longer than the lease
                outage = [r.getMessage() for r in caplog.records
                          if "unreachable" in r.getMessage()]
                etcd.start(fresh=True)        # every key lost
                assert until(lambda: len(entries(etcd)) == 1, 10)
            assert client.who() == "a"
        watch_lines = [m for m in outage if "keeping the 1 servers" in m]
        assert len(watch_lines) == 1, outage  # said once
        assert any("registers again" in m for m in outage)
    finally:
        handle.stop(0)


def test_a_client_dropped_unclosed_ends_its_watch(etcd):
    import gc
    with velqo.serving(Named("a"), alias="calc", port=None,
                       registry=etcd.url):
        client = Client("calc", registry=etcd.url)
        assert client.who() == "a"
        watch = client._watch._thread
        for state in client._spread.states:
            state.client.close()
        del client, state
        gc.collect()
        watch.join(5)
        assert not watch.is_alive()


def test_a_service_of_workers_is_registered_once(etcd, tmp_path):
    """serving(workers=N) and serve --workers N: one entry for the whole
    service, whose workers all answer through it, gone when it stops."""
    with velqo.serving(Named("a"), alias="calc", port=None, workers=2,
                       registry=etcd.url) as handle:
        assert entries(etcd) == [{"address": f"127.0.0.1:{handle.port}",
                                  "tls": False, "key": False}]
        pids = set()
        for _ in range(20):
            with Client("calc", registry=etcd.url, timeout=10) as c:
                pids.add(c.getpid()[0])
            if len(pids) == 2:
                break
        assert pids == set(handle.pids)
    assert entries(etcd) == []

    port = free_port()
    (tmp_path / "named.py").write_text("class Named:\n    def who(self):\n"
                                       "        return 'b'\n\nserved = Named()\n")
    proc = subprocess.Popen(
        [sys.executable, "-m", "velqo", "serve", "named:served", "--port", str(port),
         "--alias", "calc", "--workers", "2", "--registry", etcd.url],
        cwd=tmp_path, stderr=subprocess.PIPE, start_new_session=True)
    try:
        assert until(lambda: len(entries(etcd)) == 1), proc.stderr
        assert entries(etcd)[0]["address"] == f"127.0.0.1:{port}"
        with Client("calc", registry=etcd.url, timeout=10) as c:
            assert c.who() == "b"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
        assert entries(etcd) == []
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        proc.stderr.close()
