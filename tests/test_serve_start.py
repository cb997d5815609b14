"""serve and start: the logger, the port, the announcement, thread mode
answering a real client, the bind error, the stop on Ctrl+C (in-process
with a fake server, and for real in subprocesses stopped with SIGINT), the
clean-up of child processes and the remote terminate."""

import signal
import socket
import threading

import pytest

import velqo.server as vs
from velqo.client import Client
from velqo.protocol import RemoteError

from support import (EXCLUDE, JOIN_SECONDS, MIDDLE_PROCESS, Calc, Child,
                     RecordingLogger, end_leftovers, free_port, process_ended,
                     wait_threads_gone)


class Spy:
    """Records what serve makes: loggers, get_port calls, servers."""

    def __init__(self, monkeypatch):
        self.logger_calls, self.loggers = [], []
        self.port_calls, self.port = [], 0
        self.server_calls, self.servers = [], []
        spy = self

        def make_logger(*args, **kwargs):
            spy.logger_calls.append((args, kwargs))
            spy.loggers.append(RecordingLogger())
            return spy.loggers[-1]

        def get_port(*args, **kwargs):
            spy.port_calls.append((args, kwargs))
            return spy.port

        class RecordingServer(vs.Server):
            def __init__(self, *args, **kwargs):
                spy.server_calls.append((args, kwargs))
                super().__init__(*args, **kwargs)
                spy.servers.append(self)

        monkeypatch.setattr(vs, "DravoPrint", make_logger)
        monkeypatch.setattr(vs, "get_port", get_port)
        monkeypatch.setattr(vs, "Server", RecordingServer)

    def close(self):
        for server in self.servers:
            server.server_close()


@pytest.fixture
def spy(monkeypatch):
    spy = Spy(monkeypatch)
    yield spy
    spy.close()


# --- serve and start in this process


def test_thread_mode_serves_a_real_client(spy):
    spy.port = free_port()
    calc = Calc()
    before = set(threading.enumerate())
    assert vs.serve(calc, "calc", thread=True) is None
    [loop] = set(threading.enumerate()) - before
    [server] = spy.servers
    try:
        assert loop.daemon
        assert spy.logger_calls == [(("calc",), {"exclude": EXCLUDE})]
        assert spy.port_calls == [(("calc",), {})]
        assert spy.server_calls == [((("127.0.0.1", spy.port), vs.RequestHandler),
                                     {"obj": calc, "alias": "calc"})]
        assert server.log is spy.loggers[0]
        with Client("calc", port=spy.port) as client:
            assert client.add(2, 3) == 5
    finally:
        server.shutdown()              # ends serve_forever normally
        loop.join(JOIN_SECONDS)
    assert not loop.is_alive()
    log = server.log.lines()
    assert log[0] == ("info", f"calc is serving at 127.0.0.1:{spy.port}")
    assert not server.log.lines("warning")
    assert server.socket.fileno() != -1       # start did not close it
    server.server_close()
    assert wait_threads_gone(before) == []


@pytest.mark.parametrize("thread", [False, True])
def test_serve_hands_server_and_clean_to_the_module_start(spy, monkeypatch, thread):
    calls, done = [], threading.Event()

    def start(*args, **kwargs):
        calls.append((args, kwargs, threading.current_thread()))
        done.set()

    monkeypatch.setattr(vs, "start", start)
    clean = object()
    assert vs.serve(Calc(), alias="x", port=free_port(), thread=thread, clean=clean) is None
    assert done.wait(JOIN_SECONDS)
    [server] = spy.servers
    [(args, kwargs, runner)] = calls
    assert args == (server, clean) and kwargs == {}
    assert server.log is spy.loggers[0]
    assert spy.port_calls == []                    # a port was given
    assert (runner is threading.current_thread()) == (not thread)
    if thread:
        runner.join(JOIN_SECONDS)


def test_bind_error_after_the_announcement(spy):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        calc = Calc()
        with pytest.raises(OSError):
            vs.serve(calc, "calc", port=port, thread=True)
    assert spy.loggers[0].lines() == [("info", f"calc is serving at 127.0.0.1:{port}")]
    assert spy.port_calls == [] and spy.servers == []
    assert not hasattr(calc, "ping")               # never registered


@pytest.mark.parametrize("port, type_name", [("5000", "str"), (True, "bool"), (5000.0, "float")])
def test_get_port_must_give_an_int(spy, port, type_name):
    spy.port = port
    with pytest.raises(TypeError, match=f"^Expected int, got {type_name}$"):
        vs.serve(Calc(), "calc", thread=True)
    assert len(spy.logger_calls) == 1 and spy.loggers[0].calls == []
    assert spy.server_calls == []


def test_get_port_may_give_none(spy):
    spy.port = None
    with pytest.raises(TypeError):                 # the bind refuses None
        vs.serve(Calc(), "", thread=True)
    assert spy.port_calls == [(("",), {})]
    assert spy.loggers[0].lines() == [("info", " is serving at 127.0.0.1:None")]
    assert spy.server_calls[0][0][0] == ("127.0.0.1", None)


