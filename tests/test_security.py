"""Authentication with a shared key and TLS, end to end over loopback.

Servers run as ``python -m velqo serve`` with the command line's key and
TLS options, one of each kind for the module; clients are velqo clients
of this process.  Certificates are made at test time with ``openssl``.
Each refused connection must fail with a clear error on the client, one
log line on the server, and no request of it dispatched."""

import asyncio
import contextlib
import hmac
import logging
import os
import select
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import (JOIN_SECONDS, frame, free_port, local_address,
                     running_server)
from velqo import ring, security
from velqo.client import Client
from velqo.decoding import loads
from velqo.protocol import REQUEST, RESPONSE, RemoteError
from velqo.security import AuthenticationError, HandshakeError

pytestmark = pytest.mark.filterwarnings(
    "error::pytest.PytestUnhandledThreadExceptionWarning")

KEY = b"correct horse battery staple"
OTHER = b"another key altogether"

TARGET = '''
calls = []

class Calc:
    def add(self, a, b):
        calls.append((a, b))
        return a + b

    def div(self, a, b):
        return a / b

    def echo(self, value):
        return value

    def dispatched(self):
        return len(calls)

calc = Calc()
'''


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A certificate for 127.0.0.1 and localhost, and a stranger's one that
    no client trusts."""
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command to make certificates with")
    where = tmp_path_factory.mktemp("pki")
    for name in ("server", "stranger"):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                 "-subj", f"/CN={name}", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1",
                 "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=where)
    return where


class CliServer:
    """``python -m velqo serve`` of TARGET with some options, its standard
    error (the log) collected line by line."""

    def __init__(self, directory, options, env_key=None):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k != security.ENV_AUTHKEY}
        if env_key is not None:
            env[security.ENV_AUTHKEY] = env_key.decode()
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "velqo", "serve", "target:calc",
             "--alias", "calc", "--port", str(self.port), *options],
            cwd=directory, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_for(lambda lines: any("is serving at" in line
                                        for line in lines))

    def _read(self):
        for line in self.proc.stderr:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def wait_for(self, predicate, start=0, timeout=30):
        with self._changed:
            if not self._changed.wait_for(
                    lambda: predicate(self.lines[start:]), timeout):
                raise AssertionError(f"log of {self.proc.args}: {self.lines}")
            return self.lines[start:]

    def close(self):
        self.proc.kill()
        self.proc.wait(JOIN_SECONDS)
        self._reader.join(JOIN_SECONDS)
        self.proc.stderr.close()


@pytest.fixture(scope="module")
def servers(tmp_path_factory, pki):
    directory = tmp_path_factory.mktemp("served")
    (directory / "target.py").write_text(TARGET)
    key_file = directory / "key"
    key_file.write_bytes(KEY + b"\n")
    key_file.chmod(0o600)
    tls = ["--tls-cert", str(pki / "server.pem"),
           "--tls-key", str(pki / "server.key")]
    key = ["--authkey-file", str(key_file)]
    kinds = {"plain": ([], None), "key": (key, None), "env key": ([], KEY),
             "tls": (tls, None), "tls+key": (tls + key, None)}
    started = {}
    try:
        for name, (options, env_key) in kinds.items():
            started[name] = CliServer(directory, options, env_key)
        yield started
    finally:
        for server in started.values():
            server.close()
        for server in started.values():
            assert KEY.decode() not in "\n".join(server.lines)


@pytest.fixture(autouse=True)
def no_key_in_the_environment(monkeypatch):
    monkeypatch.delenv(security.ENV_AUTHKEY, raising=False)


def tls_client(pki, trusted=True):
    return security.client_context(
        cafile=pki / ("server.pem" if trusted else "stranger.pem"))


OK = None
# server, client key, client TLS ("trusted", "stranger" or None), expected:
# None, or (error class, client text, server log text)
CASES = {
    "plain both sides": ("plain", None, None, OK),
    "right key": ("key", KEY, None, OK),
    "key from the server's environment": ("env key", KEY, None, OK),
    "wrong key": ("key", OTHER, None, (
        AuthenticationError, "failed authentication: its key differs",
        "after this server's proof: its key may differ")),
    "key missing on the client": ("key", None, None, (
        AuthenticationError, "refused the connection: this server requires "
        "an authentication key", "offered no authentication key")),
    "key missing on the server": ("plain", KEY, None, (
        AuthenticationError, "closed the connection during authentication",
        "ProtocolError frame of")),
    "TLS": ("tls", None, "trusted", OK),
    "plaintext client, TLS server": ("tls", None, None, (
        HandshakeError, "refused the connection: this server requires TLS",
        "did not start TLS")),
    "TLS client, plaintext server": ("plain", None, "trusted", (
        HandshakeError, "does the server use TLS?", "ProtocolError frame of")),
    "untrusted server certificate": ("tls", None, "stranger", (
        HandshakeError, "its certificate is not trusted", "HandshakeError TLS "
        "with client")),
    "TLS and the right key": ("tls+key", KEY, "trusted", OK),
    "TLS and a wrong key": ("tls+key", OTHER, "trusted", (
        AuthenticationError, "its key differs", "its key may differ")),
    "TLS without the key": ("tls+key", None, "trusted", (
        AuthenticationError, "requires an authentication key",
        "offered no authentication key")),
    "the key without TLS": ("tls+key", KEY, None, (
        AuthenticationError, "closed the connection during authentication",
        "did not start TLS")),
}


def _new_connection_lines(server, start):
    """The log lines of the first connection made after line ``start``,
    once it has ended, without its connected and disconnected lines (nor
    the end of an earlier one)."""
    lines = server.wait_for(
        lambda lines: any(line.endswith(" connected") for line in lines),
        start)
    first = next(i for i, line in enumerate(lines)
                 if line.endswith(" connected"))
    address = lines[first].rpartition("Client ")[2][:-len(" connected")]
    end = f"Client{address} disconnected!"
    lines = server.wait_for(
        lambda lines: any(line.endswith(end) for line in lines), start)
    last = next(i for i, line in enumerate(lines) if line.endswith(end))
    return [line for line in lines[first + 1:last]
            if not line.endswith("disconnected!")]


def good_client(servers, pki, kind):
    """A client with what the server of ``kind`` asks for."""
    return Client("calc", port=servers[kind].port, timeout=10,
                  authkey=KEY if "key" in kind else None,
                  ssl_context=tls_client(pki) if kind.startswith("tls")
                  else None)


class BlockingAsyncClient:
    """An AsyncClient on an event loop of its own, called as a Client is,
    so that one table of cases runs on both."""

    def __init__(self, *args, **kwargs):
        from velqo.aio import AsyncClient

        self._loop = asyncio.new_event_loop()
        self._client = AsyncClient(*args, **kwargs)

    def __getattr__(self, name):
        function = getattr(self._client, name)
        return lambda *a, **k: self._loop.run_until_complete(function(*a, **k))

    def __repr__(self):
        return repr(self._client)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self._loop.run_until_complete(self._client.close())
        finally:
            self._loop.close()


BOTH = {"Client": Client, "AsyncClient": BlockingAsyncClient}


@pytest.mark.parametrize("make", BOTH.values(), ids=BOTH.keys())
@pytest.mark.parametrize("kind, key, tls, expected", CASES.values(),
                         ids=CASES.keys())
def test_key_and_tls_on_either_side(servers, pki, kind, key, tls, expected,
                                    make):
    server = servers[kind]
    with good_client(servers, pki, kind) as good:
        before = good.dispatched()
        gone = f"Client{local_address(good)} disconnected!"
    # Every line of that connection is in before the next one starts.
    start = len(server.wait_for(
        lambda lines: any(line.endswith(gone) for line in lines)))
    context = None if tls is None else tls_client(pki, tls == "trusted")
    client = make("calc", port=server.port, timeout=10, authkey=key,
                  ssl_context=context)
    with client:
        if expected is OK:
            assert client.add(2, 3) == 5
            assert client.echo(b"x" * 2**20) == b"x" * 2**20
            with pytest.raises(ZeroDivisionError):
                client.div(1, 0)
            assert client.dispatched() == before + 1
            return
        error_class, client_text, log_text = expected
        with pytest.raises(ConnectionError) as info:
            client.add(2, 3)
    error = info.value
    assert type(error) is error_class
    assert client_text in str(error)
    assert f"127.0.0.1:{server.port}" in str(error)       # names the server
    for secret in (KEY, OTHER):
        assert secret.decode() not in str(error) + repr(client)
    # One line on the server, and the request never ran.
    [line] = _new_connection_lines(server, start)
    assert log_text in line
    with good_client(servers, pki, kind) as good:
        assert good.dispatched() == before
        assert good.add(1, 1) == 2


def test_client_key_from_the_environment(servers, monkeypatch):
    monkeypatch.setenv(security.ENV_AUTHKEY, KEY.decode())
    with Client("calc", port=servers["key"].port, timeout=10) as client:
        assert client.add(1, 2) == 3
    monkeypatch.setenv(security.ENV_AUTHKEY, OTHER.decode())
    with Client("calc", port=servers["key"].port, timeout=10) as client:
        with pytest.raises(AuthenticationError):
            client.add(1, 2)


def test_command_line_client_with_key_and_tls(servers, pki, tmp_path):
    key_file = tmp_path / "key"
    key_file.write_bytes(KEY)
    key_file.chmod(0o600)
    port = str(servers["tls+key"].port)
    base = [sys.executable, "-m", "velqo", "call", "--port", port,
            "--alias", "calc"]
    env = {k: v for k, v in os.environ.items() if k != security.ENV_AUTHKEY}
    run = dict(capture_output=True, text=True, timeout=60, env=env,
               cwd=tmp_path)
    done = subprocess.run(base + ["--authkey-file", str(key_file), "--tls-ca",
                                  str(pki / "server.pem"), "add", "4", "5"],
                          **run)
    assert (done.returncode, done.stdout, done.stderr) == (0, "9\n", "")
    refused = subprocess.run(base + ["--tls-ca", str(pki / "server.pem"),
                                     "add", "4", "5"], **run)
    assert refused.returncode == 2
    assert "requires an authentication key" in refused.stderr
    key_file.chmod(0o644)
    warned = subprocess.run(base + ["--authkey-file", str(key_file),
                                    "--tls-ca", str(pki / "server.pem"),
                                    "add", "1", "1"], **run)
    assert warned.returncode == 0
    assert "can be read by other users" in warned.stderr
    assert KEY.decode() not in warned.stderr + refused.stderr


@pytest.mark.parametrize("option, text", [
    (["--authkey-file", "/nonexistent/key"], "cannot read the key file"),
    (["--tls-cert", "/nonexistent/cert.pem"], "cannot set up TLS"),
    (["--tls-key", "/nonexistent/key.pem"], "need --tls-cert"),
])
def test_command_line_refuses_unusable_security_options(tmp_path, option,
                                                        text):
    (tmp_path / "target.py").write_text(TARGET)
    done = subprocess.run(
        [sys.executable, "-m", "velqo", "serve", "target:calc", "--port",
         str(free_port()), *option], cwd=tmp_path, capture_output=True,
        text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert text in done.stderr


# --------------------------------------------------------------------------
# In this process: what the server does with a connection that fails

class Counting:
    def __init__(self):
        self.calls = 0

    def add(self, a, b):
        self.calls += 1
        return a + b


@pytest.fixture
def keyed(monkeypatch):
    """A server of this process that requires KEY, with a short deadline."""
    monkeypatch.setattr(ring, "AUTHKEY", KEY)
    monkeypatch.setattr(ring, "HANDSHAKE_TIMEOUT", 0.5)
    obj = Counting()
    with running_server(obj, alias="calc") as server:
        yield server, obj


def _wait_until(predicate, timeout=JOIN_SECONDS):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, "condition not met in time"
        time.sleep(0.01)


def _criticals(server):
    return [line for level, line in server.log.lines()
            if level == "critical" and not line.endswith("disconnected!")]


@pytest.mark.parametrize("sent", [
    b"",                            # connects and says nothing
    security.HELLO[:5],             # half a hello
    security.HELLO + b"n" * 10,     # a hello, part of a nonce
], ids=["nothing", "half a hello", "part of the nonce"])
def test_stalled_handshake_is_cut_off_without_blocking_others(keyed, sent):
    server, obj = keyed
    with socket.create_connection(server.server_address, timeout=10) as sock:
        sock.sendall(sent)
        _wait_until(lambda: len(server.statistics) == 1)
        # Another client is served while this one stalls.
        with Client("calc", port=server.server_address[1], timeout=10,
                    authkey=KEY) as other:
            assert other.add(1, 2) == 3
        assert sock.recv(1) == b""          # the server closed it
    _wait_until(lambda: server.statistics == {})
    [line] = _criticals(server)
    assert line.startswith("AuthenticationError client 127.0.0.1:")
    assert "did not authenticate within 0.5 s" in line
    assert obj.calls == 1


def test_plain_request_to_a_keyed_server_is_answered_not_run(keyed):
    server, obj = keyed
    with socket.create_connection(server.server_address, timeout=10) as sock:
        sock.sendall(frame(ring.dumps((REQUEST, 1, "calc.add", (1, 2), {}))))
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    kind, msgid, error = loads(data[8:])
    assert (kind, msgid, type(error)) == (RESPONSE, None, RemoteError)
    assert error.message == "this server requires an authentication key"
    _wait_until(lambda: server.statistics == {})
    assert obj.calls == 0
    [line] = _criticals(server)
    assert "offered no authentication key" in line


def test_key_never_shows(keyed):
    server, _ = keyed
    with Client("calc", port=server.server_address[1], timeout=10,
                authkey=OTHER) as client:
        with pytest.raises(AuthenticationError) as info:
            client.add(1, 2)
        shown = [repr(client), str(info.value), repr(info.value)]
    _wait_until(lambda: server.statistics == {})
    shown += [str(arg) for _, arg in server.log.lines()]
    for text in shown:
        assert KEY.decode() not in text and OTHER.decode() not in text


@pytest.mark.parametrize("value, error", [
    (b"", ValueError),
    ("", ValueError),
    (12345, TypeError),
])
def test_unusable_client_keys_are_refused_at_once(value, error):
    with pytest.raises(error):
        Client("calc", port=1, authkey=value)


# --------------------------------------------------------------------------
# The asyncio client

AIO_CASES = {
    "right key": ("key", KEY, None, None),
    "wrong key": ("key", OTHER, None, AuthenticationError),
    "key missing on the client": ("key", None, None, AuthenticationError),
    "key missing on the server": ("plain", KEY, None, AuthenticationError),
    "TLS and the right key": ("tls+key", KEY, "trusted", None),
    "plaintext client, TLS server": ("tls", None, None, HandshakeError),
    "untrusted server certificate": ("tls", None, "stranger", HandshakeError),
}


@pytest.mark.parametrize("pool", [1, 3])
@pytest.mark.parametrize("kind, key, tls, expected", AIO_CASES.values(),
                         ids=AIO_CASES.keys())
def test_asyncio_client_key_and_tls(servers, pki, kind, key, tls, expected,
                                    pool):
    from velqo.aio import AsyncClient

    context = None if tls is None else tls_client(pki, tls == "trusted")

    async def main():
        async with AsyncClient("calc", port=servers[kind].port, timeout=10,
                               authkey=key, ssl_context=context,
                               pool=pool) as calc:
            outcomes = await asyncio.gather(
                *(calc.add(i, i) for i in range(6)), return_exceptions=True)
            if expected is not None:
                return outcomes, set()
            # Every connection of the pool went through the handshake.
            mine = {link.writer.get_extra_info("sockname")[:2]
                    for link in calc._links}
            assert len(mine) == pool
            return outcomes, mine - set(await calc.stats())

    outcomes, unseen = asyncio.run(main())
    if expected is None:
        assert outcomes == [0, 2, 4, 6, 8, 10] and not unseen
        return
    for error in outcomes:
        assert type(error) is expected
        assert f"127.0.0.1:{servers[kind].port}" in str(error)
        assert KEY.decode() not in str(error)


@pytest.mark.parametrize("settings, text", [
    ({"AUTHKEY": 12345}, "unusable authentication key"),
    ({"AUTHKEY": b""}, "unusable authentication key"),
    ({"AUTHKEY": KEY, "MAX_HANDSHAKES": 0},
     "unusable setting velqo.ring.MAX_HANDSHAKES = 0"),
    ({"AUTHKEY": KEY, "MAX_HANDSHAKES": 2.5},
     "unusable setting velqo.ring.MAX_HANDSHAKES = 2.5"),
], ids=["int key", "empty key", "no handshake allowed", "float limit"])
def test_unusable_server_setting_is_logged_not_silent(monkeypatch, settings,
                                                      text):
    for name, value in settings.items():
        monkeypatch.setattr(ring, name, value)
    with running_server(Counting(), alias="calc") as server:
        with Client("calc", port=server.server_address[1], timeout=10,
                    authkey=KEY) as client:
            with pytest.raises(AuthenticationError):
                client.add(1, 2)
        _wait_until(lambda: server.statistics == {})
        [line] = _criticals(server)
    assert line.startswith(f"HandshakeError {text}")


def test_server_that_requires_client_certificates(monkeypatch, pki):
    monkeypatch.setattr(ring, "SERVER_SSL_CONTEXT", security.server_context(
        pki / "server.pem", pki / "server.key", cafile=pki / "stranger.pem"))
    with running_server(Counting(), alias="calc") as server:
        port = server.server_address[1]
        shown = security.client_context(pki / "server.pem",
                                        pki / "stranger.pem",
                                        pki / "stranger.key")
        with Client("calc", port=port, timeout=10, ssl_context=shown) as c:
            assert c.add(1, 2) == 3
        with Client("calc", port=port, timeout=10,
                    ssl_context=tls_client(pki)) as c:
            with pytest.raises(ConnectionError):
                c.add(1, 2)
        _wait_until(lambda: server.statistics == {})
        [line] = _criticals(server)
    assert line.startswith("HandshakeError TLS with client 127.0.0.1:")


# --------------------------------------------------------------------------
# The order of the proofs

def _hmac(key, label, first, second):
    """The proofs written out here: HMAC-SHA256 of a label and the nonces."""
    return hmac.new(key, label + first + second, "sha256").digest()


class ProvingPeer:
    """A far end for one keyed client: reads its hello (8 bytes and a 32-byte
    nonce), answers with a nonce and a proof made with ``key``, then keeps
    what the client sends after that, until it has sent a proof's length
    or closed the connection."""

    def __init__(self, key):
        self.key = key
        self.hello = self.nonce = self.after = None
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(JOIN_SECONDS)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _read(self, conn, size):
        data = b""
        while len(data) < size and (chunk := conn.recv(size - len(data))):
            data += chunk
        return data

    def _serve(self):
        conn, _ = self._listener.accept()
        with conn:
            conn.settimeout(JOIN_SECONDS)
            self.hello = self._read(conn, 40)
            self.nonce = os.urandom(32)
            conn.sendall(self.nonce + _hmac(self.key, b"velqo server",
                                            self.hello[8:], self.nonce))
            self.after = self._read(conn, 32)

    def close(self):
        self._thread.join(JOIN_SECONDS)
        self._listener.close()
        assert not self._thread.is_alive()


def _call_sync(port):
    with Client("calc", port=port, timeout=10, authkey=KEY) as client:
        return client.add(1, 2)


def _call_async(port):
    from velqo.aio import AsyncClient

    async def main():
        async with AsyncClient("calc", port=port, timeout=10,
                               authkey=KEY) as client:
            return await client.add(1, 2)

    return asyncio.run(main())


@pytest.mark.parametrize("call", [_call_sync, _call_async],
                         ids=["Client", "AsyncClient"])
@pytest.mark.parametrize("server_key", [KEY, OTHER],
                         ids=["server proves the key", "impostor"])
def test_client_proves_its_key_only_to_a_server_that_proved_it(call,
                                                                server_key):
    peer = ProvingPeer(server_key)
    try:
        with pytest.raises(ConnectionError) as info:
            call(peer.port)
    finally:
        peer.close()
    assert peer.hello[:8] == security.HELLO
    if server_key == KEY:
        # The client's proof, then the peer hung up before the request.
        assert peer.after == _hmac(KEY, b"velqo client", peer.nonce,
                                   peer.hello[8:])
        assert type(info.value) is not AuthenticationError
        return
    assert peer.after == b""                # not one byte after the hello
    assert type(info.value) is AuthenticationError
    assert "its key differs from this client's" in str(info.value)
    assert "sent no proof" in str(info.value)
    assert f"127.0.0.1:{peer.port}" in str(info.value)


@pytest.mark.parametrize("make", BOTH.values(), ids=BOTH.keys())
def test_a_server_that_never_answers_the_hello(make):
    # The kernel completes the connect into the listen queue, where nothing
    # reads the hello.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        with make("calc", port=port, timeout=0.3, authkey=KEY) as client:
            with pytest.raises(AuthenticationError) as info:
                client.add(1, 2)
    assert str(info.value) == (f"server 127.0.0.1:{port} did not answer the "
                               "authentication in time")


@pytest.mark.parametrize("after_the_proof, expected", [
    (None, "left during authentication, after this server's proof: its key "
           "may differ from this server's"),
    (b"\0" * 32, "failed authentication: wrong key"),
    (b"\0" * 16, "left during authentication, after this server's proof"),
], ids=["leaves", "wrong proof", "half a proof"])
def test_server_log_line_for_a_client_that_gives_up(keyed, after_the_proof,
                                                    expected):
    server, obj = keyed
    with socket.create_connection(server.server_address, timeout=10) as sock:
        sock.sendall(security.HELLO + os.urandom(32))
        reply = b""
        while len(reply) < 64 and (chunk := sock.recv(64 - len(reply))):
            reply += chunk
        assert len(reply) == 64                  # the server proved itself
        if after_the_proof is not None:
            sock.sendall(after_the_proof)
    _wait_until(lambda: server.statistics == {})
    [line] = _criticals(server)
    assert line.startswith("AuthenticationError client 127.0.0.1:")
    assert expected in line
    assert obj.calls == 0


# --------------------------------------------------------------------------
# Handshakes in progress: at most ring.MAX_HANDSHAKES

LIMIT = 8
FLOOD = 40
# A stalled handshake: a key handshake that has sent nothing, or a TLS one
# that has sent the first bytes of a record, so that the server is inside
# the TLS handshake.
STALLS = {"key": b"", "tls": b"\x16\x03\x01\x00"}


@pytest.fixture
def capped(monkeypatch, caplog, request):
    """A server of this process, keyed or with TLS (``request.param``), at
    most LIMIT handshakes at once, each allowed 30 s, and what a client
    needs for it; the package logger's records in ``caplog``."""
    kind = request.param
    options = {}
    if kind == "key":
        monkeypatch.setattr(ring, "AUTHKEY", KEY)
        options["authkey"] = KEY
    else:
        pki = request.getfixturevalue("pki")
        monkeypatch.setattr(ring, "SERVER_SSL_CONTEXT",
                            security.server_context(pki / "server.pem",
                                                    pki / "server.key"))
        options["ssl_context"] = tls_client(pki)
    monkeypatch.setattr(ring, "HANDSHAKE_TIMEOUT", 30.0)
    monkeypatch.setattr(ring, "MAX_HANDSHAKES", LIMIT)
    caplog.set_level(logging.INFO, logger="velqo")
    with running_server(Counting(), alias="calc") as server:
        yield server, kind, options


