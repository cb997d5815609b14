"""The module velqo.server as a whole: its namespace, the shape of its
classes, the import machinery (re-import, foreign module, subinterpreters,
missing sibling names, metaclasses) and the shared object's exported and
imported symbols."""

import ast
import os
import shutil
import socketserver
import subprocess
import sys
import sysconfig
import types
import typing

import pytest

import velqo
import velqo.protocol
import velqo.ring
import velqo.server as server
import velqo.ulog
from velqo import _wire

ServerBase = server.ServerBase
RequestHandler = server.RequestHandler
Server = server.Server


def test_runs_against_installed_module():
    # The extension lives in the installed package, not in the source tree.
    assert server.__file__.endswith(".abi3.so")
    assert os.path.dirname(server.__file__) == os.path.dirname(velqo.__file__)


# --- namespace

def test_namespace_names_in_binding_order(run_python):
    # in a fresh interpreter: monkeypatching in this one can reorder names
    proc = run_python("""
        import velqo.server as server
        print(*[name for name in vars(server) if not name.startswith("__")])
    """)
    assert proc.stdout.split() == [
        "os", "socketserver", "MethodType", "Any",
        "REQUEST", "RESPONSE", "Connection", "get_port",
        "DravoPrint", "iformat", "iprint",
        "ServerBase", "RequestHandler", "Server",
        "terminate", "start", "serve",
    ]


@pytest.mark.parametrize("name, expected", [
    ("os", os),
    ("socketserver", socketserver),
    ("MethodType", types.MethodType),
    ("Any", typing.Any),
    ("REQUEST", velqo.protocol.REQUEST),
    ("RESPONSE", velqo.protocol.RESPONSE),
    ("Connection", velqo.ring.Connection),
    ("get_port", velqo.ring.get_port),
    ("DravoPrint", velqo.ulog.DravoPrint),
    ("iformat", velqo.ulog.iformat),
    ("iprint", velqo.ulog.iprint),
])
def test_imported_names_are_the_objects_themselves(name, expected):
    assert getattr(server, name) is expected


def test_module_attributes_come_from_the_spec():
    spec = server.__spec__
    assert server.__name__ == spec.name == "velqo.server"
    assert server.__doc__ is None
    assert server.__file__ == spec.origin
    assert server.__loader__ is spec.loader
    assert server.__package__ == spec.parent == "velqo"
    assert not hasattr(server, "__path__")
    assert velqo.server is server


# --- classes

@pytest.mark.parametrize("cls, bases, namespace", [
    (ServerBase, (object,),
     ["__module__", "__init__", "register", "_parse", "__dict__", "__weakref__", "__doc__"]),
    (RequestHandler, (socketserver.BaseRequestHandler,),
     ["__module__", "setup", "handle", "process", "finish", "__doc__"]),
    (Server, (socketserver.ThreadingTCPServer, ServerBase),
     ["__module__", "__init__", "get_request", "shutdown_request", "__doc__"]),
], ids=lambda v: getattr(v, "__name__", None))
def test_class_shape(cls, bases, namespace):
    assert type(cls) is type
    assert cls.__bases__ == bases
    assert cls.__module__ == "velqo.server"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    # No class attributes beyond the methods; __classcell__ was consumed.
    assert list(vars(cls)) == namespace


def test_server_mro():
    assert Server.__mro__ == (
        Server, socketserver.ThreadingTCPServer, socketserver.ThreadingMixIn,
        socketserver.TCPServer, socketserver.BaseServer, ServerBase, object,
    )


# --- import machinery (each case in a fresh interpreter)

def test_import_without_psutil(run_python):
    proc = run_python("""
        import sys, threading
        sys.modules["psutil"] = None          # import psutil raises ImportError
        import velqo.server as server
        assert sys.modules["psutil"] is None
        assert threading.active_count() == 1
        def f(): pass
        server.ServerBase(f)
        assert f.ping(1) == 1
        # only terminate needs psutil: it hands the import error to iprint
        server.iprint = lambda x: ("iprint", isinstance(x, ImportError))
        print(server.terminate(0, False, False))
    """)
    assert proc.stdout == "('iprint', True)\n"


def test_second_import_returns_the_same_module_without_rerunning(run_python):
    run_python("""
        import sys, velqo
        import velqo.server as first
        marker = object()
        first.serve = marker
        del sys.modules["velqo.server"]
        import velqo.server as second
        assert second is first and sys.modules["velqo.server"] is first
        assert velqo.server is first
        assert second.serve is marker          # the body did not run again
    """)


