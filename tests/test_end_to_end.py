"""The whole package end to end over loopback: a real server, the real
client, and the command line as a program.

Arguments of every shape and value type, failures with and without the
traceback, results the server cannot send and results the client refuses,
nesting at the limit in both directions, each kind of exposed object under
the empty alias, the port of an alias, and the exit codes of
``python -m velqo``."""

import os
import re
import socket
import types
import uuid

import pytest

from support import (VALUES, Calc, Child, Point, client_of, free_port,
                     local_address, nested, running_server, velqo_cli)
from velqo import ring
from velqo.client import Client
from velqo.protocol import RemoteError

pytestmark = pytest.mark.filterwarnings(
    "error::pytest.PytestUnhandledThreadExceptionWarning")

class Unlisted(Exception):
    """An exception type that only the server knows."""


class BadText(Exception):
    def __str__(self):
        raise RuntimeError("no text for you")


def _raise_chained():
    try:
        {}["key"]
    except KeyError as e:
        raise ValueError("wrapped") from e


def _raise_during_handling():
    try:
        1 / 0
    except ZeroDivisionError:
        raise LookupError("while handling")


def _raise_text():
    raise RuntimeError("café ☕\nsecond line")


def _raise_unlisted():
    raise Unlisted


def _raise_bad_text():
    raise BadText("hidden")


RAISERS = {f.__name__: f for f in (
    _raise_chained, _raise_during_handling, _raise_text, _raise_unlisted,
    _raise_bad_text)}

RESULTS = {
    "function": lambda: (lambda: 0),
    "generator": lambda: (x for x in ()),
    "instance of a local class": lambda: type("Local", (), {})(),
    "point": lambda: Point(1, 2),
}


class Service(Calc):
    """The object served in these tests."""

    def echo(self, /, *args, **kwds):
        return args, kwds

    def __call__(self, /, *args, **kwds):
        return "itself", args, kwds

    def fail(self, how):
        RAISERS[how]()

    def result(self, name):
        return RESULTS[name]()

    def depth(self, value):
        n = 0
        while isinstance(value, list) and value:
            value, n = value[0], n + 1
        return n + isinstance(value, list)

    def nest(self, n):
        return nested(n)

    def blob(self, size):
        return b"x" * size


@pytest.fixture
def served():
    with running_server(Service(), alias="calc") as server:
        yield server


@pytest.fixture
def calc(served):
    with client_of(served) as client:
        yield client


# --------------------------------------------------------------------------
# Arguments

SHAPES = {
    "nothing": ((), {}),
    "positional": ((1, "two", None), {}),
    "keywords": ((), {"a": 1, "b": [2]}),
    "both, nested": ((1, [2, (3, {4})]), {"k": {"m": {"n": (5,)}}}),
    "many": (tuple(range(300)), {f"k{i}": i for i in range(300)}),
    "every value type": (tuple(VALUES), {"last": VALUES[-1]}),
    "keywords named like the client's": (
        (), {"fname": 1, "self": 2, "alias": 3, "timeout": 4, "call": 5}),
    "keywords that are not identifiers": ((), {"a-b": 1, "": 2, "é": 3}),
    "a big bytes value": ((b"\x00" * (5 * 2**20),), {}),
}


def types_of(value):
    """The types inside ``value``, so that 1, 1.0 and True differ."""
    if isinstance(value, (tuple, list)):
        return [type(value), *map(types_of, value)]
    if isinstance(value, dict):
        return [dict, *[(types_of(k), types_of(v)) for k, v in value.items()]]
    return type(value)


@pytest.mark.parametrize("args, kwds", SHAPES.values(), ids=SHAPES.keys())
def test_arguments_arrive_as_sent(calc, args, kwds):
    result = calc.echo(*args, **kwds)
    assert result == (args, kwds)
    assert types_of(result) == types_of((args, kwds))
    assert calc(*args, **kwds) == ("itself", args, kwds)


