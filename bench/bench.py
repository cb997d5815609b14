"""Throughput and latency of velqo.server against a bare echo server.

Both servers run in processes of their own and speak the same framing
(velqo.ring.Connection); the echo server receives a message and sends it
back, with no dispatch. Drivers run in other processes:

  sequential   one connection, one call at a time
  pipelined    one connection, 32 calls in flight
  concurrent   8 connections at once, one call at a time on each

Every figure is printed as a ratio to the echo server's figure of the same
run, since only ratios hold on a shared machine. Nothing here asserts.

    python bench.py [--calls N] [--seconds S]
"""

import argparse
import multiprocessing as mp
import os
import socket
import statistics
import subprocess
import sys
import time

from velqo.protocol import REQUEST
from velqo.ring import Connection

PIPELINE = 32
CONNECTIONS = 8

SERVER_CODE = """
import sys
from velqo.server import serve

class Bench:
    def add(self, a, b):
        return a + b

serve(Bench(), alias="bench", port=int(sys.argv[1]))
"""

ECHO_CODE = """
import socketserver, sys
from velqo.ring import Connection

class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        conn = Connection(self.request)
        try:
            while not conn.closed:
                conn.send(conn.recv())
        except Exception:
            pass

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

Server(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(code, port):
    proc = subprocess.Popen([sys.executable, "-c", code, str(port)],
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("server on port %d did not start" % port)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    return Connection(sock)


def message(i):
    return (REQUEST, i, "bench.add", (i, 1), {})


def sequential(port, calls):
    return calls_in_turn(connect(port), calls)


def calls_in_turn(conn, calls):
    latencies = []
    start = time.perf_counter()
    for i in range(calls):
        t = time.perf_counter()
        conn.send(message(i))
        conn.recv()
        latencies.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    conn.close()
    return calls, elapsed, latencies


def pipelined(port, calls):
    conn = connect(port)
    sent_at = {}
    latencies = []
    start = time.perf_counter()
    sent = 0
    for _ in range(min(PIPELINE, calls)):
        sent_at[sent] = time.perf_counter()
        conn.send(message(sent))
        sent += 1
    for _ in range(calls):
        reply = conn.recv()
        latencies.append(time.perf_counter() - sent_at.pop(reply[1]))
        if sent < calls:
            sent_at[sent] = time.perf_counter()
            conn.send(message(sent))
            sent += 1
    elapsed = time.perf_counter() - start
    conn.close()
    return calls, elapsed, latencies


def _concurrent_worker(port, calls, barrier, out):
    # Connect before the start line: the standard server's listen backlog
    # is small, and connections that overflow it wait for a SYN retry.
    conn = connect(port)
    barrier.wait()
    out.put(calls_in_turn(conn, calls))


def concurrent(port, calls):
    per_connection = max(1, calls // CONNECTIONS)
    ctx = mp.get_context("spawn")
    barrier = ctx.Barrier(CONNECTIONS)
    out = ctx.Queue()
    workers = [ctx.Process(target=_concurrent_worker, args=(port, per_connection, barrier, out))
               for _ in range(CONNECTIONS)]
    for w in workers:
        w.start()
    results = [out.get(timeout=300) for _ in workers]
    for w in workers:
        w.join(timeout=30)
    total = sum(r[0] for r in results)
    elapsed = max(r[1] for r in results)
    latencies = [x for r in results for x in r[2]]
    return total, elapsed, latencies


def _driver(pattern, port, calls, out):
    out.put(pattern(port, calls))


def drive(pattern, port, calls):
    """Runs one pattern in a process of its own, as remote clients would."""
    if pattern is concurrent:
        return concurrent(port, calls)
    ctx = mp.get_context("spawn")
    out = ctx.Queue()
    proc = ctx.Process(target=_driver, args=(pattern, port, calls, out))
    proc.start()
    result = out.get(timeout=300)
    proc.join(timeout=30)
    return result


def figures(result):
    calls, elapsed, latencies = result
    latencies = sorted(latencies)
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return calls / elapsed, statistics.median(latencies) * 1e6, p99 * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000,
                        help="calls per pattern (default 20000)")
    args = parser.parse_args()

    ports = {"velqo": free_port(), "echo": free_port()}
    servers = {"velqo": start_server(SERVER_CODE, ports["velqo"]),
               "echo": start_server(ECHO_CODE, ports["echo"])}
    try:
        # Warm both up.
        for name in servers:
            drive(sequential, ports[name], 500)
        print("Python %s, %d CPUs, %d calls per pattern"
              % (sys.version.split()[0], os.cpu_count(), args.calls))
        header = "%-11s %-6s %12s %10s %10s" % ("pattern", "server", "calls/s",
                                                "median us", "p99 us")
        print(header + "   ratio to echo (calls/s, median, p99)")
        for pattern in (sequential, pipelined, concurrent):
            results = {name: figures(drive(pattern, ports[name], args.calls))
                       for name in ("echo", "velqo")}
            for name in ("echo", "velqo"):
                rate, median, p99 = results[name]
                line = "%-11s %-6s %12.0f %10.1f %10.1f" % (pattern.__name__, name, rate,
                                                           median, p99)
                if name == "velqo":
                    e = results["echo"]
                    line += "   %.2f  %.2f  %.2f" % (rate / e[0], median / e[1], p99 / e[2])
                print(line, flush=True)
    finally:
        for proc in servers.values():
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
