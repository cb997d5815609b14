"""The key exchange of a velqo connection, and the errors of its handshake,
without I/O: bytes in, bytes out.

Each end proves to the other that it knows the shared key, without
sending it, by a mutual HMAC-SHA256 challenge and response over fresh
random nonces::

    client -> server   HELLO (8 bytes) + client nonce (32 bytes)
    server -> client   server nonce (32) + HMAC(key, "velqo server" + cn + sn)
    client -> server   HMAC(key, "velqo client" + sn + cn)

``ClientHandshake`` and ``ServerHandshake`` are the two ends.  A driver
sends what ``start()`` returns, then reads at most ``wanted`` bytes at a
time (never more: what follows the exchange is the first frame), hands
them to ``receive`` and sends what it returns, until ``wanted`` is 0.
When the peer closes the stream or the reading fails, ``lost(exc)`` is
the error to raise; when the time runs out, ``timed_out(seconds)``.
``velqo.security`` drives them over sockets, ``velqo.aio`` over asyncio
streams.
"""

from __future__ import annotations

import hmac
import secrets
from collections.abc import Callable

from ._wire import ConnectionClosed    # noqa: F401  (in a signature)

__all__ = ["HandshakeError", "AuthenticationError", "ClientHandshake",
           "ServerHandshake", "HELLO", "TLS_RECORD", "TLS_HINT",
           "TLS_REFUSAL", "tls_failed", "tls_untrusted", "tls_timed_out",
           "not_tls"]

#: First bytes a client with a key sends: as long as a frame header, which
#: announces, read as one, a frame far beyond any limit.
HELLO = b"VELQOAU1"
NONCE = 32
DIGEST = 32                   # HMAC-SHA256
_SERVER_PROOF = b"velqo server"
_CLIENT_PROOF = b"velqo client"
#: First byte of a TLS ClientHello.
TLS_RECORD = 0x16
#: What a client adds when its server closed the connection during TLS.
TLS_HINT = ("does the server use TLS? It may also have too many handshakes "
            "in progress")


class HandshakeError(ConnectionAbortedError):
    """The TLS or authentication handshake of a connection failed."""


class AuthenticationError(HandshakeError):
    """The peer does not know the key, or has none, or uses one where this
    end has none."""


# The classes are shown where users import them from.
HandshakeError.__module__ = AuthenticationError.__module__ = "velqo.security"


def _proof(key: bytes, label: bytes, first: bytes, second: bytes) -> bytes:
    return hmac.new(key, label + first + second, "sha256").digest()


def _reason(exc: BaseException | None) -> str:
    if exc is None or isinstance(exc, EOFError) or not str(exc):
        return ""
    return f" ({exc})"


class _Exchange:
    """What both ends share: the bytes of the current message as they come
    in, and how many are still wanted."""

    def __init__(self, key: bytes, who: str) -> None:
        if not isinstance(key, bytes) or not key:
            raise ValueError("the key exchange needs a key of bytes")
        self._key = key
        self._who = who              # the peer, as errors name it
        self._part = bytearray()
        self._size = 0               # bytes of the current message; 0: done
        self.received = 0            # bytes received in all

    @property
    def wanted(self) -> int:
        """Bytes to read next, at most; 0 once the exchange is done."""
        return self._size - len(self._part)

    @property
    def done(self) -> bool:
        """The exchange has ended: it passed, or ``receive`` raised."""
        return self._size == 0

    def start(self) -> bytes:
        """The bytes to send first."""
        return b""

    def receive(self, data: bytes) -> bytes:
        """Take ``data`` from the peer (at most ``wanted`` bytes) and return
        what to send back (b"" until a whole message is in); raises
        AuthenticationError when the peer fails the exchange."""
        if len(data) > self.wanted:
            raise ValueError(f"{len(data)} bytes given where at most "
                             f"{self.wanted} are wanted")
        self._part += data
        self.received += len(data)
        if self.wanted or not data:
            return b""
        message, self._part = bytes(self._part), bytearray()
        return self._step(message)

    def _step(self, message: bytes) -> bytes:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"<{type(self).__name__} wanting {self.wanted} bytes>"


