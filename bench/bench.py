"""velqo.server against the simplest servers on this machine, in one run.

Servers, each in processes of its own (servers.py):

  velqo      ``velqo serve`` of a small object (echo, add, fail), one process
  velqo-wN   the same with N worker processes on one port
  echo-py    the fastest simple Python echo server on the same framing:
             plain pickle, ``recv_into`` a reused buffer, one ``sendall`` per
             reply, a thread per connection.  What a call costs without velqo
  echo-pyxN  N of those processes on one port (SO_REUSEPORT)
  echo-c     a C echo server on the same framing (c/echo.c): the floor
  xmlrpc, rpyc, pyro5   on one connection only, through their own clients,
             to place the Python RPC packages (rpyc and Pyro5 when installed)

Drivers: the C load generator (c/loadgen.c, "loadgen"), which sends requests
pickled beforehand so that the server's cost shows rather than the
client's, and Python client processes: velqo's ``Client`` ("package"), a
raw socket on the framing with plain pickle ("raw"), each other server's
own client ("native").

Every figure is the median of ROUNDS rounds; in each round the servers of a
table take turns (A B C, A B C, ...).  Around every measurement the process
table is read (procs.py): a measurement during which processes outside this
benchmark used more than half a core is taken again (a few times at most,
within a budget for the run); one that stays loaded is kept and counted in
the "load" column.  Ratios are to the baseline driven the same way: velqo
to echo-py, N workers to N echo-py processes, failing calls to velqo's
sequential calls.  "min/max" is the fewest calls that one connection made
over the most.  Nothing here asserts: the figures are printed, and a full
run writes them to results.md and the README's quoted lines.

    python bench.py [--quick] [--rounds N] [--seconds S] [--only NAME ...]
"""

import argparse
import array
import collections
import datetime
import importlib.util
import json
import multiprocessing as mp
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

import drivers
import procs

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "build")
RESULTS = os.path.join(HERE, "results.md")
README = os.path.join(os.path.dirname(HERE), "README.md")
HOST = "127.0.0.1"
#: Python driver processes; a run of N connections spreads them over these.
POOL = 8
#: Upper bound on the calls of one measurement, whatever its duration.
MAX_CALLS = 2_000_000
MIB = 1024 * 1024
#: Others' CPU, in cores, above which a measurement is taken again.
BUSY_CORES = 0.5
#: Times a loaded measurement is taken again, and the share of the run's
#: measurements that may be retaken in all.
RETRIES, RETRY_BUDGET = 2, 0.5
WORKERS = (1, 2, 4, 8)
OPTIONAL = {"rpyc": "rpyc", "pyro5": "Pyro5"}
NATIVE = ("xmlrpc", "rpyc", "pyro5")

Cell = collections.namedtuple(
    "Cell", "server driver function size pattern connections depth")
#: fair: the fewest calls one connection made over the most (1: even);
#: others: the cores that other processes used; loaded: measurements kept
#: although others were busy
Result = collections.namedtuple("Result", "rate p50 p99 cpu fair errors others loaded")


def cell(server, driver, function="add", size=0, pattern="persistent",
         connections=1, depth=1):
    return Cell(server, driver, function, size, pattern, connections, depth)


def framed(function="add", size=0, python=True, servers=("velqo", "echo-py", "echo-c"), **kw):
    """The framed servers through the load generator and, with ``python``,
    through the Python clients (velqo through both of its)."""
    cells = [cell(s, "loadgen", function, size, **kw) for s in servers]
    if python:
        cells += [cell("velqo", "package", function, size, **kw)]
        cells += [cell(s, "raw", function, size, **kw) for s in servers]
    return cells


def workers_name(kind, n):
    if n == 1:
        return kind
    return f"velqo-w{n}" if kind == "velqo" else f"echo-pyx{n}"


