"""The servers that bench.py compares, one per process:

    python servers.py KIND PORT [PARENT_PID]

  velqo    velqo.server.serve of Bench, alias "bench"
  echo-py  a bare Python echo server on velqo's framing (an 8-byte
           big-endian length, then a pickle): plain pickle.loads and
           pickle.dumps, a thread per connection (socketserver)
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


def velqo_server(port):
    from velqo.server import serve
    serve(Bench(), alias="bench", host=HOST, port=port)


class _EchoHandler(socketserver.StreamRequestHandler):
    disable_nagle_algorithm = True

    def handle(self):
        rfile, wfile = self.rfile, self.wfile
        while True:
            header = rfile.read(HEADER.size)
            if len(header) < HEADER.size:
                return
            (length,) = HEADER.unpack(header)
            payload = rfile.read(length)
            if len(payload) < length:
                return
            data = pickle.dumps(pickle.loads(payload), protocol=5)
            wfile.write(HEADER.pack(len(data)) + data)


class _ThreadingServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = BACKLOG


def echo_server(port):
    _ThreadingServer((HOST, port), _EchoHandler).serve_forever()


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
    "echo-py": echo_server,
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
    SERVERS[kind](port)


if __name__ == "__main__":
    main()
