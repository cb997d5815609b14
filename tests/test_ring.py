"""velqo.ring: encoding and framing on a stream, the frame limit, what a
connection does with hostile frames and with what it cannot encode, and
the port of an alias (the safe decoding itself: test_decoding.py)."""

import json
import math
import os
import pickle
import socket
import struct
import subprocess
import sys
import threading

import pytest

from support import HOSTILE, VALUES, Evil, frame, header
from velqo import ring
from velqo.protocol import REQUEST, RESPONSE, RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")


class FeedSocket:
    """A socket that reads from fixed data, at most ``chunk`` bytes a call,
    and counts its calls."""

    def __init__(self, data=b"", chunk=None):
        self.data = memoryview(bytes(data))
        self.pos = 0
        self.chunk = chunk
        self.recv_calls = 0
        self.sent = []

    def recv_into(self, buf):
        self.recv_calls += 1
        n = len(buf) if self.chunk is None else min(len(buf), self.chunk)
        piece = self.data[self.pos:self.pos + n]
        buf[:len(piece)] = piece
        self.pos += len(piece)
        return len(piece)

    def sendall(self, data):
        self.sent.append(bytes(data))

    def fileno(self):
        return 1000

    def close(self):
        pass


# --------------------------------------------------------------------------
# Round trips

def exchange(a, b, value):
    """Send ``value`` on ``a`` from another thread (a big frame does not fit
    in the socket buffer) and return what ``b`` receives."""
    sender = threading.Thread(target=a.send, args=(value,))
    sender.start()
    try:
        return b.recv()
    finally:
        sender.join()


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_round_trip(pair, value):
    got = exchange(*pair, value)
    assert type(got) is type(value)
    assert got == value


def test_round_trip_keeps_shared_and_recursive_structure(pair):
    a, b = pair
    shared = [1]
    loop = []
    loop.append(loop)
    a.send((shared, shared, loop))
    first, second, got_loop = b.recv()
    assert first is second
    assert got_loop[0] is got_loop


def test_encode_decode_frame():
    encoded = ring.encode({"k": [1, 2]})
    # an 8-byte big-endian length, then the protocol 5 pickle
    assert encoded == frame(ring.dumps({"k": [1, 2]}))
    assert encoded[8:10] == b"\x80\x05"
    assert ring.decode(encoded) == {"k": [1, 2]}
    with pytest.raises(ring.ProtocolError, match="announces"):
        ring.decode(encoded + b"x")
    with pytest.raises(ring.ProtocolError, match="exceeds the limit of 4"):
        ring.decode(encoded, max_frame=4)


# --------------------------------------------------------------------------
# Framing on the stream

def test_messages_already_buffered_need_no_further_reads():
    msgs = [(REQUEST, i, "a.f", (i,), {}) for i in range(50)]
    sock = FeedSocket(b"".join(ring.encode(m) for m in msgs))
    conn = ring.Connection(sock)
    assert [conn.recv() for _ in msgs] == msgs
    assert sock.recv_calls == 1
    with pytest.raises(ring.ConnectionClosed):
        conn.recv()


@pytest.mark.parametrize("chunk", [1, 3, 8, 9, 4096])
def test_messages_split_across_reads(chunk):
    msgs = ["a" * 100, {"b": list(range(300))}, b"c" * 70000, None]
    sock = FeedSocket(b"".join(ring.encode(m) for m in msgs), chunk=chunk)
    conn = ring.Connection(sock)
    assert [conn.recv() for _ in msgs] == msgs


def test_big_frame_is_read_in_few_calls():
    size = 3 * 2**20
    sock = FeedSocket(ring.encode(b"z" * size))
    conn = ring.Connection(sock)
    assert conn.recv() == b"z" * size
    # The buffer doubles while the frame arrives: a handful of reads.
    assert sock.recv_calls <= 2 + math.ceil(math.log2(size / ring._BUFSIZE))


def test_each_message_goes_out_in_one_sendall():
    sock = FeedSocket()
    conn = ring.Connection(sock)
    msgs = [1, "two", b"3" * 200000]
    for m in msgs:
        conn.send(m)
    assert len(sock.sent) == len(msgs)
    assert [ring.decode(frame) for frame in sock.sent] == msgs