def workloads(measurable):
    """(name, title, cells) in the order they run."""
    yield ("sequential", "one connection, one call at a time: add(1, 2)",
           framed() + [cell(s, "native") for s in NATIVE])
    for n in (8, 32, 128):
        # 128 connections from Python processes measure the clients
        yield (f"concurrent-{n}", f"{n} connections, one call at a time on each",
               framed(connections=n, python=n <= 32))
    yield ("pipelined", "one connection, 32 calls in flight (package: batches of 32)",
           framed(pattern="pipelined", depth=32))
    yield ("bulk-1MiB", "echo of 1 MiB of random bytes, one connection",
           framed("echo", MIB))
    yield ("failing", "the remote function raises; velqo logs the traceback and sends it",
           [cell("velqo", "loadgen", "fail"), cell("velqo", "package", "fail")])
    yield ("connect-call-close", "a new connection for each call",
           framed(pattern="reconnect"))
    for n in (32, 128):
        cells = [cell(workers_name(kind, w), "loadgen", connections=n)
                 for w in WORKERS if w in measurable for kind in ("velqo", "echo-py")]
        yield (f"workers-{n}", f"N velqo workers, N echo-py processes, {n} connections",
               cells + [cell("echo-c", "loadgen", connections=n)])


# -- processes -------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def compile_c():
    """Builds c/echo.c and c/loadgen.c; returns {name: path}, or {} when
    there is no compiler."""
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not cc:
        print("no C compiler (cc): the C echo server and load generator are skipped")
        return {}
    built = {}
    for name in ("echo", "loadgen"):
        out = os.path.join(BUILD, name)
        cmd = [cc, "-O2", "-pthread", "-o", out, os.path.join(HERE, "c", name + ".c")]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"cannot compile c/{name}.c, skipped:\n{done.stderr.strip()}")
            continue
        built[name] = out
    return built


def listeners(port):
    """Listening TCP sockets on 127.0.0.1:``port`` (one per SO_REUSEPORT
    process)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f if line.split()[1:2] == [want] and line.split()[3] == "0A")


class Server:
    """One server: ``copies`` processes of ``command``, all on one port;
    ``processes`` is how many it takes before it is ready."""

    def __init__(self, name, command, extra=(), copies=1, processes=1, listening=1):
        self.name = name
        self.port = free_port()
        self.log_path = os.path.join(BUILD, f"{name}.log")
        self.processes, self.listening = processes, listening
        self.procs = []
        with open(self.log_path, "wb") as log:
            for _ in range(copies):
                # A session of its own: Ctrl+C reaches only bench.py, which
                # stops the servers itself.
                self.procs.append(subprocess.Popen(
                    command + [str(self.port), str(os.getpid()), *extra],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=HERE,
                    start_new_session=True))

    @property
    def pids(self):
        return [p.pid for p in self.procs]

    def wait_ready(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for proc in self.procs:
                if proc.poll() is not None:
                    raise RuntimeError(f"{self.name} exited with {proc.returncode}; "
                                       f"see {self.log_path}")
            if (listeners(self.port) >= self.listening
                    and len(procs.tree(procs.snapshot(), self.pids)) >= self.processes):
                return
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} was not ready within {seconds} s")

    def rss_bytes(self):
        with open(f"/proc/{self.procs[0].pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def has_workers_option():
    done = subprocess.run([sys.executable, "-m", "velqo", "serve", "--help"],
                          capture_output=True, text=True)
    return "--workers" in done.stdout


def server_plans(programs, measurable, workers_option):
    """{name: (command, extra, copies, processes, listening)} of the servers
    to start: ``copies`` processes of ``command PORT PARENT_PID *extra``,
    ready once ``processes`` run and ``listening`` sockets listen."""
    script = [sys.executable, os.path.join(HERE, "servers.py")]
    plans = {"velqo": (script + ["velqo"], (), 1, 1, 1),
             "echo-py": (script + ["echo-py"], (), 1, 1, 1)}
    if "echo" in programs:
        plans["echo-c"] = ([programs["echo"]], (), 1, 1, 1)
    for kind in NATIVE:
        module = OPTIONAL.get(kind)
        if module and importlib.util.find_spec(module) is None:
            print(f"{kind}: not installed (pip install {module}, or the bench extra), skipped")
            continue
        plans[kind] = (script + [kind], (), 1, 1, 1)
    for n in WORKERS:
        if n == 1 or n not in measurable:
            continue
        if workers_option:
            # the supervisor and its N workers; how they listen is theirs
            plans[workers_name("velqo", n)] = (script + ["velqo"], ("--workers", str(n)),
                                               1, n + 1, 1)
        else:
            plans[workers_name("velqo", n)] = (script + ["velqo-reuseport"], (), n, n, n)
        plans[workers_name("echo-py", n)] = (script + ["echo-py-reuseport"], (), n, n, n)
    return plans


def start_servers(plans):
    servers = {}
    try:
        for name, plan in plans.items():
            servers[name] = Server(name, *plan)
        for server in servers.values():
            server.wait_ready()
    except BaseException:
        for server in servers.values():
            server.stop()
        raise
    return servers


# -- measuring ---------------------------------------------------------------

def sample():
    """The process table and the machine's busy time, taken together."""
    return procs.snapshot(), procs.busy_seconds()


