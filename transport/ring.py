"""Messages on a socket: framing, safe decoding, and the port of an alias.

Wire format.  A message is one frame (``velqo.protocol`` gives the
layout, and ``HEADER`` is its header).  Frames follow each other on the
stream with nothing in between.  A receiver refuses a frame whose header
announces more than its limit (``MAX_FRAME`` bytes unless the connection
was given ``max_frame=``) before reading or allocating anything for it,
and ends the connection.

Decoding.  Payloads are decoded safely by ``velqo.decoding`` (an
allowlist of globals and a one-pass decoder with bounded cost, see there),
whose public names this module re-exports: ``allow``, ``loads``, ``dumps``,
``MAX_DEPTH``, ``PROTOCOL``, ``RefusedGlobal``.  ``trusted=True``
(connection or ``decode``) decodes any pickle: only for peers you trust
with your process.

Security.  Before its first message, a connection can run TLS and prove a
shared key (``velqo.security``), both off by default and set here for
every connection of the process that has no option of its own:
``AUTHKEY`` (else the environment variable ``VELQO_AUTHKEY``),
``SERVER_SSL_CONTEXT`` for the connections that a server accepts,
``CLIENT_SSL_CONTEXT`` for the connections of clients,
``HANDSHAKE_TIMEOUT``, and ``MAX_HANDSHAKES`` for the servers.
"""

from __future__ import annotations

import socket
import ssl
import sys
import zlib
from typing import Any

# ProtocolError is a ConnectionAbortedError so that whoever serves a
# connection treats a bad message like a broken connection: the server's
# handler logs one critical line and ends that connection, and nothing of
# what follows on the stream is read.
from ._wire import ConnectionClosed, ProtocolError
from . import _wire
from ._wire import _BUFSIZE, set_handshake
from .decoding import MAX_DEPTH, PROTOCOL, RefusedGlobal, allow, dumps, loads
from .protocol import DEFAULT_MAX_FRAME, HEADER, frame_too_large
from . import protocol, security

__all__ = [
    "Connection", "ConnectionClosed", "ProtocolError", "RefusedGlobal",
    "MAX_FRAME",
    "MAX_DEPTH", "PROTOCOL", "HEADER", "allow", "encode", "decode", "dumps",
    "loads", "get_port", "PORT_BASE", "PORT_COUNT", "AUTHKEY",
    "SERVER_SSL_CONTEXT", "CLIENT_SSL_CONTEXT", "HANDSHAKE_TIMEOUT",
    "MAX_HANDSHAKES",
    "FRAME_TIMEOUT", "IDLE_TIMEOUT", "MIN_SEND_RATE", "BUFFER_BUDGET",
    "DECODE_FACTOR", "DECODE_LIMIT", "MAX_CONNECTIONS", "connection_cap",
]

#: Limit on the payload size of one received frame, in bytes, for the
#: connections that are given none of their own.
MAX_FRAME = DEFAULT_MAX_FRAME
# The next six are read when a connection is made, like MAX_FRAME.
#: Seconds within which a frame must be complete once its first bytes have
#: arrived (None: no limit); a frame cut off by it ends the connection with
#: ProtocolError.  It also bounds sending, with MIN_SEND_RATE, and the wait
#: of a message to send for room in BUFFER_BUDGET.
FRAME_TIMEOUT = 30.0
#: Seconds a connection may wait for the next message to begin (None: no
#: limit); past them recv() ends the connection with ConnectionAbortedError.
IDLE_TIMEOUT = None
#: Bytes/s at which a peer must at least take a message sent to it (None:
#: no limit): sending one may take FRAME_TIMEOUT plus its size at this rate,
#: then the connection ends with ConnectionAbortedError, so that a peer that
#: reads slowly or not at all cannot hold a message for long.
MIN_SEND_RATE = 64 * 2**10
#: Bytes that the messages bigger than a connection's base buffer may hold
#: at once in the whole process (None: no limit): frames being received,
#: the message each connection received last (until its next recv),
#: messages being sent until the peer has taken them, and what the frames
#: being decoded build beyond their own size (once that passes 1 MiB).  A
#: frame that would pass it is refused with ProtocolError (before it is
#: buffered, or while it is decoded), and its connection ends; a message to
#: send waits up to FRAME_TIMEOUT for room, then its connection ends with
#: ConnectionAbortedError.
BUFFER_BUDGET = 512 * 2**20
#: What one frame may decode to, in estimated bytes of the objects it builds
#: (and of the decoder's own stack and memo): at most DECODE_FACTOR bytes a
#: byte of its payload (but 64 KiB for any frame) and DECODE_LIMIT bytes in
#: all (None: no such bound).
#: A frame that would pass either is refused with ProtocolError as soon as
#: it does, and its connection ends.  Ordinary data takes up to about 20
#: bytes a byte, a list of empty lists about 47; raise DECODE_LIMIT with
#: MAX_FRAME.  ``loads`` and ``decode`` read them at each call.
DECODE_FACTOR = 64
DECODE_LIMIT = 256 * 2**20
# _BUFSIZE (from _wire): base size of a connection's receive buffer; bigger
# frames grow it until the connection is idle.


