"""Authentication with a shared key, and TLS, for velqo connections.

Both are off by default.  Each runs once per connection, before its first
message, and only between velqo's own ends: ``velqo.ring`` installs
``handshake`` as the hook of every ``Connection``.

TLS.  With an ``ssl.SSLContext`` on both ends (``velqo.serving(...,
ssl_context=...)`` and ``Client(..., ssl_context=...)``, else the
``velqo.ring`` settings ``SERVER_SSL_CONTEXT`` and ``CLIENT_SSL_CONTEXT``),
the stream is wrapped in TLS; ``server_context`` and ``client_context``
make the usual ones (the client's verifies the server's certificate and
host name, or the client's ``server_hostname``).

Key.  With a key on both ends (``velqo.serving(..., authkey=...)`` and
``Client(..., authkey=...)``, else ``velqo.ring.AUTHKEY``, else the
environment variable ``VELQO_AUTHKEY``), each end proves to the other that it knows
the key, without sending it, by the challenge and response of
``velqo.handshake`` (after TLS, when both are on), which this module
drives over the connection's socket.  The client checks the server's
proof before it sends its own: a server that cannot prove that it knows the key (an impostor, say) gets no valid
answer from the client.  A client that leaves after the server's proof
is logged by the server as one whose key may differ.  The key proves who
connects, nothing more: without TLS, the messages after the handshake
are neither secret nor protected from change.

Every message has a fixed size, and all of them must arrive within
``velqo.ring.HANDSHAKE_TIMEOUT`` seconds, so that a client that stalls
holds its server thread for that long at most; and at most
``velqo.ring.MAX_HANDSHAKES`` handshakes of the connections that the
process's servers accepted run at once (see ``_Handshakes``).  HELLO,
read as a frame header, announces a frame far beyond any limit: a server
without a key refuses it at once.  A server with a key (or TLS) answers a
client without one with a reply that says so, before it closes the
connection; the velqo client raises it as ``AuthenticationError``
(``HandshakeError`` for TLS).  The key never appears in a log line, an
error or a repr.
"""

from __future__ import annotations

import contextlib
import math
import os
import socket
import ssl
import struct
import threading
import time
import weakref
from collections.abc import Iterator
from types import ModuleType
from typing import Any

from ._wire import ConnectionClosed
from .handshake import (HELLO, TLS_RECORD, TLS_REFUSAL, AuthenticationError,
                        ClientHandshake, HandshakeError, ServerHandshake,
                        not_tls, tls_failed, tls_timed_out, tls_untrusted)
from .protocol import HEADER, closed_by_peer, refusal_reply

__all__ = ["HandshakeError", "AuthenticationError", "handshake",
           "server_context", "client_context", "authkey_from", "ENV_AUTHKEY",
           "HELLO"]

#: Environment variable read for the key when none is set in velqo.ring.
ENV_AUTHKEY = "VELQO_AUTHKEY"
#: Most bytes of a keyless client's first frame read (and dropped) before
#: its refusal is sent, so that the refusal is not lost to a reset.
_DRAIN = 64 * 1024


def authkey_from(value: bytes | bytearray | memoryview | str | None
                 ) -> bytes | None:
    """``value`` (bytes, bytearray or str, encoded as UTF-8) as the bytes
    of a key, or None for None.  An empty key is refused: it is no key."""
    if value is None:
        return None
    if isinstance(value, str):
        value = value.encode("utf-8")
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"an authentication key must be bytes or str, not "
                        f"{type(value).__name__}")
    value = bytes(value)
    if not value:
        raise ValueError("an authentication key must not be empty")
    return value


def configured_key(key: bytes | str | None, settings: ModuleType
                   ) -> bytes | None:
    """``key`` itself, else the key of ``settings`` (velqo.ring), else
    that of the environment, else None."""
    if key is None:
        key = settings.AUTHKEY
    if key is None:
        key = os.environ.get(ENV_AUTHKEY) or None
    return authkey_from(key)


