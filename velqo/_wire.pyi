# Types of the extension module velqo._wire (re-exported by velqo.ring).
import socket
from collections.abc import Callable
from typing import Any

class ProtocolError(ConnectionAbortedError): ...
class ConnectionClosed(EOFError): ...

_BUFSIZE: int

class Connection:
    max_frame: int
    trusted: bool
    authkey: bytes | None
    ssl_context: Any
    _closed: bool
    _onwebs: bool
    _sock: socket.socket
    def __init__(
        self,
        sock: socket.socket,
        *,
        max_frame: int | None = None,
        trusted: bool = False,
        authkey: bytes | None = None,
        ssl_context: Any = None,
    ) -> None: ...
    @property
    def closed(self) -> bool: ...
    def recv(self) -> Any: ...
    def send(self, msg: Any) -> None: ...
    def close(self) -> None: ...
    def fileno(self) -> int: ...

def set_handshake(fn: Callable[[Connection, socket.socket, bool], socket.socket | None] | None) -> None: ...