def test_traceback_keyword_is_not_passed_on(calc):
    assert calc.echo(1, traceback=False) == ((1,), {})
    assert calc.echo(1, traceback=True, t=2) == ((1,), {"t": 2})


def test_nesting_limit_in_both_directions(served, calc):
    # In (REQUEST, id, fname, args, kwds) an argument sits two levels down;
    # in (RESPONSE, id, result) the result sits one level down.
    deepest_argument = ring.MAX_DEPTH - 2
    deepest_result = ring.MAX_DEPTH - 1
    assert calc.depth(nested(deepest_argument)) == deepest_argument
    assert len(calc.nest(deepest_result)) == 1
    with pytest.raises(ConnectionError):
        calc.depth(nested(deepest_argument + 1))   # the server hangs up
    assert served.log.wait_for(lambda log: any(
        "nests deeper than" in line for line in log.lines("critical")))
    with pytest.raises(ring.ProtocolError, match="nests deeper than"):
        calc.nest(deepest_result + 1)         # the client refuses the reply
    assert not calc.connected
    assert calc.add(1, 2) == 3                # a new connection


# --------------------------------------------------------------------------
# Failures

# name: (function, arguments, the error's text with the traceback, without
# it, fragments of the remote traceback)
FAILURES = {
    "chained": ("fail", ("_raise_chained",),
                "ValueError in calc.fail('_raise_chained'): wrapped", "wrapped",
                ["KeyError: 'key'", "direct cause", "in _raise_chained"]),
    "during handling": ("fail", ("_raise_during_handling",),
                        "LookupError in calc.fail('_raise_during_handling'): "
                        "while handling", "while handling",
                        ["ZeroDivisionError", "During handling"]),
    "non-ASCII, two lines": ("fail", ("_raise_text",),
                             "RuntimeError in calc.fail('_raise_text'): café ☕\n"
                             "second line", "café ☕\nsecond line",
                             ["in _raise_text"]),
    "a type the client does not know, no text": (
        "fail", ("_raise_unlisted",), "Unlisted in calc.fail('_raise_unlisted'): ",
        "", ["in _raise_unlisted"]),
    "arguments that do not bind": (
        "add", (), "TypeError in calc.add(): Calc.add() missing 1 required "
        "positional argument: 'a'",
        "Calc.add() missing 1 required positional argument: 'a'", []),
    "no such function": ("nosuch", (1,),
                         'AttributeError in calc.nosuch(1): "calc" has no '
                         'attribute "nosuch"',
                         '"calc" has no attribute "nosuch"', []),
}


@pytest.mark.parametrize("detailed", [True, False], ids=["traceback",
                                                         "no traceback"])
@pytest.mark.parametrize("fname, args, long_text, text, fragments",
                         FAILURES.values(), ids=FAILURES.keys())
def test_failure_reaches_the_client(served, calc, detailed, fname, args,
                                    long_text, text, fragments):
    assert calc.ping(0) == 0
    address = local_address(calc)
    with pytest.raises(RemoteError) as info:
        calc.call(fname, *args, traceback=detailed)
    error = info.value
    tb = error.remote_traceback
    if detailed:
        assert error.text == long_text
        for fragment in fragments:
            assert fragment in tb
        if fname == "fail":
            assert tb.startswith("Traceback (most recent call last):")
            assert "in fail" in tb
        assert error.__notes__ == [
            f"Remote traceback ({calc.address}):\n{tb}"]
    else:
        assert (error.text, tb) == (text, None)
        assert not hasattr(error, "__notes__")
    [report] = served.log.lines("error")
    assert str(report) == error.text
    assert calc.ping(1) == 1
    assert local_address(calc) == address       # the same connection
    assert calc.stats()[address][f"calc.{fname}"] == {"count": 0}


@pytest.mark.parametrize("detailed", [True, False], ids=["traceback",
                                                         "no traceback"])
