"""Safe decoding of payloads (through velqo.ring's loads and allow): what a
pickle may build and name, opcode by opcode and against pickle itself,
hostile and truncated payloads, the nesting limit (counted through the memo
too), keys sharing one hash value, decoded size out of proportion, refused
globals (RefusedGlobal), the allowlist, trusted decoding, and no memory
left behind on any path."""

import datetime
import decimal
import fractions
import gc
import math
import pickle
import sys
import tracemalloc

import pytest

from support import HOSTILE, Point, nested
from velqo import _wire, decoding, ring
from velqo.protocol import REQUEST, RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")

# --------------------------------------------------------------------------
# Values and refusals

def test_remote_error_survives_pickle_and_the_safe_decoder():
    err = RemoteError("ValueError in f(1): bad", "Traceback ...\nValueError: bad")
    for back in (pickle.loads(pickle.dumps(err)), ring.loads(ring.dumps(err))):
        assert type(back) is RemoteError
        assert str(back) == "ValueError in f(1): bad"
        assert back.remote_traceback == err.remote_traceback
    assert ring.loads(ring.dumps(RemoteError("short"))).remote_traceback is None


def test_refused_global_is_not_even_imported(tmp_path, monkeypatch):
    marker = tmp_path / "imported"
    (tmp_path / "velqo_trap.py").write_text(
        f"open({str(marker)!r}, 'w').close()\ndef boom(*a): pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    data = (b"\x80\x05\x8c\x0avelqo_trap\x8c\x04boom\x93)R.")
    with pytest.raises(ring.ProtocolError, match="'velqo_trap.boom'"):
        ring.loads(data)
    assert not marker.exists()
    assert "velqo_trap" not in sys.modules


@pytest.mark.parametrize("data", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_payload_is_refused(data, peak_memory):
    with pytest.raises(ring.ProtocolError):
        ring.loads(data)
    assert peak_memory() < 16 * 2**20


def test_every_truncation_is_refused():
    data = pickle.dumps({"k": [1, "two", 3.0, (4, b"5")], "z": {6}}, 5)
    for cut in range(len(data)):
        with pytest.raises(ring.ProtocolError):
            ring.loads(data[:cut])


def test_nesting_limit_boundary():
    assert ring.loads(ring.dumps(nested(ring.MAX_DEPTH))) == nested(ring.MAX_DEPTH)
    with pytest.raises(ring.ProtocolError, match="deeper than"):
        ring.loads(ring.dumps(nested(ring.MAX_DEPTH + 1)))


def test_trusted_decoding_accepts_any_type():
    data = ring.dumps(Point(1, 2))
    assert ring.loads(data, trusted=True) == Point(1, 2)


# --------------------------------------------------------------------------
# The allowlist

@pytest.fixture
def allowlist(monkeypatch):
    monkeypatch.setattr(decoding, "_allowed", set())


@pytest.mark.parametrize("form", [
    lambda: ring.allow(Point.__module__, "Point"),
    lambda: ring.allow(f"{Point.__module__}.Point"),
    lambda: ring.allow(Point),
], ids=["module and name", "dotted", "class"])
def test_allow_user_type(allowlist, form):
    data = ring.dumps([Point(1, 2)])
    with pytest.raises(ring.ProtocolError, match=f"'{Point.__module__}.Point'"):
        ring.loads(data)
    assert form() == (Point.__module__, "Point")
    assert ring.loads(data) == [Point(1, 2)]


@pytest.mark.parametrize("args, error", [
    (("NoModule",), ValueError),
    (("mod", ""), ValueError),
    ((42,), TypeError),
    (("mod", 3), TypeError),
])
def test_allow_rejects_bad_names(allowlist, args, error):
    with pytest.raises(error):
        ring.allow(*args)
    assert not decoding._allowed


# --------------------------------------------------------------------------
# Helpers of the cases below

MAX = ring.MAX_DEPTH
P61 = 2**61 - 1            # int hashes are taken modulo this prime
DEEP = f"message nests deeper than {MAX} levels"
SAME_HASH = "keys of one dict or set share a hash value"
TOO_BIG = "would decode to more than"


def proto5(body):
    return b"\x80\x05" + body


def long1(value):
    """LONG1 for an int of up to 255 bytes."""
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data


def put(index):
    return b"r" + index.to_bytes(4, "little")


def get(index):
    return b"j" + index.to_bytes(4, "little")


def stack_global(module, name):
    return (b"\x8c" + bytes([len(module)]) + module.encode()
            + b"\x8c" + bytes([len(name)]) + name.encode() + b"\x93")


# --------------------------------------------------------------------------
# What it builds

class Slotted:
    __slots__ = ("a", "b")

    def __eq__(self, other):
        return (type(other) is Slotted
                and (self.a, self.b) == (other.a, other.b))


class WithDict:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __eq__(self, other):
        return type(other) is WithDict and self.__dict__ == other.__dict__


class KeywordOnly:
    def __new__(cls, *, size):
        self = super().__new__(cls)
        self.size = size
        return self

    def __getnewargs_ex__(self):
        return (), {"size": self.size}

    def __eq__(self, other):
        return type(other) is KeywordOnly and self.size == other.size


def _slotted():
    s = Slotted()
    s.a, s.b = 1, [2]
    return s


_shared = [1, "two"]
_cyclic = []
_cyclic.append(_cyclic)

VALUES = [
    None, True, False, 0, 255, 256, 65535, 65536, -1, 2**31 - 1, -2**31,
    2**31, 2**63, -2**63 - 1, 2**1000, 1.5, -0.0, math.inf, "", "abc",
    "é" * 70, "€😀", "\ud800 lone surrogate", b"", b"\x00\xff" * 10,
    b"x" * 300, bytearray(b"ab"), (), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4),
    [], [1, [2, [3]]], {}, {"a": {"b": [1, 2]}}, {1: 2, (1, 2): 3, 1.5: None},
    {1, 2}, set(), frozenset({"x"}), frozenset(), complex(1, -2),
    slice(1, None, 2), datetime.datetime(2024, 5, 1, 12, 0, 1, 5),
    datetime.date(2020, 1, 1), datetime.timedelta(3), datetime.timezone.utc,
    decimal.Decimal("1.5"), (REQUEST, 1, "calc.add", (40, 2), {}),
    [_shared, _shared, (_shared,)], list(range(2500)),
    {str(i): i for i in range(1500)}, WithDict(x=1, y=[2]), _slotted(),
    KeywordOnly(size=3),
]