class Runner:
    def __init__(self, servers, programs, pool, barrier, seconds, retries):
        self.servers = servers
        self.programs = programs
        self.pool = pool
        self.ready, self.start, self.go, _ = barrier
        self.seconds = seconds
        self.retries = retries              # left in this run's budget
        self.frames = {}

    def runnable(self, c):
        if c.server not in self.servers:
            return False
        return c.driver != "loadgen" or "loadgen" in self.programs

    def frame_files(self, c):
        """The request frame of a loadgen cell and the reply expected to it
        (none for failing calls: a traceback is no fixed text)."""
        key = (c.server, c.function, c.size)
        if key not in self.frames:
            args = drivers.arguments(c.function, c.size)
            request = drivers.frame(drivers.request(c.function, args))
            reply = None
            if c.function != "fail":
                conn = drivers.RawConnection(self.servers[c.server].port)
                try:
                    conn.sock.sendall(request)
                    reply = conn.recv_frame()
                finally:
                    conn.close()
            name = f"{c.server}-{c.function}-{c.size}"
            paths = []
            for suffix, data in (("request", request), ("reply", reply)):
                path = None
                if data is not None:
                    path = os.path.join(BUILD, f"{name}.{suffix}")
                    with open(path, "wb") as f:
                        f.write(data)
                paths.append(path)
            self.frames[key] = tuple(paths)
        return self.frames[key]

    def measure(self, c, seconds=None):
        """One figure of ``c``, taken again while others were busy."""
        for attempt in range(RETRIES + 1):
            result = self.run(c, seconds or self.seconds)
            if result.others <= BUSY_CORES:
                return result
            if attempt == RETRIES or self.retries <= 0:
                return result._replace(loaded=1)
            self.retries -= 1

    def run(self, c, seconds):
        if c.driver == "loadgen":
            return self.measure_loadgen(c, seconds)
        return self.run_python(c, seconds)

    def loadgen_command(self, c, seconds, calls=MAX_CALLS):
        request, reply = self.frame_files(c)
        cmd = [self.programs["loadgen"], "-p", str(self.servers[c.server].port),
               "-f", request, "-c", str(c.connections), "-d", str(c.depth),
               "-t", str(seconds), "-n", str(calls), "-s"]
        if reply:
            cmd += ["-e", reply]
        if c.pattern == "reconnect":
            cmd.append("-r")
        return cmd

    def run_loadgen(self, c, seconds, calls=MAX_CALLS):
        """Runs the load generator; returns its report and the snapshots of
        the process table around the timed part."""
        with subprocess.Popen(self.loadgen_command(c, seconds, calls), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as proc:
            try:
                # Connected and past the first calls: the clock starts now.
                ready = proc.stdout.readline()
                before = sample()
                began = time.monotonic()
                if ready == "ready\n":
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                out, err = proc.communicate(timeout=seconds + 60)
                after = sample()
                wall = time.monotonic() - began
            except BaseException:
                proc.kill()
                raise
        if proc.returncode != 0 or ready != "ready\n":
            raise RuntimeError(f"loadgen failed: {(ready + err).strip()}")
        return json.loads(out), (before, after, wall)

    def window(self, c, snapshots):
        """(server CPU seconds, others' cores) of a measurement."""
        before, after, wall = snapshots
        cpu = procs.cpu_seconds(before[0], after[0], self.servers[c.server].pids)
        return cpu, procs.others(before, after) / max(wall, 1e-3)

    def measure_loadgen(self, c, seconds):
        out, snapshots = self.run_loadgen(c, seconds)
        cpu, others = self.window(c, snapshots)
        errors = []
        if out["errors"]:
            errors.append(f"{out['errors']} connection(s) failed")
        if out["bad"]:
            errors.append(f"{out['bad']} unexpected replies")
        calls = out["calls"]
        if not calls:
            errors.append("no call completed")
        return Result(calls / out["elapsed"] if out["elapsed"] else 0.0,
                      out["p50_us"], out["p99_us"], cpu / calls * 1e6 if calls else 0.0,
                      out["fewest"] / out["most"] if out["most"] else 0.0, errors, others, 0)

    def run_python(self, c, seconds):
        workers = min(POOL, c.connections)
        threads, extra = divmod(c.connections, workers)
        assert extra == 0, "connections must spread evenly over the driver processes"
        server = self.servers[c.server]
        job = {"kind": c.server, "driver": c.driver, "function": c.function,
               "size": c.size, "pattern": c.pattern, "depth": c.depth, "threads": threads,
               "duration": seconds, "max_calls": MAX_CALLS // c.connections,
               "port": server.port}
        self.go.clear()
        with self.ready.get_lock():
            self.ready.value = 0
        pending = [self.pool.apply_async(drivers.run_job, (job,)) for _ in range(workers)]
        deadline = time.monotonic() + drivers.TIMEOUT
        while self.ready.value < c.connections:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{c.server}/{c.driver}: connections not ready in time")
            time.sleep(0.002)
        before = sample()
        start = self.start.value = time.monotonic()
        self.go.set()
        results = [p.get(timeout=seconds + 2 * drivers.TIMEOUT) for p in pending]
        after = sample()
        cpu, others = self.window(c, (before, after, time.monotonic() - start))
        calls = sum(r[0] for r in results)
        elapsed = max(r[1] for r in results) - start
        latencies = array.array("d")
        for r in results:
            latencies.frombytes(r[2])
        errors = [e for r in results for e in r[4]]
        if not calls:
            return Result(0.0, 0.0, 0.0, 0.0, 0.0, errors or ["no call completed"], others, 0)
        per_connection = [n for r in results for n in r[3]]
        latencies = sorted(latencies)
        p99 = latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)]
        return Result(calls / elapsed, statistics.median(latencies) * 1e6, p99 * 1e6,
                      cpu / calls * 1e6, min(per_connection) / max(per_connection), errors,
                      others, 0)