def test_failure_whose_text_cannot_be_made_is_still_answered(served, calc,
                                                             detailed):
    # The server must answer even when str() of the exception raises: the
    # text stands in for it.
    assert calc.add(0) == 0
    address = local_address(calc)
    with pytest.raises(RemoteError) as info:
        calc.fail("_raise_bad_text", traceback=detailed)
    assert "<exception str() failed>" in str(info.value)
    if detailed:
        assert info.value.text.startswith("BadText")
    assert served.log.lines("error")
    assert calc.add(2, 3) == 5
    assert local_address(calc) == address


# --------------------------------------------------------------------------
# Results

@pytest.mark.parametrize("name, type_name", [
    ("function", "function"),
    ("generator", "generator"),
    ("instance of a local class", f"{__name__}.Local"),
])
def test_unencodable_result_is_a_remote_error(calc, name, type_name):
    assert calc.add(0) == 0
    address = local_address(calc)
    with pytest.raises(RemoteError, match=(
            f"^cannot encode result of type {re.escape(type_name)}: ")) as info:
        calc.result(name)
    assert info.value.remote_traceback is None
    assert calc.add(2, 3) == 5
    assert local_address(calc) == address


def test_frame_limit_in_both_directions(monkeypatch, calc):
    limit = 2**20
    monkeypatch.setattr(ring, "MAX_FRAME", limit)  # before both connect
    assert len(calc.blob(limit // 2)) == limit // 2
    address = local_address(calc)
    with pytest.raises(RemoteError, match=(
            r"^cannot send result of type bytes: \d+ bytes exceeds "
            f"the limit of {limit} bytes$")):
        calc.blob(limit)
    with pytest.raises(ValueError, match=f"exceeds the limit of {limit} "):
        calc.echo(b"x" * limit)                 # refused before sending
    assert calc.add(2, 3) == 5
    assert local_address(calc) == address


def test_result_the_client_refuses_keeps_the_connection(served, calc):
    assert calc.add(0) == 0
    address = local_address(calc)
    with pytest.raises(ring.RefusedGlobal,
                       match="refused global 'support.Point'"):
        calc.result("point")
    assert calc.add(2, 3) == 5            # the reply was read whole
    assert local_address(calc) == address
    with client_of(served, trusted=True) as trusting:
        assert trusting.result("point") == Point(1, 2)
    assert not served.log.lines("error")


# --------------------------------------------------------------------------
# What can be exposed, under the empty alias

def _function():
    def triple(x):
        return 3 * x
    return triple


def _class():
    class Exposed:
        @staticmethod
        def twice(x):
            return 2 * x
    return Exposed


def _module():
    module = types.ModuleType("velqo_e2e_exposed")
    module.add = lambda a, b: a + b
    return module


EXPOSED = {
    "function": (_function, "", (2,), 6),
    "class": (_class, "twice", (2,), 4),
    "module": (_module, "add", (2, 3), 5),
    "instance": (Service, "add", (2, 3), 5),
}


@pytest.mark.parametrize("make, fname, args, result", EXPOSED.values(),
                         ids=EXPOSED.keys())
def test_exposed_object_and_builtins_under_the_empty_alias(make, fname, args,
                                                           result):
    with running_server(make(), alias="") as server, \
            client_of(server, alias="") as client:
        assert client.call(fname, *args) == result
        assert client.ping(("x", [1])) == ("x", [1])
        assert client.getpid() == (os.getpid(), os.getppid())
        host, port = local_address(client)
        assert client.client() == {"host": host, "port": port}
        called = fname and f".{fname}"
        assert client.stats() == {(host, port): {
            called: {"count": 1}, ".ping": {"count": 1},
            ".getpid": {"count": 1}, ".client": {"count": 1},
            ".stats": {"count": 1}}}


# --------------------------------------------------------------------------
# The port of an alias, and the command line as a program

ALIAS_SERVER = """
import sys, threading
import velqo.server

class Calc:
    def add(self, a, b):
        return a + b

velqo.server.serve(Calc(), alias=sys.argv[1], thread=True)
print("READY", flush=True)
threading.Event().wait(120)
"""


def free_alias():
    """A new alias whose port nothing listens on now; skips if none is
    found in a few tries."""
    for _ in range(3):
        alias = f"e2e-{uuid.uuid4().hex[:12]}"
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", ring.get_port(alias)))
            except OSError:
                continue
        return alias
    pytest.skip("the ports of three random aliases are all taken")


def test_port_of_the_alias(tmp_path):
    alias = free_alias()
    port = ring.get_port(alias)
    script = tmp_path / "alias_server.py"
    script.write_text(ALIAS_SERVER)
    child = Child(script, alias, cwd=tmp_path)
    try:
        child.expect("READY")
        with Client(alias, timeout=10) as client:
            assert client.port == port
            assert client.add(2, 3) == 5
            assert client.getpid() == (child.proc.pid, os.getpid())
        ping = velqo_cli("ping", "--alias", alias, cwd=tmp_path)
        assert (ping.returncode, ping.stdout) == (0, "pong\n"), ping.stderr
    finally:
        child.close()
    assert any(line.endswith(f"INFO velqo.{alias}: {alias} is serving at "
                             f"127.0.0.1:{port}") for line in child.err), \
        child.err


E = re.escape
# name: (argv after the address options, exit code, stdout and stderr as
# regular expressions matched in full)
CLI = {
    "call": (["call", "add", "1", "2"], 0, E("3\n"), ""),
    "call with literals and a keyword": (
        ["call", "add", "[1]", "b=[2]"], 0, E("[1, 2]\n"), ""),
    "call the object itself": (
        ["call", "", "5", "k=x"], 0, E("('itself', (5,), {'k': 'x'})\n"), ""),
    "ping": (["ping", "hello"], 0, E("hello\n"), ""),
    "stats": (["stats"], 0,
              r"\{\('127\.0\.0\.1', \d+\): \{'calc\.stats': \{'count': 1\}\}\}\n",
              ""),
    "pid": (["pid"], 0, E(f"{os.getpid()} {os.getppid()}\n"), ""),
    "remote failure": (
        ["call", "div", "1", "0"], 1, "",
        r"Traceback \(most recent call last\):\n.*, in div\n.*"
        r"\nZeroDivisionError: division by zero\n"
        + E("error: ZeroDivisionError: division by zero (calc.div(1, 0))\n")),
    "remote failure, short report": (
        ["call", "--no-traceback", "div", "1", "0"], 1, "",
        E("error: ZeroDivisionError: division by zero (calc.div(1, 0))\n")),
    "no such function": (
        ["call", "nosuch"], 1, "",
        ".*" + E('error: AttributeError: "calc" has no attribute "nosuch" '
                 '(calc.nosuch())\n')),
    "unencodable result": (
        ["call", "result", "function"], 1, "",
        E("error: cannot encode result of type function: ") + ".*"),
    "result the client refuses": (
        ["call", "result", "point"], 2, "",
        r"velqo: bad reply from 127\.0\.0\.1:\d+ to calc\.result: "
        + E("refused global 'support.Point'") + ".*"),
}


@pytest.mark.parametrize("argv, code, out, err", CLI.values(), ids=CLI.keys())
def test_command_line_against_a_server(served, tmp_path, argv, code, out,
                                       err):
    command, *rest = argv
    done = velqo_cli(command, "--alias", "calc",
                     "--port", served.server_address[1], *rest, cwd=tmp_path)
    assert done.returncode == code, done.stderr
    assert re.fullmatch(out, done.stdout), done.stdout
    assert re.fullmatch(err, done.stderr, re.S), done.stderr


@pytest.mark.parametrize("argv", [
    ["call"], ["call", "--port", "x", "add"], ["nosuch"],
])
def test_command_line_usage_error_exits_2(tmp_path, argv):
    done = velqo_cli(*argv, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert "usage: python -m velqo" in done.stderr


def test_command_line_refused_connection_exits_2(tmp_path):
    port = free_port()
    done = velqo_cli("call", "--port", port, "add", "1", "2", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert re.fullmatch(f"velqo: .*cannot connect to 127\\.0\\.0\\.1:{port}\n",
                        done.stderr), done.stderr
