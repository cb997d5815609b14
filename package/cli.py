"""The command line: ``velqo COMMAND ...`` (the console script), the same
as ``python -m velqo COMMAND ...``.

``--json`` on ``call``, ``stats``, ``client`` and ``pid`` prints the result
as one line of JSON for scripts (see ``to_json``), and a failure as one
JSON object with the keys "type", "message", "call" and "traceback" (the
server's, or null), with the exit status below.

Exit status: 0 success; 1 the remote call failed (the server's error on
standard error); 2 a usage error, a target that cannot be imported, a
server that cannot be started or reached, or a bad reply.
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import datetime
import decimal
import errno
import json
import logging
import math
import os
import pkgutil
import pprint
import re
import signal
import sys
from collections.abc import Sequence
from typing import Any

EXIT_OK = 0
EXIT_REMOTE = 1
EXIT_USAGE = 2

_KEYWORD = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)=(.*)", re.S)

_EPILOG = """\
commands:
  serve      expose an object:      python -m velqo serve mymod:calc --alias calc
  call       call a function:       python -m velqo call --alias calc add 1 2
  ping       check a server:        python -m velqo ping --alias calc
  stats      live connections:      python -m velqo stats --alias calc
  client     the latest client:     python -m velqo client --alias calc
  pid        process ids:           python -m velqo pid --alias calc
  terminate  stop a server:         python -m velqo terminate --alias calc

Without --port a server listens on, and a client finds it at, the port of
its alias (velqo.ring.get_port); the alias defaults to '' on both sides.
"python -m velqo COMMAND --help" explains each command.
"""

_SERVE_EPILOG = """\
TARGET is MODULE or MODULE:ATTR, where ATTR may be a dotted path; the
module is imported from the current directory or sys.path.  A TARGET that
ends in "()" is called without arguments and its result served: so
MODULE:Class() serves a new instance of the class, whose methods the
clients then call (MODULE:Class would serve the class itself, whose
methods want an instance).  The server runs in the foreground until
Ctrl+C or SIGTERM; the calls in flight then have up to 5 seconds to
finish.  The alias defaults to '', the
default of velqo.server.serve and of the other commands, so that
"serve" and "call" find each other without options.

examples:
  python -m velqo serve math                      # serve the module math
  python -m velqo serve "mymod:Calculator()" --alias calc --port 5000
                                                  # then: call --alias calc
                                                  #   --port 5000 add 1 2
  python -m velqo serve pkg.mod:app.handlers --host 0.0.0.0 --clean
  python -m velqo serve "mymod:Calculator()" --alias calc --host ::1
                                                  # IPv6 loopback; --host ::
                                                  #   for every address
  python -m velqo serve "mymod:Calculator()" --alias calc --unix calc.sock
                                                  # then: call --unix
                                                  #   calc.sock add 1 2
  python -m velqo serve "mymod:Calculator()" --alias calc --host 0.0.0.0 \\
      --authkey-file calc.key --tls-cert cert.pem --tls-key key.pem
                                                  # clients need the key and
                                                  #   --tls-ca cert.pem
                                                  #   (--tls-server-name NAME
                                                  #   when the certificate's
                                                  #   name is not --host)

