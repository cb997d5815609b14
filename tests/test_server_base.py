"""The service object ServerBase: construction, registration and the five
built-in service functions with their captured state, registration errors,
request decoding by _parse, and a leak check over successes and errors."""

import gc
import inspect
import os
import sys
import types

import pytest

import velqo.server as server
from velqo.protocol import BUILTINS

from support import Calc

ServerBase = server.ServerBase
START = server.start          # body_guard rebinds the module name
LAMBDA = "ServerBase.register.<locals>.<lambda>"
# The signature and defaults of each built-in service function, in the
# order register binds them (the order of BUILTINS)
BUILTIN_FUNCTIONS = [
    ("stats", "(self)", None),
    ("client", "(self)", None),
    ("ping", "(self, msg)", None),
    ("getpid", "(self)", None),
    ("terminate", "(self, wait=3, itself=True, kill=True)", (3, True, True)),
]
BUILTIN_IDS = [name for name, _, _ in BUILTIN_FUNCTIONS]


class Plain:
    pass


def make_function():
    def f():
        return "own"
    return f


# --- construction and registration

@pytest.mark.parametrize("args, kwargs, alias", [
    ((), {}, ""), (("calc",), {}, "calc"), ((), {"alias": "calc"}, "calc"),
])
def test_init_sets_the_attributes_in_order(args, kwargs, alias):
    exposed = make_function()
    base = ServerBase(exposed, *args, **kwargs)
    assert list(vars(base)) == ["_alias", "_server", "_timeout", "statistics", "client"]
    assert base._alias == alias
    assert base._server == {alias: exposed} and base._server[alias] is exposed
    assert base._timeout == 86400 and type(base._timeout) is int
    assert base.statistics == {} and type(base.statistics) is dict
    assert list(base.client.items()) == [("host", ""), ("port", 0)]


def test_instances_have_dicts_of_their_own():
    one, two = ServerBase(Plain()), ServerBase(Plain())
    assert one.statistics is not two.statistics
    assert one.client is not two.client
    assert one._server is not two._server


EXPOSED = {
    "function": make_function,
    "class": lambda: type("C", (), {}),
    "module": lambda: types.ModuleType("exposed"),
    "instance": Plain,
}


@pytest.mark.parametrize("kind", EXPOSED)
def test_builtin_functions_are_bound_to_the_exposed_object(kind):
    exposed = EXPOSED[kind]()
    base = ServerBase(exposed, "calc")
    for name in BUILTINS:
        method = vars(exposed)[name]              # set on the object itself
        assert type(method) is types.MethodType
        assert method.__self__ is exposed
    message = object()
    assert exposed.ping(message) is message
    assert exposed.ping(msg=message) is message
    assert exposed.stats() is base.statistics
    assert exposed.client() is base.client
    assert exposed.getpid() == (os.getpid(), os.getppid())
    assert type(exposed.getpid()) is tuple


def test_class_gets_the_functions_without_an_instance():
    cls = type("C", (), {})
    base = ServerBase(cls)
    assert cls.ping(1) == 1
    assert cls.stats() is base.statistics


def test_own_attribute_of_the_same_name_is_replaced():
    class WithPing:
        def ping(self, msg):
            return "own"
        stats = "own"
    exposed = WithPing()
    ServerBase(exposed)
    assert exposed.ping("x") == "x"
    assert exposed.stats() == {}


@pytest.mark.parametrize("name, signature, defaults", BUILTIN_FUNCTIONS,
                         ids=BUILTIN_IDS)
def test_builtin_function_shape(name, signature, defaults):
    first, second = Plain(), Plain()
    ServerBase(first)
    ServerBase(second)
    function = getattr(first, name).__func__
    assert function.__qualname__ == LAMBDA
    assert function.__name__ == "<lambda>"
    assert function.__module__ == "velqo.server"
    assert str(inspect.signature(function)) == signature
    assert function.__defaults__ == defaults
    assert function.__annotations__ == {}
    assert function.__doc__ is None
    # each register call makes functions of its own
    assert getattr(second, name).__func__ is not function


