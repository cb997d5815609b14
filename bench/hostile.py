"""What hostile clients cost a velqo server, as figures.

Starts a server in a process of its own (its log goes to a file, so that
log growth can be measured) and, one case after another, attacks it over
loopback while a bystander client keeps calling ``ping`` on a connection
of its own.  Each case prints what it cost: calls served, time, the
server's peak memory, log bytes and the bystander's longest stall.
Nothing here asserts; the figures are for reading.

    python hostile.py [--quick]

Cases:

  burst       N connections at once, one call each: how many are served
  idle        open many idle connections: time, bystander latency, then
              the server's CPU while they stay idle
  unread      30 clients call ping with 60 MiB and never read the reply
  stalled     16 clients each send most of a 60 MiB frame, then stall
  render      a wrong-length request whose bytes are referenced many times
  collide     a dict of int keys that all share one hash value
  widen       ``args`` sent as one long CJK string instead of a tuple
  hugename    requests whose function name is a huge bytes object
  names       many distinct function names on one connection
  dup         a request of MAX_FRAME bytes whose args are one object
              referenced by the DUP opcode again and again (refused), and
              the largest one of that shape that the decoder accepts; each
              on a fresh server, for its peak memory
  fdlimit     more idle connections than the server's descriptor limit
  handshakes  3,000 key handshakes that stall, with the default
              MAX_HANDSHAKES and with none: server threads, keyed bystander
"""

import argparse
import os
import pickle
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from velqo.client import Client
from velqo.protocol import REQUEST

HEADER = struct.Struct(">Q")

SERVER_CODE = r"""
import logging, resource, sys
port, logfile, nofile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
if nofile:
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))
logging.basicConfig(filename=logfile, level=logging.INFO)
import os, velqo.ring
limit = os.environ.get("HOSTILE_MAX_HANDSHAKES")
if limit:
    velqo.ring.MAX_HANDSHAKES = None if limit == "none" else int(limit)
import ast
for name, value in os.environ.items():
    if name.startswith("HOSTILE_RING_"):        # e.g. HOSTILE_RING_FRAME_TIMEOUT=5.0
        setattr(velqo.ring, name[len("HOSTILE_RING_"):], ast.literal_eval(value))
from velqo.server import serve

class Target:
    def echo(self, x):
        return x

serve(Target(), alias="hostile", port=port)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_nofile(wanted=65536):
    """As many descriptors as the hard limit allows, or (as root) ``wanted``;
    the server processes inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, soft), max(wanted, hard)))
    except (ValueError, OSError):
        if soft < hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def frame(payload):
    return HEADER.pack(len(payload)) + payload


def request(fname, args=(), kwds=None, msgid=1):
    return frame(pickle.dumps((REQUEST, msgid, fname, args, kwds or {}), 5))