def median_result(results):
    errors = sorted({e for r in results for e in r.errors})
    return Result(*(statistics.median(getattr(r, f) for r in results)
                    for f in ("rate", "p50", "p99", "cpu", "fair")), errors,
                  max(r.others for r in results), sum(r.loaded for r in results))


# -- printing ----------------------------------------------------------------

def baseline(c):
    """The cell that ``c`` is compared with, or None for a baseline itself."""
    if c.function == "fail":
        return c._replace(function="add")
    if c.server == "velqo":
        return c._replace(server="echo-py", driver="raw" if c.driver != "loadgen" else c.driver)
    if c.server.startswith("velqo-w"):
        return c._replace(server="echo-pyx" + c.server[len("velqo-w"):])
    return None


def find(tables, c, first=None):
    """The result of ``c``, from the table ``first`` when it holds one (the
    same interleaved rounds), else from any."""
    if first is not None and c in first:
        return first[c]
    for table in tables.values():
        if c in table:
            return table[c]
    return None


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


class Report:
    """Prints as it goes and keeps the lines for results.md."""

    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        print(text, flush=True)
        self.lines.append(text)


HEAD = (f"{'server':<10} {'driver':<8} {'calls/s':>9} {'x base':>7} {'x echo-c':>8} "
        f"{'min/max':>7} {'p99 us':>8} {'p99 x':>6} {'cpu us':>7} {'load':>5}")


def print_table(out, name, title, cells, tables):
    table = tables[name]
    out(f"\n== {name}: {title}   (load average {'%.1f %.1f %.1f' % os.getloadavg()})")
    out(HEAD)
    for c in cells:
        r = table.get(c)
        if r is None:
            continue
        base = find(tables, baseline(c), table) if baseline(c) else None
        floor = table.get(c._replace(server="echo-c", function=c.function if c.function !=
                                     "fail" else "add"))
        line = (f"{c.server:<10} {c.driver:<8} {r.rate:9.0f} "
                f"{ratio(r.rate, base and base.rate):>7} "
                f"{ratio(r.rate, floor and floor.rate):>8} {r.fair:7.2f} {r.p99:8.0f} "
                f"{ratio(r.p99, base and base.p99):>6} {r.cpu:7.1f} {r.loaded:>5}")
        if r.errors:
            line += "   ! " + "; ".join(r.errors)[:200]
        out(line)


