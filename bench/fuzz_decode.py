"""Differential fuzzing of the safe decoder (velqo.ring.loads).

Generates pickles of allowed values (nested containers, ints of every
size, floats, str with surrogates, bytes, sets, frozensets, datetimes,
Decimal, complex, shared and recursive references; protocols 0 to 5),
mutates most of them (byte flips, truncations, splices, inserted opcodes,
huge length claims, memo index games, deep nesting, keys sharing one hash),
adds shapes that build far more than they weigh (DUP, GET and MEMOIZE
floods, calls that copy one memoized argument again and again, BUILD of one
memoized state) and decodes each with the safe decoder and with a
reference: pickle's own unpickler limited to the same globals.  Some cases
run with a tight allowance (velqo.ring's DECODE_FACTOR and DECODE_LIMIT),
so that a refusal comes at any point of a decoding.  Every case must end one
of these ways, anything else is a finding:

  - unmutated input whose reference decoding succeeds: the safe decoder
    returns an equal value (same types, float bits, sharing of mutable
    containers, dict order);
  - any input: the safe decoder returns what the reference returns (when
    the reference succeeds without naming a global off the list), or it
    raises ProtocolError;
  - under a tight allowance, also: ProtocolError for passing it.

Besides, the value it returns nests at most MAX_DEPTH levels, its decoded
size stays within its allowance (twice it, for what estimates miss), and the
worker's peak memory does not jump.  The cases run in child processes: a crash or a hang of one is
caught, its input saved under --crashes, and the worker replaced.

    python fuzz_decode.py [--seconds S | --cases N] [--seed K] [--jobs J]
                          [--decoder MODULE:FUNCTION] [--crashes DIR]

Prints the figures (cases run, outcomes, rate, the slowest case and the
largest amplification) and exits with 1 when anything was found.
"""

import argparse
import collections
import datetime
import decimal
import hashlib
import io
import json
import math
import multiprocessing as mp
import multiprocessing.connection as mpc
import os
import pickle
import pickletools
import pkgutil
import random
import resource
import struct
import sys
import time

# The globals a safe decoder may build, written out here independently of
# velqo: the reference unpickler resolves only these.
ALLOWED = {
    ("builtins", "complex"), ("builtins", "slice"), ("builtins", "set"),
    ("builtins", "frozenset"), ("builtins", "bytearray"),
    ("datetime", "date"), ("datetime", "time"), ("datetime", "datetime"),
    ("datetime", "timedelta"), ("datetime", "timezone"),
    ("decimal", "Decimal"), ("velqo.protocol", "RemoteError"),
}
MAX_DEPTH = 256
BATCH = 200                    # cases per request to a worker
HANG_SECONDS = 20.0            # one case running longer is a hang
RSS_JUMP = 256 * 2**20         # peak memory growth of one decoding that is a finding
DECODE_FACTOR = 64             # the allowance of a case (velqo.ring's settings) ...
DECODE_LIMIT = 64 * 2**20      # ... unless it has one of its own (--decode-limit)
AMPLIFICATION_SLACK = 2        # a result past this many times its allowance ...
AMPLIFICATION_FLOOR = 2**16    # ... and this many bytes counts as out of proportion
CASE_CAP = 8 * 2**20           # largest case the generator makes

# Outcomes that are fine; every other outcome is a finding.
FINE = {"equal", "refused", "refused-unmutated-global",
        "refused-unmutated-old-protocol", "refused-tight-allowance"}
# The text of a refusal for passing the allowance.
PAST_ALLOWANCE = "would decode to more than"


# --------------------------------------------------------------------------
# Values

SPECIAL_INTS = [0, 1, -1, 2**7 - 1, 2**7, 2**8 - 1, 2**8, 2**15, 2**16 - 1,
                2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32, 2**63 - 1,
                2**63, -2**63, 2**64, 2**100, -2**100, 10**300]
SPECIAL_FLOATS = [0.0, -0.0, 1.5, math.inf, -math.inf, math.nan, 5e-324,
                  1.7976931348623157e308, 2.0**-1022, 1e16, 0.1]
ALPHABET = ["a", "é", "\x00", "\n", "\\", "'", "\u20ac", "\U0001f600",
            "\ud800", "\udfff", "\udc80", "漢", " ", "\x7f", "\uffff"]
UTC = datetime.timezone.utc


