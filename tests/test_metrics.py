"""velqo.serving(metrics_port=...): the totals of a real server, read from
its HTTP endpoint in the Prometheus text format."""

import pickle
import socket
import threading
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import velqo
from support import JOIN_SECONDS, Point, open_fds, wait_threads_gone
from velqo import metrics, ring
from velqo.client import Client
from velqo.protocol import REQUEST, RemoteError


class Calc:
    version = "1.0"

    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def _secret(self):
        return "private"


@pytest.fixture(autouse=True)
def clean_up():
    threads = set(threading.enumerate())
    fds = open_fds()
    yield
    assert wait_threads_gone(threads) == []
    assert open_fds() <= fds


def scrape(handle):
    """{(metric sample name, labels as a tuple of pairs): value}."""
    host, port = handle.metrics.address
    with urllib.request.urlopen(f"http://{host}:{port}/metrics",
                                timeout=JOIN_SECONDS) as reply:
        text = reply.read().decode()
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text)
            for s in family.samples}


def per_function(samples, name):
    return {dict(labels)["function"]: value
            for (sample, labels), value in samples.items()
            if sample == name and "le" not in dict(labels)}


def wait_open(handle, n=0):
    """Until the server has ``n`` connections open, by its figures."""
    for _ in range(JOIN_SECONDS * 100):
        if handle.metrics.meter.snapshot()["open"] == n:
            return
        time.sleep(0.01)
    raise AssertionError(f"not {n} connections open")


def test_calls_failures_and_durations_per_function():
    with velqo.serving(Calc(), alias="calc", port=None, metrics_port=0) as h:
        with Client("calc", port=h.port) as calc:
            for i in range(3):
                assert calc.add(i, 1) == i + 1
            assert calc.call("add.more", 1, 1) == 2       # is calc.add
            with pytest.raises(ZeroDivisionError):
                calc.div(1, 0)
            assert calc.ping("x") == "x"
            for name in ("nosuch", "_secret", "__class__", "version"):
                with pytest.raises(RemoteError):
                    calc.call(name)
            with Client("other", port=h.port) as other:   # no such alias
                with pytest.raises(RemoteError):
                    other.call("add", 1, 1)
        wait_open(h)
        samples = scrape(h)
    # A str attribute resolves (and fails as not callable); private names
    # and unknown names do not, nor an alias that is not served.
    assert per_function(samples, "velqo_calls_total") == {
        "calc.add": 4, "calc.div": 1, "calc.ping": 1, "calc.version": 1,
        metrics.OTHER: 4}
    assert per_function(samples, "velqo_call_failures_total") == {
        "calc.add": 0, "calc.div": 1, "calc.ping": 0, "calc.version": 1,
        metrics.OTHER: 4}
    assert per_function(samples, "velqo_call_duration_seconds_count") == \
        per_function(samples, "velqo_calls_total")
    buckets = sorted((float(dict(labels)["le"]), value)
                     for (name, labels), value in samples.items()
                     if name == "velqo_call_duration_seconds_bucket"
                     and dict(labels)["function"] == "calc.add")
    assert [b for b, _ in buckets] == [*metrics.BUCKETS, float("inf")]
    counts = [v for _, v in buckets]
    assert counts == sorted(counts) and counts[-1] == 4
    assert 0 < samples[("velqo_call_duration_seconds_sum",
                        (("function", "calc.add"),))] < 4 * 10
    assert samples[("velqo_connections_total", ())] == 2
    assert samples[("velqo_connections_open", ())] == 0


@pytest.mark.skipif(not hasattr(socket, "TCP_INFO"), reason="Linux counts")
def test_bytes_each_way_are_those_of_the_connections():
    """Frames sent by hand, a refused global among them: the server's
    counts of bytes are exactly those on the client's socket, and the
    refused call is a failure under its function."""
    requests = [ring.encode((REQUEST, 1, "calc.add", (1, 2), {})),
                ring.encode((REQUEST, 2, "calc.div", (1, 0), {})),
                ring.HEADER.pack(0)]          # placeholder, replaced below
    payload = pickle.dumps((REQUEST, 3, "calc.add", (Point(1, 2), 0), {}), 5)
    requests[2] = ring.HEADER.pack(len(payload)) + payload
    received = 0
    with velqo.serving(Calc(), alias="calc", port=None, metrics_port=0) as h:
        with socket.create_connection(("127.0.0.1", h.port)) as sock:
            sock.settimeout(JOIN_SECONDS)
            for frame in requests:
                sock.sendall(frame)
                header = _read(sock, ring.HEADER.size)
                (length,) = ring.HEADER.unpack(header)
                reply = ring.decode(header + _read(sock, length))
                assert isinstance(reply[2], RemoteError) == (frame is not requests[0])
                received += ring.HEADER.size + length
            live = scrape(h)
            # What the client has taken may not be acknowledged yet.
            assert live[("velqo_sent_bytes_total", ())] <= received
        wait_open(h)
        samples = scrape(h)
    sent = sum(map(len, requests))
    assert live[("velqo_received_bytes_total", ())] == sent
    assert samples[("velqo_received_bytes_total", ())] == sent
    assert samples[("velqo_sent_bytes_total", ())] == received
    assert live[("velqo_connections_open", ())] == 1
    assert per_function(samples, "velqo_calls_total") == {"calc.add": 2, "calc.div": 1}
    assert per_function(samples, "velqo_call_failures_total") == {"calc.add": 1, "calc.div": 1}