def print_workers(out, tables, measurable, cores):
    """Scaling: N workers against one, and against N echo processes."""
    out("\n== workers: calls/s through the load generator")
    out(f"{'conns':>5} {'N':>2} {'velqo':>9} {'x 1 worker':>10} {'echo-py xN':>10} "
        f"{'x echo-py':>9} {'echo-c':>9} {'min/max':>7} {'p99 x':>6}")
    for n in (32, 128):
        table = tables.get(f"workers-{n}", {})
        one = table.get(cell("velqo", "loadgen", connections=n))
        floor = table.get(cell("echo-c", "loadgen", connections=n))
        for w in WORKERS:
            if w not in measurable:
                out(f"{n:>5} {w:>2}   not measurable ({cores} cores: up to {cores - 2} workers)")
                continue
            v = table.get(cell(workers_name("velqo", w), "loadgen", connections=n))
            e = table.get(cell(workers_name("echo-py", w), "loadgen", connections=n))
            if v is None:
                continue
            out(f"{n:>5} {w:>2} {v.rate:9.0f} {ratio(v.rate, one and one.rate):>10} "
                f"{e.rate if e else 0:10.0f} {ratio(v.rate, e and e.rate):>9} "
                f"{floor.rate if floor else 0:9.0f} {v.fair:7.2f} "
                f"{ratio(v.p99, e and e.p99):>6}")


def print_targets(out, tables):
    """The service's goals against this run's figures: printed, not asserted."""
    def row(name, server):
        return next((r for c, r in tables.get(name, {}).items()
                     if (c.server, c.driver) == (server, "loadgen")), None)

    def check(what, value, goal, above=True):
        if value is None:
            out(f"{what:<58} {'-':>6}  {goal:<8} not measured")
        else:
            met = value >= float(goal[3:]) if above else value <= float(goal[3:])
            out(f"{what:<58} {value:6.2f}  {goal:<8} {'met' if met else 'NOT met'}")

    def quotient(a, b, attr="rate"):
        return getattr(a, attr) / getattr(b, attr) if a and b and getattr(b, attr) else None

    out("\n== targets (printed, not asserted)")
    w8, one = row("workers-128", workers_name("velqo", 8)), row("workers-128", "velqo")
    check("8 workers, 128 connections: x one worker", quotient(w8, one), ">= 6")
    check("8 workers, 128 connections: x 8 echo-py processes",
          quotient(w8, row("workers-128", workers_name("echo-py", 8))), ">= 0.9")
    for n in (8, 32):
        v, e = row(f"concurrent-{n}", "velqo"), row(f"concurrent-{n}", "echo-py")
        check(f"one process, {n} connections: x echo-py", quotient(v, e), ">= 1.1")
        check(f"one process, {n} connections: min/max", v and v.fair, ">= 0.7")
        check(f"one process, {n} connections: p99 x echo-py's", quotient(v, e, "p99"),
              "<= 1.5", above=False)
    uneven = [f"{name} {c.server}/{c.driver} {r.fair:.2f}" for name, table in tables.items()
              for c, r in table.items()
              if c.connections > 1 and c.pattern == "persistent" and r.fair < 0.5]
    out(f"rows with several connections and min/max below 0.5: {len(uneven)}")
    for text in uneven:
        out(f"  {text}")


