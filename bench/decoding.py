"""Speed of velqo's safe decoder against plain pickle.loads.

For each payload it prints microseconds per decode (the best of several
interleaved rounds: pickle, velqo safe, velqo trusted, and, when the git
history of this checkout has it, the Python decoder that came before:
a structural pre-check and a restricted pickle.Unpickler) and the ratio to
pickle.loads of the same bytes.  Then what each payload is estimated to
decode to, in bytes a byte of payload, against velqo.ring.DECODE_FACTOR
(the least DECODE_LIMIT that lets it through, found by bisection), and the
time the safe decoder takes to refuse hostile shapes that cost pickle.loads
seconds or gigabytes.  Nothing here asserts.

    python decoding.py [--rounds N]
"""

import argparse
import datetime
import importlib.util
import pickle
import subprocess
import sys
import time
from pathlib import Path

from velqo import ring
from velqo.protocol import REQUEST, RemoteError

# The last commit with the Python decoder (velqo/decoding.py before the
# C++ one replaced it).
OLD_DECODER = "05d0d4c"


def old_python_decoder():
    """The Python decoder of OLD_DECODER as a module, or None."""
    try:
        source = subprocess.run(
            ["git", "show", f"{OLD_DECODER}:velqo/decoding.py"],
            cwd=Path(__file__).parent, capture_output=True, check=True,
            text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    spec = importlib.util.spec_from_loader("velqo._old_decoding", loader=None)
    module = importlib.util.module_from_spec(spec)
    module.__package__ = "velqo"
    exec(compile(source, "old velqo/decoding.py", "exec"), module.__dict__)
    return module


PAYLOADS = {
    "small request": (REQUEST, 1, "calc.add", (40, 2), {}),
    "reply with a RemoteError": (2, 9, RemoteError("ZeroDivisionError: x", "tb")),
    "request, 100 records": (REQUEST, 2, "db.put",
                             ([{"id": i, "name": f"n{i}", "score": i / 3}
                               for i in range(100)],), {}),
    "100k ints": list(range(100_000)),
    "20k short strs": [f"item{i}" for i in range(20_000)],
    "10k datetimes": [datetime.datetime(2024, 1, 1, 0, 0, i % 60)
                      for i in range(10_000)],
    "1 MiB bytes": b"x" * 2**20,
}


def per_call(function, data, loops):
    start = time.perf_counter()
    for _ in range(loops):
        function(data)
    return (time.perf_counter() - start) / loops * 1e6


def loops_for(function, data):
    """Loops for about 20 ms a round."""
    loops, spent = 1, 0.0
    while spent < 0.02:
        loops *= 2
        spent = per_call(function, data, loops) * loops / 1e6
    return loops


def estimated_size(data):
    """The least DECODE_LIMIT (with no DECODE_FACTOR) under which data
    decodes: what the decoder charges it."""
    saved = ring.DECODE_FACTOR, ring.DECODE_LIMIT
    ring.DECODE_FACTOR = None
    low, high = 0, 1 << 40
    try:
        while low < high:
            ring.DECODE_LIMIT = (low + high) // 2
            try:
                ring.loads(data)
                high = ring.DECODE_LIMIT
            except ring.ProtocolError:
                low = ring.DECODE_LIMIT + 1
    finally:
        ring.DECODE_FACTOR, ring.DECODE_LIMIT = saved
    return low


def dup_request(n):
    """A request whose args are a list of n references to None (DUP)."""
    return b"\x80\x05(K\x00K\x01\x8c\x04f.f.(N" + b"2" * (n - 1) + b"l}t."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    rounds = parser.parse_args().rounds
    old = old_python_decoder()
    contenders = {
        "pickle.loads": pickle.loads,
        "velqo safe": ring.loads,
        "velqo trusted": lambda d: ring.loads(d, True),
    }
    if old is not None:
        contenders["old Python safe"] = old.loads
    print(f"Python {sys.version.split()[0]}; microseconds per decode, best "
          f"of {rounds} interleaved rounds; (ratio to pickle.loads)")
    print(f"{'payload':28}{'bytes':>9}" + "".join(f"{n:>22}" for n in contenders))
    for name, value in PAYLOADS.items():
        data = ring.dumps(value)
        loops = {n: loops_for(f, data) for n, f in contenders.items()}
        best = {n: float("inf") for n in contenders}
        for _ in range(rounds):
            for n, f in contenders.items():
                best[n] = min(best[n], per_call(f, data, loops[n]))
        base = best["pickle.loads"]
        cells = "".join(f"{best[n]:>13.2f} ({best[n] / base:5.2f}x)" for n in contenders)
        print(f"{name:28}{len(data):>9}" + cells)

    print(f"\nEstimated decoded size, bytes a byte of payload (DECODE_FACTOR "
          f"{ring.DECODE_FACTOR}, DECODE_LIMIT {ring.DECODE_LIMIT >> 20} MiB)")
    shapes = dict(PAYLOADS, **{"100k empty lists": [[] for _ in range(100_000)],
                               "1M ints": list(range(1_000_000))})
    for name, value in shapes.items():
        data = ring.dumps(value)
        print(f"  {name:28}{len(data):>9}{estimated_size(data) / len(data):>8.2f}")

    print("\nHostile payloads: time to refuse (velqo safe) against pickle.loads")
    p61 = 2**61 - 1

    def colliding(n):
        """A dict of n distinct int keys with one hash value."""
        items = b""
        for k in range(1, n + 1):
            key = (1 + k * p61).to_bytes(10, "little", signed=True)
            items += b"\x8a\x0a" + key + b"N"
        return b"\x80\x05}(" + items + b"u."

    hostile = {
        "dict, 20,000 keys of one hash": (colliding(20_000), colliding(5_000)),
        "1 MB of empty sets": (b"\x80\x05(" + b"\x8f" * 10**6 + b"l.",) * 2,
        "64 MiB of DUP": (dup_request(ring.MAX_FRAME - 20), dup_request(8 * 2**20)),
    }
    for name, (data, for_pickle) in hostile.items():
        start = time.perf_counter()
        try:
            ring.loads(data)
            outcome = "decoded"
        except ring.ProtocolError as e:
            outcome = str(e)
        refused = time.perf_counter() - start
        start = time.perf_counter()
        pickle.loads(for_pickle)
        plain = time.perf_counter() - start
        scale = "" if for_pickle is data else f" (on {len(for_pickle):,} bytes)"
        print(f"  {name}: velqo {refused * 1e3:.2f} ms ({outcome}); "
              f"pickle.loads {plain * 1e3:.0f} ms{scale}")


if __name__ == "__main__":
    main()
