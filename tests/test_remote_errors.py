"""Remote errors keep their type: a call that fails in the server raises,
in the client, a RemoteError that names the remote exception's type, its
text and the call, and that is also an instance of the built-in exception
class it stands for."""

import builtins
import dataclasses
import fractions
import pathlib
import pickle

import pytest

from support import Calc, client_of, local_address, running_server
from velqo import ring
from velqo.protocol import RemoteError

pytestmark = pytest.mark.filterwarnings(
    "error::pytest.PytestUnhandledThreadExceptionWarning")


class Custom(ValueError):
    """A type of the server's own, derived from a built-in."""


class ZeroDivisionError(Exception):          # noqa: A001 - on purpose
    """Named like a built-in, but not one."""


def _unicode():
    b"\xff".decode("utf-8")


RAISERS = {
    "division": (lambda: 1 / 0),
    "key": (lambda: {}["k"]),
    "file": (lambda: open("/nonexistent/velqo-test")),
    "unicode": _unicode,
    "custom": (lambda: (_ for _ in ()).throw(Custom("mine"))),
    "shadow": (lambda: (_ for _ in ()).throw(ZeroDivisionError("shadow"))),
    "syntax": (lambda: compile("1 +", "<remote>", "eval")),
    "group": (lambda: (_ for _ in ()).throw(
        ExceptionGroup("two", [ValueError(1), KeyError(2)]))),
}


class Failing:
    def fail(self, how):
        RAISERS[how]()


# how -> (built-in class the error is an instance of, or None; type_name;
#         message)
CASES = {
    "division": (builtins.ZeroDivisionError, "ZeroDivisionError",
                 "division by zero"),
    "key": (KeyError, "KeyError", "'k'"),
    "file": (FileNotFoundError, "FileNotFoundError",
             "[Errno 2] No such file or directory: '/nonexistent/velqo-test'"),
    "unicode": (UnicodeDecodeError, "UnicodeDecodeError",
                "'utf-8' codec can't decode byte 0xff in position 0: invalid "
                "start byte"),
    "custom": (None, f"{__name__}.Custom", "mine"),
    "shadow": (None, f"{__name__}.ZeroDivisionError", "shadow"),
    "syntax": (None, "SyntaxError", None),
    "group": (None, "ExceptionGroup", "two (2 sub-exceptions)"),
}


@pytest.fixture(scope="module")
def served():
    with running_server(Failing(), alias="calc") as server:
        yield server


@pytest.fixture
def calc(served):
    with client_of(served) as client:
        yield client


@pytest.mark.parametrize("detailed", [True, False],
                         ids=["traceback", "no traceback"])
@pytest.mark.parametrize("how", CASES)
def test_remote_error_keeps_its_type(served, calc, how, detailed):
    builtin, type_name, message = CASES[how]
    served.log.calls.clear()
    with pytest.raises(RemoteError) as info:
        calc.fail(how, traceback=detailed)
    error = info.value
    assert error.type_name == type_name
    if message is not None:
        assert error.message == message
    assert error.call == f"calc.fail({how!r})"
    shown = f"{type_name}: {error.message}" if error.message else type_name
    assert str(error) == f"{shown} (calc.fail({how!r}))"
    if builtin is None:
        assert type(error) is RemoteError
    else:
        assert isinstance(error, builtin)
        assert type(error) is not builtin       # a RemoteError all the same
    # The text that the server logged is the error's own text, unchanged.
    [report] = [arg for level, arg, _ in served.log.calls if level == "error"]
    assert error.text == str(report)
    if detailed:
        # A group's traceback opens "  + Exception Group Traceback (...".
        first_line = error.remote_traceback.partition("\n")[0]
        assert "Traceback (most recent call last):" in first_line
        assert type_name.rpartition(".")[2] in error.remote_traceback
    else:
        assert error.remote_traceback is None
    assert calc.ping("on") == "on"          # the connection goes on


def test_except_clause_of_the_builtin_catches_it(calc):
    try:
        calc.fail("division")
    except builtins.ZeroDivisionError as e:
        caught = e
    assert caught.type_name == "ZeroDivisionError"
    with pytest.raises(LookupError):             # a base class works too
        calc.fail("key")
    with pytest.raises(OSError) as info:
        calc.fail("file")
    assert "No such file" in str(info.value)


