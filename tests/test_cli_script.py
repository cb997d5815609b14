"""The velqo console script: --version, --json output, serving an instance."""

import datetime
import decimal
import json
import math
import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import velqo
from support import JOIN_SECONDS, FakeServer, answer, free_port
from velqo.cli import main, to_json

SCRIPT = os.path.join(os.path.dirname(sys.executable), "velqo")


@pytest.mark.parametrize("command", [[SCRIPT], [sys.executable, "-m", "velqo"]],
                         ids=["console script", "python -m velqo"])
def test_version_and_usage_of_both_commands(tmp_path, command):
    version = subprocess.run([*command, "--version"], capture_output=True,
                             text=True, cwd=tmp_path, timeout=60)
    assert (version.returncode, version.stdout) == (
        0, f"velqo {velqo.__version__}\n")
    usage = subprocess.run([*command, "call"], capture_output=True,
                           text=True, cwd=tmp_path, timeout=60)
    assert usage.returncode == 2
    name = "velqo" if command == [SCRIPT] else "python -m velqo"
    assert usage.stderr.startswith(f"usage: {name} call ")


TABLE = {"stats": lambda: {("127.0.0.1", 1): {"calc.add": {"count": 2}}},
         "client": lambda: {"host": "127.0.0.1", "port": 1},
         "getpid": lambda: (4242, 1),
         "shapes": lambda: {"t": (1, 2), "s": {3}, 7: b"\xffa", "f": 0.5},
         "text": lambda: "plain"}


@pytest.mark.parametrize("argv, expected", [
    (["stats"], {"127.0.0.1:1": {"calc.add": {"count": 2}}}),
    (["client"], {"host": "127.0.0.1", "port": 1}),
    (["pid"], {"pid": 4242, "ppid": 1}),
    (["call", "shapes"], {"t": [1, 2], "s": [3], "7": "\xffa", "f": 0.5}),
    (["call", "text"], "plain"),
])
def test_json_output(capsys, no_leaks, argv, expected):
    with FakeServer(answer(TABLE, alias="calc")) as server:
        code = main([argv[0], "--alias", "calc", "--port", str(server.port),
                     "--json", *argv[1:]])
    out, err = capsys.readouterr()
    assert (code, err) == (0, "")
    assert out.count("\n") == 1
    assert json.loads(out) == expected


@pytest.mark.parametrize("value, expected", [
    (None, None), (True, True), (-3, -3), ("é", "é"), (1.5, 1.5),
    (math.inf, "inf"), (math.nan, "nan"), (complex(1, 2), "(1+2j)"),
    (decimal.Decimal("1.50"), "1.50"), (b"ab", "ab"), (bytearray(b"\x00"), "\x00"),
    (datetime.date(2024, 5, 1), "2024-05-01"),
    (frozenset({2, 1}), [1, 2]),
    ({("::1", 80): 1, 2: 3, None: 4}, {"[::1]:80": 1, "2": 3, "None": 4}),
    ([(1, [2, {3: ()}])], [[1, [2, {"3": []}]]]),
    (slice(1, 2), "slice(1, 2, None)"),
])
def test_to_json(value, expected):
    assert json.loads(to_json(value)) == expected


def test_to_json_of_deep_nesting_stays_bounded():
    value = []
    for _ in range(10000):
        value = [value]
    shown, levels = json.loads(to_json(value)), 0
    while isinstance(shown, list):
        (shown,), levels = shown, levels + 1
    assert (shown, levels) == ("...", 101)


def test_serving_an_instance_from_the_command_line(tmp_path):
    (tmp_path / "mymod.py").write_text(textwrap.dedent("""
        class Calculator:
            def add(self, a, b):
                return a + b
    """))
    port = free_port()
    server = subprocess.Popen(
        [SCRIPT, "serve", "mymod:Calculator()", "--alias", "calc",
         "--port", str(port)], cwd=tmp_path, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + JOIN_SECONDS * 3
        while time.monotonic() < deadline and server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        call = subprocess.run(
            [SCRIPT, "call", "--alias", "calc", "--port", str(port), "add",
             "1", "2"], capture_output=True, text=True, timeout=60)
        assert (call.returncode, call.stdout) == (0, "3\n"), call.stderr
    finally:
        server.kill()
        _, err = server.communicate(timeout=JOIN_SECONDS)
    assert "calc is serving at 127.0.0.1" in err