class Values:
    """Random allowed values; ``made`` keeps earlier containers so that
    later ones can share or contain them (memo references)."""

    def __init__(self, rng):
        self.rng = rng
        self.made = []

    def int(self):
        r = self.rng
        kind = r.random()
        if kind < 0.4:
            return r.choice(SPECIAL_INTS) + r.choice((0, 0, 1, -1))
        if kind < 0.7:
            return r.randint(-300, 300)
        return r.getrandbits(r.choice((8, 31, 64, 65, 200, 2000))) * r.choice((1, -1))

    def float(self):
        r = self.rng
        if r.random() < 0.5:
            return r.choice(SPECIAL_FLOATS) * r.choice((1, -1))
        return struct.unpack("<d", r.getrandbits(64).to_bytes(8, "little"))[0]

    def str(self):
        r = self.rng
        n = r.choice((0, 1, 3, 10, 40, 300))
        return "".join(r.choice(ALPHABET) if r.random() < 0.5
                       else chr(r.randint(32, 0x10FFFF) if r.random() < 0.2
                                else r.randint(32, 126))
                       for _ in range(n))

    def bytes(self):
        r = self.rng
        n = r.choice((0, 1, 5, 100, 300, 70000 if r.random() < 0.02 else 20))
        return r.randbytes(n)

    def scalar(self):
        r = self.rng
        return r.choice((
            lambda: None, lambda: True, lambda: False, self.int, self.float,
            self.str, self.bytes, lambda: bytearray(self.bytes()),
            lambda: complex(self.float(), self.float()),
            lambda: decimal.Decimal(r.choice(
                ("0", "-1.50", "1E+999", "NaN", "-Infinity", "sNaN",
                 str(self.int()), repr(abs(self.float()))))),
            lambda: datetime.datetime(r.randint(1, 9999), r.randint(1, 12),
                                      r.randint(1, 28), r.randint(0, 23),
                                      r.randint(0, 59), r.randint(0, 59),
                                      r.randint(0, 999999),
                                      tzinfo=r.choice((None, UTC, self.zone())),
                                      fold=r.randint(0, 1)),
            lambda: datetime.date(r.randint(1, 9999), r.randint(1, 12), r.randint(1, 28)),
            lambda: datetime.time(r.randint(0, 23), r.randint(0, 59),
                                  tzinfo=r.choice((None, self.zone()))),
            lambda: datetime.timedelta(r.randint(-999999999, 999999999),
                                       r.randint(0, 86399), r.randint(0, 999999)),
            self.zone,
            lambda: slice(self.int(), None, r.choice((None, 1, "x"))),
        ))()

    def zone(self):
        offset = datetime.timedelta(minutes=self.rng.randint(-1439, 1439))
        if self.rng.random() < 0.5:
            return datetime.timezone(offset)
        return datetime.timezone(offset, self.str()[:20])

    def key(self, depth):
        r = self.rng
        if depth > 0 and r.random() < 0.15:
            return tuple(self.key(depth - 1) for _ in range(r.randint(0, 3)))
        if r.random() < 0.1:
            return frozenset(self.key(0) for _ in range(r.randint(0, 3)))
        value = self.scalar()
        unhashable = isinstance(value, (bytearray, slice)) or (
            isinstance(value, decimal.Decimal) and value.is_snan())
        return self.int() if unhashable else value

    def value(self, depth=4):
        r = self.rng
        if depth <= 0 or r.random() < 0.35:
            if self.made and r.random() < 0.1:
                return r.choice(self.made)          # shared reference
            return self.scalar()
        n = r.choice((0, 1, 2, 3, 5, 12))
        kind = r.randrange(6)
        if kind == 0:
            made = [self.value(depth - 1) for _ in range(n)]
            if r.random() < 0.1:
                made.append(made)                    # recursive
        elif kind == 1:
            made = tuple(self.value(depth - 1) for _ in range(n))
        elif kind == 2:
            made = {self.key(2): self.value(depth - 1) for _ in range(n)}
            if r.random() < 0.1:
                made["self"] = made
        elif kind == 3:
            made = {self.key(2) for _ in range(n)}
        elif kind == 4:
            made = frozenset(self.key(2) for _ in range(n))
        else:
            made = self.message(depth)
        self.made.append(made)
        return made

    def message(self, depth):
        r = self.rng
        return (r.choice((0, 1)), self.int(), r.choice(("calc.add", "", ".x", self.str())),
                tuple(self.value(depth - 1) for _ in range(r.randint(0, 3))),
                {self.str()[:8]: self.value(depth - 1) for _ in range(r.randint(0, 2))})


def pickled(value, rng):
    protocol = rng.choice((0, 1, 2, 3, 4, 5, 5, 5, 5))
    data = pickle.dumps(value, protocol)
    if rng.random() < 0.1:
        data = pickletools.optimize(data)
    return data, protocol


# --------------------------------------------------------------------------
# Hostile shapes, made directly

OPS = list(pickletools.opcodes)
CODE = {op.name: op.code.encode("latin-1") for op in OPS}


def deep_lists(depth):
    return b"\x80\x05" + b"]" * depth + b"a" * (depth - 1) + b"."


def deep_through_memo(depth):
    """Lists memoized while empty and filled later: each one holds the
    previous one, so the memo alone nests them ``depth`` levels deep."""
    out = [b"\x80\x05"]
    for i in range(depth):
        out.append(b"]" + b"r" + i.to_bytes(4, "little") + b"0")
    for i in range(1, depth):
        out.append(b"j" + i.to_bytes(4, "little") + b"j" + (i - 1).to_bytes(4, "little")
                   + b"a0")
    out.append(b"j" + (depth - 1).to_bytes(4, "little") + b".")
    return b"".join(out)


