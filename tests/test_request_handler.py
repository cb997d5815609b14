"""RequestHandler without sockets: process (one request, one reply) and the
setup/handle/finish lifecycle, driven with a fake connection and a
recording logger."""

import pytest

import velqo.server as vs
from velqo import ring
from velqo.protocol import REQUEST, RESPONSE

from support import (ADDRESS, FakeConnection, RecordingLogger,
                            bare_handler, service)

CONNECT_LINE = "Client ('127.0.0.1', 999) connected"
DISCONNECT_LINE = "Client('127.0.0.1', 999) disconnected!"


@pytest.fixture
def iformat_calls(monkeypatch):
    """Replace iformat by a recorder that renders every call as "<call>"."""
    calls = []

    def iformat(name, args, kwds):
        calls.append((name, args, dict(kwds) if isinstance(kwds, dict) else kwds))
        return "<call>"

    monkeypatch.setattr(vs, "iformat", iformat)
    return calls


def run_one(message, server=None, address=ADDRESS):
    server = server or service()
    connection = FakeConnection([message])
    handler = bare_handler(server, connection, address)
    handler.process()
    return server, connection, handler


# --- process: successful calls


class Msg(list):
    pass


@pytest.mark.parametrize("fname, args, kwds, result", [
    ("calc.add", (1, 2), {}, 3),
    ("calc.add", [1, 2], {}, 3),
    ("calc.add", (1,), {"b": 5}, 6),
    ("calc.add.more", (1, 2), {}, 3),
    ("calc.add", (1, 2), {"traceback": False}, 3),
    ("calc.ping", ("hi",), {}, "hi"),
])
def test_success_reply_and_bookkeeping(fname, args, kwds, result):
    msgid = ["an", "id"]
    server, connection, handler = run_one((REQUEST, msgid, fname, args, kwds),
                                          address=("10.0.0.7", 4321))
    assert connection.sent == [(RESPONSE, msgid, result)]
    reply = connection.sent[0]
    assert type(reply) is tuple and reply[1] is msgid
    assert handler.record == {fname: {"count": 1}}
    assert server.client == {"host": "10.0.0.7", "port": 4321}
    assert server.log.calls == []


def test_list_message_and_list_subclass_are_requests():
    for message in ([REQUEST, 1, "calc.add", (1, 2), {}],
                    Msg([REQUEST, 2, "calc.add", (3, 4), {}])):
        _, connection, _ = run_one(message)
        assert connection.sent == [(RESPONSE, message[1], sum(message[3]))]


def test_traceback_keyword_is_removed_before_the_call():
    kwds = {"traceback": True, "x": 1}
    _, connection, _ = run_one((REQUEST, 1, "calc.echo_kwds", (), kwds))
    assert connection.sent == [(RESPONSE, 1, {"x": 1})]
    assert kwds == {"x": 1}                       # the request's own dict


def test_traceback_keyword_of_a_dict_subclass_is_popped_by_its_own_method():
    popped = []

    class Keywords(dict):
        def pop(self, key, default):
            popped.append((key, default))
            return False

    _, connection, _ = run_one((REQUEST, 1, "calc.echo_kwds", (), Keywords(x=1)))
    assert popped == [("traceback", True)]
    assert connection.sent == [(RESPONSE, 1, {"x": 1})]


def test_counts_grow_per_name_and_failures_do_not_count():
    server = service()
    connection = FakeConnection([
        (REQUEST, 1, "calc.add", (1,), {}),
        (REQUEST, 2, "calc.add", (2,), {}),
        (REQUEST, 3, "calc.div", (1, 0), {}),
        (REQUEST, 4, "calc.div", (4, 2), {}),
        (REQUEST, 5, "calc.nosuch", (), {}),
    ])
    handler = bare_handler(server, connection)
    for _ in range(5):
        handler.process()
    assert handler.record == {"calc.add": {"count": 2}, "calc.div": {"count": 1},
                              "calc.nosuch": {"count": 0}}
    assert [reply[1] for reply in connection.sent] == [1, 2, 3, 4, 5]
    assert connection.sent[3] == (RESPONSE, 4, 2.0)


# --- process: failed calls


