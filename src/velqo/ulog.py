"""The server's logger and its rendering helpers.

``DravoPrint(alias)`` logs through the standard ``logging`` module, on the
logger "velqo" (empty alias) or "velqo.<alias>", so an application
configures it like any other logger.  While the application has configured
no logging at all (no handlers on the root logger or on the way to it, no
level set on the velqo loggers), velqo's lines from INFO up go to standard
error as::

    2024-05-01 12:00:00,123 INFO velqo.calc: calc is serving at 127.0.0.1:5000

through one handler shared by all loggers of the package, so several
servers in one process never print a line twice.  Once the application
configures logging, its configuration alone decides.

``configure(level, quiet=, path=)`` sends them to one handler of its own
(standard error or a file) instead, as ``velqo serve --log-level``,
``--quiet`` and ``--log-file`` do; ``QuietFilter`` is its filter of the
lines of connections coming and going.

``iformat(name, args, kwds)`` renders a call compactly, ``short_repr(x)``
one value, ``iprint(x)`` prints one line; none raises for odd input.
"""

from __future__ import annotations

import itertools
import linecache
import logging
import os
import reprlib
import sys
import threading
import traceback
from collections import OrderedDict
from collections.abc import Iterable
from typing import Any

from . import _report
# Looked up here by _report.Reporter.error, at each call.
from .protocol import RemoteError, qualified_name  # noqa: F401

__all__ = ["DravoPrint", "QuietFilter", "configure", "iformat", "iprint",
           "short_repr", "PACKAGE"]

#: Name of the package logger; a server's logger is a child of it.
PACKAGE = "velqo"

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"
_setup_lock = threading.Lock()
#: What the server's handler writes for an exception whose str() fails.
_STR_FAILED = "<exception str() failed>"


class _FallbackHandler(logging.StreamHandler):
    """Writes velqo's records to the current ``sys.stderr`` as long as no
    other handler would get them."""

    def __init__(self):
        super().__init__()
        self._own_formatter = logging.Formatter(_FORMAT)
        self.setFormatter(self._own_formatter)

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass                       # always the current sys.stderr

    def emit(self, record):
        if not _unconfigured(logging.getLogger(record.name), self):
            return
        if sys.stderr is None:
            return
        super().emit(record)


def _record(logger, level, text):
    return logger.makeRecord(logger.name, level, "(velqo)", 0, text, (), None)


def _unconfigured(logger, fallback):
    """Whether the records of ``logger`` meet no handler but ``fallback`` on
    their way to the root."""
    while logger is not None:
        for handler in logger.handlers:
            if handler is not fallback:
                return False
        logger = logger.parent if logger.propagate else None
    return True


def _fallback_handler():
    """The package logger's shared stderr handler, added once per process."""
    package = logging.getLogger(PACKAGE)
    with _setup_lock:
        for handler in package.handlers:
            if getattr(handler, "_velqo_fallback", False):
                return handler
        handler = _FallbackHandler()
        handler._velqo_fallback = True
        package.addHandler(handler)
        return handler


def _in_package(module, filename, packages):
    if isinstance(module, str):
        return any(module == p or module.startswith(p + ".") for p in packages)
    if not filename:
        return False
    parts = os.path.normpath(filename).split(os.sep)
    stem = os.path.splitext(parts[-1])[0]
    return any(p in parts[:-1] or stem == p for p in packages)


def _in_packages(frame, packages):
    module = frame.f_globals.get("__name__") if frame.f_globals else None
    return _in_package(module, frame.f_code.co_filename, packages)


# The source text that a frame summary's rendering depends on: the lines of
# its statement (Python 3.13 on) or its first line; None where the summary
# keeps it under another name, and then no rendering is kept.
_SOURCE_ATTRIBUTE = next((name for name in ("_original_lines", "_original_line")
                          if hasattr(traceback.FrameSummary, name)), None)
_FRAME_TEXTS_KEPT = 512
_FRAME_TEXT_LONGEST = 4096


