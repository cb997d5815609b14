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
