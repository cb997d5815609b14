"""A HAProxy of a test's own, from examples/haproxy.cfg with the test's
addresses; killed at the end."""

import pathlib
import re
import shutil
import socket
import subprocess
import time

from registries import plain_env

HAPROXY = shutil.which("haproxy")
EXAMPLE = pathlib.Path(__file__).parent.parent / "examples" / "haproxy.cfg"


def check_bytes(text=None):
    """(request, reply) of the health check in the example, as bytes."""
    text = EXAMPLE.read_text() if text is None else text
    send = re.search(r"tcp-check send-binary ([0-9a-f]+)", text).group(1)
    expect = re.search(r"tcp-check expect binary ([0-9a-f]+)", text).group(1)
    return bytes.fromhex(send), bytes.fromhex(expect)


def render(bind, servers, stats):
    """The example with ``bind`` ("host:port") and ``servers`` ("host:port"
    each) in place of its addresses, and a stats socket at ``stats``."""
    lines = []
    for line in EXAMPLE.read_text().splitlines():
        stripped = line.strip()
        if stripped.startswith("bind "):
            line = f"    bind {bind}"
        elif stripped.startswith("server "):
            continue
        lines.append(line)
        if stripped == "global":
            lines.append(f"    stats socket {stats} level admin")
        if stripped.startswith("tcp-check expect"):
            lines += [f"    server s{i} {address} check inter 500ms fall 2 "
                      f"rise 2" for i, address in enumerate(servers)]
    return "\n".join(lines) + "\n"


class HAProxy:
    """``haproxy`` in the foreground on ``config`` (a path); ``prefix``
    runs it elsewhere (ip netns exec NAME)."""

    def __init__(self, config, stats, prefix=()):
        self.config, self.stats = config, stats
        self.log = config.with_suffix(".log")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [*prefix, HAPROXY, "-db", "-f", str(config)],
                stdout=log, stderr=log, env=plain_env())

    def states(self):
        """{server name: status} from the stats socket ("UP", "DOWN", ...)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(str(self.stats))
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        header, *rows = data.decode().splitlines()
        names = header.lstrip("# ").split(",")
        result = {}
        for row in rows:
            fields = dict(zip(names, row.split(",")))
            if fields.get("svname") not in (None, "FRONTEND", "BACKEND"):
                result[fields["svname"]] = fields["status"]
        return result

    def wait_states(self, wanted, seconds=15.0):
        """Wait until the servers' states are ``wanted``; return the last
        states seen."""
        deadline = time.monotonic() + seconds
        seen = None
        while time.monotonic() < deadline:
            try:
                seen = self.states()
            except OSError:
                seen = None
            if seen == wanted:
                break
            time.sleep(0.1)
        return seen

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
