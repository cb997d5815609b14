"""The Python clients of bench.py; they run in worker processes of their own.

A job names a server kind, a driver, a function and a pattern:

  driver   "package"  velqo.client.Client (velqo only)
           "raw"      a socket, the framing and plain pickle (velqo and the
                      echo servers)
           "native"   the server's own client: xmlrpc.client, rpyc.connect,
                      Pyro5.api.Proxy
  function "add" (1, 2), "echo" of a payload of ``size`` random bytes, or
           "fail" (the remote function raises)
  pattern  "persistent" one connection per thread, one call at a time;
           "pipelined" ``depth`` calls in flight (raw), or batches of
           ``depth`` calls (package: ``Client.batch``);
           "reconnect" a new connection for every call

``run_job`` connects its ``threads`` connections, waits for the common
start time, calls until the common end time (or ``max_calls`` per thread)
and returns the number of calls, the time of its last reply and every
call's latency.
"""

import array
import os
import pickle
import socket
import struct
import threading
import time

HOST = "127.0.0.1"
HEADER = struct.Struct(">Q")
REQUEST = 0          # velqo.protocol.REQUEST, spelled out for the echo servers
TIMEOUT = 30

# Set by init_worker: the common start line of a run's connections.
_ready = _start = _go = _setup = None


def payload(size):
    # Random bytes: RPyC compresses large messages, zeros would flatter it.
    return os.urandom(size)


def arguments(function, size):
    if function == "add":
        return (1, 2)
    if function == "echo":
        return (payload(size),)
    return ()


def request(function, args):
    """The velqo request message for a call."""
    return (REQUEST, 1, "bench." + function, args, {})


def frame(message):
    data = pickle.dumps(message, protocol=5)
    return HEADER.pack(len(data)) + data


class RawConnection:
    """The framing on a plain socket, as a user would write it."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.header = bytearray(HEADER.size)

    def send(self, message):
        self.sock.sendall(frame(message))

    def _read_into(self, buf):
        view = memoryview(buf)
        while view:
            n = self.sock.recv_into(view)
            if not n:
                raise ConnectionError("server closed the connection")
            view = view[n:]

    def _payload(self):
        self._read_into(self.header)
        (length,) = HEADER.unpack(self.header)
        data = bytearray(length)
        self._read_into(data)
        return data

    def recv(self):
        return pickle.loads(self._payload())

    def recv_frame(self):
        """The next reply frame as it came, header included."""
        data = self._payload()
        return bytes(self.header) + bytes(data)

    def close(self):
        self.sock.close()


# -- the clients: each connects and returns the remote function, the
# client's close and the exception that a failing remote call raises.

def _package_client(port, function):
    from velqo.client import Client
    from velqo.protocol import RemoteError
    client = Client("bench", port=port, timeout=TIMEOUT)
    client.connect()
    return getattr(client, function), client.close, RemoteError


def _xmlrpc_client(port, function):
    import xmlrpc.client
    proxy = xmlrpc.client.ServerProxy(f"http://{HOST}:{port}/", allow_none=True)
    return getattr(proxy, function), proxy("close"), xmlrpc.client.Fault


def _rpyc_client(port, function):
    import rpyc
    conn = rpyc.connect(HOST, port, config={"sync_request_timeout": TIMEOUT})
    return getattr(conn.root, function), conn.close, ValueError


def _pyro5_client(port, function):
    import Pyro5.api
    proxy = Pyro5.api.Proxy(f"PYRO:bench@{HOST}:{port}")
    proxy._pyroBind()
    return getattr(proxy, function), proxy._pyroRelease, ValueError


def _raw_caller(port, function, args):
    conn = RawConnection(port)
    data = frame(request(function, args))
    sock, read_reply = conn.sock, conn.recv

    def call():
        sock.sendall(data)
        return read_reply()
    return call, conn.close


CLIENTS = {"package": _package_client, "xmlrpc": _xmlrpc_client, "rpyc": _rpyc_client,
           "pyro5": _pyro5_client}


def caller(job, args):
    """Connects once; returns (call, close) for calls on that connection."""
    kind, driver, function, port = job["kind"], job["driver"], job["function"], job["port"]
    if driver == "raw":
        return _raw_caller(port, function, args)
    if kind == "xmlrpc" and function == "echo":
        import xmlrpc.client
        args = (xmlrpc.client.Binary(args[0]),)
    remote, close, failure = CLIENTS[driver if driver == "package" else kind](port, function)

    if function == "fail":
        def call():
            try:
                remote()
            except failure:
                return
            raise AssertionError(f"{kind}: fail() did not fail")
    else:
        def call():
            return remote(*args)
    return call, close


def verify(job, args, result):
    """Raises unless ``result`` is what the first call should return: a
    check that the server really served the call."""
    kind, function = job["kind"], job["function"]
    if function == "fail":
        return                    # the call itself checked that it failed
    got = result
    want = 3 if function == "add" else args[0]
    if job["driver"] == "raw" and kind.startswith("echo-"):
        want = request(function, args)
    elif job["driver"] == "raw":
        if isinstance(result, tuple) and len(result) == 3 and result[:2] == (1, 1):
            got = result[2]
    elif kind == "xmlrpc" and function == "echo":
        got = result.data
    elif kind == "pyro5" and function == "echo":
        import serpent            # Pyro5's serializer sends bytes as base64
        got = serpent.tobytes(result)
    if got != want:
        raise AssertionError(f"{kind}/{job['driver']}: unexpected reply {result!r:.200}")


# -- patterns ----------------------------------------------------------------

def init_worker(ready, start, go, setup):
    """Pool initializer.  ``ready`` counts the connections set up for the
    current run; once all are, the parent writes the start time to ``start``
    and sets ``go``.  ``setup`` lets one connection at a time be made and
    make its first call: a server with a short listen backlog drops the
    connects of a burst, which then wait a second for the retry.  Ctrl+C is
    the parent's to handle."""
    global _ready, _start, _go, _setup
    import signal
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _ready, _start, _go, _setup = ready, start, go, setup


