"""Servers on IPv6 and Unix sockets, and a server's own key and TLS,
through real servers of velqo.serving (IPv6 on ::1 only, Unix sockets in
tmp_path), the clients of both kinds and the command line."""

import asyncio
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

import pytest

import velqo
from support import JOIN_SECONDS, free_port, local_address, velqo_cli
from velqo import ring, security
from velqo.aio import AsyncClient
from velqo.client import Client
from velqo.security import AuthenticationError, HandshakeError

pytestmark = pytest.mark.usefixtures("no_leaks")

KEY = b"the server's own key"
OTHER = b"a key set later"


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not _has_ipv6_loopback(),
                                reason="no IPv6 loopback on this machine")


class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b


@pytest.fixture(autouse=True)
def no_key_in_the_environment(monkeypatch):
    monkeypatch.delenv(security.ENV_AUTHKEY, raising=False)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Certificates: "local" for localhost, 127.0.0.1 and ::1; "named" for
    calc.example alone."""
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command to make certificates with")
    where = tmp_path_factory.mktemp("pki")
    names = {"local": "DNS:localhost,IP:127.0.0.1,IP:::1",
             "named": "DNS:calc.example"}
    for name, alt in names.items():
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", f"/CN={name}", "-addext", f"subjectAltName={alt}",
             "-keyout", f"{name}.key", "-out", f"{name}.pem"],
            cwd=where, check=True, capture_output=True, timeout=60)
    return where


def server_tls(pki, name="local"):
    return security.server_context(pki / f"{name}.pem", pki / f"{name}.key")


def client_tls(pki, name="local"):
    return security.client_context(cafile=pki / f"{name}.pem")


def where(transport, tmp_path):
    """serving()'s and the clients' arguments for ``transport``."""
    if transport == "ipv6":
        return {"host": "::1", "port": None}
    return {"unix": str(tmp_path / "calc.sock")}


def client_args(handle):
    if handle.unix is not None:
        return {"unix": handle.unix}
    return {"host": handle.host, "port": handle.port}


async def _async_calls(handle, **options):
    async with AsyncClient("calc", timeout=10, **client_args(handle),
                           **options) as calc:
        return await asyncio.gather(calc.add(1, 2), calc.add(3, 4))


# --------------------------------------------------------------------------
# Calls, key and TLS on either transport

TRANSPORTS = [pytest.param("ipv6", marks=needs_ipv6), "unix"]
SECURITY = ["plain", "key", "tls", "tls+key"]


@pytest.mark.parametrize("security_kind", SECURITY)
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_calls_key_and_tls(tmp_path, pki, transport, security_kind):
    key = KEY if "key" in security_kind else None
    tls = security_kind.startswith("tls")
    with velqo.serving(Calc(), alias="calc", **where(transport, tmp_path),
                       authkey=key,
                       ssl_context=server_tls(pki) if tls else None) as h:
        good = {"authkey": key, "ssl_context": client_tls(pki) if tls
                else None}
        with Client("calc", timeout=10, **client_args(h), **good) as calc:
            assert calc.add(2, 3) == 5
            with pytest.raises(ZeroDivisionError):
                calc.div(1, 0)
            # The peer as the request path files it: a (host, port) pair.
            if transport == "ipv6":
                peer = local_address(calc)[:2]
            else:
                peer = (f"pid {os.getpid()}", calc.client()["port"])
            assert calc.client() == {"host": peer[0], "port": peer[1]}
            assert list(calc.stats()) == [peer]
            assert list(h.statistics) == [peer]
        assert asyncio.run(_async_calls(h, **good)) == [3, 7]
        if security_kind == "plain":
            return
        # A client without the key (or, for TLS alone, without TLS) is
        # refused, naming the server.
        missing = {"authkey": None,
                   "ssl_context": good["ssl_context"] if key else None}
        expected = AuthenticationError if key else HandshakeError
        with Client("calc", timeout=10, **client_args(h), **missing) as bad:
            with pytest.raises(ConnectionError) as info:
                bad.add(1, 2)
        assert type(info.value) is expected
        assert bad.address in str(info.value)
        with pytest.raises(ConnectionError) as info:
            asyncio.run(_async_calls(h, **missing))
        assert type(info.value) is expected


def test_a_unix_peer_of_two_connections_is_two_entries(tmp_path):
    """One process's connections do not take each other's statistics."""
    with velqo.serving(Calc(), alias="calc", unix=tmp_path / "s") as h:
        with Client("calc", unix=h.unix) as a, Client("calc", unix=h.unix) as b:
            assert a.add(1, 1) == b.add(1, 1) == 2
            assert len(a.stats()) == 2
        assert a.address == f"unix:{tmp_path / 's'}"
        deadline = time.monotonic() + JOIN_SECONDS
        while h.statistics and time.monotonic() < deadline:
            time.sleep(0.01)
        assert h.statistics == {}


# --------------------------------------------------------------------------
# A server's own settings against velqo.ring's

def test_own_key_is_fixed_at_start(monkeypatch, tmp_path):
    with velqo.serving(Calc(), alias="calc", port=None, authkey=KEY) as own, \
            velqo.serving(Calc(), alias="calc", port=None) as default:
        monkeypatch.setattr(ring, "AUTHKEY", OTHER)
        with Client("calc", port=own.port, authkey=KEY) as calc:
            assert calc.add(1, 2) == 3
        # The client takes ring's new key; the server kept its own.
        with Client("calc", port=own.port) as calc:
            with pytest.raises(AuthenticationError, match="key differs"):
                calc.add(1, 2)
        # A server given no key follows ring's, as its default.
        with Client("calc", port=default.port) as calc:
            assert calc.add(1, 2) == 3
        with Client("calc", port=default.port, authkey=KEY) as calc:
            with pytest.raises(AuthenticationError):
                calc.add(1, 2)


def test_own_tls_is_that_servers_alone(pki):
    with velqo.serving(Calc(), alias="calc", port=None,
                       ssl_context=server_tls(pki)) as tls, \
            velqo.serving(Calc(), alias="calc", port=None) as plain:
        assert ring.SERVER_SSL_CONTEXT is None
        with Client("calc", port=tls.port, ssl_context=client_tls(pki)) as c:
            assert c.add(1, 2) == 3
        with Client("calc", port=plain.port) as c:
            assert c.add(1, 2) == 3
        with Client("calc", port=tls.port) as c:
            with pytest.raises(HandshakeError, match="requires TLS"):
                c.add(1, 2)


@pytest.mark.parametrize("options, error, text", [
    ({"authkey": ""}, ValueError, "must not be empty"),
    ({"authkey": 42}, TypeError, "bytes or str"),
    ({"ssl_context": "cert.pem"}, TypeError, "ssl.SSLContext"),
    ({"ssl_context": ssl.create_default_context()}, ValueError,
     "client's context"),
    ({"unix": "x.sock", "port": 5000}, ValueError, "not both"),
    ({"unix": "x.sock", "port": None}, ValueError, "not both"),
])
def test_unusable_server_options_are_refused_before_binding(
        tmp_path, monkeypatch, options, error, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=text):
        velqo.serving(Calc(), **options)
    assert os.listdir(tmp_path) == []


# --------------------------------------------------------------------------
# The name that TLS checks

def test_server_hostname_names_the_certificate(pki, tmp_path):
    with velqo.serving(Calc(), alias="calc", port=None,
                       ssl_context=server_tls(pki, "named")) as h:
        trust = client_tls(pki, "named")
        with Client("calc", port=h.port, ssl_context=trust) as c:
            with pytest.raises(HandshakeError, match="127.0.0.1"):
                c.add(1, 2)
        with Client("calc", port=h.port, ssl_context=trust,
                    server_hostname="calc.example") as c:
            assert c.add(1, 2) == 3
        assert asyncio.run(_async_calls(
            h, ssl_context=trust, server_hostname="calc.example")) == [3, 7]
        with pytest.raises(HandshakeError):
            asyncio.run(_async_calls(h, ssl_context=trust))
        ca = pki / "named.pem"
        done = velqo_cli("call", "--alias", "calc", "--port", h.port,
                         "--tls-ca", ca, "--tls-server-name", "calc.example",
                         "add", "2", "3", cwd=tmp_path)
        assert (done.returncode, done.stdout) == (0, "5\n"), done.stderr
        done = velqo_cli("call", "--alias", "calc", "--port", h.port,
                         "--tls-ca", ca, "add", "2", "3", cwd=tmp_path)
        assert done.returncode == 2
        assert "not valid for '127.0.0.1'" in done.stderr


# --------------------------------------------------------------------------
# Errors that name their file

def test_tls_files_that_cannot_be_loaded_are_named(pki, tmp_path):
    missing = tmp_path / "missing.pem"
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("not a certificate\n")
    cert, key = pki / "local.pem", pki / "local.key"
    absent, unreadable = FileNotFoundError, ssl.SSLError
    cases = [
        (lambda: security.server_context(missing, key), missing, absent),
        (lambda: security.server_context(cert, missing), missing, absent),
        (lambda: security.server_context(cert, key, missing), missing,
         absent),
        (lambda: security.server_context(garbage), garbage, unreadable),
        (lambda: security.client_context(missing), missing, absent),
        (lambda: security.client_context(garbage), garbage, unreadable),
        (lambda: security.client_context(cert, missing, key), missing,
         absent),
    ]
    for make, named, kind in cases:
        with pytest.raises(kind) as info:
            make()
        assert str(named) in str(info.value)


@pytest.mark.parametrize("argv", [
    ["call", "--tls-ca", "{missing}", "add", "1", "2"],
    ["call", "--tls-cert", "{missing}", "--tls-ca", "{ca}", "add", "1", "2"],
    ["call", "--authkey-file", "{missing}", "add", "1", "2"],
    ["serve", "math", "--tls-cert", "{missing}"],
    ["serve", "math", "--tls-cert", "{ca}", "--tls-key", "{missing}"],
    ["serve", "math", "--tls-cert", "{ca}", "--tls-key", "{key}",
     "--tls-ca", "{missing}"],
    ["serve", "math", "--authkey-file", "{missing}"],
], ids=["client CA", "client certificate", "client key file",
        "server certificate", "server private key", "server CA",
        "server key file"])
def test_command_line_names_the_file(tmp_path, pki, argv):
    missing = tmp_path / "nothing-here.pem"
    command, *rest = [a.format(missing=missing, ca=pki / "local.pem",
                               key=pki / "local.key") for a in argv]
    done = velqo_cli(command, "--port", free_port(), *rest, cwd=tmp_path)
    assert done.returncode == 2
    assert str(missing) in done.stderr


# --------------------------------------------------------------------------
# The socket file of a Unix server

@pytest.mark.slow
def test_unix_socket_file_lifecycle(tmp_path):
    path = tmp_path / "calc.sock"
    # A dead server's file: bound, never listened on, closed.
    with socket.socket(socket.AF_UNIX) as dead:
        dead.bind(str(path))
    assert path.is_socket()
    with velqo.serving(Calc(), alias="calc", unix=path) as first:
        with Client("calc", unix=path) as c:
            assert c.add(1, 2) == 3
        # A live server's file is not taken over.
        with pytest.raises(OSError, match="listening on it already") as info:
            velqo.serving(Calc(), alias="calc", unix=path)
        assert str(path) in str(info.value)
        with Client("calc", unix=path) as c:
            assert c.add(1, 2) == 3
    assert not path.exists()                 # removed at the stop

    # One that replaced the file meanwhile keeps it.
    first = velqo.serving(Calc(), alias="calc", unix=path)
    path.unlink()
    with velqo.serving(Calc(), alias="calc", unix=path) as second:
        assert first.stop() is True
        assert path.is_socket()
        with Client("calc", unix=second.unix) as c:
            assert c.add(1, 2) == 3

    # A directory that is not there is named.
    with pytest.raises(FileNotFoundError) as info:
        velqo.serving(Calc(), alias="calc", unix=tmp_path / "no" / "x.sock")
    assert info.value.filename == str(tmp_path / "no" / "x.sock")

    # A file that is no socket is left alone.
    path.write_text("precious")
    with pytest.raises(FileExistsError, match="not a socket"):
        velqo.serving(Calc(), alias="calc", unix=path)
    assert path.read_text() == "precious"


def test_no_server_at_a_unix_path_is_a_connection_error(tmp_path):
    path = tmp_path / "nobody.sock"
    with Client("calc", unix=path, timeout=5) as c:
        with pytest.raises(ConnectionError, match=f"unix:{path}"):
            c.add(1, 2)
    with pytest.raises(ConnectionError, match=f"unix:{path}"):
        asyncio.run(_async_calls(_Unix(path)))
    with pytest.raises(ValueError, match="not both"):
        Client("calc", unix=path, port=5000)


class _Unix:
    """What client_args reads of a handle, for a path nobody serves."""

    def __init__(self, path):
        self.unix = str(path)


# --------------------------------------------------------------------------
# The command line

SERVED = "class Calc:\n    def add(self, a, b):\n        return a + b\n"


def _serve(tmp_path, *options):
    (tmp_path / "target.py").write_text(SERVED)
    return subprocess.Popen(
        [sys.executable, "-m", "velqo", "serve", "target:Calc()", "--alias",
         "calc", *map(str, options)],
        cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)


def _stop(proc):
    """SIGINT, as Ctrl+C; the server's log."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        _, err = proc.communicate(timeout=JOIN_SECONDS)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=JOIN_SECONDS)
    return err


