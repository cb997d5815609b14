"""The server's logger DravoPrint and the helpers iformat and iprint."""

import contextlib
import importlib.util
import itertools
import linecache
import logging
import os
import re
import sys
import threading
import time
import traceback

import pytest

from support import EXCLUDE
from velqo import ulog
from velqo.protocol import STR_FAILED, RemoteError
from velqo.ulog import DravoPrint, format_call, iformat, iprint

LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} "
                  r"(?P<level>[A-Z]+) (?P<name>velqo(\.\S+)?): (?P<text>.*)")


@contextlib.contextmanager
def unconfigured_logging():
    """Logging as in a program that never configured it (pytest's own
    handlers on the root logger hidden for the duration)."""
    root = logging.getLogger()
    saved = root.handlers[:], root.level
    root.handlers[:] = []
    root.setLevel(logging.WARNING)
    try:
        yield
    finally:
        root.handlers[:] = saved[0]
        root.setLevel(saved[1])


def stderr_lines(capsys):
    return [line for line in capsys.readouterr().err.splitlines() if line]


# --------------------------------------------------------------------------
# Where the lines go

def test_unconfigured_lines_reach_stderr_once_each(capsys):
    with unconfigured_logging():
        first, second, bare = (DravoPrint("calc", exclude=EXCLUDE),
                               DravoPrint("calc", exclude=EXCLUDE),
                               DravoPrint("", exclude=EXCLUDE))
        first.info("calc is serving at 127.0.0.1:5000")
        second.warning("Stopping calc at ('127.0.0.1', 5000)!!!")
        bare.critical("Client('127.0.0.1', 999) disconnected!")
        second.error("division by zero")
        lines = stderr_lines(capsys)
    parsed = [LINE.fullmatch(line).group("level", "name", "text")
              for line in lines]
    assert parsed == [
        ("INFO", "velqo.calc", "calc is serving at 127.0.0.1:5000"),
        ("WARNING", "velqo.calc", "Stopping calc at ('127.0.0.1', 5000)!!!"),
        ("CRITICAL", "velqo", "Client('127.0.0.1', 999) disconnected!"),
        ("ERROR", "velqo.calc", "division by zero"),
    ]


