"""velqo.client.Client against small fake servers on the loopback."""

import os
import socket
import threading

import pytest

from support import FakeServer, answer, free_port, send_pickled
from velqo import ring
from velqo.client import Client
from velqo.protocol import REQUEST, RESPONSE, RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")


def add(a, b):
    return a + b


def div(a, b):
    return a / b


TABLE = {"": lambda *a, **k: ("self", a, k), "add": add, "div": div,
         "ping": lambda msg: msg, "stats": dict, "client": dict,
         "getpid": lambda: (1, 0), "terminate": lambda *a, **k: (a, k),
         "close": lambda: "remote close"}


@pytest.fixture
def calc():
    with FakeServer(answer(TABLE, alias="calc")) as server:
        yield server


def client_for(server, **kw):
    kw.setdefault("timeout", 10.0)
    return Client(kw.pop("alias", "calc"), port=server.port, **kw)


# --------------------------------------------------------------------------
# Requests

@pytest.mark.parametrize("alias, call, fname", [
    ("calc", lambda c: c.add(1, 2), "calc.add"),
    ("calc", lambda c: c.call("add", 1, 2), "calc.add"),
    ("calc", lambda c: c(1, 2), "calc"),
    ("calc", lambda c: c.call("", 1, 2), "calc"),
    ("calc", lambda c: c.ping("x"), "calc.ping"),
    ("calc", lambda c: c.stats(), "calc.stats"),
    ("calc", lambda c: c.client(), "calc.client"),
    ("calc", lambda c: c.getpid(), "calc.getpid"),
    ("calc", lambda c: c.terminate(wait=0), "calc.terminate"),
    ("calc", lambda c: c.call("close"), "calc.close"),
    ("", lambda c: c.add(1, 2), ".add"),
    ("", lambda c: c(1, 2), ""),
])
def test_function_names_in_requests(alias, call, fname):
    with FakeServer(answer(TABLE, alias=alias)) as server:
        with client_for(server, alias=alias) as c:
            call(c)
    (kind, _, sent_name, args, kwds), = server.received
    assert (kind, sent_name) == (REQUEST, fname)
    assert type(args) is tuple and type(kwds) is dict


def test_results_and_arguments_pass_through(calc):
    with client_for(calc) as c:
        assert c.add(1, 2) == 3
        assert c(1, b=2) == ("self", (1,), {"b": 2})
        assert c.call("add", [1], b=[2]) == [1, 2]
        assert c.ping({"nested": (1, {2})}) == {"nested": (1, {2})}


def test_call_keeps_fname_free_as_a_keyword(calc):
    with client_for(calc) as c:
        assert c(fname="x") == ("self", (), {"fname": "x"})
        assert c.terminate(fname=1) == ((), {"fname": 1})


def test_message_ids_increase_on_one_connection(calc):
    with client_for(calc) as c:
        for i in range(3):
            c.add(i, i)
    assert [m[1] for m in calc.received] == [1, 2, 3]
    assert calc.connections == 1


def test_underscore_names_are_not_forwarded(calc):
    with client_for(calc) as c:
        with pytest.raises(AttributeError):
            c._secret()
    assert calc.received == []


def test_port_comes_from_the_alias():
    assert Client("calc").port == ring.get_port("calc")
    assert Client("calc", port=5000).port == 5000


# --------------------------------------------------------------------------
# Failures of the call

def test_remote_failure_raises_remote_error(calc):
    with client_for(calc) as c:
        with pytest.raises(RemoteError) as info:
            c.div(1, 0)
        assert info.value.text == "ZeroDivisionError in calc.div(1, 0): division by zero"
        assert str(info.value) == ("ZeroDivisionError: division by zero "
                                   "(calc.div(1, 0))")
        tb = info.value.remote_traceback
        assert tb.endswith("ZeroDivisionError: division by zero")
        assert any(tb in note for note in info.value.__notes__)
        assert c.add(2, 2) == 4                     # the connection goes on


def test_short_report_on_request(calc):
    with client_for(calc) as c:
        with pytest.raises(RemoteError) as info:
            c.div(1, 0, traceback=False)
    assert info.value.text == "division by zero"
    # The client names the call the server's short report leaves out.
    assert str(info.value) == ("ZeroDivisionError: division by zero "
                               "(calc.div(1, 0))")
    assert info.value.remote_traceback is None
    assert calc.received[0][4] == {}                # the server popped it


def test_unpicklable_argument_fails_before_sending(calc):
    with client_for(calc) as c:
        with pytest.raises(Exception) as info:
            c.add(threading.Lock(), 1)
        assert not isinstance(info.value, (ConnectionError, RemoteError))
        assert c.add(1, 1) == 2
    assert calc.connections == 1
    assert len(calc.received) == 1


# --------------------------------------------------------------------------
# Failures of the connection

def test_lazy_connect_and_refused_connection_names_the_address():
    port = free_port()
    c = Client("calc", port=port, timeout=5)        # nothing listens: fine
    with pytest.raises(ConnectionError) as info:
        c.add(1, 2)
    assert f"127.0.0.1:{port}" in str(info.value)
    c.close()


# Malformed and hostile replies: the table of test_replies.py, run on both
# clients.


def test_timeout_names_the_address_and_the_late_reply_is_not_read():
    release = threading.Event()

    def slow_first(conn, msg):
        if msg[2] == "calc.slow":
            release.wait(10)
            conn.send((RESPONSE, msg[1], "late"))
        else:
            conn.send((RESPONSE, msg[1], "fresh"))

    with FakeServer(slow_first) as server, \
            client_for(server, timeout=0.2) as c:
        with pytest.raises(TimeoutError) as info:
            c.slow()
        assert f"127.0.0.1:{server.port}" in str(info.value)
        release.set()
        assert c.other() == "fresh"
        assert server.connections == 2


def test_server_closing_without_reply_is_a_connection_error():
    with FakeServer(lambda conn, msg: False) as server, \
            client_for(server) as c:
        with pytest.raises(ConnectionError) as info:
            c.terminate()
        assert str(info.value) == (f"127.0.0.1:{server.port} closed the connection "
                                   f"while waiting for the reply to calc.terminate")
        assert not c.connected


def test_send_that_times_out_names_the_call_and_drops_the_connection():
    # The kernel completes the connect into the listen queue, where nothing
    # ever reads: a request bigger than the socket buffers never goes out.
    with socket.create_server(("127.0.0.1", 0)) as deaf:
        port = deaf.getsockname()[1]
        with Client("calc", port=port, timeout=0.3) as c:
            with pytest.raises(TimeoutError) as info:
                c.put(b"x" * 2**25)
            assert str(info.value) == (f"sending calc.put to 127.0.0.1:{port} "
                                       f"timed out after 0.3 s")
            assert not c.connected


def test_context_manager_closes_the_connection(calc):
    with client_for(calc) as c:
        c.add(1, 1)
    assert not c.connected
    assert c.add(2, 3) == 5                         # reconnects when used
    c.close()
    assert calc.connections == 2


def test_threads_share_a_client(calc):
    results = {}

    def work(k):
        results[k] = [c.add(k, i) for i in range(20)]

    with client_for(calc) as c:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == {k: [k + i for i in range(20)] for k in range(4)}


def test_trusted_client_accepts_any_type():
    value = os.stat_result(range(10))
    with FakeServer(lambda conn, msg: send_pickled(
            conn, (RESPONSE, msg[1], value))) as server:
        with client_for(server) as c, pytest.raises(ring.ProtocolError):
            c.stat()
        with client_for(server, trusted=True) as c:
            assert c.stat() == value
