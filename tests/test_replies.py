"""One table of replies, good and malformed, sent by a tiny fake server to
both clients: Client and AsyncClient must answer each one alike, to the
letter, and go on (or connect anew) alike."""

import asyncio
import os
import pickle

import pytest

from support import Evil, FakeServer, frame, header
from velqo import ring
from velqo.aio import AsyncClient
from velqo.client import Client
from velqo.protocol import (REQUEST, RESPONSE, AuthenticationError,
                            HandshakeError, RemoteError, refusal_reply)

pytestmark = pytest.mark.usefixtures("no_leaks")

ADDRESS = "127.0.0.1:{port}"
LIMIT = 64 * 2**20


def pickled(message):
    """``message`` as a frame, pickled as it is (around the encoder)."""
    return frame(pickle.dumps(message, 5))


def reply(message):
    """The first request gets ``message`` as its reply."""
    return lambda msgid: pickled(message(msgid) if callable(message)
                                 else message)


def raw(data, hang_up=False):
    """The first request gets the bytes ``data``; then, with ``hang_up``,
    the server closes the connection."""
    return (lambda msgid: data), hang_up


OK = "ok"


def not_an_answer(shown):
    """The error of a message, shown as ``shown``, that answers no call."""
    return (ring.ProtocolError, "reply from {address} does not answer "
            f"request 1 (calc.add): {shown}")


# What the first request gets, what the call gives (a value, or an error
# class and its text), and whether the connection stays for the next call.
TABLE = {
    "tuple": (reply(lambda i: (RESPONSE, i, "x")), (OK, "x"), True),
    "list": (reply(lambda i: [RESPONSE, i, "x"]), (OK, "x"), True),
    "remote error": (
        reply(lambda i: (RESPONSE, i, RemoteError(
            "ValueErrorcalc.add(1, 2) boom", None, "ValueError", "boom",
            "calc.add(1, 2)"))),
        (ValueError, "ValueError: boom (calc.add(1, 2))"), True),
    "not a reply": (reply("not a reply"), not_an_answer("'not a reply'"),
                    False),
    "None": (reply(None), not_an_answer("None"), False),
    "a request": (reply(lambda i: (REQUEST, i, None)),
                  not_an_answer("(0, 1, None)"), False),
    "two elements": (reply(lambda i: (RESPONSE, i)), not_an_answer("(1, 1)"),
                     False),
    "four elements": (reply(lambda i: (RESPONSE, i, "x", "y")),
                      not_an_answer("(1, 1, 'x', 'y')"), False),
    "another msgid": (reply((RESPONSE, 999, "stale")),
                      not_an_answer("(1, 999, 'stale')"), False),
    "unhashable msgid": (reply((RESPONSE, [1], "x")),
                         not_an_answer("(1, [1], 'x')"), False),
    "no msgid": (reply((RESPONSE, None, "x")),
                 not_an_answer("(1, None, 'x')"), False),
    "refused for the key": (
        reply(refusal_reply(AuthenticationError, "this server requires an "
                            "authentication key")),
        (AuthenticationError, "{address} refused the connection: this "
         "server requires an authentication key"), False),
    "refused for TLS, as a list": (
        reply(list(refusal_reply(HandshakeError,
                                 "this server requires TLS"))),
        (HandshakeError, "{address} refused the connection: this server "
         "requires TLS"), False),
    "a refusal of another type": (
        reply((RESPONSE, None, RemoteError("no", None, "ValueError", "no"))),
        not_an_answer("(1, None, RemoteError('ValueError: no'))"), False),
    "absurd header": (raw(header(2**40)), (
        ring.ProtocolError, "bad reply from {address} to calc.add: frame of "
        f"{2**40} bytes exceeds the limit of {LIMIT} bytes"), False),
    "garbage payload": (raw(frame(b"abc")), (
        ring.ProtocolError, "bad reply from {address} to calc.add: "
        "{garbage}"), False),
    "code-running reply": (
        reply(lambda i: (RESPONSE, i, Evil(os.system, "true"))),
        (ring.RefusedGlobal, "bad reply from {address} to calc.add: refused "
         f"global '{os.system.__module__}.system'{{allow}}"), True),
    "code-running non-reply": (
        reply(lambda i: (REQUEST, i, Evil(os.system, "true"))),
        (ring.ProtocolError, "bad reply from {address} to calc.add: refused "
         f"global '{os.system.__module__}.system'{{allow}}"), False),
    "hang-up": (raw(b"", hang_up=True), (
        ConnectionAbortedError, "{address} closed the connection while "
        "waiting for the reply to calc.add"), False),
    "half a header": (raw(header(100)[:3], hang_up=True), (
        ConnectionResetError, "connection to {address} lost while waiting "
        "for the reply to calc.add: connection closed in the middle of a "
        "frame (3 of 8 bytes received)"), False),
    "half a payload": (raw(header(100) + b"x" * 40, hang_up=True), (
        ConnectionResetError, "connection to {address} lost while waiting "
        "for the reply to calc.add: connection closed in the middle of a "
        "frame (48 of 108 bytes received)"), False),
}