class Server:
    """A velqo server in a subprocess, with its log in a file."""

    def __init__(self, nofile=0, env=None):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="velqo-hostile-", suffix=".log",
                                               delete=False)
        self.log.close()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVER_CODE, str(self.port), self.log.name, str(nofile)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=None if env is None else {**os.environ, **env})
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("the server did not start")

    def status(self, key):
        """A figure of /proc/PID/status in MiB (VmRSS, VmHWM)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def log_bytes(self):
        return os.path.getsize(self.log.name)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.unlink(self.log.name)


class Bystander:
    """Calls ping on its own connection in a loop, `pause` seconds apart;
    records the longest wait."""

    def __init__(self, port, pause=0.01):
        self.port = port
        self.pause = pause
        self.worst = 0.0
        self.calls = 0
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        client = Client("hostile", port=self.port, timeout=60)
        while not self._stop.is_set():
            began = time.monotonic()
            try:
                client.ping(1)
                self.calls += 1
            except Exception:
                self.failures += 1
            self.worst = max(self.worst, time.monotonic() - began)
            time.sleep(self.pause)
        client.close()

    def __enter__(self):
        self._thread.start()
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(70)


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def read_frame(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionResetError("closed")
            data += chunk
        return data
    (length,) = HEADER.unpack(exactly(HEADER.size))
    return pickle.loads(exactly(length))


def report(case, **figures):
    text = "  ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}"
                     for k, v in figures.items())
    print(f"{case:<10} {text}", flush=True)


# --------------------------------------------------------------------------
# Cases

def case_burst(server, n):
    results = []
    lock = threading.Lock()

    def one():
        try:
            with connect(server.port, timeout=15) as s:
                s.sendall(request("hostile.echo", (1,)))
                ok = read_frame(s)[2] == 1
        except Exception:
            ok = False
        with lock:
            results.append(ok)

    began = time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    report("burst", connections=n, served=sum(results),
           seconds=time.monotonic() - began)


def case_idle(server, n, quiet=10.0):
    """``n`` idle connections; then, with nobody calling, the server's CPU
    over ``quiet`` seconds (in % of one core)."""
    socks = []
    with Bystander(server.port) as b:
        began = time.monotonic()
        try:
            for _ in range(n):
                socks.append(connect(server.port, timeout=30))
        except OSError as e:
            failure = f"{type(e).__name__}"
        else:
            failure = "none"
        took = time.monotonic() - began
        time.sleep(0.5)
    time.sleep(1.0)
    cpu = server.cpu_seconds()
    time.sleep(quiet)
    idle_cpu = (server.cpu_seconds() - cpu) / quiet * 100
    report("idle", opened=len(socks), of=n, seconds=took, failure=failure,
           server_threads=server.threads(), bystander_worst_ms=b.worst * 1e3,
           idle_cpu_pct=idle_cpu)
    for s in socks:
        s.close()


def case_unread(clients, size, budget_mib=512, frame_timeout=5.0, rate_mib=8):
    """``clients`` connections that call ping with ``size`` bytes and never
    read the reply, on a small receive window: the server's peak memory
    against its budget, and how many connections it ended by itself."""
    env = {"HOSTILE_RING_BUFFER_BUDGET": str(budget_mib << 20),
           "HOSTILE_RING_FRAME_TIMEOUT": str(frame_timeout),
           "HOSTILE_RING_MIN_SEND_RATE": str(rate_mib << 20)}
    server = Server(env=env)
    socks = []
    data = request("hostile.ping", (b"\1" * size,))
    try:
        base = server.status("VmRSS")
        with Bystander(server.port) as b:
            for _ in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", server.port))
                threading.Thread(target=_send_quietly, args=(s, data), daemon=True).start()
                socks.append(s)
            began = time.monotonic()
            deadline = frame_timeout + size / (rate_mib << 20)
            ended = 0
            time.sleep(deadline + 2)
            for s in socks:
                s.settimeout(max(1.0, deadline + 30 - (time.monotonic() - began)))
                try:
                    while s.recv(1 << 20):
                        pass
                    ended += 1
                except ConnectionResetError:
                    ended += 1
                except OSError:
                    pass
            took = time.monotonic() - began
            peak = server.status("VmHWM")
        report("unread", clients=clients, reply_mib=size >> 20, budget_mib=budget_mib,
               send_deadline_s=deadline, rss_before_mib=base, peak_rss_mib=peak,
               ended=ended, all_ended_after_s=took, bystander_worst_ms=b.worst * 1e3)
    finally:
        for s in socks:
            s.close()
        server.stop()


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def case_stalled(server, clients, size):
    base = server.status("VmRSS")
    socks = []
    refused = 0
    header = HEADER.pack(size)
    chunk = b"\0" * (1 << 20)
    with Bystander(server.port) as b:
        for _ in range(clients):
            s = connect(server.port, timeout=30)
            s.sendall(header)
            sent = 0
            try:
                while sent < size - (1 << 20):
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                refused += 1            # the server closed it
            socks.append(s)
        time.sleep(1.0)
        peak = server.status("VmHWM")
    report("stalled", clients=clients, frame_mib=size >> 20, refused=refused,
           rss_before_mib=base, peak_rss_mib=peak, bystander_worst_ms=b.worst * 1e3)
    for s in socks:
        s.close()


def hostile_frame(server, case, payload, wait=30.0):
    """Send one frame on a fresh connection and wait for the reply or the
    close; report log growth, time and the bystander's stall."""
    log0 = server.log_bytes()
    with Bystander(server.port) as b:
        began = time.monotonic()
        outcome = "?"
        try:
            with connect(server.port, timeout=wait) as s:
                s.sendall(payload)
                try:
                    reply = read_frame(s)
                    outcome = "reply:" + type(reply[2]).__name__
                except ConnectionResetError:
                    outcome = "closed"
        except TimeoutError:
            outcome = "timeout"
        except OSError as e:
            outcome = type(e).__name__
        took = time.monotonic() - began
        time.sleep(0.3)
    report(case, frame_kib=len(payload) >> 10, outcome=outcome, seconds=took,
           log_kib=(server.log_bytes() - log0) >> 10, peak_rss_mib=server.status("VmHWM"),
           bystander_worst_ms=b.worst * 1e3, alive=server.alive())