def colliding_keys(count, kind):
    """A dict (or set) of int keys that share one hash value."""
    body = b"".join(pickle.dumps(1 + k * (2**61 - 1), 5)[2:-1]
                    + (b"N" if kind == "dict" else b"") for k in range(count))
    if kind == "dict":
        return b"\x80\x05}(" + body + b"u."
    return b"\x80\x05\x8f(" + body + b"\x90."


def memo_fanout(size, refs):
    """One bytes of ``size`` referenced ``refs`` times from a list."""
    return (b"\x80\x05]\x8e" + size.to_bytes(8, "little") + b"x" * size + b"\x94("
            + b"h\x00" * refs + b"e.")


def calls_of_one_argument(module, name, argument, times):
    """A list of `times` calls of module.name, each on the same memoized
    argument (6 bytes a call)."""
    global_ = (b"\x8c" + bytes([len(module)]) + module + b"\x8c" + bytes([len(name)]) + name
               + b"\x93\x94")
    return (b"\x80\x05]" + global_ + b"0" + argument + b"\x94" + b"0("
            + b"h\x00h\x01\x85R" * times + b"e.")


def builds_of_one_state(keys, times):
    """BUILD of one memoized dict of `keys` str keys onto `times` RemoteErrors."""
    state = b"}(" + b"".join(b"\x8c\x06k%05d" % i + b"N" for i in range(keys)) + b"u\x94"
    remote = b"\x8c\x0evelqo.protocol\x8c\x0bRemoteError\x93\x94"
    return (b"\x80\x05]" + remote + b"0" + state + b"0("
            + b"h\x00\x8c\x01e\x85Rh\x01b" * times + b"e.")