class _RememberedStack(traceback.StackSummary):
    """A stack that renders each frame as the standard traceback does, and
    keeps the last renderings: rendering one frame costs parsing its source
    line for the column markers, and a server reports the same few frames
    over and over.  A rendering is reused only for a frame whose every input
    of the rendering is the same (file, line numbers, columns, name, source
    text, options); frames with locals are rendered afresh."""

    _texts: OrderedDict = OrderedDict()
    _lock = threading.Lock()

    def format_frame_summary(self, frame_summary, **kwargs):
        if _SOURCE_ATTRIBUTE is None or frame_summary.locals:
            return super().format_frame_summary(frame_summary, **kwargs)
        key = (frame_summary.filename, frame_summary.lineno,
               frame_summary.end_lineno, frame_summary.colno,
               frame_summary.end_colno, frame_summary.name,
               getattr(frame_summary, _SOURCE_ATTRIBUTE),
               tuple(sorted(kwargs.items())))
        texts = self._texts
        with self._lock:
            text = texts.get(key)
            if text is not None:
                texts.move_to_end(key)
                return text
        text = super().format_frame_summary(frame_summary, **kwargs)
        if len(text) <= _FRAME_TEXT_LONGEST:
            with self._lock:
                texts[key] = text
                while len(texts) > _FRAME_TEXTS_KEPT:
                    texts.popitem(last=False)
        return text


def format_exception(exc: BaseException,
                     exclude: Iterable[str] = ()) -> str:
    """Format ``exc`` and the exceptions chained to it as the standard
    traceback does, leaving out the frames of modules in the packages
    ``exclude``."""
    packages = tuple(exclude)
    # Frames rendered before are composed in C++; the rest here.
    text = _report.lone_traceback(exc, packages)
    if text is None:
        text = _uncomposed(exc, packages)
    return text.rstrip("\n")


def _uncomposed(exc, packages):
    text = _lone_rendering(exc, packages)
    if text is None:
        text = _rendered(_filtered_report(exc, packages))
    return text


def _filtered_report(exc, packages):
    report = traceback.TracebackException(type(exc), exc, exc.__traceback__)
    # The report mirrors the chain of exceptions, and each of its stacks the
    # frames of its exception's traceback, one entry each.
    pending = [(report, exc)]
    while pending:
        part, e = pending.pop()
        frames = traceback.walk_tb(e.__traceback__)
        part.stack = _RememberedStack(
            [entry for entry, (frame, _) in zip(part.stack, frames)
             if not _in_packages(frame, packages)])
        if part.__cause__ is not None:
            pending.append((part.__cause__, e.__cause__))
        if part.__context__ is not None:
            pending.append((part.__context__, e.__context__))
        if part.exceptions:
            pending.extend(zip(part.exceptions, e.exceptions))
    return report


# Exceptions whose last lines the standard traceback composes from more than
# their class and str(): a syntax error shows the text it points into, the
# others may get a "Did you mean" suggestion, a group shows its members.
_COMPOSED = (SyntaxError, NameError, AttributeError, ImportError,
             BaseExceptionGroup)
# The rendered frames of code locations: (id(code), instruction offset) ->
# (code, positions, linecache entry, text).  The entry is the one the text's
# source lines were read from, and the text is reused while linecache holds
# that same entry for the file: a file that changed on disk is dropped from
# linecache by checkcache, and read again.  The code is kept so that its id
# is not reused.  Emptied when full.
_located: dict = {}
_LOCATIONS_KEPT = 512
# (module name, file name, excluded packages) -> whether a frame of that
# module and file is left out.  Emptied when full.
_excluded: dict = {}
_EXCLUSIONS_KEPT = 512
_report.configure(_COMPOSED, _excluded, _located, _record, _FORMAT, _STR_FAILED,
                  _FallbackHandler, globals())


