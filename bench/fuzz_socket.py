"""Socket-level fuzzing of a velqo server.

Each connection pipelines one to four frames to a server, in a random
chunking (several sendall calls of random splits, some after a short
pause), and checks every reply in order.  The frames carry str, bytes,
bytearray, tuples of bytes with more data after them and nested
containers, sized around the 64 KiB receive buffer and the 128 KiB from
which a large bytes part is received into its own object; some are
mutated, some have a header that lies (beyond the frame limit, shorter or
longer than the payload).  Half of the connections go to a server with a
key, most of them after the key handshake, a few with a wrong key or none.

What each frame must get follows from the stream itself: the frames are
read off it as a server reads them (header, then that many bytes) and each
payload is decoded here with velqo.ring.loads.

  - a payload that decodes to the request it was made from: exactly its
    reply, (RESPONSE, msgid, result), of the same types throughout;
  - a mutated payload that decodes to something else: one reply of any
    content, or the end of the connection;
  - a header beyond the limit, a payload that does not decode, a frame
    cut off by the client's end of stream: the end of the connection,
    with nothing more sent.

A connection whose client ends its stream after the last frame must end
too, once every reply is out; a client with a wrong key gets no reply, one
without a key at most the reply that says so.  Replies due before a
refused frame that a reset of the connection discards are counted, and
fail the run only with SERVER_DRAINS set.  Besides, the servers must live
through the run, answer a bystander at the end and exit cleanly.

    python fuzz_socket.py [--seconds S | --connections N] [--seed K]
                          [--workers W] [--only I] [--address HOST:PORT]
                          [--key-address HOST:PORT --key KEY]

Without addresses it starts two servers of its own (a plain one and one
with a key), as subprocesses of this interpreter with this environment:
under a sanitizer's runtime they are sanitized too.  A server given by
address must serve ``Target`` under the alias "fz" (``python
fuzz_socket.py --serve`` does).  Connection I of seed K is the same in
every run (``--only I`` replays it).  Prints a summary and exits with 1
when anything was found.
"""

import argparse
import dataclasses
import hashlib
import hmac
import itertools
import os
import pickle
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

from velqo import ring
from velqo.handshake import HELLO
from velqo.protocol import REQUEST, RESPONSE, RemoteError

KIB = 1024
MIB = 1024 * KIB
ALIAS = "fz"
KEY = b"fuzz key"
# Replies that were sent before a refused frame reach the client only once
# a server that closes a connection first drains what it has not read: a
# close with unread input resets the connection, and the reset discards
# what the client has not read yet.  Until servers drain, a reset of such a
# connection may lose replies (counted, not failed); set True to require
# every one of them.
SERVER_DRAINS = True
READ_SECONDS = 30.0      # the longest wait for one reply or the end
SIZES_AROUND = (64 * KIB, 128 * KIB)


class Target:
    """What the servers serve."""

    def echo(self, value):
        return value

    def size(self, value):
        return len(value)


class FaultyTarget(Target):
    """A target that gets every seventh call wrong, to check the checker:
    ``corrupt`` answers with another value, ``drop`` not at all (SystemExit
    ends its connection without a reply)."""

    def __init__(self, fault):
        self._fault = fault
        self._calls = itertools.count(1)

    def _result(self, result):
        if next(self._calls) % 7:
            return result
        if self._fault == "corrupt":
            return (result, 1)
        raise SystemExit

    def echo(self, value):
        return self._result(value)

    def size(self, value):
        return self._result(len(value))


# --------------------------------------------------------------------------
# What is sent

def _size(rng):
    r = rng.random()
    if r < 0.15:
        return rng.randint(0, 2000)
    if r < 0.35:                  # frames that fill part of the buffer
        return rng.randint(2000, 64 * KIB)
    if r < 0.85:
        return rng.choice(SIZES_AROUND) + rng.randint(-300, 300)
    return rng.choice((192 * KIB, 256 * KIB, MIB)) + rng.randint(-100, 100)


