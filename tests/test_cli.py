"""The command line, python -m velqo."""

import importlib
import json
import socket
import sys
import threading
import types

import pytest

import velqo
from support import FakeServer, answer, free_port, velqo_cli
from velqo.cli import main, parse_arguments

pytestmark = pytest.mark.usefixtures("no_leaks")


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("tokens, args, kwds", [
    (["1", "2.5", "-3"], (1, 2.5, -3), {}),
    (["'x'", "bob", "two words"], ("x", "bob", "two words"), {}),
    (["[1, 2]", "{'a': (1, None)}", "True"], ([1, 2], {"a": (1, None)}, True), {}),
    (["k=3", "name=bob", "flag=False"], (), {"k": 3, "name": "bob", "flag": False}),
    (["'a=b'", "x", "y=[1]"], ("a=b", "x"), {"y": [1]}),
    (["=1", "1x=2", "a-b=3"], ("=1", "1x=2", "a-b=3"), {}),
    (["print('hi')", "__import__('os')"], ("print('hi')", "__import__('os')"), {}),
])
def test_arguments_read_as_literals(tokens, args, kwds):
    assert parse_arguments(tokens) == (args, kwds)


@pytest.mark.parametrize("argv", [
    [], ["bogus"], ["call"], ["call", "--port", "abc", "f"],
    ["call", "--port", "70000", "f"], ["call", "--timeout", "0", "f"],
    ["terminate", "--wait", "1.5"], ["serve"],
    ["serve", "math", "--log-level", "LOUD"],
    ["serve", "math", "--metrics-port", "-1"],
])
def test_usage_errors_exit_2(capsys, argv):
    code, out, err = run(capsys, *argv)
    assert code == 2
    assert "usage:" in err


@pytest.mark.parametrize("argv", [
    ["call", "add", "1"], ["ping"], ["stats"], ["client"], ["pid"],
    ["terminate"],
])
def test_unreachable_server_exits_2_naming_the_address(capsys, argv):
    port = free_port()
    code, out, err = run(capsys, argv[0], "--port", port, *argv[1:])
    assert code == 2
    assert f"127.0.0.1:{port}" in err
    assert out == ""


# --------------------------------------------------------------------------
# Against a fake server

TABLE = {"add": lambda a, b: a + b, "div": lambda a, b: a / b,
         "greet": lambda name, loud=False: (name.upper() if loud else name),
         "": lambda *a: ("self", a), "ping": lambda msg: msg,
         "stats": lambda: {("127.0.0.1", 1): {"calc.add": {"count": 2}}},
         "client": lambda: {"host": "127.0.0.1", "port": 1},
         "getpid": lambda: (4242, 1), "terminate": lambda **k: k}


@pytest.fixture
def calc():
    with FakeServer(answer(TABLE, alias="calc")) as server:
        yield server


@pytest.mark.parametrize("argv, out", [
    (["call", "add", "1", "2"], "3\n"),
    (["call", "greet", "bob", "loud=True"], "BOB\n"),
    (["call", "greet", "'bob'"], "bob\n"),
    (["call", "", "5"], "('self', (5,))\n"),
    (["ping"], "pong\n"),
    (["ping", "[1, 2]"], "[1, 2]\n"),
    (["stats"], "{('127.0.0.1', 1): {'calc.add': {'count': 2}}}\n"),
    (["client"], "{'host': '127.0.0.1', 'port': 1}\n"),
    (["pid"], "4242 1\n"),
])
def test_commands_print_results(capsys, calc, argv, out):
    code, got, err = run(capsys, argv[0], "--alias", "calc",
                         "--port", calc.port, *argv[1:])
    assert (code, got, err) == (0, out, "")


def test_remote_failure_exits_1(capsys, calc):
    code, out, err = run(capsys, "call", "--alias", "calc", "--port",
                         calc.port, "div", "1", "0")
    assert code == 1
    assert out == ""
    assert err.endswith("error: ZeroDivisionError: division by zero "
                        "(calc.div(1, 0))\n")
    assert "Traceback (most recent call last)" in err


def test_no_traceback_flag_asks_for_the_short_report(capsys, calc):
    code, out, err = run(capsys, "call", "--alias", "calc", "--port",
                         calc.port, "--no-traceback", "div", "1", "0")
    assert (code, err) == (
        1, "error: ZeroDivisionError: division by zero (calc.div(1, 0))\n")