@pytest.fixture
def user_types():
    names = [ring.allow(t) for t in (Slotted, WithDict, KeywordOnly)]
    yield
    for name in names:
        decoding._allowed.discard(name)


# Globals that pickle writes for old protocols only: Python 2 names (0-2)
# and functools.partial for keyword arguments of __new__ (2-3).  The
# allowlist does not know them, today as before.
OLD_PROTOCOL_GLOBALS = {"__builtin__", "copy_reg", "_codecs", "functools"}


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_decodes_like_pickle(user_types, protocol, value):
    if protocol < 2 and isinstance(value, Slotted):
        pytest.skip("pickle writes __slots__ from protocol 2 on")
    data = pickle.dumps(value, protocol)
    try:
        decoded = ring.loads(data)
    except ring.RefusedGlobal as refused:
        assert protocol < 4 and refused.module in OLD_PROTOCOL_GLOBALS
        return
    expected = pickle.loads(data)
    assert type(decoded) is type(expected)
    assert decoded == expected or repr(decoded) == repr(expected)


@pytest.mark.parametrize("protocol", range(6))
def test_shared_and_cyclic_references_are_kept(protocol):
    shared, cyclic = ring.loads(pickle.dumps([_shared, _shared], protocol)), \
        ring.loads(pickle.dumps(_cyclic, protocol))
    assert shared[0] is shared[1]
    assert cyclic[0] is cyclic


# Opcodes that pickle of today does not write, or writes only in old
# protocols: hand-written, with what pickle.loads makes of them.
HAND_WRITTEN = {
    "INT bools and numbers": b"(I01\nI00\nI-7\nI0x10\nt.",
    "LONG with its L": b"L123456789012345678901234567890L\n.",
    "FLOAT text": b"F-1.25e3\n.",
    "STRING quoted, escaped": b"S'a\\'b\\x41'\n.",
    "SHORT_BINSTRING and BINSTRING": b"(U\x03abcT\x02\x00\x00\x00det.",
    "UNICODE raw escape": b"V\\u20ac x\n.",
    "PUT and GET as text": b"((lp0\nI1\nag0\nt.",
    "DUP": b"K\x012\x86.",
    "POP of an object": b"K\x01K\x020.",
    "POP of a mark": b"K\x01(0.",
    "POP_MARK": b"K\x01(K\x02K\x031.",
    "SETITEM and APPEND singly": b"}K\x01]K\x02as.",
    "DICT from a mark": b"(K\x01K\x02K\x03K\x04d.",
    "FROZENSET from a mark": proto5(b"(K\x01K\x02\x91."),
    "empty APPENDS": b"](e.",
    "LONG4": b"\x8b\x0a\x00\x00\x00" + (-2**70).to_bytes(10, "little", signed=True) + b".",
    "memo slot stored twice": proto5(b"(K\x01\x94K\x02r\x00\x00\x00\x00h\x00t."),
}


