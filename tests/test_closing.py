"""How a server closes a connection: it ends its output first, then reads
and drops what the peer still sends, for a bounded time and number of
bytes, so that closing does not reset the connection and throw away the
replies that the peer has not read yet."""

import pickle
import socket
import threading

import pytest

import velqo
from velqo.protocol import REQUEST, RESPONSE

from support import JOIN_SECONDS, RecordingLogger, client_of, frame, header, running_server

KIB = 1024


class Echo:
    def echo(self, value):
        return value


def _request(msgid, value):
    return frame(pickle.dumps((REQUEST, msgid, "e.echo", (value,), {}), 5))


# A header over the frame limit, refused as soon as it is read.
REFUSED = header(2**40)


def _small_window_socket():
    """A client socket whose receive buffer holds little: what the server
    sends waits in the server's send queue until the client reads."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * KIB)
    sock.settimeout(JOIN_SECONDS)
    return sock


def _read_to_end(sock, step=1 * KIB):
    """Everything the server sends, read a little at a time, and how the
    stream ended: "end", or the name of the error that ended it."""
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(step)
        except OSError as e:
            return bytes(data), type(e).__name__
        if not chunk:
            return bytes(data), "end"
        data += chunk


def _replies(data):
    """The replies in `data`, then "cut off" if its last frame is not whole."""
    replies, offset = [], 0
    while offset + 8 <= len(data):
        end = offset + 8 + int.from_bytes(data[offset:offset + 8], "big")
        if end > len(data):
            break
        replies.append(pickle.loads(data[offset + 8:end]))
        offset = end
    return replies if offset == len(data) else [*replies, "cut off"]


@pytest.fixture
def echo_server():
    with velqo.serving(Echo(), alias="e", port=None) as handle:
        handle.server.log = RecordingLogger()
        yield handle


def test_replies_before_a_refused_frame_reach_a_slow_reader(echo_server):
    """Many connections, each pipelining valid requests, then a refused
    frame and much more, in one write; each client reads only once the
    server has closed, and slowly: every reply arrives, then the end."""
    values = [bytes([n]) * (4 * KIB) for n in range(4)]
    blob = (b"".join(_request(n, v) for n, v in enumerate(values))
            + REFUSED + b"j" * (256 * KIB))
    expected = [(RESPONSE, n, v) for n, v in enumerate(values)]
    log = echo_server.server.log
    outcomes = []
    for _ in range(6):                     # 300 connections, 50 at a time
        socks = []
        done = len(log.lines("critical"))
        try:
            for _ in range(50):
                sock = _small_window_socket()
                socks.append(sock)
                sock.connect(echo_server.address)
                try:
                    sock.sendall(blob)
                except OSError:            # the reset of a server that drops it all
                    pass
            # each refused and finished: two lines
            assert log.wait_for(lambda log: len(log.lines("critical")) >= done + 100)
            for sock in socks:
                data, end = _read_to_end(sock)
                outcomes.append((_replies(data), end))
        finally:
            for sock in socks:
                sock.close()
    assert [o for o in outcomes if o != (expected, "end")] == []


def _feed(sock, chunk, pause, stop):
    """Send `chunk` every `pause` seconds until the server ends the
    connection (or `stop` is set); returns how it ended."""
    try:
        while not stop.wait(pause):
            sock.sendall(chunk)
    except OSError as e:
        return type(e).__name__
    return "stopped"


@pytest.mark.slow
@pytest.mark.parametrize("chunk, pause", [(64 * KIB, 0), (100, 0.01)],
                         ids=["flood", "trickle"])
def test_a_peer_that_never_stops_sending_is_closed_all_the_same(chunk, pause):
    """The peer reads nothing and sends on after a refused frame: fast (it
    passes the bytes the server reads while closing) or slowly (it outlasts
    the time the server gives it).  The connection ends either way, and
    another client is served meanwhile."""
    with running_server(obj=Echo(), alias="e") as server:
        sock = _small_window_socket()
        stop = threading.Event()
        ended = []
        try:
            sock.connect(server.server_address)
            sock.sendall(_request(1, b"r" * (1 << 20)) + REFUSED)
            feeder = threading.Thread(target=lambda: ended.append(
                _feed(sock, b"j" * chunk, pause, stop)))
            feeder.start()
            with client_of(server, alias="e", timeout=JOIN_SECONDS) as other:
                assert other.echo("meanwhile") == "meanwhile"
            feeder.join(JOIN_SECONDS)
            assert ended and ended[0] in ("ConnectionResetError", "BrokenPipeError"), ended
        finally:
            stop.set()
            sock.close()
        assert server.log.wait_for(lambda log: not server.statistics)


def test_a_stop_ends_a_closing_connection_within_its_grace():
    """A connection closing after a refused frame waits for its slow reader;
    stopping the server ends that wait (the stop reports a clean end well
    within a grace shorter than the wait), and the reply still arrives."""
    value = b"r" * (1 << 20)
    with velqo.serving(Echo(), alias="e", port=None) as handle:
        log = handle.server.log = RecordingLogger()
        with _small_window_socket() as sock:
            sock.connect(handle.address)
            sock.sendall(_request(1, value) + REFUSED)
            assert log.wait_for(lambda log: any(
                line.endswith(" disconnected!") for line in log.lines("critical")))
            assert handle.stop(grace=1.0) is True
            data, end = _read_to_end(sock, step=64 * KIB)
    assert (_replies(data), end) == ([(RESPONSE, 1, value)], "end")
