"""Safe decoding of velqo payloads: the allowlist and the restricted unpickler.

Payloads are decoded by a restricted unpickler: a pickle may build the
plain values (None, bools, numbers, str, bytes, bytearray, tuples, lists,
dicts, sets, frozensets), and it may name only the globals on an
allowlist: the value types ``complex``, ``slice``, ``set``,
``frozenset``, ``bytearray`` (builtins), ``datetime.date``,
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
``trusted=True`` (``loads``, and ``velqo.ring``'s ``decode`` and
``Connection``) skips the allowlist and the check and decodes any pickle:
only for peers you trust with your process.

The framing around the payloads is ``velqo.ring``'s.
"""

from __future__ import annotations

import importlib
import io
import pickle
import pickletools
import sys
import threading
from typing import Any

from ._wire import ProtocolError
from .protocol import RemoteError

__all__ = ["MAX_DEPTH", "PROTOCOL", "allow", "find_global", "dumps", "loads"]

#: Deepest nesting of containers that the safe decoder accepts.
MAX_DEPTH = 256
#: Pickle protocol used for encoding.
PROTOCOL = 5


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


def allow(module: str | type, name: str | None = None) -> tuple[str, str]:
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


def find_global(module: str, name: str) -> Any:
    """Return the object that a pickle's global ``module.name`` stands for.

    A built-in value type comes from the table above; a registered global
    is imported (only then) and looked up, its dotted name attribute by
    attribute.  Anything else raises ProtocolError.
    """
    key = (module, name)
    found = _BUILTIN.get(key)
    if found is not None:
        return found
    if key not in _allowed:
        raise ProtocolError(f"refused global '{module}.{name}'; register "
                            "safe types with velqo.ring.allow()")
    # The audit event pickle's own lookup raises for every global it imports.
    sys.audit("pickle.find_class", module, name)
    found = owner = importlib.import_module(module)
    try:
        for part in name.split("."):
            found = getattr(found, part)
    except AttributeError:
        raise AttributeError(f"Can't get attribute {name!r} on "
                             f"{owner!r}") from None
    return found


class _SafeUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        return find_global(module, name)

    def persistent_load(self, pid):
        raise ProtocolError("refused persistent id")


# --------------------------------------------------------------------------
# Structural check of a pickle before it is decoded

# What each opcode does to the check's stack of nesting depths.
(_UNKNOWN, _PUSH, _EMPTY, _MARK, _POP, _DUP, _POP_MARK, _COLLECT, _TUPLE1,
 _TUPLE2, _TUPLE3, _APPEND, _SETITEM, _EXTEND, _CALL, _NEWOBJ_EX, _BUILD,
 _STACK_GLOBAL, _PUT, _MEMOIZE, _GET, _PROTO, _FRAME, _STOP, _REFUSE
 ) = range(25)

#: Opcode name (as pickletools calls it) -> its action in the check.
#: Opcodes missing here are invalid.
_ACTION = {
    name: action
    for action, names in (
        (_PUSH, "NONE NEWTRUE NEWFALSE INT BININT BININT1 BININT2 LONG LONG1 "
                "LONG4 FLOAT BINFLOAT STRING BINSTRING SHORT_BINSTRING "
                "BINBYTES SHORT_BINBYTES BINBYTES8 BYTEARRAY8 UNICODE "
                "SHORT_BINUNICODE BINUNICODE BINUNICODE8 GLOBAL"),
        (_EMPTY, "EMPTY_TUPLE EMPTY_LIST EMPTY_DICT EMPTY_SET"),
        (_MARK, "MARK"),
        (_COLLECT, "TUPLE LIST DICT FROZENSET INST OBJ"),
        (_TUPLE1, "TUPLE1"),
        (_TUPLE2, "TUPLE2"),
        (_TUPLE3, "TUPLE3"),
        (_APPEND, "APPEND"),
        (_SETITEM, "SETITEM"),
        (_EXTEND, "APPENDS SETITEMS ADDITEMS"),
        (_POP, "POP"),
        (_DUP, "DUP"),
        (_POP_MARK, "POP_MARK"),
        (_STACK_GLOBAL, "STACK_GLOBAL"),
        (_CALL, "REDUCE NEWOBJ"),
        (_NEWOBJ_EX, "NEWOBJ_EX"),
        (_BUILD, "BUILD"),
        (_PUT, "PUT BINPUT LONG_BINPUT"),
        (_MEMOIZE, "MEMOIZE"),
        (_GET, "GET BINGET LONG_BINGET"),
        (_PROTO, "PROTO"),
        (_FRAME, "FRAME"),
        (_STOP, "STOP"),
        # Never accepted: persistent ids, extension codes, out-of-band buffers.
        (_REFUSE, "PERSID BINPERSID EXT1 EXT2 EXT4 NEXT_BUFFER "
                  "READONLY_BUFFER"),
    )
    for name in names.split()
}

# How each opcode's argument is laid out in the stream: none, a fixed number
# of bytes, a little-endian length of `size` bytes and that many bytes, one
# text line, two text lines.
_NOARG, _FIXED, _SIZED, _LINE, _LINE2 = range(5)

#: Byte size of the length prefix of each variable-size argument kind.
_LENGTH_SIZE = {
    pickletools.TAKEN_FROM_ARGUMENT1: 1,
    pickletools.TAKEN_FROM_ARGUMENT4: 4,
    pickletools.TAKEN_FROM_ARGUMENT4U: 4,
    pickletools.TAKEN_FROM_ARGUMENT8U: 8,
}


def _argument_layout(op, action):
    """The ``(layout, size)`` of the argument of the pickletools opcode ``op``."""
    arg = op.arg
    if arg is None or action == _REFUSE:     # refused before its argument
        return _NOARG, 0
    if arg is pickletools.stringnl_noescape_pair:
        return _LINE2, 0
    if arg.n == pickletools.UP_TO_NEWLINE:
        return _LINE, 0
    if arg.n > 0:
        return _FIXED, arg.n
    return _SIZED, _LENGTH_SIZE[arg.n]


def _opcode_table():
    """The byte value of each opcode -> (action, layout, size), and the
    byte value of each opcode by name."""
    ops = [(_UNKNOWN, _NOARG, 0)] * 256
    codes = {}
    for op in pickletools.opcodes:
        code = ord(op.code)
        codes[op.name] = code
        action = _ACTION.get(op.name, _UNKNOWN)
        ops[code] = (action, *_argument_layout(op, action))
    return ops, codes


_OPS, _CODE = _opcode_table()
_OPNAME = {code: name for name, code in _CODE.items()}
# Opcodes that push a scalar with an argument of fixed size: their full size.
_SCALAR = [0] * 256
for _code, (_action, _arg, _size) in enumerate(_OPS):
    if _action == _PUSH and _arg in (_NOARG, _FIXED):
        _SCALAR[_code] = 1 + _size
del _code, _action, _arg, _size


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
    memoize = _CODE["MEMOIZE"]
    short_unicode = _CODE["SHORT_BINUNICODE"]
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
            if code == memoize:
                memo[len(memo)] = stack[-1]
                i += 1
                continue
            if code == short_unicode:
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
                raise ProtocolError(f"refused opcode {_OPNAME[code]}")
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
# Encoding and decoding of a payload

def dumps(obj: Any) -> bytes:
    """Pickle ``obj`` as velqo sends it (no frame header)."""
    return pickle.dumps(obj, PROTOCOL)


def loads(data: bytes | bytearray | memoryview,
          trusted: bool = False) -> Any:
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
