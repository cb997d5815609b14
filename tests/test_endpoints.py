"""Clients of several servers: how calls are spread, and what happens to a
call when a server fails before or after it was sent."""

import asyncio
import contextlib
import socket
import threading
import time

import pytest

import velqo
from velqo import endpoints
from velqo.aio import AsyncClient
from velqo.client import Client
from velqo.endpoints import AsyncSpreadClient, SpreadClient

from support import free_port


class Counted:
    """Counts the calls it ran, under the name of its server."""

    def __init__(self, name):
        self.name = name
        self.runs = 0
        self.lock = threading.Lock()

    def who(self):
        with self.lock:
            self.runs += 1
        return self.name

    def nap(self, seconds):
        time.sleep(seconds)
        return self.who()

    def fail(self):
        with self.lock:
            self.runs += 1
        raise ConnectionResetError("raised by the function itself")


@contextlib.contextmanager
def servers(count, alias="calc"):
    """``count`` servers of ``alias`` on loopback: yields [(handle,
    Counted)]."""
    started = []
    try:
        for i in range(count):
            obj = Counted(f"s{i}")
            started.append((velqo.serving(obj, alias=alias, port=None), obj))
        yield started
    finally:
        for handle, _ in started:
            handle.stop(1)


def address(handle):
    return f"127.0.0.1:{handle.port}"