def test_tcp_nodelay_is_set(tcp_pair):
    client, _ = tcp_pair
    ring.Connection(client)
    assert client.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)


def test_clean_close_between_messages(pair):
    a, b = pair
    a.send("last")
    a._sock.close()
    assert b.recv() == "last"
    with pytest.raises(ring.ConnectionClosed) as info:
        b.recv()
    assert not isinstance(info.value, (ConnectionResetError,
                                       ConnectionAbortedError,
                                       BrokenPipeError))
    assert isinstance(info.value, Exception)
    assert b.closed


@pytest.mark.parametrize("cut", [3, 8, 20], ids=["in header", "after header",
                                                  "in payload"])
def test_frame_cut_off_is_a_reset(cut):
    sock = FeedSocket(ring.encode("x" * 100)[:cut])
    conn = ring.Connection(sock)
    with pytest.raises(ConnectionResetError, match="middle of a frame"):
        conn.recv()
    assert conn.closed


def test_reset_by_peer(tcp_pair):
    client, server = tcp_pair
    conn = ring.Connection(server)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                      struct.pack("ii", 1, 0))
    client.close()                        # sends a reset
    with pytest.raises(ConnectionResetError):
        conn.recv()
    assert conn.closed


def test_closed_follows_the_writable_flag(pair):
    a, _ = pair
    assert not a.closed and a._onwebs is False
    a._closed = True
    assert a.closed


# --------------------------------------------------------------------------
# Frame size limit

@pytest.mark.parametrize("claim", [2**40, 2**64 - 1])
def test_oversized_header_refused_before_allocation(claim, peak_memory):
    conn = ring.Connection(FeedSocket(header(claim) + b"\x80\x05"))
    with pytest.raises(ring.ProtocolError) as info:
        conn.recv()
    assert str(info.value) == (f"frame of {claim} bytes exceeds the limit "
                               f"of {ring.MAX_FRAME} bytes")
    assert conn.closed
    assert peak_memory() < 2**20


def test_buffer_grows_with_data_received_not_with_the_claim(peak_memory):
    conn = ring.Connection(FeedSocket(header(50 * 2**20) + b"\x80" * 100))
    with pytest.raises(ConnectionResetError):
        conn.recv()
    assert peak_memory() < 2**20


@pytest.mark.parametrize("configure", ["keyword", "module default"])
def test_frame_limit_is_inclusive_and_configurable(configure, monkeypatch):
    payload = ring.dumps(b"q" * 200)
    if configure == "keyword":
        make = lambda sock: ring.Connection(sock, max_frame=len(payload))
    else:
        monkeypatch.setattr(ring, "MAX_FRAME", len(payload))
        make = ring.Connection
    exact = make(FeedSocket(ring.encode(b"q" * 200)))
    assert exact.recv() == b"q" * 200
    over = make(FeedSocket(ring.encode(b"q" * 201)))
    with pytest.raises(ring.ProtocolError, match=f"limit of {len(payload)} "):
        over.recv()


# --------------------------------------------------------------------------
# Hostile frames on a connection

@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_pickle_calling_os_system_does_not_run(pair, tmp_path, protocol):
    marker = tmp_path / "ran"
    a, b = pair
    a._sock.sendall(frame(pickle.dumps(Evil(os.system, f"touch {marker}"), protocol)))
    with pytest.raises(ring.RefusedGlobal) as info:
        b.recv()
    assert f"'{os.system.__module__}.system'" in str(info.value)
    assert not marker.exists()
    # The frame was read whole: the connection goes on, in step.
    assert not b.closed
    a.send("after")
    assert b.recv() == "after"


def test_hostile_frame_closes_the_connection():
    conn = ring.Connection(FeedSocket(frame(HOSTILE["deep tuple as dict key"])
                                      + ring.encode("after")))
    with pytest.raises(ring.ProtocolError, match="deeper than"):
        conn.recv()
    assert conn.closed
    assert issubclass(ring.ProtocolError, ConnectionAbortedError)


