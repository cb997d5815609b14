# Types of the extension module velqo.server (its signatures, defaults and
# names exactly as the module defines them).
import os as os
import socketserver as socketserver
from collections.abc import Callable
from types import MethodType as MethodType
from typing import Any as Any

from .protocol import REQUEST as REQUEST, RESPONSE as RESPONSE
from .ring import Connection as Connection, get_port as get_port
from .ulog import DravoPrint as DravoPrint, iformat as iformat, iprint as iprint

class ServerBase:
    _alias: str
    _server: dict[str, Any]
    _timeout: int
    statistics: dict[Any, dict[str, dict[str, int]]]
    client: dict[str, Any]
    log: DravoPrint
    def __init__(self, obj: Any, alias: str = "") -> None: ...
    def register(self, obj: Any) -> None: ...
    def _parse(self, request: tuple[Any, ...] | list[Any]) -> Any: ...

class RequestHandler(socketserver.BaseRequestHandler):
    record: dict[str, dict[str, int]]
    _connection: Connection
    def setup(self) -> None: ...
    def handle(self) -> None: ...
    def process(self) -> None: ...
    def finish(self) -> None: ...

class Server(socketserver.ThreadingTCPServer, ServerBase):
    def __init__(
        self,
        server_address: tuple[str, int],
        RequestHandlerClass: Callable[[Any, Any, Any], socketserver.BaseRequestHandler],
        bind_and_activate: bool = True,
        obj: Any = "Object",
        alias: str = "Server",
    ) -> None: ...

def terminate(wait: int = 3, itself: bool = True, kill: bool = True) -> Any: ...
def start(s: Server, clean: bool = False) -> None: ...
def serve(
    obj: Any,
    alias: str = "",
    host: str = "127.0.0.1",
    port: int = 0,
    thread: bool = False,
    clean: bool = False,
) -> None: ...