def headline(tables):
    """The figures that the README quotes, one line each."""
    def get(name, server, driver="loadgen", **kw):
        for c, r in tables.get(name, {}).items():
            if (c.server, c.driver) == (server, driver) and all(
                    getattr(c, k) == v for k, v in kw.items()):
                return r
        return None

    lines = []
    for n in (8, 32, 128):
        v, e = get(f"concurrent-{n}", "velqo"), get(f"concurrent-{n}", "echo-py")
        if v and e:
            lines.append(f"{n} connections: {ratio(v.rate, e.rate)}x echo-py's calls/s, "
                         f"min/max {v.fair:.2f} (echo-py {e.fair:.2f}), "
                         f"p99 {ratio(v.p99, e.p99)}x echo-py's")
    for name, label, base in (("sequential", "sequential calls", "echo-py"),
                              ("pipelined", "32 pipelined calls", "echo-py"),
                              ("bulk-1MiB", "1 MiB echo", "echo-c"),
                              ("connect-call-close", "connect-call-close", "echo-py")):
        v, b = get(name, "velqo"), get(name, base)
        if v and b:
            lines.append(f"{label}: {ratio(v.rate, b.rate)}x {base}'s calls/s")
    fail, seq = get("failing", "velqo"), get("sequential", "velqo")
    if fail and seq:
        lines.append(f"failing calls: {ratio(fail.rate, seq.rate)}x velqo's sequential "
                     f"calls/s, {fail.cpu:.0f} against {seq.cpu:.0f} us of server CPU")
    for n in (32, 128):
        name = f"workers-{n}"
        w = max((x for x in WORKERS if get(name, workers_name("velqo", x))), default=1)
        v, one = get(name, workers_name("velqo", w)), get(name, "velqo")
        e = get(name, workers_name("echo-py", w))
        if w > 1 and v and one and e:
            lines.append(f"{w} workers at {n} connections: {ratio(v.rate, one.rate)}x "
                             f"one worker's calls/s, {ratio(v.rate, e.rate)}x {w} echo-py "
                             f"processes', min/max {v.fair:.2f}")
    return lines


def machine():
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return model


def commit():
    try:
        done = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"],
                              capture_output=True, text=True)
        return done.stdout.strip() or "?"
    except OSError:
        return "?"


# -- results.md and the README -----------------------------------------------

BEGIN = "<!-- headline: written by make bench from bench/results.md -->"
END = "<!-- end of headline -->"


def headline_block(lines):
    return [BEGIN, ""] + [f"- {line}" for line in lines] + ["", END]


def write_results(header, lines, report):
    with open(RESULTS, "w", encoding="utf-8") as f:
        f.write("# Benchmark results\n\nWritten by `make bench` (bench/bench.py); the README "
                "quotes the headline.\n\n")
        f.write("\n".join(f"- {h}" for h in header) + "\n\n## Headline\n\n")
        f.write("\n".join(headline_block(lines)) + "\n\n## Tables\n\n```\n")
        f.write("\n".join(report).strip("\n") + "\n```\n")


def quoted(text):
    """The headline block in ``text``, or None."""
    found = re.search(re.escape(BEGIN) + r".*?" + re.escape(END), text, re.S)
    return found and found.group(0)


def update_readme():
    """Copies the headline of results.md into the README, where it is quoted."""
    with open(RESULTS, encoding="utf-8") as f:
        block = quoted(f.read())
    with open(README, encoding="utf-8") as f:
        text = f.read()
    if block is None or quoted(text) is None:
        print("README: no headline block to update", file=sys.stderr)
        return
    with open(README, "w", encoding="utf-8") as f:
        f.write(text.replace(quoted(text), block))


# -- main ----------------------------------------------------------------------

