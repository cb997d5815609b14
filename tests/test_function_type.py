"""The functions of velqo.server as a function type: their shape (names,
signatures, annotations, defaults, docstrings), binding as methods, the
argument errors compared with Python functions of the same signature, the
entry tests of annotated parameters, and the module-level names that a
function looks up each time it runs."""

import collections
import inspect
import sys
import types

import pytest

import velqo.server as server

ServerBase = server.ServerBase
RequestHandler = server.RequestHandler
Server = server.Server


# --- functions

# (function, qualified name, signature, annotations in order, defaults)
FUNCTIONS = [
    (ServerBase.__init__, "ServerBase.__init__",
     "(self, obj: 'Any', alias: 'str' = '')",
     {"obj": "Any", "alias": "str"}, ("",)),
    (ServerBase.register, "ServerBase.register", "(self, obj)", {}, None),
    (ServerBase._parse, "ServerBase._parse",
     "(self, request: 'tuple | list')", {"request": "tuple | list"}, None),
    (RequestHandler.setup, "RequestHandler.setup", "(self)", {}, None),
    (RequestHandler.handle, "RequestHandler.handle", "(self)", {}, None),
    (RequestHandler.process, "RequestHandler.process", "(self)", {}, None),
    (RequestHandler.finish, "RequestHandler.finish", "(self)", {}, None),
    (Server.__init__, "Server.__init__",
     "(self, server_address: 'tuple[str, int]', RequestHandlerClass, "
     "bind_and_activate: 'bool' = True, obj: 'Any' = 'Object', alias: 'str' = 'Server')",
     {"server_address": "tuple[str, int]", "bind_and_activate": "bool",
      "obj": "Any", "alias": "str"},
     (True, "Object", "Server")),
    (server.terminate, "terminate",
     "(wait: 'int' = 3, itself: 'bool' = True, kill: 'bool' = True)",
     {"wait": "int", "itself": "bool", "kill": "bool"}, (3, True, True)),
    (server.start, "start", "(s: 'Server', clean: 'bool' = False)",
     {"s": "Server", "clean": "bool"}, (False,)),
    (server.serve, "serve",
     "(obj, alias: 'str' = '', host: 'str' = '127.0.0.1', port: 'int' = 0, "
     "thread: 'bool' = False, clean: 'bool' = False)",
     {"alias": "str", "host": "str", "port": "int", "thread": "bool", "clean": "bool"},
     ("", "127.0.0.1", 0, False, False)),
]
FUNCTION_IDS = [row[1] for row in FUNCTIONS]


@pytest.mark.parametrize("function, qualname, signature, annotations, defaults",
                         FUNCTIONS, ids=FUNCTION_IDS)
def test_function_shape(function, qualname, signature, annotations, defaults):
    assert function.__qualname__ == qualname
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__module__ == "velqo.server"
    sig = inspect.signature(function)
    assert str(sig) == signature
    assert sig.return_annotation is inspect.Signature.empty
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert list(function.__annotations__.items()) == list(annotations.items())
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    if function not in (server.serve, server.terminate):
        assert function.__doc__ is None


SERVE_DOC = "\n".join([
    "start a server for an object(function, class or a moudle)",
    "",
    "    Args:",
    "        obj (object): function, class or a module",
    "        alias (str, optional): alias for the server. Defaults to None.",
    "        host (str, optional): socket host. Defaults to '127.0.0.1'.",
    "        port (int, optional): socket port, if not given using get_port",
    "        thread (bool, optional): move server into a separate thead if true",
    "        clean (bool, optional): call terminate if true. Defaults to False.",
    "    ",
])

TERMINATE_DOC = "\n".join([
    "Shutdown a server(ctrl+c)",
    "    >>> signal.raise_signal(signal.CTRL_C_EVENT)",
    "    >>> os.kill(os.getpid(), signal.SIGINT)",
    "",
    "    Args:",
    "        wait (int, optional): time to wait. Defaults to 3.",
    "        itself (bool, optional): kill the process it self if true. Defaults to True.",
    "        kill (bool, optional): return the process list if not true.",
    "",
    "    Returns:",
    "        _type_: _description_",
    "    ",
])


@pytest.mark.parametrize("function, doc", [
    (server.serve, SERVE_DOC), (server.terminate, TERMINATE_DOC),
], ids=["serve", "terminate"])
def test_docstrings(function, doc):
    assert function.__doc__ == doc


@pytest.mark.parametrize("cls, name", [
    (ServerBase, "__init__"), (ServerBase, "register"), (ServerBase, "_parse"),
    (RequestHandler, "process"), (Server, "__init__"),
])
def test_methods_bind_like_python_functions(cls, name):
    function = vars(cls)[name]
    assert getattr(cls, name) is function          # plain function on the class
    instance = object.__new__(cls)
    method = getattr(instance, name)
    assert type(method) is types.MethodType
    assert method.__func__ is function and method.__self__ is instance
    params = list(inspect.signature(function).parameters)
    assert list(inspect.signature(method).parameters) == params[1:]


def test_bound_and_explicit_calls_pass_the_same_self():
    a, b, c = (types.SimpleNamespace() for _ in range(3))
    base = ServerBase(a, "a")
    base._alias = "b"
    base.register(b)                         # bound: self is base
    base._alias = "c"
    ServerBase.register(base, c)             # explicit self
    assert base._server == {"a": a, "b": b, "c": c}