class Connection(_wire.Connection):
    """Messages over a stream socket, one frame each, with this module's
    settings as they are when the connection is made.

    ``Connection(sock, *, max_frame=None, trusted=False, authkey=None,
    ssl_context=None)``: ``max_frame`` limits the size of a frame, received
    or sent (default ``MAX_FRAME``); ``trusted=True`` decodes any pickle
    instead of the safe subset; ``authkey`` and ``ssl_context`` are kept for
    the handshake before the first message.  FRAME_TIMEOUT, IDLE_TIMEOUT,
    MIN_SEND_RATE and BUFFER_BUDGET apply as documented above.

    The connection reads and writes its socket's descriptor itself (or, for
    a socket of another kind such as an ssl.SSLSocket, calls the socket's
    own recv_into and sendall).  ``recv()`` returns the next message.  It
    raises ConnectionClosed when the peer closed cleanly between messages,
    ConnectionResetError when the connection was reset or a frame was cut
    off, and ProtocolError for a frame that is too big or does not decode;
    each marks the connection closed.  ``send(msg)`` sends one message: a
    reply ``(RESPONSE, msgid, payload)`` whose payload cannot be encoded or
    is too big for the limit goes as a reply carrying a RemoteError that
    says so.  Use a connection from one thread at a time.
    """

    __slots__ = ()

    def __new__(cls, sock: socket.socket, *, max_frame: int | None = None,
                trusted: bool = False, authkey: bytes | str | None = None,
                ssl_context: ssl.SSLContext | None = None) -> Connection:
        return super().__new__(
            cls, sock, max_frame=MAX_FRAME if max_frame is None else max_frame,
            trusted=trusted, authkey=authkey, ssl_context=ssl_context,
            frame_timeout=FRAME_TIMEOUT, idle_timeout=IDLE_TIMEOUT,
            min_send_rate=MIN_SEND_RATE, buffer_budget=BUFFER_BUDGET,
            response=protocol.RESPONSE, remote_error=protocol.RemoteError)


# --------------------------------------------------------------------------
# Connections of a server

#: Descriptors that ``connection_cap`` leaves to the rest of the process
#: (its files, the listening socket, clients it makes itself).
DESCRIPTOR_RESERVE = 64


