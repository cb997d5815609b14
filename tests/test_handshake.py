"""The key exchange alone, bytes in and bytes out: the two ends against
each other, against a peer written out here with hmac, and against wrong,
truncated and garbage input."""

import hmac
import importlib.util
import os
from pathlib import Path

import pytest

from velqo import ring
from velqo.handshake import HELLO
from velqo.protocol import (AuthenticationError, ClientHandshake,
                            ServerHandshake)

KEY = b"correct horse battery staple"
OTHER = b"another key altogether"
CLIENT, SERVER = "server 127.0.0.1:1", "client 127.0.0.1:2"
FUZZER = Path(__file__).resolve().parent.parent / "bench" / "fuzz_handshake.py"


def _hmac(key, label, first, second):
    return hmac.new(key, label + first + second, "sha256").digest()


def feed(end, data, chunk):
    """Hand ``data`` to ``end`` in pieces of at most ``chunk`` bytes, no
    more than it wants at a time (as a driver reads); what it answers."""
    out = b""
    while data:
        assert end.wanted, f"{len(data)} bytes left over"
        piece, data = data[:min(chunk, end.wanted)], data[min(chunk,
                                                              end.wanted):]
        out += end.receive(piece)
    return out


def run(client_key, server_key, chunk=64):
    """Both ends in memory; returns what each sent, or raises the error of
    the first end that refused."""
    client = ClientHandshake(client_key, CLIENT)
    server = ServerHandshake(server_key, SERVER)
    hello = client.start()
    assert server.start() == b""
    challenge = feed(server, hello, chunk)
    answer = feed(client, challenge, chunk)
    assert feed(server, answer, chunk) == b""
    assert client.done and server.done
    assert client.wanted == server.wanted == 0
    return hello, challenge, answer


@pytest.mark.parametrize("chunk", [1, 7, 64])
def test_the_same_key_passes_in_any_pieces(chunk):
    hello, challenge, answer = run(KEY, KEY, chunk)
    assert (len(hello), len(challenge), len(answer)) == (40, 64, 32)
    # Fresh nonces each time: nothing of one exchange replays another.
    again = run(KEY, KEY, chunk)
    assert hello[8:] != again[0][8:] and challenge[:32] != again[1][:32]


def test_the_bytes_on_the_wire():
    # Each end against a peer that computes the proofs by itself.
    client = ClientHandshake(KEY, CLIENT)
    hello = client.start()
    assert hello[:8] == HELLO == b"VELQOAU1"
    nonce = os.urandom(32)
    answer = client.receive(nonce + _hmac(KEY, b"velqo server", hello[8:],
                                          nonce))
    assert answer == _hmac(KEY, b"velqo client", nonce, hello[8:])

    server = ServerHandshake(KEY, SERVER)
    mine = os.urandom(32)
    assert server.receive(HELLO) == b""
    challenge = server.receive(mine)
    theirs = challenge[:32]
    assert challenge[32:] == _hmac(KEY, b"velqo server", mine, theirs)
    assert server.receive(_hmac(KEY, b"velqo client", theirs, mine)) == b""
    assert server.done


def test_a_client_gives_no_proof_to_a_server_with_another_key():
    client = ClientHandshake(KEY, CLIENT)
    server = ServerHandshake(OTHER, SERVER)
    challenge = feed(server, client.start(), 64)
    with pytest.raises(AuthenticationError) as info:
        client.receive(challenge)
    assert str(info.value) == (
        "server 127.0.0.1:1 failed authentication: its key differs from "
        "this client's (the client sent no proof of its own)")
    assert KEY.decode() not in str(info.value)
    # It ended there: nothing more is taken, nothing is ever answered.
    assert client.done and client.wanted == 0
    with pytest.raises(ValueError):
        client.receive(challenge)


@pytest.mark.parametrize("answer", [
    lambda theirs, mine: _hmac(OTHER, b"velqo client", theirs, mine),
    lambda theirs, mine: _hmac(KEY, b"velqo server", theirs, mine),
    lambda theirs, mine: _hmac(KEY, b"velqo client", mine, theirs),
    lambda theirs, mine: bytes(32),
], ids=["another key", "the server's label", "nonces swapped", "zeros"])
def test_a_server_refuses_a_wrong_proof(answer):
    server = ServerHandshake(KEY, SERVER)
    mine = os.urandom(32)
    theirs = feed(server, HELLO + mine, 64)[:32]
    with pytest.raises(AuthenticationError) as info:
        server.receive(answer(theirs, mine))
    assert str(info.value) == ("client 127.0.0.1:2 failed authentication: "
                               "wrong key")
    assert server.done and server.wanted == 0