# --- argument errors

@pytest.mark.parametrize("function, qualname, signature", [
    (row[0], row[1], row[2]) for row in FUNCTIONS], ids=FUNCTION_IDS)
def test_argument_errors_match_python(assert_call_errors_like_python,
                                      function, qualname, signature):
    assert_call_errors_like_python(function, qualname, signature)


SERVER_BASE_METHODS = [(row[1], row[2]) for row in FUNCTIONS
                       if row[1].startswith("ServerBase.")]


@pytest.mark.parametrize("qualname, signature", SERVER_BASE_METHODS,
                         ids=[row[0] for row in SERVER_BASE_METHODS])
def test_argument_errors_of_bound_methods_match_python(
        assert_call_errors_like_python, qualname, signature):
    base = ServerBase(types.SimpleNamespace())
    method = getattr(base, qualname.rpartition(".")[2])
    assert_call_errors_like_python(method, qualname, signature, bound_to=base)


@pytest.mark.skipif(sys.version_info < (3, 13), reason="suggestions appear in 3.13")
def test_unexpected_keyword_suggests_the_parameter(body_guard):
    with pytest.raises(TypeError) as info:
        server.serve(print, aliass="x")
    assert str(info.value) == (
        "serve() got an unexpected keyword argument 'aliass'. Did you mean 'alias'?")


# --- entry tests of annotated parameters

class Text(str):
    pass


class Number(int):
    pass


Address = collections.namedtuple("Address", "host port")

ADDRESS = ("127.0.0.1", 0)

# (call(value, by_keyword), parameter, expected type name, refused values)
ENTRY_TESTS = [
    (lambda v, kw: ServerBase(print, alias=v) if kw else ServerBase(print, v),
     "alias", "str", [None, Text("x"), b"x", 1]),
    (lambda v, kw: server.serve(print, alias=v) if kw
     else server.serve(print, v, "127.0.0.1", 1, False, False),
     "alias", "str", [None, Text("x"), b"x"]),
    (lambda v, kw: server.serve(print, host=v) if kw
     else server.serve(print, "", v, 1, False, False),
     "host", "str", [None, Text("127.0.0.1"), b"127.0.0.1"]),
    (lambda v, kw: server.serve(print, port=v) if kw
     else server.serve(print, "", "127.0.0.1", v, False, False),
     "port", "int", [None, True, False, Number(1), 1.0, "1"]),
    (lambda v, kw: server.terminate(wait=v, itself=False, kill=False) if kw
     else server.terminate(v, False, False),
     "wait", "int", [None, True, 1.5, Number(0)]),
    (lambda v, kw: Server(server_address=v, RequestHandlerClass=RequestHandler,
                          bind_and_activate=False) if kw
     else Server(v, RequestHandler, False, print, "x"),
     "server_address", "tuple", [None, list(ADDRESS), Address(*ADDRESS), "127.0.0.1:0"]),
    (lambda v, kw: Server(ADDRESS, RequestHandler, False, alias=v) if kw
     else Server(ADDRESS, RequestHandler, False, print, v),
     "alias", "str", [None, Text("x")]),
]


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("call, param, expected, values", ENTRY_TESTS,
                         ids=[f"{i}-{row[1]}" for i, row in enumerate(ENTRY_TESTS)])
def test_entry_tests_refuse_other_types(body_guard, call, param, expected, values,
                                        by_keyword):
    for value in values:
        with pytest.raises(TypeError) as info:
            call(value, by_keyword)
        assert str(info.value) == (
            f"Argument '{param}' has incorrect type "
            f"(expected {expected}, got {type(value).__qualname__})")


def test_untested_parameters_reach_the_body():
    # Neither obj nor the "tuple | list" annotation of request is tested.
    base = ServerBase(obj=types.SimpleNamespace())
    with pytest.raises(TypeError, match="has no len"):
        base._parse(42)


def test_exact_types_pass_the_entry_test():
    assert ServerBase(types.SimpleNamespace(), "calc")._alias == "calc"


# --- module-level names are looked up when a function runs

def test_rebound_module_names_are_used_by_later_calls(monkeypatch):
    exposed = types.SimpleNamespace()
    base = ServerBase(exposed)
    request = (server.REQUEST, 1, "", (), {})
    assert base._parse(request)[1] is exposed
    monkeypatch.setattr(server, "REQUEST", "new kind")
    with pytest.raises(Exception, match="Invalid Protocol"):
        base._parse(request)
    assert base._parse(("new kind", 1, "", (), {}))[1] is exposed


def test_start_rebinding_is_seen_by_serve(monkeypatch):
    calls = []

    class FakeServer:
        def __init__(self, address, handler, **kwargs):
            calls.append(("Server", address, handler, kwargs))

    class Logger:
        def info(self, text):
            calls.append(("info", text))

    monkeypatch.setattr(server, "DravoPrint", lambda name, exclude: Logger())
    monkeypatch.setattr(server, "Server", FakeServer)
    monkeypatch.setattr(server, "start", lambda s, clean: calls.append(("start", clean)))
    server.serve(print, "calc", port=1234, clean="c")
    assert calls[-1] == ("start", "c")
    assert ("Server", ("127.0.0.1", 1234), RequestHandler,
            {"obj": print, "alias": "calc"}) in calls