def amplifier(rng):
    """A shape that builds far more than it weighs.  The large ones pass the
    allowance; those that do not stay small enough to compare quickly."""
    n = rng.choice((10, 1000, 10**5, 8 * 10**6))
    kind = rng.randrange(8)
    if kind == 0:                                    # DUP of None
        return b"\x80\x05(N" + b"2" * n + b"l."
    if kind == 1:                                    # DUP of a list, then deepened
        return b"\x80\x05]\x94(" + b"2" * n + b"la."
    if kind == 2:                                    # GET of a list
        return b"\x80\x05]\x94(" + b"h\x00" * (n // 2) + b"t."
    if kind == 3:                                    # MEMOIZE of one object
        return b"\x80\x05N" + b"\x94" * n + b"."
    size = rng.choice((10, 1000, 10**5, 2**20))
    times = rng.choice((1, 10, 300, 3000))
    if kind == 4:
        argument = b"\x8e" + size.to_bytes(8, "little") + b"x" * size
        return calls_of_one_argument(b"builtins", b"bytearray", argument, times)
    if kind == 5:
        argument = b"\x8d" + size.to_bytes(8, "little") + b"7" * size
        return calls_of_one_argument(b"decimal", b"Decimal", argument, times)
    if kind == 6:                                    # OBJ or INST of bytearray(n)
        count = rng.choice((1, 2**20, 2**30))
        number = b"J" + count.to_bytes(4, "little")
        return rng.choice((b"\x80\x02(cbuiltins\nbytearray\n" + number + b"o.",
                           b"(" + number + b"ibuiltins\nbytearray\n."))
    return builds_of_one_state(rng.choice((10, 2000, 20000)), times)


def hostile(rng):
    if rng.random() < 0.4:
        return amplifier(rng)
    kind = rng.randrange(7)
    if kind == 0:
        return deep_lists(rng.choice((255, 256, 257, 300, 5000, 10**5)))
    if kind == 1:
        return deep_through_memo(rng.choice((10, 255, 257, 300, 2000)))
    if kind == 2:
        return colliding_keys(rng.choice((10, 100, 1000, 4000)), rng.choice(("dict", "set")))
    if kind == 3:
        return memo_fanout(rng.choice((10, 1000, 100000)), rng.choice((10, 1000, 20000)))
    if kind == 4:
        depth = rng.choice((100, 257, 10**5))
        return b"\x80\x05" + b"(" * depth + rng.choice((b"\x91", b"t", b"l")) * depth + b"."
    if kind == 5:
        return b"\x80\x05)" + b"\x85" * rng.choice((256, 257, 10**5)) + b"."
    # an empty dict whose key is a deep tuple: deep hashing
    return b"\x80\x05}" + b")" + b"\x85" * rng.choice((300, 10**5)) + b"K\x01s."


# --------------------------------------------------------------------------
# Mutations

def opcode_spans(data):
    """(offset, opcode, argument) of each opcode pickletools can read."""
    try:
        return [(pos, op, arg) for op, arg, pos in pickletools.genops(data)]
    except Exception:
        return []


HUGE = [2**31 - 1, 2**31, 2**32 - 1, 2**63 - 1, 2**63, 2**64 - 1, 2**40, 10**6]


def length_claim(data, rng):
    """Rewrite the length field of one sized opcode to a huge or off-by-one value."""
    spans = [(pos, op) for pos, op, _ in opcode_spans(data)
             if op.arg is not None and op.arg.n < 0 and op.arg.n != pickletools.UP_TO_NEWLINE]
    if not spans:
        return None
    pos, op = rng.choice(spans)
    size = {pickletools.TAKEN_FROM_ARGUMENT1: 1, pickletools.TAKEN_FROM_ARGUMENT4: 4,
            pickletools.TAKEN_FROM_ARGUMENT4U: 4,
            pickletools.TAKEN_FROM_ARGUMENT8U: 8}.get(op.arg.n)
    if size is None:
        return None
    old = int.from_bytes(data[pos + 1:pos + 1 + size], "little")
    new = rng.choice(HUGE + [old + 1, old - 1, 0]) % (256 ** size)
    signed = op.arg.n == pickletools.TAKEN_FROM_ARGUMENT4
    if signed and rng.random() < 0.3:
        new = (-rng.randint(1, 2**31)) % 2**32
    return data[:pos + 1] + new.to_bytes(size, "little") + data[pos + 1 + size:]


def memo_game(data, rng):
    """Point a memo opcode elsewhere, or insert a GET/PUT of a chosen index."""
    spans = [(pos, op, arg) for pos, op, arg in opcode_spans(data)
             if op.name in ("BINGET", "LONG_BINGET", "BINPUT", "LONG_BINPUT", "GET", "PUT")]
    index = rng.choice((0, 1, 2, 255, 256, 2**31 - 1, 2**32 - 1, rng.randint(0, 50)))
    if spans and rng.random() < 0.6:
        pos, op, arg = rng.choice(spans)
        if op.name in ("BINGET", "BINPUT"):
            return data[:pos + 1] + bytes([index % 256]) + data[pos + 2:]
        if op.name in ("LONG_BINGET", "LONG_BINPUT"):
            return data[:pos + 1] + (index % 2**32).to_bytes(4, "little") + data[pos + 5:]
    ops = [b"j" + (index % 2**32).to_bytes(4, "little"),
           b"r" + (index % 2**32).to_bytes(4, "little"), b"h" + bytes([index % 256]),
           b"\x94", b"g%d\n" % index, b"p%d\n" % index, b"2", b"0"]
    at = rng.randint(2, max(2, len(data) - 1))
    return data[:at] + rng.choice(ops) + data[at:]


def random_opcode(rng):
    op = rng.choice(OPS)
    code = op.code.encode("latin-1")
    arg = op.arg
    if arg is None:
        return code
    if arg.n == pickletools.UP_TO_NEWLINE:
        return code + rng.choice((b"0", b"1", b"-5", b"99999999999999999999",
                                  b"builtins", b"'x'", b"1.5", b"nan", b"")) + b"\n"
    if arg.n == pickletools.TAKEN_FROM_ARGUMENT1:
        return code + bytes([rng.randint(0, 5)]) + b"abcde"[:rng.randint(0, 5)]
    if arg.n < 0:
        size = 4 if arg.n != pickletools.TAKEN_FROM_ARGUMENT8U else 8
        return code + rng.choice((0, 1, 3, 2**31 - 1)).to_bytes(size, "little") + b"abc"
    if arg is pickletools.stringnl_noescape_pair:
        return code + rng.choice((b"builtins\nset\n", b"os\nsystem\n", b"datetime\ndate\n",
                                  b"builtins\ngetattr\n"))
    return code + rng.randbytes(arg.n)


def mutate(data, rng, donors):
    n = len(data)
    for _ in range(rng.choice((1, 1, 1, 2, 3, 8))):
        kind = rng.randrange(9)
        n = len(data)
        if kind == 0 and n:                              # byte flips
            i = rng.randrange(n)
            data = data[:i] + bytes([data[i] ^ (1 << rng.randrange(8))]) + data[i + 1:]
        elif kind == 1 and n:                            # random bytes
            i = rng.randrange(n)
            data = data[:i] + rng.randbytes(rng.randint(1, 4)) + data[i + rng.randint(0, 4):]
        elif kind == 2:                                  # truncation
            data = data[:rng.randint(0, n)]
        elif kind == 3 and donors:                       # splice
            other = rng.choice(donors)
            i, j = sorted((rng.randint(0, len(other)), rng.randint(0, len(other))))
            at = rng.randint(0, n)
            data = data[:at] + other[i:j] + data[at + rng.randint(0, j - i):]
        elif kind == 4:                                  # inserted opcode
            at = rng.randint(0, n)
            data = data[:at] + random_opcode(rng) + data[at:]
        elif kind == 5:
            data = length_claim(data, rng) or data
        elif kind == 6:
            data = memo_game(data, rng)
        elif kind == 7 and n > 3:                        # deepen the top value
            depth = rng.choice((2, 100, 300))
            wrap = rng.choice((b"\x85", b"\x91"))
            if wrap == b"\x85":
                data = data[:-1] + b"\x85" * depth + b"."
            else:
                data = data[:2] + b"(" * depth + data[2:-1] + b"\x91" * depth + b"."
        elif kind == 8 and n > 3:                        # duplicate a slice
            i, j = sorted((rng.randint(2, n), rng.randint(2, n)))
            data = data[:j] + data[i:j] * rng.randint(1, 5) + data[j:]
        if len(data) > CASE_CAP:
            data = data[:CASE_CAP]
    return data


def allowance(rng):
    """(DECODE_FACTOR, DECODE_LIMIT) for a case: mostly the usual ones, now
    and then a tight pair, so that a refusal comes at any point (a limit
    always: without one an amplifying shape may take seconds)."""
    if rng.random() < 0.85:
        return None
    return (rng.choice((0, 1, 2, 4, 16, 64, None)),
            rng.choice((0, 64, 300, 4096, 65536, 2**20)))


def make_case(rng, donors):
    """One case: (data, unmutated, protocol, allowance)."""
    r = rng.random()
    if r < 0.05:
        return hostile(rng), False, 5, allowance(rng)
    values = Values(rng)
    data, protocol = pickled(values.value(rng.choice((1, 2, 3, 5))), rng)
    if r < 0.25:
        return data, True, protocol, allowance(rng)
    donors.append(data)
    del donors[:-20]
    return mutate(data, rng, donors), False, protocol, allowance(rng)


# --------------------------------------------------------------------------
# The reference and the comparison

class NamedOffList(Exception):
    """The reference met a global that is not on the list."""


_reference_running = False


def _refuse_off_list(event, args):
    """Audit hook: while the reference decodes, a global off the list is
    refused before pickle imports it."""
    if _reference_running and event == "pickle.find_class" and tuple(args) not in ALLOWED:
        raise NamedOffList(".".join(map(str, args)))


def reference_loads(data):
    """pickle.loads itself (an Unpickler on a file would hold opcodes to the
    frames, which pickle.loads does not), limited to the globals on the list."""
    global _reference_running
    _reference_running = True
    try:
        return pickle.loads(data)
    finally:
        _reference_running = False


MUTABLE = (list, dict, set, bytearray)


def same(a, b, pairs=None, seen=None):
    """Whether ``a`` and ``b`` are the same value: types, float bits,
    Decimal digits, order of dicts and lists, and the same sharing of
    mutable containers (``pairs`` maps the ids of a's to b's)."""
    if pairs is None:
        pairs, seen = {}, set()
    if type(a) is not type(b):
        return False
    if isinstance(a, MUTABLE) or isinstance(a, (tuple, frozenset)):
        key = (id(a), id(b))
        if isinstance(a, MUTABLE):
            known = pairs.get(id(a))
            if known is not None:
                return known == id(b)
            if id(b) in pairs.values():
                return False
            pairs[id(a)] = id(b)
        elif key in seen:
            return True
        seen.add(key)
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    if isinstance(a, decimal.Decimal):
        return str(a) == str(b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, pairs, seen) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(ka, kb, pairs, seen) and same(va, vb, pairs, seen)
            for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, (set, frozenset)):
        if len(a) != len(b):
            return False
        rest = list(b)
        for x in a:
            for i, y in enumerate(rest):
                if same(x, y, {}, set()):
                    del rest[i]
                    break
            else:
                return False
        return True
    if isinstance(a, slice):
        return all(same(getattr(a, f), getattr(b, f), pairs, seen)
                   for f in ("start", "stop", "step"))
    if isinstance(a, (int, str, bytes, bytearray, type(None))):
        return a == b
    if isinstance(a, BaseException):
        return same(a.__reduce__(), b.__reduce__(), pairs, seen)
    if isinstance(a, (datetime.date, datetime.time, datetime.timedelta, datetime.tzinfo)):
        return same(a.__reduce__(), b.__reduce__(), pairs, seen) and (
            not hasattr(a, "fold") or a.fold == b.fold)
    if isinstance(a, type):
        return a is b
    return a == b


