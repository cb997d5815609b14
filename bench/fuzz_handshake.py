"""Fuzzing of the protocol core without I/O: the key exchange and the
parsing of replies.

Key exchange.  Each case takes one end (client or server) and feeds it a
stream made from the bytes a good peer would send, then perhaps mutated
(bytes flipped, cut short, swapped for garbage), in a random chunking that
never passes what the end wants.  The proofs of the good peer are made
here with hmac, apart from velqo.  The end must:

  - accept the stream exactly when it is the good one, and then want no
    more bytes;
  - refuse anything else with AuthenticationError only (a server refuses a
    first message other than HELLO at once, with its refusal and the
    header it read), having taken no byte past the message it refused;
  - when the stream ends early, name that with ``lost`` and ``timed_out``
    (ConnectionClosed or AuthenticationError), never raise.

Replies.  Each case builds a random message (tuples and lists of odd
lengths, markers of any type, message ids that are unhashable or compare
badly, RemoteErrors with any fields) and checks that ``parse_reply`` and
``answer_to`` only ever return, raise ProtocolError, or raise the refusal
of a message that is one.

    python fuzz_handshake.py [--cases N] [--seed K]

Case I of seed K is the same in every run.  Prints a summary and exits
with 1 when anything was found.
"""

import argparse
import hmac
import os
import random
import sys

from velqo import ring
from velqo.handshake import HELLO
from velqo.protocol import (RESPONSE, AuthenticationError, ClientHandshake,
                            HandshakeError, RemoteError, ServerHandshake,
                            answer_to, parse_reply, refusal_reply)

KEY = b"fuzzing key"


def _hmac(key, label, first, second):
    return hmac.new(key, label + first + second, "sha256").digest()


def mutate(rng, data):
    """``data`` unchanged (None), or changed in one of a few ways (maybe
    with bytes after it, which the end must leave unread)."""
    way = rng.randrange(6)
    if way == 0 or not data:
        return None
    original, data = data, bytearray(data)
    if way == 1:
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif way == 2:
        del data[rng.randrange(len(data)):]            # cut short
    elif way == 3:
        data = bytearray(rng.randbytes(len(data)))     # garbage, same length
    elif way == 4:
        data[rng.randrange(len(data))] = rng.randrange(256)
    else:
        data = data[:rng.randrange(len(data))] + rng.randbytes(
            rng.randrange(1, 80))
    # Bytes past the message are not read: what counts is what is.
    return None if data[:len(original)] == original else bytes(data)


def feed(rng, end, stream):
    """Feed ``stream`` in random pieces, as long as ``end`` wants more;
    what it answered.  ``end.received`` counts the bytes it took."""
    out, start = b"", end.received
    while end.received - start < len(stream) and end.wanted:
        taken = end.received - start
        out += end.receive(stream[taken:taken + rng.randint(1, end.wanted)])
    return out


def server_case(rng):
    server = ServerHandshake(KEY, "client fz")
    good_hello = HELLO + rng.randbytes(32)
    hello = mutate(rng, good_hello)           # None: unchanged
    # Bytes past the hello would be the proof, which answers the challenge:
    # they come after it.
    sent = (good_hello if hello is None else hello)[:40]
    if hello is not None and hello[:40] == good_hello:
        hello = None
    try:
        challenge = feed(rng, server, sent)
    except AuthenticationError as e:
        assert server.refusal is not None, e
        assert not sent.startswith(HELLO), "refused a hello"
        assert server.head == sent[:8] and server.received == 8
        assert str(e) == "client fz offered no authentication key", e
        return "refused"
    if not challenge:                         # cut short before the nonce
        assert server.wanted and len(sent) < 40, (server.wanted, sent)
        return check_lost(server)
    assert len(challenge) == 64 and server.received == 40
    assert sent[:8] == HELLO, "took something else for a hello"
    # The proof answers the nonce as it was sent (changed or not).
    good = _hmac(KEY, b"velqo client", challenge[:32], sent[8:40])
    proof = mutate(rng, good)
    try:
        feed(rng, server, good if proof is None else proof)
    except AuthenticationError as e:
        assert proof is not None, "refused the good proof"
        assert str(e) == "client fz failed authentication: wrong key", e
        assert server.received == 72, server.received
        return "wrong proof"
    if server.wanted:
        assert proof is not None and len(proof) < 32
        return check_lost(server)
    assert proof is None, "accepted a changed proof"
    assert server.done
    return "accepted"


