"""An etcd of a test's own: on loopback (or in a namespace), in a temporary
directory, killed at the end."""

import contextlib
import http.client
import shutil
import subprocess
import time

ETCD = shutil.which("etcd")


def plain_env():
    """The environment without a sanitizer's runtime preloaded (a run of
    make sanitize): etcd and HAProxy are not ours to check."""
    import os
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def etcd_ready(host, port, timeout=15.0):
    """Wait until the etcd at host:port answers a read; False if it did
    not within ``timeout``."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        conn = http.client.HTTPConnection(host, port, timeout=1)
        try:
            conn.request("POST", "/v3/kv/range", '{"key": "AA=="}')
            if conn.getresponse().status == 200:
                return True
        except (OSError, http.client.HTTPException):
            time.sleep(0.1)
        finally:
            conn.close()
    return False


def etcd_command(data_dir, host, port, peer_port):
    return [ETCD, "--name", "velqo-test", "--data-dir", str(data_dir),
            "--listen-client-urls", f"http://{host}:{port}",
            "--advertise-client-urls", f"http://{host}:{port}",
            "--listen-peer-urls", f"http://{host}:{peer_port}",
            "--initial-advertise-peer-urls", f"http://{host}:{peer_port}",
            "--initial-cluster", f"velqo-test=http://{host}:{peer_port}",
            "--log-level", "error"]


class Etcd:
    """An etcd process at host:port whose data is in ``data_dir``;
    ``stop()`` kills it, ``start()`` starts it again (fresh: the data
    directory is emptied, as after losing the host)."""

    def __init__(self, data_dir, host, port, peer_port, prefix=(),
                 ready=None):
        self.data_dir = data_dir
        self.host, self.port, self.peer_port = host, port, peer_port
        self.prefix = list(prefix)        # e.g. ip netns exec NAME
        # Whether it answers: from here, unless it runs elsewhere.
        self.ready = ready or (lambda: etcd_ready(host, port))
        self.proc = None
        self.log = data_dir.parent / f"{data_dir.name}.log"

    @property
    def url(self):
        return f"etcd://{self.host}:{self.port}"

    def start(self, fresh=True):
        if fresh:
            shutil.rmtree(self.data_dir, ignore_errors=True)
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                self.prefix + etcd_command(self.data_dir, self.host,
                                           self.port, self.peer_port),
                stdout=log, stderr=log, env=plain_env())
        if not self.ready():
            self.stop()
            raise RuntimeError(f"etcd did not start; see {self.log}")
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc = None


@contextlib.contextmanager
def running_etcd(tmp_path, host="127.0.0.1", ports=None):
    from support import free_port
    port, peer = ports or (free_port(), free_port())
    etcd = Etcd(tmp_path / "etcd", host, port, peer)
    try:
        yield etcd.start()
    finally:
        etcd.stop()
