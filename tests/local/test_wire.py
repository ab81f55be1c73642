"""The launcher's own wire reading: what a peer on the server's socket can
send it, well-formed or not."""

from __future__ import annotations

import math
import struct
import time

import bson
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import wire

from testkit.peer import OK, Peer, document, element, reply, string

TIMEOUT = 1.5
INT32, INT64 = struct.Struct("<i"), struct.Struct("<q")


def sub(length: int, rest: bytes = b"") -> bytes:
    """A sub-document element named "s" that says it is `length` long."""
    return element(0x03, "s", INT32.pack(length) + rest)


def body(*elements: bytes) -> bytes:
    return document(*elements, OK)


# What a peer answers, each refused within the timeout.
HOSTILE = {
    # A sub-document whose length steps back onto its own type byte.
    "sub-document of length -3": lambda r: reply(r, body(sub(-3))),
    "sub-document of length 0": lambda r: reply(r, body(sub(0))),
    "sub-document past its document": lambda r: reply(r, body(sub(1000, b"\0" * 4))),
    "sub-document without its terminator": lambda r: reply(r, body(sub(5, b"\x01"))),
    "string of length -1": lambda r: reply(r, body(element(0x02, "x", INT32.pack(-1)))),
    "string of length 0": lambda r: reply(r, body(element(0x02, "x", INT32.pack(0)))),
    "string past its document": lambda r: reply(r, body(element(0x02, "x", INT32.pack(1 << 30)))),
    "string without its terminator": lambda r: reply(r, body(element(0x02, "x", INT32.pack(2) + b"ab"))),
    "string that is no UTF-8": lambda r: reply(r, body(element(0x02, "x", INT32.pack(2) + b"\xff\0"))),
    "binary of length -9": lambda r: reply(r, body(element(0x05, "b", INT32.pack(-9) + b"\0"))),
    "name without its terminator": lambda r: reply(r, document(b"\x10pid")),
    "unknown type": lambda r: reply(r, body(element(0x42, "q", b""))),
    "int64 cut short": lambda r: reply(r, document(element(0x12, "pid", b"\1\2\3"))),
    "document longer than it says": lambda r: reply(r, INT32.pack(5) + OK[:6] + b"\0" * 10),
    "document that says more than there is": lambda r: reply(r, INT32.pack(1 << 20) + OK + b"\0"),
    "document of length -5": lambda r: reply(r, INT32.pack(-5) + b"\0" * 16),
    "document without its terminator": lambda r: reply(r, body()[:-1] + b"\1"),
    "no body section": lambda r: reply(r, body(), kind=1),
    "empty body": lambda r: reply(r, b""),
    "frame of length -16": lambda r: reply(r, body(), length=-16),
    "frame of 2 GiB": lambda r: reply(r, body(), length=(1 << 31) - 1),
    "frame shorter than its header": lambda r: reply(r, body(), length=8),
    "frame cut short": lambda r: reply(r, body())[:-7],
    "header cut short": lambda r: reply(r, body())[:9],
    "reply to another request": lambda r: reply(r, body(), response_to=r + 1),
    "another op code": lambda r: reply(r, body(), op_code=1),
    "not ok": lambda r: reply(r, document(element(0x01, "ok", struct.pack("<d", 0.0)))),
    "nothing, then the end": lambda r: b"",
    "no answer": lambda r: None,
    "one byte each half second": lambda r: [(bytes([b]), 0.5) for b in reply(r, body())],
}


@pytest.mark.parametrize("answer", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_malformed_reply_is_refused_in_time(tmp_path, answer):
    peer = Peer(tmp_path / "server.sock", answer)
    try:
        started = time.monotonic()
        with pytest.raises((ValueError, OSError)):
            wire.command(peer.path, "varkoStoreIdentity", timeout=TIMEOUT, nonce="n")
        assert time.monotonic() - started < TIMEOUT + 1
    finally:
        peer.close()


def test_a_reply_in_pieces_and_with_a_checksum_is_read(tmp_path):
    fields = document(element(0x12, "pid", INT64.pack(7)), element(0x02, "folder", string("/d")),
                      element(0x04, "list", document(element(0x10, "0", INT32.pack(1)))), OK)
    frame = reply(1, fields + b"CRC!", flags=1)
    peer = Peer(tmp_path / "server.sock", lambda r: [(frame[:3], 0.05), (frame[3:20], 0.05),
                                                   (frame[20:], 0)])
    try:
        assert wire.command(peer.path, "ping", timeout=TIMEOUT) == \
            {"pid": 7, "folder": "/d", "ok": 1.0}
    finally:
        peer.close()


NAMES = st.text().filter(lambda name: "\0" not in name)
SCALARS = st.one_of(st.integers(-(1 << 63), (1 << 63) - 1), st.booleans(), st.text(),
                    st.floats(allow_nan=False))
VALUES = st.recursive(st.one_of(SCALARS, st.none(), st.binary()),
                      lambda inner: st.lists(inner, max_size=3)
                      | st.dictionaries(NAMES, inner, max_size=3), max_leaves=8)


@settings(max_examples=300)
@given(st.dictionaries(NAMES, VALUES, max_size=8))
def test_the_top_level_scalars_of_any_document_are_read(fields):
    decoded = wire._decode(bson.encode(fields))
    expected = {k: v for k, v in fields.items() if isinstance(v, (bool, int, float, str))}
    assert decoded.keys() == expected.keys()
    for name, value in expected.items():
        assert type(decoded[name]) is type(value) and (decoded[name] == value or
                                                       math.isnan(value)), name


@settings(max_examples=1000)
@given(st.dictionaries(NAMES, VALUES, max_size=6), st.data())
def test_a_damaged_document_is_read_or_refused(fields, data):
    doc = bytearray(bson.encode(fields))
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(doc) - 1))
        action = data.draw(st.sampled_from(["set", "cut", "insert"]))
        if action == "set":
            doc[at] = data.draw(st.integers(0, 255))
        elif action == "cut":
            del doc[at:at + data.draw(st.integers(1, 8))]
        else:
            doc[at:at] = data.draw(st.binary(min_size=1, max_size=8))
        if not doc:
            break
    try:
        decoded = wire._decode(bytes(doc))
    except ValueError:
        return
    assert isinstance(decoded, dict)


@given(st.binary(max_size=64))
def test_any_bytes_are_read_or_refused_as_a_body(data):
    try:
        wire._body(data)
    except ValueError:
        pass
