"""Message layouts shared by the velqo server and its clients.

Every message is one Python object, sent as one frame::

    +-----------------------------+--------------------------------+
    | length: 8 bytes, big-endian | payload: ``length`` bytes,     |
    | unsigned (``HEADER``)       | the message pickled (proto. 5) |
    +-----------------------------+--------------------------------+

``velqo._wire`` frames and decodes on its connections; this module says
what the frames and messages are, without I/O: the header and its limit,
building a request, parsing a reply (``parse_reply``), the errors of a
stream that breaks off, and, re-exported from ``velqo.handshake``, the key
exchange that may come before the first frame.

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

    A client takes a list of three elements as well (``parse_reply``).  A
    server that refuses a connection before its first request (a client
    without the key, or without TLS) replies to the msgid None with a
    RemoteError whose type is the refusal's (``refusal_reply``).

The built-in functions named in ``BUILTINS`` are attributes of every
served object and are called the same way ("alias.ping"); the README's
"Built-in functions" says what each takes and returns.
"""

from __future__ import annotations

import builtins
import struct
from typing import Any

from ._wire import ConnectionClosed, ProtocolError, RefusedGlobal
from .handshake import (AuthenticationError, ClientHandshake, HandshakeError,
                        ServerHandshake)

__all__ = ["REQUEST", "RESPONSE", "BUILTINS", "RemoteError", "qualified_name",
           "HEADER", "DEFAULT_MAX_FRAME", "frame_too_large", "closed_by_peer",
           "closed_mid_frame", "request_too_large", "request", "parse_reply",
           "answer_to", "not_an_answer", "bad_reply", "refused_reply",
           "refusal_reply", "ClientHandshake", "ServerHandshake",
           "HandshakeError", "AuthenticationError", "STR_FAILED"]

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

#: Frame header: the payload length, 8 bytes, big-endian, unsigned.
HEADER = struct.Struct(">Q")
#: Default limit on the payload size of one received frame, in bytes
#: (``velqo.ring.MAX_FRAME`` is the process's setting).
DEFAULT_MAX_FRAME = 64 * 2**20


# --------------------------------------------------------------------------
# Frames: what a receiver says when one cannot be taken

def frame_too_large(length: int, limit: int) -> ProtocolError:
    """A header announced more than the receiver's limit: refused before
    anything of the frame is read, and the connection ends."""
    return ProtocolError(f"frame of {length} bytes exceeds the limit of "
                         f"{limit} bytes")


def closed_by_peer() -> ConnectionClosed:
    """The peer closed the stream between two frames."""
    return ConnectionClosed("connection closed by the peer")


def closed_mid_frame(have: int, need: int) -> ConnectionResetError:
    """The peer closed the stream after ``have`` of the ``need`` bytes of a
    frame (header included)."""
    return ConnectionResetError(f"connection closed in the middle of a frame "
                                f"({have} of {need} bytes received)")


def request_too_large(fname: str, length: int, limit: int) -> ValueError:
    """A request that the sender refuses before sending anything of it."""
    return ValueError(f"request {fname} of {length} bytes exceeds the limit "
                      f"of {limit} bytes")


def request(msgid: Any, fname: str, args: tuple[Any, ...],
            kwds: dict[str, Any]) -> tuple[Any, ...]:
    """The request message for the call ``fname(*args, **kwds)``."""
    return (REQUEST, msgid, fname, args, kwds)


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


# --------------------------------------------------------------------------
# Replies, as a client reads them

def parse_reply(message: Any, address: str) -> tuple[Any, Any] | None:
    """``(msgid, payload)`` of ``message`` when it is a reply (a tuple or a
    list of three elements, the first RESPONSE), else None.  A server that
    refused the connection before its first request (see
    ``refusal_reply``) raises the HandshakeError or AuthenticationError
    that names it, at ``address``."""
    try:
        if not (isinstance(message, (tuple, list)) and len(message) == 3
                and bool(message[0] == RESPONSE)):
            return None
    except Exception:              # a trusted peer's odd object
        return None
    _, msgid, payload = message
    if msgid is None and isinstance(payload, RemoteError) \
            and isinstance(payload.type_name, str):
        kind = _REFUSALS.get(payload.type_name)
        if kind is not None:
            raise kind(f"{address} refused the connection: "
                       f"{payload.message}")
    return msgid, payload


def answer_to(message: Any, request: tuple[Any, ...], address: str) -> Any:
    """The payload of ``message`` once checked to answer ``request``;
    ProtocolError when it does not."""
    parsed = parse_reply(message, address)
    if parsed is None or not _same_id(parsed[0], request[1]):
        raise not_an_answer(message, request, address)
    return parsed[1]


def _same_id(got: Any, msgid: Any) -> bool:
    try:
        return bool(got == msgid)
    except Exception:
        return False


def not_an_answer(message: Any, request: tuple[Any, ...],
                  address: str) -> ProtocolError:
    """``message`` came from ``address`` where the reply to ``request`` was
    awaited, and is no reply to it."""
    from .ulog import short_repr      # ulog imports this module
    return ProtocolError(f"reply from {address} does not answer request "
                         f"{request[1]} ({request[2]}): "
                         f"{short_repr(message)}")


def bad_reply(exc: BaseException, address: str, fname: str) -> ProtocolError:
    """The ProtocolError for a frame from ``address`` that could not be
    taken (``exc``) while the reply to ``fname`` was awaited."""
    return ProtocolError(f"bad reply from {address} to {fname}: {exc}")


def refused_reply(exc: RefusedGlobal, address: str,
                  fname: str) -> RefusedGlobal:
    """The outcome of the call ``fname`` whose reply, read whole, named a
    global that the allowlist refuses (``exc``): only that call fails."""
    refused = RefusedGlobal(f"bad reply from {address} to {fname}: {exc}")
    refused.module, refused.name, refused.message = (exc.module, exc.name,
                                                     exc.message)
    return refused


def refusal_reply(kind: type[HandshakeError], reason: str) -> tuple[Any, ...]:
    """What a server sends a client that it refuses before the first
    request (it has no key, or does not use TLS): a reply to no message id
    that carries ``reason``, which ``parse_reply`` raises as ``kind``."""
    return (RESPONSE, None, RemoteError(reason, type_name=qualified_name(kind),
                                        message=reason))


_REFUSALS = {qualified_name(kind): kind
             for kind in (HandshakeError, AuthenticationError)}