class Swallower:
    """A server that reads a request and closes the connection without a
    reply, as one does that dies while running it; counts the requests
    that reached it whole."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.received = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.sock.getsockname()[1]}"

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(5)
                header = conn.recv(8, socket.MSG_WAITALL)
                if len(header) == 8:
                    body = conn.recv(int.from_bytes(header, "big"),
                                     socket.MSG_WAITALL)
                    if body:
                        self.received += 1

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


@pytest.fixture
def swallower():
    s = Swallower()
    yield s
    s.close()


# --- spreading --------------------------------------------------------------

@pytest.mark.parametrize("alias, make", [
    ("calc", lambda eps: Client("calc", endpoints=eps)),
    ("", lambda eps: Client(eps, timeout=5)),     # the empty alias
])
def test_calls_in_turn_reach_every_server(alias, make):
    with servers(3, alias=alias) as started:
        with make([address(h) for h, _ in started]) as client:
            assert isinstance(client, SpreadClient)
            names = [client.who() for _ in range(30)]
        assert {n: names.count(n) for n in set(names)} == \
            {"s0": 10, "s1": 10, "s2": 10}


def test_a_busy_server_gets_no_call_while_others_are_idle():
    with servers(3) as started:
        objs = {o.name: o for _, o in started}
        with Client("calc", endpoints=[address(h) for h, _ in started],
                    pool=2) as client:
            slow = threading.Thread(target=client.nap, args=(1.0,))
            slow.start()
            while sum(o.runs for o in objs.values()) == 0 and \
                    not any(s.outstanding for s in client._spread.states):
                time.sleep(0.01)
            busy = next(s for s in client._spread.states if s.outstanding)
            names = [client.who() for _ in range(20)]
            slow.join()
        busy_name = {address(h): o.name for h, o in started}[busy.address]
        assert busy_name not in names
        assert len(set(names)) == 2


# --- failures ---------------------------------------------------------------

def test_a_refused_endpoint_leaves_rotation_and_costs_no_call():
    dead = f"127.0.0.1:{free_port()}"
    with servers(2) as started:
        with Client("calc", endpoints=[dead] +
                    [address(h) for h, _ in started]) as client:
            names = [client.who() for _ in range(12)]
            state = next(s for s in client._spread.states
                         if s.address == dead)
            assert state.down_until           # out of rotation
        assert len(names) == 12
        assert sum(o.runs for _, o in started) == 12   # each ran once


def test_all_refused_raises_naming_an_endpoint():
    dead = [f"127.0.0.1:{free_port()}" for _ in range(2)]
    with Client("calc", endpoints=dead, timeout=2) as client:
        with pytest.raises(ConnectionError) as info:
            client.who()
    assert any(d in str(info.value) for d in dead)


# Which calls whose reply was lost go to another server: (the client's
# idempotent=, with_options(idempotent=) for the call or None, whether it
# is sent again).
LOST_REPLY = [
    (False, None, False),
    (True, None, True),
    (False, True, True),
    (True, False, False),
]


@pytest.mark.parametrize("default, per_call, again", LOST_REPLY)
def test_a_lost_reply_is_retried_only_when_allowed(swallower, default,
                                                   per_call, again):
    with servers(1) as [(handle, obj)]:
        # The swallower first: in turn, the first call goes to it.
        client = Client("calc", endpoints=[swallower.address,
                                           address(handle)],
                        idempotent=default, timeout=5)
        with client:
            client._spread._turn = -1
            first = client._spread.states[0]
            assert first.address == swallower.address
            target = client if per_call is None else \
                client.with_options(idempotent=per_call)
            if again:
                assert target.who() == "s0"
            else:
                with pytest.raises(ConnectionError) as info:
                    target.who()
                assert swallower.address in str(info.value)
    assert swallower.received == 1
    assert obj.runs == (1 if again else 0)


def test_a_remote_error_is_never_retried():
    with servers(2) as started:
        with Client("calc", endpoints=[address(h) for h, _ in started],
                    idempotent=True) as client:
            with pytest.raises(ConnectionResetError) as info:
                client.fail()
            assert "raised by the function itself" in str(info.value)
            assert all(not s.down_until for s in client._spread.states)
    assert sum(o.runs for _, o in started) == 1


def test_a_server_back_on_its_port_returns_to_rotation():
    port = free_port()
    with servers(1) as [(handle, _)]:
        client = Client("calc", endpoints=[f"127.0.0.1:{port}",
                                           address(handle)])
        client._spread._backoff = (0.1, 0.2)
        with client:
            for _ in range(4):
                client.who()
            late = velqo.serving(Counted("late"), alias="calc", port=port)
            try:
                deadline = time.monotonic() + 10
                while any(s.down_until for s in client._spread.states) \
                        and time.monotonic() < deadline:
                    time.sleep(0.05)
                names = {client.who() for _ in range(6)}
            finally:
                client.close()
                late.stop(1)
        assert names == {"s0", "late"}


def test_a_batch_goes_to_one_server_whole():
    with servers(2) as started:
        with Client("calc", endpoints=[address(h) for h, _ in started]) \
                as client:
            with client.batch() as b:
                for _ in range(5):
                    b.who()
    assert len(set(b.results)) == 1


def test_addresses_are_checked():
    for bad in ["calc", "host:", ":80", "h:99999", ("h", "80"), 80]:
        with pytest.raises(ValueError):
            Client("calc", endpoints=[bad])
    with pytest.raises(ValueError):
        Client("calc", endpoints=[])
    with pytest.raises(TypeError):
        Client("calc", "127.0.0.1", endpoints=["127.0.0.1:1"])
    # The options of the single clients, checked before any is needed.
    with pytest.raises(TypeError):
        Client("calc", registry="etcd://127.0.0.1:1", no_such_option=1)
    with pytest.raises(ValueError):
        AsyncClient("calc", registry="etcd://127.0.0.1:1", pool=0)


# --- the asyncio client -------------------------------------------------------

def test_async_calls_spread_and_move_past_a_refused_endpoint():
    dead = f"127.0.0.1:{free_port()}"

    async def run(eps):
        async with AsyncClient("calc", endpoints=eps) as client:
            assert isinstance(client, AsyncSpreadClient)
            return await asyncio.gather(*(client.who() for _ in range(30)))

    with servers(3) as started:
        names = asyncio.run(run([dead] + [address(h) for h, _ in started]))
    assert len(names) == 30 and set(names) == {"s0", "s1", "s2"}
    assert sum(o.runs for _, o in started) == 30


@pytest.mark.parametrize("idempotent", [False, True])
def test_async_lost_reply(swallower, idempotent):
    async def run(eps):
        async with AsyncClient("calc", endpoints=eps, timeout=5) as client:
            client._spread._turn = -1
            return await client.with_options(idempotent=idempotent).who()

    with servers(1) as [(handle, obj)]:
        eps = [swallower.address, address(handle)]
        if idempotent:
            assert asyncio.run(run(eps)) == "s0"
        else:
            with pytest.raises(ConnectionError) as info:
                asyncio.run(run(eps))
            assert swallower.address in str(info.value)
    assert swallower.received == 1
    assert obj.runs == int(idempotent)


def test_a_client_dropped_unclosed_leaves_no_probing_thread():
    import gc
    dead = f"127.0.0.1:{free_port()}"
    before = set(threading.enumerate())
    with servers(1) as [(handle, _)]:
        client = Client("calc", endpoints=[dead, address(handle)])
        client._spread._backoff = (0.05, 0.1)
        for _ in range(3):
            client.who()                  # the dead one fails: a probe
        probing = [t for t in set(threading.enumerate()) - before
                   if t.name.startswith("velqo probe")]
        assert probing
        for state in client._spread.states:
            state.client.close()
        del client, state
        gc.collect()
        for t in probing:
            t.join(5)
        assert not any(t.is_alive() for t in probing)