def _lone_rendering(exc, packages):
    """The traceback of an exception that is shown alone (no cause, no
    context shown, no notes, no group) and whose last line is its class and
    str(), composed as the standard traceback composes it; None for any
    other exception.  The steps are the standard ones for the frames shown,
    in its order (the source caches seeded, checked, then read), without
    building the report objects around them."""
    if (issubclass(type(exc), _COMPOSED) or exc.__cause__ is not None
            or (exc.__context__ is not None and not exc.__suppress_context__)
            or getattr(sys, "tracebacklimit", None) is not None
            or getattr(exc, "__notes__", None) is not None):
        return None
    try:
        hash(packages)
    except TypeError:              # a package given as no str
        return None
    sources = linecache.cache
    kept = []
    filenames = set()
    tb = exc.__traceback__
    while tb is not None:
        frame = tb.tb_frame
        code = frame.f_code
        filename = code.co_filename
        module = frame.f_globals.get("__name__") if frame.f_globals else None
        excluded = _excluded.get((module, filename, packages)) \
            if type(module) is str else None
        if excluded is None:
            excluded = _excluded_frame(module, filename, packages)
        # The source of a frame left out is not shown: not looked at.
        if not excluded:
            kept.append((code, tb.tb_lasti, tb.tb_lineno))
            filenames.add(filename)
            # lazycache does nothing for a file whose lines are loaded.
            source = sources.get(filename)
            if source is None or len(source) == 1:
                linecache.lazycache(filename, frame.f_globals)
        tb = tb.tb_next
    for filename in filenames:
        linecache.checkcache(filename)
    rows = []
    for code, lasti, lineno in kept:
        known = _located.get((id(code), lasti))
        if (known is not None and known[0] is code
                and known[2] is sources.get(code.co_filename)):
            rows.append(known)
        else:
            rows.append(_located_frame(code, lasti, lineno, known))
    parts = [row[3] for row in rows]
    for a, b in zip(rows, rows[1:]) if len(rows) > 1 else ():
        if a[1][0] == b[1][0] and a[0].co_filename == b[0].co_filename \
                and a[0].co_name == b[0].co_name:
            # Recursion: the standard stack shortens repeated lines.
            parts = _RememberedStack(
                [_summary(row[0], row[1]) for row in rows]).format()
            break
    if parts:
        parts.insert(0, "Traceback (most recent call last):\n")
    parts.append(_last_line(exc))
    return "".join(parts)


def _excluded_frame(module, filename, packages):
    """_in_package(module, filename, packages), remembered."""
    if not isinstance(module, str):
        module = None              # the file name decides, as for None
    key = (module, filename, packages)
    excluded = _excluded.get(key)
    if excluded is None:
        excluded = _in_package(module, filename, packages)
        if len(_excluded) >= _EXCLUSIONS_KEPT:
            _excluded.clear()
        _excluded[key] = excluded
    return excluded


def _located_frame(code, lasti, lineno, known):
    """The entry of ``_located`` for a frame of ``code`` at ``lasti``, its
    source read afresh; ``known`` is the entry kept for it, if any."""
    source = linecache.cache.get(code.co_filename)
    where = known[1] if known is not None and known[0] is code \
        else _code_position(code, lasti, lineno)
    (text,) = _RememberedStack([_summary(code, where)]).format()
    row = (code, where, source, text)
    # Kept only when the lines were read from an entry that was loaded
    # already and still is the file's: then that entry made the text.
    if (source is not None and len(source) != 1
            and linecache.cache.get(code.co_filename) is source):
        if len(_located) >= _LOCATIONS_KEPT:
            _located.clear()
        _located[(id(code), lasti)] = row
    return row


def _summary(code, where):
    """The frame summary that the standard traceback makes for a frame of
    ``code`` at ``where``, its lines read."""
    lineno, end_lineno, colno, end_colno = where
    summary = traceback.FrameSummary(
        code.co_filename, lineno, code.co_name, lookup_line=False,
        end_lineno=end_lineno, colno=colno, end_colno=end_colno)
    summary.line
    return summary