@pytest.mark.parametrize("fname, args, kwds, exc_type, exc_text, detailed", [
    ("calc.div", (1, 0), {}, ZeroDivisionError, "division by zero", True),
    ("calc.div", (1, 0), {"traceback": True}, ZeroDivisionError, "division by zero", True),
    ("calc.div", (1, 0), {"traceback": False}, ZeroDivisionError, "division by zero", False),
    ("calc.div", (1, 0), {"traceback": 0}, ZeroDivisionError, "division by zero", False),
    ("calc.add", (), {"traceback": False}, TypeError, None, False),
    ("calc.nosuch", (1,), {}, AttributeError, '"calc" has no attribute "nosuch"', True),
    ("calc.", (), {}, AttributeError, '"calc" has no attribute ""', True),
    ("other.add", (), {}, AttributeError, '"other" has no attribute "add"', True),
    ("other", (), {}, TypeError, "'NoneType' object is not callable", True),
    ("calc.add", (1,), None, AttributeError, None, True),       # kwds not a dict
    ("calc.add", (1,), [], TypeError, None, True),
    # args that are not a tuple or list: refused, not iterated
    ("calc.add", 5, {}, TypeError, "args must be a tuple or a list, not int", True),
    ("calc.add", "ab", {}, TypeError, "args must be a tuple or a list, not str", True),
    ("calc.add", {1: 2}, {}, TypeError, "args must be a tuple or a list, not dict", True),
])
def test_failure_is_reported_and_answered(iformat_calls, fname, args, kwds,
                                          exc_type, exc_text, detailed):
    msgid = ("id", 7)
    request = (REQUEST, msgid, fname, args, kwds)
    server, connection, handler = run_one(request)

    [(level, report, handled)] = server.log.calls
    assert level == "error"
    # the logger runs while the caught exception is being handled
    assert type(handled) is exc_type
    if exc_text is not None:
        assert str(handled) == exc_text
    if detailed:
        assert type(report) is Exception
        assert report.args == (f"{exc_type.__name__}<call> {handled}",)
    else:
        assert report == str(handled)
    remaining = {k: v for k, v in kwds.items() if k != "traceback"} \
        if isinstance(kwds, dict) else kwds
    assert iformat_calls == [(fname, args, remaining)]

    assert connection.sent == [(RESPONSE, msgid, server.log.returned[0])]
    assert connection.sent[0][1] is msgid
    assert handler.record == {fname: {"count": 0}}
    assert server.client == {"host": "127.0.0.1", "port": 999}


def test_error_text_uses_the_real_iformat():
    _, connection, _ = run_one((REQUEST, 1, "calc.div", (1, 0), {"traceback": True}))
    report = connection.sent[0][2].report
    assert str(report) == "ZeroDivisionError in calc.div(1, 0): division by zero"


def test_connection_goes_on_after_a_failed_call():
    server = service()
    connection = FakeConnection([(REQUEST, 1, "calc.div", (1, 0), {}),
                                 (REQUEST, 2, "calc.add", (1, 2), {})])
    handler = bare_handler(server, connection)
    handler.handle()
    assert [reply[1:] for reply in connection.sent] == [(1, server.log.returned[0]), (2, 3)]
    assert handler.record == {"calc.div": {"count": 0}, "calc.add": {"count": 1}}


# --- process: failures before the request is decoded


def _invalid(message):
    return f"Request[{message}]: Invalid Protocol"


