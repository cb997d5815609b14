"""Servers under a short seeded run of the socket fuzzer.

bench/fuzz_socket.py pipelines one to four frames per connection, sized
around the receive buffer (64 KiB) and the size from which a large bytes
part is received aside (128 KiB), some mutated, some with a lying header,
in random chunkings, with and without a key, against two servers it
starts as subprocesses, and checks every reply in order exactly.  The
checker itself is checked against servers that answer wrongly or not at
all.

Replies sent before a refused frame can be lost to the reset that closing
with unread input causes; the run counts them and fails on them only once
fuzz_socket.SERVER_DRAINS is set (servers that drain their input first).
"""

import importlib.util
import itertools
import sys
from pathlib import Path

import pytest

KIB = 1024
FUZZER = Path(__file__).resolve().parent.parent / "bench" / "fuzz_socket.py"


@pytest.fixture(scope="module")
def fuzz():
    spec = importlib.util.spec_from_file_location("fuzz_socket", FUZZER)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module          # dataclasses look their module up
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


@pytest.mark.slow
@pytest.mark.parametrize("seed", [1, 2])
def test_seeded_run_answers_every_request_exactly(fuzz, no_leaks, seed):
    summary = fuzz.run(seed, connections=400, workers=4)
    assert summary.failures == [], summary.text()
    # It tried what it is for: every kind of frame, both servers, every
    # key mode, and most well-formed requests were answered and checked.
    assert summary.connections == 400
    assert set(summary.frames) == {"call", "mutated", "over", "short", "long"}
    assert min(summary.keyed, summary.wrong_key, summary.no_key) > 0
    assert summary.connections - summary.keyed - summary.wrong_key - summary.no_key > 100
    assert summary.exact > summary.frames["call"] / 2
    assert summary.refused > 50


def test_runs_hold_the_pipelines_that_overflowed_the_buffer(fuzz):
    """The receive buffer overflowed on a frame shorter than the buffer
    followed by one whose 128 KiB part had 30 KiB or more after it, with
    the small message ids that clients use (a large id changes the frame's
    layout): the first hundreds of connections of a seed hold several."""
    found = 0
    for index in range(400):
        frames = [f for f in fuzz.plan(index, 1).frames if f.kind == "call"]
        for first, second in itertools.pairwise(frames):
            arg = second.request[3][0]
            part = arg[0] if isinstance(arg, tuple) and isinstance(arg[0], bytes) else b""
            after = len(second.data) - second.data.find(part) - len(part)
            found += (len(first.data) < 64 * KIB and len(part) >= 128 * KIB
                      and after >= 30 * KIB and second.request[1] < 2**16)
    assert found >= 3


@pytest.mark.slow
@pytest.mark.parametrize("fault, says", [
    ("corrupt", "reply "),
    ("drop", "ended before reply"),
])
def test_the_checker_notices_a_wrong_or_missing_reply(fuzz, fault, says):
    summary = fuzz.run(1, connections=100, workers=2, fault=fault)
    assert summary.failures
    assert all("connection" in f and "of seed 1" in f for f in summary.failures)
    assert any(says in f for f in summary.failures)