EXEC_DEF = """
    import ctypes, sys, types
    import velqo.server as server
    lib = ctypes.PyDLL(server.__file__)
    lib.PyInit_server.restype = ctypes.c_void_p
    definition = lib.PyInit_server()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
"""


def test_exec_into_another_module_raises_runtime_error(run_python):
    run_python(EXEC_DEF + """
    other = types.ModuleType("velqo.server")
    try:
        exec_def(other, definition)
    except RuntimeError:
        pass
    else:
        raise AssertionError("no RuntimeError")
    assert "ServerBase" not in vars(other)
    marker = object()
    server.ServerBase = marker
    assert exec_def(server, definition) == 0    # same module: nothing happens
    assert server.ServerBase is marker
    """)


SUBINTERPRETER = """
    import os, sys
    code = "\\n".join([
        "import os",
        "try:",
        "    import velqo.server",
        "except ImportError:",
        "    os.write(1, b'refused\\\\n')",
        "else:",
        "    os.write(1, b'imported\\\\n')",
    ])
    def run_sub(kind):
        if kind == "legacy":
            import _testcapi
            assert _testcapi.run_in_subinterp(code) == 0
        elif sys.version_info >= (3, 13):
            import _interpreters
            interp = _interpreters.create("isolated")
            assert _interpreters.run_string(interp, code) is None
            _interpreters.destroy(interp)
        else:
            import _xxsubinterpreters
            interp = _xxsubinterpreters.create(isolated=True)
            assert _xxsubinterpreters.run_string(interp, code) is None
            _xxsubinterpreters.destroy(interp)
"""


def _needs_subinterpreters(kind):
    module = ("_testcapi" if kind == "legacy" else
              "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters")
    pytest.importorskip(module)


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_subinterpreter_import_is_refused(run_python, kind):
    _needs_subinterpreters(kind)
    proc = run_python(SUBINTERPRETER + f"""
    import velqo.server as server
    sys.stdout.flush()
    run_sub({kind!r})
    def f(): pass
    server.ServerBase(f)           # the main interpreter's module still works
    assert f.ping(2) == 2
    """)
    assert proc.stdout == "refused\n"


def test_main_interpreter_is_refused_after_a_subinterpreter(run_python):
    _needs_subinterpreters("legacy")
    proc = run_python(SUBINTERPRETER + """
    run_sub("legacy")
    try:
        import velqo.server
    except ImportError:
        print("refused")
    """)
    assert proc.stdout == "imported\nrefused\n"


STUBS = """
    import sys, types
    import velqo
    def stub(name, file, **attrs):
        module = types.ModuleType("velqo." + name)
        if file:
            module.__file__ = file
        vars(module).update(attrs)
        sys.modules["velqo." + name] = module
    stub("protocol", {protocol!r}, **{protocol_names})
    stub("ring", {ring!r}, **{ring_names})
    stub("ulog", {ulog!r}, **{ulog_names})
    try:
        exec("from velqo.{module} import {name}")
    except ImportError as exc:
        expected = (str(exc), exc.name, exc.path)
    else:
        raise AssertionError("the stub has the name")
    try:
        import velqo.server
    except ImportError as exc:
        got = (str(exc), exc.name, exc.path)
    else:
        raise AssertionError("the import succeeded")
    assert got == expected, (got, expected)
    assert "velqo.server" not in sys.modules
    print(got[0])
"""

PROTOCOL = {"REQUEST": 0, "RESPONSE": 1}
RING = {"Connection": None, "get_port": None}
ULOG = {"DravoPrint": None, "iformat": None, "iprint": None}


def _without(names, name):
    return {k: v for k, v in names.items() if k != name}


@pytest.mark.parametrize("stubs, module, name", [
    (({}, {}, {}), "protocol", "REQUEST"),                       # protocol first
    ((_without(PROTOCOL, "RESPONSE"), {}, {}), "protocol", "RESPONSE"),
    ((PROTOCOL, {}, {}), "ring", "Connection"),                  # then ring
    ((PROTOCOL, _without(RING, "get_port"), {}), "ring", "get_port"),
    ((PROTOCOL, RING, {}), "ulog", "DravoPrint"),                # then ulog
    ((PROTOCOL, RING, _without(ULOG, "iprint")), "ulog", "iprint"),
])
@pytest.mark.parametrize("with_file", [True, False], ids=["file", "nofile"])
def test_missing_sibling_name_fails_like_from_import(run_python, stubs, module, name,
                                                      with_file):
    files = {m: (f"/stub/{m}.py" if with_file else None) for m in ("protocol", "ring", "ulog")}
    proc = run_python(STUBS.format(
        protocol=files["protocol"], ring=files["ring"], ulog=files["ulog"],
        protocol_names=stubs[0], ring_names=stubs[1], ulog_names=stubs[2],
        module=module, name=name))
    assert proc.stdout.startswith(f"cannot import name '{name}' from 'velqo.{module}'")