def case_render(server, blob_size, refs):
    blob = b"x" * blob_size
    # Six elements: the wrong length, so the whole message is rendered into
    # the error text, which is logged and sent back.
    message = (REQUEST, 1, "hostile.echo", (), {}, [blob] * refs)
    hostile_frame(server, "render", frame(pickle.dumps(message, 5)))


def case_collide(server, keys):
    step = 2**61 - 1
    table = {1 + k * step: 0 for k in range(keys)}
    hostile_frame(server, "collide", request("hostile.echo", (table,)))


def case_widen(server, chars):
    hostile_frame(server, "widen", request("hostile.echo", "\u4e2d" * chars))


def stats_outcome(server):
    """Whether stats() answers a new client, or the error it gets."""
    try:
        with Client("hostile", port=server.port, timeout=30) as c:
            return "answered" if isinstance(c.stats(), dict) else "odd"
    except Exception as e:
        return type(e).__name__


def case_hugename(server, count, size):
    """``count`` requests on one connection whose function name is a bytes
    object of ``size`` bytes; then whether ``stats()`` still answers."""
    base = server.status("VmRSS")
    log0 = server.log_bytes()
    replies = 0
    with Bystander(server.port) as b:
        with connect(server.port, timeout=60) as s:
            for i in range(count):
                s.sendall(request(b"n" * size, msgid=i))
                read_frame(s)
                replies += 1
            held = server.status("VmRSS")
            stats = stats_outcome(server)
    report("hugename", requests=count, name_mib=size >> 20, replies=replies,
           rss_before_mib=base, rss_held_mib=held,
           log_kib=(server.log_bytes() - log0) >> 10, stats=stats,
           bystander_worst_ms=b.worst * 1e3)


def case_names(server, count):
    base = server.status("VmRSS")
    with connect(server.port, timeout=30) as s:
        batch = 1000
        for start in range(0, count, batch):
            s.sendall(b"".join(request(f"hostile.n{i}", msgid=i)
                               for i in range(start, min(count, start + batch))))
            for _ in range(min(batch, count - start)):
                read_frame(s)
        after = server.status("VmRSS")
        stats = stats_outcome(server)
    report("names", names=count, rss_before_mib=base, rss_after_mib=after, stats=stats)


def dup_request(n):
    """A request whose args are a list of n references to None, made with
    DUP: one byte a reference."""
    return b"\x80\x05(K\x00K\x01\x8c\x0chostile.echo(N" + b"2" * (n - 1) + b"l}t."


def largest_accepted_dups(high):
    """The most references of dup_request that the decoder here accepts
    (the server decodes with the same settings)."""
    from velqo import ring
    low = 1
    while high - low > 1:
        middle = (low + high) // 2
        try:
            ring.loads(dup_request(middle))
            low = middle
        except ring.ProtocolError:
            high = middle
    return low


def case_dup(max_frame):
    full = max_frame - len(dup_request(1)) + 1
    for name, n in (("refused", full), ("accepted", largest_accepted_dups(full))):
        server = Server()
        try:
            base = server.status("VmHWM")
            payload = frame(dup_request(n))
            with Bystander(server.port, pause=0.001) as b:
                calls = b.calls
                began = time.monotonic()
                try:
                    with connect(server.port, timeout=120) as s:
                        s.sendall(payload)
                        try:
                            reply = read_frame(s)
                            outcome = "reply:" + type(reply[2]).__name__
                        except ConnectionResetError:
                            outcome = "closed"
                except OSError as e:
                    outcome = type(e).__name__
                took = time.monotonic() - began
                answered = b.calls - calls
                time.sleep(0.3)
            report("dup", frame=name, references=n, frame_mib=len(payload) / 2**20,
                   outcome=outcome, seconds=took, peak_rss_before_mib=base,
                   peak_rss_mib=server.status("VmHWM"), bystander_calls=answered,
                   bystander_worst_ms=b.worst * 1e3, alive=server.alive())
        finally:
            server.stop()