@pytest.mark.parametrize("name, signature",
                         [row[:2] for row in BUILTIN_FUNCTIONS], ids=BUILTIN_IDS)
def test_builtin_function_argument_errors_match_python(assert_call_errors_like_python,
                                                       name, signature):
    exposed = Plain()
    ServerBase(exposed)
    assert_call_errors_like_python(getattr(exposed, name), LAMBDA, signature,
                                   bound_to=exposed)


def test_subclass_register_is_the_one_called():
    calls = []

    class Sub(ServerBase):
        def register(self, obj):
            calls.append((self, obj))

    exposed = Plain()
    sub = Sub(exposed, "calc")
    assert calls == [(sub, exposed)]
    assert sub._server == {} and not hasattr(exposed, "ping")


# --- captured state

def test_builtin_functions_hold_the_dicts_not_the_attributes():
    exposed = Plain()
    base = ServerBase(exposed)
    statistics, client = exposed.stats(), exposed.client()
    # changes in place show, as the connection threads make them
    base.statistics[("127.0.0.1", 5000)] = {"calc.add": {"count": 1}}
    base.client["host"] = "10.0.0.1"
    assert statistics == {("127.0.0.1", 5000): {"calc.add": {"count": 1}}}
    assert client == {"host": "10.0.0.1", "port": 0}
    # rebinding the attributes is not seen
    base.statistics, base.client = {}, {}
    assert exposed.stats() is statistics
    assert exposed.client() is client


def test_process_ids_are_read_once_at_registration(monkeypatch):
    calls = []
    fake_os = types.SimpleNamespace(
        getpid=lambda: calls.append("getpid") or 111,
        getppid=lambda: calls.append("getppid") or 222)
    monkeypatch.setattr(server, "os", fake_os)
    exposed = Plain()
    ServerBase(exposed)
    assert calls == ["getpid", "getppid"]
    monkeypatch.undo()
    assert exposed.getpid() == (111, 222)
    assert exposed.getpid() == (111, 222)
    assert calls == ["getpid", "getppid"]


def test_alias_and_table_are_read_when_register_runs():
    first, second, third = Plain(), Plain(), Plain()
    base = ServerBase(first, "a")
    base._alias = "b"
    base.register(second)
    assert list(base._server.items()) == [("a", first), ("b", second)]
    assert second.stats() is first.stats() is base.statistics
    assert second.client() is first.client() is base.client
    assert second.ping.__func__ is not first.ping.__func__
    # rebound attributes are read afresh by the next registration
    base._alias, base._server, base.statistics = "c", {}, {"new": 1}
    base.register(third)
    assert base._server == {"c": third}
    assert third.stats() == {"new": 1} and first.stats() == {}


def test_register_binds_through_the_module_method_type(monkeypatch):
    order = []

    class Recording:
        def __setattr__(self, name, value):
            order.append(name)
            object.__setattr__(self, name, value)

    bindings = []

    def method_type(function, obj):
        bindings.append((function, obj))
        return ("bound", function, obj)

    monkeypatch.setattr(server, "MethodType", method_type)
    exposed = Recording()
    ServerBase(exposed)
    assert order == list(BUILTINS) == BUILTIN_IDS
    assert [obj for _, obj in bindings] == [exposed] * 5
    assert [getattr(exposed, name) for name in BUILTINS] == [
        ("bound", function, exposed) for function, _ in bindings]
    assert all(function.__qualname__ == LAMBDA for function, _ in bindings)


# --- the built-in terminate

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (3, True, True)),
    ((), {"kill": False}, (3, True, False)),
    ((0, False), {}, (0, False, True)),
    ((), {"wait": 1, "itself": 0, "kill": None}, (1, 0, None)),
    ((7,), {"kill": "k", "itself": "i"}, (7, "i", "k")),
])
def test_builtin_terminate_calls_the_module_function(fake_terminate, args, kwargs,
                                                     expected):
    exposed = Plain()
    ServerBase(exposed)
    assert exposed.terminate(*args, **kwargs) == "terminated"
    assert fake_terminate == [(expected, {})]     # positional, in this order