def _code_position(code, lasti, lineno):
    """(lineno, end_lineno, colno, end_colno) of the instruction at
    ``lasti``, with ``lineno`` (the traceback's) where it has none."""
    if lasti < 0:
        positions = (None, None, None, None)
    else:
        positions = next(itertools.islice(code.co_positions(), lasti // 2,
                                          None))
    if positions[0] is None:
        return (lineno,) + positions[1:]
    return positions


def _last_line(exc):
    """The line that ends the standard traceback of ``exc``:
    "module.Class: text", the module left out for builtins and __main__."""
    cls = type(exc)
    name = cls.__qualname__
    module = cls.__module__
    if module not in ("__main__", "builtins"):
        if not isinstance(module, str):
            module = "<unknown>"
        name = module + "." + name
    try:
        text = str(exc)
    except BaseException:
        text = _STR_FAILED
    return f"{name}: {text}\n" if text else f"{name}\n"


def _rendered(report):
    """``"".join(report.format())``.  A lone exception, one that is not a
    group and shows no cause or context, is its stack and its last line:
    composed here, without the indenting pass that the chained and grouped
    forms need."""
    if (report.exceptions is not None or report.__cause__ is not None
            or (report.__context__ is not None
                and not report.__suppress_context__)):
        return "".join(report.format())
    parts = []
    if report.stack:
        parts.append("Traceback (most recent call last):\n")
        parts.extend(report.stack.format())
    parts.extend(report.format_exception_only())
    return "".join(parts)


class DravoPrint(_report.Reporter):
    """The logger of one server: ``DravoPrint(alias, exclude=packages)``.

    ``info``, ``warning`` and ``critical`` log one text.  ``error(report)``
    logs a failed call and returns the RemoteError to send back.
    ``exclude`` names packages whose frames are left out of the logged and
    returned tracebacks (a frame belongs to package P when its module is P
    or starts with "P.").  Safe to use from many threads at once.
    """

    def __init__(self, name: str = "", exclude: Iterable[str] = ()) -> None:
        self.name = name = str(name)
        self.exclude = tuple(str(p) for p in exclude)
        self.logger = logging.getLogger(f"{PACKAGE}.{name}" if name
                                        else PACKAGE)
        self._fallback = _fallback_handler()

    def __repr__(self):
        return f"<{type(self).__name__} {self.logger.name!r}>"

    # _log, info, warning, critical and error come from _report.Reporter:
    # a server calls them for every connection and every failed call.


class QuietFilter(logging.Filter):
    """Drops the two lines of each connection, "Client (host, port)
    connected" (INFO) and "Client(host, port) disconnected!" (CRITICAL),
    and lets every other line through: the start, the stop and the
    failures.  A filter of a handler (a logger's own filters do not see the
    records of its children)."""

    def filter(self, record: logging.LogRecord) -> bool:
        text = record.getMessage()
        if record.levelno == logging.INFO:
            return not (text.startswith("Client (")
                        and text.endswith(") connected"))
        if record.levelno == logging.CRITICAL:
            return not (text.startswith("Client(")
                        and text.endswith(") disconnected!"))
        return True


def configure(level: int = logging.INFO, quiet: bool = False,
              path: str | None = None) -> logging.Handler:
    """Send velqo's lines from ``level`` (``logging.WARNING``, ...) up to
    one handler of their own: the file ``path`` (appended to) or else
    standard error, in the format of the lines above, through
    ``QuietFilter`` when ``quiet``; they no longer reach the root logger.
    Returns the handler; OSError when the file cannot be opened."""
    handler: logging.Handler
    if path is None:
        handler = logging.StreamHandler(sys.stderr)
    else:
        handler = logging.FileHandler(path, encoding="utf-8")
    handler.setFormatter(logging.Formatter(_FORMAT))
    if quiet:
        handler.addFilter(QuietFilter())
    package = logging.getLogger(PACKAGE)
    package.addHandler(handler)
    package.setLevel(level)
    package.propagate = False
    return handler