def test_classes_take_the_metaclass_and_namespace_of_their_bases(run_python):
    run_python("""
        import socketserver
        prepared = []
        class Namespace(dict):
            def __init__(self, name):
                self.name, self.keys_set = name, []
                prepared.append(self)
            def __setitem__(self, key, value):
                self.keys_set.append(key)
                super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(meta, name, bases, **kw):
                return Namespace(name)
            def __new__(meta, name, bases, ns):
                return super().__new__(meta, name, bases, dict(ns))
        class Handler(socketserver.BaseRequestHandler, metaclass=Meta):
            pass
        class Threading(socketserver.ThreadingTCPServer, metaclass=Meta):
            pass
        socketserver.BaseRequestHandler = Handler
        socketserver.ThreadingTCPServer = Threading
        import velqo.server as server
        prepared = [ns for ns in prepared if ns.name in ("RequestHandler", "Server")]
        assert type(server.ServerBase) is type
        assert type(server.RequestHandler) is Meta
        assert type(server.Server) is Meta
        assert server.RequestHandler.__bases__ == (Handler,)
        assert server.Server.__bases__ == (Threading, server.ServerBase)
        assert [ns.keys_set for ns in prepared] == [
            ["__module__", "__qualname__", "setup", "handle", "process", "finish"],
            ["__module__", "__qualname__", "__init__", "get_request", "shutdown_request",
             "__classcell__"],
        ]
    """)


def test_metaclass_conflict_aborts_the_import(run_python):
    proc = run_python("""
        import builtins, socketserver, sys
        import velqo.protocol, velqo.ring, velqo.ulog
        class M1(type): pass
        class M2(type): pass
        class Root(metaclass=M1): pass
        class Threading(socketserver.ThreadingTCPServer, metaclass=M2): pass
        real = builtins.object, socketserver.ThreadingTCPServer
        # ServerBase's base is the built-in object as the body finds it.
        builtins.object, socketserver.ThreadingTCPServer = Root, Threading
        try:
            import velqo.server
        except TypeError as exc:
            print(exc)
        finally:
            builtins.object, socketserver.ThreadingTCPServer = real
        assert "velqo.server" not in sys.modules
        import velqo.server as server        # a later import starts afresh
        assert server.Server.__mro__[1] is socketserver.ThreadingTCPServer
        assert type(server.ServerBase) is type
    """)
    assert proc.stdout == (
        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
        "subclass of the metaclasses of all its bases\n")


# --- the shared object

# The package's extension modules, each by the name of its init function.
EXTENSIONS = {"server": server, "_wire": _wire}


def _nm(module, *options):
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", *options, module.__file__], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    return [line.split()[-1].partition("@")[0] for line in out.splitlines() if line.strip()]


@pytest.mark.no_sanitizer("an unoptimised build keeps libstdc++'s template functions out "
                          "of line, exported as weak symbols")
@pytest.mark.parametrize("name", EXTENSIONS)
def test_only_the_init_function_is_exported(name):
    assert _nm(EXTENSIONS[name], "--defined-only") == [f"PyInit_{name}"]


def _stable_abi_names():
    path = os.path.join(sysconfig.get_path("stdlib"), "test", "test_stable_abi_ctypes.py")
    if not os.path.exists(path):
        pytest.skip("the stdlib test package is not installed")
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    names = set()
    for node in ast.walk(tree):
        targets = (node.targets if isinstance(node, ast.Assign) else
                   [node.target] if isinstance(node, ast.AugAssign) else [])
        if any(isinstance(t, ast.Name) and t.id == "SYMBOL_NAMES" for t in targets):
            names.update(ast.literal_eval(node.value))
    assert names
    return names


@pytest.mark.parametrize("name", EXTENSIONS)
def test_imports_only_stable_abi_symbols(name):
    stable = _stable_abi_names()
    used = [symbol for symbol in _nm(EXTENSIONS[name], "--undefined-only")
            if symbol.startswith(("Py", "_Py"))]
    assert "PyObject_Vectorcall" in used
    assert sorted(set(used) - stable) == []