def wrapper_for(a, b):
    """Whether ``a`` is the safe decoder's checking wrapper where pickle
    gives the allowed class ``b`` (a function named like the class)."""
    return (isinstance(b, type) and (b.__module__, b.__qualname__) in ALLOWED
            and callable(a) and not isinstance(a, type)
            and getattr(a, "__name__", None) == b.__name__)


def same_but_wrappers(a, b):
    """``same``, taking the wrappers of the allowed classes for the classes."""
    def swap(x, y):
        return y if wrapper_for(x, y) else x
    return same(_mapped(a, b, swap), b)


def _mapped(a, b, swap, depth=0):
    """``a`` with each part that is a wrapper of the matching part of ``b``
    replaced by it (containers rebuilt as far as the two match in shape)."""
    a = swap(a, b)
    if depth > MAX_DEPTH or type(a) is not type(b):
        return a
    if isinstance(a, tuple) and len(a) == len(b):
        return tuple(_mapped(x, y, swap, depth + 1) for x, y in zip(a, b))
    if isinstance(a, list) and len(a) == len(b) and a is not b:
        return [_mapped(x, y, swap, depth + 1) for x, y in zip(a, b)]
    if isinstance(a, (set, frozenset)) and len(a) == len(b):
        classes = {y.__name__: y for y in b if isinstance(y, type)}
        return type(a)(classes.get(getattr(x, "__name__", None), x)
                       if callable(x) and not isinstance(x, type) else x for x in a)
    if isinstance(a, dict) and len(a) == len(b):
        return {_mapped(ka, kb, swap, depth + 1): _mapped(va, vb, swap, depth + 1)
                for (ka, va), (kb, vb) in zip(a.items(), b.items())}
    return a