# --------------------------------------------------------------------------
# Rendering

class _Repr(reprlib.Repr):
    def __init__(self):
        super().__init__()
        self.maxlevel = 3
        self.maxtuple = self.maxlist = self.maxarray = 6
        self.maxdict = self.maxset = self.maxfrozenset = self.maxdeque = 6
        self.maxstring = 40
        self.maxlong = 40
        self.maxother = 40

    def repr_instance(self, obj, level):
        try:
            s = repr(obj)
        except Exception:
            return f"<{_class_name(obj)} object>"
        if not isinstance(s, str):
            return f"<{_class_name(obj)} object>"
        if len(s) > self.maxother:
            i = max(0, (self.maxother - 3) // 2)
            j = max(0, self.maxother - 3 - i)
            s = s[:i] + "..." + s[len(s) - j:]
        return s


def _class_name(obj):
    try:
        return type(obj).__name__
    except Exception:
        return "?"


_repr = _Repr()
# Types whose short values _repr renders as their repr, as ints of fewer
# digits than its limit for them.
_PLAIN = (float, bool, type(None))
_SHORT_INT = 10 ** (_repr.maxlong - 2)
_MAX_ARGS = 8
_MAX_CALL = 300


def short_repr(value: object) -> str:
    """``value``'s repr, shortened as ``iformat`` shortens arguments; never
    raises (a failing repr shows as ``<Class object>``)."""
    try:
        kind = type(value)
        # What _repr makes of these when their repr is short: the repr.
        if kind is str:
            if len(value) <= _repr.maxstring:
                text = repr(value)
                if len(text) <= _repr.maxstring:
                    return text
        elif kind is int:
            if -_SHORT_INT < value < _SHORT_INT:
                return repr(value)
        elif kind in _PLAIN:
            text = repr(value)
            if len(text) <= _repr.maxother:
                return text
        return _repr.repr(value)
    except Exception:
        return f"<{_class_name(value)} object>"


def iformat(name: object, args: Any, kwds: Any) -> str:
    """Render a call as ``name(1, 'a', x=2)``, shortening long values.

    Never raises: values whose repr fails show as ``<Class object>``,
    arguments that are not a tuple or list show as ``*<value>`` and keyword
    arguments that are not a dict as ``**<value>``.
    """
    try:
        head = name if isinstance(name, str) else short_repr(name)
        items = []
        if isinstance(args, (tuple, list)):
            for a in args[:_MAX_ARGS]:
                items.append(short_repr(a))
            if len(args) > _MAX_ARGS:
                items.append("...")
        else:
            items.append("*" + short_repr(args))
        if not isinstance(kwds, dict):
            items.append("**" + short_repr(kwds))
        elif type(kwds) is not dict or kwds:
            pairs = list(itertools.islice(kwds.items(), _MAX_ARGS + 1))
            for key, value in pairs[:_MAX_ARGS]:
                key = key if isinstance(key, str) else short_repr(key)
                items.append(f"{key}={short_repr(value)}")
            if len(pairs) > _MAX_ARGS:
                items.append("...")
        text = f"{head}({', '.join(items)})"
        if len(text) > _MAX_CALL:
            text = text[:_MAX_CALL - 4] + "...)"
        return text
    except Exception:
        try:
            return f"{name}(...)" if isinstance(name, str) else "?(...)"
        except Exception:
            return "?(...)"


def iprint(x: object) -> Any:
    """Print one line for ``x`` (a text, or an exception as ``Class: text``)
    to standard output and return the line."""
    try:
        if isinstance(x, BaseException):
            detail = str(x)
            text = (f"{type(x).__name__}: {detail}" if detail
                    else type(x).__name__)
        else:
            text = str(x)
    except Exception:
        text = f"<{_class_name(x)} object>"
    try:
        print(text, flush=True)
    except (OSError, ValueError, AttributeError):
        pass                       # no usable standard output
    return text