def texts_of_the_decoder():
    """What the decoder says of the garbage payload and of a refused global
    (the decoder's texts are its own, not the clients')."""
    try:
        ring.loads(b"abc")
    except ring.ProtocolError as e:
        garbage = str(e)
    try:
        ring.loads(pickle.dumps(Evil(os.system, "true"), 5))
    except ring.RefusedGlobal as e:
        refused = str(e)
    prefix = f"refused global '{os.system.__module__}.system'"
    return {"garbage": garbage, "allow": refused[len(prefix):]}


class FirstRequest:
    """A far end that answers the first request as the table says and the
    later ones (on any connection) with the sum of the arguments."""

    def __init__(self, first):
        if isinstance(first, tuple):
            self.first, self.hang_up = first
        else:
            self.first, self.hang_up = first, False
        self.answered = 0

    def __call__(self, conn, msg):
        self.answered += 1
        if self.answered > 1:
            conn.send((RESPONSE, msg[1], sum(msg[3])))
            return None
        data = self.first(msg[1])
        if data:
            conn._sock.sendall(data)
        return False if self.hang_up else None


def outcome(call):
    try:
        return (OK, call())
    except Exception as e:
        return (e, str(e))


def with_client(port):
    with Client("calc", port=port, timeout=10) as c:
        first = outcome(lambda: c.add(1, 2))
        stays = c.connected
        second = outcome(lambda: c.add(3, 4))
    return first, stays, second


def with_async_client(port):
    async def main():
        async with AsyncClient("calc", port=port, timeout=10) as c:
            try:
                first = (OK, await c.add(1, 2))
            except Exception as e:
                first = (e, str(e))
            stays = c.connected
            return first, stays, (OK, await c.add(3, 4))

    return asyncio.run(asyncio.wait_for(main(), 30))


CLIENTS = {"Client": with_client, "AsyncClient": with_async_client}


@pytest.mark.parametrize("run", CLIENTS.values(), ids=CLIENTS.keys())
@pytest.mark.parametrize("first, expected, stays", TABLE.values(),
                         ids=TABLE.keys())
def test_both_clients_answer_each_reply_alike(run, first, expected, stays):
    handler = FirstRequest(first)
    with FakeServer(handler) as server:
        got, stayed, second = run(server.port)
        connections = server.connections
    kind, value = expected
    if kind is OK:
        assert got == (OK, value)
    else:
        error, text = got
        assert isinstance(error, kind), (type(error), text)
        address = ADDRESS.format(port=server.port)
        assert text == value.format(address=address, **texts_of_the_decoder())
    # The next call goes on the same connection, or on a new one once the
    # reply ended the first.
    assert (stayed, second, connections) == (stays, (OK, 7), 1 if stays else 2)


def test_a_refused_global_in_a_reply_never_runs(tmp_path):
    marker = tmp_path / "ran"
    evil = reply(lambda i: (RESPONSE, i, Evil(os.system, f"touch {marker}")))
    for run in CLIENTS.values():
        with FakeServer(FirstRequest(evil)) as server:
            (error, _), stayed, _ = run(server.port)
        assert isinstance(error, ring.RefusedGlobal) and stayed
    assert not marker.exists()