@pytest.mark.parametrize("message, exc_type, fname, args, kwds, record", [
    # five elements of the wrong kind
    (("nope", 7, "calc.add", (1,), {"x": 1}), Exception, "calc.add", (1,), {"x": 1},
     {"calc.add": {"count": 0}}),
    # wrong lengths: what the message lacks is '', () and {}
    ((REQUEST, 8), IndexError, "", (), {}, {}),
    ([REQUEST, 9, "calc.add"], Exception, "calc.add", (), {}, {"calc.add": {"count": 0}}),
    ((REQUEST, 10, "calc.add", (2,)), Exception, "calc.add", (2,), {},
     {"calc.add": {"count": 0}}),
    ((REQUEST, 11, "calc.add", (1,), {}, "extra"), Exception, "calc.add", (1,), {},
     {"calc.add": {"count": 0}}),
    # function names that are not a str: refused before they are recorded
    ((REQUEST, 12, ["calc.add"], (), {}), TypeError, ["calc.add"], (), {}, {}),
    ((REQUEST, 13, b"calc.add", (), {}), TypeError, b"calc.add", (), {}, {}),
])
def test_failure_before_decoding_is_answered(iformat_calls, message, exc_type,
                                             fname, args, kwds, record):
    server = service()
    connection = FakeConnection([message, (REQUEST, 99, "calc.ping", ("p",), {})])
    handler = bare_handler(server, connection)
    handler.handle()

    [(level, report, handled)] = server.log.calls
    assert level == "error"
    assert type(handled) is exc_type
    if exc_type is Exception:
        assert str(handled) == _invalid(message)
    assert type(report) is Exception
    assert report.args == (f"{exc_type.__name__}<call> {handled}",)
    assert iformat_calls == [(fname, args, kwds)]
    # the failure is answered, and the next request is served
    assert connection.sent == [(RESPONSE, message[1], server.log.returned[0]),
                               (RESPONSE, 99, "p")]
    assert handler.record == {**record, "calc.ping": {"count": 1}}


@pytest.mark.parametrize("parsed, text", [
    ((1, None, ()), "not enough values to unpack (expected 4, got 3)"),
    ([1, None, (), {}, 5], "too many values to unpack (expected 4)"),
    (iter([1, None]), "not enough values to unpack (expected 4, got 2)"),
])
def test_parse_result_of_the_wrong_size_is_answered(parsed, text):
    server = service()
    server._parse = lambda request: parsed
    _, connection, _ = run_one((REQUEST, 5, "calc.add", (1,), {}), server)
    [(level, report, handled)] = server.log.calls
    assert type(handled) is ValueError and str(handled) == text
    assert type(report) is Exception and str(report).startswith("ValueError")
    assert connection.sent == [(RESPONSE, 5, server.log.returned[0])]


def test_parse_result_of_any_iterable_of_four_is_used():
    server = service()
    server._parse = lambda request: iter(["id", server._server["calc"].add, [4], {}])
    _, connection, _ = run_one((REQUEST, 5, "calc.add", (1,), {}), server)
    assert connection.sent == [(RESPONSE, "id", 4)]


@pytest.mark.parametrize("message", [(REQUEST,), (), []])
def test_message_without_id_ends_the_connection_without_reply(message):
    server = service()
    connection = FakeConnection([message, (REQUEST, 2, "calc.add", (1,), {})])
    handler = bare_handler(server, connection)
    with pytest.raises(IndexError):
        handler.process()

    connection = FakeConnection([message, (REQUEST, 2, "calc.add", (1,), {})])
    handler = bare_handler(server, connection)
    handler.handle()                              # quietly, without a line
    assert connection.received == 1
    assert connection.sent == []
    assert server.log.calls == []


# --- process: what is not answered


@pytest.mark.parametrize("message", [{"a": 1}, 42, "text", None, b"\x00"])
def test_non_sequence_message_is_refused_without_reply(message):
    server = service()
    connection = FakeConnection([message])
    handler = bare_handler(server, connection)
    with pytest.raises(TypeError, match="^Invalid protocol$"):
        handler.process()
    assert connection.sent == []
    assert server.log.calls == []
    assert server.client == {"host": "", "port": 0}
    assert handler.record == {}


@pytest.mark.parametrize("message", [
    (REQUEST, 1, "calc.add", (1, 2), {}), {"a": 1}, 42, ("x",)])
def test_echo_mode_prints_and_returns_the_message(capsys, message):
    server = service()
    connection = FakeConnection([message], onwebs=True)
    handler = bare_handler(server, connection)
    handler.process()
    assert connection.sent == [message] and connection.sent[0] is message
    assert capsys.readouterr().out == f"{message}\n"
    assert server.client == {"host": "", "port": 0}
    assert handler.record == {}
    assert server.log.calls == []


def test_exception_outside_exception_from_the_target_propagates():
    server = service()
    connection = FakeConnection([(REQUEST, 1, "calc.interrupt", (), {})])
    handler = bare_handler(server, connection)
    with pytest.raises(KeyboardInterrupt):
        handler.process()
    assert connection.sent == []
    assert server.log.calls == []
    assert handler.record == {"calc.interrupt": {"count": 0}}


