"""Many servers on many hosts, as figures: calls/s with one, two and three
server hosts, through the registry client and through HAProxy, and how
long clients take to stop using a server that was killed or cut off and to
start using one that was added.

The hosts are network namespaces on one bridge (tests/hosts.py): etcd and
HAProxy on one, three server hosts each pinned to a core of its own (so
that three hosts are three cores), the clients on another, in several
processes (one Python client process is itself a limit).  The alias
"calcK" is served by the first K hosts, so that the rounds go from one to
three servers without restarts, interleaved: each round measures every
case once, and the figures are the medians of the rounds.  Needs root,
etcd and haproxy; nothing here asserts.

    sudo python many_hosts.py [--rounds N] [--seconds S] [--procs P]
"""

import argparse
import collections
import json
import math
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

import hosts  # noqa: E402
from registries import ETCD, Etcd, plain_env  # noqa: E402
from haproxies import HAPROXY  # noqa: E402

from velqo import ring  # noqa: E402
from velqo.protocol import REQUEST, RESPONSE  # noqa: E402

SERVERS = ("s1", "s2", "s3")
ETCD_PORT = 2379
TTL = 2

SERVICE = """
import os

class Service:
    def add(self, a, b):
        return a + b

    def who(self):
        return os.environ["VQM_NAME"]

obj = Service()
"""

# One client process: ``conns`` calls in flight for ``seconds`` from the
# start time on (after a second of warm-up), through the registry client
# or one address; prints the calls answered in the window.
LOAD = """
import asyncio, math, sys, time
from velqo.aio import AsyncClient

target, alias, servers, conns, start, seconds = sys.argv[1:7]
servers, conns = int(servers), int(conns)
start, seconds = float(start), float(seconds)
counted = [0]


async def worker(client, begin, end):
    while (now := time.time()) < end:
        await client.add(1, 2)
        if now >= begin:
            counted[0] += 1


async def main():
    if target.startswith("etcd://"):
        # The fewest outstanding first: conns calls in flight take about
        # conns / servers connections to each.
        client = AsyncClient(alias, registry=target,
                             pool=math.ceil(conns / servers))
    else:
        host, port = target.rsplit(":", 1)
        client = AsyncClient(alias, host=host, port=int(port), pool=conns)
    async with client:
        await client.add(0, 0)
        await asyncio.sleep(max(0.0, start - time.time()))
        begin = start + 1.0
        await asyncio.gather(*(worker(client, begin, begin + seconds)
                               for _ in range(conns)))
    print(counted[0])

asyncio.run(main())
"""