def depth_of(value):
    """Levels of containers in ``value`` (1 for an empty list), counting a
    container on a cycle once; iterative, so that any depth is measured."""
    best = 0
    on_path = set()
    stack = [(value, 1, False)]
    while stack:
        obj, level, leaving = stack.pop()
        if leaving:
            on_path.discard(id(obj))
            continue
        if isinstance(obj, dict):
            children = [x for kv in obj.items() for x in kv]
        elif isinstance(obj, (list, tuple, set, frozenset)):
            children = list(obj)
        else:
            continue
        if id(obj) in on_path:
            continue
        best = max(best, level)
        on_path.add(id(obj))
        stack.append((obj, level, True))
        stack.extend((child, level + 1, False) for child in children)
    return best


def decoded_size(value):
    """Bytes held by the distinct objects of ``value``."""
    total = 0
    seen = set()
    stack = [value]
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        total += sys.getsizeof(obj)
        if isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
        elif isinstance(obj, (list, tuple, set, frozenset)):
            stack.extend(obj)
    return total


# --------------------------------------------------------------------------
# One case

def allowed_size(size, factor, limit):
    """What a payload of `size` bytes may decode to: min(factor * size, limit)."""
    bound = math.inf if factor is None else factor * size
    return bound if limit is None else min(bound, limit)


def judge(data, unmutated, protocol, safe_loads, protocol_error, progress,
          tight=None, settings=(DECODE_FACTOR, DECODE_LIMIT)):
    """Decode ``data`` both ways; returns (outcome, detail, safe seconds).
    ``tight``: the case's own (factor, limit), in force meanwhile; else
    ``settings``."""
    progress[1] = 1
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    got_error = None
    try:
        got = safe_loads(data)
    except protocol_error as e:
        got_error = e
    except BaseException as e:                   # noqa: BLE001 (the finding)
        return "other-exception", f"{type(e).__name__}: {e}"[:500], time.perf_counter() - start
    seconds = time.perf_counter() - start
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    if grown > RSS_JUMP:
        return "memory", f"peak memory grew by {grown >> 20} MiB", seconds
    if got_error is not None:
        # A ProtocolError made of a SystemError is a misuse of the C API; of
        # a MemoryError, an allocation that a length claim was let through to.
        chain = [got_error, got_error.__cause__, got_error.__context__]
        text = str(got_error)
        for kind, name in ((SystemError, "SystemError"), (MemoryError, "MemoryError")):
            if any(isinstance(e, kind) for e in chain) or name in text:
                return name, text[:500], seconds
    elif got is not None and depth_of(got) > MAX_DEPTH:
        return "too-deep", f"depth {depth_of(got)}", seconds
    elif decoded_size(got) > (AMPLIFICATION_SLACK * allowed_size(len(data), *(tight or settings))
                              + AMPLIFICATION_FLOOR):
        return "amplified", f"{decoded_size(got)} bytes from {len(data)}", seconds

    if got_error is not None and tight and PAST_ALLOWANCE in str(got_error):
        return "refused-tight-allowance", "", seconds
    if got_error is not None and not unmutated:
        return "refused", "", seconds
    # The reference only where it decides: a value to compare, or whether
    # unmutated input was allowed (pickle itself may crash on the hostile
    # shapes that the safe decoder refuses).
    progress[1] = 2
    try:
        want = reference_loads(data)
        ref_error = None
    except Exception as e:                       # noqa: BLE001
        want, ref_error = None, e
    progress[1] = 3
    if got_error is None:
        if ref_error is not None:
            return "accepted-refused-by-reference", \
                f"reference: {type(ref_error).__name__}: {ref_error}"[:500], seconds
        if not same(want, got):
            kind = "class-as-wrapper" if same_but_wrappers(got, want) else "wrong-value"
            return kind, f"safe {got!r:.200} reference {want!r:.200}", seconds
        return "equal", "", seconds
    if unmutated and ref_error is None:
        if protocol < 3:
            return "refused-unmutated-old-protocol", str(got_error)[:200], seconds
        return "refused-allowed", str(got_error)[:500], seconds
    if unmutated and isinstance(ref_error, NamedOffList):
        return "refused-unmutated-global", "", seconds
    return "refused", "", seconds


