# Types of the extension module velqo._wire (re-exported by velqo.ring).
import socket
from collections.abc import Callable
from typing import Any

class ProtocolError(ConnectionAbortedError): ...
class ConnectionClosed(EOFError): ...

class RefusedGlobal(ProtocolError):
    module: str | None
    name: str | None
    message: Any

class Refused:
    @property
    def module(self) -> str: ...
    @property
    def name(self) -> str: ...

MAX_DEPTH: int

def loads(data: bytes | bytearray | memoryview, trusted: bool = False) -> Any: ...
def set_global_resolver(find_global: Callable[[str, str], Any]) -> None: ...
def set_argument_types(types: dict[type, tuple[type, ...]]) -> None: ...
def configure(*, settings: Any, remote_error: type[BaseException],
              remote_errors: dict[type, type[BaseException]]) -> None: ...

_BUFSIZE: int

class Connection:
    max_frame: int | None
    trusted: bool
    authkey: bytes | None
    ssl_context: Any
    _closed: bool
    _onwebs: bool
    _sock: socket.socket
    @property
    def _exchange_sent(self) -> bool: ...
    def __init__(
        self,
        sock: socket.socket,
        *,
        max_frame: int | None = None,
        trusted: bool = False,
        authkey: bytes | None = None,
        ssl_context: Any = None,
        frame_timeout: float | None = None,
        idle_timeout: float | None = None,
        min_send_rate: float | None = None,
        buffer_budget: int | None = None,
        response: Any = None,
        remote_error: Callable[[str], BaseException] | None = None,
    ) -> None: ...
    @property
    def closed(self) -> bool: ...
    def recv(self) -> Any: ...
    def send(self, msg: Any) -> None: ...
    def exchange(self, msg: Any, timeout: float | None, /) -> Any: ...
    def close(self) -> None: ...
    def fileno(self) -> int: ...

_Handshake = Callable[[Connection, socket.socket, bool], socket.socket | None]

def set_handshake(fn: _Handshake | None) -> _Handshake | None: ...
