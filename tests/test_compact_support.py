"""The Python compact codec that the test stand-ins speak, checked against the documented byte examples
(the C++ codec is checked against the same bytes in net/tests)."""

import uuid

import pytest

from support.compact import DecodeError, Reader, Writer, envelope, open_envelope


def test_writes_the_documented_bytes():
    load = Writer().u32(1).string("m1").done()
    assert load.hex(" ").upper() == "01 02 6D 31"
    assert envelope(load).hex(" ").upper() == "0A 04 01 02 6D 31"
    assert envelope(b"") == b""
    # a model fetched from a hub: id "a", repo "b", no estimate, no hint, three absent strings, empty options
    w = Writer().u32(1).string("a").string("b")
    w.optional(None, w.u64).optional(None, w.u32).optional(None, w.string).optional(None, w.string)
    w.optional(None, w.string).string("")
    assert w.done().hex(" ").upper() == "01 01 61 01 62 00 00 00 00 00 00"
    w = Writer().u32(1).string("a").string("b")
    w.optional(300, w.u64).optional(3, w.u32).optional(None, w.string).optional(None, w.string)
    w.optional(None, w.string).string("")
    assert w.done().hex(" ").upper() == "01 01 61 01 62 01 AC 02 01 03 00 00 00 00"


def test_round_trip_and_refusals():
    key = uuid.uuid4()
    data = Writer().u64(2**64 - 1).boolean(True).f32(0.5).bytes(b"\x00\xff").uuid(key).done() + b"tail"
    r = Reader(data)
    assert (r.u64(), r.boolean(), r.f32(), r.bytes(), r.uuid()) == (2**64 - 1, True, 0.5, b"\x00\xff", key)
    for raw, read in ((b"\xff\xff\xff\xff\x10", Reader.u32), (b"\x02", Reader.boolean), (b"\x02", Reader.presence),
                      (b"\x03a", Reader.bytes), (b"\x01\xff", Reader.string), (b"\x0f" + b"x" * 16, Reader.uuid)):
        with pytest.raises(DecodeError):
            read(Reader(raw))
    assert open_envelope(b"\x10\x07\x0a\x01A") == b"A"