def test_concurrent_lines_stay_whole(capsys):
    loggers = [DravoPrint(f"s{k}", exclude=EXCLUDE) for k in range(2)]

    def talk(k):
        for i in range(50):
            loggers[k % 2].info(f"thread {k} line {i}")

    with unconfigured_logging():
        threads = [threading.Thread(target=talk, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = stderr_lines(capsys)
    texts = sorted(LINE.fullmatch(line).group("text") for line in lines)
    assert texts == sorted(f"thread {k} line {i}"
                           for k in range(8) for i in range(50))


def test_configured_logging_alone_decides(caplog, capsys):
    log = DravoPrint("calc", exclude=EXCLUDE)
    caplog.set_level(logging.INFO)
    log.info("shown by the application's handler")
    caplog.set_level(logging.WARNING)
    log.info("below the application's level")
    log.critical("critical")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("velqo.calc", "INFO", "shown by the application's handler"),
        ("velqo.calc", "CRITICAL", "critical"),
    ]
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("clock_ns", [1_700_000_000_123_456_789,
                                      1_677_903_920_999_999_900])
def test_unconfigured_line_is_the_standard_formatting(capsys, monkeypatch,
                                                      clock_ns):
    """The line that reaches stderr is the one the standard formatter makes
    of a record created at the same instant."""
    monkeypatch.setattr(time, "time_ns", lambda: clock_ns)
    monkeypatch.setattr(time, "time", lambda: clock_ns / 1e9)
    with unconfigured_logging():
        DravoPrint("calc", exclude=EXCLUDE).warning("Stopping calc!!!")
        record = logging.LogRecord("velqo.calc", logging.WARNING, "", 0,
                                   "Stopping calc!!!", (), None)
        assert stderr_lines(capsys) == [
            logging.Formatter(ulog._FORMAT).format(record)]


class _Rewritten(logging.LogRecord):
    def getMessage(self):
        return "rewritten: " + super().getMessage()


def _drop_all(record):
    return False


# What stands between a logger and the stderr line: each must still apply.
# The expected lines as (time stamp's start, text).
@pytest.mark.parametrize("configure, expected", [
    (lambda log, handler, mp: mp.setattr(log.logger, "filters", [_drop_all]),
     []),
    (lambda log, handler, mp: mp.setattr(handler, "filters", [_drop_all]), []),
    (lambda log, handler, mp: mp.setattr(handler, "level", logging.CRITICAL),
     []),
    (lambda log, handler, mp: mp.setattr(log.logger, "propagate", False), []),
    (lambda log, handler, mp: mp.setattr(logging, "_logRecordFactory",
                                         _Rewritten),
     [("", "rewritten: calc is serving")]),
    (lambda log, handler, mp: mp.setattr(handler.formatter, "converter",
                                         lambda seconds: (2001,) + (1,) * 8),
     [("2001-01-01 01:01:01,", "calc is serving")]),
], ids=["logger filter", "handler filter", "handler level", "not propagated",
        "record factory", "formatter clock"])
def test_unconfigured_line_keeps_filters_levels_and_factories(
        capsys, monkeypatch, configure, expected):
    log = DravoPrint("calc", exclude=EXCLUDE)
    with unconfigured_logging(), monkeypatch.context() as mp:
        configure(log, log._fallback, mp)
        log.info("calc is serving")
        lines = stderr_lines(capsys)
    assert [LINE.fullmatch(line).group("text") for line in lines] == [
        text for _, text in expected]
    assert all(line.startswith(stamp)
               for line, (stamp, _) in zip(lines, expected))


# Below INFO, and where logging was switched off, unconfigured logging
# shows nothing either.
@pytest.mark.parametrize("switch_off", [
    lambda log, mp: mp.setattr(log.logger, "disabled", True),
    lambda log, mp: mp.setattr(logging.root.manager, "disable", logging.INFO),
    lambda log, mp: mp.setattr(log.logger, "level", logging.ERROR),
], ids=["logger disabled", "logging.disable", "level set below the root"])
def test_unconfigured_info_can_be_switched_off(capsys, switch_off):
    log = DravoPrint("calc", exclude=EXCLUDE)
    with unconfigured_logging(), pytest.MonkeyPatch.context() as mp:
        switch_off(log, mp)
        log.info("calc is serving")
        log._log(logging.DEBUG, "debugging")
        lines = stderr_lines(capsys)
    assert lines == []


def test_methods_take_their_argument_by_name_and_go_through_a_subclass_log(
        caplog):
    class Recording(DravoPrint):
        def _log(self, level, text):
            seen.append((level, text))

    seen = []
    log = Recording("calc", exclude=EXCLUDE)
    log.info(text="one")
    log.warning("two")
    log.critical(text="three")
    payload = log.error(report="four")
    assert seen == [(logging.INFO, "one"), (logging.WARNING, "two"),
                    (logging.CRITICAL, "three"), (logging.ERROR, "four")]
    assert payload.text == "four"
    assert caplog.records == []
    with pytest.raises(TypeError):
        log.info("one", "two")
    with pytest.raises(TypeError):
        log.error(text="named wrongly")


def test_text_with_percent_signs_is_logged_verbatim(caplog):
    caplog.set_level(logging.INFO)
    DravoPrint("calc").info("100% of %s")
    assert caplog.records[-1].getMessage() == "100% of %s"


# --------------------------------------------------------------------------
# error()

@pytest.fixture
def foreign_frames(tmp_path, monkeypatch):
    """Three pass-through callers: one in the excluded package molvet, one
    in velqoextra (a name that merely starts like an excluded one), one
    compiled from a pirsel/ file into globals without a module name."""
    (tmp_path / "molvet").mkdir()
    (tmp_path / "molvet" / "__init__.py").write_text(
        "def relay(f, *a):\n    return f(*a)\n")
    (tmp_path / "velqoextra.py").write_text(
        "def relay(f, *a):\n    return f(*a)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import molvet
    import velqoextra
    glue = {"__builtins__": __builtins__}
    code = compile("def relay(f, *a):\n    return f(*a)\n",
                   str(tmp_path / "pirsel" / "glue.py"), "exec")
    exec(code, glue)
    yield molvet.relay, velqoextra.relay, glue["relay"]
    for name in ("molvet", "velqoextra"):
        sys.modules.pop(name, None)


def divide(a, b):
    return a / b


def test_detailed_error_filters_frames_and_returns_the_payload(
        foreign_frames, caplog):
    molvet_relay, extra_relay, pirsel_relay = foreign_frames
    log = DravoPrint("calc", exclude=EXCLUDE)
    caplog.set_level(logging.INFO)
    try:
        molvet_relay(extra_relay, pirsel_relay, divide, 1, 0)
    except ZeroDivisionError as e:
        # As the server builds it.
        text = type(e).__name__ + iformat("calc.div", (1, 0), {}) + " " + str(e)
        payload = log.error(Exception(text))
    assert text == "ZeroDivisionError in calc.div(1, 0): division by zero"
    assert isinstance(payload, RemoteError)
    assert (payload.text, payload.type_name, payload.message, payload.call) == (
        text, "ZeroDivisionError", "division by zero", "calc.div(1, 0)")
    tb = payload.remote_traceback
    assert tb.startswith("Traceback (most recent call last):\n")
    assert tb.endswith("ZeroDivisionError: division by zero")
    files = re.findall(r'File "([^"]+)", line \d+, in (\w+)', tb)
    assert [(os.path.basename(f), fn) for f, fn in files] == [
        ("test_ulog.py", "test_detailed_error_filters_frames_and_returns_"
                         "the_payload"),
        ("velqoextra.py", "relay"),
        ("test_ulog.py", "divide"),
    ]
    assert [r.getMessage() for r in caplog.records] == [f"{text}\n{tb}"]
    assert caplog.records[0].levelno == logging.ERROR


def test_short_error_has_no_traceback(caplog):
    caplog.set_level(logging.INFO)
    try:
        divide(1, 0)
    except ZeroDivisionError as e:
        payload = DravoPrint("calc").error(str(e))
    assert (payload.text, payload.remote_traceback) == ("division by zero",
                                                        None)
    assert [r.getMessage() for r in caplog.records] == ["division by zero"]


class _Unprintable(Exception):
    def __str__(self):
        raise KeyError("no text")


def _format_fails(exc, exclude=()):
    raise LookupError("no traceback")


# What error() reports when a part of the report cannot be had: the
# report's text, the traceback, or the failure's own message.
@pytest.mark.parametrize("report, patched, text, traceback_end, message", [
    (lambda e: _Unprintable(), None, "<error text unavailable: KeyError>",
     "ZeroDivisionError: division by zero", "division by zero"),
    (lambda e: Exception("ZeroDivisionError" + iformat("calc.div", (), {})
                         + " division by zero"),
     _format_fails, "ZeroDivisionError in calc.div(): division by zero",
     "<traceback unavailable: LookupError>", "division by zero"),
], ids=["report's str() raises", "traceback fails"])
def test_error_reports_what_it_cannot_render(monkeypatch, caplog, report,
                                             patched, text, traceback_end,
                                             message):
    if patched:
        monkeypatch.setattr(ulog, "format_exception", patched)
    caplog.set_level(logging.INFO)
    try:
        divide(1, 0)
    except ZeroDivisionError as e:
        payload = DravoPrint("calc", exclude=EXCLUDE).error(report(e))
    assert payload.text == text
    assert payload.remote_traceback.endswith(traceback_end)
    assert (payload.type_name, payload.message) == ("ZeroDivisionError",
                                                    message)
    assert payload.call == ("calc.div()" if patched else None)
    assert [r.getMessage() for r in caplog.records] == [
        f"{text}\n{payload.remote_traceback}"]


def test_failure_whose_str_raises_is_still_described():
    try:
        raise _Unprintable()
    except _Unprintable as e:
        payload = DravoPrint("calc").error(str(ValueError("short")))
    assert payload.text == "short"
    assert payload.message == STR_FAILED
    assert payload.type_name.endswith("_Unprintable")


def test_error_outside_any_handler():
    payload = DravoPrint("calc").error(Exception("TypeError in calc(): boom"))
    assert payload.text == "TypeError in calc(): boom"
    assert payload.remote_traceback is None
    assert (payload.type_name, payload.message, payload.call) == (None, None, None)


def _render_while_handling(exc):
    try:
        raise exc
    except Exception:
        iformat("calc.div", (1, 0), {})


def _in_another_thread(action):
    thread = threading.Thread(target=action)
    thread.start()
    thread.join()


# The call that a RemoteError carries is the one iformat rendered on the
# same thread while the same failure was handled, never a text taken apart;
# whatever was rendered is taken by the next report.
@pytest.mark.parametrize("before, report, call", [
    (lambda e: iformat("calc.div", (1, 0), {}), Exception, "calc.div(1, 0)"),
    (lambda e: None, Exception, None),
    (lambda e: iformat("calc.div", (1, 0), {}), str, None),
    (lambda e: _render_while_handling(KeyError("another")), Exception, None),
    (lambda e: _in_another_thread(lambda: _render_while_handling(e)),
     Exception, None),
], ids=["rendered for it", "not rendered", "short report",
        "rendered for another failure", "rendered on another thread"])
def test_the_call_comes_from_iformat_for_the_failure_reported(before, report, call):
    log = DravoPrint("calc")
    try:
        divide(1, 0)
    except ZeroDivisionError as e:
        before(e)
        # A text that reads like a detailed one whatever was rendered.
        payload = log.error(report("ZeroDivisionError in calc.div(1, 0): "
                                   "division by zero"))
        again = log.error(Exception("once more"))
    assert (payload.type_name, payload.message) == ("ZeroDivisionError",
                                                    "division by zero")
    assert payload.call == call
    assert again.call is None


def test_iformat_outside_a_handler_keeps_nothing():
    iformat("calc.div", (1, 0), {})
    try:
        divide(1, 0)
    except ZeroDivisionError:
        assert DravoPrint("calc").error(Exception("x")).call is None


@pytest.mark.parametrize("chain, joint", [
    ("cause", "The above exception was the direct cause"),
    ("context", "During handling of the above exception"),
])
def test_chained_exceptions_are_in_the_traceback(chain, joint):
    try:
        try:
            divide(1, 0)
        except ZeroDivisionError as first:
            if chain == "cause":
                raise KeyError("outer") from first
            raise KeyError("outer")
    except KeyError:
        payload = DravoPrint("calc", exclude=EXCLUDE).error(Exception("x"))
    tb = payload.remote_traceback
    assert tb.index("ZeroDivisionError") < tb.index(joint) \
        < tb.index("KeyError: 'outer'")


HERE = "test_every_part_of_a_chain_is_filtered_and_marks_columns"


@pytest.mark.parametrize("wrap, functions", [
    ("cause", [HERE, "divide", HERE]),
    ("context", [HERE, "divide", HERE]),
    # The group's context, the group, then its one member.
    ("group", [HERE, "divide", HERE, HERE, "divide"]),
])
def test_every_part_of_a_chain_is_filtered_and_marks_columns(
        foreign_frames, wrap, functions):
    molvet_relay = foreign_frames[0]
    try:
        try:
            molvet_relay(divide, 1, 0)
        except ZeroDivisionError as inner:
            if wrap == "cause":
                raise KeyError("outer") from inner
            if wrap == "context":
                raise KeyError("outer")
            raise ExceptionGroup("outer", [inner])
    except (KeyError, ExceptionGroup):
        payload = DravoPrint("calc", exclude=EXCLUDE).error(Exception("x"))
    tb = payload.remote_traceback
    files = re.findall(r'File "([^"]+)", line \d+, in (\w+)', tb)
    assert [fn for _, fn in files] == functions
    assert {os.path.basename(f) for f, _ in files} == {"test_ulog.py"}
    # The standard form: the failing operation of a line underlined.
    assert re.search(r"return a / b\n[ |]*~~\^~~\n", tb)


FAILING_SOURCES = {
    "operator": "def fail(a, b):\n    return a / b\n",
    "call over lines": "def fail(a, b):\n    return divmod(\n        a,\n        b)\n",
    "subscript": "def fail(a, b):\n    return {}[a][b]\n",
    "wide characters": "def fail(a, b):\n    \u00fc\u8a9e = a\n    return \u00fc\u8a9e / b\n",
    "context": "def fail(a, b):\n    try:\n        a / b\n    except ArithmeticError:\n"
               "        raise KeyError(a)\n",
    "context suppressed": "def fail(a, b):\n    try:\n        a / b\n"
                          "    except ArithmeticError:\n        raise KeyError(a) from None\n",
    "notes": "def fail(a, b):\n    e = ValueError(a)\n    e.add_note('look')\n    raise e\n",
    "group": "def fail(a, b):\n    raise ExceptionGroup('g', [ValueError(a), KeyError(b)])\n",
    "recursion": "def fail(a, b, depth=6):\n    if depth:\n        return fail(a, b, depth - 1)\n"
                 "    return a / b\n",
    "message of the arguments": "def fail(a, b):\n    raise LookupError(a, b)\n",
    "empty message": "def fail(a, b):\n    raise ValueError()\n",
    "str() raises": "class Odd(Exception):\n    def __str__(self):\n        raise RuntimeError\n"
                    "def fail(a, b):\n    raise Odd(a)\n",
    "class of the module": "class Outer:\n    class Oops(Exception):\n        pass\n"
                           "def fail(a, b):\n    raise Outer.Oops(a)\n",
    "suggested attribute": "def fail(a, b):\n    return a.reall\n",
    "suggested name": "def fail(a, b):\n    return sys\n",
    "syntax error": "def fail(a, b):\n    compile('a b', 'x.py', 'exec')\n",
}


@pytest.mark.parametrize("kind, source", FAILING_SOURCES.items(),
                         ids=FAILING_SOURCES.keys())
def test_repeated_tracebacks_read_as_the_standard_ones(tmp_path, kind, source):
    path = tmp_path / "failing.py"
    path.write_text(source, encoding="utf-8")
    spec = importlib.util.spec_from_file_location("failing", path)
    failing = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(failing)

    def both_renderings(a=1):
        try:
            failing.fail(a, 0)
        except Exception as e:
            standard = "".join(traceback.format_exception(e)).rstrip("\n")
            ours = ulog.format_exception(e)
            return ours, standard

    for a in (1, 2, 1):
        ours, standard = both_renderings(a)
        assert ours == standard
    # Rendered again from the source when linecache forgot it, or holds
    # other lines for the file (as a loader's source has no time stamp).
    linecache.clearcache()
    ours, standard = both_renderings()
    assert ours == standard
    swapped = [line.rstrip("\n") + "  # swapped\n" for line in source.splitlines()]
    linecache.cache[str(path)] = (len(source), None, swapped, str(path))
    ours, standard = both_renderings()
    assert ours == standard and "# swapped" in ours
    del linecache.cache[str(path)]
    # The file changes on disk: the traceback shows the new text, as the
    # standard one does, not what was rendered for the old one.
    lines = source.splitlines()
    path.write_text("\n".join(line + "  # changed" for line in lines) + "\n",
                    encoding="utf-8")
    ours, standard = both_renderings()
    assert ours == standard and "# changed" in ours


def _load_failing(path, text):
    path.write_text(text, encoding="utf-8")
    spec = importlib.util.spec_from_file_location("failing_again", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _rendered_failure(module):
    try:
        module.fail()
    except Exception as e:
        return ulog.format_exception(e), "".join(traceback.format_exception(e)).rstrip("\n")


def test_source_freshness_follows_linecache(tmp_path, monkeypatch):
    """A traceback composed from frames rendered before still checks its
    source as linecache.checkcache does: a file rewritten with the same size
    but a new time stamp shows its new text, a file that went away keeps
    nothing stale, and a replaced checkcache is the one called."""
    path = tmp_path / "failing_again.py"
    module = _load_failing(path, "def fail():\n    raise KeyError('old')\n")
    for _ in range(2):
        ours, standard = _rendered_failure(module)
        assert ours == standard and "'old'" in ours

    path.write_text("def fail():\n    raise KeyError('new')\n", encoding="utf-8")
    later = os.stat(path).st_mtime + 10
    os.utime(path, (later, later))
    ours, standard = _rendered_failure(module)
    assert ours == standard and "'new'" in ours

    path.unlink()
    ours, standard = _rendered_failure(module)
    assert ours == standard and "KeyError" not in ours.splitlines()[-2]

    module = _load_failing(path, "def fail():\n    raise KeyError('back')\n")
    _rendered_failure(module)
    checked = []
    original = linecache.checkcache
    monkeypatch.setattr(linecache, "checkcache",
                        lambda *names: (checked.append(names), original(*names))[1])
    ours, standard = _rendered_failure(module)
    assert ours == standard
    assert (str(path),) in checked


LIMITED = "test_a_limited_traceback_leaves_out_the_right_frames"


# The frames that the limit lets through, the first ones (none for a
# negative limit), are the ones checked against the excluded packages.
@pytest.mark.parametrize("limit, functions", [
    (2, [LIMITED]), (-2, []), (None, [LIMITED, "divide"]),
])
def test_a_limited_traceback_leaves_out_the_right_frames(foreign_frames, monkeypatch,
                                                         limit, functions):
    molvet_relay = foreign_frames[0]
    monkeypatch.setattr(sys, "tracebacklimit", limit, raising=False)
    try:
        molvet_relay(divide, 1, 0)
    except ZeroDivisionError as e:
        tb = ulog.format_exception(e, EXCLUDE)
    assert re.findall(r'File "[^"]+", line \d+, in (\w+)', tb) == functions


def test_traceback_limit_is_honoured(monkeypatch):
    try:
        divide(1, 0)
    except ZeroDivisionError as e:
        for limit in (1, 0, -1):
            monkeypatch.setattr(sys, "tracebacklimit", limit, raising=False)
            standard = "".join(traceback.format_exception(e)).rstrip("\n")
            assert ulog.format_exception(e) == standard


# --------------------------------------------------------------------------
# iformat

@pytest.mark.parametrize("name, args, kwds, expected", [
    ("calc.add", (1, 2), {}, "calc.add(1, 2)"),
    (".div", [1, 0], {}, ".div(1, 0)"),
    ("f", (1, "a"), {"x": 2}, "f(1, 'a', x=2)"),
    ("calc", (), {}, "calc()"),
    ("f", None, None, "f(*None, **None)"),
    ("f", "ab", {}, "f(*'ab')"),
    ("f", (), [("a", 1)], "f(**[('a', 1)])"),
    ("f", (), {1: "x"}, "f(1='x')"),
    (None, (), {}, "None()"),
    ("f", tuple(range(20)), {}, "f(0, 1, 2, 3, 4, 5, 6, 7, ...)"),
])
def test_calls_are_rendered(name, args, kwds, expected):
    assert format_call(name, args, kwds) == expected
    # What a failed call's text shows after the class name, and before
    # the blank and the exception's text.
    assert iformat(name, args, kwds) == f" in {expected}:"


@pytest.mark.parametrize("value", [
    "", "x" * 38, "x" * 39, "x" * 41, "'\"", "\u00fc\n" * 12, 0, -1, 10**37, -10**37,
    10**38, 10**39, 10**40, -10**40, 2**63, 1.5, -0.0, float("nan"), 1e300, True, None,
], ids=repr)
def test_plain_values_are_shortened_as_reprlib_does(value):
    assert ulog.short_repr(value) == ulog._repr.repr(value)


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")


class NotText:
    def __repr__(self):
        return 42


class Endless:
    def __repr__(self):
        return repr(self)


def _refuse(self):
    raise RuntimeError("refused")


# reprlib picks its rendering by the type's name: a "list" that is none.
FakeList = type("list", (), {"__iter__": _refuse, "__len__": _refuse})


def _recursive():
    loop = [1]
    loop.append(loop)
    return loop


HOSTILE_ARGS = {
    "repr raises": (BadRepr(),),
    "repr not a str": (NotText(),),
    "repr recurses": (Endless(),),
    "recursive list": (_recursive(),),
    "huge str": ("x" * 10**6,),
    "huge int": (10**5000,),
    "huge list": ([0] * 10**5,),
    "huge dict": ({i: i for i in range(10**4)},),
    "named like a builtin": (FakeList(),),
    "endless iterator": itertools.count(),
}


@pytest.mark.parametrize("args", HOSTILE_ARGS.values(), ids=HOSTILE_ARGS.keys())
def test_rendering_never_raises_and_stays_short(args):
    text = format_call("calc.f", args, {"k": args})
    assert isinstance(text, str)
    assert text.startswith("calc.f(")
    assert len(text) <= ulog._MAX_CALL
    assert iformat("calc.f", args, {"k": args}) == f" in {text}:"


# --------------------------------------------------------------------------
# iprint

@pytest.mark.parametrize("x, text", [
    ("Wait for cleaning ...", "Wait for cleaning ..."),
    (ImportError("No module named 'psutil'"),
     "ImportError: No module named 'psutil'"),
    (ValueError(), "ValueError"),
    ("[<psutil.Process(pid=1)>]", "[<psutil.Process(pid=1)>]"),
])
def test_iprint_prints_one_line_and_returns_it(capsys, x, text):
    assert iprint(x) == text
    assert capsys.readouterr().out == text + "\n"


def test_iprint_without_stdout(monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    assert iprint("still returned") == "still returned"