Anyone who can connect (with --authkey-file: who knows the key; with
--unix: whom the socket file's permissions let in) can call every public
attribute of TARGET and the built-in terminate, which stops the server's
process tree.  A socket file of --unix that a server which died left
behind is replaced, and the file is removed when the server stops.

With --workers N, this process supervises N worker processes forked from
it, which share the address (TCP or --unix) and the key and TLS options.
Each worker is a server of its own, with its own copy of TARGET's state
(as loaded: a change made through one worker is not seen by the others):
stats, client and pid answer for the worker that serves the connection.
A worker that dies is started again (one log line each, after a pause
that grows while it keeps dying); one that dies before serving five times
in a row makes serve give up with status 2.  Ctrl+C and SIGTERM stop
every worker with the same 5 seconds for the calls in flight; terminate
from any client stops every worker and this process.  --metrics-port
serves the sums over the workers.
"""

_CALL_EPILOG = """\
FNAME is a function of the served object ('' for the object itself).
Each ARG and VALUE is read as a Python literal (1, 2.5, 'x', [1, 2],
{'a': 1}, None, True) and is the plain text when it is not one.  A
KEY=VALUE argument (KEY an identifier) is a keyword argument.  Options go
before FNAME.  The result is printed: a str as it is, anything else
pretty-printed.

examples:
  python -m velqo call --alias calc add 1 2           # calc.add(1, 2)
  python -m velqo call --alias calc greet bob loud=True
  python -m velqo call --alias calc scale "[1, 2]" factor=0.5
  python -m velqo call --alias calc '' 5              # the object itself
"""

_TERMINATE_EPILOG = """\
Ends the server's process and its descendants after WAIT seconds (the
server's default is 3).  --keep-self ends only the descendants, --list
only lists the processes.  The result of --keep-self holds psutil
objects: add --trusted to read it.

examples:
  python -m velqo terminate --alias calc
  python -m velqo terminate --alias calc --list --wait 0
"""


def _literal(text):
    """``text`` as a Python literal, or the text itself."""
    try:
        return ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return text


def parse_arguments(
        tokens: Sequence[str]) -> tuple[tuple[Any, ...], dict[str, Any]]:
    """Split command-line call arguments into (args, kwds)."""
    args, kwds = [], {}
    for token in tokens:
        match = _KEYWORD.fullmatch(token)
        if match:
            kwds[match.group(1)] = _literal(match.group(2))
        else:
            args.append(_literal(token))
    return tuple(args), kwds


def _version() -> str:
    from . import __version__
    return f"velqo {__version__}"


def _port(text):
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port {port} is out of range")
    return port


def _timeout(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid timeout {text!r}") \
            from None
    if value <= 0:
        raise argparse.ArgumentTypeError("the timeout must be positive")
    return value


def _workers(text):
    if text == "auto":
        from .workers import available_cpus
        return available_cpus()
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"invalid count {text!r} (a number, or auto)") from None
    if count < 1:
        raise argparse.ArgumentTypeError("at least one worker")
    return count


def _log_level(text):
    level = logging.getLevelName(text.upper())
    if not isinstance(level, int):
        raise argparse.ArgumentTypeError(
            f"invalid level {text!r} (DEBUG, INFO, WARNING, ERROR, CRITICAL)")
    return level


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=_program_name(),
        description="Serve a Python object over TCP, or call one.",
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND",
                                     required=True)

    def command(name, help, epilog=None):
        return commands.add_parser(
            name, help=help, description=help, epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter)

    def address(p):
        p.add_argument("--alias", "-a", default="",
                       help="the server's alias (default: '')")
        p.add_argument("--host", default="127.0.0.1",
                       help="the server's host, IPv4 or IPv6 such as ::1 "
                            "(default: 127.0.0.1)")
        p.add_argument("--port", "-p", type=_port, default=0,
                       help="the server's port (default: from the alias)")
        p.add_argument("--unix", metavar="PATH",
                       help="the server's Unix socket, instead of --host "
                            "and --port")

    def security_options(p, server):
        p.add_argument("--authkey-file", metavar="FILE",
                       help="a shared key, the content of FILE (surrounding "
                            "whitespace dropped), that "
                            + ("every client must prove" if server else
                               "the server and this client prove")
                            + " (default: the VELQO_AUTHKEY variable, if set)")
        if server:
            p.add_argument("--tls-cert", metavar="FILE",
                           help="serve over TLS with this certificate "
                                "(PEM, chain; with the key unless --tls-key)")
            p.add_argument("--tls-key", metavar="FILE",
                           help="the private key of --tls-cert")
            p.add_argument("--tls-ca", metavar="FILE",
                           help="require client certificates signed by these "
                                "authorities")
        else:
            p.add_argument("--tls", action="store_true",
                           help="connect over TLS, verifying the server's "
                                "certificate against the system's "
                                "authorities")
            p.add_argument("--tls-ca", metavar="FILE",
                           help="connect over TLS, verifying the server's "
                                "certificate against these authorities")
            p.add_argument("--tls-cert", metavar="FILE",
                           help="show this client certificate (PEM)")
            p.add_argument("--tls-key", metavar="FILE",
                           help="the private key of --tls-cert")
            p.add_argument("--tls-server-name", metavar="NAME",
                           help="connect over TLS, checking that the "
                                "server's certificate is NAME's (default: "
                                "--host; localhost for --unix)")

    def client_options(p, json_output=False):
        address(p)
        security_options(p, server=False)
        if json_output:
            p.add_argument("--json", action="store_true",
                           help="print the result as one line of JSON")
        p.add_argument("--timeout", "-t", type=_timeout, default=10.0,
                       help="seconds to wait for a reply (default: 10)")
        p.add_argument("--trusted", action="store_true",
                       help="accept any pickled reply (only from a server "
                            "you trust)")

    p = command("serve", "Expose MODULE or one of its attributes.",
                _SERVE_EPILOG)
    p.add_argument("target", metavar="MODULE[:ATTR]")
    address(p)
    security_options(p, server=True)
    p.add_argument("--clean", action="store_true",
                   help="after Ctrl+C, end the process tree")
    p.add_argument("--workers", "-w", type=_workers, default=1,
                   metavar="N|auto",
                   help="serve with N worker processes on the one address "
                        "(auto: one per CPU this process may use); see "
                        "below (default: 1, this process serves)")
    logs = p.add_argument_group("log and metrics")
    logs.add_argument("--log-level", metavar="LEVEL", type=_log_level,
                      help="log the lines from LEVEL up: DEBUG, INFO, WARNING, "
                           "ERROR or CRITICAL (default: INFO)")
    logs.add_argument("--quiet", "-q", action="store_true",
                      help="leave out the lines of connections coming and "
                           "going; keep the start, the stop and the failures")
    logs.add_argument("--log-file", metavar="PATH",
                      help="append the log lines to PATH instead of standard "
                           "error")
    logs.add_argument("--metrics-port", type=_port, metavar="PORT",
                      help="serve the totals (calls, failures and durations "
                           "per function, connections, bytes) in the "
                           "Prometheus text format on PORT (needs velqo"
                           "[metrics])")
    logs.add_argument("--metrics-host", default="127.0.0.1", metavar="HOST",
                      help="the host of --metrics-port (default: 127.0.0.1)")
    many = p.add_argument_group("many servers")
    many.add_argument("--registry", metavar="etcd://HOST:PORT",
                      help="register the alias and address in etcd while "
                           "serving (clients find it with registry=)")
    many.add_argument("--advertise", metavar="HOST:PORT",
                      help="the address to register (default: the one "
                           "listened on; needed for 0.0.0.0 or a mapped "
                           "port)")
    many.add_argument("--registry-ttl", type=_timeout, metavar="SECONDS",
                      help="the registration's lease: a server that dies "
                           "is dropped after it (default: 3)")

    p = command("call", "Call a function of a served object.", _CALL_EPILOG)
    client_options(p, json_output=True)
    p.add_argument("--no-traceback", action="store_true",
                   help="ask for the short error report")
    p.add_argument("fname", metavar="FNAME")
    p.add_argument("arguments", nargs=argparse.REMAINDER,
                   metavar="ARG | KEY=VALUE")

    p = command("ping", "Check that a server answers; print MSG back.",
                "example:\n  python -m velqo ping --alias calc hello\n")
    client_options(p)
    p.add_argument("message", metavar="MSG", nargs="?", default="pong",
                   help="a literal or text sent and echoed (default: pong)")

    p = command("stats", "Print the server's live connections and their "
                         "call counts.",
                "example:\n  python -m velqo stats --alias calc\n")
    client_options(p, json_output=True)

    p = command("client", "Print the address of the server's latest client.",
                "example:\n  python -m velqo client --alias calc\n")
    client_options(p, json_output=True)

    p = command("pid", "Print the server's process id and parent id.",
                "example:\n  python -m velqo pid --alias calc\n")
    client_options(p, json_output=True)

    p = command("terminate", "Stop a server's process tree.",
                _TERMINATE_EPILOG)
    client_options(p)
    p.add_argument("--wait", "-w", type=int, default=None, metavar="N",
                   help="seconds the server waits first (default: its own, 3)")
    p.add_argument("--keep-self", action="store_true",
                   help="end the descendants only, not the server itself")
    p.add_argument("--list", action="store_true",
                   help="only list the processes")
    return parser


def _say(text, stream):
    print(text, file=stream, flush=True)


def _show(result):
    _say(result if isinstance(result, str) else pprint.pformat(result),
         sys.stdout)


def _program_name() -> str:
    """How the user ran the command line, for its usage lines."""
    run_as_module = os.path.basename(sys.argv[0]) == "__main__.py"
    return "python -m velqo" if run_as_module else "velqo"


def to_json(result: Any) -> str:
    """``result`` as one line of JSON: tuples and sets as lists, a dict key
    that is not a str as text (an address tuple as "host:port", IPv6 as
    "[host]:port"), bytes as text (Latin-1), numbers JSON has no room for
    (inf, nan, complex, Decimal) and dates as their str(), anything else
    as its repr(); past 100 levels of nesting, "..." stands for the
    rest."""
    return json.dumps(_plain(result, 0), ensure_ascii=False)


def _plain(value: Any, depth: int) -> Any:
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if depth > 100:
        return "..."
    if isinstance(value, dict):
        return {_key(k): _plain(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        items = sorted(value, key=repr) if isinstance(
            value, (set, frozenset)) else value
        return [_plain(v, depth + 1) for v in items]
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("latin-1")
    if isinstance(value, (complex, decimal.Decimal, datetime.date,
                          datetime.time, datetime.timedelta)):
        return str(value)
    return repr(value)


def _key(key: Any) -> str:
    if isinstance(key, str):
        return key
    if isinstance(key, tuple):
        if len(key) == 2 and ":" in str(key[0]):       # IPv6
            return f"[{key[0]}]:{key[1]}"
        return ":".join(str(part) for part in key)
    return str(_plain(key, 0))


def _load_target(target):
    """The object that ``MODULE`` or ``MODULE:ATTR`` names, imported from
    the current directory or sys.path; with a trailing "()", what calling
    it returns."""
    here = os.getcwd()
    if "" not in sys.path and here not in sys.path:
        sys.path.insert(0, here)
    make = target.endswith("()")
    name = target[:-2] if make else target
    # Without a colon the whole target is the module's name (resolve_name
    # would take its last parts for attributes when they are no module).
    obj = pkgutil.resolve_name(name if ":" in name else name + ":")
    return obj() if make else obj


class _SecurityOptionError(Exception):
    """A key, TLS or address option that cannot be used; its text says
    which."""


def _read_authkey(path):
    """The key in the file ``path``, or None without one.  Its content is
    never shown, not even in an error."""
    if path is None:
        return None
    try:
        with open(path, "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
            key = f.read(1 << 16).strip()
    except OSError as e:
        raise _SecurityOptionError(f"cannot read the key file {path}: "
                                   f"{e.strerror or e}") from None
    if not key:
        raise _SecurityOptionError(f"the key file {path} is empty")
    if mode & 0o077:
        _say(f"velqo: warning: the key file {path} can be read by other "
             "users", sys.stderr)
    return key


def _tls_context(ns, server):
    from . import security
    try:
        if server:
            if ns.tls_cert is None:
                if ns.tls_key or ns.tls_ca:
                    raise _SecurityOptionError("--tls-key and --tls-ca need "
                                               "--tls-cert")
                return None
            return security.server_context(ns.tls_cert, ns.tls_key, ns.tls_ca)
        if not (ns.tls or ns.tls_ca or ns.tls_cert or ns.tls_server_name):
            return None
        return security.client_context(ns.tls_ca, ns.tls_cert, ns.tls_key)
    except OSError as e:             # ssl.SSLError is one
        raise _SecurityOptionError(f"cannot set up TLS: {e}") from None


def _serve(ns):
    try:
        obj = _load_target(ns.target)
    except Exception as e:
        _say(f"velqo: cannot load {ns.target}: {type(e).__name__}: {e}",
             sys.stderr)
        return EXIT_USAGE
    try:
        authkey = _read_authkey(ns.authkey_file)
        context = _tls_context(ns, server=True)
    except _SecurityOptionError as e:
        _say(f"velqo: {e}", sys.stderr)
        return EXIT_USAGE
    if ns.unix is not None and ns.port:
        _say("velqo: --unix and --port exclude each other", sys.stderr)
        return EXIT_USAGE
    try:
        from . import server
    except ImportError as e:
        _say(f"velqo: the server module velqo.server is not available: {e}",
             sys.stderr)
        return EXIT_USAGE
    from .serving import GRACE, Serving
    _raise_descriptor_limit()
    if ns.log_level is not None or ns.quiet or ns.log_file is not None:
        from .ulog import configure
        try:
            configure(ns.log_level or logging.INFO, ns.quiet, ns.log_file)
        except OSError as e:
            _say(f"velqo: cannot open the log file {ns.log_file}: "
                 f"{e.strerror or e}", sys.stderr)
            return EXIT_USAGE
    metrics = {} if ns.metrics_port is None else {
        "metrics_port": ns.metrics_port, "metrics_host": ns.metrics_host}
    if ns.registry is not None:
        metrics.update(registry=ns.registry, advertise=ns.advertise,
                       registry_ttl=ns.registry_ttl)
    elif ns.advertise is not None or ns.registry_ttl is not None:
        _say("velqo: --advertise and --registry-ttl go with --registry",
             sys.stderr)
        return EXIT_USAGE
    if ns.workers > 1:
        return _serve_workers(ns, obj, authkey, context, metrics)
    try:
        handle = Serving(obj, alias=ns.alias, host=ns.host, port=ns.port,
                         unix=ns.unix, authkey=authkey, ssl_context=context,
                         **metrics)
    except ValueError as e:               # a registry or address refused
        _say(f"velqo: {e}", sys.stderr)
        return EXIT_USAGE
    except (OSError, ImportError) as e:
        return _not_started(ns, e)
    with _terminate_as_interrupt():
        try:
            while handle._thread.is_alive():
                handle._thread.join(0.5)
        except KeyboardInterrupt:
            pass
        # the calls in flight finish and are answered, for up to the
        # grace period; a second interrupt ends the wait
        try:
            handle.stop(GRACE)
        except KeyboardInterrupt:
            pass
    if ns.clean:
        server.terminate()
    return EXIT_OK


def _serve_workers(ns, obj, authkey, context, metrics):
    """``serve`` with several workers; the exit status."""
    from . import server, workers
    metrics = dict(metrics)
    registry = None
    if ns.registry is not None:
        registry = {"registry": metrics.pop("registry"),
                    "advertise": metrics.pop("advertise"),
                    "ttl": metrics.pop("registry_ttl")}
    try:
        status = workers.run(obj, ns.workers, alias=ns.alias, host=ns.host,
                             port=ns.port, unix=ns.unix, authkey=authkey,
                             ssl_context=context, metrics=metrics or None,
                             registry=registry)
    except (OSError, ImportError) as e:
        return _not_started(ns, e)
    if status == workers.EXIT_GAVE_UP:
        _say("velqo: the workers kept dying before they served; see the "
             "log", sys.stderr)
        return EXIT_USAGE
    if ns.clean:
        server.terminate()
    return EXIT_OK


def _not_started(ns, error):
    """Says why ``serve`` could not start (the address, or metrics without
    prometheus_client); the exit status."""
    if isinstance(error, ImportError):
        _say(f"velqo: {error}", sys.stderr)
    elif error.errno == errno.EADDRINUSE and ns.unix is None:
        _say(f"velqo: {_in_use_text(ns, error)}", sys.stderr)
    else:
        _say(f"velqo: cannot serve at {_where(ns)}: {error}", sys.stderr)
    return EXIT_USAGE


def _where(ns):
    """The address that ``serve`` was asked to listen on, as text."""
    if ns.unix is not None:
        return f"unix:{ns.unix}"
    host = f"[{ns.host}]" if ":" in ns.host else ns.host
    return f"{host}:{ns.port or 'the alias port'}"


def _in_use_text(ns, error):
    """What to do about an address that another socket holds, in terms of
    the command line's options."""
    from .ring import get_port
    from .serving import address_in_use
    port = ns.port or get_port(ns.alias)
    if getattr(error, "address", None) == (ns.metrics_host, ns.metrics_port):
        return address_in_use(ns.metrics_host, ns.metrics_port,
                              "--metrics-port 0 takes a free one")
    remedy = ("--port" if ns.port else
              f"--port, or another --alias: {port} is the port of the "
              f"alias {ns.alias!r}")
    return address_in_use(ns.host, port, remedy)


def _raise_descriptor_limit():
    """Raise the soft limit on open descriptors to the hard one: each
    connection of a server takes one, or two.  The default cap on
    connections follows, unless the served module set one of its own."""
    from . import ring
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        return                            # not on this system, or refused
    if ring.MAX_CONNECTIONS == ring.connection_cap(soft):
        ring.MAX_CONNECTIONS = ring.connection_cap()


@contextlib.contextmanager
def _terminate_as_interrupt():
    """SIGTERM stops the server the way Ctrl+C does, while the block runs."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    try:
        previous = signal.signal(signal.SIGTERM, interrupt)
    except ValueError:                    # not the main thread
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _client(ns, timeout=None):
    from .client import Client
    if ns.unix is not None and ns.port:
        raise _SecurityOptionError("--unix and --port exclude each other")
    return Client(ns.alias, host=ns.host, port=ns.port,
                  timeout=timeout or ns.timeout, trusted=ns.trusted,
                  authkey=_read_authkey(ns.authkey_file),
                  ssl_context=_tls_context(ns, server=False),
                  unix=ns.unix, server_hostname=ns.tls_server_name)


def _remote(ns, action, timeout=None, call=("", (), {})):
    """Run ``action(client)`` and turn its failures into exit codes; with
    --json a failure is one JSON object on standard output (see
    ``_json_failure``).  ``call`` is the (fname, args, kwds) it makes."""
    from .protocol import RemoteError
    try:
        client = _client(ns, timeout)
    except _SecurityOptionError as e:
        _say(f"velqo: {e}", sys.stderr)
        return EXIT_USAGE
    as_json = getattr(ns, "json", False)
    try:
        return action(client)
    except RemoteError as e:
        if as_json:
            _json_failure(e.type_name or "RemoteError",
                          e.text if e.message is None else e.message,
                          e.call, e.remote_traceback)
            return EXIT_REMOTE
        if e.remote_traceback:
            _say(e.remote_traceback, sys.stderr)
        _say(f"error: {e}", sys.stderr)
        return EXIT_REMOTE
    except (ConnectionError, TimeoutError) as e:
        if as_json:
            from .protocol import qualified_name
            from .ulog import format_call
            fname, args, kwds = call
            _json_failure(qualified_name(type(e)), str(e),
                          format_call(client._fname(fname), args, kwds), None)
            return EXIT_USAGE
        _say(f"velqo: {e}", sys.stderr)
        return EXIT_USAGE
    finally:
        client.close()


def _json_failure(type_name, message, call, traceback):
    """A failed command for scripts: {"type": the exception's qualified
    name, "message": its text, "call": the call as rendered ("calc.div(1,
    0)") or null, "traceback": the server's traceback or null}."""
    _say(to_json({"type": type_name, "message": message, "call": call,
                  "traceback": traceback}), sys.stdout)


def _call(ns):
    args, kwds = parse_arguments(ns.arguments)
    if ns.no_traceback:
        kwds["traceback"] = False

    def action(client):
        _output(ns, client.call(ns.fname, *args, **kwds))
        return EXIT_OK
    shown = {k: v for k, v in kwds.items() if k != "traceback"}
    return _remote(ns, action, call=(ns.fname, args, shown))


def _output(ns, result, show=_show):
    if getattr(ns, "json", False):
        _say(to_json(result), sys.stdout)
    else:
        show(result)


def _simple(name, show=_show, as_json=None):
    def run(ns):
        def action(client):
            result = client.call(name)
            if as_json is not None and ns.json:
                result = as_json(result)
            _output(ns, result, show)
            return EXIT_OK
        return _remote(ns, action, call=(name, (), {}))
    return run


def _show_pid(result):
    try:
        pid, ppid = result
    except (TypeError, ValueError):
        _show(result)
    else:
        _say(f"{pid} {ppid}", sys.stdout)


def _pid_json(result):
    try:
        pid, ppid = result
    except (TypeError, ValueError):
        return result
    return {"pid": pid, "ppid": ppid}


def _ping(ns):
    message = _literal(ns.message)

    def action(client):
        _show(client.ping(message))
        return EXIT_OK
    return _remote(ns, action)


def _terminate(ns):
    from .ring import ProtocolError
    kwds = {}
    if ns.wait is not None:
        kwds["wait"] = ns.wait
    if ns.keep_self:
        kwds["itself"] = False
    if ns.list:
        kwds["kill"] = False
    ends_server = not ns.keep_self and not ns.list
    timeout = max(ns.timeout, (ns.wait or 0) + 10.0)

    def action(client):
        client.connect()
        if not ends_server:
            _show(client.terminate(**kwds))
            return EXIT_OK
        try:
            result = client.terminate(**kwds)
        except ProtocolError:
            raise
        except ConnectionError:
            # The server ended its own process: no reply is the success.
            _say(f"terminated the server at {client.address}", sys.stdout)
            return EXIT_OK
        _show(result)
        return EXIT_OK
    return _remote(ns, action, timeout)


_COMMANDS = {
    "serve": _serve,
    "call": _call,
    "ping": _ping,
    "stats": _simple("stats"),
    "client": _simple("client"),
    "pid": _simple("getpid", _show_pid, _pid_json),
    "terminate": _terminate,
}


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (default: sys.argv[1:]); return
    the exit status."""
    parser = build_parser()
    try:
        ns = parser.parse_args(argv)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    return _COMMANDS[ns.command](ns)
