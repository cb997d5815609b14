"""Message layouts shared by the velqo server and its clients.

Every message is one Python object, sent as one frame by ``velqo.ring``
(whose docstring gives the frame layout).

Request, client to server::

    (REQUEST, msgid, fname, args, kwds)

    a tuple or list of exactly five elements:
    REQUEST  the request marker below
    msgid    chosen by the client (velqo's client uses increasing ints) and
             sent back unchanged in the reply
    fname    "alias" calls the object served under that alias itself,
             "alias.attr" calls its attribute ``attr`` (anything after a
             second point is ignored); with the empty alias these are ""
             and ".attr"; a str of at most 256 characters
    args     the positional arguments, a tuple or list
    kwds     the keyword arguments, a dict.  The reserved key "traceback"
             is removed by the server before the call and chooses the error
             report: true (the default) for a detailed report that carries
             the remote traceback, false for the short text alone

Reply, server to client::

    (RESPONSE, msgid, payload)

    a tuple of three elements:
    RESPONSE the reply marker below
    msgid    the msgid of the request it answers
    payload  the call's result, or a RemoteError instance when the call
             failed (a reply does not otherwise say that it is a failure)

The built-in functions named in ``BUILTINS`` are attributes of every
served object and are called the same way ("alias.ping"); the README's
"Built-in functions" says what each takes and returns.
"""

from __future__ import annotations

import builtins

__all__ = ["REQUEST", "RESPONSE", "BUILTINS", "RemoteError", "qualified_name",
           "STR_FAILED"]

#: Element 0 of a request message.
REQUEST = 0
#: Element 0 of a reply message.
RESPONSE = 1
#: The built-in functions of every served object, in the order the server
#: attaches them.
BUILTINS = ("stats", "client", "ping", "getpid", "terminate")
#: What a remote error reports as the message of an exception whose str()
#: fails.
STR_FAILED = "<exception str() failed>"


def qualified_name(cls: type) -> str:
    """The name of the class ``cls`` as a remote error reports it: bare for
    a built-in ("ZeroDivisionError"), else "module.QualName"."""
    module = getattr(cls, "__module__", None)
    name = getattr(cls, "__qualname__", None) or getattr(cls, "__name__", "?")
    if module in (None, "builtins"):
        return name
    return f"{module}.{name}"


class RemoteError(Exception):
    """A call failed in the server.

    ``type_name`` is the qualified type name of the remote exception (bare
    for a built-in: "ZeroDivisionError"; else "module.QualName"), or None
    when the failure is not an exception raised by the call (a result that
    could not be sent, for one); ``message`` is its ``str()``; ``call`` the
    call as the server rendered it ("calc.div(1, 0)"), when known;
    ``remote_traceback`` the server-side traceback as text when the server
    sent a detailed report, else None; ``text`` the server's error text, as
    its log shows it.

    ``str(err)`` reads "ZeroDivisionError: division by zero (calc.div(1,
    0))", or is the server's text when the remote type is not known.  When
    the remote type is a built-in exception, ``RemoteError(...)`` makes an
    instance that is also an instance of that built-in class, so that
    ``except ZeroDivisionError`` catches it.
    """

    def __new__(cls, text="", remote_traceback=None, type_name=None,
                message=None, call=None):
        if cls is RemoteError and isinstance(type_name, str):
            # A class in _typed passed _builtin_exception's checks already.
            found = vars(builtins).get(type_name)
            typed = _typed.get(found) if type(found) is type else None
            if typed is None:
                found = _builtin_exception(type_name)
                typed = None if found is None else _typed_class(found)
            if typed is not None:
                return found.__new__(typed)
        return super().__new__(cls)

    def __init__(self, text: str = "", remote_traceback: str | None = None,
                 type_name: str | None = None, message: str | None = None,
                 call: str | None = None) -> None:
        # Not super().__init__: the built-in half of a typed instance may
        # want other arguments (UnicodeDecodeError wants five).
        Exception.__init__(self, text)
        self.remote_traceback = remote_traceback
        self.type_name = type_name
        self.message = message
        self.call = call

    @classmethod
    def reporting(cls, exc: BaseException, text: str, *,
                  remote_traceback: str | None = None,
                  call: str | None = None,
                  message: str | None = None) -> RemoteError:
        """The RemoteError that reports the failure ``exc`` with the error
        text ``text``: its type name from the class of ``exc``, its message
        ``message`` or else ``str(exc)`` (``STR_FAILED`` when that fails)."""
        if message is None:
            try:
                message = str(exc)
            except Exception:
                message = STR_FAILED
        return cls(text, remote_traceback, qualified_name(type(exc)), message,
                   call)

    @property
    def text(self) -> str:
        """The server's error text."""
        return str(self.args[0]) if self.args else ""

    def __str__(self):
        if self.type_name is None:
            return self.text
        shown = (f"{self.type_name}: {self.message}" if self.message
                 else f"{self.type_name}")
        return f"{shown} ({self.call})" if self.call else shown

    def __repr__(self):
        return f"RemoteError({str(self)!r})"

    def __reduce__(self):
        # Exception's own reduce would rebuild from self.args alone and then
        # restore __dict__; spell every part out as a constructor argument so
        # that the decoder only has to call the class, and name the base
        # class: a typed subclass is made again from type_name.
        return (RemoteError, (self.text, self.remote_traceback,
                              self.type_name, self.message, self.call))


def _builtin_exception(type_name):
    """The built-in exception class named ``type_name``, or None.  Not
    Exception itself (every RemoteError is one), nor exception groups and
    SyntaxError, whose own fields, not str(), make their traceback line."""
    if not isinstance(type_name, str):
        return None
    found = vars(builtins).get(type_name)
    if (isinstance(found, type) and issubclass(found, Exception)
            and found is not Exception
            and not issubclass(found, (BaseExceptionGroup, SyntaxError))):
        return found
    return None


#: Built-in exception class -> its RemoteError subclass.
_typed = {}


def _typed_class(builtin):
    typed = _typed.get(builtin)
    if typed is None:
        # The built-in class first, so that its own construction (MemoryError
        # and OSError have their own) makes the instance; the RemoteError
        # behaviour is copied in, ahead of the built-in's __init__, __str__
        # and __reduce__ (OSError and KeyError have their own).
        namespace = {name: RemoteError.__dict__[name] for name in (
            "__init__", "__str__", "__repr__", "__reduce__", "text")}
        namespace.update(__module__=__name__, __qualname__="RemoteError",
                         __doc__=f"RemoteError of a remote "
                                 f"{builtin.__name__}.")
        typed = type("RemoteError", (builtin, RemoteError), namespace)
        typed = _typed.setdefault(builtin, typed)
    return typed
