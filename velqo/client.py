"""The client: call an object served by ``velqo.server.serve``.

::

    from velqo.client import Client

    with Client("calc") as calc:        # the server's alias; port from it
        calc.add(1, 2)                   # calc.add on the server -> 3
        calc.call("add", 1, 2)           # the same, by name
        calc(5)                          # the served object itself
        calc.ping("hi")                  # a built-in (velqo.protocol.BUILTINS)
        calc.div(1, 0, traceback=False)  # short error report

A failed call raises ``RemoteError`` (``velqo.protocol``): ``type_name``,
``message`` and ``call`` tell what failed ("ZeroDivisionError: division by
zero (calc.div(1, 0))"), ``text`` is the server's error text as logged,
and ``remote_traceback`` holds the server's traceback, which is also added
to the exception's notes so that an uncaught one shows it.  When the remote
exception is a built-in one, the RemoteError is also an instance of it::

    try:
        calc.div(1, 0)
    except ZeroDivisionError as e:      # e is a RemoteError too
        print(e.type_name, e.message)

The client connects on its first call (``connect()`` connects at once)
and keeps the connection for later calls.  When a call times out
(``TimeoutError``) or the connection fails (``ConnectionError``), the
connection is dropped and the next call connects anew; a call is never
sent twice.  Both errors name the server's address.  One call runs at a
time; threads sharing a client take turns.

Replies are decoded with the safe allowlist of ``velqo.decoding``; pass
``trusted=True`` only for a server you trust with your process, to accept
any pickled result.
"""

import itertools
import socket
import threading

from . import ring
from .protocol import REQUEST, RESPONSE, RemoteError
from .ulog import iformat, short_repr

__all__ = ["Client", "RemoteError"]


class _Remote:
    """A function of the served object, called through a client."""

    __slots__ = ("_client", "_name")

    def __init__(self, client, name):
        self._client = client
        self._name = name

    def __call__(self, /, *args, **kwds):
        return self._client.call(self._name, *args, **kwds)

    def __repr__(self):
        return f"<remote function {self._client._fname(self._name)!r}>"


class Client:
    """A connection to the server of ``alias``.

    ``port=0`` finds the server's port from its alias (``ring.get_port``).
    ``timeout`` (seconds, None for none) bounds the connect and the wait for
    each reply.  ``max_frame`` limits the size of a reply (default
    ``ring.MAX_FRAME``).

    Attribute access gives the served object's functions: ``c.add(1, 2)``
    is ``c.call("add", 1, 2)``.  Names that start with an underscore, and
    the client's own methods and attributes (``call``, ``connect``,
    ``close``, ``connected``, ``alias``, ``host``, ``port``, ``address``,
    ``timeout``, ``trusted``, ``max_frame``), are not forwarded; call such
    remote names with ``call``.
    """

    def __init__(self, alias="", host="127.0.0.1", port=0, timeout=10.0,
                 trusted=False, max_frame=None):
        if not isinstance(alias, str):
            raise TypeError(f"alias must be a str, not {type(alias).__name__}")
        self.alias = alias
        self.host = host
        self.port = int(port) if port else ring.get_port(alias)
        self.timeout = timeout
        self.trusted = trusted
        self.max_frame = max_frame
        self._conn = None
        self._ids = itertools.count(1)
        self._lock = threading.RLock()

    @property
    def address(self):
        """The server's address as text, "host:port"."""
        host = f"[{self.host}]" if ":" in str(self.host) else self.host
        return f"{host}:{self.port}"

    def __repr__(self):
        state = "connected" if self.connected else "not connected"
        return (f"<{type(self).__name__} alias={self.alias!r} "
                f"{self.address} {state}>")

    @property
    def connected(self):
        conn = self._conn
        return conn is not None and not conn.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        conn = getattr(self, "_conn", None)
        if conn is not None:
            conn.close()

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return _Remote(self, name)

    def __call__(self, /, *args, **kwds):
        """Call the served object itself."""
        return self.call("", *args, **kwds)

    # -- connection --------------------------------------------------------

    def connect(self):
        """Connect now, if not connected yet."""
        with self._lock:
            if self.connected:
                return
            self._drop()
            try:
                sock = socket.create_connection((self.host, self.port),
                                                timeout=self.timeout)
            except TimeoutError:
                raise TimeoutError(
                    f"connecting to {self.address} timed out after "
                    f"{self.timeout} s") from None
            except ConnectionError as e:
                text = f"{e.strerror or e}: cannot connect to {self.address}"
                raise (type(e)(e.errno, text) if e.errno
                       else type(e)(text)) from None
            except OSError as e:
                raise ConnectionError(f"cannot connect to {self.address}: "
                                      f"{e}") from None
            self._conn = ring.Connection(sock, max_frame=self.max_frame,
                                         trusted=self.trusted)

    def close(self):
        """Close the connection (a later call connects again)."""
        with self._lock:
            self._drop()

    def _drop(self):
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.close()

    # -- calls -------------------------------------------------------------

    def _fname(self, name):
        return f"{self.alias}.{name}" if name else self.alias

    def call(self, fname, /, *args, **kwds):
        """Call ``fname`` of the served object (``""``: the object itself)
        with the given arguments and return its result.

        ``traceback=False`` asks for a short error report.  Raises
        RemoteError when the call failed in the server.
        """
        full = self._fname(fname)
        with self._lock:
            self.connect()
            conn = self._conn
            msgid = next(self._ids)
            try:
                conn.send((REQUEST, msgid, full, args, kwds))
            except TimeoutError:
                self._drop()
                raise TimeoutError(f"sending {full} to {self.address} timed "
                                   f"out after {self.timeout} s") from None
            except (OSError, EOFError) as e:
                self._drop()
                raise self._lost(e, f"sending {full}") from None
            # An argument that cannot be pickled raises above before
            # anything is sent: the connection stays usable.
            try:
                reply = conn.recv()
            except TimeoutError:
                self._drop()          # its late reply must not be read
                raise TimeoutError(f"no reply from {self.address} to {full} "
                                   f"within {self.timeout} s") from None
            except ring.ProtocolError as e:
                self._drop()
                raise ring.ProtocolError(f"bad reply from {self.address} to "
                                         f"{full}: {e}") from None
            except (OSError, EOFError) as e:
                self._drop()
                raise self._lost(e, f"waiting for the reply to {full}") \
                    from None
            if not (isinstance(reply, (tuple, list)) and len(reply) == 3
                    and reply[0] == RESPONSE and reply[1] == msgid):
                self._drop()
                raise ring.ProtocolError(
                    f"reply from {self.address} does not answer request "
                    f"{msgid} ({full}): {short_repr(reply)}")
        payload = reply[2]
        if isinstance(payload, RemoteError):
            if payload.call is None and payload.type_name is not None:
                # A short report leaves the call out; render it as the
                # server did, without the key the server removed.
                shown = {k: v for k, v in kwds.items() if k != "traceback"}
                payload.call = iformat(full, args, shown)
            if payload.remote_traceback:
                payload.add_note(f"Remote traceback ({self.address}):\n"
                                 f"{payload.remote_traceback}")
            raise payload
        return payload

    def _lost(self, exc, doing):
        if isinstance(exc, ring.ConnectionClosed):
            return ConnectionAbortedError(
                f"{self.address} closed the connection while {doing}")
        if isinstance(exc, ConnectionError):
            return type(exc)(f"connection to {self.address} lost while "
                             f"{doing}: {exc}")
        return ConnectionError(f"connection to {self.address} failed while "
                               f"{doing}: {exc}")