# Sequential calls of who() from a few threads, each call's start, end
# and outcome: what the failover times are read from.
WATCHER = """
import json, os, sys, threading, time
from velqo.client import Client

target, out, stop_file = sys.argv[1:4]
log = open(out, "a", buffering=1)
lock = threading.Lock()


def calls():
    with Client("calc3", registry=target, timeout=2) as c:
        while not os.path.exists(stop_file):
            start = time.time()
            try:
                record = {"ok": c.who()}
            except Exception as e:
                record = {"error": str(e)}
            record.update(t=start, e=time.time(),
                          endpoints=c.endpoints)
            with lock:
                log.write(json.dumps(record) + "\\n")
            time.sleep(0.002)


threads = [threading.Thread(target=calls) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


def load_average():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


class Bench:
    def __init__(self, net, tmp, cpus, client_cpus):
        self.net, self.tmp = net, tmp
        self.cpus, self.client_cpus = cpus, client_cpus
        (tmp / "svc.py").write_text(SERVICE)
        (tmp / "load.py").write_text(LOAD)
        (tmp / "watcher.py").write_text(WATCHER)
        host = net.address("etcd")
        self.registry = f"etcd://{host}:{ETCD_PORT}"
        self.etcd = Etcd(tmp / "etcd", host, ETCD_PORT, ETCD_PORT + 1,
                         prefix=net.prefix("etcd"), ready=self._ready)
        self.servers = {}                 # (host, alias) -> process

    def _ready(self):
        script = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); "
                  f"from registries import etcd_ready; sys.exit(not "
                  f"etcd_ready({self.net.address('etcd')!r}, {ETCD_PORT}))")
        return subprocess.run(self.net.prefix("cl") +
                              [sys.executable, "-c", script],
                              timeout=30).returncode == 0

    def port(self, k):
        return 7000 + k

    def endpoint(self, name, k):
        return f"{self.net.address(name)}:{self.port(k)}"

    def serve(self, name, k):
        i = SERVERS.index(name)
        proc = self.net.run(
            name, [sys.executable, "-m", "velqo", "serve", "svc:obj",
                   "--alias", f"calc{k}", "--host", self.net.address(name),
                   "--port", str(self.port(k)), "--registry", self.registry,
                   "--registry-ttl", str(TTL), "-q"],
            cpu=self.cpus[i], cwd=self.tmp,
            env={**os.environ, "VQM_NAME": name},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.servers[name, k] = proc
        return proc

    def haproxy(self):
        """HAProxy on the etcd host: port 8000+K in front of calcK."""
        lines = ["global", "    maxconn 4096", "defaults", "    mode tcp",
                 "    timeout connect 2s", "    timeout client 1h",
                 "    timeout server 1h", "    timeout check 1s",
                 "    retries 2", "    option redispatch"]
        for k in (1, 2, 3):
            send = ring.encode((REQUEST, 1, f"calc{k}.ping", ("hc",), {}))
            expect = ring.encode((RESPONSE, 1, "hc"))
            lines += [f"frontend f{k}",
                      f"    bind {self.net.address('etcd')}:{8000 + k}",
                      f"    default_backend b{k}", f"backend b{k}",
                      "    balance leastconn", "    option tcp-check",
                      "    tcp-check connect",
                      f"    tcp-check send-binary {send.hex()}",
                      f"    tcp-check expect binary {expect.hex()}"]
            lines += [f"    server {n} {self.endpoint(n, k)} check inter 1s"
                      for n in SERVERS[:k]]
        config = self.tmp / "haproxy.cfg"
        config.write_text("\n".join(lines) + "\n")
        pin = ["taskset", "-c", ",".join(map(str, self.client_cpus))]
        with open(self.tmp / "haproxy.log", "ab") as log:
            proc = subprocess.Popen(
                self.net.prefix("etcd") + pin + [HAPROXY, "-db", "-f",
                                                 str(config)],
                stdout=log, stderr=log, env=plain_env())
        self.net.procs.append(proc)

    def calls_per_second(self, target, k, conns, procs, seconds):
        per = max(1, conns // procs)
        start = time.time() + 3.0         # every process connected by then
        pin = ["taskset", "-c", ",".join(map(str, self.client_cpus))]
        runs = [self.net.run("cl", pin + [sys.executable,
                                          str(self.tmp / "load.py"),
                                          target, f"calc{k}", str(k),
                                          str(per), str(start),
                                          str(seconds)],
                             stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
                for _ in range(procs)]
        total = 0
        for run in runs:
            out, err = run.communicate(timeout=seconds + 60)
            if run.returncode != 0:
                lines = err.strip().splitlines() or ["(nothing)"]
                print(f"  a client process failed: {lines[-1]}")
                continue
            total += int(out.strip())
        return total / seconds

    # -- failover ---------------------------------------------------------

    def watch(self, n):
        out, stop = self.tmp / f"watch-{n}", self.tmp / f"stop-{n}"
        proc = self.net.run("cl", [sys.executable,
                                   str(self.tmp / "watcher.py"),
                                   self.registry, str(out), str(stop)],
                            stderr=subprocess.DEVNULL)
        return proc, out, stop

    def failover(self, n, event):
        """Seconds from ``event`` ("kill", "cut" or "add", on s3's calc3)
        until the clients stopped using it (the last call started on it,
        and the end of the last one on it) or started (the first call it
        answered)."""
        proc, out, stop = self.watch(n)
        time.sleep(2)
        victim = self.endpoint("s3", 3)
        if event == "add":
            self.servers["s3", 3].send_signal(signal.SIGTERM)
            self.servers["s3", 3].wait(30)
            time.sleep(2)
            at = time.time()
            self.serve("s3", 3)
        elif event == "kill":
            at = time.time()
            self.servers["s3", 3].send_signal(signal.SIGKILL)
        else:
            at = time.time()
            self.net.set_link("s3", False)
        time.sleep(TTL + 4)
        stop.touch()
        proc.wait(30)
        records = [json.loads(line) for line in out.read_text().splitlines()]
        if event == "add":
            used = [r["t"] for r in records if r.get("ok") == "s3"
                    and r["t"] > at]
            result = (min(used) - at) if used else math.nan
        else:
            # The last call started that went to it (answered or failed
            # naming it), and when the client's list lost it.
            on_it = [r for r in records if r["e"] >= at and
                     (r.get("ok") == "s3" or victim in r.get("error", ""))]
            result = ((max(r["t"] for r in on_it) - at,
                       max(r["e"] for r in on_it) - at) if on_it
                      else (0.0, 0.0))
        if event == "cut":
            self.net.set_link("s3", True)
        if event != "add":
            self.servers["s3", 3].kill()
            self.servers["s3", 3].wait(30)
            time.sleep(TTL + 1)
            self.serve("s3", 3)
            time.sleep(2)
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--procs", type=int, default=8,
                        help="client processes (default 8)")
    parser.add_argument("--failovers", type=int, default=3)
    args = parser.parse_args()
    why = hosts.unavailable() or (None if ETCD and HAPROXY else
                                  "etcd and haproxy must be installed")
    if why:
        raise SystemExit(why)
    ncpu = os.cpu_count() or 4
    cpus = [ncpu - 1, ncpu - 2, ncpu - 3]
    client_cpus = list(range(0, max(1, ncpu - 3)))
    print(f"{ncpu} CPUs; servers on CPUs {cpus}, clients and HAProxy on "
          f"{client_cpus[0]}-{client_cpus[-1]}")
    with hosts.exclusive():
        hosts.sweep()
        net = hosts.Network(["etcd", *SERVERS, "cl"])
        with tempfile.TemporaryDirectory(prefix="vqm-bench-") as tmp:
            try:
                run(net, pathlib.Path(tmp), cpus, client_cpus, args)
            finally:
                net.close()
                hosts.sweep()


def run(net, tmp, cpus, client_cpus, args):
    bench = Bench(net, tmp, cpus, client_cpus)
    bench.etcd.start()
    try:
        for k in (1, 2, 3):
            for name in SERVERS[:k]:
                bench.serve(name, k)
        bench.haproxy()
        time.sleep(4)                     # registered; checks passed
        figures = collections.defaultdict(list)
        for r in range(args.rounds):
            for conns in (32, 128):
                for k in (1, 2, 3):
                    for via in ("registry", "haproxy"):
                        target = (bench.registry if via == "registry" else
                                  f"{net.address('etcd')}:{8000 + k}")
                        rate = bench.calls_per_second(target, k, conns,
                                                      args.procs,
                                                      args.seconds)
                        figures[via, conns, k].append(rate)
                        print(f"round {r + 1}: {via:8} {conns:3} "
                              f"connections, {k} server(s): {rate:9.0f} "
                              f"calls/s  ({load_average()})", flush=True)
        print("\nmedians (calls/s; ratio to one server)")
        for via in ("registry", "haproxy"):
            for conns in (32, 128):
                one = statistics.median(figures[via, conns, 1])
                cells = []
                for k in (1, 2, 3):
                    m = statistics.median(figures[via, conns, k])
                    ratio = m / one if one else math.nan
                    cells.append(f"{k}: {m:8.0f} ({ratio:4.2f}x)")
                print(f"  {via:8} {conns:3} connections  " +
                      "  ".join(cells))
        print(f"\nfailover (calc3, lease {TTL} s; {load_average()})")
        n = 0
        for event, what in (
                ("kill", "killed: last call started on it, last ended"),
                ("cut", "cut off: last call started on it, last ended"),
                ("add", "added: first call answered by it, from the start "
                        "of its process")):
            times = []
            for _ in range(args.failovers):
                n += 1
                times.append(bench.failover(n, event))
            shown = "; ".join(f"{t:.2f}" if event == "add" else
                              f"{t[0]:.2f}, {t[1]:.2f}" for t in times)
            print(f"  {what}: {shown} s  ({load_average()})", flush=True)
    finally:
        bench.etcd.stop()


if __name__ == "__main__":
    main()