def _start_line():
    """Reports this connection ready and waits for the start; returns the
    time at which the run ends."""
    with _ready.get_lock():
        _ready.value += 1
    if not _go.wait(TIMEOUT):
        raise TimeoutError("no start signal")
    return _start.value


def _persistent(job, call, end, latencies):
    limit = job["max_calls"]
    clock, now, record = time.perf_counter, time.monotonic, latencies.append
    n = 0
    while n < limit and now() < end:
        t = clock()
        call()
        record(clock() - t)
        n += 1


def _pipelined(job, conn, end, latencies):
    """``depth`` requests in flight on a raw connection; replies come back
    in order, and a batch of replies is answered with one write."""
    data = frame(request(job["function"], arguments(job["function"], job["size"])))
    depth, limit = job["depth"], job["max_calls"]
    clock = time.perf_counter
    sent_at = []
    sent = done = 0
    while True:
        room = 0 if time.monotonic() >= end else min(depth - (sent - done), limit - sent)
        if room > 0:
            t = clock()
            conn.sock.sendall(data * room)
            sent_at.extend([t] * room)
            sent += room
        if sent == done:
            break
        conn.recv()
        latencies.append(clock() - sent_at[done])
        done += 1


def _batched(job, client, end, latencies):
    """Batches of ``depth`` calls, each sent in one write; every call of a
    batch takes the batch's time."""
    depth, limit = job["depth"], job["max_calls"]
    args = arguments(job["function"], job["size"])
    clock = time.perf_counter
    done = 0
    while done < limit and time.monotonic() < end:
        t = clock()
        with client.batch() as batch:
            for _ in range(depth):
                batch.call(job["function"], *args)
        latencies.extend([clock() - t] * depth)
        done += depth


def _reconnecting(job, args, end, latencies):
    limit = job["max_calls"]
    clock = time.perf_counter
    n = 0
    while n < limit and time.monotonic() < end:
        t = clock()
        call, close = caller(job, args)
        try:
            call()
        finally:
            close()
        latencies.append(clock() - t)
        n += 1


def _thread_body(job, latencies, errors):
    args = arguments(job["function"], job["size"])
    close = None
    try:
        try:
            with _setup:
                if job["pattern"] == "pipelined" and job["driver"] == "package":
                    from velqo.client import Client
                    client = Client("bench", port=job["port"], timeout=TIMEOUT)
                    client.connect()
                    close = client.close
                elif job["pattern"] == "pipelined":
                    conn = RawConnection(job["port"])
                    close = conn.close
                elif job["pattern"] == "persistent":
                    call, close = caller(job, args)
                    verify(job, args, call())
        finally:
            end = _start_line() + job["duration"]
        if job["pattern"] == "pipelined" and job["driver"] == "package":
            _batched(job, client, end, latencies)
        elif job["pattern"] == "pipelined":
            _pipelined(job, conn, end, latencies)
        elif job["pattern"] == "reconnect":
            _reconnecting(job, args, end, latencies)
        else:
            _persistent(job, call, end, latencies)
    except Exception as e:
        errors.append(f"{job['kind']}/{job['driver']}: {type(e).__name__}: {e}")
    finally:
        if close is not None:
            close()


def run_job(job):
    """Runs ``job["threads"]`` connections in this process; returns
    (calls, time of the last reply, latencies in seconds as bytes, calls of
    each connection, errors)."""
    per_thread = [array.array("d") for _ in range(job["threads"])]
    errors = []
    threads = [threading.Thread(target=_thread_body, args=(job, lat, errors))
               for lat in per_thread]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    finished = time.monotonic()
    latencies = array.array("d")
    for lat in per_thread:
        latencies.extend(lat)
    return (len(latencies), finished, latencies.tobytes(), [len(lat) for lat in per_thread],
            errors)
