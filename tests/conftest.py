"""The fixtures shared by the test modules (stand-ins and helpers are in
support.py).

The tests run against the installed package (run the venv's ``pytest``
script, not ``python -m pytest`` from the repository, which would put the
source tree, without the built extension, first on ``sys.path``).
"""

import gc
import inspect
import os
import socket
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import types

import pytest

import velqo.server as server
from velqo import ring

from support import open_fds


# --- a sanitized build

# make sanitize runs the suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, whose runtime is preloaded and with
# PYTHONMALLOC=malloc; it sets VELQO_SANITIZED.  A test that cannot work
# there says why with @pytest.mark.no_sanitizer("reason"): it is skipped
# with that reason.
SANITIZED = bool(os.environ.get("VELQO_SANITIZED"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer(reason): skipped under make sanitize, for that reason")
    config.addinivalue_line(
        "markers", "slow: takes a second or more (server processes, waits out "
        "time-outs, fuzzers, mypy); make test-quick leaves it out")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        mark = item.get_closest_marker("no_sanitizer")
        if mark is not None:
            item.add_marker(pytest.mark.skip(reason=f"under a sanitizer: {mark.args[0]}"))


class BodyReached(AssertionError):
    """A function body ran although the call should have failed on entry."""


def _refuse(*args, **kwargs):
    raise BodyReached(f"a body was reached with {args!r} {kwargs!r}")


@pytest.fixture
def body_guard(monkeypatch):
    """Make every body of serve, start, terminate and Server.__init__ stop at
    once, so that a call that wrongly passes its entry checks fails the test
    instead of binding a socket, serving, pausing or terminating processes.
    """
    for name in ("DravoPrint", "get_port", "iprint", "start"):
        monkeypatch.setattr(server, name, _refuse)
    # terminate imports psutil first: fail that import, then iprint refuses.
    monkeypatch.setitem(sys.modules, "psutil", None)
    # Server.__init__ reaches TCPServer.__init__ through super().
    import socketserver
    monkeypatch.setattr(socketserver.TCPServer, "__init__", _refuse)
    return BodyReached


@pytest.fixture
def fake_terminate(monkeypatch):
    """Replace the module-level terminate with a recorder; returns the list
    of (args, kwargs) of its calls.  Its result is the string "terminated".
    """
    calls = []

    def terminate(*args, **kwargs):
        calls.append((args, kwargs))
        return "terminated"

    monkeypatch.setattr(server, "terminate", terminate)
    return calls


@pytest.fixture
def run_python(tmp_path):
    """Run code in a fresh isolated interpreter (``-I``: no user site, no
    PYTHON* variables, no script directory on sys.path), with a cwd outside
    the repository; returns the completed process (text output).  With
    ``check`` (the default) a non-zero exit code fails the test.
    """

    def run(code, check=True):
        proc = subprocess.run(
            [sys.executable, "-I", "-c", textwrap.dedent(code)],
            cwd=tmp_path, capture_output=True, text=True, timeout=60,
        )
        if check:
            assert proc.returncode == 0, proc.stderr
        return proc

    return run


# --- leaks, sockets, memory

@pytest.fixture
def no_leaks():
    """Fail a test that leaves a thread running or a file descriptor open."""
    gc.collect()
    threads = set(threading.enumerate())
    fds = open_fds()
    yield
    gc.collect()
    left = [t for t in threading.enumerate() if t not in threads]
    assert not left, f"threads left running: {left}"
    assert open_fds() <= fds, "file descriptors left open"


@pytest.fixture
def pair():
    """Two velqo Connections on the ends of a socket pair."""
    a, b = socket.socketpair()
    with a, b:
        yield ring.Connection(a), ring.Connection(b)


@pytest.fixture
def tcp_pair():
    """The client and server sockets of one loopback TCP connection."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = socket.create_connection(listener.getsockname())
        server_side, _ = listener.accept()
    with client, server_side:
        yield client, server_side


@pytest.fixture
def peak_memory():
    """Call the fixture's result to get the peak of traced allocations."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    yield lambda: tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()


# --- argument errors compared with a Python function of the same signature

def python_twin(qualname, signature):
    """A Python function with the given signature text, e.g.
    "(self, obj: 'Any', alias: 'str' = '')", and qualified name."""
    namespace = {}
    exec(f"def twin{signature}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname
    twin.__name__ = qualname.rpartition(".")[2]
    return twin


def _near_miss(name):
    return name + name[-1]


def _fresh(name):
    """An equal str that is not the interned parameter name."""
    return "".join([name[:1], name[1:], ""])


def call_patterns(signature):
    """(args, kwargs) pairs that cannot bind to `signature`: missing,
    surplus, unknown, misspelt and duplicated arguments, and mixtures."""
    params = list(signature.parameters.values())
    names = [p.name for p in params]
    required = sum(p.default is p.empty for p in params)
    n = len(params)
    patterns = [
        ((), {}),
        ((0,) * (n + 1), {}),
        ((0,) * (n + 2), {}),
        ((0,) * (n + 1), {"nosuch": 0}),
        ((0,) * required, {"nosuch": 0}),
        ((0,) * required, {"nosuch": 0, "other": 0}),
        ((0,), {"self": 0}),
    ]
    if required:
        patterns.append(((0,) * (required - 1), {}))
    if required >= 2:
        patterns.append(((), {names[required - 1]: 0}))
    for index, name in enumerate(names):
        patterns.append(((0,) * required, {_near_miss(name): 0}))
        patterns.append(((0,) * (index + 1), {name: 0}))
        patterns.append(((0,) * (n + 1), {name: 0}))
        patterns.append(((0,) * (index + 1), {_fresh(name): 0}))
    return patterns


def _type_error(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return None


@pytest.fixture
def assert_call_errors_like_python(body_guard):
    """assert_call_errors_like_python(function, qualname, signature,
    bound_to=None): every call pattern that a Python function with that
    qualified name and signature text (bound to `bound_to` when given)
    refuses gives the same TypeError text with `function`.  Patterns that
    would bind are never tried on `function`."""

    def check(function, qualname, signature, bound_to=None):
        twin = python_twin(qualname, signature)
        if bound_to is not None:
            twin = types.MethodType(twin, bound_to)
        signature = inspect.signature(twin)
        mismatches = []
        tried = 0
        for args, kwargs in call_patterns(signature):
            try:
                signature.bind(*args, **kwargs)
            except TypeError:
                pass
            else:
                continue
            expected = _type_error(twin, args, kwargs)
            assert expected is not None
            got = _type_error(function, args, kwargs)
            tried += 1
            if got != expected:
                mismatches.append((args, kwargs, expected, got))
        assert tried
        assert mismatches == []

    return check

