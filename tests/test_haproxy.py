"""The HAProxy example: its health check is a velqo ping that a server
answers, and clients behind it reach every server through one address."""

import logging
import re
import socket

import pytest

import velqo
from velqo import ring
from velqo.client import Client
from velqo.protocol import REQUEST, RESPONSE

from haproxies import HAPROXY, HAProxy, check_bytes, render
from support import free_port


class Named:
    def __init__(self, name):
        self.name = name

    def who(self):
        return self.name


def test_the_check_is_a_ping_in_the_protocol_of_now():
    request, reply = check_bytes()
    assert request == ring.encode((REQUEST, 1, "calc.ping", ("hc",), {}))
    assert reply == ring.encode((RESPONSE, 1, "hc"))
    # And a server sends exactly that reply.
    with velqo.serving(Named("a"), alias="calc", port=None) as handle:
        with socket.create_connection(("127.0.0.1", handle.port), 5) as s:
            s.sendall(request)
            got = b""
            while len(got) < len(reply):
                chunk = s.recv(len(reply) - len(got))
                if not chunk:
                    break
                got += chunk
    assert got == reply


#: The lines that a check costs a server, as (level, pattern): it
#: connects, and ends with a reset (HAProxy's way of closing a check).
CHECK_LINES = [("INFO", r"Client \(.*\) connected$"),
               ("CRITICAL", r"ConnectionResetError .*reset by peer"),
               ("CRITICAL", r"Client\(.*\) disconnected!$")]


@pytest.fixture
def proxy(tmp_path):
    """Start HAProxy in front of ``servers``: a function that returns the
    HAProxy and its address; killed at the end."""
    started = []

    def start(servers):
        bind = f"127.0.0.1:{free_port()}"
        stats = tmp_path / "stats.sock"
        config = tmp_path / "haproxy.cfg"
        config.write_text(render(bind, servers, stats))
        started.append(HAProxy(config, stats))
        return started[-1], bind

    yield start
    for p in started:
        p.stop()


pytestmark = pytest.mark.skipif(HAPROXY is None, reason="haproxy is not "
                                "installed (Debian: apt-get install haproxy)")


def test_checks_tell_up_from_down_and_calls_reach_every_server(proxy,
                                                                caplog):
    handles = [velqo.serving(Named(f"s{i}"), alias="calc", port=None)
               for i in range(3)]
    # Down for the check: nothing listening; a server of another alias
    # (its reply to calc.ping is an error, not the bytes expected).
    other = velqo.serving(Named("x"), alias="other", port=None)
    dead = f"127.0.0.1:{free_port()}"
    try:
        with caplog.at_level(logging.INFO, logger="velqo.calc"):
            haproxy, bind = proxy([f"127.0.0.1:{h.port}" for h in handles] +
                                  [f"127.0.0.1:{other.port}", dead])
            wanted = {"s0": "UP", "s1": "UP", "s2": "UP", "s3": "DOWN",
                      "s4": "DOWN"}
            assert haproxy.wait_states(wanted) == wanted
            host, port = bind.rsplit(":", 1)
            clients = [Client("calc", host=host, port=int(port), timeout=5)
                       for _ in range(6)]
            names = {c.who() for c in clients}
            for c in clients:
                c.close()
        assert names == {"s0", "s1", "s2"}
        # What a check costs a server's log: the connection's lines, and
        # the reset that HAProxy ends a check with; nothing else.
        lines = [(r.levelname, r.getMessage()) for r in caplog.records
                 if r.name == "velqo.calc"]
        unexpected = [(level, text) for level, text in lines
                      if "serving at" not in text and "Stopping" not in text
                      and not any(level == want and re.match(pattern, text)
                                  for want, pattern in CHECK_LINES)]
        assert unexpected == []
        assert sum(1 for _, t in lines if t.endswith(" connected")) >= 3
    finally:
        for h in handles + [other]:
            h.stop(0)
