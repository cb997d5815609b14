"""How evenly one velqo process serves its connections, against the
strongest simple Python server, in interleaved rounds:

    python fairness.py [--rounds N] [--seconds S] [--other NAME=PYTHON ...]

Each round runs every case on every server, one after the other, with the
C load generator (c/loadgen.c).  The servers:

  velqo    velqo.server.serve of bench.Bench, run by this interpreter
  pyecho   a bare echo server on velqo's framing: a thread per connection,
           recv_into a reused buffer, plain pickle.loads and pickle.dumps,
           one sendall per reply
  NAME     velqo run by another interpreter (--other base=/tmp/venv/bin/python,
           an older build to compare with)

For each case and server it prints the medians over the rounds of calls/s,
fewest/most calls per connection and p99, and the ratio of calls/s to
pyecho's, with the load average before each round: the machine's other
work shows there.
"""

import argparse
import json
import os
import pickle
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "127.0.0.1"
HEADER = struct.Struct(">Q")
REQUEST = 0
MIB = 2**20

# name, connections, depth, function, payload size
CASES = [
    ("sequential", 1, 1, "add", 0),
    ("8 connections", 8, 1, "add", 0),
    ("32 connections", 32, 1, "add", 0),
    ("pipelined 32", 1, 32, "add", 0),
    ("echo 1 MiB", 1, 1, "echo", MIB),
]


def pyecho(port):
    # The fastest simple server: no buffered file objects, one buffer per
    # connection, reused.
    listener = socket.create_server((HOST, port), backlog=512)

    def serve(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = bytearray(64 * 1024)
        view = memoryview(buf)
        have = 0
        with conn:
            while True:
                while have < 8:
                    n = conn.recv_into(view[have:])
                    if not n:
                        return
                    have += n
                (length,) = HEADER.unpack_from(buf)
                need = 8 + length
                if need > len(buf):
                    bigger = bytearray(need)
                    bigger[:have] = buf[:have]
                    buf, view = bigger, memoryview(bigger)
                while have < need:
                    n = conn.recv_into(view[have:])
                    if not n:
                        return
                    have += n
                data = pickle.dumps(pickle.loads(view[8:need]), protocol=5)
                conn.sendall(HEADER.pack(len(data)) + data)
                buf[: have - need] = buf[need:have]
                have -= need

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def velqo_server(port):
    sys.path.insert(0, HERE)
    from servers import Bench
    from velqo.server import serve
    serve(Bench(), alias="bench", host=HOST, port=port)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, name, python, kind):
        self.name = name
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [python, os.path.abspath(__file__), "--serve", kind, str(self.port)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, cwd=HERE)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"{name} did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def frame(message):
    data = pickle.dumps(message, protocol=5)
    return HEADER.pack(len(data)) + data


def reply_for(port, request):
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while len(data) < 8 or len(data) < 8 + HEADER.unpack_from(data)[0]:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data


def build_loadgen(tmp):
    out = os.path.join(tmp, "loadgen")
    subprocess.run(["cc", "-O2", "-pthread", "-o", out, os.path.join(HERE, "c", "loadgen.c")],
                   check=True)
    return out


def run_case(loadgen, tmp, server, case, seconds):
    name, connections, depth, function, size = case
    args = (1, 2) if function == "add" else (os.urandom(size),)
    request = frame((REQUEST, 1, "bench." + function, args, {}))
    req_path = os.path.join(tmp, f"{server.name}-{function}.req")
    rep_path = os.path.join(tmp, f"{server.name}-{function}.rep")
    with open(req_path, "wb") as f:
        f.write(request)
    with open(rep_path, "wb") as f:
        f.write(reply_for(server.port, request))
    cmd = [loadgen, "-p", str(server.port), "-f", req_path, "-e", rep_path,
           "-c", str(connections), "-d", str(depth), "-t", str(seconds), "-n", str(10**8)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    r = json.loads(out.stdout)
    if r["errors"] or r["bad"]:
        raise RuntimeError(f"{server.name} {name}: {r}")
    rate = r["calls"] / r["elapsed"]
    if function == "echo":
        rate = rate * size / 1e6  # MB/s
    return rate, r["fewest"] / r["most"] if r["most"] else 0.0, r["p99_us"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=float, default=1.5)
    p.add_argument("--other", action="append", default=[])
    p.add_argument("--cases", default="")
    p.add_argument("--serve", nargs=2)
    a = p.parse_args()
    if a.serve:
        kind, port = a.serve
        (pyecho if kind == "pyecho" else velqo_server)(int(port))
        return
    cases = [c for c in CASES if not a.cases or any(k in c[0] for k in a.cases.split(","))]
    servers = []
    try:
        servers.append(Server("velqo", sys.executable, "velqo"))
        for other in a.other:
            name, python = other.split("=", 1)
            servers.append(Server(name, python, "velqo"))
        servers.append(Server("pyecho", sys.executable, "pyecho"))
        with tempfile.TemporaryDirectory() as tmp:
            loadgen = build_loadgen(tmp)
            results = {}
            for rnd in range(a.rounds):
                print(f"round {rnd + 1}: load average {os.getloadavg()[0]:.2f}", flush=True)
                for case in cases:
                    for s in servers:
                        results.setdefault((case[0], s.name), []).append(
                            run_case(loadgen, tmp, s, case, a.seconds))
        print(f"\nmedians of {a.rounds} rounds; load average now {os.getloadavg()[0]:.2f}")
        print(f"{'case':16} {'server':8} {'rate':>10} {'/pyecho':>8} {'fewest/most':>12} "
              f"{'p99 us':>9}")
        for case in cases:
            base = statistics.median(r[0] for r in results[(case[0], "pyecho")])
            for s in servers:
                rs = results[(case[0], s.name)]
                rate = statistics.median(r[0] for r in rs)
                unit = "MB/s" if case[3] == "echo" else "/s"
                print(f"{case[0]:16} {s.name:8} {rate:>8.0f}{unit:>2} {rate / base:>8.2f} "
                      f"{statistics.median(r[1] for r in rs):>12.2f} "
                      f"{statistics.median(r[2] for r in rs):>9.0f}")
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