@pytest.mark.parametrize("options, kwds", [
    (["--list"], {"kill": False}),
    (["--keep-self", "--wait", "0"], {"wait": 0, "itself": False}),
    (["--list", "--keep-self", "--wait", "2"],
     {"wait": 2, "itself": False, "kill": False}),
])
def test_terminate_options_reach_the_server(capsys, calc, options, kwds):
    code, out, err = run(capsys, "terminate", "--alias", "calc", "--port",
                         calc.port, *options)
    assert code == 0
    assert calc.received[0][2:] == ("calc.terminate", (), kwds)


def test_terminate_counts_the_server_hanging_up_as_done(capsys):
    with FakeServer(lambda conn, msg: False) as server:
        code, out, err = run(capsys, "terminate", "--port", server.port,
                             "--wait", "0")
    assert code == 0
    assert f"127.0.0.1:{server.port}" in out


# --------------------------------------------------------------------------
# serve

@pytest.fixture
def fake_server_module(monkeypatch):
    """serve's wiring: what it builds the server handle with, and whether
    it cleans up; the handle's thread has ended at once, and each handle
    must be stopped with the grace period."""
    serving = importlib.import_module("velqo.serving")
    calls = []
    stops = []

    class FakeServing:
        def __init__(self, obj, **kw):
            calls.append((obj, {**kw, "clean": False}))
            self._thread = threading.Thread(target=lambda: None)
            self._thread.start()

        def stop(self, grace):
            stops.append(grace)

    def terminate():
        obj, kw = calls[-1]
        calls[-1] = (obj, {**kw, "clean": True})

    module = types.ModuleType("velqo.server")
    module.terminate = terminate
    monkeypatch.setitem(sys.modules, "velqo.server", module)
    monkeypatch.delattr(velqo, "server", raising=False)
    monkeypatch.setattr(serving, "Serving", FakeServing)
    yield calls
    assert stops == [serving.GRACE] * len(calls)