def test_builtin_terminate_looks_the_name_up_per_call(monkeypatch, fake_terminate):
    exposed = Plain()
    ServerBase(exposed)
    monkeypatch.setattr(server, "terminate", lambda *a: ("second", a))
    assert exposed.terminate(1) == ("second", (1, True, True))
    monkeypatch.delattr(server, "terminate")
    with pytest.raises(NameError, match="^name 'terminate' is not defined$") as info:
        exposed.terminate()
    assert info.value.name == "terminate"
    assert fake_terminate == []


@pytest.mark.parametrize("wait", [True, 1.5, None])
def test_builtin_terminate_meets_the_module_function_entry_test(body_guard, wait):
    exposed = Plain()
    ServerBase(exposed)
    with pytest.raises(TypeError) as info:
        exposed.terminate(wait=wait, itself=False, kill=False)
    assert str(info.value) == (
        f"Argument 'wait' has incorrect type (expected int, got {type(wait).__name__})")


# --- registration errors

@pytest.mark.parametrize("alias, text", [
    ("calc", "calc has already been registered"),
    ("", " has already been registered"),
])
def test_second_registration_under_the_same_alias(alias, text):
    exposed, other = Plain(), Plain()
    base = ServerBase(exposed, alias)
    with pytest.raises(Exception) as info:
        base.register(other)
    assert type(info.value) is Exception
    assert info.value.args == (text,)
    assert base._server == {alias: exposed}
    assert vars(other) == {}


def test_duplicate_alias_is_rendered_with_format():
    class Key:
        def __format__(self, spec):
            return f"formatted[{spec}]"

        def __str__(self):
            return "str"

        __repr__ = __str__

    base = ServerBase(Plain())
    base._alias = Key()
    base.register(Plain())
    with pytest.raises(Exception) as info:
        base.register(Plain())
    assert info.value.args == ("formatted[] has already been registered",)


class Slotted:
    __slots__ = ("stats", "client")


def _python_binding_error(obj, name):
    """What `obj.<name> = MethodType(<lambda>, obj)` raises in Python."""
    try:
        setattr(obj, name, types.MethodType(lambda self: None, obj))
    except (AttributeError, TypeError) as exc:
        return type(exc), str(exc)
    raise AssertionError(f"{obj!r} accepts {name}")


@pytest.mark.parametrize("make, accepted", [
    (lambda: None, []),
    (lambda: "text", []),
    (lambda: 5, []),
    (lambda: len, []),
    (lambda: int, []),
    (Slotted, ["stats", "client"]),
], ids=["None", "str", "int", "builtin-function", "builtin-type", "slots"])
def test_object_refusing_attributes(make, accepted):
    exposed = make()
    failing = BUILTINS[len(accepted)]
    expected = _python_binding_error(exposed, failing)
    base = object.__new__(ServerBase)
    with pytest.raises((AttributeError, TypeError)) as info:
        ServerBase.__init__(base, exposed, "calc")
    assert (type(info.value), str(info.value)) == expected
    # what was done before the failure stays
    assert base._server == {"calc": exposed}
    for name in accepted:
        assert getattr(exposed, name).__self__ is exposed
    if accepted:
        assert exposed.stats() is base.statistics


@pytest.mark.parametrize("exposed, error", [
    ("text", AttributeError), (int, TypeError),
    # MethodType itself refuses None, before any assignment
    (None, TypeError),
])
def test_refusal_propagates_out_of_the_constructor(exposed, error):
    with pytest.raises(error):
        ServerBase(exposed)


# --- request decoding

@pytest.fixture
def calc():
    exposed = Calc()
    return ServerBase(exposed, "calc"), exposed


