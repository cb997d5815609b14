"""terminate: the order of its calls on a fake psutil, every branch, and the
real thing in subprocesses with a child and a grandchild."""

import json
import signal
import sys
import time
import types

import pytest

import velqo.server as vs

from support import MIDDLE_PROCESS, end_leftovers, process_ended


class FakeProcess:
    def __init__(self, events, pid, name, fail=None, name_error=None):
        self.events, self.pid, self._name = events, pid, name
        self.fail = fail or {}              # method name -> exception to raise
        self.name_error = name_error
        self.kids = []

    def __repr__(self):
        return f"FakeProcess({self.pid})"

    def _event(self, what, *extra):
        self.events.append((what, self.pid, *extra))
        if what in self.fail:
            raise self.fail[what]

    def children(self, *args, **kwargs):
        self._event("children", args, kwargs)
        return self.kids

    def terminate(self):
        self._event("terminate")

    def kill(self):
        self._event("kill")

    def name(self):
        self.events.append(("name", self.pid))
        if self.name_error is not None:
            raise self.name_error
        return self._name


class Tree:
    """A fake psutil module: the current process 100 with the descendants
    101 and 102; ``wait_result`` is what wait_procs returns (default: all
    gone)."""

    def __init__(self):
        self.events = []
        self.module = types.ModuleType("psutil")
        self.module.NoSuchProcess = type("NoSuchProcess", (Exception,), {})
        self.current = FakeProcess(self.events, 100, "server")
        self.child = FakeProcess(self.events, 101, "worker")
        self.grandchild = FakeProcess(self.events, 102, "helper")
        self.current.kids = [self.child, self.grandchild]
        self.wait_result = None
        self.module.Process = self.process
        self.module.wait_procs = self.wait_procs

    def process(self, *args, **kwargs):
        self.events.append(("Process", args, kwargs))
        return self.current

    def wait_procs(self, *args, **kwargs):
        self.events.append(("wait_procs", args, kwargs))
        if self.wait_result is None:
            return list(args[0]), []
        return self.wait_result

    def names(self):
        """The events without their arguments, as (what, pid) pairs."""
        return [e[:2] if e[0] in ("terminate", "kill", "name") else e[0]
                for e in self.events]


@pytest.fixture
def tree(monkeypatch):
    tree = Tree()
    monkeypatch.setitem(sys.modules, "psutil", tree.module)

    def iprint(x):
        tree.events.append(("iprint", x))
        return ("printed", x)

    monkeypatch.setattr(vs, "iprint", iprint)
    monkeypatch.setattr(time, "sleep", lambda s: tree.events.append(("sleep", s)))
    return tree


# --- with a fake psutil


@pytest.mark.parametrize("itself", [True, False, 1, ""])
def test_listing_touches_nothing(tree, itself):
    result = vs.terminate(7, itself, False)
    listed = [tree.child, tree.grandchild] + ([tree.current] if itself else [])
    assert result == ("printed", str(listed))
    assert tree.events == [
        ("iprint", "Wait for cleaning ..."), ("sleep", 7), ("Process", (), {}),
        ("children", 100, (), {"recursive": True}), ("iprint", str(listed))]


def test_descendants_first_then_the_process_itself(tree):
    gone, alive = [tree.child], [tree.grandchild, tree.current]
    tree.wait_result = (gone, alive)
    result = vs.terminate(0)
    assert type(result) is tuple and result[0] is gone and result[1] is alive
    assert tree.names() == [
        "iprint", "sleep", "Process", "children",
        ("terminate", 101), ("terminate", 102), ("terminate", 100),
        "wait_procs", ("kill", 102), ("kill", 100)]
    [(_, args, kwargs)] = [e for e in tree.events if e[0] == "wait_procs"]
    assert args == ([tree.child, tree.grandchild, tree.current],)
    assert args[0] is not tree.current.kids          # a new list
    assert tree.current.kids == [tree.child, tree.grandchild]
    assert kwargs == {"timeout": 3}


def test_without_itself_the_children_list_is_used(tree):
    assert vs.terminate(0, False) == ([tree.child, tree.grandchild], [])
    [(_, args, kwargs)] = [e for e in tree.events if e[0] == "wait_procs"]
    assert args[0] is tree.current.kids and kwargs == {"timeout": 3}
    assert ("terminate", 100) not in tree.names()


@pytest.mark.parametrize("name_error, shown", [
    (None, "worker"),
    ("vanished", "101"),          # the name can no longer be read: the pid
    ("denied", "101"),
])
def test_vanished_process_is_reported_and_skipped(tree, capsys, name_error, shown):
    tree.child.fail = {"terminate": tree.module.NoSuchProcess(101)}
    tree.child.name_error = {None: None,
                             "vanished": tree.module.NoSuchProcess(101),
                             "denied": PermissionError("denied")}[name_error]
    assert vs.terminate(0, False) == ([tree.child, tree.grandchild], [])
    assert capsys.readouterr().out == f"No such process {shown}\n"
    assert tree.names()[4:] == [("terminate", 101), ("name", 101),
                                ("terminate", 102), "wait_procs"]