@pytest.fixture
def target_module(tmp_path, monkeypatch):
    (tmp_path / "velqo_target.py").write_text(
        "class Calc:\n    class Inner:\n        pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "velqo_target"
    sys.modules.pop("velqo_target", None)


NO_SECURITY = {"authkey": None, "ssl_context": None}


@pytest.mark.parametrize("options, expected", [
    (["--host", "::1", "--port", "5000"],
     {"host": "::1", "port": 5000, "unix": None}),
    (["--unix", "/run/x.sock"],
     {"host": "127.0.0.1", "port": 0, "unix": "/run/x.sock"}),
], ids=["IPv6 host and port", "Unix socket"])
def test_serve_passes_the_target_and_options(capsys, fake_server_module,
                                             target_module, options,
                                             expected):
    code, out, err = run(capsys, "serve", f"{target_module}:Calc.Inner",
                         "--alias", "x", *options, "--clean")
    assert code == 0
    (obj, kw), = fake_server_module
    assert obj is sys.modules[target_module].Calc.Inner
    assert kw == {"alias": "x", **expected, **NO_SECURITY, "clean": True}


def test_serve_passes_the_metrics_options(capsys, fake_server_module,
                                          target_module):
    assert run(capsys, "serve", target_module, "--metrics-port", "9100",
               "--metrics-host", "0.0.0.0")[0] == 0
    (obj, kw), = fake_server_module
    assert (kw["metrics_port"], kw["metrics_host"]) == (9100, "0.0.0.0")


def test_serve_defaults(capsys, fake_server_module, target_module):
    assert run(capsys, "serve", target_module)[0] == 0
    (obj, kw), = fake_server_module
    assert obj is sys.modules[target_module]
    assert kw == {"alias": "", "host": "127.0.0.1", "port": 0, "unix": None,
                  **NO_SECURITY, "clean": False}


@pytest.mark.parametrize("argv", [
    ["serve", "velqo_target", "--unix", "x.sock", "--port", "5000"],
    ["call", "--unix", "x.sock", "--port", "5000", "add", "1", "2"],
])
def test_unix_socket_and_port_exclude_each_other(capsys, fake_server_module,
                                                 target_module, argv):
    code, out, err = run(capsys, *argv)
    assert code == 2
    assert "--unix and --port exclude each other" in err
    assert fake_server_module == []


# Without a colon the whole target names a module, never an attribute.
@pytest.mark.parametrize("target", ["velqo_no_such_module", ":Calc",
                                    "velqo_target:Nope", "velqo_target.Calc"])
def test_serve_bad_target_exits_2(capsys, fake_server_module, target_module,
                                  target):
    code, out, err = run(capsys, "serve", target)
    assert code == 2
    assert target in err
    assert fake_server_module == []


def test_serve_without_the_server_module_exits_2(capsys, monkeypatch,
                                                 target_module):
    monkeypatch.setitem(sys.modules, "velqo.server", None)
    monkeypatch.delattr(velqo, "server", raising=False)
    code, out, err = run(capsys, "serve", target_module)
    assert code == 2
    assert "velqo.server" in err


# --------------------------------------------------------------------------
# As a program

def test_python_m_velqo(tmp_path):
    help = velqo_cli("--help", cwd=tmp_path)
    assert help.returncode == 0
    for command in ("serve", "call", "ping", "stats", "client", "pid",
                    "terminate"):
        assert f"python -m velqo {command} " in help.stdout
    refused = velqo_cli("ping", "--port", free_port(), cwd=tmp_path)
    assert refused.returncode == 2
    assert "127.0.0.1:" in refused.stderr


# --------------------------------------------------------------------------
# Against a real server

class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b


@pytest.fixture
def real_calc():
    with velqo.serving(Calc(), alias="calc", port=None) as handle:
        yield handle


@pytest.mark.parametrize("argv, code, failure", [
    (["call", "div", "1", "0"], 1,
     {"type": "ZeroDivisionError", "message": "division by zero",
      "call": "calc.div(1, 0)", "traceback": True}),
    (["call", "--no-traceback", "div", "1", "b=0"], 1,
     {"type": "ZeroDivisionError", "message": "division by zero",
      "call": "calc.div(1, b=0)", "traceback": None}),
    (["call", "nosuch", "x"], 1,
     {"type": "AttributeError", "message": '"calc" has no attribute "nosuch"',
      "call": "calc.nosuch('x')", "traceback": True}),
])
def test_json_failure_is_an_object_on_stdout(capsys, real_calc, argv, code,
                                             failure):
    got, out, err = run(capsys, argv[0], "--json", "--alias", "calc",
                        "--port", real_calc.port, *argv[1:])
    assert (got, err) == (code, "")
    shown = json.loads(out)
    if failure["traceback"]:                         # the server's own
        assert shown["traceback"].endswith(
            f"{failure['type']}: {failure['message']}")
        failure = {**failure, "traceback": shown["traceback"]}
    assert shown == failure


@pytest.mark.parametrize("argv, call", [
    (["call", "add", "1", "2"], "calc.add(1, 2)"),
    (["stats"], "calc.stats()"),
])
def test_json_unreachable_server_is_an_object_on_stdout(capsys, argv, call):
    port = free_port()
    code, out, err = run(capsys, argv[0], "--json", "--alias", "calc",
                         "--port", port, *argv[1:])
    assert (code, err) == (2, "")
    shown = json.loads(out)
    assert shown["type"] == "ConnectionRefusedError"
    assert f"127.0.0.1:{port}" in shown["message"]
    assert (shown["call"], shown["traceback"]) == (call, None)


@pytest.fixture
def taken_port():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


def test_serve_on_a_port_in_use_names_it_and_what_to_do(
        capsys, target_module, taken_port, monkeypatch):
    code, out, err = run(capsys, "serve", target_module, "--port", taken_port)
    assert code == 2
    assert f"127.0.0.1:{taken_port}: the address is already in use" in err
    assert "choose another port (--port)" in err
    from velqo import ring
    monkeypatch.setattr(ring, "get_port", lambda alias: taken_port)
    code, out, err = run(capsys, "serve", target_module, "--alias", "calc")
    assert code == 2
    assert f"127.0.0.1:{taken_port}: the address is already in use" in err
    assert f"another --alias: {taken_port} is the port of the alias 'calc'" in err


def test_serve_on_a_metrics_port_in_use_names_it(capsys, target_module,
                                                 taken_port):
    port = free_port()
    code, out, err = run(capsys, "serve", target_module, "--port", port,
                         "--metrics-port", taken_port)
    assert code == 2
    assert f"127.0.0.1:{taken_port}: the address is already in use" in err
    assert "--metrics-port 0 takes a free one" in err
    with pytest.raises(ConnectionRefusedError):      # the server is closed
        socket.create_connection(("127.0.0.1", port), timeout=2).close()


def test_serve_with_a_log_file_that_cannot_be_opened(capsys, tmp_path,
                                                     target_module):
    path = tmp_path / "no such directory" / "velqo.log"
    code, out, err = run(capsys, "serve", target_module, "--log-file", path)
    assert code == 2
    assert f"cannot open the log file {path}" in err
