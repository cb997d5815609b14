"""The texts kept word for word although they look like slips (the QUIRKS
list in server/names.hpp): one row each, so that a tidy-up that "fixes"
one fails here."""

import pytest

import velqo.server as vs
from velqo.protocol import REQUEST

from support import ADDRESS, FakeConnection, bare_handler, service


def connect_line(monkeypatch):
    server = service()
    monkeypatch.setattr(vs, "Connection", lambda sock: FakeConnection())
    handler = bare_handler(server, None)
    handler.setup()
    return server.log.lines("info")[-1]


def disconnect_line(monkeypatch):
    server = service()
    handler = bare_handler(server, FakeConnection())
    handler.finish()
    return server.log.lines("critical")[-1]


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return f"{type(info.value).__name__}: {info.value}"


def not_a_sequence(monkeypatch):
    handler = bare_handler(service(), FakeConnection([{"not": "a sequence"}]))
    return raised(handler.process)


def wrong_length(monkeypatch):
    return raised(lambda: service()._parse((REQUEST, 1, "calc.add")))


def doc_lines(function):
    return lambda monkeypatch: [line for line in function.__doc__.split("\n")
                                if any(w in line for w in ("moudle", "thead", "it self",
                                                           "_type_"))]


def doc_ends(monkeypatch):
    return [vs.serve.__doc__.rpartition("\n")[2], vs.terminate.__doc__.rpartition("\n")[2]]


@pytest.mark.parametrize("text, expected", [
    (connect_line, f"Client {ADDRESS} connected"),
    (disconnect_line, f"Client{ADDRESS} disconnected!"),
    (not_a_sequence, "TypeError: Invalid protocol"),
    (wrong_length, f"Exception: Request[{(REQUEST, 1, 'calc.add')}]: Invalid Protocol"),
    (doc_lines(vs.serve), [
        "start a server for an object(function, class or a moudle)",
        "        thread (bool, optional): move server into a separate thead if true"]),
    (doc_lines(vs.terminate), [
        "        itself (bool, optional): kill the process it self if true. Defaults to True.",
        "        _type_: _description_"]),
    (doc_ends, ["    ", "    "]),
], ids=["connect", "disconnect", "not-a-sequence", "wrong-length", "serve-doc",
        "terminate-doc", "doc-ends"])
def test_kept_text(text, expected, monkeypatch):
    assert text(monkeypatch) == expected