def test_no_such_process_class_is_read_when_matched(tree, capsys):
    class Other(Exception):
        pass

    tree.child.fail = {"terminate": Other("not the class psutil has now")}
    with pytest.raises(Other):
        vs.terminate(0, False)
    tree.module.NoSuchProcess = Other
    tree.events.clear()
    assert vs.terminate(0, False) == ([tree.child, tree.grandchild], [])
    assert capsys.readouterr().out == "No such process worker\n"


@pytest.mark.parametrize("who, method, done", [
    ("child", "terminate", [("terminate", 101)]),
    ("grandchild", "terminate", [("terminate", 101), ("terminate", 102)]),
    ("current", "children", []),
    ("grandchild", "kill", [("terminate", 101), ("terminate", 102), "wait_procs",
                            ("kill", 101), ("kill", 102)]),
])
def test_other_errors_propagate_at_once(tree, who, method, done):
    error = PermissionError(f"{method} refused")
    getattr(tree, who).fail = {method: error}
    tree.wait_result = ([], [tree.child, tree.grandchild])
    with pytest.raises(PermissionError) as info:
        vs.terminate(0, False)
    assert info.value is error
    assert tree.names()[4:] == done


@pytest.mark.parametrize("wait_result", [([], [], []), ([],), ()])
def test_wait_result_must_be_a_pair(tree, wait_result):
    tree.wait_result = wait_result
    with pytest.raises(ValueError, match="values to unpack"):
        vs.terminate(0, False)


@pytest.mark.parametrize("missing", ["psutil", "time"])
def test_import_failure_goes_to_iprint(tree, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    result = vs.terminate()
    [(what, exc)] = tree.events
    assert what == "iprint" and isinstance(exc, ImportError)
    assert result == ("printed", exc)


@pytest.mark.parametrize("wait", [1.5, True, None, "3"])
def test_wait_must_be_an_int(tree, wait):
    with pytest.raises(TypeError, match="^Argument 'wait' has incorrect type"):
        vs.terminate(wait)
    assert tree.events == []


def test_negative_wait_fails_after_the_message(tree, monkeypatch):
    monkeypatch.undo()                       # the real time.sleep
    monkeypatch.setitem(sys.modules, "psutil", tree.module)
    monkeypatch.setattr(vs, "iprint", lambda x: tree.events.append(("iprint", x)))
    with pytest.raises(ValueError):
        vs.terminate(-1)
    assert tree.events == [("iprint", "Wait for cleaning ...")]


# --- for real, in subprocesses


TREE_SCRIPT = f'''
import json, subprocess, sys
import psutil
import velqo.server as vs
MIDDLE = {MIDDLE_PROCESS!r}
middle = subprocess.Popen([sys.executable, "-c", MIDDLE], stdout=subprocess.PIPE, text=True)
leaf = int(middle.stdout.readline())
print(json.dumps({{"middle": middle.pid, "leaf": leaf}}), flush=True)
'''


def descendants_of(output):
    return json.loads(output.splitlines()[0])


@pytest.mark.slow
def test_real_tree_descendants_only(run_python):
    proc = run_python(TREE_SCRIPT + '''
result = vs.terminate(0, False)
gone, alive = result
print(json.dumps({"type": type(result).__name__,
                  "gone": sorted(p.pid for p in gone),
                  "alive": [p.pid for p in alive],
                  "left": [p.pid for p in psutil.Process().children(recursive=True)]}))
''', check=False)
    pids = descendants_of(proc.stdout)
    try:
        assert proc.returncode == 0, proc.stderr
        result = json.loads(proc.stdout.splitlines()[-1])
        assert result == {"type": "tuple", "gone": sorted(pids.values()),
                          "alive": [], "left": []}
    finally:
        end_leftovers(pids.values())


@pytest.mark.slow
def test_real_tree_defaults_end_everything_the_process_last(run_python):
    proc = run_python(TREE_SCRIPT + '''
original = psutil.Process.terminate
def terminate(self):
    print("TERM", self.pid, flush=True)
    original(self)
psutil.Process.terminate = terminate
import os
print("SELF", os.getpid(), flush=True)
vs.terminate()
print("still running", flush=True)
''', check=False)
    pids = descendants_of(proc.stdout)
    try:
        assert proc.returncode == -signal.SIGTERM, proc.stderr
        lines = proc.stdout.splitlines()
        me = int(lines[1].split()[1])
        assert lines[2] == "Wait for cleaning ..."
        terms = [int(line.split()[1]) for line in lines[3:]]
        assert sorted(terms[:-1]) == sorted(pids.values())
        assert terms[-1] == me and len(lines) == 3 + len(terms)
        assert all(process_ended(pid) for pid in pids.values())
    finally:
        end_leftovers(pids.values())
