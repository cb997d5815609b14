"""velqo.server against other servers on this machine, in the same run.

Servers, each in a process of its own (servers.py):

  velqo    velqo.server.serve of a small object (echo, add, fail)
  echo-py  a bare Python echo server on the same framing, plain pickle and a
           thread per connection: what a call costs without velqo's ring
  echo-c   a C echo server on the same framing (c/echo.c): the machine's floor
  xmlrpc   the standard library's SimpleXMLRPCServer, threaded
  rpyc     RPyC's ThreadedServer   (when installed: pip install velqo[bench])
  pyro5    a Pyro5 daemon          (when installed)

Drivers: velqo's own clients ("package", and "asyncio" for calls in flight
on one connection), each other server's own client
("native"), a raw-socket Python client on the framing ("raw"), and a C load
generator (c/loadgen.c, "loadgen") that sends pre-encoded requests, so that
the server's cost shows rather than the client's.

Every measurement runs for a fixed time; the servers take turns (A B C, A B
C, ...) and each figure is the median of the rounds.  Server CPU per call
comes from /proc/<pid>/stat.  Ratios are to the Python echo server driven
the same way (the raw client stands in for the package and native clients),
since only ratios hold on a shared machine.  With several connections,
"min/max" is the fewest calls that one connection made over the most: a
server that lets some connections wait shows there.  The targets at the end are
printed comparisons; nothing here asserts.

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
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

import drivers

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "build")
HOST = "127.0.0.1"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
#: Python driver processes; a run of N connections spreads them over these.
POOL = 8
#: Upper bound on the calls of one measurement, whatever its duration.
MAX_CALLS = 2_000_000
KIB, MIB = 1024, 1024 * 1024

OPTIONAL = {"rpyc": "rpyc", "pyro5": "Pyro5"}
ECHO_SERVERS = ("echo-py", "echo-c")
FRAMED = ("velqo",) + ECHO_SERVERS
NATIVE = ("xmlrpc", "rpyc", "pyro5")

Cell = collections.namedtuple(
    "Cell", "server driver function size pattern connections depth")
#: fair: the fewest calls that one connection made over the most (1: even)
Result = collections.namedtuple("Result", "rate p50 p99 cpu fair errors")


def cell(server, driver, function="add", size=0, pattern="persistent",
         connections=1, depth=1):
    return Cell(server, driver, function, size, pattern, connections, depth)


def python_clients(function="add", size=0, **kw):
    """velqo through both Python clients, the echo servers through the raw
    one, the others through their own."""
    cells = [cell("velqo", "package", function, size, **kw),
             cell("velqo", "raw", function, size, **kw)]
    if function != "fail":
        cells += [cell(s, "raw", function, size, **kw) for s in ECHO_SERVERS]
    return cells + [cell(s, "native", function, size, **kw) for s in NATIVE]


def loadgen(servers=FRAMED, function="add", size=0, **kw):
    return [cell(s, "loadgen", function, size, **kw) for s in servers]


def size_name(size):
    return f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB"


def workloads():
    """(name, title, cells) in the order they run."""
    yield ("sequential", "one connection, one call at a time: add(1, 2)",
           python_clients() + loadgen())
    for n in (8, 32, 128):
        cells = python_clients(connections=n) if n <= 32 else []
        yield (f"concurrent-{n}", f"{n} connections at once, one call at a time on each",
               cells + loadgen(connections=n))
    yield ("pipelined", "one connection, 32 calls in flight (package: batches of 32)",
           [cell("velqo", "package", pattern="pipelined", depth=32)] +
           [cell(s, "raw", pattern="pipelined", depth=32) for s in FRAMED] +
           loadgen(pattern="pipelined", depth=32))
    yield ("in-flight-100", "one connection, 100 calls in flight (asyncio: gathers of "
           "100; package: batches of 100)",
           [cell("velqo", d, pattern="pipelined", depth=100) for d in ("asyncio", "package")] +
           [cell(s, "raw", pattern="pipelined", depth=100) for s in FRAMED] +
           loadgen(pattern="pipelined", depth=100))
    for size in (KIB, 64 * KIB, MIB):
        yield (f"echo-{size_name(size).replace(' ', '')}",
               f"echo of {size_name(size)} of random bytes, one connection",
               python_clients("echo", size) + loadgen(function="echo", size=size))
    yield ("failing", "the remote function raises; velqo logs the traceback and sends it",
           python_clients("fail") + loadgen(("velqo",), function="fail"))
    yield ("connect-call-close", "a new connection for each call",
           python_clients(pattern="reconnect") + loadgen(pattern="reconnect"))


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


class Server:
    def __init__(self, kind, command):
        self.kind = kind
        self.port = free_port()
        self.log_path = os.path.join(BUILD, f"{kind}.log")
        with open(self.log_path, "wb") as log:
            # A session of its own: Ctrl+C reaches only bench.py, which
            # stops the servers itself.
            self.proc = subprocess.Popen(command + [str(self.port), str(os.getpid())], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, cwd=HERE,
                                         start_new_session=True)

    def wait_ready(self, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.kind} server exited with {self.proc.returncode}; "
                                   f"see {self.log_path}")
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.kind} server did not listen within {seconds} s")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def rss_bytes(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_servers(programs):
    servers = {}
    try:
        for kind in ("velqo", "echo-py", "echo-c", "xmlrpc", "rpyc", "pyro5"):
            if kind == "echo-c":
                if "echo" not in programs:
                    continue
                command = [programs["echo"]]
            else:
                module = OPTIONAL.get(kind)
                if module and importlib.util.find_spec(module) is None:
                    print(f"{kind}: not installed (pip install {module}, or the bench "
                          f"extra), skipped")
                    continue
                command = [sys.executable, os.path.join(HERE, "servers.py"), kind]
            servers[kind] = Server(kind, command)
        for server in servers.values():
            server.wait_ready()
    except BaseException:
        for server in servers.values():
            server.stop()
        raise
    return servers


# -- measuring ---------------------------------------------------------------

class Runner:
    def __init__(self, servers, programs, pool, barrier, seconds):
        self.servers = servers
        self.programs = programs
        self.pool = pool
        self.ready, self.start, self.go, _ = barrier
        self.seconds = seconds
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

    def run(self, c, seconds=None):
        seconds = seconds or self.seconds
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
        """Runs the load generator; returns its report and the server CPU
        seconds of the timed part."""
        server = self.servers[c.server]
        with subprocess.Popen(self.loadgen_command(c, seconds, calls), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as proc:
            try:
                # Connected and past the first calls: the clock starts now.
                ready = proc.stdout.readline()
                cpu = server.cpu_seconds()
                if ready == "ready\n":
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                out, err = proc.communicate(timeout=seconds + 60)
                cpu = server.cpu_seconds() - cpu
            except BaseException:
                proc.kill()
                raise
        if proc.returncode != 0 or ready != "ready\n":
            raise RuntimeError(f"loadgen failed: {(ready + err).strip()}")
        return json.loads(out), cpu

    def measure_loadgen(self, c, seconds):
        out, cpu = self.run_loadgen(c, seconds)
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
                      out["fewest"] / out["most"] if out["most"] else 0.0, errors)

    def run_python(self, c, seconds):
        procs = min(POOL, c.connections)
        threads, extra = divmod(c.connections, procs)
        assert extra == 0, "connections must spread evenly over the driver processes"
        server = self.servers[c.server]
        job = {"kind": c.server, "driver": c.driver, "function": c.function, "size": c.size,
               "pattern": c.pattern, "depth": c.depth, "threads": threads,
               "duration": seconds, "max_calls": MAX_CALLS // c.connections,
               "port": server.port}
        self.go.clear()
        with self.ready.get_lock():
            self.ready.value = 0
        pending = [self.pool.apply_async(drivers.run_job, (job,)) for _ in range(procs)]
        deadline = time.monotonic() + drivers.TIMEOUT
        while self.ready.value < c.connections:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{c.server}/{c.driver}: connections not ready in time")
            time.sleep(0.002)
        cpu = server.cpu_seconds()
        start = self.start.value = time.monotonic()
        self.go.set()
        results = [p.get(timeout=seconds + 2 * drivers.TIMEOUT) for p in pending]
        cpu = server.cpu_seconds() - cpu
        calls = sum(r[0] for r in results)
        elapsed = max(r[1] for r in results) - start
        latencies = array.array("d")
        for r in results:
            latencies.frombytes(r[2])
        errors = [e for r in results for e in r[4]]
        if not calls:
            return Result(0.0, 0.0, 0.0, 0.0, 0.0, errors or ["no call completed"])
        per_connection = [n for r in results for n in r[3]]
        latencies = sorted(latencies)
        p99 = latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)]
        return Result(calls / elapsed, statistics.median(latencies) * 1e6, p99 * 1e6,
                      cpu / calls * 1e6, min(per_connection) / max(per_connection), errors)


def median_result(results):
    errors = sorted({e for r in results for e in r.errors})
    return Result(*(statistics.median(getattr(r, f) for r in results)
                    for f in ("rate", "p50", "p99", "cpu", "fair")), errors)


# -- printing ----------------------------------------------------------------

def reference(table, c, server):
    """The row of ``server`` driven as ``c`` is (the raw client standing in
    for the package and native clients)."""
    for driver in (c.driver, "raw"):
        row = table.get(c._replace(server=server, driver=driver))
        if row is not None and row.rate:
            return row
    return None


def ratio(a, b):
    return f"{a / b:9.2f}" if a and b else f"{'-':>9}"


def print_table(title, cells, table):
    payload = cells[0].function == "echo"
    several = cells[0].connections > 1
    print(f"\n== {title}")
    head = (f"{'server':<8} {'driver':<8} {'calls/s':>9} {'p50 us':>8} {'p99 us':>9} "
            f"{'cpu us':>8} {'x echo-py':>9} {'cpu x':>9}")
    if payload:
        head += f" {'MB/s':>8} {'x echo-c':>9}"
    if several:
        head += f" {'min/max':>8}"
    print(head)
    for c in cells:
        r = table.get(c)
        if r is None:
            continue
        echo = reference(table, c, "echo-py")
        line = (f"{c.server:<8} {c.driver:<8} {r.rate:9.0f} {r.p50:8.1f} {r.p99:9.1f} "
                f"{r.cpu:8.1f} {ratio(r.rate, echo and echo.rate)} "
                f"{ratio(r.cpu, echo and echo.cpu)}")
        if payload:
            floor = reference(table, c, "echo-c")
            line += f" {r.rate * c.size / 1e6:8.1f} {ratio(r.rate, floor and floor.rate)}"
        if several:
            line += f" {r.fair:8.2f}"
        if r.errors:
            line += "   ! " + "; ".join(r.errors)[:200]
        print(line, flush=True)


SUMMARY = [("sequential", "sequential"), ("concurrent-8", "8 connections"),
           ("concurrent-32", "32 connections"), ("concurrent-128", "128 connections"),
           ("pipelined", "32 pipelined"), ("in-flight-100", "100 in flight"),
           ("echo-1KiB", "echo 1 KiB"),
           ("echo-64KiB", "echo 64 KiB"), ("echo-1MiB", "echo 1 MiB"),
           ("failing", "failing calls"), ("connect-call-close", "connect-call-close")]


def print_summary(tables):
    """One line per workload, all driven by the C load generator, and the
    Python clients on one connection."""
    print("\n== summary: calls/s through the C load generator; velqo's CPU per call")
    print(f"{'workload':<20} {'velqo':>9} {'echo-py':>9} {'echo-c':>9} {'x echo-py':>9} "
          f"{'x echo-c':>9} {'cpu us':>8} {'echo-c cpu':>10}")
    for name, label in SUMMARY:
        rows = {c.server: r for c, r in tables.get(name, {}).items() if c.driver == "loadgen"}
        velqo = rows.get("velqo")
        if velqo is None:
            continue
        figures = [rows[s].rate if s in rows else None for s in ("velqo", "echo-py", "echo-c")]
        floor = rows.get("echo-c")
        print(f"{label:<20} " + " ".join(f"{f:9.0f}" if f else f"{'-':>9}" for f in figures) +
              f" {ratio(figures[0], figures[1])} {ratio(figures[0], figures[2])}"
              f" {velqo.cpu:8.1f} " + (f"{floor.cpu:10.1f}" if floor else f"{'-':>10}"))
    seq = {(c.server, c.driver): r for c, r in tables.get("sequential", {}).items()}
    clients = [("velqo", "package"), ("velqo", "raw"), ("echo-py", "raw"), ("xmlrpc", "native"),
               ("rpyc", "native"), ("pyro5", "native")]
    shown = [f"{s}/{d} {seq[s, d].rate:.0f}" for s, d in clients if (s, d) in seq]
    if shown:
        print("sequential, Python clients (calls/s): " + ", ".join(shown))


def targets(tables, soak):
    """(what, figure, wanted, met) for each target of the wire layer work."""
    def rate(name, server, driver, **kw):
        for c, r in tables.get(name, {}).items():
            if (c.server, c.driver) == (server, driver) and all(
                    getattr(c, k) == v for k, v in kw.items()):
                return r
        return None

    def compare(what, a, b, wanted, attr="rate"):
        if a is None or b is None or not getattr(b, attr):
            return (what, None, f">= {wanted}x", None)
        value = getattr(a, attr) / getattr(b, attr)
        return (what, f"{value:.3f}x", f">= {wanted}x", value >= wanted)

    rows = []
    for n in (8, 32):
        name = f"concurrent-{n}"
        rows.append(compare(f"{n} connections: velqo / echo-py calls/s (loadgen)",
                            rate(name, "velqo", "loadgen"), rate(name, "echo-py", "loadgen"), 2))
    rows.append(compare("sequential: package client / raw client calls/s (velqo)",
                        rate("sequential", "velqo", "package"),
                        rate("sequential", "velqo", "raw"), 1))
    seq = rate("sequential", "velqo", "package")
    rows.append(("sequential: velqo server CPU per call, package client",
                 f"{seq.cpu:.1f} us" if seq else None, "< 25 us",
                 seq.cpu < 25 if seq else None))
    floor = rate("sequential", "echo-c", "raw")
    if floor:
        rows.append(("  (the C echo server, same client: its floor here)",
                     f"{floor.cpu:.1f} us", "", None))
    rows.append(compare("1 MiB echo: velqo / echo-c MB/s (loadgen)",
                        rate("echo-1MiB", "velqo", "loadgen"),
                        rate("echo-1MiB", "echo-c", "loadgen"), 0.5))
    rows.append(compare("32 pipelined: velqo / echo-py calls/s (loadgen)",
                        rate("pipelined", "velqo", "loadgen"),
                        rate("pipelined", "echo-py", "loadgen"), 1))
    for driver in ("package", "loadgen"):
        rows.append(compare(f"failing / sequential calls/s (velqo, {driver})",
                            rate("failing", "velqo", driver),
                            rate("sequential", "velqo", driver), 0.6))
    for driver in ("loadgen", "raw"):
        rows.append(compare(f"connect-call-close: velqo / echo-py calls/s ({driver})",
                            rate("connect-call-close", "velqo", driver),
                            rate("connect-call-close", "echo-py", driver), 0.8))
    if soak:
        calls, before, after = soak
        growth = after - before
        rows.append((f"velqo RSS over {calls:,} calls after warm-up",
                     f"{growth / MIB:+.1f} MiB", "flat (< 2 MiB)", growth < 2 * MIB))
    return rows


def print_targets(rows):
    print("\n== targets (printed, not asserted)")
    for what, figure, wanted, met in rows:
        verdict = ("" if not wanted else "not measured") if met is None else (
            "met" if met else "NOT met")
        print(f"{what:<60} {figure or '-':>10}  {wanted:<14} {verdict}")


def machine_line(seconds, rounds):
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    try:
        commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = ""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = "%.1f %.1f %.1f" % os.getloadavg()
    return (f"{now}, velqo {commit or '?'}, Python {platform.python_version()}, "
            f"{model}, {os.cpu_count()} CPUs, load {load}; "
            f"{rounds} round(s) of {seconds} s per figure")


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
                        help="a smoke run of about a minute: one round, short runs")
    parser.add_argument("--rounds", type=int, help="rounds per figure (default 3)")
    parser.add_argument("--seconds", type=float, help="length of one run (default 0.7)")
    parser.add_argument("--soak", type=int, help="calls for the RSS check (default 10^6)")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run only these workloads (sequential, concurrent-8, ...)")
    args = parser.parse_args()
    rounds = args.rounds or (1 if args.quick else 3)
    seconds = args.seconds or (0.3 if args.quick else 0.7)
    soak_calls = args.soak if args.soak is not None else (10**5 if args.quick else 10**6)
    soak_seconds = 10 if args.quick else 60

    signal.signal(signal.SIGTERM, interrupt)
    os.makedirs(BUILD, exist_ok=True)
    began = time.monotonic()
    print(machine_line(seconds, rounds))
    programs = compile_c()
    ctx = mp.get_context("spawn")
    barrier = (ctx.Value("i", 0), ctx.Value("d", 0.0), ctx.Event(), ctx.Lock())
    servers = pool = None
    try:
        servers = start_servers(programs)
        pool = ctx.Pool(POOL, initializer=drivers.init_worker, initargs=barrier)
        runner = Runner(servers, programs, pool, barrier, seconds)
        chosen = [w for w in workloads() if not args.only or w[0] in args.only]
        for kind in servers:                      # warm up every server
            driver = "raw" if kind in FRAMED else "native"
            if kind == "echo-c":
                continue
            runner.run(cell(kind, driver), seconds=0.2)
        tables = {}
        for name, title, cells in chosen:
            cells = [c for c in cells if runner.runnable(c)]
            rounds_of = collections.defaultdict(list)
            for _ in range(rounds):
                for c in cells:
                    rounds_of[c].append(runner.run(c))
            tables[name] = {c: median_result(rs) for c, rs in rounds_of.items()}
            print_table(f"{name}: {title}", cells, tables[name])
        soak = None
        if soak_calls and "velqo" in servers and "loadgen" in programs:
            soak = soak_rss(runner, soak_calls, soak_seconds)
            print(f"\nvelqo RSS: {soak[1] / MIB:.1f} MiB after warm-up, "
                  f"{soak[2] / MIB:.1f} MiB after {soak[0]:,} more calls")
        print_summary(tables)
        print_targets(targets(tables, soak))
        print(f"\n(bench ran {time.monotonic() - began:.0f} s; server logs in {BUILD})")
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
