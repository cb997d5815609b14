"""Slow calls at once through one asyncio client, as figures.

A velqo server in a process of its own serves ``sleep(seconds)``; each round
makes 20 concurrent ``sleep(0.2)`` calls with ``asyncio.gather``, in turn
through one ``AsyncClient(pool=20)``, one ``AsyncClient()`` (one connection)
and 20 clients of one connection each (the strongest simple way without a
pool).  Each figure is the median wall time of the rounds, from the gather
to its last reply, connects included; nothing here asserts.

    python aio_pool.py [--rounds N] [--calls N] [--seconds S]
"""

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import time

from velqo.aio import AsyncClient

SERVER = """
import sys, time, velqo.server

class Napper:
    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds

velqo.server.serve(Napper(), alias="nap", port=int(sys.argv[1]))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server():
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(port)],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return proc, port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise SystemExit("the server did not start")
            time.sleep(0.05)


async def pooled(port, pool, calls, seconds):
    async with AsyncClient("nap", port=port, pool=pool) as c:
        start = time.perf_counter()
        await asyncio.gather(*(c.sleep(seconds) for _ in range(calls)))
        return time.perf_counter() - start


async def separate(port, pool, calls, seconds):
    clients = [AsyncClient("nap", port=port) for _ in range(calls)]
    try:
        start = time.perf_counter()
        await asyncio.gather(*(c.sleep(seconds) for c in clients))
        return time.perf_counter() - start
    finally:
        for c in clients:
            await c.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=0.2)
    options = parser.parse_args()
    calls, seconds = options.calls, options.seconds
    ways = {f"AsyncClient(pool={calls})": (pooled, calls),
            "AsyncClient() (pool=1)": (pooled, 1),
            f"{calls} clients of one connection": (separate, 1)}
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    proc, port = start_server()
    times = {name: [] for name in ways}
    try:
        for _ in range(options.rounds):      # the ways take turns
            for name, (way, pool) in ways.items():
                times[name].append(asyncio.run(way(port, pool, calls,
                                                   seconds)))
    finally:
        proc.kill()
        proc.wait()
    print(f"{calls} concurrent sleep({seconds}) calls, median of "
          f"{options.rounds} rounds:")
    floor = statistics.median(times[f"{calls} clients of one connection"])
    for name, figures in times.items():
        median = statistics.median(figures)
        print(f"  {name:32} {median:7.3f} s   {median / floor:5.2f}x of "
              f"separate clients   (min {min(figures):.3f}, "
              f"max {max(figures):.3f})")
    print("load average %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