def test_failing_logger_leaves_process_without_reply():
    class Broken(RecordingLogger):
        def error(self, report):
            raise RuntimeError("logger down")

    server = service()
    server.log = Broken()
    connection = FakeConnection([(REQUEST, 1, "calc.div", (1, 0), {})])
    with pytest.raises(RuntimeError, match="logger down") as info:
        bare_handler(server, connection).process()
    assert isinstance(info.value.__context__, ZeroDivisionError)
    assert connection.sent == []


# --- lifecycle: setup, handle, finish


@pytest.fixture
def connections(monkeypatch):
    """Make velqo.server.Connection hand out prepared FakeConnections;
    returns (queue of connections to hand out, list of the call arguments)."""
    prepared, calls = [], []

    def connection(*args, **kwargs):
        calls.append((args, kwargs))
        return prepared.pop(0)

    monkeypatch.setattr(vs, "Connection", connection)
    return prepared, calls


def test_connection_served_until_closed(connections):
    prepared, calls = connections
    server = service()
    server.statistics[ADDRESS] = "an older entry"
    seen = []
    server._server["calc"].peek = lambda: seen.append(server.statistics[ADDRESS])
    connection = FakeConnection([(REQUEST, 1, "calc.peek", (), {}),
                                 (REQUEST, 2, "calc.add", (1, 2), {})])
    prepared.append(connection)
    sock = object()

    handler = vs.RequestHandler(sock, ADDRESS, server)

    assert calls == [((sock,), {})]
    assert handler._connection is connection
    assert [reply[1:] for reply in connection.sent] == [(1, None), (2, 3)]
    # while serving, the table held the handler's own record
    assert seen == [handler.record] and seen[0] is handler.record
    assert handler.record == {"calc.peek": {"count": 1}, "calc.add": {"count": 1}}
    assert server.log.lines() == [("info", CONNECT_LINE), ("critical", DISCONNECT_LINE)]
    assert server.statistics == {}
    assert connection._closed is True


def test_target_that_removes_its_bookkeeping():
    # the count update fails after the call returned: the failure is
    # reported instead of the result; finish copes with the missing entry
    server = service()
    connection = FakeConnection([(REQUEST, 1, "calc.drop", (), {})])
    handler = bare_handler(server, connection)
    server.statistics[ADDRESS] = handler.record

    def drop():
        handler.record.clear()
        server.statistics.clear()
        return "result"

    server._server["calc"].drop = drop
    handler.handle()
    handler.finish()
    [(_, report, handled)] = [c for c in server.log.calls if c[0] == "error"]
    assert isinstance(handled, KeyError) and str(report).startswith("KeyError")
    assert connection.sent == [(RESPONSE, 1, server.log.returned[0])]
    assert server.log.lines()[-1] == ("critical", DISCONNECT_LINE)
    assert connection._closed is True


def _serve_swap(swap):
    """A handler whose next request, "calc.swap", calls ``swap(handler)``."""
    server = service()
    connection = FakeConnection([(REQUEST, 1, "calc.swap", (), {})])
    handler = bare_handler(server, connection)
    server._server["calc"].swap = lambda: swap(handler)
    handler.process()
    return server, connection, handler


# The handler's connection, server and record are read where they are used:
# what a served function rebinds is what the rest of its request uses.
@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_the_reply_goes_to_the_connection_that_the_call_left(fails):
    new = FakeConnection()

    def swap(handler):
        handler._connection = new
        if fails:
            raise ValueError("after the swap")
        return "done"

    server, old, _ = _serve_swap(swap)
    payload = server.log.returned[0] if fails else "done"
    assert (old.sent, new.sent) == ([], [(RESPONSE, 1, payload)])


def test_a_failure_is_reported_to_the_server_that_the_call_left():
    other = service()

    def swap(handler):
        handler.server = other
        raise ValueError("after the swap")

    server, connection, _ = _serve_swap(swap)
    assert server.log.calls == []
    [(level, report, handled)] = other.log.calls
    assert level == "error" and isinstance(handled, ValueError)
    assert connection.sent == [(RESPONSE, 1, other.log.returned[0])]


