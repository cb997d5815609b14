"""The server's memory over many calls: RSS, threads and descriptors.

Starts a velqo server in a process of its own (servers.py velqo) and
drives it from client processes with small calls mixed with failing calls
and error paths: per 100 calls, 86 that return, 8 that raise in the server
(their tracebacks are logged), 3 to names that do not exist, and 3 frames
on fresh connections that the server refuses and hangs up on (naming a
refused global, oversized, undecodable, in turn).  Every ``--every`` calls
it prints the server's RSS, threads and open descriptors; at the end the
growth of RSS after the first report.  Nothing here asserts.

    python soak_memory.py [--calls 1000000] [--clients 4] [--every 100000]
"""

import argparse
import multiprocessing as mp
import os
import pickle
import socket
import struct
import subprocess
import sys
import tempfile
import time

from velqo import ring
from velqo.client import Client

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "127.0.0.1"
ALIAS = "bench"

# Frames that end their connection, sent on a fresh one each.
REFUSED = [
    struct.pack(">Q", 30) + b"\x80\x05\x8c\x02os\x8c\x06system\x93\x8c\x04true\x85R.",
    struct.pack(">Q", ring.MAX_FRAME + 1),
    struct.pack(">Q", 12) + b"\xff\xfe not a pickle"[:12],
]


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def start_server(port, log):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), "velqo",
                             str(port), str(os.getpid())],
                            stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("the server did not start")


def refused_frame(port, data):
    with socket.create_connection((HOST, port), timeout=30) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        while sock.recv(4096):
            pass


def client_process(port, calls, done, errors):
    """Make ``calls`` calls, adding to ``done`` every 100."""
    with Client(ALIAS, port=port, timeout=30) as client:
        for i in range(calls):
            kind = i % 100
            try:
                if kind < 86:
                    value = client.echo((i, "x" * 20, [1.5, {"k": i}])) if kind & 1 \
                        else client.add(i, 1)
                    assert value is not None
                elif kind < 94:
                    try:
                        client.fail()
                    except ValueError:
                        pass
                elif kind < 97:
                    try:
                        client.call(f"missing{i % 50}")
                    except Exception:        # noqa: BLE001 (the remote error)
                        pass
                else:
                    refused_frame(port, REFUSED[(i // 100) % len(REFUSED)])
            except Exception as e:           # noqa: BLE001
                errors.value += 1
                if errors.value < 5:
                    print(f"client error: {type(e).__name__}: {e}", file=sys.stderr)
            if kind == 99:
                with done.get_lock():
                    done.value += 100


def status(pid):
    """RSS (bytes), threads and open descriptors of process ``pid``."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return (int(fields["VmRSS"][0]) * 1024, int(fields["Threads"][0]),
            len(os.listdir(f"/proc/{pid}/fd")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10**6)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--every", type=int, default=10**5)
    args = parser.parse_args()

    port = free_port()
    with tempfile.TemporaryFile() as log:
        server = start_server(port, log)
        try:
            run(args, port, server, log)
        finally:
            server.kill()
            server.wait()


def run(args, port, server, log):
    done = mp.Value("q", 0)
    errors = mp.Value("q", 0)
    share = -(-args.calls // args.clients // 100) * 100
    clients = [mp.Process(target=client_process, args=(port, share, done, errors))
               for _ in range(args.clients)]
    total = share * args.clients
    rss, threads, fds = status(server.pid)
    print(f"server pid {server.pid}; {total} calls from {args.clients} clients")
    print(f"{'calls':>9} {'seconds':>8} {'RSS MiB':>8} {'threads':>7} {'fds':>4} {'log MiB':>8}")
    print(f"{0:9} {0:8.1f} {rss / 2**20:8.1f} {threads:7} {fds:4} {0:8.1f}")
    started = time.monotonic()
    for c in clients:
        c.start()
    reports = []
    mark = args.every
    while True:
        finished = all(not c.is_alive() for c in clients)
        if done.value >= mark or finished:
            rss, threads, fds = status(server.pid)
            log_size = os.fstat(log.fileno()).st_size
            reports.append((done.value, rss))
            print(f"{done.value:9} {time.monotonic() - started:8.1f} {rss / 2**20:8.1f} "
                  f"{threads:7} {fds:4} {log_size / 2**20:8.1f}", flush=True)
            mark = (done.value // args.every + 1) * args.every
        if finished:
            break
        time.sleep(0.05)
    for c in clients:
        c.join()
    elapsed = time.monotonic() - started
    print(f"{done.value} calls in {elapsed:.1f} s ({done.value / elapsed:.0f} calls/s), "
          f"{errors.value} client errors")
    if len(reports) > 1:
        (first_calls, first_rss), (last_calls, last_rss) = reports[0], reports[-1]
        grown = last_rss - first_rss
        per_call = grown / max(last_calls - first_calls, 1)
        print(f"RSS from {first_calls} to {last_calls} calls: {first_rss / 2**20:.1f} -> "
              f"{last_rss / 2**20:.1f} MiB ({grown / 2**20:+.1f} MiB, {per_call:+.2f} bytes per call)")


if __name__ == "__main__":
    main()
