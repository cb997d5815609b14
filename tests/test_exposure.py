"""What a remote client can reach of a served object: its public attributes
and the five built-ins, nothing that begins with an underscore.

Each row is one way an attacker reached private state or changed the
object for every client; each must now get an error reply and leave the
served object as it was."""

import contextlib
import copy
import types

import pytest

from support import running_server
from velqo.client import Client
from velqo.protocol import RemoteError

pytestmark = pytest.mark.filterwarnings(
    "error::pytest.PytestUnhandledThreadExceptionWarning")


class Calc:
    version = "1.0"

    def __init__(self):
        self._token = "s3cret-token"
        self.total = 0

    def add(self, a, b):
        self.total += 1
        return a + b


def _make_module():
    module = types.ModuleType("velqo_exposed_settings")
    exec(
        "CONFIG = {'password': 'hunter2', 'admin': False}\n"
        "def privileged():\n"
        "    return 'privileged path' if CONFIG['admin'] else 'guarded'\n"
        "def _helper():\n"
        "    return CONFIG\n",
        module.__dict__)
    return module


def lookup(a, b):
    return a * b


def _state(obj):
    """What must not change: the object's own attributes (copied deeply) and
    those of its class."""
    own = {k: v for k, v in vars(obj).items() if k != "__builtins__"}
    kind = vars(type(obj)) if not isinstance(obj, types.ModuleType) else {}
    return copy.deepcopy(own, memo={id(v): v for v in own.values()
                                   if callable(v)}), dict(kind)


@pytest.fixture(scope="module")
def servers():
    objects = {"calc": Calc(), "mod": _make_module(), "fn": lookup}
    objects["calc"].total = 7           # so that a reset by __init__ shows
    with contextlib.ExitStack() as stack:
        served = {alias: stack.enter_context(running_server(obj, alias=alias))
                  for alias, obj in objects.items()}
        yield objects, served


def no_attribute(alias, name):
    return ("AttributeError", f'"{alias}" has no attribute "{name}"')


REACH = {
    "private attribute": ("calc", "_token", (), no_attribute("calc", "_token")),
    "__dict__ through __getattribute__": (
        "calc", "__getattribute__", ("__dict__",),
        no_attribute("calc", "__getattribute__")),
    "rebinding a method for everyone": (
        "calc", "__setattr__", ("add", 99), no_attribute("calc", "__setattr__")),
    "removing a built-in": (
        "calc", "__delattr__", ("terminate",),
        no_attribute("calc", "__delattr__")),
    "resetting the object": (
        "calc", "__init__", (), no_attribute("calc", "__init__")),
    "the class itself": ("calc", "__class__", (),
                         no_attribute("calc", "__class__")),
    "reduce for a pickle": ("calc", "__reduce_ex__", (2,),
                            no_attribute("calc", "__reduce_ex__")),
    "a str attribute is not callable": (
        "calc", "version", (), ("TypeError", "'str' object is not callable")),
    "module settings read": (
        "mod", "__getattribute__", ("CONFIG",),
        no_attribute("mod", "__getattribute__")),
    "module settings rewritten": (
        "mod", "__setattr__", ("CONFIG", {"admin": True}),
        no_attribute("mod", "__setattr__")),
    "module private function": ("mod", "_helper", (),
                                no_attribute("mod", "_helper")),
    "function globals": ("fn", "__getattribute__", ("__globals__",),
                         no_attribute("fn", "__getattribute__")),
    "function code replaced": ("fn", "__setattr__", ("__code__", None),
                               no_attribute("fn", "__setattr__")),
}


@pytest.mark.parametrize("alias, name, args, expected", REACH.values(),
                         ids=REACH.keys())
def test_private_reach_is_refused_and_changes_nothing(servers, alias, name,
                                                      args, expected):
    objects, served = servers
    obj = objects[alias]
    before = _state(obj)
    port = served[alias].server_address[1]
    with Client(alias, port=port, timeout=10) as client:
        with pytest.raises(RemoteError) as info:
            client.call(name, *args)
        assert (info.value.type_name, info.value.message) == expected
        assert _state(obj) == before
        # The public surface still works, for this client and the next.
        if alias == "calc":
            assert client.add(2, 3) == 5
            assert client.ping("x") == "x"
        elif alias == "mod":
            assert client.privileged() == "guarded"
        else:
            assert client(6, 7) == 42
    assert callable(getattr(obj, "terminate"))


@pytest.mark.parametrize("alias, name, args, result", [
    ("calc", "add", (1, 2), 3),
    ("mod", "privileged", (), "guarded"),
    ("fn", "", (3, 4), 12),
    ("calc", "ping", ("hi",), "hi"),
    ("mod", "getpid", (), None),
])
def test_public_names_and_builtins_are_reached(servers, alias, name, args,
                                               result):
    objects, served = servers
    with Client(alias, port=served[alias].server_address[1],
                timeout=10) as client:
        got = client.call(name, *args)
    if result is None:
        assert isinstance(got, tuple) and len(got) == 2
    else:
        assert got == result