@pytest.mark.parametrize("first", [
    ring.HEADER.pack(30),                 # a plain frame: a keyless client
    b"\x16\x03\x01\x00\xc8\x01\x00\x00",  # the start of TLS
    b"VELQOAU2",                           # almost a hello
], ids=["frame header", "TLS record", "near miss"])
def test_anything_but_hello_is_refused_at_once(first):
    server = ServerHandshake(KEY, SERVER)
    with pytest.raises(AuthenticationError) as info:
        feed(server, first, 64)
    assert str(info.value) == ("client 127.0.0.1:2 offered no "
                               "authentication key")
    # What the driver tells the client, and the header it drains by.
    assert server.refusal == "this server requires an authentication key"
    assert server.head == first
    assert server.wanted == 0


# The server's error when its client stops after ``sent`` bytes (the
# server's challenge goes out once the hello and the nonce are in).
CUT_OFF = {
    "nothing": (b"", ring.ConnectionClosed, "connection closed by the peer"),
    "half a hello": (HELLO[:5], AuthenticationError,
                     "client 127.0.0.1:2 left during authentication"),
    "half a nonce": (HELLO + b"n" * 10, AuthenticationError,
                     "client 127.0.0.1:2 left during authentication"),
    "after the challenge": (HELLO + b"n" * 32, AuthenticationError,
                            "client 127.0.0.1:2 left during authentication, "
                            "after this server's proof: its key may differ "
                            "from this server's"),
    "half a proof": (HELLO + b"n" * 48, AuthenticationError,
                     "client 127.0.0.1:2 left during authentication, after "
                     "this server's proof: its key may differ from this "
                     "server's"),
}


@pytest.mark.parametrize("sent, kind, text", CUT_OFF.values(),
                         ids=CUT_OFF.keys())
def test_a_server_whose_client_stops(sent, kind, text):
    server = ServerHandshake(KEY, SERVER)
    feed(server, sent, 64)
    assert server.wanted > 0 and not server.done
    error = server.lost(EOFError())
    assert (type(error), str(error)) == (kind, text)
    # A reset is a reason worth telling; running out of time is its own.
    reset = server.lost(ConnectionResetError("reset by peer"))
    assert type(reset) is AuthenticationError
    assert "left during authentication (reset by peer)" in str(reset)
    assert str(server.timed_out(0.5)) == ("client 127.0.0.1:2 did not "
                                          "authenticate within 0.5 s")


@pytest.mark.parametrize("received", [0, 1, 40, 63])
def test_a_client_whose_server_stops(received):
    client = ClientHandshake(KEY, CLIENT)
    client.start()
    assert client.receive(b"r" * received) == b""
    assert client.wanted == 64 - received
    assert str(client.lost(EOFError())) == (
        "server 127.0.0.1:1 closed the connection during authentication: it "
        "may use no key, or TLS, or have too many handshakes in progress")
    assert str(client.timed_out(10)) == ("server 127.0.0.1:1 did not answer "
                                         "the authentication in time")


def test_more_than_wanted_is_a_driver_error_and_changes_nothing():
    server = ServerHandshake(KEY, SERVER)
    with pytest.raises(ValueError):
        server.receive(HELLO + b"n")      # the nonce is the next message
    assert server.wanted == 8
    feed(server, HELLO, 64)
    assert server.wanted == 32


@pytest.mark.parametrize("key", [b"", "text", None])
def test_an_end_needs_a_key_of_bytes(key):
    for end in (ClientHandshake, ServerHandshake):
        with pytest.raises(ValueError):
            end(key, CLIENT)


def test_a_seeded_fuzzing_run_finds_nothing():
    spec = importlib.util.spec_from_file_location("fuzz_handshake", FUZZER)
    fuzzer = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fuzzer)
    counts, failures = fuzzer.run(9000, seed=1)
    assert failures == []
    # Every way through the ends was taken, so the run checked something.
    for outcome in ["server_case accepted", "server_case refused",
                    "server_case wrong proof", "server_case cut short",
                    "client_case accepted", "client_case wrong proof",
                    "client_case cut short", "reply_case answer",
                    "reply_case not an answer", "reply_case refusal"]:
        assert counts.get(outcome, 0) > 50, (outcome, counts)