def server_context(certfile: str | os.PathLike[str],
                   keyfile: str | os.PathLike[str] | None = None,
                   cafile: str | os.PathLike[str] | None = None
                   ) -> ssl.SSLContext:
    """A TLS context for a server: its certificate chain (``certfile``,
    and ``keyfile`` when the key is apart); with ``cafile``, clients must
    show a certificate signed by it."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    with _naming(certfile, keyfile):
        context.load_cert_chain(certfile, keyfile)
    if cafile is not None:
        context.verify_mode = ssl.CERT_REQUIRED
        with _naming(cafile):
            context.load_verify_locations(cafile)
    return context


def client_context(cafile: str | os.PathLike[str] | None = None,
                   certfile: str | os.PathLike[str] | None = None,
                   keyfile: str | os.PathLike[str] | None = None
                   ) -> ssl.SSLContext:
    """A TLS context for a client that verifies the server's certificate
    and host name against ``cafile`` (default: the system's authorities);
    with ``certfile``, it shows its own certificate too."""
    with _naming(cafile):
        context = ssl.create_default_context(cafile=cafile)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if certfile is not None:
        with _naming(certfile, keyfile):
            context.load_cert_chain(certfile, keyfile)
    return context


@contextlib.contextmanager
def _naming(*files: str | os.PathLike[str] | None) -> Iterator[None]:
    """Let an error of loading ``files`` name the file: ssl's own says
    "No such file or directory" or "PEM lib" and leaves the name out."""
    try:
        yield
    except ssl.SSLError as e:
        named = " or ".join(os.fspath(f) for f in files if f is not None)
        error = ssl.SSLError(e.errno, f"{e.strerror or e} (in {named})")
        error.library, error.reason = e.library, e.reason
        raise error from None
    except OSError as e:
        if e.filename is not None:
            raise
        raise type(e)(e.errno, e.strerror, _unreadable(files)) from None


def _unreadable(files):
    """The first of ``files`` that cannot be opened (else the first)."""
    given = [os.fspath(f) for f in files if f is not None]
    for path in given:
        try:
            open(path, "rb").close()
        except OSError:
            return path
    return given[0] if given else None


# --------------------------------------------------------------------------
# The handshake

def handshake(connection: Any, sock: socket.socket, server_side: bool,
              settings: ModuleType) -> ssl.SSLSocket | None:
    """Run TLS and the key exchange on the new connection ``connection``
    over ``sock``; return the socket to use from now on (an SSLSocket) or
    None to keep ``sock``.

    The connection's own ``authkey`` and ``ssl_context`` come first, then
    those of ``settings`` (the module velqo.ring), then, for the key, the
    environment.  Raises HandshakeError or AuthenticationError; the caller
    closes the connection.  On a server, the handshake takes one of the
    ``settings.MAX_HANDSHAKES`` places (see ``_Handshakes``); a connection
    that finds none ends at once with ConnectionClosed, before reading
    anything.
    """
    try:
        key = configured_key(getattr(connection, "authkey", None), settings)
    except (TypeError, ValueError) as e:
        # Said, so that a server with a bad setting does not drop every
        # connection without a word; the text shows no key.
        raise HandshakeError(f"unusable authentication key: {e}") from None
    context = getattr(connection, "ssl_context", None)
    if context is None:
        context = (settings.SERVER_SSL_CONTEXT if server_side
                   else settings.CLIENT_SSL_CONTEXT)
    if key is None and context is None:
        return None
    peer = _peer(sock)
    slot = _Slot(sock)
    if server_side:
        limit = _handshake_limit(settings)
        if not _in_progress.enter(slot, limit):
            # No line of its own: reaching the limit is logged once for all.
            raise ConnectionClosed(f"client {peer} came while {limit} "
                                   "handshakes were in progress")
    deadline = _Deadline(sock, settings.HANDSHAKE_TIMEOUT)
    refuse = _Refusal(settings)
    try:
        try:
            if context is not None:
                if server_side:
                    _tls_server(connection, slot, context, peer, deadline,
                                refuse)
                else:
                    _tls_client(connection, slot, context, peer, deadline)
            if key is not None:
                if server_side:
                    _prove_server(slot.sock, key, peer, deadline, refuse)
                else:
                    _prove_client(slot.sock, key, peer, deadline)
        finally:
            _in_progress.leave(slot)
    except BaseException:
        # The wrapper has taken the socket over: nobody else closes it.
        if slot.sock is not sock:
            slot.sock.close()
        if slot.dropped is not None:
            raise HandshakeError(
                f"client {peer} was dropped after {slot.dropped:.1f} s of "
                f"handshake, to make room for a new connection: "
                f"{slot.limit} handshakes were in progress, the most "
                "allowed") from None
        raise
    deadline.restore(slot.sock)
    return None if slot.sock is sock else slot.sock


def _handshake_limit(settings):
    limit = settings.MAX_HANDSHAKES
    if limit is None:
        return None
    if isinstance(limit, int) and not isinstance(limit, bool) and limit >= 1:
        return limit
    # Said at every connection, like an unusable key: none could start.
    raise HandshakeError(f"unusable setting velqo.ring.MAX_HANDSHAKES = "
                         f"{limit!r}: it must be None or an int of at least "
                         "1")


# --------------------------------------------------------------------------
# Handshakes in progress

#: Seconds after which a handshake in progress may be dropped to make room
#: for a new connection.  Handshakes take milliseconds; one that has gone on
#: for this long is most likely stalled.
STALE_HANDSHAKE = 1.0


class _Slot:
    """One handshake in progress: the socket it runs on (the TLS wrapper
    once there is one), when it began, and, once another connection took
    its place, after how many seconds."""

    __slots__ = ("sock", "began", "limit", "dropped")

    def __init__(self, sock):
        self.sock = sock
        self.began = time.monotonic()
        self.limit = None
        self.dropped = None


class _Handshakes:
    """The handshakes in progress on the connections that this process's
    servers accepted, oldest first.

    Each holds a thread and a descriptor until it ends, stalled ones until
    ``HANDSHAKE_TIMEOUT``.  At the limit, a new connection takes the place
    of the oldest handshake if that one has gone on for
    ``STALE_HANDSHAKE`` seconds (its socket is shut down, which ends its
    blocked read); else the new connection is closed at once.  So a flood
    of stalled handshakes holds at most ``limit`` threads, and a client
    that comes meanwhile is still served unless the flood renews itself
    faster than ``limit`` connections per ``STALE_HANDSHAKE``.  Reaching
    the limit is logged once, and so is being below it again, on the
    package's logger: the limit is the process's, as threads and
    descriptors are.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._running = {}             # _Slot -> True, oldest first
        self._full = False             # since a connection found no room
        self._log = None

    def enter(self, slot, limit):
        """Whether ``slot`` may run; makes room when it can."""
        with self._lock:
            slot.limit = limit
            if limit is not None and len(self._running) >= limit:
                if not self._full:
                    self._full = True
                    self._say("warning", f"{len(self._running)} handshakes "
                              "in progress, the most allowed (velqo.ring."
                              "MAX_HANDSHAKES): a new connection takes the "
                              "place of one that has gone on for "
                              f"{STALE_HANDSHAKE:g} s, else it is closed at "
                              "once")
                if not self._drop_oldest():
                    return False
            self._running[slot] = True
            return True

    def leave(self, slot):
        with self._lock:
            # A client's handshake, or one dropped: it made no room.
            if not self._running.pop(slot, False):
                return
            if self._full and (slot.limit is None
                               or len(self._running) < slot.limit):
                self._full = False
                self._say("info", "Fewer handshakes in progress than the "
                          "most allowed again")

    def _drop_oldest(self):
        oldest = next(iter(self._running), None)
        if oldest is None:
            return False
        age = time.monotonic() - oldest.began
        if age < STALE_HANDSHAKE:
            return False
        del self._running[oldest]
        oldest.dropped = age
        # Under the lock, so the socket is still its handshake's: it is
        # closed only after its leave().  The base class's shutdown, not
        # SSLSocket's, which would unhook the TLS state under its thread.
        try:
            socket.socket.shutdown(oldest.sock, socket.SHUT_RDWR)
        except OSError:
            pass
        return True

    def wrap(self, slot, wrapper):
        """``slot``'s socket replaced with ``wrapper(socket)``, under the
        lock so that a drop shuts down the socket that is in use."""
        with self._lock:
            slot.sock = wrapper(slot.sock)
            return slot.sock

    def _say(self, level, text):
        # Under the lock, so that a warning and the info line after it are
        # written in that order.
        if self._log is None:
            # Imported here: a process without a server never needs it.
            from .ulog import DravoPrint
            self._log = DravoPrint()
        try:
            getattr(self._log, level)(text)
        except Exception:
            pass                   # a failed log line must not stop a server


_in_progress = _Handshakes()


class _Deadline:
    """Time left for the handshake, and the socket time-out to restore."""

    def __init__(self, sock, timeout):
        self.saved = sock.gettimeout()
        limit = math.inf if timeout is None else float(timeout)
        if self.saved is not None:
            limit = min(limit, self.saved)
        self.seconds = limit
        self.end = time.monotonic() + limit

    def arm(self, sock):
        """Set the socket's time-out to the time left; TimeoutError when
        none is."""
        if self.end == math.inf:
            sock.settimeout(None)
            return
        left = self.end - time.monotonic()
        if left <= 0:
            raise TimeoutError
        sock.settimeout(left)

    def restore(self, sock):
        try:
            sock.settimeout(self.saved)
        except OSError:
            pass


def _peer(sock):
    try:
        address = sock.getpeername()
        if isinstance(address, (str, bytes)):
            return unix_peer(sock, address)
        host, port = address[:2]
    except (OSError, ValueError, TypeError):
        return "the peer"
    return f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"


def unix_peer(sock: socket.socket, address: str | bytes) -> str:
    """The peer of a Unix socket as text: the path of a server (the peer
    of a client), else the process id of a client (a client's socket has
    no path), from the kernel's credentials of the peer."""
    if address:
        return f"unix:{os.fsdecode(address)}"
    pid = peer_pid(sock)
    return "a local process" if pid is None else f"pid {pid}"


def peer_pid(sock: socket.socket) -> int | None:
    """The process id of the peer of a connected Unix socket, where the
    system tells it (Linux's SO_PEERCRED), else None."""
    option = getattr(socket, "SO_PEERCRED", None)
    if option is None:
        return None
    try:
        pid, _, _ = _CREDENTIALS.unpack(sock.getsockopt(
            socket.SOL_SOCKET, option, _CREDENTIALS.size))
    except (OSError, struct.error):
        return None
    return pid or None


_CREDENTIALS = struct.Struct("3i")      # struct ucred: pid, uid, gid


def _send(sock, data, deadline):
    deadline.arm(sock)
    sock.sendall(data)


def _first_bytes(sock, deadline):
    """The first ``len(HELLO)`` bytes from the client; ConnectionClosed when
    it leaves before sending any (it tried nothing: no log line)."""
    data = b""
    while len(data) < len(HELLO):
        deadline.arm(sock)
        chunk = sock.recv(len(HELLO) - len(data))
        if not chunk:
            if not data:
                raise closed_by_peer()
            raise EOFError
        data += chunk
    return data


def _exchange_keys(sock, exchange, deadline, refuse=None):
    """Run the key exchange ``exchange`` (a ClientHandshake or a
    ServerHandshake) over ``sock``, reading no byte past it."""
    try:
        if first := exchange.start():
            _send(sock, first, deadline)
        while exchange.wanted:
            deadline.arm(sock)
            data = sock.recv(exchange.wanted)
            if not data:
                raise EOFError
            try:
                answer = exchange.receive(data)
            except AuthenticationError:
                if refuse is not None and exchange.refusal is not None:
                    refuse(sock, exchange.head, deadline,
                           AuthenticationError, exchange.refusal)
                raise
            if answer:
                _send(sock, answer, deadline)
    except (HandshakeError, ConnectionClosed):
        raise
    except TimeoutError:
        raise exchange.timed_out(deadline.seconds) from None
    except (EOFError, OSError) as e:
        raise exchange.lost(e) from None


def _prove_server(sock, key, peer, deadline, refuse):
    _exchange_keys(sock, ServerHandshake(key, f"client {peer}"), deadline,
                   refuse)


def _prove_client(sock, key, peer, deadline):
    _exchange_keys(sock, ClientHandshake(key, f"server {peer}"), deadline)


def _tls_server(connection, slot, context, peer, deadline, refuse):
    who = f"client {peer}"
    sock = slot.sock
    try:
        deadline.arm(sock)
        first = sock.recv(1, socket.MSG_PEEK)
        if not first:
            raise closed_by_peer()
        if first[0] != TLS_RECORD:
            head = _first_bytes(sock, deadline)
            refuse(sock, head, deadline, HandshakeError, TLS_REFUSAL)
            raise not_tls(who)
        tls = _in_progress.wrap(slot, lambda raw: context.wrap_socket(
            raw, server_side=True, do_handshake_on_connect=False))
        # The socket server closes the socket it accepted, which the
        # wrapper has taken over: close the wrapper with the connection.
        weakref.finalize(connection, tls.close)
        deadline.arm(tls)
        tls.do_handshake()
    except (HandshakeError, ConnectionClosed):
        raise
    except TimeoutError:
        raise tls_timed_out(who, deadline.seconds) from None
    except (EOFError, OSError) as e:
        raise tls_failed(who, e, hint=False) from None


def _tls_client(connection, slot, context, peer, deadline):
    who = f"server {peer}"
    hostname = getattr(connection, "server_hostname", None)
    if hostname is None:
        hostname = ("localhost" if peer.startswith("unix:")
                    else peer.rpartition(":")[0].strip("[]"))
    try:
        tls = _in_progress.wrap(slot, lambda raw: context.wrap_socket(
            raw, server_hostname=hostname, do_handshake_on_connect=False))
        deadline.arm(tls)
        tls.do_handshake()
    except ssl.SSLCertVerificationError as e:
        raise tls_untrusted(who, e.verify_message) from None
    except TimeoutError:
        raise tls_timed_out(who, deadline.seconds) from None
    except (EOFError, OSError) as e:
        raise tls_failed(who, e, hint=True) from None


class _Refusal:
    """Tells a client that sent a plain frame why it is refused: drops the
    rest of its first frame (of which ``head``, the header, was read), then
    sends it a reply with no message id that carries the reason.  A client
    that sent something else (the start of TLS) gets nothing: it would not
    read it as a frame."""

    def __init__(self, settings):
        self.settings = settings

    def __call__(self, sock, head, deadline, kind, reason):
        (length,) = HEADER.unpack(head)
        if length > _DRAIN:
            return
        try:
            while length > 0:
                deadline.arm(sock)
                got = sock.recv(min(length, 16384))
                if not got:
                    return
                length -= len(got)
            frame = self.settings.encode(refusal_reply(kind, reason))
            deadline.arm(sock)
            sock.sendall(frame)
            _linger(sock)
        except (OSError, TimeoutError):
            pass


#: How long, and how many bytes, a refused connection's input is read and
#: dropped after its refusal went out.
_LINGER_SECONDS = 1.0
_LINGER_BYTES = 1 << 18


def _linger(sock):
    """Stops writing, then reads and drops what the peer still sends until
    it closes (bounded): a socket closed with unread input is reset, and the
    reset can discard the refusal before the client has read it.  The base
    class's methods, so that a TLS socket is read as it is on the wire."""
    end = time.monotonic() + _LINGER_SECONDS
    socket.socket.shutdown(sock, socket.SHUT_WR)
    left = _LINGER_BYTES
    while left > 0:
        wait = end - time.monotonic()
        if wait <= 0:
            return
        socket.socket.settimeout(sock, wait)
        got = socket.socket.recv(sock, min(left, 65536))
        if not got:
            return
        left -= len(got)
