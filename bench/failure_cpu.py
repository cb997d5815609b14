"""Server CPU per call, successful and failed, of one or more builds of
velqo, measured in one interleaved run.

    python bench/failure_cpu.py [NAME=SITE_DIR ...] [--rounds R] [--calls N]

Each NAME=SITE_DIR is a build of velqo installed into SITE_DIR (for
instance with ``pip install --no-deps --target SITE_DIR velqo-*.whl``);
without any, the velqo that this Python imports is measured alone.  Each
build serves the bench object in a process of its own, its log lines
written to /dev/null; one connection per build sends ``add(1, 2)`` and then
``fail()`` (which raises ValueError) N times each per round, one call at a
time, and the server's CPU time over those calls is read from
/proc/PID/task/*/schedstat (nanoseconds on a CPU, all its threads).  The
builds take turns within each round, in alternating order.

Printed: the load average with each round; per build the median over the
rounds of the CPU microseconds of a call of each kind and the ratio of a
failed call to a successful one; with two builds or more, each build's
medians as ratios to the first build's.
"""

import argparse
import os
import pickle
import socket
import statistics
import struct
import subprocess
import sys
import time

HOST = "127.0.0.1"
HEADER = struct.Struct(">Q")
REQUEST = 0                  # velqo.protocol.REQUEST
STARTUP_SECONDS = 30
TIMEOUT = 30

SERVER = """
import sys
from velqo.server import serve


class Bench:
    def add(self, a, b):
        return a + b

    def fail(self):
        raise ValueError("bench failure")


serve(Bench(), alias="bench", host=sys.argv[1], port=int(sys.argv[2]))
"""


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


class Build:
    """One build's server process and the connection to it."""

    def __init__(self, name, site):
        self.name = name
        self.port = free_port()
        env = dict(os.environ)
        if site:
            env["PYTHONPATH"] = site
        self.process = subprocess.Popen(
            [sys.executable, "-c", SERVER, HOST, str(self.port)], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.sock = self._connect()
        self.requests = {name: self._frame((REQUEST, 1, "bench." + name, args, {}))
                         for name, args in (("add", (1, 2)), ("fail", ()))}

    def _connect(self):
        deadline = time.monotonic() + STARTUP_SECONDS
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name}: the server exited")
            try:
                sock = socket.create_connection((HOST, self.port), timeout=TIMEOUT)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return sock
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    @staticmethod
    def _frame(message):
        body = pickle.dumps(message, 5)
        return HEADER.pack(len(body)) + body

    def _read(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError(f"{self.name}: the server closed")
            data += chunk
        return data

    def call(self, kind, times):
        request = self.requests[kind]
        for _ in range(times):
            self.sock.sendall(request)
            (size,) = HEADER.unpack(self._read(HEADER.size))
            self._read(size)

    def cpu_ns(self):
        total = 0
        tasks = f"/proc/{self.process.pid}/task"
        for task in os.listdir(tasks):
            try:
                with open(f"{tasks}/{task}/schedstat") as file:
                    total += int(file.read().split()[0])
            except FileNotFoundError:
                pass                 # a thread that ended meanwhile
        return total

    def measure(self, kind, times):
        """CPU microseconds of the server per call of ``kind``."""
        before = self.cpu_ns()
        self.call(kind, times)
        return (self.cpu_ns() - before) / times / 1000

    def close(self):
        self.sock.close()
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", metavar="NAME=SITE_DIR")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=3000)
    ns = parser.parse_args()
    named = [b.partition("=")[::2] for b in ns.builds] or [("installed", "")]
    print(f"load average at start: {os.getloadavg()}")
    builds = []
    try:
        for name, site in named:
            builds.append(Build(name, site))
        for build in builds:
            build.call("add", 500)
            build.call("fail", 500)
        figures = {b.name: {"add": [], "fail": []} for b in builds}
        for r in range(ns.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for build in order:
                for kind in ("add", "fail"):
                    figures[build.name][kind].append(build.measure(kind, ns.calls))
            shown = "  ".join(f"{b.name} {figures[b.name]['add'][-1]:.1f}/"
                              f"{figures[b.name]['fail'][-1]:.1f}" for b in builds)
            print(f"round {r + 1}: load {os.getloadavg()[0]:.2f}  "
                  f"us of CPU per add/fail: {shown}")
    finally:
        for build in builds:
            build.close()
    medians = {name: {kind: statistics.median(values) for kind, values in kinds.items()}
               for name, kinds in figures.items()}
    print(f"load average at end: {os.getloadavg()}")
    print(f"{'build':<12}{'add us':>10}{'fail us':>10}{'fail/add':>10}")
    for name, m in medians.items():
        print(f"{name:<12}{m['add']:>10.1f}{m['fail']:>10.1f}{m['fail'] / m['add']:>9.2f}x")
    first = named[0][0]
    for name, m in list(medians.items())[1:]:
        print(f"{name} / {first}: add {m['add'] / medians[first]['add']:.2f}x, "
              f"fail {m['fail'] / medians[first]['fail']:.2f}x")


if __name__ == "__main__":
    main()
