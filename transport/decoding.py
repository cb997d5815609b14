"""Safe decoding of velqo payloads: the allowlist and the safe decoder.

Payloads are decoded by a safe decoder (in ``velqo._wire``) that reads
the pickle opcodes in one pass and builds the objects itself: a pickle may
build the plain values (None, bools, numbers, str, bytes, bytearray, tuples, lists,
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

A payload must be well formed, end exactly at its STOP, keep memo indexes
dense, refer to no persistent ids, extension codes or out-of-band buffers,
and nest no deeper than ``MAX_DEPTH`` levels, counted through the memo
too.  No dict or set may hold more than 32 keys that share one hash value
(int, float and tuple hashes are not randomized, and such keys cost
quadratic time).  What a payload decodes to is estimated as it is built
(the objects, the references that containers and the memo hold, what a
call of an allowed class may copy) and may not pass its allowance:
``velqo.ring.DECODE_FACTOR`` bytes a byte of payload (64; ordinary data
takes up to about 20, a list of empty lists about 47) and
``velqo.ring.DECODE_LIMIT`` bytes in all (256 MiB), read at each call of
``loads``; a connection's frames also share ``velqo.ring.BUFFER_BUDGET``
meanwhile.  So hostile input (garbage, truncated data, absurd length or
index claims, a tuple nested a million levels deep that would overflow the
C stack when hashed, colliding keys, a small frame that would expand
without bound) fails with ``ProtocolError`` as soon as it shows, instead of
crashing, hanging or allocating without bound.  A long decoding lets other
threads take the interpreter lock every 2 ms (after its first 4 ms).  A
global that the allowlist refuses raises ``RefusedGlobal``, a
``ProtocolError`` that also carries the refused ``module`` and ``name`` and
the decoded ``message``, with a stand-in for the refused object (nothing is
imported or called for it).
``trusted=True`` (``loads``, and ``velqo.ring``'s ``decode`` and
``Connection``) skips the allowlist and the check and decodes any pickle:
only for peers you trust with your process.

The framing around the payloads is ``velqo.ring``'s.
"""

from __future__ import annotations

import builtins
import importlib
import pickle
import sys
import threading
from typing import Any

from . import _wire
from ._wire import ProtocolError, RefusedGlobal
from .protocol import RemoteError

__all__ = ["MAX_DEPTH", "PROTOCOL", "RefusedGlobal", "allow", "find_global",
           "dumps", "loads"]

#: Deepest nesting of containers that the safe decoder accepts.
MAX_DEPTH = _wire.MAX_DEPTH
#: Pickle protocol used for encoding.
PROTOCOL = 5


# --------------------------------------------------------------------------
# Allowlist of globals

def _builtin_table():
    import datetime
    import decimal
    table = {
        ("builtins", name): getattr(builtins, name)
        for name in ("complex", "set", "frozenset", "bytearray", "slice")
    }
    table[("decimal", "Decimal")] = decimal.Decimal
    table[(RemoteError.__module__, "RemoteError")] = RemoteError
    # The datetime types rebuild themselves from a bytes state (and a tzinfo)
    # or from small ints, and check both.
    for name in ("date", "time", "datetime", "timedelta", "timezone"):
        table[("datetime", name)] = getattr(datetime, name)
    return table


def _argument_types():
    """The value types that the decoder calls only with arguments of the
    given types, as pickle itself writes them (never with an iterable that
    could run without end)."""
    import decimal
    seq = (list, tuple)
    return {
        complex: (int, float),
        set: seq,
        frozenset: seq,
        bytearray: (bytes,),
        decimal.Decimal: (str,),
    }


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


# --------------------------------------------------------------------------
# Encoding and decoding of a payload

def dumps(obj: Any) -> bytes:
    """Pickle ``obj`` as velqo sends it (no frame header)."""
    return pickle.dumps(obj, PROTOCOL)


# loads(data, trusted=False) is the decoder's own function (see its
# docstring): no Python call around it.
loads = _wire.loads


# The decoder asks find_global for every global a pickle names, and checks
# the arguments of the calls it makes of the classes above.
_wire.set_global_resolver(find_global)
_wire.set_argument_types(_argument_types())
# velqo.ring owns the bounds of decoding and hands them to _wire: loads()
# needs it, whichever of the two is imported first.
from . import ring as _ring  # noqa: E402,F401
