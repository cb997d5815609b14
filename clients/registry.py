"""Discovery through etcd: servers register their address, clients watch.

A server of alias "calc" at 10.0.0.1:7000 puts the key
``velqo/calc/10.0.0.1:7000`` with the value
``{"address": "10.0.0.1:7000", "tls": false, "key": true}`` (whether a
client needs TLS or a key; never the key) under a lease of ``TTL`` seconds
that it keeps alive.  Stopping revokes the lease, which deletes the key; a
server that dies loses it when the lease runs out.  When etcd comes back
after an outage, the server registers again.

Clients (``velqo.endpoints``) read the keys under ``velqo/calc/`` and
watch them, so that a server added or removed is seen at once.  While etcd
cannot be reached they keep the servers they know, and say so once in the
log.

This speaks etcd's own v3 API through its JSON gateway (``/v3/...``, keys
and values in base64), with ``http.client``: no client library to install,
and the gateway is part of every etcd since 3.3.  A registry is written
"etcd://HOST:PORT" (several: "etcd://H1:P1,H2:P2", tried in turn).

``register(registry, alias, address)`` registers once and keeps the lease
alive until ``.stop()``: what a process that runs several servers of one
address (a supervisor of workers) calls for them all.
"""

from __future__ import annotations

import base64
import http.client
import json
import logging
import threading
import time
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

__all__ = ["register", "servers", "Registration", "Watch",
           "parse_registry", "TTL", "PREFIX"]

log = logging.getLogger("velqo.registry")

#: Seconds a registration outlives its server's last keep-alive.
TTL = 3
#: Seconds for one request to etcd.
REQUEST_TIMEOUT = 2.0
#: Seconds a watch waits for news before it reads the keys again.
WATCH_IDLE = 10.0
#: What the keys of every alias start with.
PREFIX = "velqo/"
#: Seconds that clients take to see a registration go (a watch event).
WATCH_LATENCY = 0.2
#: Seconds after an outage of etcd during which clients keep the servers
#: that it no longer lists (one that lost its data lists none), while the
#: servers register again.
REJOIN = 3.0


def parse_registry(url: str) -> list[tuple[str, int]]:
    """The (host, port) of each etcd of "etcd://HOST:PORT[,HOST:PORT]"."""
    if not isinstance(url, str):
        raise TypeError(f"registry must be a str, not {type(url).__name__}")
    scheme, _, rest = url.partition("://")
    if scheme != "etcd" or not rest:
        raise ValueError(f"a registry is \"etcd://HOST:PORT\", not {url!r}")
    members = []
    for part in rest.rstrip("/").split(","):
        try:
            parsed = urlsplit(f"//{part}")
            host, port = parsed.hostname, parsed.port
        except ValueError:
            host = port = None
        if not host or not port:
            raise ValueError(f"a registry is \"etcd://HOST:PORT\", not "
                             f"{url!r}")
        members.append((host, port))
    return members


def _b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def _unb64(text: str) -> str:
    return base64.b64decode(text).decode()


def _range_end(prefix: str) -> str:
    """The end of the range of keys that start with ``prefix``."""
    raw = bytearray(prefix.encode())
    raw[-1] += 1                          # prefixes end with "/"
    return base64.b64encode(bytes(raw)).decode()


def alias_prefix(alias: str) -> str:
    return f"{PREFIX}{alias}/"


class Etcd:
    """Requests to one of a registry's members; the member that answered
    last is tried first."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.members = parse_registry(url)

    def post(self, path: str, body: dict[str, Any],
             timeout: float = REQUEST_TIMEOUT) -> dict[str, Any]:
        error: Exception | None = None
        for i, (host, port) in enumerate(self.members):
            conn = http.client.HTTPConnection(host, port, timeout=timeout)
            try:
                conn.request("POST", path, json.dumps(body),
                             {"Content-Type": "application/json"})
                response = conn.getresponse()
                data = response.read(1 << 20)
                if response.status != 200:
                    raise OSError(f"etcd at {host}:{port} answered {path} "
                                  f"with {response.status}: {data[:200]!r}")
                reply: dict[str, Any] = json.loads(data)
                if not isinstance(reply, dict):
                    raise ValueError(f"etcd at {host}:{port} answered {path} "
                                     f"with no JSON object")
            except (OSError, ValueError, http.client.HTTPException) as e:
                error = e
                continue
            finally:
                conn.close()
            if i:                         # try this one first next time
                self.members.insert(0, self.members.pop(i))
            return reply
        raise ConnectionError(f"cannot reach the registry {self.url}: "
                              f"{error}")

    def watch(self, prefix: str, revision: int) -> tuple[Any, Any]:
        """An open watch of the keys under ``prefix`` from ``revision``:
        (connection, response) whose lines are the watch's events."""
        body = {"create_request": {"key": _b64(prefix),
                                   "range_end": _range_end(prefix),
                                   "start_revision": revision}}
        host, port = self.members[0]
        conn = http.client.HTTPConnection(host, port, timeout=WATCH_IDLE)
        try:
            conn.request("POST", "/v3/watch", json.dumps(body),
                         {"Content-Type": "application/json"})
            response = conn.getresponse()
            if response.status != 200:
                raise OSError(f"etcd at {host}:{port} answered the watch "
                              f"with {response.status}")
        except BaseException:
            conn.close()
            if len(self.members) > 1:
                self.members.append(self.members.pop(0))
            raise
        return conn, response


