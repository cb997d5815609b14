"""Hosts of a test's own: network namespaces on one bridge, with private
addresses, and the processes run in them.

The bridge lives in a namespace of its own ("switch"), and each host's
link is one end of a veth pair whose other end is on the bridge: nothing
of it is in the namespace of the test itself, and no traffic leaves the
namespaces.  Every name starts with ``PREFIX``; ``sweep()`` removes what a
run that died left with that prefix, and ``Network.close()`` what this one
made, processes first.
"""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess

#: What the names of every namespace and link start with.
PREFIX = "vqm"
#: The subnet of the hosts (private, inside the namespaces only).
SUBNET = "10.77.0"


def _ip(*args, check=True):
    from registries import plain_env
    return subprocess.run(["ip", *args], capture_output=True, text=True,
                          timeout=10, check=check, env=plain_env())


def unavailable():
    """Why namespaces cannot be made here (None: they can)."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is not installed"
    probe = f"{PREFIX}-probe{os.getpid()}"
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"ip netns is not available: {made.stderr.strip()}"
    _ip("netns", "del", probe, check=False)
    return None


# The hosts' names and addresses are fixed: one set at a time on the machine,
# whoever makes it (another interpreter's tests, the benchmark).
LOCK = "/tmp/velqo-test-hosts.lock"


@contextlib.contextmanager
def exclusive():
    """Held while a set of hosts exists; sweep() is safe inside it."""
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _ours():
    listed = _ip("netns", "list", check=False).stdout.split("\n")
    return [line.split()[0] for line in listed
            if line.startswith(f"{PREFIX}-")]


def sweep():
    """Remove the namespaces of ``PREFIX`` and kill what runs in them."""
    for name in _ours():
        pids = _ip("netns", "pids", name, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _ip("netns", "del", name, check=False)


class Network:
    """Hosts named ``names`` (namespace ``PREFIX-NAME``), host i at
    ``SUBNET.(10+i)``; ``address(name)`` tells it."""

    def __init__(self, names):
        self.switch = f"{PREFIX}-sw"
        self.addresses = {}
        self.procs = []
        try:
            _ip("netns", "add", self.switch)
            _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.switch, "link", "set", "br0", "up")
            for i, name in enumerate(names):
                self.add_host(name, f"{SUBNET}.{10 + i}")
        except BaseException:
            self.close()
            raise

    def namespace(self, name):
        return f"{PREFIX}-{name}"

    def link(self, name):
        """The host's end of its link to the bridge."""
        return f"{PREFIX}-{name}-h"

    def add_host(self, name, address):
        ns = self.namespace(name)
        _ip("netns", "add", ns)
        _ip("link", "add", f"{PREFIX}-{name}-s", "netns", self.switch,
            "type", "veth", "peer", "name", self.link(name), "netns", ns)
        _ip("-n", self.switch, "link", "set", f"{PREFIX}-{name}-s",
            "master", "br0", "up")
        _ip("-n", ns, "addr", "add", f"{address}/24", "dev", self.link(name))
        _ip("-n", ns, "link", "set", self.link(name), "up")
        _ip("-n", ns, "link", "set", "lo", "up")
        self.addresses[name] = address

    def address(self, name):
        return self.addresses[name]

    def set_link(self, name, up):
        """Up or down the host's link, inside its namespace: no reset
        reaches its peers."""
        _ip("-n", self.namespace(name), "link", "set", self.link(name),
            "up" if up else "down")

    def prefix(self, name, cpu=None):
        """The command prefix that runs a program on host ``name``
        (pinned to ``cpu`` if given)."""
        pin = [] if cpu is None else ["taskset", "-c", str(cpu)]
        return ["ip", "netns", "exec", self.namespace(name), *pin]

    def run(self, name, command, cpu=None, **popen):
        """Start ``command`` on host ``name``; ended at ``close()``."""
        proc = subprocess.Popen(self.prefix(name, cpu) + list(command),
                                **popen)
        self.procs.append(proc)
        return proc

    def check_output(self, name, command, timeout=30):
        return subprocess.run(self.prefix(name) + list(command),
                              capture_output=True, text=True,
                              timeout=timeout, check=True).stdout

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        self.procs = []
        for name in [self.namespace(n) for n in self.addresses] + \
                [self.switch]:
            _ip("netns", "del", name, check=False)


# --- what runs on the hosts

# A served object whose run(call_id) writes the id to the file VQM_RUNS
# before it answers with its host's name (VQM_NAME): what ran where.
SERVICE = """
import os


class Service:
    def run(self, call_id):
        fd = os.open(os.environ["VQM_RUNS"],
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        try:
            os.write(fd, f"{call_id}\\n".encode())
        finally:
            os.close(fd)
        return os.environ["VQM_NAME"]


obj = Service()
"""

# Calls from ``threads`` threads, each with a client of its own, to
# ``target`` (a registry, or HAProxy's host:port), until the stop file is
# there: one JSON line per call, and the endpoints that the first client
# knows every 0.1 s.
DRIVER = """
import json, os, sys, threading, time
from velqo.client import Client
from velqo.endpoints import SpreadClient

out, stop_file, threads, target = sys.argv[1:5]
lock = threading.Lock()
log = open(out, "a", buffering=1)
known = []


def write(record):
    with lock:
        log.write(json.dumps(record) + "\\n")


def client():
    if target.startswith("etcd://"):
        return Client("calc", registry=target, timeout=2)
    host, port = target.rsplit(":", 1)
    return Client("calc", host=host, port=int(port), timeout=2)


def calls(t):
    c = client()
    if t == 0:
        known.append(c)
    n = 0
    end = time.time() + 120
    while not os.path.exists(stop_file) and time.time() < end:
        n += 1
        cid, start = f"{t}-{n}", time.time()
        try:
            name = c.run(cid)
            write({"id": cid, "t": start, "e": time.time(), "ok": name})
        except Exception as e:
            write({"id": cid, "t": start, "e": time.time(),
                   "error": f"{type(e).__name__}: {e}"})
            time.sleep(0.05)
        time.sleep(0.005)
    c.close()


workers = [threading.Thread(target=calls, args=(i,))
           for i in range(int(threads))]
for w in workers:
    w.start()
while any(w.is_alive() for w in workers):
    if known and isinstance(known[0], SpreadClient):
        write({"t": time.time(), "endpoints": known[0].endpoints})
    time.sleep(0.1)
write({"done": True})
"""
