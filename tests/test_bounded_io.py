"""What a peer that does not play along costs a server: replies it never
takes, a frame it never finishes over TLS, connections it leaves idle.
Each server runs in a process of its own, so that its memory and its
threads' context switches are its own in /proc."""

import os
import pickle
import shutil
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import Child, frame, header
from velqo.protocol import REQUEST, RESPONSE

pytestmark = [pytest.mark.timeout(120), pytest.mark.slow]

MIB = 2**20

SERVER = textwrap.dedent("""
    import sys, threading, velqo
    from velqo import ring
    for setting in sys.argv[1:]:
        name, value = setting.split("=")
        setattr(ring, name, eval(value))

    class Target:
        def big(self, n):
            return b"b" * n

    with velqo.serving(Target(), alias="t", port=None) as handle:
        print("port", handle.port, flush=True)
        threading.Event().wait()
""")


@pytest.fixture
def serve(tmp_path):
    """serve(NAME=value, ...) starts a server process with those ring
    settings; returns (child, port)."""
    script = tmp_path / "server.py"
    script.write_text(SERVER)
    children = []

    def start(**settings):
        child = Child(script, *(f"{k}={v!r}" for k, v in settings.items()))
        children.append(child)
        return child, int(child.expect("port").split()[1])

    yield start
    for child in children:
        child.proc.kill()
        child.wait()


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def context_switches(pid):
    """Voluntary context switches of every thread of the process."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass                # a thread that just ended
    return total


def request(msgid, fname, *args):
    return frame(pickle.dumps((REQUEST, msgid, fname, args, {}), protocol=5))


def small_window():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass                    # refused by the server before it was all sent


def ends_within(sock, seconds):
    """Reads (and drops) what the server sent until it ends the connection."""
    sock.settimeout(seconds)
    try:
        while sock.recv(1 << 20):
            pass
    except ConnectionResetError:
        pass
    return True


def ping_answered(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request(7, "t.ping", "still here"))
        f = s.makefile("rb")
        length = int.from_bytes(f.read(8), "big")
        return pickle.loads(f.read(length)) == (RESPONSE, 7, "still here")


def unread_replies(port, data, count=16):
    """`count` connections that send `data` and never read."""
    clients = []
    for _ in range(count):
        s = small_window()
        s.connect(("127.0.0.1", port))
        threading.Thread(target=send_quietly, args=(s, data), daemon=True).start()
        clients.append(s)
    return clients


def test_replies_never_read_hold_bounded_memory_and_end(serve):
    """16 echoes of 8 MiB that are never read, four times the budget: the
    server's memory stays within the budget (requests past it are refused,
    the replies in it wait for their peers) and every connection ends."""
    budget = 32 * MIB
    child, port = serve(BUFFER_BUDGET=budget, FRAME_TIMEOUT=1.0,
                        MIN_SEND_RATE=8 * MIB)
    pid = child.proc.pid
    before = status(pid, "VmRSS")
    clients = unread_replies(port, request(1, "t.ping", b"\1" * (8 * MIB)))
    try:
        time.sleep(1.0)
        assert ping_answered(port)   # a bystander is served meanwhile
        time.sleep(2.5)              # past FRAME_TIMEOUT plus 8 MiB at 8 MiB/s
        for s in clients:
            assert ends_within(s, 30)
        peak = status(pid, "VmHWM")
        assert (peak - before) * 1024 < budget + 32 * MIB, (before, peak)
        assert ping_answered(port)
    finally:
        for s in clients:
            s.close()
    log = "\n".join(child.err)
    assert log.count("not taken by the peer within 2.0 s") >= 1, log
    assert log.count("would pass the budget") >= 1, log


def test_a_reply_past_the_budget_waits_then_ends(serve):
    """Large results made for peers that do not read: those that do not
    fit in the budget wait FRAME_TIMEOUT for room, then their connections
    end with a line that says why; the others end at their send deadline."""
    child, port = serve(BUFFER_BUDGET=32 * MIB, FRAME_TIMEOUT=1.0,
                        MIN_SEND_RATE=8 * MIB)
    clients = unread_replies(port, request(1, "t.big", 8 * MIB), count=8)
    try:
        time.sleep(3.5)
        for s in clients:
            assert ends_within(s, 30)
        assert ping_answered(port)
    finally:
        for s in clients:
            s.close()
    log = "\n".join(child.err)
    waited = log.count("not sent within 1.0 s: messages held by the process would pass "
                       "the budget of 33554432 bytes")
    taken = log.count("not taken by the peer within 2.0 s")
    assert waited >= 4 and waited + taken == 8, log


def test_a_reader_of_a_byte_at_a_time_cannot_hold_a_reply(serve):
    child, port = serve(FRAME_TIMEOUT=0.5, MIN_SEND_RATE=1 * MIB)
    with small_window() as s:
        s.connect(("127.0.0.1", port))
        s.sendall(request(1, "t.big", 4 * MIB))
        got = 0
        started = time.monotonic()
        s.settimeout(10)
        try:
            # A byte at a time until the server gives up on the reply; what
            # it wrote before that still sits in the kernel's buffers.
            while not gave_up(child) and time.monotonic() - started < 60:
                chunk = s.recv(1)
                if not chunk:
                    break
                got += 1
                time.sleep(0.001)
        except ConnectionResetError:
            pass
        assert got < 4 * MIB
        # The server has closed its end: the rest drains at once, then EOF.
        assert ends_within(s, 30)
    deadline = time.monotonic() + 10
    while not gave_up(child):
        assert time.monotonic() < deadline, child.err
        time.sleep(0.05)
    assert ping_answered(port)


def gave_up(child):
    return any("not taken by the peer within" in line for line in child.err)


def test_idle_connections_sleep(serve):
    """Idle connections wake nobody: the server's threads make (almost) no
    context switches while 200 connections wait for their next request."""
    child, port = serve()
    clients = []
    try:
        for _ in range(200):
            clients.append(socket.create_connection(("127.0.0.1", port)))
        assert ping_answered(port)
        time.sleep(1.5)
        before = context_switches(child.proc.pid)
        time.sleep(3.0)
        # a wake-up every half second would make 1,200 here
        assert context_switches(child.proc.pid) - before < 50
        assert ping_answered(port)
    finally:
        for s in clients:
            s.close()


# --------------------------------------------------------------------------
# TLS

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command to make a certificate with")
    where = tmp_path_factory.mktemp("tls")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=t",
         "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", "key.pem", "-out", "cert.pem"],
        cwd=where, check=True, capture_output=True, timeout=60)
    return where / "cert.pem", where / "key.pem"


TLS_SERVER = textwrap.dedent("""
    import sys, threading, velqo
    from velqo import ring, security
    cert, key, frame_timeout, idle_timeout = sys.argv[1:]
    ring.SERVER_SSL_CONTEXT = security.server_context(cert, key)
    ring.FRAME_TIMEOUT = float(frame_timeout)
    ring.IDLE_TIMEOUT = float(idle_timeout)
    class Target:
        pass
    with velqo.serving(Target(), alias="t", port=None) as handle:
        print("port", handle.port, flush=True)
        threading.Event().wait()
""")

# what the client sends after the TLS handshake, and the server's line
STALLS = {
    "half a frame": (header(100) + b"x" * 10, "frame not completed within 0.5 s"),
    "nothing": (b"", "no message within 0.7 s: connection idle"),
}


@pytest.mark.parametrize("sent, line", STALLS.values(), ids=STALLS.keys())
def test_frame_and_idle_time_outs_hold_over_tls(tmp_path, certificate, sent, line):
    cert, key = certificate
    script = tmp_path / "tls_server.py"
    script.write_text(TLS_SERVER)
    child = Child(script, cert, key, 0.5, 0.7)
    try:
        port = int(child.expect("port").split()[1])
        context = ssl.create_default_context(cafile=str(cert))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(sent)
                # the server ends the connection by itself
                assert s.recv(100) == b""
        deadline = time.monotonic() + 10
        while line not in "\n".join(child.err):
            assert time.monotonic() < deadline, child.err
            time.sleep(0.05)
    finally:
        child.proc.kill()
        child.wait()