def _ended_by_server(sock):
    """Whether the server has ended ``sock`` (readable: an end of stream or
    a reset); the server never sends a stalled handshake anything."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        assert sock.recv(1) == b""
    except ConnectionResetError:
        pass
    return True


def _flood(stack, server, sent, count):
    """``count`` stalled handshakes; returns (ended, open) once all but
    LIMIT of them have been ended by the server."""
    socks = []
    for _ in range(count):
        sock = stack.enter_context(
            socket.create_connection(server.server_address, timeout=10))
        sock.sendall(sent)
        socks.append(sock)
    ended = set()

    def enough():
        ended.update(s for s in socks
                     if s not in ended and _ended_by_server(s))
        return len(ended) >= count - LIMIT

    _wait_until(enough)
    return ended, [s for s in socks if s not in ended]


def _limit_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == "velqo"
            and "handshakes in progress" in r.getMessage()]


@pytest.mark.parametrize("capped", STALLS, indirect=True)
@pytest.mark.parametrize("stale", [60.0, 0.0],
                         ids=["newcomers closed", "oldest dropped"])
def test_handshakes_past_the_limit_cost_no_thread(capped, caplog,
                                                  monkeypatch, stale):
    server, kind, options = capped
    port = server.server_address[1]
    # 60 s: no stalled handshake grows old enough to be dropped in the test;
    # 0 s: each new connection takes the place of the oldest.
    monkeypatch.setattr(security, "STALE_HANDSHAKE", stale)
    threads = threading.active_count()
    for episode in range(2):
        with contextlib.ExitStack() as stack:
            ended, stalled = _flood(stack, server, STALLS[kind], FLOOD)
            # The handler threads of the ended ones are gone, LIMIT stay.
            _wait_until(lambda: threading.active_count() <= threads + LIMIT)
            _wait_until(lambda: len(server.statistics) == LIMIT)
            assert len(ended) == FLOOD - LIMIT
            assert not any(_ended_by_server(s) for s in stalled)
            with Client("calc", port=port, timeout=10, **options) as client:
                if stale:
                    with pytest.raises(HandshakeError) as info:
                        client.add(1, 2)
                    assert "too many handshakes in progress" in str(info.value)
                else:
                    assert client.add(1, 2) == 3      # served meanwhile
            # With 0 s, every connection past the limit took the place of
            # the oldest, which ended with one line.
            def dropped():
                return [line for line in _criticals(server)
                        if "was dropped after" in line]

            expected = 0 if stale else (FLOOD - LIMIT + 1) * (episode + 1)
            _wait_until(lambda: len(dropped()) >= expected)
            assert len(dropped()) == expected
            assert all(f"{LIMIT} handshakes were in progress" in line
                       for line in dropped())
        _wait_until(lambda: server.statistics == {})
        # Once they are gone, a client is served.
        with Client("calc", port=port, timeout=10, **options) as client:
            assert client.add(1, 2) == 3
    _wait_until(lambda: server.statistics == {})
    # Reaching the limit and leaving it, once per episode, however many
    # connections came past it.
    levels = [level for level, _ in _limit_lines(caplog)]
    assert levels == ["WARNING", "INFO"] * 2
    warning = _limit_lines(caplog)[0][1]
    assert warning.startswith(f"{LIMIT} handshakes in progress, the most "
                              "allowed (velqo.ring.MAX_HANDSHAKES)")

