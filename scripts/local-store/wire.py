"""One MongoDB command over a plain socket (OP_MSG), standard library only.

The readiness checks of the rig and of the local store use it instead of a
driver: whatever pymongo a machine's python3 imports may refuse the server
(pymongo 4.18 and later need wire version 9; mongo-java-server reports 8).
"""

from __future__ import annotations

import socket
import struct

OP_MSG = 2013
_INT32 = struct.Struct("<i")
_HEADER = struct.Struct("<iiii")  # length, request id, response to, op code
# Sizes of the fixed-size BSON types that a reply may hold.
_FIXED = {0x01: 8, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8,
          0x13: 16}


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


def _decode(doc: bytes) -> dict:
    """The top-level numbers, strings and booleans of a BSON document;
    other values are skipped."""
    fields: dict = {}
    pos, end = 4, _INT32.unpack_from(doc)[0] - 1
    while pos < end:
        kind = doc[pos]
        name_end = doc.index(b"\0", pos + 1)
        name = doc[pos + 1:name_end].decode()
        pos = name_end + 1
        if kind == 0x01:
            fields[name] = struct.unpack_from("<d", doc, pos)[0]
        elif kind == 0x02:
            fields[name] = doc[pos + 4:pos + 3 + _INT32.unpack_from(doc, pos)[0]].decode()
        elif kind == 0x08:
            fields[name] = doc[pos] != 0
        elif kind == 0x10:
            fields[name] = _INT32.unpack_from(doc, pos)[0]
        elif kind == 0x12:
            fields[name] = struct.unpack_from("<q", doc, pos)[0]
        if kind in _FIXED:
            pos += _FIXED[kind]
        elif kind in (0x02, 0x0D, 0x0E):  # string, code, symbol
            pos += 4 + _INT32.unpack_from(doc, pos)[0]
        elif kind in (0x03, 0x04):  # document, array
            pos += _INT32.unpack_from(doc, pos)[0]
        elif kind == 0x05:  # binary: length, subtype, bytes
            pos += 5 + _INT32.unpack_from(doc, pos)[0]
        else:
            break
    return fields


def _read(sock: socket.socket, size: int) -> bytes:
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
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
    top-level scalars of the reply; raises OSError when the server cannot be
    reached or does not answer, ValueError when the reply is no command reply
    or not ok."""
    message = struct.pack("<I", 0) + b"\0" + _encode(name, db, strings)
    with _connect(address, timeout) as sock:
        sock.sendall(_HEADER.pack(_HEADER.size + len(message), 1, 0, OP_MSG) + message)
        length, _, response_to, op_code = _HEADER.unpack(_read(sock, _HEADER.size))
        if op_code != OP_MSG or response_to != 1 or not 21 <= length <= 1 << 24:
            raise ValueError("not a reply to the command")
        body = _read(sock, length - _HEADER.size)
    if body[4] != 0:
        raise ValueError("a reply without a body section")
    try:
        reply = _decode(body[5:])
    except (IndexError, struct.error, UnicodeDecodeError) as exc:
        raise ValueError(f"a reply that is no BSON document: {exc}") from None
    if reply.get("ok") != 1:
        raise ValueError(f"{name} failed: {reply.get('errmsg', reply)}")
    return reply
