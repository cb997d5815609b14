"""velqo._wire on its own: it imports nothing of the package (what it needs
arrives through configure()), and it refuses a second interpreter, since
its state is the process's."""

import pickle
import subprocess
import sys
import textwrap
import types

import pytest

from velqo import _wire, protocol, ring

# Loads velqo._wire with the package's own body left out (an empty package
# of that name) and every other velqo module refused by a finder that notes
# each attempt.
ALONE = textwrap.dedent("""
    import importlib.util, pickle, sys, types

    location = importlib.util.find_spec("velqo").submodule_search_locations[0]
    package = types.ModuleType("velqo")
    package.__path__ = [location]
    sys.modules["velqo"] = package
    attempts = []

    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name.startswith("velqo.") and name != "velqo._wire":
                attempts.append(name)
                raise ImportError(f"blocked: {name}")
            return None

    sys.meta_path.insert(0, Refuse())
    import velqo._wire as wire

    def only_wire():
        assert attempts == [], attempts
        loaded = sorted(m for m in sys.modules if m.split(".")[0] == "velqo")
        assert loaded == ["velqo", "velqo._wire"], loaded

    class Settings:
        DECODE_FACTOR = None
        DECODE_LIMIT = 1 << 20

    class Failed(Exception):
        reduced = 0

        def __init__(self, text="", remote_traceback=None, type_name=None, message=None,
                     call=None):
            Exception.__init__(self, text)
            self.remote_traceback, self.type_name = remote_traceback, type_name
            self.message, self.call = message, call

        @property
        def text(self):
            return str(self.args[0]) if self.args else ""

        def __reduce__(self):
            Failed.reduced += 1
            return (Failed, (self.text, self.remote_traceback, self.type_name, self.message,
                             self.call))
""")

DECODING = ALONE + textwrap.dedent("""
    data = pickle.dumps([1, "two", (3.0, None), {"four": b"4"}], 5)
    assert wire.loads(data, trusted=True) == pickle.loads(data)
    try:
        wire.loads(data)
    except RuntimeError as e:
        assert "configure" in str(e), e
    else:
        raise AssertionError("decoded with no bounds configured")

    wire.configure(settings=Settings, remote_error=Failed, remote_errors={})
    wire.set_global_resolver(lambda module, name: {("__main__", "Failed"): Failed}[
        (module, name)])
    wire.set_argument_types({})
    assert wire.loads(data) == pickle.loads(data)
    error = wire.loads(pickle.dumps(Failed("boom", None, "ValueError", "bad", "f()"), 5))
    assert type(error) is Failed and (error.text, error.call) == ("boom", "f()")

    # The bounds are the settings object's, read at each call.
    big = pickle.dumps(list(range(10_000)), 5)
    assert wire.loads(big) == list(range(10_000))
    Settings.DECODE_LIMIT = 100_000
    try:
        wire.loads(big)
    except wire.ProtocolError as e:
        assert "DECODE_LIMIT" in str(e), e
    else:
        raise AssertionError("DECODE_LIMIT changed and was not read")
    del Settings.DECODE_FACTOR
    try:
        wire.loads(data)
    except AttributeError as e:
        assert "DECODE_FACTOR" in str(e), e
    else:
        raise AssertionError("decoded without DECODE_FACTOR")
    only_wire()
    print("ok")
""")

SENDING = ALONE + textwrap.dedent("""
    import socket, struct

    wire.configure(settings=Settings, remote_error=Failed, remote_errors={})
    a, b = socket.socketpair()
    b.settimeout(10)
    connection = wire.Connection(a)
    for message in [(1, 7, [1, "two", None]), (2, 8, Failed("boom", None, "E", "m", "f()"))]:
        expected = pickle.dumps(message, 5)
        Failed.reduced = 0
        connection.send(message)
        received = b""
        while len(received) < 8 + len(expected):
            received += b.recv(65536)
        assert received == struct.pack(">Q", len(expected)) + expected
        # the encoder asks an error for its arguments once, as pickle does
        assert Failed.reduced == isinstance(message[2], Failed), Failed.reduced
    only_wire()
    print("ok")
""")


def _run(script):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)


