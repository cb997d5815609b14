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

``format_call(name, args, kwds)`` renders a call compactly, ``iformat``
the same call as a failed call's error text shows it, ``short_repr(x)``
one value, ``iprint(x)`` prints one line; none raises for odd input.
"""

from __future__ import annotations

import itertools
import logging
import os
import reprlib
import sys
import threading
import traceback
from collections.abc import Iterable
from typing import Any

from .protocol import RemoteError

__all__ = ["DravoPrint", "QuietFilter", "configure", "iformat", "format_call",
           "iprint", "short_repr", "PACKAGE"]

#: Name of the package logger; a server's logger is a child of it.
PACKAGE = "velqo"

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"
_setup_lock = threading.Lock()


class _FallbackHandler(logging.StreamHandler):
    """Writes velqo's records to the current ``sys.stderr`` as long as no
    other handler would get them."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter(_FORMAT))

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


def _unconfigured(logger, fallback, levels=False):
    """Whether the records of ``logger`` meet no handler but ``fallback`` on
    their way to the root; with ``levels``, no level set on a logger below
    the root either."""
    while logger is not None:
        if levels and logger.level != logging.NOTSET \
                and logger.parent is not None:
            return False
        for handler in logger.handlers:
            if handler is not fallback:
                return False
        logger = logger.parent if logger.propagate else None
    return True


def _switched_off(level):
    """Whether ``logging.disable()`` drops records at ``level``.  Asked of
    a logger that takes every level and belongs to no hierarchy, made anew
    so that no answer cached by an earlier call is given."""
    return not logging.Logger(PACKAGE, 1).isEnabledFor(level)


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


def format_exception(exc: BaseException,
                     exclude: Iterable[str] = ()) -> str:
    """Format ``exc`` and the exceptions chained to it as the standard
    traceback does, leaving out the frames of modules in the packages
    ``exclude``."""
    packages = tuple(exclude)
    report = traceback.TracebackException(type(exc), exc, exc.__traceback__,
                                          compact=True)
    # The report mirrors the chain of exceptions, and each of its stacks the
    # frames of its exception's traceback, one entry each from the first (as
    # many as sys.tracebacklimit lets through).
    pending = [(report, exc)]
    while pending:
        part, e = pending.pop()
        frames = (frame for frame, _ in traceback.walk_tb(e.__traceback__))
        part.stack = traceback.StackSummary.from_list(
            [entry for entry, frame in zip(part.stack, frames)
             if not _in_packages(frame, packages)])
        if part.__cause__ is not None:
            pending.append((part.__cause__, e.__cause__))
        if part.__context__ is not None:
            pending.append((part.__context__, e.__context__))
        if part.exceptions:
            pending.extend(zip(part.exceptions, e.exceptions))
    return "".join(report.format()).rstrip("\n")


# The call that iformat rendered last on this thread, with the exception
# that was being handled then: (exception, call).  The server renders the
# call of a failed request just before it reports the failure, so that
# error() finds the call here as it was rendered, with no text to take
# apart.  One entry per thread, replaced by the next and taken by error().
_rendered = threading.local()


def _rendered_call(handled):
    """The call that iformat rendered for the failure ``handled``, or None;
    what was kept is let go in either case."""
    kept = getattr(_rendered, "call", None)
    _rendered.call = None
    if kept is None or handled is None or kept[0] is not handled:
        return None
    return kept[1]


class DravoPrint:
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

    def _log(self, level: int, text: object) -> None:
        logger = self.logger
        if not logger.isEnabledFor(level):
            # Unconfigured logging would drop INFO; velqo still shows it.
            if (level < logging.INFO or logger.disabled
                    or not _unconfigured(logger, self._fallback, levels=True)
                    or _switched_off(level)):
                return
        logger.handle(_record(logger, level, text))

    def info(self, text: str) -> None:
        self._log(logging.INFO, text)

    def warning(self, text: str) -> None:
        self._log(logging.WARNING, text)

    def critical(self, text: str) -> None:
        self._log(logging.CRITICAL, text)

    def error(self, report: BaseException | str) -> RemoteError:
        """Log a failed call; return the RemoteError for the client.

        ``report`` is an exception (detailed report: the traceback of the
        exception being handled goes into the log and into the
        RemoteError's ``remote_traceback``, and the call that ``iformat``
        rendered for it into its ``call``) or a text (short report).
        """
        try:
            text = str(report)
        except Exception as e:
            text = f"<error text unavailable: {type(e).__name__}>"
        handled = sys.exception()
        call = _rendered_call(handled)
        remote_tb = None
        detailed = isinstance(report, BaseException)
        if detailed:
            if handled is None and report.__traceback__ is not None:
                handled = report
            if handled is not None:
                try:
                    remote_tb = format_exception(handled, self.exclude)
                except Exception as e:
                    remote_tb = f"<traceback unavailable: {type(e).__name__}>"
        self._log(logging.ERROR, text if remote_tb is None
                  else f"{text}\n{remote_tb}")
        if handled is None:
            return RemoteError(text, remote_tb)
        return RemoteError.reporting(handled, text, remote_traceback=remote_tb,
                                     call=call if detailed else None)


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
    """The call's part of a failed call's error text: " in name(1, 'a'):",
    so that the server's text, the class name, this and the exception's
    text, reads "ZeroDivisionError in calc.div(1, 0): division by zero".

    The call is rendered by ``format_call``, and kept for this thread with
    the exception being handled, for the logger's ``error`` to report it.
    Never raises.
    """
    call = format_call(name, args, kwds)
    handled = sys.exception()
    _rendered.call = None if handled is None else (handled, call)
    return f" in {call}:"


def format_call(name: object, args: Any, kwds: Any) -> str:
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
