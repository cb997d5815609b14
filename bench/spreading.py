"""How evenly the ways of spreading connections over worker processes
serve them: the shared listening socket with the least busy worker
accepting first ("balanced", what velqo uses), the shared socket with
whichever worker accepts first ("shared"), and a socket of each worker's
own with SO_REUSEPORT ("reuseport").

    python bench/spreading.py [--rounds 3] [--seconds 3] [--workers 4 8]
                              [--connections 32 128]

Each cell starts a fresh service (``velqo.workers.run``) and drives it with
the C load generator (c/loadgen.c): calls/s, fewest/most calls per
connection (1.0: every connection served alike), and the fewest/most
connections that one worker holds, read from the process table (psutil)
once every connection is made.  The cells of a round
run one after the other, the rounds interleaved; the medians are printed
with the load average seen during the cells.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import drivers  # noqa: E402

HOST = "127.0.0.1"
SPREADS = ("balanced", "shared", "reuseport")


class Bench:
    def add(self, a, b):
        return a + b


def serve(spread, workers, port):
    import logging

    from velqo import workers as w
    from velqo.ulog import configure
    configure(logging.WARNING)
    sys.exit(w.run(Bench(), workers, alias="bench", host=HOST, port=port,
                   spread=spread))


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def compile_loadgen(folder):
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not cc:
        sys.exit("needs a C compiler (cc)")
    out = os.path.join(folder, "loadgen")
    subprocess.run([cc, "-O2", "-pthread", "-o", out, str(HERE / "c" / "loadgen.c")],
                   check=True)
    return out


def start(spread, workers):
    port = free_port()
    proc = subprocess.Popen([sys.executable, __file__, "serve", spread, str(workers),
                             str(port)], stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            time.sleep(0.5)            # every worker up, not just the first
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("server did not listen")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def expected_reply(port, request):
    """The reply frame to ``request``, as the server sends it."""
    with open(request, "rb") as f:
        data = f.read()
    conn = drivers.RawConnection(port)
    try:
        conn.sock.sendall(data)
        reply = conn.recv_frame()
    finally:
        conn.close()
    path = request + ".reply"
    with open(path, "wb") as f:
        f.write(reply)
    return path


def measure(loadgen, request, spread, workers, connections, seconds):
    proc, port = start(spread, workers)
    try:
        gen = subprocess.Popen([loadgen, "-p", str(port), "-f", request,
                                "-e", expected_reply(port, request),
                                "-c", str(connections), "-t", str(seconds), "-s"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        try:
            ready = gen.stdout.readline()       # every connection made
            spread = per_worker(proc.pid, port)
            gen.stdin.write("go\n")
            gen.stdin.flush()
            out, err = gen.communicate(timeout=seconds + 120)
        except BaseException:
            gen.kill()
            raise
        if gen.returncode != 0 or ready != "ready\n":
            raise RuntimeError(f"loadgen: {(ready + err).strip()}")
        report = json.loads(out)
    finally:
        stop(proc)
    rate = report["calls"] / report["elapsed"]
    evenness = report["fewest"] / report["most"] if report["most"] else 0.0
    return rate, evenness, spread, report["errors"] + report["bad"]


def per_worker(supervisor, port):
    """(fewest, most) connections that one worker holds, from the process
    table."""
    import psutil
    counts = []
    for worker in psutil.Process(supervisor).children():
        try:
            conns = worker.net_connections(kind="tcp")
        except psutil.Error:
            continue
        counts.append(sum(1 for c in conns
                          if c.laddr and c.laddr.port == port and c.raddr))
    return (min(counts), max(counts)) if counts else (0, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--workers", type=int, nargs="+", default=[4, 8])
    parser.add_argument("--connections", type=int, nargs="+", default=[32, 128])
    ns = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        loadgen = compile_loadgen(folder)
        request = os.path.join(folder, "add.request")
        with open(request, "wb") as f:
            f.write(drivers.frame(drivers.request("add", drivers.arguments("add", 0))))
        cells = [(s, w, c) for w in ns.workers for c in ns.connections for s in SPREADS]
        results = {cell: [] for cell in cells}
        loads = []
        for r in range(ns.rounds):
            for cell in cells:
                loads.append(os.getloadavg()[0])
                rate, even, (few, most), errors = measure(loadgen, request, *cell,
                                                          ns.seconds)
                results[cell].append((rate, even, few / most if most else 0.0))
                print(f"round {r + 1} {cell[0]:9} {cell[1]} workers {cell[2]:4} conns: "
                      f"{rate:9.0f} calls/s fewest/most {even:.2f}, "
                      f"connections per worker {few}-{most}"
                      f"{f'  ({errors} errors or bad replies)' if errors else ''}"
                      f"  load {loads[-1]:.1f}", flush=True)
    print(f"\nmedians of {ns.rounds} rounds, {ns.seconds:g} s each "
          f"(load average {min(loads):.1f}-{max(loads):.1f} on {os.cpu_count()} CPUs)")
    print("fewest/most: calls of the connection served least / most; per worker: "
          "connections of the worker holding fewest / most")
    print(f"{'spread':10} {'workers':>7} {'conns':>5} {'calls/s':>9} {'fewest/most':>11} "
          f"{'per worker':>10}")
    for cell in cells:
        rate, even, held = (statistics.median(row[i] for row in results[cell])
                            for i in range(3))
        print(f"{cell[0]:10} {cell[1]:7} {cell[2]:5} {rate:9.0f} {even:11.2f} {held:10.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