class Registration:
    """The registration of one server: ``alias`` at ``address``
    ("host:port"), kept alive on a thread of its own until ``stop()``."""

    def __init__(self, registry: str, alias: str, address: str, *,
                 tls: bool = False, key: bool = False,
                 ttl: float = TTL) -> None:
        from .endpoints import address_text, parse_address
        host, port, unix = parse_address(address)
        if unix is not None:
            raise ValueError("a server on a Unix socket cannot register: "
                             "other hosts cannot reach it")
        if host in ("0.0.0.0", "::", ""):
            raise ValueError(f"{address} is no address a client can reach: "
                             f"say which with --advertise HOST:PORT")
        if not ttl >= 1:
            raise ValueError(f"the registration's TTL is at least 1 s, not "
                             f"{ttl!r}")
        self.etcd = Etcd(registry)
        self.alias = alias
        self.address = address_text(host, port, None)
        self.ttl = int(ttl)
        self._key = _b64(alias_prefix(alias) + self.address)
        self._value = _b64(json.dumps({"address": self.address,
                                       "tls": bool(tls), "key": bool(key)}))
        self._lease: str | None = None
        self._stop = threading.Event()
        self._registered = threading.Event()
        self._thread = threading.Thread(
            target=self._run, daemon=True,
            name=f"velqo registration {alias or '(no alias)'}")

    def start(self, wait: float = REQUEST_TIMEOUT) -> Registration:
        """Start keeping the registration; wait up to ``wait`` seconds for
        the first one (etcd unreachable: it registers once it can)."""
        self._thread.start()
        self._registered.wait(wait)
        return self

    @property
    def registered(self) -> bool:
        return self._registered.is_set()

    def _run(self) -> None:
        reachable = True
        while not self._stop.is_set():
            try:
                if self._lease is None or not self._keep_alive():
                    self._register()
                if not reachable:
                    log.warning("registry %s reachable again: %s registered "
                                "at %s", self.etcd.url, self.alias,
                                self.address)
                reachable = True
                self._registered.set()
                pause = self.ttl / 3
            except (OSError, ValueError, KeyError) as e:
                if reachable:
                    log.warning("registry %s unreachable (%s): %s registers "
                                "again once it is back", self.etcd.url, e,
                                self.alias)
                reachable = False
                pause = 0.5
            self._stop.wait(pause)

    def _register(self) -> None:
        reply = self.etcd.post("/v3/lease/grant", {"TTL": self.ttl})
        lease = reply["ID"]
        self.etcd.post("/v3/kv/put", {"key": self._key, "value": self._value,
                                      "lease": lease})
        self._lease = lease
        log.info("%s registered at %s in %s (lease %s s)", self.alias,
                 self.address, self.etcd.url, self.ttl)

    def _keep_alive(self) -> bool:
        """Renew the lease; False when it has run out."""
        reply = self.etcd.post("/v3/lease/keepalive", {"ID": self._lease})
        return int(reply.get("result", {}).get("TTL", 0)) > 0

    def stop(self) -> None:
        """Deregister: revoke the lease (which deletes the key)."""
        self._stop.set()
        if self._thread.ident is not None:
            self._thread.join()
        lease, self._lease = self._lease, None
        self._registered.clear()
        if lease is None:
            return
        try:
            self.etcd.post("/v3/lease/revoke", {"ID": lease})
        except OSError as e:
            log.warning("deregistering %s from %s failed (%s): it goes "
                        "when its lease runs out", self.alias, self.etcd.url,
                        e)


def register(registry: str, alias: str, address: str, *, tls: bool = False,
             key: bool = False, ttl: float = TTL) -> Registration:
    """Register ``alias`` at ``address`` ("host:port") in ``registry``
    ("etcd://HOST:PORT") and keep it alive until the returned
    registration's ``stop()``."""
    return Registration(registry, alias, address, tls=tls, key=key,
                        ttl=ttl).start()


