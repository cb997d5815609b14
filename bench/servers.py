"""The servers that bench.py compares, one per process:

    python servers.py KIND PORT [PARENT_PID] [ARGUMENT ...]

  velqo    ``velqo serve servers:Bench() --alias bench --port PORT``, run in
           this process (so that it ends with its parent, as the others do);
           the ARGUMENTs are added to the command line (``--workers N``)
  velqo-reuseport
           the same, with SO_REUSEPORT set on the listening socket by this
           script: N of these on one port stand in for ``--workers N``
           where the command has no such option
  echo-py  the fastest simple Python echo server on velqo's framing (an
           8-byte big-endian length, then a pickle): a thread per
           connection, ``recv_into`` a reused buffer, plain pickle.loads and
           pickle.dumps, one ``sendall`` per reply
  echo-py-reuseport
           the same with SO_REUSEPORT: N of these are N echo processes
  xmlrpc   the standard library's SimpleXMLRPCServer, a thread per connection
  rpyc     RPyC's ThreadedServer
  pyro5    a Pyro5 daemon, thread pool server

Every server offers the same three functions: echo(x) returns x, add(a, b)
returns a + b, fail() raises.  A server ends itself when its parent process
(PARENT_PID, by default the one that started it) goes away, and after an
hour in any case, so that an interrupted benchmark leaves nothing running.
"""

import os
import pickle
import socket
import socketserver
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
HEADER = struct.Struct(">Q")
#: Listen backlog and thread pool room for the 128-connection runs.
BACKLOG = 512
#: Longest a server lives, in seconds, whatever happens to its parent.
LIFETIME = 3600


class Bench:
    def echo(self, x):
        return x

    def add(self, a, b):
        return a + b

    def fail(self):
        raise ValueError("bench failure")


def velqo_server(port, *extra):
    from velqo import cli
    sys.exit(cli.main(["serve", "servers:Bench()", "--alias", "bench", "--port", str(port),
                       *extra]))


def velqo_reuseport_server(port, *extra):
    """velqo serve, with SO_REUSEPORT set before the bind: the bench's own
    stand-in for worker processes, in this process only."""
    from velqo import _servers
    bind = _servers.Server.server_bind

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        bind(self)
    _servers.Server.server_bind = server_bind
    velqo_server(port, *extra)


#: The echo server's first buffer; a longer frame gets one of its size.
ECHO_BUFFER = 256 * 1024


def _echo_connection(sock):
    """Frames in, the same messages back: every complete frame in the
    buffer is decoded and answered before the next read."""
    unpack, pack, loads, dumps = HEADER.unpack_from, HEADER.pack, pickle.loads, pickle.dumps
    buf = bytearray(ECHO_BUFFER)
    view = memoryview(buf)
    have = 0
    with sock:
        while True:
            n = sock.recv_into(view[have:])
            if not n:
                return
            have += n
            start = 0
            while have - start >= HEADER.size:
                (length,) = unpack(buf, start)
                end = start + HEADER.size + length
                if end > have:
                    break
                data = dumps(loads(view[start + HEADER.size:end]), protocol=5)
                sock.sendall(pack(len(data)) + data)
                start = end
            rest = have - start
            need = HEADER.size + unpack(buf, start)[0] if rest >= HEADER.size else 0
            if need > len(buf):
                bigger = bytearray(need)
                bigger[:rest] = view[start:have]
                view.release()
                buf, view = bigger, memoryview(bigger)
            elif start:
                # bytes(): the source and the target may overlap
                buf[:rest] = bytes(view[start:have])
            have = rest


def echo_server(port, reuseport=False):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuseport:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind((HOST, port))
    listener.listen(BACKLOG)
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=_echo_connection, args=(sock,), daemon=True).start()


def xmlrpc_server(port):
    from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

    class Handler(SimpleXMLRPCRequestHandler):
        # Keep-alive, as the standard client uses it; HTTP/1.0 would make
        # every call a new connection.
        protocol_version = "HTTP/1.1"

    class Server(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
        daemon_threads = True
        request_queue_size = BACKLOG

    server = Server((HOST, port), requestHandler=Handler, logRequests=False,
                    allow_none=True)
    server.register_instance(Bench())
    server.serve_forever()


def rpyc_server(port):
    import rpyc
    from rpyc.utils.server import ThreadedServer

    class BenchService(rpyc.Service):
        exposed_echo = Bench.echo
        exposed_add = Bench.add
        exposed_fail = Bench.fail

    ThreadedServer(BenchService, hostname=HOST, port=port, backlog=BACKLOG,
                   listener_timeout=None).start()


def pyro5_server(port):
    import Pyro5.api
    Pyro5.config.THREADPOOL_SIZE = BACKLOG
    daemon = Pyro5.api.Daemon(host=HOST, port=port)
    daemon.register(Pyro5.api.expose(Bench)(), "bench")
    daemon.requestLoop()


SERVERS = {
    "velqo": velqo_server,
    "velqo-reuseport": velqo_reuseport_server,
    "echo-py": echo_server,
    "echo-py-reuseport": lambda port: echo_server(port, reuseport=True),
    "xmlrpc": xmlrpc_server,
    "rpyc": rpyc_server,
    "pyro5": pyro5_server,
}


def _end_with_parent(parent):
    deadline = time.monotonic() + LIFETIME
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.5)
    os._exit(0)


def main():
    kind, port = sys.argv[1], int(sys.argv[2])
    # The parent may be gone already: then getppid() no longer names it.
    parent = int(sys.argv[3]) if len(sys.argv) > 3 else os.getppid()
    threading.Thread(target=_end_with_parent, args=(parent,), daemon=True).start()
    SERVERS[kind](port, *sys.argv[4:])


if __name__ == "__main__":
    main()
