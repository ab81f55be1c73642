"""A peer on a Unix domain socket that answers every request with bytes of
the test's choosing, as whatever took a server's socket after a crash might:
it runs in a thread of the test's process."""

from __future__ import annotations

import os
import socket
import struct
import threading
import time
from pathlib import Path

OP_MSG = 2013


def document(*elements: bytes) -> bytes:
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def element(kind: int, name: str, value: bytes) -> bytes:
    return bytes([kind]) + name.encode() + b"\0" + value


def string(text: str) -> bytes:
    data = text.encode() + b"\0"
    return struct.pack("<i", len(data)) + data


OK = element(0x01, "ok", struct.pack("<d", 1.0))


def reply(request: int, body: bytes, *, flags: int = 0, kind: int = 0,
          response_to: int | None = None, op_code: int = OP_MSG,
          length: int | None = None) -> bytes:
    """An OP_MSG reply to `request` whose body section is `body`; each part of
    its frame may be given wrong."""
    message = struct.pack("<I", flags) + bytes([kind]) + body
    size = 16 + len(message) if length is None else length
    response_to = request if response_to is None else response_to
    return struct.pack("<iiii", size, 99, response_to, op_code) + message


class Peer:
    """Listens on `path`; `answer(request_id)` gives the bytes sent back to
    each request: bytes, or a list of (bytes, seconds to wait after) to send
    them slowly. None answers nothing and holds the connection open."""

    def __init__(self, path: Path, answer):
        self.path = str(path)
        self.answer = answer
        self.requests = 0
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(self.path)
        self.server.listen()
        self.held: list[socket.socket] = []
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if self.closing:
                conn.close()
                return
            try:
                header = self._read(conn, 16)
                length, request = struct.unpack_from("<ii", header)
                self._read(conn, length - 16)
                self.requests += 1
                answer = self.answer(request)
                if answer is None:
                    self.held.append(conn)
                    continue
                for part, pause in answer if isinstance(answer, list) else [(answer, 0)]:
                    conn.sendall(part)
                    time.sleep(pause)
            except OSError:
                pass
            conn.close()

    @staticmethod
    def _read(conn: socket.socket, size: int) -> bytes:
        data = b""
        while len(data) < size:
            chunk = conn.recv(size - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    def close(self) -> None:
        self.closing = True
        with socket.socket(socket.AF_UNIX) as wake:  # ends the accept
            wake.connect(self.path)
        self.thread.join(timeout=5)
        self.server.close()
        for conn in self.held:
            conn.close()
