"""What the Prometheus metrics cost a call: the server's CPU per call with
metrics off and on, in interleaved rounds (off, on, off, on, ...).

Two servers of the same object run side by side, each in a process of its
own through ``velqo.serving`` (one with ``metrics_port=0``, whose endpoint
is read between rounds so that its figures are live); the C load generator
(c/loadgen.c) drives each in turn over one persistent connection and the
server's CPU time comes from /proc/<pid>/stat.  Prints each round, the
medians and the ratio on/off; the load average before and after tells
whether the machine was quiet.  Nothing here asserts.

    python metrics_overhead.py [--rounds N] [--seconds S] [--function add|echo|fail]
                               [--connections N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import drivers
from bench import BUILD, CLOCK_TICKS, compile_c, free_port

SERVER = """
import sys, time, velqo
sys.path.insert(0, {here!r})
from servers import Bench
metrics = {metrics!r}
handle = velqo.serving(Bench(), alias="bench", port={port},
                       metrics_port=0 if metrics else None)
if handle.metrics is not None:
    print("metrics", *handle.metrics.address, flush=True)
else:
    print("plain", flush=True)
sys.stdin.read()                      # until the benchmark ends
handle.stop(0)
"""


class Served:
    def __init__(self, metrics):
        self.port = free_port()
        code = SERVER.format(here=os.path.dirname(os.path.abspath(__file__)),
                             metrics=metrics, port=self.port)
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline().split()
        if not line:
            self.log.seek(0)
            raise RuntimeError(f"server did not start: {self.log.read().decode()}")
        self.metrics = f"http://{line[1]}:{line[2]}/metrics" if line[0] == "metrics" else None

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def scrape(self):
        if self.metrics:
            with urllib.request.urlopen(self.metrics, timeout=10) as r:
                return r.read().decode()
        return ""

    def stop(self):
        try:
            self.proc.communicate("", timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def frames(function, port):
    request = drivers.frame(drivers.request(function, drivers.arguments(function, 64)))
    path = os.path.join(BUILD, f"metrics-{function}.request")
    with open(path, "wb") as f:
        f.write(request)
    return path


def measure(loadgen, server, request, seconds, connections):
    cmd = [loadgen, "-p", str(server.port), "-f", request, "-c", str(connections),
           "-t", str(seconds), "-n", "5000000", "-s"]
    with subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as proc:
        ready = proc.stdout.readline()
        cpu = server.cpu_seconds()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=seconds + 60)
        cpu = server.cpu_seconds() - cpu
    if proc.returncode != 0 or ready != "ready\n":
        raise RuntimeError(f"loadgen failed: {(ready + err).strip()}")
    report = json.loads(out)
    calls = report["calls"]
    return {"rate": calls / report["elapsed"], "cpu_us": cpu / calls * 1e6,
            "p50_us": report["p50_us"], "errors": report["errors"]}


class _Stand:
    """A connection whose recv and send do nothing: what the watch adds to
    them is what it adds to a call."""
    def __init__(self, message):
        self.message = message

    def recv(self):
        return self.message

    def send(self, reply):
        return None


def watch_cost(function, calls=300_000):
    """ns that the metrics add to one call, by timing the watch's recv and
    send around a connection that does nothing, against the same calls of
    that connection itself (best of 5)."""
    from velqo.metrics import Meter, _Watch
    message = drivers.request(function, drivers.arguments(function, 64))
    reply = (1, 1, 3)
    meter = Meter()
    meter.label(message[2])
    bare = _Stand(message)
    watch = _Watch(meter, bare)

    def run(recv, send):
        best = float("inf")
        for _ in range(5):
            t = time.perf_counter_ns()
            for _ in range(calls):
                recv()
                send(reply)
            best = min(best, time.perf_counter_ns() - t)
        return best / calls

    return run(watch.recv, watch.send) - run(bare.recv, bare.send)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--function", default="add", choices=("add", "echo", "fail"))
    parser.add_argument("--connections", type=int, default=1)
    ns = parser.parse_args()
    os.makedirs(BUILD, exist_ok=True)
    programs = compile_c()
    if "loadgen" not in programs:
        sys.exit("needs a C compiler for c/loadgen.c")
    print(f"load average before: {os.getloadavg()}; {os.cpu_count()} CPUs")
    servers = {"off": Served(False), "on": Served(True)}
    try:
        request = frames(ns.function, servers["off"].port)
        for server in servers.values():          # warm up
            measure(programs["loadgen"], server, request, 0.5, ns.connections)
        rounds = {"off": [], "on": []}
        for i in range(ns.rounds):
            order = ("off", "on") if i % 2 == 0 else ("on", "off")
            for name in order:
                r = measure(programs["loadgen"], servers[name], request, ns.seconds,
                            ns.connections)
                rounds[name].append(r)
                print(f"round {i + 1} {name:>3}: {r['rate']:9.0f} calls/s  "
                      f"server CPU {r['cpu_us']:6.2f} us/call  p50 {r['p50_us']:.1f} us")
            servers["on"].scrape()
        scraped = servers["on"].scrape()
        calls = [line for line in scraped.splitlines()
                 if line.startswith("velqo_calls_total")]
        print("endpoint:", *calls)
    finally:
        for server in servers.values():
            server.stop()
    off = statistics.median(r["cpu_us"] for r in rounds["off"])
    on = statistics.median(r["cpu_us"] for r in rounds["on"])
    pairs = [b["cpu_us"] / a["cpu_us"] for a, b in zip(rounds["off"], rounds["on"])]
    added = watch_cost(ns.function)
    print(f"load average after: {os.getloadavg()}")
    print(f"the watch adds {added:.0f} ns to a call: {added / 1e3 / off * 100:.2f} % "
          f"of the server CPU of a call with metrics off")
    print(f"median server CPU per {ns.function} call: off {off:.2f} us, on {on:.2f} us, "
          f"on/off {on / off:.3f} (round ratios: median {statistics.median(pairs):.3f}, "
          f"min {min(pairs):.3f}, max {max(pairs):.3f})")


if __name__ == "__main__":
    main()
