"""Safe decoding of payloads (through velqo.ring's loads and allow): what a
pickle may build and name, hostile and truncated payloads, the nesting
limit, the allowlist, and trusted decoding."""

import pickle
import sys

import pytest

from support import HOSTILE, Point, nested
from velqo import decoding, ring
from velqo.protocol import RemoteError

pytestmark = pytest.mark.usefixtures("no_leaks")


# --------------------------------------------------------------------------
# Values and refusals

def test_remote_error_survives_pickle_and_the_safe_decoder():
    err = RemoteError("ValueErrorf(1) bad", "Traceback ...\nValueError: bad")
    for back in (pickle.loads(pickle.dumps(err)), ring.loads(ring.dumps(err))):
        assert type(back) is RemoteError
        assert str(back) == "ValueErrorf(1) bad"
        assert back.remote_traceback == err.remote_traceback
    assert ring.loads(ring.dumps(RemoteError("short"))).remote_traceback is None


def test_refused_global_is_not_even_imported(tmp_path, monkeypatch):
    marker = tmp_path / "imported"
    (tmp_path / "velqo_trap.py").write_text(
        f"open({str(marker)!r}, 'w').close()\ndef boom(*a): pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    data = (b"\x80\x05\x8c\x0avelqo_trap\x8c\x04boom\x93)R.")
    with pytest.raises(ring.ProtocolError, match="'velqo_trap.boom'"):
        ring.loads(data)
    assert not marker.exists()
    assert "velqo_trap" not in sys.modules


@pytest.mark.parametrize("data", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_payload_is_refused(data, peak_memory):
    with pytest.raises(ring.ProtocolError):
        ring.loads(data)
    assert peak_memory() < 16 * 2**20


def test_every_truncation_is_refused():
    data = pickle.dumps({"k": [1, "two", 3.0, (4, b"5")], "z": {6}}, 5)
    for cut in range(len(data)):
        with pytest.raises(ring.ProtocolError):
            ring.loads(data[:cut])


def test_nesting_limit_boundary():
    assert ring.loads(ring.dumps(nested(ring.MAX_DEPTH))) == nested(ring.MAX_DEPTH)
    with pytest.raises(ring.ProtocolError, match="deeper than"):
        ring.loads(ring.dumps(nested(ring.MAX_DEPTH + 1)))


def test_trusted_decoding_accepts_any_type():
    data = ring.dumps(Point(1, 2))
    assert ring.loads(data, trusted=True) == Point(1, 2)


# --------------------------------------------------------------------------
# The allowlist

@pytest.fixture
def allowlist(monkeypatch):
    monkeypatch.setattr(decoding, "_allowed", set())


@pytest.mark.parametrize("form", [
    lambda: ring.allow(Point.__module__, "Point"),
    lambda: ring.allow(f"{Point.__module__}.Point"),
    lambda: ring.allow(Point),
], ids=["module and name", "dotted", "class"])
def test_allow_user_type(allowlist, form):
    data = ring.dumps([Point(1, 2)])
    with pytest.raises(ring.ProtocolError, match=f"'{Point.__module__}.Point'"):
        ring.loads(data)
    assert form() == (Point.__module__, "Point")
    assert ring.loads(data) == [Point(1, 2)]


@pytest.mark.parametrize("args, error", [
    (("NoModule",), ValueError),
    (("mod", ""), ValueError),
    ((42,), TypeError),
    (("mod", 3), TypeError),
])
def test_allow_rejects_bad_names(allowlist, args, error):
    with pytest.raises(error):
        ring.allow(*args)
    assert not decoding._allowed