@pytest.mark.parametrize("fname, resolve", [
    ("calc", lambda e: e),
    ("calc.add", lambda e: e.add),
    ("calc.ping", lambda e: e.ping),
    ("calc.stats", lambda e: e.stats),
    ("calc.add.more", lambda e: e.add),
    ("calc.nosuch", lambda e: '"calc" has no attribute "nosuch"'),
    ("calc.", lambda e: '"calc" has no attribute ""'),
    ("other", lambda e: None),
    ("", lambda e: None),
    ("other.add", lambda e: '"other" has no attribute "add"'),
    # A second part that begins with an underscore is never looked up.
    ("other.__repr__", lambda e: '"other" has no attribute "__repr__"'),
    ("calc.__class__", lambda e: '"calc" has no attribute "__class__"'),
    ("calc._private", lambda e: '"calc" has no attribute "_private"'),
    ("calc.add._x", lambda e: e.add),
    ("calc..add", lambda e: '"calc" has no attribute ""'),
    (".calc.add", lambda e: '"" has no attribute "calc"'),
    ("calc.\u00e9t\u00e9", lambda e: '"calc" has no attribute "\u00e9t\u00e9"'),
    # Only "." separates: not a dot leader, nor a full-width full stop.
    ("calc\u2024add", lambda e: None),
    ("calc\uff0eadd", lambda e: None),
])
@pytest.mark.parametrize("container", [tuple, list])
def test_parse_resolves_the_target(calc, fname, resolve, container):
    base, exposed = calc
    msgid, args, kwds = object(), [1, 2], {"traceback": False}
    request = container([server.REQUEST, msgid, fname, args, kwds])
    result = base._parse(request)
    assert type(result) is tuple and len(result) == 4
    assert result[0] is msgid and result[2] is args and result[3] is kwds
    assert result[1] == resolve(exposed)


def test_parse_with_the_empty_alias():
    exposed = Calc()
    base = ServerBase(exposed)
    assert base._parse((server.REQUEST, 1, "", (), {}))[1] is exposed
    assert base._parse((server.REQUEST, 1, ".ping", (), {}))[1] == exposed.ping
    assert base._parse((server.REQUEST, 1, "ping", (), {}))[1] is None
    assert base._parse(request=(server.REQUEST, 1, "", (), {}))[1] is exposed


def test_parse_reads_the_table_afresh(calc):
    base, _ = calc
    other = Calc()
    base._server = {"calc": other}
    assert base._parse((server.REQUEST, 1, "calc", (), {}))[1] is other


def test_parse_without_a_table_fails_as_the_parts_of_the_name_do(calc):
    base, _ = calc
    del base._server
    # One part: the missing second part is what fails, as in fname.split('.')[1]
    with pytest.raises(IndexError, match="^list index out of range$"):
        base._parse((server.REQUEST, 1, "calc", (), {}))
    assert base._parse((server.REQUEST, 1, "calc.add", (), {}))[1] == \
        '"calc" has no attribute "add"'


def test_parse_asks_a_table_and_a_name_of_other_kinds(calc):
    base, exposed = calc
    asked = []

    class Table(dict):
        def get(self, key, default=None):
            asked.append(key)
            return exposed

    class Name(str):
        def split(self, sep=None, maxsplit=-1):
            asked.append(sep)
            return ["elsewhere", "add"]

    base._server = Table()
    assert base._parse((server.REQUEST, 1, Name("calc"), (), {}))[1] == exposed.add
    assert asked == [".", "elsewhere"]


class Kind:
    def __init__(self, result):
        self.result = result

    def __ne__(self, other):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize("request_", [
    ["x", 1, "f", []],
    (server.REQUEST, 1, "calc", (), {}, None),
    (),
    ("not the kind", 1, "calc", (), {}),
    [Kind(1), 1, "calc", (), {}],
], ids=["four", "six", "empty", "wrong-kind", "ne-true"])
def test_parse_refuses_an_invalid_frame(calc, request_):
    base, _ = calc
    with pytest.raises(Exception) as info:
        base._parse(request_)
    assert type(info.value) is Exception
    assert info.value.args == (f"Request[{request_}]: Invalid Protocol",)