# --------------------------------------------------------------------------
# Sending what cannot be encoded

class Unpicklable:
    def __reduce__(self):
        raise ValueError("not today")


@pytest.mark.parametrize("payload, type_name", [
    (threading.Lock(), "_thread.lock"),
    (lambda: 0, "function"),
    ((x for x in ()), "generator"),
    (Unpicklable(), f"{__name__}.Unpicklable"),
])
def test_unencodable_reply_becomes_remote_error(pair, payload, type_name):
    a, b = pair
    a.send((RESPONSE, 9, payload))
    kind, msgid, err = b.recv()
    assert (kind, msgid) == (RESPONSE, 9)
    assert isinstance(err, RemoteError)
    assert str(err).startswith(f"cannot encode result of type {type_name}: ")
    a.send("still usable")
    assert b.recv() == "still usable"


def test_unencodable_other_message_raises_and_sends_nothing(pair):
    a, b = pair
    with pytest.raises(Exception):
        a.send((REQUEST, 1, "f", (threading.Lock(),), {}))
    a.send("next")
    assert b.recv() == "next"


def test_too_big_reply_becomes_remote_error():
    sock = FeedSocket()
    conn = ring.Connection(sock, max_frame=1000)
    conn.send((RESPONSE, 4, b"x" * 5000))
    kind, msgid, err = ring.decode(sock.sent[0])
    assert isinstance(err, RemoteError)
    assert "exceeds the limit of 1000 bytes" in str(err)
    with pytest.raises(ValueError, match="exceeds the limit"):
        conn.send(b"x" * 5000)
    assert len(sock.sent) == 1


class Meddler:
    """Changes the size of a dict each time it is pickled, as another
    thread updating the server's statistics could."""

    def __init__(self, victim):
        self.victim = victim
        self.n = 0

    def __reduce__(self):
        self.n += 1
        self.victim[("10.0.0.1", self.n)] = {}
        return (complex, (1.0, 2.0))


def test_dict_changed_while_encoding_is_sent_from_a_snapshot(pair):
    a, b = pair
    stats = {("127.0.0.1", 1): {"calc.add": {"count": 1}}}
    stats[("127.0.0.1", 2)] = {"calc.f": Meddler(stats)}
    before = len(stats)
    a.send((RESPONSE, 1, stats))
    kind, msgid, got = b.recv()
    assert isinstance(got, dict)
    assert got[("127.0.0.1", 1)] == {"calc.add": {"count": 1}}
    assert got[("127.0.0.1", 2)] == {"calc.f": complex(1.0, 2.0)}
    assert len(stats) > before               # the meddling did happen


# --------------------------------------------------------------------------
# Ports

ALIASES = ["", "calc", "Calc", "é-ü", "x" * 500, "\ud800"]


@pytest.mark.parametrize("alias", ALIASES)
def test_port_in_documented_range(alias):
    port = ring.get_port(alias)
    assert type(port) is int
    assert 20000 <= port <= 29999


@pytest.mark.parametrize("alias, port", [
    ("", 20000), ("calc", 28111), ("Calc", 25377), ("é-ü", 21168),
])
def test_port_of_an_alias_is_fixed(alias, port):
    # 20000 + crc32 of the UTF-8 text modulo 10000: clients and servers of
    # every version must find each other
    assert ring.get_port(alias) == port


def test_port_is_the_same_in_other_processes():
    code = ("import json, sys; from velqo.ring import get_port; "
            "print(json.dumps([get_port(a) for a in json.loads(sys.argv[1])]))")
    mine = [ring.get_port(a) for a in ALIASES[:-1]]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for seed in ("1", "2"):
        env["PYTHONHASHSEED"] = seed
        out = subprocess.run([sys.executable, "-P", "-c", code,
                              json.dumps(ALIASES[:-1])], env=env, check=True,
                             capture_output=True, text=True, timeout=60)
        assert json.loads(out.stdout) == mine
    assert len(set(mine)) == len(mine)


def test_port_needs_a_str():
    with pytest.raises(TypeError):
        ring.get_port(b"calc")