def _bytes(rng, n):
    return rng.randbytes(n) if rng.random() < 0.5 else b"x" * n


def value(rng):
    """A call's argument, sized around the buffer and part thresholds."""
    shape = rng.randrange(7)
    n = _size(rng)
    if shape == 0:
        return "a" * n if rng.random() < 0.7 else "\xe9\u20ac" * (n // 5)
    if shape == 1:
        return _bytes(rng, n)
    if shape == 2:
        return bytearray(_bytes(rng, n))
    if shape == 3:         # a large part with more of the frame after it
        return (_bytes(rng, n), "y" * (_size(rng) if rng.random() < 0.7 else 5))
    if shape == 4:
        return tuple(_bytes(rng, _size(rng)) for _ in range(rng.randint(2, 4)))
    if shape == 5:
        return [{"head": "h" * rng.randint(0, 100), "n": rng.getrandbits(70)},
                (_bytes(rng, n), [_bytes(rng, _size(rng) // 4), "tail"]), None]
    return {"k%d" % i: _bytes(rng, _size(rng) // 2) for i in range(rng.randint(1, 3))}


def encode(message, rng):
    # pickle's own encoder, as a client of any kind writes it, or velqo's
    if rng.random() < 0.5:
        return pickle.dumps(message, protocol=5)
    return ring.dumps(message)


def mutate(data, rng):
    """A few byte-level changes: flips, random bytes, a cut, an insertion."""
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 4))):
        kind = rng.randrange(4)
        # most changes near the start, where the opcodes and lengths are
        limit = len(data) if rng.random() < 0.3 else min(len(data), 64)
        i = rng.randrange(limit) if limit else 0
        if kind == 0 and data:
            data[i] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            data[i:i + rng.randint(1, 4)] = rng.randbytes(rng.randint(1, 4))
        elif kind == 2:
            del data[rng.randint(0, len(data)):]
        else:
            data[i:i] = rng.choice((b"\x8e", b"B", b"\x95", b"(", b"t", b"0", b"h\x00",
                                    rng.randbytes(9)))
    return bytes(data)


@dataclasses.dataclass
class Frame:
    kind: str                # "call", "mutated", "over", "short", "long"
    request: tuple           # what the frame was made from
    expected: object         # the reply's payload if it is answered exactly
    data: bytes              # header and payload as sent


def frames_of(rng, msgids):
    frames = []
    for _ in range(rng.randint(1, 4)):
        arg = value(rng)
        method = rng.choice(("echo", "echo", "size"))
        request = (REQUEST, next(msgids), f"{ALIAS}.{method}", (arg,), {})
        expected = arg if method == "echo" else len(arg)
        payload = encode(request, rng)
        r = rng.random()
        kind = "call"
        length = len(payload)
        if r < 0.12:
            kind, payload = "mutated", mutate(payload, rng)
            length = len(payload)
        elif r < 0.15:
            kind, length = "over", rng.choice((ring.MAX_FRAME + 1, 2**40, 2**64 - 1))
        elif r < 0.18:
            kind, length = "short", rng.randint(0, len(payload) - 1)
        elif r < 0.21:
            kind, length = "long", len(payload) + rng.choice((1, 8, 100, 70000))
        frames.append(Frame(kind, request, expected, ring.HEADER.pack(length) + payload))
    return frames


def chunks(stream, rng):
    """``stream`` cut at random points, some of them at or near a frame's
    start, where a header or an opcode's length gets split."""
    cuts = {rng.randint(1, max(1, len(stream) - 1)) for _ in range(rng.randint(0, 6))}
    for _ in range(rng.randint(0, 3)):
        cuts.add(min(len(stream), rng.choice((4, 8, 9, 11, 20, 64 * KIB, 64 * KIB + 8))
                     + rng.randint(0, 3)))
    bounds = [0, *sorted(c for c in cuts if 0 < c < len(stream)), len(stream)]
    return [stream[a:b] for a, b in zip(bounds, bounds[1:])]


# --------------------------------------------------------------------------
# What must come back

def same(a, b):
    """Equal, and of the same types all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return (list(a) == list(b)
                and all(same(k, j) and same(a[k], b[j]) for k, j in zip(a, b)))
    return a == b


EXACT, ANY, END = "exact", "any", "end"


def expectations(frames, stream):
    """(what, reply) for each frame that the server reads off ``stream``,
    up to (END, None) where it must end the connection: the stream read as
    a server reads it, each payload decoded here."""
    out = []
    starts = {}
    at = 0
    for f in frames:
        starts[at] = f
        at += len(f.data)
    pos = 0
    while pos < len(stream):
        if len(stream) - pos < ring.HEADER.size:
            return out + [(END, None)]
        frame = starts.get(pos)       # None: a position that a lying header made
        (length,) = ring.HEADER.unpack_from(stream, pos)
        pos += ring.HEADER.size
        if length > ring.MAX_FRAME or length > len(stream) - pos:
            return out + [(END, None)]
        payload = stream[pos:pos + length]
        pos += length
        try:
            message = ring.loads(payload)
        except Exception:
            return out + [(END, None)]
        if frame is not None and same(message, frame.request):
            out.append((EXACT, (RESPONSE, frame.request[1], frame.expected)))
        else:
            out.append((ANY, None))
    return out


# --------------------------------------------------------------------------
# One connection

@dataclasses.dataclass
class Summary:
    connections: int = 0
    keyed: int = 0
    wrong_key: int = 0
    no_key: int = 0
    frames: dict = dataclasses.field(default_factory=dict)     # kind -> count
    exact: int = 0            # replies checked exactly
    unchecked: int = 0        # replies to mutated frames that decoded to something else
    refusals: int = 0         # "requires a key" replies
    refused: int = 0          # connections with a refused frame
    resets: int = 0           # connections reset with replies still due
    lost: int = 0             # replies due on those connections that did not come
    failures: list = dataclasses.field(default_factory=list)
    seconds: float = 0.0

    def add(self, other):
        for field in dataclasses.fields(self):
            mine, theirs = getattr(self, field.name), getattr(other, field.name)
            if isinstance(mine, dict):
                for k, v in theirs.items():
                    mine[k] = mine.get(k, 0) + v
            elif field.name != "seconds":
                setattr(self, field.name, mine + theirs)

    def text(self):
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(self.frames.items()))
        lines = [
            f"connections {self.connections} (with the key {self.keyed}, a wrong key "
            f"{self.wrong_key}, none {self.no_key}) in {self.seconds:.1f} s",
            f"frames {sum(self.frames.values())} ({kinds})",
            f"replies checked exactly {self.exact}; to mutated frames that decoded "
            f"otherwise {self.unchecked}; key refusals {self.refusals}",
            f"connections with a refused frame {self.refused}; reset with replies "
            f"due {self.resets} ({self.lost} replies lost"
            + (")" if SERVER_DRAINS else ", allowed until servers drain their input)"),
            f"failures {len(self.failures)}",
        ]
        return "\n".join(lines + [f"  {f}" for f in self.failures[:20]])


class Peer:
    """The client end of one connection: a socket read into a buffer."""

    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=READ_SECONDS)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def read(self, n):
        """``n`` bytes, or what came before the end of the stream."""
        while len(self.buf) < n:
            got = self.sock.recv(max(n - len(self.buf), 256 * KIB))
            if not got:
                break
            self.buf += got
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def reply(self):
        """The next reply decoded, or None at the end of the stream."""
        head = self.read(ring.HEADER.size)
        if not head:
            return None
        if len(head) < ring.HEADER.size:
            raise EOFError(f"the stream ends inside a header ({head!r})")
        (length,) = ring.HEADER.unpack(head)
        if length > 64 * MIB:
            raise ValueError(f"a reply header announces {length} bytes")
        payload = self.read(length)
        if len(payload) < length:
            raise EOFError(f"the stream ends inside a reply ({len(payload)} of {length} bytes)")
        return pickle.loads(payload)


# The labels of the proofs, written out here: this peer makes its proofs
# apart from velqo's own ends, and sends one even to a server that failed.
_SERVER_PROOF = b"velqo server"
_CLIENT_PROOF = b"velqo client"


def handshake(peer, key, nonce):
    """The key exchange; False when the server's proof does not match ``key``."""
    peer.sock.sendall(HELLO + nonce)
    reply = peer.read(64)
    if len(reply) < 64:
        raise EOFError("the server ended the key exchange")
    theirs, proof = reply[:32], reply[32:]
    trusted = hmac.compare_digest(
        proof, hmac.new(key, _SERVER_PROOF + nonce + theirs, "sha256").digest())
    peer.sock.sendall(hmac.new(key, _CLIENT_PROOF + theirs + nonce, "sha256").digest())
    return trusted


@dataclasses.dataclass
class Plan:
    """What connection ``index`` of a seed does, drawn from a generator of
    its own: the same in every run."""
    key: str | None          # None: to the plain server; else "right", "wrong", "none"
    frames: list
    due: list                # expectations(), or the end for a bad key
    half_close: bool         # the client ends its stream after the last frame
    pieces: list             # the stream, as it is sent
    pauses: list             # seconds before each piece
    nonce: bytes


def plan(index, seed, with_key=True):
    rng = random.Random(f"{seed}:{index}")
    # Small ids as clients number their calls (the layout of a frame with a
    # large part depends on it), sometimes ids of other encoded sizes.
    msgids = itertools.count(rng.choice((1, 1, 1, 250, 65534, 2**31 - 2, 2**40)))
    key = None
    if with_key and rng.random() < 0.5:
        key = rng.choices(("right", "wrong", "none"), (90, 5, 5))[0]
    frames = frames_of(rng, msgids)
    stream = b"".join(f.data for f in frames)
    due = expectations(frames, stream) if key in (None, "right") else [(END, None)]
    # Never keep the stream open after an incomplete last frame: the server
    # would wait for the rest.
    half_close = due[-1][0] == END or rng.random() < 0.5
    pieces = chunks(stream, rng)
    pauses = [rng.choice((0, 0, 0, 0.0005, 0.002)) for _ in pieces]
    return Plan(key, frames, due, half_close, pieces, pauses, rng.randbytes(32))


class Sender(threading.Thread):
    """Sends a plan's pieces, then ends the stream if the plan says so;
    keeps the error that stopped it."""

    def __init__(self, sock, p):
        super().__init__(daemon=True)
        self.sock, self.plan, self.error = sock, p, None

    def run(self):
        try:
            for piece, pause in zip(self.plan.pieces, self.plan.pauses):
                if pause:
                    time.sleep(pause)
                self.sock.sendall(piece)
            if self.plan.half_close:
                self.sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            self.error = e

    def was_reset(self):
        self.join(READ_SECONDS)
        return isinstance(self.error, (ConnectionResetError, BrokenPipeError))


def read_reply(peer, sender):
    """The next reply, or None at the end of the stream.  A reset reaches
    whichever call comes first: when sending saw it, reading sees an early
    end of the stream, which is the reset then."""
    try:
        reply = peer.reply()
    except EOFError:
        if sender.was_reset():
            raise ConnectionResetError from None
        raise
    if reply is None and sender.was_reset():
        raise ConnectionResetError
    return reply


def is_key_refusal(reply):
    return (isinstance(reply, tuple) and len(reply) == 3 and reply[:2] == (RESPONSE, None)
            and isinstance(reply[2], RemoteError)
            and reply[2].type_name.endswith("AuthenticationError"))


def exchange(p, peer, sender, s):
    """Run plan ``p`` on ``peer``, counting in ``s``; returns what went
    wrong, or None."""
    if p.key in ("right", "wrong"):
        right = p.key == "right"
        try:
            if handshake(peer, KEY if right else KEY + b"?", p.nonce) != right:
                return "the server proved " + ("a wrong key" if right else "a key it lacks")
        except (OSError, EOFError) as e:
            return None if not right else f"the key exchange failed: {e!r}"
    sender.start()
    due = [d for d in p.due if d[0] != END]
    # The server may end the connection at a refused frame, or at a mutated
    # one that decoded to something other than a request.
    may_end = len(due) < len(p.due) or any(what == ANY for what, _ in due)
    got = 0
    try:
        for what, expected in due:
            reply = read_reply(peer, sender)
            if reply is None:
                if what == ANY:
                    break
                return f"the connection ended before reply {got + 1} of {len(due)}"
            got += 1
            if what == EXACT:
                if not same(reply, expected):
                    return f"reply {got} is {_short(reply)}, not {_short(expected)}"
                s.exact += 1
            else:
                s.unchecked += 1
        else:
            if p.key == "none":
                reply = read_reply(peer, sender)
                if reply is not None and not is_key_refusal(reply):
                    return f"a client without a key got {_short(reply)}"
                s.refusals += reply is not None
            if p.half_close:          # the end of the stream, and nothing more
                extra = read_reply(peer, sender)
                if extra is not None:
                    return f"after the last reply due, the server sent {_short(extra)}"
    except ConnectionResetError:
        if not may_end:
            return f"connection reset after {got} of {len(due)} replies"
        if got < len(due):
            s.resets += 1
            s.lost += len(due) - got
            if SERVER_DRAINS:
                return f"connection reset after {got} of {len(due)} replies"
    except (EOFError, ValueError, pickle.UnpicklingError) as e:
        return f"a broken reply after {got} of {len(due)}: {e}"
    sender.join(READ_SECONDS)
    if sender.is_alive():
        return "sending did not end"
    if sender.error is not None and not may_end:
        return f"sending failed: {sender.error!r}"
    return None


def connection(index, seed, servers):
    """Run connection ``index`` of ``seed``; returns its Summary."""
    p = plan(index, seed, "key" in servers)
    s = Summary(connections=1, keyed=int(p.key == "right"), wrong_key=int(p.key == "wrong"),
                no_key=int(p.key == "none"),
                refused=int(p.key in (None, "right") and p.due[-1][0] == END))
    for f in p.frames:
        s.frames[f.kind] = s.frames.get(f.kind, 0) + 1
    peer = Peer(servers["plain" if p.key is None else "key"])
    sender = Sender(peer.sock, p)
    try:
        failure = exchange(p, peer, sender, s)
    except TimeoutError:
        failure = f"no reply or end within {READ_SECONDS:g} s"
    finally:
        # Shut down before closing: a sender still in sendall must not go on
        # with a descriptor number that another connection may get.
        try:
            peer.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if sender.ident is not None:
            sender.join(READ_SECONDS)
        peer.sock.close()
    if failure is not None:
        s.failures.append(f"connection {index} of seed {seed}: {failure} "
                          f"(frames: {[f.kind for f in p.frames]})")
    return s


def _short(obj):
    text = repr(obj)
    if len(text) <= 160:
        return text
    return f"{text[:120]}... ({len(text)} characters, sha1 {hashlib.sha1(text.encode()).hexdigest()[:10]})"


# --------------------------------------------------------------------------
# Servers

class Servers:
    """A plain server and one with the key, as subprocesses of this
    interpreter, their log lines in a temporary file."""

    def __init__(self, fault=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.procs = {}
        self.addresses = {}
        try:
            for name in ("plain", "key"):
                env = dict(os.environ)
                env.pop("VELQO_AUTHKEY", None)
                if name == "key":
                    env["VELQO_AUTHKEY"] = KEY.decode()
                proc = subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), "--serve",
                     *(["--fault", fault] if fault else [])],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                    text=True, env=env)
                self.procs[name] = proc
                line = proc.stdout.readline()
                if not line.startswith("port "):
                    raise RuntimeError(f"the {name} server did not start: {self.tail()}")
                self.addresses[name] = ("127.0.0.1", int(line.split()[1]))
        except BaseException:
            self.stop()
            raise

    def dead(self):
        return {name: p.returncode for name, p in self.procs.items() if p.poll() is not None}

    def check(self):
        """Failures found at the end: a server gone, not answering, or not
        exiting cleanly."""
        from velqo.client import Client
        found = [f"the {name} server exited with {code}" for name, code in self.dead().items()]
        for name, (host, port) in self.addresses.items():
            if name in self.dead():
                continue
            try:
                with Client(ALIAS, host, port, authkey=KEY if name == "key" else None) as c:
                    if c.ping(b"still here") != b"still here":
                        found.append(f"the {name} server answered a ping wrongly")
            except Exception as e:
                found.append(f"the {name} server did not answer a ping: {e!r}")
        found += [f"the {name} server exited with {code}" for name, code in self.stop().items()
                  if code != 0 and f"the {name} server exited with {code}" not in found]
        if found:
            found.append(f"server log: {self.tail()}")
        return found

    def stop(self):
        codes = {}
        for name, proc in self.procs.items():
            try:
                proc.stdin.close()
                codes[name] = proc.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                proc.kill()
                codes[name] = proc.wait()
            proc.stdout.close()
        self.procs = {}
        return codes

    def tail(self, size=3000):
        self.log.flush()
        self.log.seek(0)
        text = self.log.read()
        return text[-size:]


def serve(fault):
    import velqo
    target = FaultyTarget(fault) if fault else Target()
    with velqo.serving(target, alias=ALIAS, port=None) as handle:
        print("port", handle.port, flush=True)
        os.dup2(2, 1)                # anything printed later goes to the log
        sys.stdin.read()             # until the fuzzer closes it


# --------------------------------------------------------------------------
# A run

def run(seed=1, connections=None, seconds=None, workers=4, servers=None, only=None,
        fault=None):
    """Run ``connections`` connections (or for ``seconds``) on ``workers``
    threads against ``servers`` ({"plain": address, "key": address}; by
    default two started here and checked at the end); returns the Summary."""
    own = None
    if servers is None:
        own = Servers(fault)
        servers = own.addresses
    total = Summary(connections=0)
    lock = threading.Lock()
    indexes = iter([only]) if only is not None else itertools.count()
    if connections is not None and only is None:
        indexes = iter(range(connections))
    started = time.monotonic()

    def work():
        while True:
            with lock:
                if seconds is not None and time.monotonic() - started > seconds:
                    return
                if own is not None and own.dead():
                    return
                index = next(indexes, None)
            if index is None:
                return
            try:
                result = connection(index, seed, servers)
            except Exception as e:        # a fault of this script, or a server gone
                result = Summary(connections=1,
                                 failures=[f"connection {index} of seed {seed}: {e!r}"])
            with lock:
                total.add(result)

    try:
        threads = [threading.Thread(target=work, daemon=True) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if own is not None:           # a server's fate first: it explains the rest
            total.failures[:0] = own.check()
    total.seconds = time.monotonic() - started
    return total


def _address(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    limit = parser.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float)
    limit.add_argument("--connections", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--only", type=int, help="run only connection ONLY of the seed")
    parser.add_argument("--address", type=_address, help="a plain server to fuzz")
    parser.add_argument("--key-address", type=_address, help="a server with --key to fuzz")
    parser.add_argument("--key", help="the key of --key-address")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--fault", choices=("corrupt", "drop"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve:
        serve(args.fault)
        return 0
    servers = None
    if args.address or args.key_address:
        servers = {}
        if args.address:
            servers["plain"] = args.address
        if args.key_address:
            global KEY
            KEY = (args.key or "").encode()
            servers["key"] = args.key_address
    if args.seconds is None and args.connections is None:
        args.seconds = 60.0
    summary = run(args.seed, args.connections, args.seconds, args.workers, servers,
                  args.only, args.fault)
    print(f"Python {sys.version.split()[0]}, seed {args.seed}, {args.workers} workers")
    print(summary.text(), flush=True)
    return 1 if summary.failures else 0


if __name__ == "__main__":
    sys.exit(main())