@pytest.mark.parametrize("type_name, builtin", [
    ("ZeroDivisionError", ArithmeticError),
    ("OSError", OSError),
    ("MemoryError", MemoryError),
    ("Exception", None),                      # every RemoteError is one
    ("KeyboardInterrupt", None),              # not an Exception
    ("SystemExit", None),
    ("print", None),                          # a built-in, but no class
    ("__import__", None),
    ("os.system", None),
    (None, None),
    (42, None),
])
def test_decoded_error_gets_a_builtin_class_only_for_exceptions(
        type_name, builtin):
    sent = RemoteError("text", "tb", type_name, "msg", "f()")
    for back in (ring.loads(ring.dumps(sent)), pickle.loads(pickle.dumps(sent))):
        assert (back.text, back.remote_traceback, back.type_name,
                back.message, back.call) == ("text", "tb", type_name, "msg",
                                             "f()")
        if builtin is None:
            assert type(back) is RemoteError
        else:
            assert isinstance(back, builtin) and isinstance(back, RemoteError)
        assert repr(back) == f"RemoteError({str(back)!r})"


def test_error_of_an_older_peer_reads_as_its_text():
    # Two arguments, as a server without the type fields sends them.
    old = RemoteError("ZeroDivisionErrorf() division by zero", None)
    assert str(old) == "ZeroDivisionErrorf() division by zero"
    assert old.type_name is None and type(old) is RemoteError


@dataclasses.dataclass
class Pair:
    a: int
    b: int


@pytest.mark.parametrize("value", [
    fractions.Fraction(1, 3), pathlib.Path("/tmp/velqo"), Pair(1, 2),
    range(10),
], ids=["Fraction", "Path", "dataclass", "range"])
def test_request_with_a_refused_type_is_answered(value):
    name = f"{type(value).__module__}.{type(value).__qualname__}"
    with running_server(Calc(), alias="calc") as server, \
            client_of(server) as calc:
        assert calc.add(1) == 1
        address = local_address(calc)
        with pytest.raises(RemoteError) as info:
            calc.add(value, 1)
        error = info.value
        assert error.type_name == "velqo.ring.RefusedGlobal"
        assert f"refused global '{name}'" in error.message
        assert "velqo.ring.allow" in error.message
        assert str(error).endswith(f"(calc.add({value!r}, 1))")
        # The frame was read whole: the connection goes on.
        assert calc.add(2, 3) == 5
        assert local_address(calc) == address
        [line] = server.log.lines("warning")
        assert line.startswith(f"Client {address}: refused global '{name}'")
        assert not server.log.lines("error")
        assert not server.log.lines("critical")


class Refusing:
    def fraction(self):
        return fractions.Fraction(1, 3)

    def add(self, a, b):
        return a + b


def test_asyncio_client_keeps_its_connection_after_a_refused_reply():
    import asyncio
    from velqo.aio import AsyncClient

    async def main(port):
        async with AsyncClient("calc", port=port, timeout=10) as calc:
            results = await asyncio.gather(calc.add(1, 2), calc.fraction(),
                                           calc.add(3, 4),
                                           return_exceptions=True)
            still = calc.connected
            return results, still, await calc.add(5, 6)

    with running_server(Refusing(), alias="calc") as server:
        (first, refused, third), connected, after = asyncio.run(
            main(server.server_address[1]))
    assert (first, third, after) == (3, 7, 11)
    assert isinstance(refused, ring.RefusedGlobal)
    assert "refused global 'fractions.Fraction'" in str(refused)
    assert "calc.fraction" in str(refused)
    assert connected


def test_refused_global_of_a_huge_name_costs_a_bounded_text():
    import socket
    from support import frame
    from velqo.protocol import RESPONSE

    module = b"m" * 200_000
    # (REQUEST, 1, "calc.add", (<module>.X,), {}) in protocol 0
    pickled = (b"(I0\nI1\nVcalc.add\n(c" + module + b"\nX\nt(dt.")
    with running_server(Calc(), alias="calc") as server:
        with socket.create_connection(server.server_address,
                                      timeout=10) as sock:
            conn = ring.Connection(sock)
            sock.sendall(frame(pickled))
            kind, msgid, error = conn.recv()
            conn.send((0, 2, "calc.add", (1, 2), {}))
            assert conn.recv() == (RESPONSE, 2, 3)      # it goes on
        [line] = server.log.lines("warning")
    assert (kind, msgid) == (RESPONSE, 1)
    assert error.message.startswith("refused global 'mmmm")
    assert error.message.endswith("...") and len(error.message) <= 1024
    assert len(line) <= 1100