def test_the_count_goes_to_the_record_that_the_call_left():
    new = {"calc.swap": {"count": 5}}

    def swap(handler):
        handler.record = new
        return "done"

    _, connection, handler = _serve_swap(swap)
    assert handler.record is new and new == {"calc.swap": {"count": 6}}
    assert connection.sent == [(RESPONSE, 1, "done")]


def test_connection_closed_at_once_is_not_read(connections):
    prepared, _ = connections
    server = service()
    connection = FakeConnection([])
    prepared.append(connection)
    vs.RequestHandler(None, ADDRESS, server)
    assert connection.received == 0
    assert server.log.lines() == [("info", CONNECT_LINE), ("critical", DISCONNECT_LINE)]
    assert server.statistics == {} and connection._closed is True


@pytest.mark.parametrize("error, line", [
    (ConnectionResetError("peer reset"), "ConnectionResetError peer reset"),
    (ConnectionAbortedError("aborted"), "ConnectionAbortedError aborted"),
    (BrokenPipeError(32, "Broken pipe"), "BrokenPipeError [Errno 32] Broken pipe"),
    (ring.ProtocolError("bad frame"), "ProtocolError bad frame"),
    (ValueError("odd"), None),
    (TimeoutError("slow"), None),
    (ConnectionRefusedError("refused"), None),
    (ring.ConnectionClosed("closed by the peer"), None),
])
def test_how_a_failing_request_ends_the_connection(connections, error, line):
    prepared, _ = connections
    server = service()
    connection = FakeConnection([(REQUEST, 1, "calc.add", (1,), {}), error,
                                 (REQUEST, 3, "calc.add", (3,), {})])
    prepared.append(connection)
    vs.RequestHandler(None, ADDRESS, server)
    expected = [("info", CONNECT_LINE)]
    if line is not None:
        expected.append(("critical", line))
    expected.append(("critical", DISCONNECT_LINE))
    assert server.log.lines() == expected
    assert connection.sent == [(RESPONSE, 1, 1)]
    assert connection.received == 2
    assert server.statistics == {} and connection._closed is True


def test_failing_send_ends_the_connection_like_recv(connections):
    class Broken(FakeConnection):
        def send(self, msg):
            raise BrokenPipeError("gone")

    prepared, _ = connections
    server = service()
    prepared.append(Broken([(REQUEST, 1, "calc.add", (1,), {}),
                            (REQUEST, 2, "calc.add", (2,), {})]))
    vs.RequestHandler(None, ADDRESS, server)
    assert server.log.lines() == [("info", CONNECT_LINE), ("critical", "BrokenPipeError gone"),
                                  ("critical", DISCONNECT_LINE)]


def test_interrupt_propagates_and_finish_still_runs(connections):
    prepared, _ = connections
    server = service()
    connection = FakeConnection([KeyboardInterrupt(), (REQUEST, 2, "calc.add", (1,), {})])
    prepared.append(connection)
    with pytest.raises(KeyboardInterrupt):
        vs.RequestHandler(None, ADDRESS, server)
    assert server.log.lines() == [("info", CONNECT_LINE), ("critical", DISCONNECT_LINE)]
    assert server.statistics == {} and connection._closed is True


def test_setup_without_log_fails_before_registering():
    server = vs.ServerBase(object.__new__(type("Obj", (), {})), "calc")
    handler = vs.RequestHandler.__new__(vs.RequestHandler)
    handler.request, handler.client_address, handler.server = None, ADDRESS, server
    with pytest.raises(AttributeError):
        handler.setup()
    assert handler.record == {}
    assert server.statistics == {}
    assert not hasattr(handler, "_connection")


def test_failing_connection_skips_handle_and_finish(monkeypatch):
    def refuse(sock):
        raise OSError("cannot wrap")

    monkeypatch.setattr(vs, "Connection", refuse)
    server = service()
    with pytest.raises(OSError, match="cannot wrap"):
        vs.RequestHandler(None, ADDRESS, server)
    assert server.log.lines() == [("info", CONNECT_LINE)]
    assert list(server.statistics) == [ADDRESS]     # finish did not run

