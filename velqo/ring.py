"""Messages on a socket: framing, safe decoding, and the port of an alias.

Wire format.  A message is one frame::

    +-----------------------------+--------------------------------+
    | length: 8 bytes, big-endian | payload: ``length`` bytes,     |
    | unsigned                    | the message pickled (proto. 5) |
    +-----------------------------+--------------------------------+

Frames follow each other on the stream with nothing in between.  A
receiver refuses a frame whose header announces more than its limit
(``MAX_FRAME`` bytes unless the connection was given ``max_frame=``)
before reading or allocating anything for it, and ends the connection.

Decoding.  Payloads are decoded safely by ``velqo.decoding`` (an
allowlist of globals and a structural check first, see there), whose
public names this module re-exports: ``allow``, ``loads``, ``dumps``,
``MAX_DEPTH``, ``PROTOCOL``.  ``trusted=True`` (connection or ``decode``)
decodes any pickle: only for peers you trust with your process.
"""

import socket
import struct
import zlib

# ProtocolError is a ConnectionAbortedError so that whoever serves a
# connection treats a bad message like a broken connection: the server's
# handler logs one critical line and ends that connection, and nothing of
# what follows on the stream is read.
from ._wire import ConnectionClosed, ProtocolError
from .decoding import MAX_DEPTH, PROTOCOL, allow, dumps, loads
from .protocol import RESPONSE, RemoteError

__all__ = [
    "Connection", "ConnectionClosed", "ProtocolError", "MAX_FRAME",
    "MAX_DEPTH", "PROTOCOL", "HEADER", "allow", "encode", "decode", "dumps",
    "loads", "get_port", "PORT_BASE", "PORT_COUNT",
]

#: Frame header: the payload length, 8 bytes, big-endian, unsigned.
HEADER = struct.Struct(">Q")
#: Default limit on the payload size of one received frame, in bytes.
MAX_FRAME = 64 * 2**20
#: Size of a connection's receive buffer; bigger frames grow it for a while.
_BUFSIZE = 64 * 1024


# --------------------------------------------------------------------------
# Frames

def encode(obj):
    """Return the complete frame (header and payload) for ``obj``."""
    payload = dumps(obj)
    return HEADER.pack(len(payload)) + payload


def decode(frame, trusted=False, max_frame=None):
    """Decode one complete frame as ``encode`` makes it."""
    limit = MAX_FRAME if max_frame is None else max_frame
    frame = memoryview(frame).cast("B")
    if len(frame) < HEADER.size:
        raise ProtocolError(f"truncated frame: {len(frame)} bytes is less "
                            f"than a header")
    (length,) = HEADER.unpack_from(frame)
    if length > limit:
        raise ProtocolError(f"frame of {length} bytes exceeds the limit of "
                            f"{limit} bytes")
    if length != len(frame) - HEADER.size:
        raise ProtocolError(f"frame header announces {length} bytes, the "
                            f"frame holds {len(frame) - HEADER.size}")
    return loads(bytes(frame[HEADER.size:]), trusted)


def _type_name(obj):
    cls = type(obj)
    module = getattr(cls, "__module__", None)
    if module in (None, "builtins"):
        return cls.__qualname__
    return f"{module}.{cls.__qualname__}"


def _snapshot(obj, depth=0):
    """A copy of the containers in ``obj``, each copied in one call (which
    the interpreter lock keeps whole even while other threads mutate it);
    other objects are shared."""
    if depth > MAX_DEPTH:
        return obj
    cls = type(obj)
    if cls is dict:
        return {k: _snapshot(v, depth + 1) for k, v in obj.copy().items()}
    if cls is list:
        return [_snapshot(v, depth + 1) for v in obj.copy()]
    if cls is tuple:
        return tuple(_snapshot(v, depth + 1) for v in obj)
    if cls is set or cls is frozenset:
        return cls(obj.copy())
    return obj


def _is_reply(msg):
    try:
        return type(msg) is tuple and len(msg) == 3 and msg[0] == RESPONSE
    except Exception:
        return False


# --------------------------------------------------------------------------
# The connection