@pytest.mark.parametrize("data", HAND_WRITTEN.values(), ids=HAND_WRITTEN.keys())
def test_hand_written_opcodes_decode_like_pickle(data):
    assert ring.loads(data) == pickle.loads(data)


@pytest.mark.parametrize("data", [
    proto5(stack_global(Slotted.__module__, "Slotted") + b")\x81"
           + b"N}(\x8c\x01aK\x05\x8c\x01bK\x06u\x86b."),       # slot state
    proto5(stack_global(WithDict.__module__, "WithDict") + b")\x81"
           + b"}\x8c\x01z\x94K\x07sb."),                       # __dict__
    proto5(stack_global(KeywordOnly.__module__, "KeywordOnly")
           + b")}\x8c\x04size\x94K\x09s\x92."),                # NEWOBJ_EX
    b"(c" + WithDict.__module__.encode() + b"\nWithDict\no.",   # OBJ
    b"(i" + WithDict.__module__.encode() + b"\nWithDict\n.",    # INST
], ids=["BUILD slot state", "BUILD dict", "NEWOBJ_EX", "OBJ", "INST"])
def test_objects_of_allowed_types_are_built_as_pickle_builds_them(user_types, data):
    assert ring.loads(data) == pickle.loads(data)


# Value types whose calls the decoder checks: (class, arguments pickle
# writes for it, arguments of another type that it refuses).
CHECKED_CALLS = [
    (complex, (1.5, -2), ("1+2j",)),
    (set, ([1, "a"],), (b"ab",)),
    (frozenset, ((1, 2.5),), ("ab",)),
    (bytearray, (b"\x00ab",), (2**40,)),
    (decimal.Decimal, ("-1.5e7",), (1.5,)),
]


def global_of(cls):
    return f"c{cls.__module__}\n{cls.__qualname__}\n".encode()


def call_of(cls, args, opcode):
    return b"\x80\x03" + global_of(cls) + pickle.dumps(args, 3)[2:-1] + opcode + b"."


@pytest.mark.parametrize("cls, allowed, refused", CHECKED_CALLS,
                         ids=[c[0].__name__ for c in CHECKED_CALLS])
def test_checked_class_is_itself_as_a_value_and_checks_its_calls(cls, allowed, refused):
    # Held as a value (here in a tuple in a tuple): the class itself.
    data = b"\x80\x03" + global_of(cls) + b"\x85\x85."
    assert ring.loads(data)[0][0] is cls
    assert pickle.loads(data)[0][0] is cls
    for opcode in (b"R", b"\x81"):            # REDUCE, NEWOBJ
        data = call_of(cls, allowed, opcode)
        value, expected = ring.loads(data), pickle.loads(data)
        assert (type(value), value) == (type(expected), expected)
        with pytest.raises(ring.ProtocolError, match=f"{cls.__name__}\\(\\) refused arguments"):
            ring.loads(call_of(cls, refused, opcode))
    # Keyword arguments of NEWOBJ_EX are refused too.
    data = (b"\x80\x04" + global_of(cls) + pickle.dumps(allowed, 4)[2:-1]
            + b"}\x8c\x01k\x94K\x01s\x92.")
    with pytest.raises(ring.ProtocolError, match="refused arguments"):
        ring.loads(data)


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_any_bytes_like_payload(kind):
    data = ring.dumps({"k": [1, 2.5, "x"]})
    assert ring.loads(kind(data)) == {"k": [1, 2.5, "x"]}
    assert ring.loads(kind(data), trusted=True) == {"k": [1, 2.5, "x"]}


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
@pytest.mark.parametrize("opcode", [b"\x96", b"\x8e", b"\x8d"],
                         ids=["BYTEARRAY8", "BINBYTES8", "BINUNICODE8"])
def test_huge_length_claim_is_refused_before_allocating(capfd, kind, opcode):
    # pickle.loads itself allocates first: CPython's bytearray then fails to
    # allocate and may report "deallocated bytearray object has exported
    # buffers" on the way out.  The safe decoder must refuse the claim against
    # what the message holds instead.
    data = b"\x80\x05" + opcode + (2**50).to_bytes(8, "little") + b"ab."
    with pytest.raises(ring.ProtocolError, match="truncated data"):
        ring.loads(kind(data))
    assert "exported buffers" not in capfd.readouterr().err