class ClientHandshake(_Exchange):
    """The client's end: it checks the server's proof before it gives its
    own, so that a server that does not know the key (an impostor, say)
    gets no valid answer from the client."""

    def __init__(self, key: bytes, who: str) -> None:
        super().__init__(key, who)
        self._nonce = secrets.token_bytes(NONCE)
        self._size = NONCE + DIGEST        # the server's nonce and proof

    def start(self) -> bytes:
        return HELLO + self._nonce

    def _step(self, message: bytes) -> bytes:
        self._size = 0                     # the last message, either way
        server_nonce, server_proof = message[:NONCE], message[NONCE:]
        expected = _proof(self._key, _SERVER_PROOF, self._nonce, server_nonce)
        if not hmac.compare_digest(server_proof, expected):
            raise AuthenticationError(
                f"{self._who} failed authentication: its key differs from "
                "this client's (the client sent no proof of its own)")
        return _proof(self._key, _CLIENT_PROOF, server_nonce, self._nonce)

    def lost(self, exc: BaseException) -> AuthenticationError:
        """The error when the server closed the connection, or reading from
        it or writing to it failed with ``exc``."""
        return AuthenticationError(
            f"{self._who} closed the connection during authentication"
            + _reason(exc) + ": it may use no key, or TLS, or have too many "
            "handshakes in progress")

    def timed_out(self, seconds: float | None) -> AuthenticationError:
        return AuthenticationError(f"{self._who} did not answer the "
                                   "authentication in time")


class ServerHandshake(_Exchange):
    """The server's end.  A client that sends anything but HELLO first is
    refused: ``refusal`` then holds the reason to tell it and ``head`` the
    first bytes it sent (the header of a frame, from a velqo client without
    a key)."""

    REFUSAL = "this server requires an authentication key"

    def __init__(self, key: bytes, who: str) -> None:
        super().__init__(key, who)
        self._size = len(HELLO)
        self._next: Callable[[bytes], bytes] = self._hello
        self._proved = False         # this server's proof went out
        self.refusal: str | None = None
        self.head = b""

    def _step(self, message: bytes) -> bytes:
        return self._next(message)

    def _hello(self, message: bytes) -> bytes:
        if message != HELLO:
            self._size = 0
            self.refusal, self.head = self.REFUSAL, message
            raise AuthenticationError(f"{self._who} offered no "
                                      "authentication key")
        self._size, self._next = NONCE, self._challenge
        return b""

    def _challenge(self, client_nonce: bytes) -> bytes:
        self._client_nonce = client_nonce
        self._server_nonce = secrets.token_bytes(NONCE)
        self._size, self._next = DIGEST, self._answer
        self._proved = True
        return self._server_nonce + _proof(self._key, _SERVER_PROOF,
                                           client_nonce, self._server_nonce)

    def _answer(self, answer: bytes) -> bytes:
        self._size = 0
        expected = _proof(self._key, _CLIENT_PROOF, self._server_nonce,
                          self._client_nonce)
        if not hmac.compare_digest(answer, expected):
            raise AuthenticationError(f"{self._who} failed authentication: "
                                      "wrong key")
        return b""

    def lost(self, exc: BaseException) -> ConnectionClosed | AuthenticationError:
        """The error when the client closed the connection or reading from
        it failed with ``exc``: ConnectionClosed when it left before sending
        anything (it tried nothing, which is not worth a log line)."""
        if self.received == 0 and isinstance(exc, EOFError):
            from .protocol import closed_by_peer    # it imports this module
            return closed_by_peer()
        # A velqo client whose key differs leaves after this server's proof.
        after = (", after this server's proof: its key may differ from this "
                 "server's") if self._proved else ""
        return AuthenticationError(f"{self._who} left during authentication"
                                   + _reason(exc) + after)

    def timed_out(self, seconds: float | None) -> AuthenticationError:
        return AuthenticationError(f"{self._who} did not authenticate within "
                                   f"{seconds:g} s")


# --------------------------------------------------------------------------
# TLS: the handshake itself is ssl's; these are its errors as velqo shows
# them (``who`` is "server HOST:PORT" or "client HOST:PORT").

def tls_failed(who: str, exc: BaseException, hint: bool) -> HandshakeError:
    """TLS with ``who`` failed with ``exc``; a client adds ``TLS_HINT``."""
    return HandshakeError(f"TLS with {who} failed{_reason(exc)}"
                          + (f": {TLS_HINT}" if hint else ""))


def tls_untrusted(who: str, verify_message: str) -> HandshakeError:
    """The certificate of the server ``who`` did not verify."""
    return HandshakeError(f"TLS with {who} failed: its certificate is not "
                          f"trusted: {verify_message}")


def tls_timed_out(who: str, seconds: float) -> HandshakeError:
    return HandshakeError(f"{who} did not complete TLS within {seconds:g} s")


def not_tls(who: str) -> HandshakeError:
    """A client that a TLS server requires TLS of sent something else."""
    return HandshakeError(f"{who} did not start TLS")


#: What a TLS server tells a client that sent a plain frame.
TLS_REFUSAL = "this server requires TLS"