def client_case(rng):
    client = ClientHandshake(KEY, "server fz")
    hello = client.start()
    assert hello.startswith(HELLO) and len(hello) == 40
    sn = rng.randbytes(32)
    good = sn + _hmac(KEY, b"velqo server", hello[8:], sn)
    changed = mutate(rng, good)
    try:
        answer = feed(rng, client, good if changed is None else changed)
    except AuthenticationError as e:
        assert changed is not None, "refused the good reply"
        assert "its key differs" in str(e), e
        assert client.received == 64, "refused before the reply was in"
        return "wrong proof"
    if client.wanted:
        assert answer == b""
        return check_lost(client)
    assert changed is None, "accepted a changed reply"
    assert answer == _hmac(KEY, b"velqo client", sn, hello[8:])
    return "accepted"


def check_lost(end):
    for error in (end.lost(EOFError()), end.lost(ConnectionResetError()),
                  end.timed_out(1.0)):
        assert isinstance(error, (ring.ConnectionClosed,
                                  AuthenticationError)), error
    return "cut short"


class Odd:
    """A value whose comparison raises."""

    def __eq__(self, other):
        raise RuntimeError("no comparing")

    __hash__ = None


def odd_value(rng, depth=0):
    kinds = [lambda: None, lambda: rng.randrange(-3, 1000), lambda: 1.0,
             lambda: True, lambda: "x" * rng.randrange(5), lambda: b"\0",
             Odd, lambda: [1], lambda: {"a": 1},
             lambda: RemoteError(*[odd_value(rng, depth + 1)
                                   for _ in range(rng.randrange(6))])]
    if depth < 2:
        kinds.append(lambda: random_message(rng, depth + 1))
    return rng.choice(kinds)()


def random_message(rng, depth=0):
    if rng.random() < 0.2:
        return list(refusal_reply(rng.choice([HandshakeError,
                                              AuthenticationError]), "no"))
    parts = [rng.choice([RESPONSE, RESPONSE, 0, odd_value(rng, depth)]),
             rng.choice([1, None, odd_value(rng, depth)]),
             odd_value(rng, depth)]
    parts = parts[:rng.randrange(5)] + [odd_value(rng, depth)
                                       for _ in range(rng.randrange(2))]
    return rng.choice([tuple, list])(parts)


def reply_case(rng):
    message = random_message(rng)
    try:
        parsed = parse_reply(message, "fz")
        answer_to(message, (0, 1, "fz.f", (), {}), "fz")
    except HandshakeError as e:
        assert message[1] is None and isinstance(message[2], RemoteError)
        assert "fz refused the connection" in str(e)
        return "refusal"
    except ring.ProtocolError as e:
        assert str(e).startswith("reply from fz does not answer request 1")
        return "not an answer"
    assert parsed is not None and parsed[0] == 1
    return "answer"


CASES = [server_case, client_case, reply_case]


def run(cases, seed):
    """Run ``cases`` cases of seed ``seed``; (counts of the outcomes,
    failures as (case, text))."""
    counts, failures = {}, []
    for i in range(cases):
        rng = random.Random(f"{seed}:{i}")
        case = CASES[i % len(CASES)]
        try:
            outcome = case(rng)
        except Exception as e:          # noqa: BLE001  every one is a find
            failures.append((i, f"{case.__name__}: {type(e).__name__}: {e}"))
            continue
        key = f"{case.__name__} {outcome}"
        counts[key] = counts.get(key, 0) + 1
    return counts, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=30000)
    parser.add_argument("--seed", type=int,
                        default=int.from_bytes(os.urandom(4), "big"))
    args = parser.parse_args()
    counts, failures = run(args.cases, args.seed)
    print(f"seed {args.seed}: {args.cases} cases")
    for key in sorted(counts):
        print(f"  {key}: {counts[key]}")
    shown = {}
    for i, text in failures:
        kind = text.partition(":")[0]
        shown[kind] = shown.get(kind, 0) + 1
        if shown[kind] <= 5:            # a few of each kind
            print(f"FOUND case {i}: {text}")
    if failures:
        print(f"found {len(failures)} in all")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