def test_invalid_protocol_text_example(calc):
    with pytest.raises(Exception, match=r"^Request\[\['x', 1, 'f', \[\]\]\]: Invalid Protocol$"):
        calc[0]._parse(['x', 1, 'f', []])


def test_parse_takes_the_truth_of_the_comparison(calc):
    base, exposed = calc
    assert base._parse((Kind(""), 1, "calc", (), {}))[1] is exposed
    with pytest.raises(ZeroDivisionError):
        base._parse((Kind(ZeroDivisionError()), 1, "calc", (), {}))


class Sized:
    """A sequence-like object that is not a tuple or list."""

    def __init__(self, length, items):
        self.length, self.items, self.reads = length, items, []

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        self.reads.append(index)
        return self.items[index]

    def __iter__(self):
        return iter(self.items)

    def __format__(self, spec):
        return "sized"


def test_element_zero_is_not_read_when_the_length_is_wrong(calc):
    request = Sized(4, [server.REQUEST, 1, "calc", (), {}])
    with pytest.raises(Exception, match=r"^Request\[sized\]: Invalid Protocol$"):
        calc[0]._parse(request)
    assert request.reads == []


def _unpack_error(items):
    try:
        _, _, _, _, _ = iter(items)
    except ValueError as exc:
        return str(exc)
    raise AssertionError("unpacked")


@pytest.mark.parametrize("items", [
    [server.REQUEST, 1, "calc", ()],
    [server.REQUEST, 1, "calc", (), {}, None],
])
def test_other_sequences_are_unpacked_by_iteration(calc, items):
    with pytest.raises(ValueError) as info:
        calc[0]._parse(Sized(5, items))
    assert str(info.value) == _unpack_error(items)


def test_other_sequence_of_five_items_is_decoded(calc):
    base, exposed = calc
    args, kwds = (), {}
    request = Sized(5, [server.REQUEST, 9, "calc.add", args, kwds])
    assert base._parse(request) == (9, exposed.add, args, kwds)
    assert request.reads == [0]


class RaisingTable(dict):
    def get(self, key):
        raise ValueError("get failed")


class BadProperty:
    @property
    def prop(self):
        raise ValueError("property failed")


def _python_error(function):
    try:
        function()
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("no error")


@pytest.mark.parametrize("request_, python", [
    (42, lambda: len(42)),
    (None, lambda: len(None)),
    ((server.REQUEST, 1, b"calc", (), {}), lambda: b"calc".split(".")),
    ((server.REQUEST, 1, 5, (), {}), lambda: (5).split(".")),
], ids=["int", "None", "bytes-name", "int-name"])
def test_parse_passes_errors_through(calc, request_, python):
    with pytest.raises(Exception) as info:
        calc[0]._parse(request_)
    assert (type(info.value), str(info.value)) == _python_error(python)


def test_parse_passes_non_attribute_errors_of_the_lookup_through():
    base = ServerBase(BadProperty(), "obj")
    with pytest.raises(ValueError, match="property failed"):
        base._parse((server.REQUEST, 1, "obj.prop", (), {}))
    base._server = RaisingTable()
    with pytest.raises(ValueError, match="get failed"):
        base._parse((server.REQUEST, 1, "obj", (), {}))


# --- leaks

