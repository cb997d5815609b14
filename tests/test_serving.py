"""velqo.serving: a server on a thread of the test process, with a handle."""

import socket
import threading
import time

import pytest

import velqo
from support import JOIN_SECONDS, free_port, open_fds, wait_threads_gone
from velqo import ring
from velqo.client import Client


class Calc:
    def __init__(self):
        self.release = threading.Event()
        self.entered = threading.Event()

    def add(self, a, b):
        return a + b

    def wait(self, result):
        """Return ``result`` once the test releases the call."""
        self.entered.set()
        if not self.release.wait(JOIN_SECONDS):
            raise TimeoutError("never released")
        return result


@pytest.fixture
def clean_up():
    """The test leaves no thread running and no descriptor open."""
    threads = set(threading.enumerate())
    fds = open_fds()
    yield
    assert wait_threads_gone(threads) == []
    assert open_fds() <= fds


pytestmark = pytest.mark.usefixtures("clean_up")


def refused(port):
    """Nothing accepts connections on ``port`` (a connection that raced
    with the closing of the listening socket is reset)."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except (ConnectionRefusedError, ConnectionResetError):
        return True
    return False


def call_in_thread(client, name, *args):
    outcome = {}

    def run():
        try:
            outcome["result"] = client.call(name, *args)
        except Exception as e:
            outcome["error"] = e
    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def test_serves_on_a_free_port_and_stops_at_the_end_of_the_block():
    calc = Calc()
    with velqo.serving(calc, alias="calc", port=None) as handle:
        assert handle.running and handle.port > 0
        assert handle.address == ("127.0.0.1", handle.port)
        with Client("calc", port=handle.port) as c:
            assert c.add(2, 3) == 5
            (address, record), = handle.statistics.items()
            assert record == {"calc.add": {"count": 1}}
            assert c.stats() == {address: {"calc.add": {"count": 1},
                                           "calc.stats": {"count": 1}}}
    assert not handle.running
    assert refused(handle.port)


@pytest.mark.parametrize("port, expected", [
    (0, "alias"),          # the alias's port, as serve() takes it
    (None, "any"),         # one the system chooses
    ("explicit", "explicit"),
])
def test_port_choice(monkeypatch, port, expected):
    free = free_port()
    asked = []
    monkeypatch.setattr(ring, "get_port",
                        lambda alias: asked.append(alias) or free)
    with velqo.serving(Calc(), alias="calc",
                       port=free if port == "explicit" else port) as handle:
        if expected == "any":
            assert handle.port not in (0, free) and asked == []
        else:
            assert handle.port == free
            assert asked == (["calc"] if expected == "alias" else [])


def test_stop_lets_a_call_in_flight_finish():
    calc = Calc()
    handle = velqo.serving(calc, port=None)
    with Client(port=handle.port) as busy, Client(port=handle.port) as idle:
        idle.connect()
        thread, outcome = call_in_thread(busy, "wait", "done")
        assert calc.entered.wait(JOIN_SECONDS)
        stopper = threading.Thread(target=lambda: outcome.setdefault(
            "clean", handle.stop(grace=JOIN_SECONDS)))
        stopper.start()
        # New connections are refused while the call is still running.
        deadline = time.monotonic() + JOIN_SECONDS
        while not refused(handle.port) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert refused(handle.port)
        assert stopper.is_alive()
        calc.release.set()
        stopper.join(JOIN_SECONDS)
        thread.join(JOIN_SECONDS)
        assert outcome == {"result": "done", "clean": True}
        # The idle connection was ended by the stop too.
        with pytest.raises(ConnectionError):
            idle.ping("x")
    assert handle.statistics == {}
    assert handle.stop() is True              # a second stop: the same answer


def test_stop_after_the_grace_period_disconnects_a_running_call():
    calc = Calc()
    handle = velqo.serving(calc, port=None)
    try:
        with Client(port=handle.port) as c:
            thread, outcome = call_in_thread(c, "wait", "late")
            assert calc.entered.wait(JOIN_SECONDS)
            assert handle.stop(grace=0.2) is False
            thread.join(JOIN_SECONDS)
            assert isinstance(outcome.get("error"), ConnectionError)
    finally:
        calc.release.set()                    # let the server's thread end


@pytest.mark.parametrize("kwargs, name", [
    ({"alias": None}, "alias"),
    ({"alias": b"calc"}, "alias"),
    ({"host": ("127.0.0.1",)}, "host"),
    ({"port": True}, "port"),
    ({"port": "5000"}, "port"),
    ({"port": 5000.0}, "port"),
])
def test_wrong_argument_types_are_refused_before_binding(kwargs, name):
    with pytest.raises(TypeError, match=name):
        velqo.serving(Calc(), **kwargs)


def test_address_in_use_raises_and_leaves_nothing_running():
    with velqo.serving(Calc(), port=None) as first:
        with pytest.raises(OSError):
            velqo.serving(Calc(), port=first.port)
        with Client(port=first.port) as c:
            assert c.add(1, 1) == 2


def test_importing_the_package_loads_no_extension_module(run_python):
    run_python("""
        import sys
        import velqo
        assert callable(velqo.serving) and velqo.Serving
        loaded = sorted(m for m in sys.modules if m.startswith("velqo."))
        assert loaded == ["velqo.serving"], loaded
    """)
