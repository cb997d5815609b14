"""The safe decoder under a short seeded run of the differential fuzzer.

bench/fuzz_decode.py generates pickles of allowed values, mutates them, adds
shapes that build far more than they weigh, decodes some under a tight
allowance and compares velqo.ring.loads with pickle's own unpickler; it
runs the cases in child processes, so that a crash or a hang fails the run
here instead of taking pytest down.  The harness itself is checked with decoders that fail
in each way it must notice.
"""

import hashlib
import json
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from velqo import ring

FUZZER = Path(__file__).resolve().parent.parent / "bench" / "fuzz_decode.py"


def fuzz(tmp_path, *args):
    """Run the fuzzer; returns its exit code, its figures and the inputs it
    saved ({kind: [data, ...]})."""
    found = tmp_path / "found"
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    proc = subprocess.run(
        [sys.executable, str(FUZZER), "--quiet", "--json", "--jobs", "2",
         "--crashes", str(found), *map(str, args)],
        capture_output=True, text=True, timeout=240, cwd=tmp_path, env=env)
    assert proc.stdout, proc.stderr
    figures = json.loads(proc.stdout.splitlines()[-1])
    saved = {}
    for path in sorted(found.glob("*.pickle")) if found.exists() else ():
        saved.setdefault(path.name.rsplit("-", 1)[0], []).append(path.read_bytes())
    return proc.returncode, figures, saved


@pytest.mark.slow
@pytest.mark.no_sanitizer("its workers' address-space limit (RLIMIT_AS) leaves the "
                          "sanitizer's shadow memory no room; make sanitize runs the "
                          "fuzzer without a limit")
@pytest.mark.parametrize("seed", [1, 2])
def test_seeded_run_finds_nothing(tmp_path, seed):
    code, figures, saved = fuzz(tmp_path, "--cases", 3000, "--seed", seed)
    assert figures["cases"] == 3000
    assert figures["findings"] == {}, {kind: data[0][:200] for kind, data in saved.items()}
    assert code == 0
    # Unmutated allowed values came back equal, hostile ones were refused,
    # and cases with a tight allowance met it at some point of decoding.
    assert figures["outcomes"]["equal"] > 300
    assert figures["outcomes"]["refused"] > 1000
    assert figures["outcomes"]["refused-tight-allowance"] > 50


# Inputs on which fuzzing found the safe decoder at odds with pickle.loads.
FOUND = {
    "INT line ' 0'": b"I 0\n.",
    "INT line '+1'": b"I+1\n.",
    "INT line '-0'": b"I-0\n.",
    "INT line '-1'": b"I-1\n.",
    "INT line '00'": b"I00\n.",
    "INT line '01' in a tuple": b"I01\n\x85.",
    "INT line '10'": b"I10\n.",
}


@pytest.mark.parametrize("data", FOUND.values(), ids=FOUND)
def test_found_inputs_decode_as_pickle_does(data):
    value, expected = ring.loads(data), pickle.loads(data)
    assert (type(value), value) == (type(expected), expected)
    if isinstance(expected, tuple):
        assert type(value[0]) is type(expected[0])


# Decoders that fail on about one input in 256/SHARE, chosen by its hash.
FAULTY = '''
import ctypes, hashlib, time
from velqo import ring

def chosen(data, share):
    return hashlib.sha1(data).digest()[0] < share

def crash(data):
    if chosen(data, 16):
        ctypes.string_at(0)
    return ring.loads(data)

def hang(data):
    if chosen(data, 2):
        time.sleep(600)
    return ring.loads(data)

def other_exception(data):
    if chosen(data, 16):
        raise KeyError("a decoder's own fault")
    return ring.loads(data)

def system_error(data):
    if chosen(data, 16):
        try:
            raise SystemError("error return without exception set")
        except SystemError:
            raise ring.ProtocolError("undecodable message") from None
    return ring.loads(data)

def wrong_value(data):
    value = ring.loads(data)
    return [value] if chosen(data, 64) else value

def too_deep(data):
    value = ring.loads(data)
    if chosen(data, 64):
        for _ in range(300):
            value = [value]
    return value

def amplified(data):
    value = ring.loads(data)
    return [0] * 200_000 if chosen(data, 16) else value

def memory(data):
    if chosen(data, 4):
        held = b"x" * (400 * 2**20)
        del held
    return ring.loads(data)
'''

# decoder -> (kind of finding, share of the inputs it fails on or None)
FAULTS = {
    "crash": ("crash", 16),
    "hang": ("hang", 2),
    "other_exception": ("other-exception", 16),
    "system_error": ("SystemError", 16),
    "wrong_value": ("wrong-value", None),
    "too_deep": ("too-deep", None),
    "amplified": ("amplified", None),
    "memory": ("memory", 4),
}


@pytest.mark.slow
@pytest.mark.no_sanitizer("its workers' address-space limit (RLIMIT_AS) leaves the "
                          "sanitizer's shadow memory no room; make sanitize runs the "
                          "fuzzer without a limit")
@pytest.mark.parametrize("decoder, kind, share",
                         [(name, *fault) for name, fault in FAULTS.items()], ids=FAULTS)
def test_harness_notices_each_fault(tmp_path, decoder, kind, share):
    (tmp_path / "faulty.py").write_text(textwrap.dedent(FAULTY))
    code, figures, saved = fuzz(tmp_path, "--cases", 600, "--seed", 3, "--hang-seconds", 1,
                                "--decoder", f"faulty:{decoder}")
    assert code == 1
    assert figures["findings"].get(kind, 0) > 0, figures
    # The run went on after each crash or hang, in a new worker.
    assert figures["cases"] == 600
    if share is not None:
        # What was saved is an input that the fault was chosen for.
        assert all(hashlib.sha1(data).digest()[0] < share for data in saved[kind])