def _until_served(proc, address):
    deadline = time.monotonic() + 30
    while True:
        try:
            with Client("calc", timeout=5, **address) as c:
                return c.ping("up")
        except HandshakeError:
            raise                            # served, and refused
        except (ConnectionError, TimeoutError):
            assert proc.poll() is None, proc.communicate()[1]
            assert time.monotonic() < deadline
            time.sleep(0.1)


@pytest.mark.slow
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_command_line_serves_and_calls(tmp_path, pki, transport):
    key_file = tmp_path / "calc.key"
    key_file.write_bytes(KEY)
    key_file.chmod(0o600)
    if transport == "ipv6":
        port = free_port()
        server_address = ["--host", "::1", "--port", port]
        address = {"host": "::1", "port": port}
    else:
        server_address = ["--unix", tmp_path / "calc.sock"]
        address = {"unix": tmp_path / "calc.sock"}
    security_options = ["--authkey-file", key_file,
                        "--tls-cert", pki / "local.pem",
                        "--tls-key", pki / "local.key"]
    proc = _serve(tmp_path, *server_address, *security_options)
    try:
        with pytest.raises(AuthenticationError):
            _until_served(proc, {**address, "ssl_context": client_tls(pki)})
        client = [*server_address, "--authkey-file", key_file,
                  "--tls-ca", pki / "local.pem"]
        done = velqo_cli("call", "--alias", "calc", *client, "add", "2", "3",
                         cwd=tmp_path)
        assert (done.returncode, done.stdout) == (0, "5\n"), done.stderr
        done = velqo_cli("client", "--alias", "calc", *client, "--json",
                         cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        host = "::1" if transport == "ipv6" else "pid "
        assert done.stdout.startswith(f'{{"host": "{host}')
    finally:
        err = _stop(proc)
    assert proc.returncode == 0, err
    if transport == "unix":
        assert not (tmp_path / "calc.sock").exists()
        assert f"is serving at unix:{tmp_path / 'calc.sock'}" in err
    else:
        assert f"is serving at [::1]:{port}" in err
        assert f"Stopping calc at ('::1', {port})!!!" in err
    assert KEY.decode() not in err