def test_decodes_with_the_package_blocked():
    proc = _run(DECODING)
    assert (proc.returncode, proc.stdout) == (0, "ok\n"), proc.stderr


def test_sends_with_the_package_blocked():
    proc = _run(SENDING)
    assert (proc.returncode, proc.stdout) == (0, "ok\n"), proc.stderr


def test_a_setting_taken_away_is_an_error(monkeypatch):
    data = pickle.dumps([1, 2], 5)
    monkeypatch.delattr(ring, "DECODE_LIMIT")
    with pytest.raises(AttributeError, match="^module 'velqo.ring' has no attribute "
                                             "'DECODE_LIMIT'$"):
        ring.loads(data)
    monkeypatch.undo()
    assert ring.loads(data) == [1, 2]


# Bounds that, were they taken, would let the check below through.
UNBOUNDED = types.SimpleNamespace(DECODE_FACTOR=None, DECODE_LIMIT=None)


@pytest.mark.parametrize("arguments, complaint", [
    ({"remote_error": protocol.RemoteError, "remote_errors": {}}, "'settings'"),
    ({"settings": UNBOUNDED, "remote_errors": {}}, "'remote_error'"),
    ({"settings": UNBOUNDED, "remote_error": protocol.RemoteError}, "'remote_errors'"),
    ({"settings": UNBOUNDED, "remote_error": "RemoteError", "remote_errors": {}}, "a class"),
    ({"settings": UNBOUNDED, "remote_error": protocol.RemoteError, "remote_errors": []},
     "a dict"),
    ((UNBOUNDED, protocol.RemoteError, {}), "positional"),
])
def test_a_refused_configure_keeps_the_settings(arguments, complaint, monkeypatch):
    with pytest.raises(TypeError, match=complaint):
        if isinstance(arguments, tuple):
            _wire.configure(*arguments)
        else:
            _wire.configure(**arguments)
    # Still velqo.ring's bounds, read at each call.
    monkeypatch.setattr(ring, "DECODE_LIMIT", 1000)
    with pytest.raises(ring.ProtocolError, match="DECODE_LIMIT"):
        ring.loads(pickle.dumps(list(range(1000)), 5))


SUBINTERPRETER = textwrap.dedent('''
    import _testcapi, pickle
    code = """if True:
        try:
            import velqo._wire
        except ImportError as e:
            print("sub refused:", e, flush=True)
        else:
            print("sub imported", flush=True)
    """
    def main():
        try:
            from velqo import ring
        except ImportError as e:
            print("main refused:", e, flush=True)
        else:
            print(ring.loads(pickle.dumps([1, "two"], 5)), flush=True)
''')
REFUSED = "velqo._wire: cannot be loaded into more than one interpreter per process"


# A legacy subinterpreter shares the main one's lock, so the module's slot
# lets it import: the module itself refuses whichever interpreter comes
# second, and the first goes on.
@pytest.mark.parametrize("steps, expected", [
    ("main(); assert _testcapi.run_in_subinterp(code) == 0; main()",
     f"[1, 'two']\nsub refused: {REFUSED}\n[1, 'two']\n"),
    ("assert _testcapi.run_in_subinterp(code) == 0; main()",
     f"sub imported\nmain refused: {REFUSED}\n"),
])
def test_a_second_interpreter_is_refused(steps, expected):
    pytest.importorskip("_testcapi")
    proc = _run(SUBINTERPRETER + steps)
    assert (proc.returncode, proc.stdout) == (0, expected), proc.stderr


# An isolated subinterpreter is refused by the slot itself, before the
# module runs: it claims nothing, and the main interpreter imports it after.
def test_an_isolated_subinterpreter_is_refused_by_the_slot():
    name = "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters"
    pytest.importorskip(name)
    create = ('create("isolated")' if sys.version_info >= (3, 13) else "create(isolated=True)")
    proc = _run(SUBINTERPRETER + textwrap.dedent(f"""
        import {name} as interpreters
        interp = interpreters.{create}
        assert interpreters.run_string(interp, code) is None
        interpreters.destroy(interp)
        main()
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("subinterpreters\n[1, 'two']\n"), proc.stdout
    assert proc.stdout.startswith("sub refused: "), proc.stdout