def test_trusted_decoding_reports_pickle_failures_as_protocol_errors():
    with pytest.raises(ring.ProtocolError,
                       match="^undecodable message: UnpicklingError: "):
        ring.loads(b"\x80\x05K\x01Q.", trusted=True)


# --------------------------------------------------------------------------
# Malformed input: a clear ProtocolError each

MALFORMED = {
    "APPEND across a mark": (b"]K\x01(a.", "stack underflow"),
    "OBJ with nothing after its mark": (b"(o.", "stack underflow"),
    "POP_MARK without a mark": (b"K\x011.", "stack underflow"),
    "PUT on an empty stack": (b"q\x00.", "stack underflow"),
    "PUT index in bad text": (b"K\x01px\n.", "bad argument"),
    "unclosed mark": (b"(K\x01.", "unbalanced stack"),
    "odd SETITEMS": (b"}(K\x01u.", "odd number of items for SETITEMS"),
    "odd DICT": (b"(K\x01d.", "odd number of items for DICT"),
    "STACK_GLOBAL of ints": (b"K\x01K\x02\x93.", "STACK_GLOBAL requires str"),
    "REDUCE with a list": (proto5(stack_global("builtins", "complex")
                                  + b"]R."), "argument list must be a tuple"),
    "NEWOBJ of a non-type": (b"K\x01)\x81.", "isn't a type object"),
    "BUILD state not a dict": (proto5(stack_global("velqo.protocol", "RemoteError")
                                      + b")R" + b"K\x01\x85\x85b."), "state"),
    "bad UTF-8": (b"X\x01\x00\x00\x00\xff.", "UnicodeDecodeError"),
    "STRING unquoted": (b"Sabc\n.", "must be quoted"),
    "INT junk": (b"I12x\n.", "ValueError"),
    "FLOAT junk": (b"F1.5.5\n.", "ValueError"),
    "unhashable key": (b"}]K\x01s.", "unhashable"),
    "text opcode without a newline": (b"I12", "truncated data in a text opcode"),
    "invalid opcode": (b"\xff.", "invalid opcode 0xff at offset 0"),
    "refused opcode": (b"\x80\x05K\x01\x98.", "refused opcode READONLY_BUFFER"),
}


