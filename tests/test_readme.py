"""Every Python snippet of the README runs as written.

A snippet that serves in the foreground (``serve(...)``, ``start(...)``)
runs as a server process: once it listens, a client calls ``add`` through
it, then Ctrl+C must stop it cleanly.  Any other snippet runs as a program,
with a server of the alias "calc" live in this process.  In the snippets'
processes the alias's port is a free one chosen by the test, so that they
do not meet other servers of the machine.

The shell recipe of the TLS section runs too, as a user would on one
machine: make the certificate, serve, call over TLS.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

import velqo
from support import JOIN_SECONDS, free_port
from velqo.client import Client

README = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "README.md")

with open(README, encoding="utf-8") as f:
    SNIPPETS = re.findall(r"^```python\n(.*?)^```", f.read(), re.M | re.S)

FOREGROUND = re.compile(
    r"^(?:velqo\.server\.)?(?:serve|start)\((?![^\n]*thread=True)", re.M)

# Run before each snippet: the alias's port is the test's.
PRELUDE = """\
import velqo.ring, velqo.server
velqo.ring.get_port = velqo.server.get_port = lambda alias: {port}
"""


class Calculator:
    """What the README's client snippets call."""

    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def __call__(self, x):
        return 2 * x


def program(snippet, number, port):
    code = (PRELUDE.format(port=port)
            + f"exec(compile({snippet!r}, 'README.md snippet {number}', 'exec'))\n")
    return [sys.executable, "-c", code]


def listening_port(pid):
    """The port that process ``pid`` listens on, once it does."""
    deadline = time.monotonic() + JOIN_SECONDS * 3
    process = psutil.Process(pid)
    # net_connections is psutil 6's name for connections.
    connections = getattr(process, "net_connections", None) \
        or process.connections
    while time.monotonic() < deadline:
        for conn in connections("tcp"):
            if conn.status == psutil.CONN_LISTEN:
                return conn.laddr.port
        time.sleep(0.05)
    raise AssertionError("the snippet never listened")


def test_the_readme_has_both_kinds_of_snippets():
    kinds = {bool(FOREGROUND.search(s)) for s in SNIPPETS}
    assert kinds == {True, False}


@pytest.mark.slow
@pytest.mark.parametrize("number", range(1, len(SNIPPETS) + 1))
def test_readme_snippet_runs(tmp_path, number):
    snippet = SNIPPETS[number - 1]
    port = free_port()
    if FOREGROUND.search(snippet):
        run_server_snippet(tmp_path, snippet, number, port)
        return
    with velqo.serving(Calculator(), alias="calc", port=port):
        proc = subprocess.run(program(snippet, number, port), cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, textwrap.indent(
        snippet + proc.stdout + proc.stderr, "  | ")


def run_server_snippet(tmp_path, snippet, number, port):
    server = subprocess.Popen(program(snippet, number, port), cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        alias = re.search(r'alias="([^"]*)"', snippet).group(1)
        listened = listening_port(server.pid)
        assert listened == port
        with Client(alias, port=listened, timeout=JOIN_SECONDS) as c:
            assert c.add(2, 3) == 5
        server.send_signal(signal.SIGINT)
        out, err = server.communicate(timeout=JOIN_SECONDS)
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate(timeout=JOIN_SECONDS)
    assert server.returncode == 0, snippet + out + err
    assert f"Stopping {alias} at ('127.0.0.1', {port})!!!" in err


def _tls_recipe():
    """The commands of the TLS section's shell block, split as a shell
    would (continued lines joined, comments dropped)."""
    with open(README, encoding="utf-8") as f:
        section = f.read().split("### TLS", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"^```sh\n(.*?)^```", section, re.M | re.S).group(1)
    lines = block.replace("\\\n", " ").splitlines()
    return [shlex.split(line, comments=True) for line in lines if line.strip()]


def test_readme_tls_recipe_works_on_one_machine(tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command to make the certificate with")
    (tmp_path / "mymod.py").write_text(
        "class Calc:\n    def add(self, a, b):\n        return a + b\n\n"
        "calc = Calc()\n")
    port = str(free_port())
    commands = _tls_recipe()
    assert [argv[:2] for argv in commands] == [
        ["openssl", "req"], ["velqo", "serve"], ["velqo", "call"]]
    make, serve, call = commands
    subprocess.run(make, cwd=tmp_path, check=True, capture_output=True,
                   timeout=60)
    # The alias's port of the recipe, made a free one: --port after the
    # command's name, as call takes its options before FNAME.
    velqo_cmd = [sys.executable, "-m", "velqo"]
    server = subprocess.Popen([*velqo_cmd, serve[1], "--port", port,
                               *serve[2:]], cwd=tmp_path,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        deadline = time.monotonic() + JOIN_SECONDS * 3
        while True:
            try:
                socket.create_connection(("127.0.0.1", int(port)), 1).close()
                break
            except OSError:
                assert server.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
        done = subprocess.run([*velqo_cmd, call[1], "--port", port,
                               *call[2:]], cwd=tmp_path, capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "3\n"), done.stderr
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.communicate(timeout=JOIN_SECONDS)
        finally:
            if server.poll() is None:
                server.kill()
                server.communicate(timeout=JOIN_SECONDS)