def _read(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "connection closed"
        data += chunk
    return data


def test_names_get_series_up_to_the_limit_and_the_rest_share_one(monkeypatch):
    monkeypatch.setattr(metrics, "MAX_FUNCTIONS", 3)
    monkeypatch.setattr(metrics, "_UNLABELLED_KEPT", 50)
    served = type("Many", (), {f"f{i}": staticmethod(lambda i=i: i) for i in range(6)})()
    with velqo.serving(served, alias="m", port=None, metrics_port=0) as h:
        with Client("m", port=h.port) as client:
            assert [client.call(f"f{i}") for i in range(6)] == list(range(6))
            for i in range(500):                     # a client inventing names
                with pytest.raises(RemoteError):
                    client.call(f"bogus{i}")
            assert client.f0() == 0
            assert client.f5() == 5
        wait_open(h)
        samples = scrape(h)
        remembered = len(h.metrics.meter.labels)
    assert per_function(samples, "velqo_calls_total") == {
        "m.f0": 2, "m.f1": 1, "m.f2": 1, metrics.OTHER: 3 + 500 + 1}
    assert remembered <= 3 + 50


def test_connections_counted_by_their_own_threads_add_up():
    """Four clients call at once while the endpoint is read: the figures
    only grow, and end at the exact totals."""
    calls = 300
    with velqo.serving(Calc(), alias="calc", port=None, metrics_port=0) as h:
        clients = [Client("calc", port=h.port) for _ in range(4)]
        failures = []

        def work(client):
            try:
                for i in range(calls):
                    assert client.add(i, 0) == i
            except BaseException as e:            # reported below
                failures.append(e)

        threads = [threading.Thread(target=work, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        seen = []
        while any(t.is_alive() for t in threads):
            seen.append(per_function(scrape(h), "velqo_calls_total").get("calc.add", 0))
        for t in threads:
            t.join(JOIN_SECONDS)
        assert failures == []
        mid = scrape(h)
        for c in clients[:2]:
            c.close()
        wait_open(h, 2)                  # two tallies merged, two live
        seen.append(per_function(scrape(h), "velqo_calls_total")["calc.add"])
        for c in clients[2:]:
            c.close()
        wait_open(h)
        end = scrape(h)
    assert seen == sorted(seen)
    assert per_function(mid, "velqo_calls_total") == {"calc.add": 4 * calls}
    assert mid[("velqo_connections_open", ())] == 4
    assert per_function(end, "velqo_calls_total") == {"calc.add": 4 * calls}
    assert end[("velqo_connections_total", ())] == 4
    assert end[("velqo_connections_open", ())] == 0


def test_without_metrics_the_handler_and_connections_are_the_plain_ones():
    # the serving layer's own handler (it hands the server's key and TLS
    # to each connection), with no metering on top of it
    from velqo._servers import Handler
    with velqo.serving(Calc(), alias="calc", port=None) as h:
        assert h.metrics is None
        assert h.server.RequestHandlerClass is Handler
    with velqo.serving(Calc(), alias="calc", port=None, metrics_port=0) as h:
        assert issubclass(h.server.RequestHandlerClass, Handler)
        assert h.server.RequestHandlerClass is not Handler


def test_stopping_the_server_closes_the_endpoint():
    with velqo.serving(Calc(), port=None, metrics_port=0) as h:
        host, port = h.metrics.address
        assert host == "127.0.0.1"
        scrape(h)
    with pytest.raises(OSError):
        urllib.request.urlopen(f"http://{host}:{port}/metrics", timeout=2)


def test_a_metrics_port_in_use_names_it_and_leaves_nothing_listening():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        with velqo.serving(Calc(), port=None) as free:
            server_port = free.port
        with pytest.raises(OSError) as raised:
            velqo.serving(Calc(), port=server_port, metrics_port=port)
    assert f"127.0.0.1:{port}" in str(raised.value)
    assert "metrics_port=0" in str(raised.value)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server_port), timeout=2).close()


def test_metrics_port_must_be_an_int():
    with pytest.raises(TypeError, match="metrics_port"):
        velqo.serving(Calc(), port=None, metrics_port="9100")


@pytest.mark.slow
def test_silent_http_clients_hold_a_bounded_number_of_threads(monkeypatch):
    monkeypatch.setattr(metrics, "SCRAPE_TIMEOUT", 0.5)
    with velqo.serving(Calc(), alias="calc", port=None, metrics_port=0) as h:
        before = threading.active_count()
        silent = [socket.create_connection(h.metrics.address) for _ in range(3 * metrics.MAX_SCRAPES)]
        try:
            time.sleep(0.2)
            assert threading.active_count() - before <= metrics.MAX_SCRAPES
            time.sleep(1.0)                              # their time is up
            assert per_function(scrape(h), "velqo_calls_total") == {}
        finally:
            for sock in silent:
                sock.close()