@pytest.mark.parametrize("data, text", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_input_is_a_protocol_error(data, text):
    with pytest.raises(ring.ProtocolError, match=text) as info:
        ring.loads(data)
    assert type(info.value) is ring.ProtocolError


# --------------------------------------------------------------------------
# Nesting hidden behind the memo

def memo_chain(n, kind, order="copies first"):
    """n containers, each stored in the memo and reached again only through
    memo copies; each one holds the one before, so the result nests n levels.

    "filled first": each container is filled right after it is made, before
    a copy of it goes into the next one (the memo must follow its growth);
    "copies first": all are made empty first, and a copy of each goes into
    the next before it is filled itself (the copies taken earlier understate
    its depth)."""
    empty = {"list": b"]", "dict": b"}"}[kind]

    def link(k):  # the container on top gets container k - 1
        return get(k - 1) + b"a" if kind == "list" else b"K\x00" + get(k - 1) + b"s"

    if order == "filled first":
        body = empty + put(0) + b"0" + b"".join(
            empty + put(k) + link(k) + b"0" for k in range(1, n))
    else:
        body = b"".join(empty + put(k) + b"0" for k in range(n))
        body += b"".join(get(k) + link(k) + b"0" for k in range(n - 1, 0, -1))
    return proto5(body + get(n - 1) + b".")


def depth(value):
    levels = 0
    while value is not None:
        levels += 1
        inner = value[0] if isinstance(value, (list, dict)) and value else None
        value = inner
    return levels


@pytest.mark.parametrize("order", ["filled first", "copies first"])
@pytest.mark.parametrize("kind", ["list", "dict"])
def test_nesting_is_counted_through_the_memo(kind, order):
    assert depth(ring.loads(memo_chain(MAX, kind, order))) == MAX
    with pytest.raises(ring.ProtocolError, match=DEEP):
        ring.loads(memo_chain(MAX + 1, kind, order))


def test_nesting_through_an_object_built_by_a_call():
    # RemoteError(x) holds x in its args; x, a memo copy, is deepened later.
    error = stack_global("velqo.protocol", "RemoteError")
    body = b"".join(b"]" + put(k) + b"0" for k in range(MAX + 1))
    for k in range(MAX, 0, -1):
        body += get(k) + error + get(k - 1) + b"\x85R" + b"a0"
    with pytest.raises(ring.ProtocolError, match=DEEP):
        ring.loads(proto5(body + get(MAX) + b"."))


# --------------------------------------------------------------------------
# Keys sharing one hash value

def colliding_keys(n, start=0):
    """n distinct ints with one hash value."""
    return b"".join(long1(1 + k * P61) for k in range(start + 1, start + n + 1))


def colliding_items(n, start=0):
    """Key and value pairs with those keys and None."""
    return b"".join(long1(1 + k * P61) + b"N" for k in range(start + 1, start + n + 1))


COLLISION_FORMS = {
    "dict by SETITEMS": lambda n: b"}(" + colliding_items(n) + b"u.",
    "dict by DICT": lambda n: b"(" + colliding_items(n) + b"d.",
    "set by ADDITEMS": lambda n: b"\x8f(" + colliding_keys(n) + b"\x90.",
    "frozenset": lambda n: b"(" + colliding_keys(n) + b"\x91.",
    "set() of a list, protocol 3": lambda n: (
        stack_global("builtins", "set") + b"(" + colliding_keys(n) + b"l\x85R."),
    "frozenset() of a tuple, protocol 3": lambda n: (
        stack_global("builtins", "frozenset") + b"(" + colliding_keys(n) + b"t\x85R."),
}


@pytest.mark.parametrize("form", COLLISION_FORMS.values(), ids=COLLISION_FORMS.keys())
def test_keys_sharing_one_hash_are_refused_past_a_small_number(form):
    assert len({hash(1 + k * P61) for k in range(33)}) == 1
    decoded = ring.loads(proto5(form(32)))
    assert len(decoded) == 32
    with pytest.raises(ring.ProtocolError, match=SAME_HASH):
        ring.loads(proto5(form(33)))
    with pytest.raises(ring.ProtocolError, match=SAME_HASH):
        ring.loads(proto5(form(20000)))


def test_keys_are_counted_per_object_across_builds(user_types):
    # Two BUILDs each copy 20 colliding keys into one object's __dict__.
    make = stack_global(WithDict.__module__, "WithDict") + b")\x81"
    state = b"".join(b"}(" + colliding_items(20, start) + b"ub" for start in (0, 20))
    with pytest.raises(ring.ProtocolError, match=SAME_HASH):
        ring.loads(proto5(make + state + b"."))


@pytest.mark.parametrize("keys", [
    [str(i) for i in range(20000)],
    list(range(-10000, 10000)),
    [(i, -i) for i in range(5000)],
    [i / 7 for i in range(5000)],
], ids=["str", "small int", "tuple", "float"])
def test_ordinary_keys_are_not_counted_as_collisions(keys):
    value = {"d": dict.fromkeys(keys), "s": set(keys)}
    assert ring.loads(ring.dumps(value)) == value


# --------------------------------------------------------------------------
# Decoded size out of proportion to the payload

AMPLIFIERS = {
    "empty sets": proto5(b"(" + b"\x8f" * 1_000_000 + b"l."),
    "empty lists": proto5(b"(" + b"]" * 1_000_000 + b"l."),
    "empty dicts on the stack": proto5(b"}" * 1_000_000 + b"."),
}


@pytest.mark.parametrize("data", AMPLIFIERS.values(), ids=AMPLIFIERS.keys())
def test_decoded_size_out_of_proportion_is_refused(data, peak_memory):
    with pytest.raises(ring.ProtocolError, match=TOO_BIG):
        ring.loads(data)
    # The bound is DECODE_FACTOR (64) bytes a byte of payload; allow for what
    # the estimate misses.
    assert peak_memory() < 80 * len(data)


ORDINARY = {
    "ints": list(range(100_000)),
    "floats": [i / 3 for i in range(100_000)],
    "short strs": [str(i) for i in range(100_000)],
    "records": [{"x": i, "y": -i, "name": "n"} for i in range(30_000)],
    "1-tuples": [(i,) for i in range(100_000)],
    "empty lists": [[] for _ in range(100_000)],
    "empty dicts": [{} for _ in range(100_000)],
    "bytes": [b"x" * 100] * 10_000,
    "datetimes": [datetime.datetime(2024, 1, 1, 0, 0, i % 60) for i in range(20_000)],
    "int set": set(range(300, 100_300)),
}


@pytest.mark.parametrize("value", ORDINARY.values(), ids=ORDINARY.keys())
def test_ordinary_data_is_within_the_size_bound(value):
    assert ring.loads(ring.dumps(value)) == value


# --------------------------------------------------------------------------
# Refused globals: the frame is decoded whole, nothing runs

class Recorder:
    made = []

    def __init__(self, *args):
        Recorder.made.append(args)

    def __reduce__(self):
        return (Recorder, (1,))


def test_refused_global_carries_the_decoded_message():
    data = ring.dumps((REQUEST, 7, "calc.f", (fractions.Fraction(1, 2), [3]), {"k": 4}))
    with pytest.raises(ring.RefusedGlobal) as info:
        ring.loads(data)
    err = info.value
    assert isinstance(err, ring.ProtocolError)
    assert str(err) == ("refused global 'fractions.Fraction'; register safe "
                        "types with velqo.ring.allow()")
    assert (err.module, err.name) == ("fractions", "Fraction")
    kind, msgid, name, args, kwargs = err.message
    assert (kind, msgid, name, args[1], kwargs) == (REQUEST, 7, "calc.f", [3], {"k": 4})
    assert type(args[0]) is _wire.Refused
    assert (args[0].module, args[0].name) == ("fractions", "Fraction")
    assert repr(args[0]) == "<refused global 'fractions.Fraction'>"


def test_nothing_is_called_after_a_refused_global(monkeypatch):
    monkeypatch.setattr(Recorder, "made", [])
    name = ring.allow(Recorder)
    try:
        data = ring.dumps([fractions.Fraction(1, 3), Recorder(), complex(1, 2)])
        Recorder.made.clear()
        with pytest.raises(ring.RefusedGlobal) as info:
            ring.loads(data)
        assert Recorder.made == []
        assert all(type(x) is _wire.Refused for x in info.value.message)
        # Before the refused one, allowed calls run as usual.
        data = ring.dumps([Recorder(), fractions.Fraction(1, 3)])
        Recorder.made.clear()
        with pytest.raises(ring.RefusedGlobal):
            ring.loads(data)
        assert Recorder.made == [(1,)]
    finally:
        decoding._allowed.discard(name)


@pytest.mark.parametrize("tail, text", [
    (b"", "truncated data"),
    (b"]" * 300 + b"a" * 299, DEEP),
    (b"(" + colliding_keys(40) + b"\x91", SAME_HASH),
], ids=["truncated", "deep", "collisions"])
def test_malformed_input_after_a_refused_global_is_a_plain_protocol_error(tail, text):
    data = proto5(stack_global("os", "system") + tail + (b"." if tail else b""))
    with pytest.raises(ring.ProtocolError, match=text) as info:
        ring.loads(data)
    assert type(info.value) is ring.ProtocolError


# --------------------------------------------------------------------------
# Nothing left behind

LEAK_CASES = {
    "request": ring.dumps((REQUEST, 1, "calc.add", (40, 2), {"b": [1, 2.5, "x"]})),
    "objects": ring.dumps([RemoteError("x"), decimal.Decimal("2"),
                           datetime.datetime(2024, 1, 1), {1, 2}, frozenset({3})]),
    "cycle": ring.dumps(_cyclic),
    "memo chain": memo_chain(50, "list"),
    "refused global": ring.dumps([fractions.Fraction(1, 2), [1]]),
    "truncated": ring.dumps({"k": [1, 2, 3]})[:-3],
    "junk": ring.dumps(1) + b"xx",
    "deep": memo_chain(MAX + 1, "dict"),
    "collisions": proto5(b"(" + colliding_keys(40) + b"\x91."),
    "bad UTF-8": b"X\x01\x00\x00\x00\xff.",
    "call fails": proto5(stack_global("builtins", "complex") + b"\x8c\x01x\x85R."),
    # past the allowance after a thousand sets or so, each of them freed
    "too big": proto5(b"(" + b"\x8f" * 4_000 + b"l."),
    "trusted failure": b"\x80\x05Q.",
}


@pytest.mark.parametrize("data", LEAK_CASES.values(), ids=LEAK_CASES.keys())
def test_no_memory_left_behind_on_any_path(data):
    trusted = data == LEAK_CASES["trusted failure"]

    def decode_many(n):
        for _ in range(n):
            try:
                ring.loads(data, trusted)
            except ring.ProtocolError:
                pass

    decode_many(50)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        decode_many(1000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One object kept per decode would be at least 32 kB.
    assert grown < 16_000
