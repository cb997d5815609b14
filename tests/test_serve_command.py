"""python -m velqo serve as a process: stopped by SIGINT or SIGTERM, it lets
the call in flight finish and answers it, logs the stop line and exits 0;
it raises its own soft descriptor limit to the hard one, and its cap on
connections with it."""

import resource
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from support import JOIN_SECONDS, free_port
from velqo import ring
from velqo.client import Client

SERVED = """
import resource, time

class Slow:
    def slow(self, x):
        time.sleep(1.0)
        return x

    def nofile(self):
        return resource.getrlimit(resource.RLIMIT_NOFILE)

    def cap(self):
        import velqo.ring
        return velqo.ring.MAX_CONNECTIONS
"""

LOWERED_NOFILE = 256


def _child_setup():
    # A shell's background job ignores SIGINT, and Python keeps that; the
    # server under test must see SIGINT as Ctrl+C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard == resource.RLIM_INFINITY or hard > LOWERED_NOFILE:
        resource.setrlimit(resource.RLIMIT_NOFILE, (LOWERED_NOFILE, hard))


@pytest.mark.slow
@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM],
                         ids=["SIGINT", "SIGTERM"])
def test_serve_stops_gracefully(tmp_path, stop_signal):
    (tmp_path / "slowmod.py").write_text(SERVED)
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velqo", "serve", "slowmod:Slow()", "--alias", "slow",
         "--port", str(port)],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=_child_setup)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with Client("slow", port=port, timeout=5) as probe:
                    soft, hard = probe.nofile()
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
        assert soft == hard
        with Client("slow", port=port, timeout=5) as probe:
            assert probe.cap() == ring.connection_cap(hard)  # follows the raised limit

        idle = Client("slow", port=port, timeout=10)
        assert idle.ping("idle") == "idle"      # stays connected, idle
        results = []
        busy = Client("slow", port=port, timeout=20)
        caller = threading.Thread(target=lambda: results.append(busy.slow("done")))
        caller.start()
        time.sleep(0.3)                         # the call is running now
        proc.send_signal(stop_signal)
        caller.join(JOIN_SECONDS)
        assert results == ["done"]
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        assert f"Stopping slow at ('127.0.0.1', {port})!!!" in err
        assert "Traceback" not in err
        busy.close()
        idle.close()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=JOIN_SECONDS)


CALC = """
class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b
"""

SERVING = "is serving at"
CONNECTED = ") connected"
DISCONNECTED = ") disconnected!"
FAILURE = "ERROR velqo.m: ZeroDivisionError"
STOPPING = "Stopping m at"


def _serve(tmp_path, *options):
    """A ``velqo serve`` process of Calc as "m" that answered a call and a
    failing call, then was stopped by SIGINT: (stderr, the metrics
    endpoint's text when it has one)."""
    (tmp_path / "calcmod.py").write_text(CALC)
    port = free_port()
    argv = [sys.executable, "-m", "velqo", "serve", "calcmod:Calc()", "--alias", "m",
            "--port", str(port), *options]
    proc = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=_child_setup)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with Client("m", port=port, timeout=5) as m:
                    assert m.add(1, 2) == 3
                    with pytest.raises(ZeroDivisionError):
                        m.div(1, 0)
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
        scraped = None
        if "--metrics-port" in options:
            metrics_port = options[options.index("--metrics-port") + 1]
            with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics",
                                        timeout=JOIN_SECONDS) as reply:
                scraped = reply.read().decode()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        return err, scraped
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=JOIN_SECONDS)


@pytest.mark.parametrize("options, shown, left_out", [
    ([], [SERVING, CONNECTED, DISCONNECTED, FAILURE, STOPPING], []),
    (["--quiet"], [SERVING, FAILURE, STOPPING], [CONNECTED, DISCONNECTED]),
    (["--log-level", "warning"], [DISCONNECTED, FAILURE, STOPPING], [SERVING, CONNECTED]),
    (["--log-level", "CRITICAL", "-q"], [], [SERVING, CONNECTED, DISCONNECTED, FAILURE,
                                            STOPPING]),
], ids=["default", "quiet", "warning", "critical-quiet"])
def test_log_flags_choose_the_lines(tmp_path, options, shown, left_out):
    err, _ = _serve(tmp_path, *options)
    for text in shown:
        assert text in err
    for text in left_out:
        assert text not in err
    if FAILURE in shown:                              # with its traceback
        assert "Traceback (most recent call last)" in err


def test_log_file_and_metrics_port(tmp_path):
    log = tmp_path / "served.log"
    log.write_text("kept\n")
    metrics_port = free_port()
    err, scraped = _serve(tmp_path, "--quiet", "--log-file", str(log),
                          "--metrics-port", str(metrics_port))
    assert "velqo.m" not in err                       # all in the file
    text = log.read_text()
    assert text.startswith("kept\n")                  # appended to
    for line in (SERVING, f"m metrics at http://127.0.0.1:{metrics_port}/metrics",
                 FAILURE, STOPPING):
        assert line in text
    assert CONNECTED not in text and DISCONNECTED not in text
    assert 'velqo_calls_total{function="m.add"} 1.0' in scraped
    assert 'velqo_call_failures_total{function="m.div"} 1.0' in scraped