class ServerStub:
    """What start needs of a server; records the calls in order."""

    def __init__(self, loop_error=KeyboardInterrupt, with_log=True):
        self.events = []
        self.loop_error = loop_error
        self._alias = "calc"
        self.server_address = ("127.0.0.1", 5000)
        if with_log:
            self.log = self
            self.warning = lambda text: self.events.append(("warning", text))

    def serve_forever(self):
        self.events.append("serve_forever")
        if self.loop_error is not None:
            raise self.loop_error

    def server_close(self):
        self.events.append("server_close")


@pytest.fixture
def terminate_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(vs, "terminate", lambda *a, **k: calls.append((a, k)))
    return calls


@pytest.mark.parametrize("clean", [True, False, "yes", 0])
def test_start_stops_on_ctrl_c(terminate_calls, clean):
    server = ServerStub()
    assert vs.start(server, clean) is None
    assert server.events == ["serve_forever", "server_close",
                             ("warning", "Stopping calc at ('127.0.0.1', 5000)!!!")]
    assert terminate_calls == ([((), {})] if clean else [])


def test_start_returns_quietly_when_the_loop_ends(terminate_calls):
    server = ServerStub(loop_error=None)
    assert vs.start(server, True) is None
    assert server.events == ["serve_forever"] and terminate_calls == []


def test_start_lets_other_loop_errors_through(terminate_calls):
    server = ServerStub(loop_error=OSError("select failed"))
    with pytest.raises(OSError, match="select failed"):
        vs.start(server, True)
    assert server.events == ["serve_forever"] and terminate_calls == []


def test_start_without_log_fails_after_closing(terminate_calls):
    server = ServerStub(with_log=False)
    with pytest.raises(AttributeError) as info:
        vs.start(server, True)
    assert isinstance(info.value.__context__, KeyboardInterrupt)
    assert server.events == ["serve_forever", "server_close"] and terminate_calls == []


# --- serve for real in a subprocess, stopped with SIGINT

SERVER_SCRIPT = f'''
import os, subprocess, sys
import velqo.server as vs

made = []
real_start = vs.start
def start(s, clean=False):
    made.append(s)
    print("READY", s.server_address[1], os.getpid(), flush=True)
    return real_start(s, clean)
vs.start = start
vs.get_port = lambda alias: 0          # an ephemeral port

if "tree" in sys.argv:
    middle = subprocess.Popen([sys.executable, "-c", {MIDDLE_PROCESS!r}],
                              stdout=subprocess.PIPE, text=True)
    print("TREE", middle.pid, middle.stdout.readline().strip(), flush=True)

class Calc:
    def add(self, a, b):
        return a + b

result = vs.serve(Calc(), alias="calc", clean="clean" in sys.argv)
print("RETURNED", repr(result), flush=True)
print("FILENO", made[0].socket.fileno(), flush=True)
'''


@pytest.fixture
def server_child(tmp_path):
    """start(*args) runs the server script in a subprocess; returns
    (child, port, pid, tree pids).  Every child is ended afterwards."""
    script = tmp_path / "server_child.py"
    script.write_text(SERVER_SCRIPT)
    children, trees = [], []

    def start(*args):
        child = Child(script, *args, cwd=tmp_path)
        children.append(child)
        tree = []
        if "tree" in args:
            tree = [int(pid) for pid in child.expect("TREE").split()[1:]]
            trees.extend(tree)
        _, port, pid = child.expect("READY").split()
        with Client("calc", port=int(port)) as client:
            assert client.add(1, 2) == 3           # serve_forever is running
        return child, int(port), int(pid), tree

    yield start
    for child in children:
        child.close()
    end_leftovers(trees)


def warnings_in(lines):
    return [line for line in lines if " WARNING " in line]


@pytest.mark.slow
def test_foreground_serve_stops_on_sigint(server_child):
    child, port, _, _ = server_child()
    child.proc.send_signal(signal.SIGINT)
    assert child.wait(timeout=30) == 0, child.err
    assert "RETURNED None" in child.out
    assert "FILENO -1" in child.out                # the listening socket is closed
    [warning] = warnings_in(child.err)
    assert warning.endswith(f"Stopping calc at ('127.0.0.1', {port})!!!")
    assert not [line for line in child.err if "Traceback" in line]


@pytest.mark.slow
def test_foreground_serve_with_clean_ends_the_process_tree(server_child):
    child, port, _, tree = server_child("clean", "tree")
    child.proc.send_signal(signal.SIGINT)
    assert child.wait(timeout=30) == -signal.SIGTERM, child.err
    assert "Wait for cleaning ..." in child.out
    assert "RETURNED None" not in child.out
    assert len(warnings_in(child.err)) == 1
    assert all(process_ended(pid) for pid in tree)


@pytest.mark.slow
def test_remote_terminate(server_child):
    child, port, pid, tree = server_child("tree")
    with Client("calc", port=port) as client:
        listing = client.terminate(0, False, False)
        assert all(f"pid={p}" in listing for p in tree)
        assert f"pid={pid}," not in listing            # itself false
        with pytest.raises(RemoteError, match="^TypeError"):
            client.terminate(wait=True)
        # the descendants end; the (gone, alive) result holds psutil
        # processes, which the reply cannot carry
        with pytest.raises(RemoteError):
            client.terminate(0, False)
        assert all(process_ended(p) for p in tree)
        assert client.ping("still here") == "still here"
        with pytest.raises(ConnectionError):
            client.terminate(0)                       # no reply comes
    assert child.wait(timeout=30) == -signal.SIGTERM
    assert "RETURNED None" not in child.out