def read(etcd: Etcd, alias: str) -> tuple[list[str], int]:
    """The addresses registered for ``alias`` now, and the revision of
    etcd that they were read at."""
    prefix = alias_prefix(alias)
    reply = etcd.post("/v3/kv/range", {"key": _b64(prefix),
                                       "range_end": _range_end(prefix)})
    addresses = []
    for kv in reply.get("kvs", []):
        try:
            value = json.loads(_unb64(kv["value"]))
            addresses.append(str(value["address"]))
        except (ValueError, KeyError, TypeError):
            log.warning("registry %s: an entry of %r that is no server's: "
                        "%.100r", etcd.url, alias, kv.get("value"))
    return sorted(addresses), int(reply["header"]["revision"])


def servers(registry: str, alias: str) -> list[str]:
    """The addresses registered for ``alias`` in ``registry`` now."""
    return read(Etcd(registry), alias)[0]


class Watch:
    """The servers of ``alias`` in ``registry``, followed on a thread:
    ``on_change()`` gives the function that takes the list each time it
    changes (a weak reference to a client's method), or None when its
    client is gone, which ends the watch."""

    def __init__(self, registry: str, alias: str,
                 on_change: Callable[[], Callable[[list[str]], None] | None]
                 ) -> None:
        self.etcd = Etcd(registry)
        self.alias = alias
        self._prefix = alias_prefix(alias)
        self._on_change = on_change
        self._known: list[str] | None = None
        self._stop = threading.Event()
        self._conn: Any = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(
            target=self._run, daemon=True,
            name=f"velqo watch {alias or '(no alias)'}")

    def start(self) -> None:
        """Read the servers now (so that the first call has them), then
        watch on the thread."""
        try:
            revision = self._read()
        except (OSError, ValueError, KeyError) as e:
            log.warning("registry %s unreachable (%s): no server of %r is "
                        "known until it answers", self.etcd.url, e,
                        self.alias)
            revision = None
        self._first = revision
        self._thread.start()

    def _read(self, keep: bool = False) -> int:
        """Read the servers; hand them on if they changed (``keep``: add
        those that came, keep those that went); return the revision
        read."""
        addresses, revision = read(self.etcd, self.alias)
        if keep:
            addresses = list(set(addresses) | set(self._known or ()))
        addresses.sort()
        if addresses != self._known:
            self._known = addresses
            handler = self._on_change()
            if handler is None:
                self._stop.set()           # nobody to tell
                return revision
            try:
                handler(addresses)
            except ValueError as e:
                log.warning("registry %s: %s", self.etcd.url, e)
            del handler
        return revision

    def _run(self) -> None:
        revision = self._first
        reachable = revision is not None
        while not self._stop.is_set():
            if self._on_change() is None:
                break                      # its client is gone
            try:
                if not reachable:
                    self._rejoin()
                    log.warning("registry %s reachable again", self.etcd.url)
                    reachable = True
                if revision is None:
                    revision = self._read()
                self._follow(revision + 1)
                revision = None           # read the keys again, watch anew
            except TimeoutError:
                revision = None           # nothing new for a while
            except (OSError, ValueError, KeyError,
                    http.client.HTTPException) as e:
                if self._stop.is_set():
                    break
                if reachable:
                    known = len(self._known or ())
                    log.warning("registry %s unreachable (%s): keeping the "
                                "%d servers of %r known", self.etcd.url, e,
                                known, self.alias)
                reachable = False
                revision = None
                self._stop.wait(0.5)

    def _rejoin(self) -> None:
        """Back after an outage: for ``REJOIN`` seconds, take the servers
        that register again and keep the others."""
        end = time.monotonic() + REJOIN
        while not self._stop.is_set() and time.monotonic() < end:
            self._read(keep=True)
            self._stop.wait(0.25)

    def _follow(self, revision: int) -> None:
        """Watch from ``revision``; read the keys again on each event;
        return when the watch ends."""
        conn, response = self.etcd.watch(self._prefix, revision)
        with self._lock:
            if self._stop.is_set():
                conn.close()
                return
            self._conn = conn
        try:
            while not self._stop.is_set():
                line = response.readline(1 << 20)
                if not line:
                    raise ConnectionError("the watch ended")
                result = json.loads(line).get("result", {})
                if result.get("events"):
                    self._read()
                elif result.get("compact_revision") or result.get("canceled"):
                    return
        finally:
            with self._lock:
                self._conn = None
            conn.close()

    def stop(self, wait: bool = True) -> None:
        """End the watch (``wait``: and its thread)."""
        self._stop.set()
        with self._lock:
            conn = self._conn
        if conn is not None and conn.sock is not None:
            import socket
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if wait and self._thread.ident is not None \
                and self._thread is not threading.current_thread():
            self._thread.join(REQUEST_TIMEOUT + 1)