class Connection:
    """Messages over a stream socket, one frame each.

    ``Connection(sock)`` wraps a connected socket (and sets TCP_NODELAY on
    it when it is TCP).  ``max_frame`` limits the size of a frame, received
    or sent (default: the module's ``MAX_FRAME`` when the connection is made);
    ``trusted=True`` decodes any pickle instead of the safe subset.

    ``recv()`` returns the next message.  It raises ConnectionClosed when
    the peer closed cleanly between messages, ConnectionResetError when
    the connection was reset or a frame was cut off, and ProtocolError
    for a frame that is too big or does not decode; each marks the
    connection closed.  ``send(msg)`` sends one message.  Use a connection
    from one thread at a time.
    """

    def __init__(self, sock, *, max_frame=None, trusted=False):
        self._sock = sock
        self._closed = False
        self._onwebs = False      # read by the server: print and echo requests
        self.max_frame = MAX_FRAME if max_frame is None else int(max_frame)
        self.trusted = bool(trusted)
        self._buf = bytearray(_BUFSIZE)
        self._start = 0           # first unread byte in _buf
        self._end = 0             # end of received data in _buf
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except (OSError, AttributeError):
            pass                  # not TCP (a socketpair, a unix socket)

    @property
    def closed(self):
        """True once the connection has ended (either side)."""
        if self._closed:
            return True
        try:
            return self._sock.fileno() < 0
        except Exception:
            return True

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<{type(self).__name__} {state} {self._sock!r}>"

    def fileno(self):
        return self._sock.fileno()

    def close(self):
        """Mark the connection closed and close its socket."""
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass

    # -- receiving ---------------------------------------------------------

    def _fill(self, need):
        """Read until at least ``need`` unread bytes are buffered."""
        while self._end - self._start < need:
            if self._start + need > len(self._buf) and (
                    self._start or self._end == len(self._buf)):
                self._make_room(need)
            with memoryview(self._buf) as view:
                try:
                    got = self._sock.recv_into(view[self._end:])
                except TimeoutError:
                    raise         # nothing consumed; the caller may retry
                except OSError:
                    self._closed = True
                    raise
            if not got:
                self._closed = True
                have = self._end - self._start
                if have == 0:
                    raise ConnectionClosed("connection closed by the peer")
                raise ConnectionResetError(
                    f"connection closed in the middle of a frame ({have} of "
                    f"{need} bytes received)")
            self._end += got

    def _make_room(self, need):
        """Make free space at the end of the buffer for a frame of ``need``
        bytes: move the unread data to the front, or, when the buffer is
        full of it, double the buffer (up to ``need``).  So the buffer grows
        with the data actually received, not with what a header claims."""
        start, end = self._start, self._end
        have = end - start
        if start:
            self._buf[:have] = self._buf[start:end]
        else:
            new = bytearray(min(need, 2 * len(self._buf)))
            new[:have] = self._buf
            self._buf = new
        self._start, self._end = 0, have

    def recv(self):
        """Wait for the next message and return it."""
        if self._closed:
            raise ConnectionClosed("connection is closed")
        self._fill(HEADER.size)
        (length,) = HEADER.unpack_from(self._buf, self._start)
        if length > self.max_frame:
            self._closed = True
            raise ProtocolError(f"frame of {length} bytes exceeds the limit "
                                f"of {self.max_frame} bytes")
        self._fill(HEADER.size + length)
        begin = self._start + HEADER.size
        with memoryview(self._buf) as view:
            payload = bytes(view[begin:begin + length])
        self._start = begin + length
        if self._start == self._end:
            self._start = self._end = 0
            if len(self._buf) > _BUFSIZE:
                self._buf = bytearray(_BUFSIZE)
        try:
            return loads(payload, self.trusted)
        except ProtocolError:
            self._closed = True
            raise

    # -- sending -----------------------------------------------------------

    @staticmethod
    def _encode(msg):
        """Return the pickle of ``msg``."""
        for _ in range(3):
            try:
                return dumps(msg)
            except RuntimeError as e:
                # Another thread changed a dict or a set while it was being
                # pickled (the server's statistics, for one): try again.
                if "changed size during iteration" not in str(e):
                    raise
        # Still changing: pickle a snapshot, each container copied at once.
        return dumps(_snapshot(msg))

    def send(self, msg):
        """Send one message.

        A reply ``(RESPONSE, msgid, payload)`` whose payload cannot be
        encoded, or is too big for the limit, is sent as a reply carrying a
        RemoteError that says so.  Any other message that cannot be encoded
        raises before anything is sent.
        """
        reply = _is_reply(msg)
        try:
            payload = self._encode(msg)
        except Exception as e:
            if not reply:
                raise
            payload = self._encode((msg[0], msg[1], RemoteError(
                f"cannot encode result of type {_type_name(msg[2])}: "
                f"{type(e).__name__}: {e}")))
        length = len(payload)
        if length > self.max_frame:
            if not reply:
                raise ValueError(f"message of {length} bytes exceeds the "
                                 f"limit of {self.max_frame} bytes")
            payload = self._encode((msg[0], msg[1], RemoteError(
                f"cannot send result of type {_type_name(msg[2])}: {length} "
                f"bytes exceeds the limit of {self.max_frame} bytes")))
        try:
            self._sock.sendall(HEADER.pack(len(payload)) + payload)
        except OSError:           # a timeout too: part of a frame may be out
            self._closed = True
            raise


# --------------------------------------------------------------------------
# Ports

#: First port that get_port() hands out.
PORT_BASE = 20000
#: Number of ports get_port() chooses from.
PORT_COUNT = 10000


def get_port(alias):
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
