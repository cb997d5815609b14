"""The server classes of ``velqo.serving``: ``velqo.server.Server`` (the
IPv4 server) that files its accepted sockets so that a stop can end them
and hands its own key and TLS context to each connection, and its IPv6 and
Unix-socket kin.

Every one gives its handlers a ``client_address`` of two items, (host,
port), as the IPv4 server does: the handler logs it, files the
connection's statistics under it and hands ``[0]`` and ``[1]`` to the
``client`` built-in.  An IPv6 peer is its host and port (without the flow
and scope of the socket's address); a Unix peer, which has no address, is
("pid N", serial): its process id from the kernel, and a number that this
server gives each connection it accepts, as a client's port tells two
connections of one host apart.

Imported by ``velqo.serving`` on first use: importing it loads the
extension module.
"""

from __future__ import annotations

import errno
import itertools
import os
import socket
import stat
from typing import Any

from . import server
from .security import peer_pid

__all__ = ["Handler", "server_class", "unix_text"]


class Handler(server.RequestHandler):
    """The handler of a connection: its server's own key and TLS context,
    when it has them, are those of the connection (read by the handshake
    before the first message); else the defaults of ``velqo.ring``
    apply."""

    def setup(self) -> None:
        super().setup()
        srv: Any = self.server                # one of the servers below
        connection = self._connection
        if srv._authkey is not None:
            connection.authkey = srv._authkey
        if srv.ssl_context is not None:
            connection.ssl_context = srv.ssl_context


class Server(server.Server):
    """``velqo.server.Server`` that files its accepted sockets in
    ``open_sockets`` (an ``_OpenSockets`` of velqo.serving) and keeps a
    key and a TLS context for its connections."""

    def __init__(self, open_sockets: Any, authkey: bytes | None,
                 ssl_context: Any, *args: Any, **kwds: Any) -> None:
        self.open_sockets = open_sockets
        self._authkey = authkey
        self.ssl_context = ssl_context
        super().__init__(*args, **kwds)

    def get_request(self) -> tuple[socket.socket, Any]:
        sock, address = super().get_request()
        self.open_sockets.add(sock)
        return sock, address

    def shutdown_request(self, request: Any) -> None:
        try:
            super().shutdown_request(request)
        finally:
            self.open_sockets.discard(request)


class IPv6Server(Server):
    """The server on an IPv6 address."""

    address_family = socket.AF_INET6

    def server_bind(self) -> None:
        super().server_bind()
        self.server_address = self.server_address[:2]

    def get_request(self) -> tuple[socket.socket, Any]:
        sock, address = super().get_request()
        return sock, address[:2]


class UnixServer(Server):
    """The server on a Unix socket at ``path`` (its ``server_address``
    once bound).

    A socket file that nothing listens on any more (its server died) is
    removed before the bind; a live one, or a file that is no socket, is
    left alone and the bind refused.  ``server_close`` removes the socket
    file, unless another has taken its place since.
    """

    address_family = socket.AF_UNIX

    def __init__(self, open_sockets: Any, authkey: bytes | None,
                 ssl_context: Any, path: str, *args: Any,
                 **kwds: Any) -> None:
        self.unix_path = path
        self._bound: tuple[int, int] | None = None   # st_dev, st_ino
        self._serials = itertools.count(1)
        # Server takes a (host, port) tuple; server_bind binds the path.
        super().__init__(open_sockets, authkey, ssl_context, (path, 0),
                         *args, **kwds)

    def server_bind(self) -> None:
        path = self.unix_path
        if not _abstract(path):
            _clear_stale(path)
        try:
            self.socket.bind(path)
        except OSError as e:
            raise _named(e, path) from None
        self.server_address = path  # type: ignore[assignment]  # a path
        if not _abstract(path):
            st = os.lstat(path)
            self._bound = (st.st_dev, st.st_ino)

    def get_request(self) -> tuple[socket.socket, Any]:
        sock, _ = super().get_request()
        pid = peer_pid(sock)
        host = "a local process" if pid is None else f"pid {pid}"
        return sock, (host, next(self._serials))

    def server_close(self) -> None:
        super().server_close()
        bound, self._bound = self._bound, None
        if bound is None:
            return
        try:
            st = os.lstat(self.unix_path)
            if (st.st_dev, st.st_ino) == bound:
                os.unlink(self.unix_path)
        except OSError:
            pass                      # gone already


def server_class(host: str, unix: str | None) -> type[Server]:
    """The class that listens on ``unix``, else on ``host``: IPv6 for an
    IPv6 literal, IPv4 for anything else (a name resolves to IPv4 as with
    ``velqo.server.serve``)."""
    if unix is not None:
        return UnixServer
    return IPv6Server if ":" in host else Server


def unix_text(path: str) -> str:
    """A Unix socket's address as text."""
    return f"unix:{path}"


def _abstract(path: str) -> bool:
    # Linux's abstract names start with a NUL and have no file.
    return path.startswith("\0")


def _clear_stale(path: str) -> None:
    """Remove the socket file at ``path`` if nothing listens on it."""
    try:
        st = os.lstat(path)
    except OSError:
        return                        # no file: the bind says the rest
    if not stat.S_ISSOCK(st.st_mode):
        raise FileExistsError(errno.EEXIST, "the file exists and is not a "
                              "socket, left as it is", path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.settimeout(1.0)
        try:
            probe.connect(path)
        except ConnectionRefusedError:
            pass                      # a dead server's: taken over below
        except OSError:
            return                    # not ours to judge: the bind fails
        else:
            raise OSError(errno.EADDRINUSE, "a server is listening on it "
                          "already", path)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _named(exc: OSError, path: str) -> OSError:
    """``exc`` naming ``path`` (the socket layer's errors do not)."""
    if exc.filename is not None:
        return exc
    return type(exc)(exc.errno, exc.strerror, path)