def case_fdlimit(limit, extra):
    server = Server(nofile=limit)
    try:
        socks = []
        for _ in range(limit + extra):
            try:
                socks.append(connect(server.port, timeout=2))
            except OSError:
                break
        cpu0, t0 = server.cpu_seconds(), time.monotonic()
        time.sleep(2.0)
        cpu = (server.cpu_seconds() - cpu0) / (time.monotonic() - t0)
        log = open(server.log.name, errors="replace").read()
        log_lines = log.count("\n")
        warnings = log.count("Cannot accept connections")
        for s in socks[: extra + 50]:
            s.close()
        time.sleep(1.0)
        try:
            with Client("hostile", port=server.port, timeout=5) as c:
                recovered = c.ping("x") == "x"
        except Exception:
            recovered = False
        report("fdlimit", limit=limit, opened=len(socks), server_cpu=cpu,
               log_lines=log_lines, accept_warnings=warnings, recovered=recovered)
        for s in socks:
            s.close()
    finally:
        server.stop()


def settled_threads(server, longest=20.0):
    """The server's thread count once it has stopped changing for a second
    (at least 1.5 s on, so that stalled handshakes are stale), and when."""
    began = time.monotonic()
    last = None
    while True:
        time.sleep(0.5)
        now, elapsed = server.threads(), time.monotonic() - began
        if (now == last and elapsed >= 1.5) or elapsed > longest:
            return now, elapsed
        last = now


def case_handshakes(n):
    """``n`` connections to a keyed server that never say a word, with the
    default limit on handshakes in progress and with none (the baseline of
    one thread per connection): the server's threads once they settle, how
    many it closed, and then a keyed client's call."""
    key = "hostile bench key"
    for limit in ("default", "none"):
        env = {"VELQO_AUTHKEY": key}
        if limit == "none":
            env["HOSTILE_MAX_HANDSHAKES"] = "none"
        server = Server(env=env)
        socks = []
        try:
            threads0 = server.threads()
            for _ in range(n):
                socks.append(connect(server.port, timeout=30))
            threads, settled = settled_threads(server)
            closed = 0
            for s in socks:
                s.setblocking(False)
                try:
                    closed += s.recv(1) == b""
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed += 1
            began = time.monotonic()
            try:
                with Client("hostile", port=server.port, timeout=15,
                            authkey=key) as c:
                    served = c.echo(1) == 1
            except Exception:
                served = False
            took = time.monotonic() - began
            log = open(server.log.name, errors="replace").read()
            report("handshakes", limit=limit, stalled=n,
                   server_threads=threads - threads0, settled_s=settled,
                   closed=closed,
                   rss_mib=server.status("VmRSS"), keyed_call_served=served,
                   keyed_call_ms=took * 1e3,
                   limit_lines=log.count("handshakes in progress"))
        finally:
            for s in socks:
                s.close()
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, about a minute")
    opts = parser.parse_args()
    quick = opts.quick
    raise_nofile()
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
          f"{time.strftime('%Y-%m-%d')}{' (quick)' if quick else ''}")

    server = Server()
    try:
        case_burst(server, 200 if quick else 1000)
        case_idle(server, 500 if quick else 10000, quiet=3.0 if quick else 10.0)
        case_stalled(server, 4 if quick else 16, (16 if quick else 60) << 20)
        case_render(server, 100_000, 100 if quick else 1000)
        case_collide(server, 5000 if quick else 20000)
        case_widen(server, (1 if quick else 16) << 20)
        case_hugename(server, 5 if quick else 20, (8 if quick else 50) << 20)
        case_names(server, 10_000 if quick else 100_000)
    finally:
        server.stop()
    from velqo import ring
    case_dup(ring.MAX_FRAME)
    case_fdlimit(256, 50)
    case_handshakes(1000 if quick else 3000)
    case_unread(8 if quick else 30, (16 if quick else 60) << 20)


if __name__ == "__main__":
    main()
