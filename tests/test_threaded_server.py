"""The threaded TCP server: construction, and requests end to end over
loopback with the package's real Connection and Client."""

import socket
import socketserver
import struct
import threading
import time

import pytest

import velqo.server as vs
from velqo import ring
from velqo.protocol import REQUEST, RESPONSE, RemoteError

from support import (JOIN_SECONDS, Calc, client_of, disconnect_line, free_port,
                     header, local_address, running_server)


def wait_disconnected(server, *addresses):
    """Wait until the handlers of these client addresses have logged their
    end and removed their statistics entries (finish logs first)."""
    lines = [disconnect_line(a) for a in addresses]
    assert server.log.wait_for(
        lambda log: all(line in log.lines("critical") for line in lines)), \
        server.log.lines()
    deadline = time.monotonic() + JOIN_SECONDS
    while any(a in server.statistics for a in addresses):
        assert time.monotonic() < deadline, server.statistics
        time.sleep(0.01)


# --- construction


def test_server_listens_and_registers():
    calc = Calc()
    server = vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=calc, alias="calc")
    try:
        assert server.daemon_threads is True and server.allow_reuse_address is True
        assert "daemon_threads" in vars(server) and "allow_reuse_address" in vars(server)
        assert socketserver.ThreadingTCPServer.daemon_threads is False
        assert server._server == {"calc": calc} and calc.ping(3) == 3
        assert server.socket.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)
        host, port = server.server_address
        assert host == "127.0.0.1" and port > 0
        with socket.create_connection(server.server_address, timeout=5):
            pass                                  # the backlog accepts it
    finally:
        server.server_close()


def test_server_without_activation_registers_but_does_not_listen():
    calc = Calc()
    server = vs.Server(("127.0.0.1", 0), vs.RequestHandler, False, calc, "calc")
    try:
        assert calc.ping("x") == "x"
        assert server.server_address == ("127.0.0.1", 0)
        server.server_bind()
        server.server_activate()
        with socket.create_connection(server.server_address, timeout=5):
            pass
    finally:
        server.server_close()


@pytest.mark.parametrize("kwargs, name", [
    ({"server_address": ["127.0.0.1", 0]}, "server_address"),
    ({"server_address": ("127.0.0.1", 0), "alias": None}, "alias"),
])
def test_wrong_argument_types_are_refused_before_binding(monkeypatch, kwargs, name):
    def no_bind(*args):
        raise AssertionError("bound")

    monkeypatch.setattr(socketserver.TCPServer, "__init__", no_bind)
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        vs.Server(RequestHandlerClass=vs.RequestHandler, obj=Calc(), **kwargs)


def test_bind_error_comes_before_registration():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        calc = Calc()
        with pytest.raises(OSError):
            vs.Server(taken.getsockname(), vs.RequestHandler, obj=calc, alias="calc")
        assert not hasattr(calc, "ping")


def test_failed_registration_closes_the_socket_and_reraises():
    port = free_port()
    with pytest.raises(AttributeError):
        vs.Server(("127.0.0.1", port), vs.RequestHandler)     # obj 'Object'
    server = vs.Server(("127.0.0.1", port), vs.RequestHandler, obj=Calc())
    server.server_close()


def test_failed_registration_closes_the_socket_of_a_live_server(monkeypatch):
    made, error = [], ValueError("no registration")

    class Failing:
        def __init__(server, obj, alias):   # called as ServerBase.__init__
            made.append(server)
            raise error

    monkeypatch.setattr(vs, "ServerBase", Failing)
    with pytest.raises(ValueError) as info:
        vs.Server(("127.0.0.1", 0), vs.RequestHandler, obj=Calc())
    assert info.value is error
    [server] = made                   # still referenced, so not collected
    assert server.socket.fileno() == -1
    port = server.server_address[1]
    monkeypatch.undo()
    again = vs.Server(("127.0.0.1", port), vs.RequestHandler, obj=Calc())
    again.server_close()


# --- end to end over loopback


def test_calls_are_answered():
    with running_server() as server, client_of(server) as calc:
        assert calc.add(1, 2) == 3
        assert calc.add("a", b="b") == "ab"
        assert calc.ping(("nested", [1])) == ("nested", [1])
        assert calc.getpid() == server._server["calc"].getpid()
        assert calc.client() == {"host": "127.0.0.1", "port": local_address(calc)[1]}
        assert calc.stats() == {local_address(calc): {
            "calc.add": {"count": 2}, "calc.ping": {"count": 1},
            "calc.getpid": {"count": 1}, "calc.client": {"count": 1},
            "calc.stats": {"count": 1}}}