def connection_cap(limit: int | None = None) -> int | None:
    """The most connections that fit in ``limit`` descriptors (by default
    the process's soft RLIMIT_NOFILE): two each, since a connection holds a
    second one during a long transfer and while it closes, after
    ``DESCRIPTOR_RESERVE``; at least 1.  None where there is no limit to
    read."""
    if limit is None:
        try:
            import resource
        except ImportError:                  # not a POSIX system
            return None
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if limit == resource.RLIM_INFINITY:
            return None
    return max(1, (limit - DESCRIPTOR_RESERVE) // 2)


#: Most connections that a server serves at once (None: no cap), read when
#: the server is made.  Further connections wait in the listen backlog, not
#: accepted, until one ends; reaching the cap and leaving it are logged once
#: each.  The default is ``connection_cap()`` of the descriptor limit when
#: this module was imported: after raising the limit, set it again.
MAX_CONNECTIONS: int | None = connection_cap()


# --------------------------------------------------------------------------
# Frames

def encode(obj: Any) -> bytes:
    """Return the complete frame (header and payload) for ``obj``."""
    payload = dumps(obj)
    return HEADER.pack(len(payload)) + payload


def decode(frame: bytes | bytearray | memoryview, trusted: bool = False,
           max_frame: int | None = None) -> Any:
    """Decode one complete frame as ``encode`` makes it."""
    limit = MAX_FRAME if max_frame is None else max_frame
    frame = memoryview(frame).cast("B")
    if len(frame) < HEADER.size:
        raise ProtocolError(f"truncated frame: {len(frame)} bytes is less "
                            f"than a header")
    (length,) = HEADER.unpack_from(frame)
    if length > limit:
        raise frame_too_large(length, limit)
    if length != len(frame) - HEADER.size:
        raise ProtocolError(f"frame header announces {length} bytes, the "
                            f"frame holds {len(frame) - HEADER.size}")
    return loads(frame[HEADER.size:], trusted)


# --------------------------------------------------------------------------
# Ports

#: First port that get_port() hands out.
PORT_BASE = 20000
#: Number of ports get_port() chooses from.
PORT_COUNT = 10000


def get_port(alias: str) -> int:
    """Return the TCP port of the server for ``alias``.

    ``PORT_BASE + crc32(alias as UTF-8) % PORT_COUNT``, that is a port in
    20000..29999: the same in every process and on every machine (not
    Python's salted ``hash()``), and below Linux's ephemeral range
    (32768..60999) so that it does not clash with outgoing connections.
    Different aliases can share a port; pass an explicit port then.
    """
    if not isinstance(alias, str):
        raise TypeError(f"alias must be a str, not {type(alias).__name__}")
    data = alias.encode("utf-8", "surrogatepass")
    return PORT_BASE + zlib.crc32(data) % PORT_COUNT


# --------------------------------------------------------------------------
# Security settings, read when a connection starts

#: The shared key of every connection that has none of its own (bytes or
#: str), or None: then VELQO_AUTHKEY, when set, else no key.
AUTHKEY: bytes | str | None = None
#: ssl.SSLContext for the connections that a server accepts, or None.
SERVER_SSL_CONTEXT: ssl.SSLContext | None = None
#: ssl.SSLContext for the connections that clients make, or None.
CLIENT_SSL_CONTEXT: ssl.SSLContext | None = None
#: Seconds within which TLS and the key exchange must be done.
HANDSHAKE_TIMEOUT: float | None = 10.0


def _handshake_places() -> int:
    # Each handshake holds a descriptor and a thread: a quarter of the
    # descriptors leaves the rest to the connections past it, and 512
    # bounds the threads that a flood of stalled handshakes can hold.
    try:
        import resource
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return 256
    if soft == resource.RLIM_INFINITY:
        return 512
    return max(16, min(512, soft // 4))


#: Most handshakes (TLS, key) of accepted connections in progress at once in
#: the process (None: no limit); at it, a new connection takes the place of
#: the oldest if that has gone on for ``security.STALE_HANDSHAKE`` seconds,
#: else it is closed at once.  A quarter of the descriptor limit, between
#: 16 and 512 (256 for the usual limit of 1024).
MAX_HANDSHAKES: int | None = _handshake_places()


def _handshake(connection: Connection, sock: socket.socket,
               server_side: bool) -> socket.socket | None:
    return security.handshake(connection, sock, server_side, _settings)


_settings = sys.modules[__name__]
set_handshake(_handshake)
# The message layer imports nothing of the package: it reads DECODE_FACTOR
# and DECODE_LIMIT here at each use, and writes a failed call's RemoteError
# (and the subclasses made for built-in exceptions) itself.
_wire.configure(settings=_settings, remote_error=protocol.RemoteError,
                remote_errors=protocol._typed)