def soak_rss(runner, calls, seconds):
    """velqo's RSS after a warm-up and after ``calls`` more (or ``seconds``)."""
    server = runner.servers["velqo"]
    c = cell("velqo", "loadgen", connections=16, depth=8)
    runner.run_loadgen(c, min(seconds, 5))
    before = server.rss_bytes()
    out, _ = runner.run_loadgen(c, seconds, calls)
    return out["calls"], before, server.rss_bytes()


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run of a few minutes: two rounds, short runs, "
                             "results.md and the README left alone")
    parser.add_argument("--rounds", type=int, help="rounds per figure (default 5)")
    parser.add_argument("--seconds", type=float, help="length of one run (default 0.8)")
    parser.add_argument("--soak", type=int, help="calls for the RSS check (default 10^6)")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run only these tables (sequential, concurrent-8, ...); "
                             "results.md and the README are left alone")
    args = parser.parse_args()
    quick = args.quick or os.environ.get("BENCH_QUICK", "") not in ("", "0")
    rounds = args.rounds or (2 if quick else 5)
    seconds = args.seconds or (0.3 if quick else 0.8)
    soak_calls = args.soak if args.soak is not None else (10**5 if quick else 10**6)
    soak_seconds = 5 if quick else 20
    record = not (quick or args.only) and rounds >= 5

    signal.signal(signal.SIGTERM, interrupt)
    os.makedirs(BUILD, exist_ok=True)
    out = Report()
    began = time.monotonic()
    cores = len(os.sched_getaffinity(0))
    measurable = {n for n in WORKERS if n == 1 or n <= cores - 2}
    workers_option = has_workers_option()
    start_load = os.getloadavg()
    workers_path = ("velqo serve --workers N" if workers_option else
                    "N velqo serve processes with SO_REUSEPORT set by the bench "
                    "(this velqo serve has no --workers)")
    header = [f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
              f"velqo {commit()}, Python {platform.python_version()}",
              f"{machine()}, {os.cpu_count()} CPUs, {cores} usable",
              f"load average at the start {'%.1f %.1f %.1f' % start_load}",
              f"{rounds} rounds of {seconds} s per figure; a figure is the median",
              f"workers: {workers_path}"]
    for line in header:
        out(line)
    first = len(out.lines)
    programs = compile_c()
    ctx = mp.get_context("spawn")
    barrier = (ctx.Value("i", 0), ctx.Value("d", 0.0), ctx.Event(), ctx.Lock())
    servers = pool = None
    at_start = sample()
    try:
        servers = start_servers(server_plans(programs, measurable, workers_option))
        pool = ctx.Pool(POOL, initializer=drivers.init_worker, initargs=barrier)
        chosen = [w for w in workloads(measurable) if not args.only or w[0] in args.only]
        planned = rounds * sum(len(cells) for _, _, cells in chosen)
        runner = Runner(servers, programs, pool, barrier, seconds,
                        int(planned * RETRY_BUDGET))
        for name in servers:                      # warm up every server
            if name in NATIVE:
                runner.run(cell(name, "native"), 0.2)
            elif "loadgen" in programs:
                runner.run(cell(name, "loadgen", connections=32), 0.2)
        tables = {}
        for name, title, cells in chosen:
            cells = [c for c in cells if runner.runnable(c)]
            rounds_of = collections.defaultdict(list)
            for _ in range(rounds):
                for c in cells:
                    rounds_of[c].append(runner.measure(c))
            tables[name] = {c: median_result(rs) for c, rs in rounds_of.items()}
            print_table(out, name, title, cells, tables)
        print_workers(out, tables, measurable, cores)
        print_targets(out, tables)
        if soak_calls and "velqo" in servers and "loadgen" in programs:
            calls, before, after = soak_rss(runner, soak_calls, soak_seconds)
            out(f"\nvelqo RSS: {before / MIB:.1f} MiB after a warm-up, {after / MIB:.1f} MiB "
                f"after {calls:,} more calls")
        report = out.lines[first:]
        at_end = sample()
        elapsed = time.monotonic() - began
        others = procs.others(at_start, at_end)
        busiest = ", ".join(f"{name} {sec:.0f} s" for name, sec in
                            procs.busiest(at_start[0], at_end[0]))
        loaded = sum(r.loaded for t in tables.values() for r in t.values())
        header += [f"load average at the end {'%.1f %.1f %.1f' % os.getloadavg()}",
                   f"what else ran: other processes used {others / elapsed:.2f} cores on "
                   f"average over the {elapsed:.0f} s run (the busiest: {busiest or 'none'})",
                   f"{loaded} measurement(s) kept although others used more than "
                   f"{BUSY_CORES} core (after {int(planned * RETRY_BUDGET) - runner.retries} "
                   f"retaken)"]
        for line in header[-3:]:
            out(line)
        figures = sum(len(t) * rounds for t in tables.values())
        lines = [f"the run of {header[0]}; {machine()}, {cores} cores; load average "
                 f"{start_load[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end; "
                 f"{loaded} of {figures} "
                 f"measurements taken while other processes used more than "
                 f"{BUSY_CORES} core"] + headline(tables)
        out("\n== headline")
        for line in lines:
            out(line)
        if record:
            write_results(header, lines, report)
            update_readme()
            print(f"wrote {RESULTS} and the README's headline")
        print(f"\n(bench ran {elapsed:.0f} s; server logs in {BUILD})")
        failed = sum(1 for table in tables.values() for r in table.values() if r.errors)
        if failed:
            print(f"{failed} figure(s) marked ! had errors", file=sys.stderr)
            return 1
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    finally:
        if pool is not None:
            pool.terminate()
            pool.join()
        for server in (servers or {}).values():
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
