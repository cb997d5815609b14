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

Decoding.  Payloads are decoded by a restricted unpickler: a pickle may
build the plain values (None, bools, numbers, str, bytes, bytearray,
tuples, lists, dicts, sets, frozensets), and it may name only the globals
on an allowlist: the value types ``complex``, ``slice``,
``set``, ``frozenset``, ``bytearray`` (builtins), ``datetime.date``,
``datetime.time``, ``datetime.datetime``, ``datetime.timedelta``,
``datetime.timezone``, ``decimal.Decimal``, and
``velqo.protocol.RemoteError``.  Anything else (``os.system``, a class of
your own) is refused with ``ProtocolError`` before it is imported or
called.  ``range`` is not on the list: a few bytes of it would let a peer
make the server build a tuple of any length from a request's arguments.
Register your own value types on both ends with::

    velqo.ring.allow("mypkg.geometry", "Point")   # or
    velqo.ring.allow("mypkg.geometry.Point")      # or
    velqo.ring.allow(Point)

Only register types whose construction from untrusted arguments is
harmless: the decoder will call them with whatever a peer sends.

Before a payload is unpickled it is checked opcode by opcode: it must be
well formed, end exactly at its STOP, keep memo indexes dense, refer to
no persistent ids, extension codes or out-of-band buffers, and nest no
deeper than ``MAX_DEPTH`` levels.  So hostile input (garbage, truncated
data, absurd length or index claims, a tuple nested a million levels deep
that would overflow the C stack when hashed) fails with ``ProtocolError``
instead of crashing, hanging or allocating without bound.
``trusted=True`` (connection or ``decode``) skips the allowlist and the
check and decodes any pickle: only for peers you trust with your process.
"""

import io
import pickle
import socket
import struct
import threading
import zlib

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
#: Deepest nesting of containers that the safe decoder accepts.
MAX_DEPTH = 256
#: Pickle protocol used for encoding.
PROTOCOL = 5

#: Size of a connection's receive buffer; bigger frames grow it for a while.
_BUFSIZE = 64 * 1024


class ProtocolError(ConnectionAbortedError):
    """The peer sent something that is not a valid message.

    The connection is marked closed: what follows on the stream cannot be
    trusted.
    """


class ConnectionClosed(EOFError):
    """The peer closed the connection cleanly, between two messages."""


# --------------------------------------------------------------------------
# Allowlist of globals

def _only(kind, *types):
    """Wrap the value type ``kind`` for the decoder: the decoder calls it
    only with arguments of the given ``types``, as pickle itself writes
    them, and never with an iterable that could run without end."""
    def build(*args):
        if not all(isinstance(a, types) for a in args):
            raise TypeError(f"{kind.__name__}() refused arguments of types "
                            + ", ".join(type(a).__name__ for a in args))
        return kind(*args)
    build.__qualname__ = build.__name__ = kind.__name__
    return build


def _builtin_table():
    import datetime
    import decimal
    seq = (list, tuple)
    real = (int, float)
    table = {
        ("builtins", "complex"): _only(complex, *real),
        ("builtins", "set"): _only(set, *seq),
        ("builtins", "frozenset"): _only(frozenset, *seq),
        ("builtins", "bytearray"): _only(bytearray, bytes),
        ("builtins", "slice"): slice,
        ("decimal", "Decimal"): _only(decimal.Decimal, str),
        (RemoteError.__module__, "RemoteError"): RemoteError,
    }
    # The datetime types rebuild themselves from a bytes state (and a tzinfo)
    # or from small ints, and check both.
    for name in ("date", "time", "datetime", "timedelta", "timezone"):
        table[("datetime", name)] = getattr(datetime, name)
    return table


#: (module, name) -> the object the decoder hands out for that global.
_BUILTIN = _builtin_table()
#: (module, name) pairs registered with allow(); resolved by import.
_allowed = set()
_allow_lock = threading.Lock()


def allow(module, name=None):
    """Let the safe decoder build the global ``module.name``.

    ``allow("pkg.mod", "Point")``, ``allow("pkg.mod.Point")`` (split at the
    last point; use the two-argument form for nested classes, whose name
    has a point) or ``allow(Point)`` for the class itself.  Returns the
    ``(module, name)`` pair.  Register a type in every process that must
    decode it: clients decode replies with the same allowlist.
    """
    if name is None and not isinstance(module, str):
        obj = module
        module = getattr(obj, "__module__", None)
        name = getattr(obj, "__qualname__", None)
        if not isinstance(module, str) or not isinstance(name, str):
            raise TypeError(f"cannot allow {obj!r}: it has no module and "
                            "qualified name")
    elif name is None:
        module, _, name = module.rpartition(".")
    if not isinstance(module, str) or not isinstance(name, str):
        raise TypeError("allow() takes strings or a class")
    if not module or not name or "<" in name:
        raise ValueError(f"cannot allow {module!r}, {name!r}: need a module "
                         "and a name in it")
    with _allow_lock:
        _allowed.add((module, name))
    return (module, name)


class _SafeUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        key = (module, name)
        found = _BUILTIN.get(key)
        if found is not None:
            return found
        if key in _allowed:
            return super().find_class(module, name)
        raise ProtocolError(f"refused global '{module}.{name}'; register "
                            "safe types with velqo.ring.allow()")

    def persistent_load(self, pid):
        raise ProtocolError("refused persistent id")


# --------------------------------------------------------------------------
# Structural check of a pickle before it is decoded

# What each opcode does to the check's stack of nesting depths.
(_UNKNOWN, _PUSH, _EMPTY, _MARK, _POP, _DUP, _POP_MARK, _COLLECT, _TUPLE1,
 _TUPLE2, _TUPLE3, _APPEND, _SETITEM, _EXTEND, _CALL, _NEWOBJ_EX, _BUILD,
 _STACK_GLOBAL, _PUT, _MEMOIZE, _GET, _PROTO, _FRAME, _STOP, _REFUSE
 ) = range(25)

# How each opcode's argument is laid out in the stream.
_NOARG, _FIXED, _SIZED, _LINE, _LINE2 = range(5)


def _opcode_table():
    ops = [(_UNKNOWN, _NOARG, 0)] * 256

    def op(code, action, arg=_NOARG, size=0):
        ops[ord(code) if isinstance(code, str) else code] = (action, arg, size)

    # Scalars and strings.
    for c, size in (("K", 1), ("M", 2), ("J", 4), ("G", 8)):
        op(c, _PUSH, _FIXED, size)
    op("N", _PUSH)           # NONE
    op(0x88, _PUSH)          # NEWTRUE
    op(0x89, _PUSH)          # NEWFALSE
    for c in "IFLSV":        # protocol 0 INT, FLOAT, LONG, STRING, UNICODE
        op(c, _PUSH, _LINE)
    for c, size in (("U", 1), ("C", 1), (0x8C, 1), (0x8A, 1),   # short str, bytes, unicode, LONG1
                    ("T", 4), ("B", 4), ("X", 4), (0x8B, 4),    # BINSTRING, BINBYTES, BINUNICODE, LONG4
                    (0x8E, 8), (0x8D, 8), (0x96, 8)):           # BINBYTES8, BINUNICODE8, BYTEARRAY8
        op(c, _PUSH, _SIZED, size)
    # Containers.
    for c in (")", "]", "}", 0x8F):   # EMPTY_TUPLE, EMPTY_LIST, EMPTY_DICT, EMPTY_SET
        op(c, _EMPTY)
    op("(", _MARK)
    for c in ("t", "l", "d", 0x91):    # TUPLE, LIST, DICT, FROZENSET
        op(c, _COLLECT)
    op(0x85, _TUPLE1)
    op(0x86, _TUPLE2)
    op(0x87, _TUPLE3)
    op("a", _APPEND)
    op("s", _SETITEM)
    for c in ("e", "u", 0x90):         # APPENDS, SETITEMS, ADDITEMS
        op(c, _EXTEND)
    # Stack handling.
    op("0", _POP)
    op("2", _DUP)
    op("1", _POP_MARK)
    # Objects.
    op("c", _PUSH, _LINE2)             # GLOBAL: module and name lines
    op(0x93, _STACK_GLOBAL)
    op("R", _CALL)                     # REDUCE
    op(0x81, _CALL)                    # NEWOBJ
    op(0x92, _NEWOBJ_EX)
    op("b", _BUILD)
    op("i", _COLLECT, _LINE2)          # INST: module and name lines
    op("o", _COLLECT)                  # OBJ
    # Memo.
    op("p", _PUT, _LINE)
    op("q", _PUT, _FIXED, 1)
    op("r", _PUT, _FIXED, 4)
    op(0x94, _MEMOIZE)
    op("g", _GET, _LINE)
    op("h", _GET, _FIXED, 1)
    op("j", _GET, _FIXED, 4)
    # Framing.
    op(0x80, _PROTO, _FIXED, 1)
    op(0x95, _FRAME, _FIXED, 8)
    op(".", _STOP)
    # Never accepted: persistent ids, extension codes, out-of-band buffers.
    for c in ("P", "Q", 0x82, 0x83, 0x84, 0x97, 0x98):
        op(c, _REFUSE)
    return ops


_OPS = _opcode_table()
# Opcodes that push a scalar with an argument of fixed size: their full size.
_SCALAR = [0] * 256
for _code, (_action, _arg, _size) in enumerate(_OPS):
    if _action == _PUSH and _arg in (_NOARG, _FIXED):
        _SCALAR[_code] = 1 + _size
del _code, _action, _arg, _size
_OPNAMES = {0x50: "PERSID", 0x51: "BINPERSID", 0x82: "EXT1", 0x83: "EXT2",
            0x84: "EXT4", 0x97: "NEXT_BUFFER", 0x98: "READONLY_BUFFER"}


def _check(data, max_depth):
    """Walk the opcodes of the pickle ``data`` without building anything.

    Tracks, for every stack slot, how deeply the object there nests
    containers, and refuses anything that ``_SafeUnpickler`` could not
    decode safely.  Raises ProtocolError.
    """
    ops = _OPS
    n = len(data)
    i = at = 0
    stack = []          # nesting depth of each object on the stack
    marks = []          # stack lengths at each MARK
    memo = {}           # memo index -> depth of the object stored there
    scalar = _SCALAR
    push = stack.append
    try:
        while True:
            if i >= n:
                raise ProtocolError("truncated data: pickle has no STOP")
            code = data[i]
            # Fast paths for the bulk of big messages: numbers, short
            # strings and the memo entries made for them.  An argument cut
            # off by the end of the data is caught at the next opcode.
            step = scalar[code]
            if step:
                i += step
                push(0)
                continue
            if code == 0x94:                    # MEMOIZE
                memo[len(memo)] = stack[-1]
                i += 1
                continue
            if code == 0x8C:                    # SHORT_BINUNICODE
                i += 2 + data[i + 1]
                push(0)
                continue
            action, arg, size = ops[code]
            at = i
            i += 1
            if arg:
                if arg == _FIXED:
                    value = int.from_bytes(data[i:i + size], "little")
                    i += size
                elif arg == _SIZED:
                    i += size + int.from_bytes(data[i:i + size], "little")
                else:
                    j = data.find(b"\n", i)
                    if arg == _LINE2 and j >= 0:
                        j = data.find(b"\n", j + 1)
                    if j < 0:
                        raise ProtocolError("truncated data in a text opcode")
                    value = data[i:j]
                    i = j + 1
                if i > n:
                    raise ProtocolError(
                        f"truncated data: opcode at offset {at} needs "
                        f"{i - n} more bytes than the message holds")

            # The common opcodes first.
            if action == _PUSH:
                stack.append(0)
                continue
            elif action == _PUT:            # MEMOIZE took its fast path
                index = int(value) if arg == _LINE else value
                if index > len(memo):
                    raise ProtocolError(
                        f"memo index {index} out of order (the memo "
                        f"holds {len(memo)} objects)")
                memo[index] = stack[-1]
                continue
            elif action == _EMPTY:
                stack.append(1)
            elif action == _MARK:
                marks.append(len(stack))
                continue
            elif action == _EXTEND:
                m = marks.pop()
                d = max(stack[m:], default=0) + 1
                del stack[m:]
                if d > stack[-1]:
                    stack[-1] = d
            elif action == _APPEND:
                d = stack.pop() + 1
                if d > stack[-1]:
                    stack[-1] = d
            elif action == _SETITEM:
                d = max(stack.pop(), stack.pop()) + 1
                if d > stack[-1]:
                    stack[-1] = d
            elif action == _TUPLE1:
                stack[-1] += 1
            elif action == _TUPLE2 or action == _TUPLE3:
                k = 2 if action == _TUPLE2 else 3
                if len(stack) < k:
                    raise IndexError
                d = max(stack[-k:]) + 1
                del stack[-k:]
                stack.append(d)
            elif action == _COLLECT:
                m = marks.pop()
                d = max(stack[m:], default=0) + 1
                del stack[m:]
                stack.append(d)
            elif action == _GET:
                index = int(value) if arg == _LINE else value
                if index not in memo:
                    raise ProtocolError(f"memo index {index} was never set")
                stack.append(memo[index])
            elif action == _CALL:
                d = stack.pop()
                stack[-1] = max(stack[-1], d) + 1
            elif action == _NEWOBJ_EX:
                if len(stack) < 3:
                    raise IndexError
                d = max(stack[-3:]) + 1
                del stack[-3:]
                stack.append(d)
            elif action == _BUILD:
                d = stack.pop() + 1
                if d > stack[-1]:
                    stack[-1] = d
            elif action == _STACK_GLOBAL:
                stack.pop()
                stack[-1] = 0
                continue
            elif action == _POP:
                if marks and marks[-1] == len(stack):
                    marks.pop()
                else:
                    stack.pop()
                continue
            elif action == _DUP:
                stack.append(stack[-1])
                continue
            elif action == _POP_MARK:
                del stack[marks.pop():]
                continue
            elif action == _FRAME:
                if value > n - i:
                    raise ProtocolError("truncated data: frame runs past "
                                        "the end of the message")
                continue
            elif action == _PROTO:
                if value > pickle.HIGHEST_PROTOCOL:
                    raise ProtocolError(f"unsupported pickle protocol {value}")
                continue
            elif action == _STOP:
                if i != n:
                    raise ProtocolError(f"{n - i} bytes of junk after the "
                                        "end of the pickle")
                if len(stack) != 1 or marks:
                    raise ProtocolError("malformed pickle: unbalanced stack")
                return
            elif action == _REFUSE:
                raise ProtocolError(f"refused opcode {_OPNAMES[code]}")
            else:
                raise ProtocolError(f"invalid opcode 0x{code:02x} at "
                                    f"offset {at}")
            # Only the opcodes that may deepen the top object get here.
            if stack[-1] > max_depth:
                raise ProtocolError(f"message nests deeper than {max_depth} "
                                    "levels")
    except (IndexError, ValueError):
        if i >= n:
            raise ProtocolError("truncated data: the pickle runs past the "
                                "end of the message") from None
        raise ProtocolError(f"malformed pickle: stack underflow or bad "
                            f"argument near offset {at}") from None


# --------------------------------------------------------------------------
# Encoding and decoding

def dumps(obj):
    """Pickle ``obj`` as velqo sends it (no frame header)."""
    return pickle.dumps(obj, PROTOCOL)


def loads(data, trusted=False):
    """Decode one payload (no frame header).

    Safe decoding (the default) raises ProtocolError for anything that is
    not a well-formed pickle of allowed values.  ``trusted=True`` unpickles
    anything: only for data from a peer you trust.
    """
    if not isinstance(data, bytes):
        data = bytes(data)
    if trusted:
        try:
            return pickle.loads(data)
        except Exception as e:
            raise ProtocolError(f"undecodable message: {type(e).__name__}: "
                                f"{e}") from None
    try:
        _check(data, MAX_DEPTH)
        return _SafeUnpickler(io.BytesIO(data)).load()
    except ProtocolError:
        raise
    except Exception as e:
        raise ProtocolError(f"undecodable message: {type(e).__name__}: "
                            f"{e}") from None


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