def test_failure_with_detailed_report():
    with running_server() as server:
        with client_of(server) as calc:
            with pytest.raises(RemoteError) as info:
                calc.div(1, 0)
            address = local_address(calc)
            assert calc.add(2, 3) == 5                # the connection goes on
        wait_disconnected(server, address)
    error = info.value
    assert error.text == "ZeroDivisionError in calc.div(1, 0): division by zero"
    assert "ZeroDivisionError: division by zero" in error.remote_traceback
    assert "in div" in error.remote_traceback           # the target's frame
    [(report, handled)] = [(arg, exc) for level, arg, exc in server.log.calls
                           if level == "error"]
    assert type(report) is Exception and isinstance(handled, ZeroDivisionError)


@pytest.mark.parametrize("fname, args, text", [
    ("div", (1, 0), "division by zero"),
    ("nosuch", (), '"calc" has no attribute "nosuch"'),
])
def test_failure_with_short_report(fname, args, text):
    with running_server() as server:
        with client_of(server) as calc:
            with pytest.raises(RemoteError) as info:
                calc.call(fname, *args, traceback=False)
            assert calc.stats()[local_address(calc)][f"calc.{fname}"] == {"count": 0}
            assert calc.add(1) == 1
    assert info.value.text == text
    assert info.value.remote_traceback is None


def test_malformed_messages_over_the_wire():
    with running_server() as server:
        with socket.create_connection(server.server_address, timeout=10) as sock:
            conn = ring.Connection(sock)
            conn.send(("not a request", 41, "calc.add", (1,), {}))
            kind, msgid, payload = conn.recv()
            assert (kind, msgid) == (RESPONSE, 41)
            assert isinstance(payload, RemoteError)
            assert payload.text.startswith("Exception in calc.add(1): ")
            conn.send((REQUEST, 42, "calc.add", (1, 2), {}))
            assert conn.recv() == (RESPONSE, 42, 3)
            conn.send({"not": "a sequence"})          # ends the connection
            with pytest.raises(ring.ConnectionClosed):
                conn.recv()
            address = sock.getsockname()
        wait_disconnected(server, address)
    assert not [arg for level, arg in server.log.lines()
                if level == "critical" and not arg.startswith("Client")]


def test_client_that_resets_mid_request():
    with running_server() as server:
        sock = socket.create_connection(server.server_address, timeout=10)
        try:
            conn = ring.Connection(sock)
            conn.send((REQUEST, 1, "calc.add", (1, 2), {}))
            assert conn.recv() == (RESPONSE, 1, 3)
            address = sock.getsockname()
            sock.sendall(header(100) + b"\x80\x05partial")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
        finally:
            sock.close()                              # a reset, not a FIN
        wait_disconnected(server, address)
        assert server.statistics == {}
    critical = server.log.lines("critical")
    assert len(critical) == 2
    assert critical[0].startswith("ConnectionResetError ")
    assert critical[1] == disconnect_line(address)


def test_two_connections_share_client_and_statistics():
    with running_server() as server:
        with client_of(server) as one, client_of(server) as two:
            assert one.add(1) == 1
            assert two.add(2) == 2 and two.add(3) == 3
            first, second = local_address(one), local_address(two)
            assert first != second
            assert server.client == {"host": "127.0.0.1", "port": second[1]}
            stats = one.stats()
            assert stats == {first: {"calc.add": {"count": 1}, "calc.stats": {"count": 1}},
                             second: {"calc.add": {"count": 2}}}
            assert two.client() == {"host": "127.0.0.1", "port": second[1]}
            assert one.client() == {"host": "127.0.0.1", "port": first[1]}
            one.close()
            wait_disconnected(server, first)
            assert list(two.stats()) == [second]
        wait_disconnected(server, second)
        assert server.statistics == {}
        connects = server.log.lines("info")
    assert connects == [f"Client {first} connected", f"Client {second} connected"]


def test_concurrent_clients_are_served_on_their_own_threads():
    barrier = threading.Barrier(3, timeout=10)

    class Meeting(Calc):
        def meet(self):
            barrier.wait()                       # only if all three run at once
            return threading.current_thread().name

    with running_server(Meeting()) as server:
        clients = [client_of(server) for _ in range(3)]
        results = [None] * 3

        def call(i):
            results[i] = clients[i].meet()

        callers = [threading.Thread(target=call, args=(i,)) for i in range(3)]
        for t in callers:
            t.start()
        for t in callers:
            t.join(20)
        for c in clients:
            c.close()
    assert len(set(results)) == 3 and None not in results
