"""One MongoDB command over a plain socket (OP_MSG), standard library only.

The readiness checks of the rig and of the local store use it instead of a
driver: whatever pymongo a machine's python3 imports may refuse the server
(pymongo 4.18 and later need wire version 9; mongo-java-server reports 8).

The peer may be anything that listens where a server was: every length in a
reply is checked against what holds it before it is used, so a malformed
reply is refused (ValueError) and never read past its end, and the whole
exchange ends within the timeout given, however slowly the peer writes.
"""

from __future__ import annotations

import socket
import struct
import time

OP_MSG = 2013
_INT32 = struct.Struct("<i")
_UINT32 = struct.Struct("<I")
_HEADER = struct.Struct("<iiii")  # length, request id, response to, op code
# The replies asked for here are a few hundred bytes.
REPLY_MAX = 1 << 20
_CHECKSUM_PRESENT = 1
# Sizes of the fixed-size BSON types.
_FIXED = {0x01: 8, 0x06: 0, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8,
          0x12: 8, 0x13: 16, 0x7F: 0, 0xFF: 0}


def _cstring(text: str) -> bytes:
    return text.encode() + b"\0"


def _string(name: str, value: str) -> bytes:
    data = value.encode()
    return b"\x02" + _cstring(name) + _INT32.pack(len(data) + 1) + data + b"\0"


def _encode(command: str, db: str, strings: dict[str, str]) -> bytes:
    body = b"\x10" + _cstring(command) + _INT32.pack(1)
    for name, value in {**strings, "$db": db}.items():
        body += _string(name, value)
    return _INT32.pack(len(body) + 5) + body + b"\0"


def _int32(doc: bytes, pos: int, end: int) -> int:
    if pos + 4 > end:
        raise ValueError("a length past the end of its document")
    return _INT32.unpack_from(doc, pos)[0]


def _name_end(doc: bytes, pos: int, end: int) -> int:
    stop = doc.find(b"\0", pos, end)
    if stop < 0:
        raise ValueError("a name without its terminator")
    return stop


def _value_size(doc: bytes, kind: int, pos: int, end: int) -> int:
    """The size of the value of BSON type `kind` at `pos`, checked to end by
    `end` and, where it has one, in its terminator."""
    if kind in _FIXED:
        size = _FIXED[kind]
    elif kind in (0x02, 0x0D, 0x0E):  # string, code, symbol: length, bytes, NUL
        length = _int32(doc, pos, end)
        if length < 1:
            raise ValueError(f"a string of length {length}")
        size = 4 + length
    elif kind in (0x03, 0x04):  # document, array: skipped whole, by their length
        size = _int32(doc, pos, end)
        if size < 5:
            raise ValueError(f"a document of length {size}")
    elif kind == 0x05:  # binary: length, subtype, bytes
        length = _int32(doc, pos, end)
        if length < 0:
            raise ValueError(f"binary data of length {length}")
        size = 5 + length
    elif kind == 0x0B:  # regular expression: two names
        size = _name_end(doc, _name_end(doc, pos, end) + 1, end) + 1 - pos
    elif kind == 0x0C:  # DB pointer: a string and an object id
        size = _value_size(doc, 0x02, pos, end) + 12
    elif kind == 0x0F:  # code with scope: its whole length first
        size = _int32(doc, pos, end)
        if size < 14:
            raise ValueError(f"code with scope of length {size}")
    else:
        raise ValueError(f"a value of unknown type {kind:#04x}")
    if pos + size > end:
        raise ValueError("a value past the end of its document")
    if kind in (0x02, 0x03, 0x04, 0x0D, 0x0E) and doc[pos + size - 1] != 0:
        raise ValueError("a value without its terminator")
    return size


def _decode(doc: bytes) -> dict:
    """The top-level numbers, strings and booleans of the BSON document that
    is the whole of `doc`; other values are skipped. Raises ValueError for
    anything that is not such a document."""
    if len(doc) < 5 or _INT32.unpack_from(doc)[0] != len(doc):
        raise ValueError("a document whose length is not its own")
    if doc[-1] != 0:
        raise ValueError("a document without its terminator")
    fields: dict = {}
    pos, end = 4, len(doc) - 1
    while pos < end:
        kind = doc[pos]
        name_end = _name_end(doc, pos + 1, end)
        name = doc[pos + 1:name_end].decode()
        pos = name_end + 1
        size = _value_size(doc, kind, pos, end)
        if kind == 0x01:
            fields[name] = struct.unpack_from("<d", doc, pos)[0]
        elif kind == 0x02:
            fields[name] = doc[pos + 4:pos + size - 1].decode()
        elif kind == 0x08:
            fields[name] = doc[pos] != 0
        elif kind == 0x10:
            fields[name] = _INT32.unpack_from(doc, pos)[0]
        elif kind == 0x12:
            fields[name] = struct.unpack_from("<q", doc, pos)[0]
        pos += size
    return fields


def _body(message: bytes) -> dict:
    """The body section of an OP_MSG reply (what follows its header), decoded."""
    if len(message) >= 4 and _UINT32.unpack_from(message)[0] & _CHECKSUM_PRESENT:
        message = message[:-4]
    if len(message) < 10 or message[4] != 0:
        raise ValueError("a reply without a body section")
    length = _INT32.unpack_from(message, 5)[0]
    if not 5 <= length <= len(message) - 5:
        raise ValueError(f"a body of {length} bytes in a reply of {len(message)}")
    return _decode(message[5:5 + length])


def _read(sock: socket.socket, size: int, deadline: float) -> bytes:
    data = bytearray()
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no whole reply in time")
        sock.settimeout(left)
        chunk = sock.recv(min(size - len(data), 1 << 16))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        data += chunk
    return bytes(data)


def _connect(address: tuple[str, int] | str, timeout: float) -> socket.socket:
    if isinstance(address, tuple):
        return socket.create_connection(address, timeout=timeout)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.connect(address)
    except OSError:
        sock.close()
        raise
    return sock


def command(address: tuple[str, int] | str, name: str, db: str = "admin",
            timeout: float = 2.0, **strings: str) -> dict:
    """Runs the command {name: 1, **strings} on the server at `address` (a
    host and port, or the path of a Unix domain socket) and returns the
    top-level scalars of the reply, all within `timeout` seconds; raises
    OSError when the server cannot be reached or does not answer in time,
    ValueError when the reply is malformed, no reply to the command, or not ok."""
    deadline = time.monotonic() + timeout
    message = _UINT32.pack(0) + b"\0" + _encode(name, db, strings)
    with _connect(address, timeout) as sock:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        sock.sendall(_HEADER.pack(_HEADER.size + len(message), 1, 0, OP_MSG) + message)
        length, _, response_to, op_code = _HEADER.unpack(_read(sock, _HEADER.size, deadline))
        if op_code != OP_MSG or response_to != 1:
            raise ValueError("not a reply to the command")
        if not _HEADER.size + 10 <= length <= REPLY_MAX:
            raise ValueError(f"a reply of {length} bytes")
        reply = _body(_read(sock, length - _HEADER.size, deadline))
    if reply.get("ok") != 1:
        raise ValueError(f"{name} failed: {reply.get('errmsg', reply)}")
    return reply