# --------------------------------------------------------------------------
# Workers

def resolve_decoder(spec):
    if spec == "ring":
        from velqo import ring
        return ring.loads, ring.ProtocolError
    from velqo.ring import ProtocolError
    return pkgutil.resolve_name(spec), ProtocolError


def case_rng(seed, batch):
    return random.Random(seed * 1_000_003 + batch)


def batch_cases(seed, batch, count):
    rng = case_rng(seed, batch)
    donors = []
    return [make_case(rng, donors) for _ in range(count)]


def set_allowance(factor, limit):
    from velqo import ring
    ring.DECODE_FACTOR, ring.DECODE_LIMIT = factor, limit


def worker(pipe, progress, shared, decoder, memory_limit, decode_limit):
    """Serve batches: ("run", batch, count) -> a summary of the batch."""
    sys.setrecursionlimit(20000)
    sys.addaudithook(_refuse_off_list)
    if memory_limit:
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    safe_loads, protocol_error = resolve_decoder(decoder)
    settings = (DECODE_FACTOR, decode_limit)
    set_allowance(*settings)
    view = memoryview(shared).cast("B")
    while True:
        request = pipe.recv()
        if request is None:
            return
        seed, batch, count, skip = request
        # skip: the cases that crashed or hung a worker; the batch runs again
        # without them, since what a dead worker had found is lost.
        outcomes = collections.Counter()
        findings = []
        slowest = (0.0, 0)
        for index, (data, unmutated, protocol, tight) in enumerate(
                batch_cases(seed, batch, count)):
            if index in skip:
                continue
            size = len(data)
            view[:size] = data
            progress[2] = size
            progress[0] = index
            progress[3] = time.monotonic()
            if tight:
                set_allowance(*tight)
            try:
                outcome, detail, seconds = judge(data, unmutated, protocol, safe_loads,
                                                 protocol_error, progress, tight, settings)
            finally:
                set_allowance(*settings)
            progress[1] = 0
            outcomes[outcome] += 1
            if seconds > slowest[0]:
                slowest = (seconds, size)
            if outcome not in FINE:
                findings.append((outcome, detail, data))
        pipe.send((outcomes, findings, slowest,
                   resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


PHASES = {0: "between", 1: "safe decoder", 2: "reference", 3: "comparison"}


class Worker:
    def __init__(self, ctx, decoder, memory_limit, decode_limit):
        self.progress = ctx.RawArray("d", 4)     # index, phase, size, start
        self.shared = ctx.RawArray("b", CASE_CAP)
        self.pipe, child = ctx.Pipe()
        self.proc = ctx.Process(target=worker, args=(child, self.progress, self.shared,
                                                     decoder, memory_limit, decode_limit),
                                daemon=True)
        self.proc.start()
        child.close()
        self.job = None

    def current(self):
        size = int(self.progress[2])
        return (bytes(memoryview(self.shared).cast("B")[:size]), int(self.progress[0]),
                PHASES.get(int(self.progress[1]), "?"))

    def stop(self):
        try:
            self.pipe.send(None)
        except OSError:
            pass
        self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()


def save(directory, kind, data, detail):
    os.makedirs(directory, exist_ok=True)
    name = f"{kind}-{hashlib.sha1(data).hexdigest()[:12]}"
    with open(os.path.join(directory, name + ".pickle"), "wb") as f:
        f.write(data)
    with open(os.path.join(directory, name + ".txt"), "w") as f:
        f.write(detail + "\n")
    return name


def run(args):
    ctx = mp.get_context("fork")
    workers = [Worker(ctx, args.decoder, args.memory_limit, args.decode_limit)
               for _ in range(args.jobs)]
    outcomes = collections.Counter()
    findings = collections.Counter()
    examples = {}
    slowest = (0.0, 0)
    peak_rss = 0
    started = time.monotonic()
    next_batch = 0
    planned = args.cases
    submitted = 0

    def more():
        if planned is not None:
            return submitted < planned
        return time.monotonic() - started < args.seconds

    def submit(w, batch, count, skip=frozenset()):
        w.job = (batch, count, skip)
        w.progress[3] = time.monotonic()
        w.pipe.send((args.seed, batch, count, skip))

    def record(kind, data, detail):
        findings[kind] += 1
        if kind not in examples or len(data) < len(examples[kind][0]):
            examples[kind] = (data, detail)
        name = save(args.crashes, kind, data, detail)
        if not args.quiet:
            print(f"  finding {kind}: {detail[:160]} (saved as {name})", flush=True)

    for w in workers:
        if more():
            count = BATCH if planned is None else min(BATCH, planned - submitted)
            submit(w, next_batch, count)
            next_batch += 1
            submitted += count
    while any(w.job for w in workers):
        busy = {w.pipe: w for w in workers if w.job}
        busy.update({w.proc.sentinel: w for w in workers if w.job})
        ready = mpc.wait(list(busy), timeout=0.5)
        for key in ready:
            w = busy[key]
            if w.job is None:
                continue
            if key is w.pipe:
                try:
                    got, found, slow, rss = w.pipe.recv()
                except EOFError:
                    continue                         # the sentinel says why
                outcomes.update(got)
                for kind, detail, data in found:
                    record(kind, data, detail)
                slowest = max(slowest, slow)
                peak_rss = max(peak_rss, rss)
                w.job = None
            else:
                w.proc.join()
                data, index, phase = w.current()
                batch, count, _ = w.job
                if phase == "between":
                    for other in workers:
                        other.proc.kill()
                    raise SystemExit(f"a worker failed outside of decoding (batch "
                                     f"{batch}, case {index}): a fault of this script")
                kind = "crash" if phase != "reference" else "reference-crash"
                outcomes[kind] += 1
                record(kind, data, f"exit code {w.proc.exitcode} in the {phase} "
                       f"(batch {batch}, case {index})")
                i = workers.index(w)
                workers[i] = Worker(ctx, args.decoder, args.memory_limit, args.decode_limit)
                submit(workers[i], batch, count, w.job[2] | {index})
                continue
            if more():
                count = BATCH if planned is None else min(BATCH, planned - submitted)
                submit(w, next_batch, count)
                next_batch += 1
                submitted += count
        now = time.monotonic()
        for i, w in enumerate(workers):
            if w.job and now - w.progress[3] > args.hang_seconds:
                data, index, phase = w.current()
                batch, count, _ = w.job
                w.proc.kill()
                w.proc.join()
                kind = "hang" if phase != "reference" else "reference-hang"
                outcomes[kind] += 1
                record(kind, data, f"over {args.hang_seconds} s in the {phase} "
                       f"(batch {batch}, case {index})")
                workers[i] = Worker(ctx, args.decoder, args.memory_limit, args.decode_limit)
                submit(workers[i], batch, count, w.job[2] | {index})
    for w in workers:
        w.stop()
    elapsed = time.monotonic() - started
    return outcomes, findings, examples, slowest, peak_rss, elapsed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    limit = parser.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float, default=60.0)
    limit.add_argument("--cases", type=int, help="run exactly this many cases")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--decoder", default="ring",
                        help="ring (velqo.ring.loads) or MODULE:FUNCTION")
    parser.add_argument("--crashes", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "fuzz-crashes"))
    parser.add_argument("--hang-seconds", type=float, default=HANG_SECONDS)
    parser.add_argument("--memory-limit", type=int, default=4 * 2**30,
                        help="address-space limit of each worker, bytes (0: none)")
    parser.add_argument("--decode-limit", type=int, default=DECODE_LIMIT,
                        help="velqo.ring.DECODE_LIMIT of the cases that have no "
                             "allowance of their own (bytes)")
    parser.add_argument("--tolerate", action="append", default=[], metavar="KIND",
                        help="count findings of this kind without failing (a known fault)")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--json", action="store_true",
                        help="print the figures as one JSON line too")
    args = parser.parse_args(argv)
    # Sets of str pickle in the order of their hashes: fix the hash seed so
    # that a seed names the same cases in every run.
    if os.environ.get("PYTHONHASHSEED") != str(args.seed % 2**32):
        os.environ["PYTHONHASHSEED"] = str(args.seed % 2**32)
        os.execv(sys.executable, [sys.executable, *sys.orig_argv[1:]])

    outcomes, findings, examples, slowest, peak_rss, elapsed = run(args)
    cases = sum(outcomes.values())
    print(f"Python {sys.version.split()[0]}, decoder {args.decoder}, seed {args.seed}, "
          f"{args.jobs} workers")
    print(f"{cases} cases in {elapsed:.1f} s ({cases / max(elapsed, 1e-9):.0f} cases/s)")
    for outcome, count in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print(f"  {outcome:32} {count:9}")
    print(f"slowest safe decoding: {slowest[0] * 1e3:.1f} ms for {slowest[1]} bytes; "
          f"peak worker RSS {peak_rss / 1024:.0f} MiB")
    for kind, (data, detail) in sorted(examples.items()):
        print(f"smallest {kind} ({len(data)} bytes): {data[:80]!r}: {detail[:200]}")
    if args.json:
        print(json.dumps({"cases": cases, "outcomes": outcomes, "findings": findings}))
    return 1 if set(findings) - set(args.tolerate) else 0


if __name__ == "__main__":
    sys.exit(main())
