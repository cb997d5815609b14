"""The package's types as mypy --strict sees them from a program: the
examples and a file that uses every public name pass, and calls that break
a signature are caught (so the types are not Any everywhere)."""

import os
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (the test extra "
                                   "has it)")

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
TYPED = os.path.join(HERE, "typed")


def mypy(tmp_path, *files):
    """Run mypy --strict on ``files`` (copied to tmp_path, so that velqo is
    the installed package, not the source tree); return (code, output)."""
    names = []
    for path in files:
        if os.path.dirname(os.path.abspath(path)) != str(tmp_path):
            shutil.copy(path, tmp_path)
        names.append(os.path.basename(path))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output",
         "--cache-dir", str(tmp_path / ".mypy_cache"), *names],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def python_files(directory):
    return [os.path.join(directory, name)
            for name in sorted(os.listdir(directory)) if name.endswith(".py")]


@pytest.mark.slow
def test_examples_and_every_public_name_pass_strict_checking(tmp_path):
    examples, typed = python_files(EXAMPLES), python_files(TYPED)
    assert examples
    assert {"public_api.py", "batch_results.py"} <= set(map(os.path.basename,
                                                            typed))
    code, output = mypy(tmp_path, *typed, *examples)
    assert code == 0, output


BROKEN = [
    "velqo.server.serve(object(), alias=None)",
    "velqo.server.serve(object(), port='5000')",
    "velqo.server.Server(['127.0.0.1', 0], velqo.server.RequestHandler)",
    "velqo.server.terminate(wait=1.5)",
    "velqo.serving(object(), port='5000')",
    "velqo.serving(object()).stop(grace='soon')",
    "Client(pool='2')",
    "Client().with_options(timout=1)",
    "AsyncClient(alias=1)",
    "AsyncClient(pool='2')",
    "total: int = Client().batch().results",
    "AsyncClient().batch().send(return_exceptions=None)",
    "velqo.ring.get_port(5)",
    "velqo.ring.allow(1)",
    "text: str = velqo.ring.encode(1)",
]


@pytest.mark.slow
def test_broken_calls_are_reported(tmp_path):
    header = ["import velqo", "import velqo.server",
              "from velqo.aio import AsyncClient",
              "from velqo.client import Client", ""]
    source = tmp_path / "broken.py"
    source.write_text("\n".join(header + BROKEN) + "\n")
    code, output = mypy(tmp_path, source)
    assert code == 1
    missed = [line for number, line in enumerate(BROKEN, len(header) + 1)
              if f"broken.py:{number}: error:" not in output]
    assert missed == [], output