def _rss():
    try:
        with open("/proc/self/statm") as file:
            return int(file.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


@pytest.mark.slow
@pytest.mark.no_sanitizer("with PYTHONMALLOC=malloc, sys.getallocatedblocks() counts nothing, "
                          "and the sanitizer's quarantine holds freed memory in the RSS")
def test_calls_do_not_leak(body_guard, monkeypatch):
    real_terminate = server.terminate
    monkeypatch.setattr(server, "terminate", lambda wait, itself, kill: None)
    serve, Server, Handler = server.serve, server.Server, server.RequestHandler

    class Text(str):
        pass

    exposed, other = Calc(), Calc()
    alias = "".join(["ca", "lc"])            # not interned
    alias2 = "".join(["ot", "her"])
    message, msgid = object(), object()
    args, kwds = (1, 2), {"traceback": True}
    good = (server.REQUEST, msgid, "calc.add", args, kwds)
    good_list = [server.REQUEST, msgid, "calc.nosuch", args, kwds]
    unknown = (server.REQUEST, msgid, "nobody", args, kwds)
    short = [server.REQUEST, msgid, "calc", args]
    wrong_kind = ("kind", msgid, "calc", args, kwds)
    bytes_name = (server.REQUEST, msgid, b"calc", args, kwds)
    odd_length = Sized(5, [server.REQUEST, msgid, "calc", args])
    text_alias, float_wait = Text("x"), 1.5
    address_list = ["127.0.0.1", 0]
    slotted = Slotted()
    watched = [exposed, other, alias, alias2, message, msgid, args, kwds, good, good_list,
               unknown, short, wrong_kind, bytes_name, odd_length, text_alias, float_wait,
               address_list, slotted]

    def fails(error, function, *a, **k):
        try:
            function(*a, **k)
        except error:
            return
        raise AssertionError(f"{function} did not raise {error}")

    def iteration():
        base = ServerBase(exposed, alias)
        assert exposed.ping(message) is message and exposed.ping(msg=message) is message
        exposed.stats(), exposed.client(), exposed.getpid()
        exposed.terminate(), exposed.terminate(0, kill=False)
        base._parse(good), base._parse(good_list), base._parse(unknown)
        base._alias = alias2
        base.register(other)
        fails(Exception, base.register, other)
        fails(TypeError, ServerBase, None, alias)
        fails(AttributeError, ServerBase, alias, alias)
        fails(AttributeError, ServerBase, slotted, alias)
        fails(TypeError, ServerBase, exposed, alias=None)
        fails(TypeError, ServerBase, exposed, text_alias)
        fails(TypeError, ServerBase)
        fails(TypeError, ServerBase, exposed, alias, alias)
        fails(TypeError, ServerBase, exposed, aliass=alias)
        fails(TypeError, ServerBase, exposed, alias, alias=alias)
        fails(TypeError, exposed.ping)
        fails(TypeError, exposed.ping, message, message)
        fails(TypeError, exposed.stats, message)
        fails(TypeError, exposed.terminate, wait=message, nosuch=message)
        fails(TypeError, real_terminate, float_wait, False, False)
        fails(TypeError, real_terminate, wait=True, kill=False)
        fails(TypeError, serve, exposed, port=True)
        fails(TypeError, serve, exposed, alias, alias, None, False, False)
        fails(TypeError, serve, exposed, host=text_alias)
        fails(TypeError, Server, address_list, Handler, False)
        fails(TypeError, Server, ("127.0.0.1", 0), Handler, False, exposed, text_alias)
        fails(TypeError, START)
        fails(Exception, base._parse, short)
        fails(Exception, base._parse, wrong_kind)
        fails(TypeError, base._parse, 42)
        fails(TypeError, base._parse, bytes_name)
        fails(ValueError, base._parse, odd_length)
        fails(TypeError, base._parse, request=good, nosuch=good)

    for _ in range(2000):                    # warm up caches and free lists
        iteration()
    gc.collect()
    refcounts = [sys.getrefcount(obj) for obj in watched]
    blocks, rss = sys.getallocatedblocks(), _rss()
    rounds = 30000
    for _ in range(rounds):
        iteration()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == refcounts
    # one leaked object per call would add hundreds of thousands of blocks
    assert sys.getallocatedblocks() - blocks < rounds // 10
    if rss is not None:
        assert _rss() - rss < 8 * 2**20
