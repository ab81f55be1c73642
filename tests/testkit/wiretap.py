"""A relay between the program and the database server that keeps every
command the program sends: the find as the server receives it, so that a test
can check its options (the driver's command monitoring is not reachable from
the binary). Standard OP_MSG framing; the program asks for no compression."""

from __future__ import annotations

import socket
import struct
import threading

import bson

_HEADER = struct.Struct("<iiii")  # length, request id, response to, op code
OP_MSG = 2013


def _body(message: bytes) -> dict | None:
    """The command document (section of kind 0) of an OP_MSG, or None."""
    _, _, _, op_code = _HEADER.unpack_from(message)
    if op_code != OP_MSG:
        return None
    pos = _HEADER.size + 4  # the flag bits
    while pos < len(message):
        kind = message[pos]
        pos += 1
        size = struct.unpack_from("<i", message, pos)[0]
        if kind == 0:
            return bson.decode(message[pos:pos + size])
        pos += size
    return None


class WireTap:
    """Listens on a loopback port and relays each connection to `port`."""

    def __init__(self, host: str, port: int):
        self.target = (host, port)
        self.commands: list[dict] = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.uri = f"mongodb://127.0.0.1:{self._listener.getsockname()[1]}/"
        threading.Thread(target=self._accept, daemon=True).start()

    def finds(self) -> list[dict]:
        with self._lock:
            return [c for c in self.commands if "find" in c]

    def close(self) -> None:
        self._listener.close()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            threading.Thread(target=self._requests, args=(client, server), daemon=True).start()
            threading.Thread(target=self._replies, args=(server, client), daemon=True).start()

    def _requests(self, source: socket.socket, sink: socket.socket) -> None:
        buffer = b""
        try:
            while chunk := source.recv(1 << 16):
                buffer += chunk
                while len(buffer) >= 4 and len(buffer) >= (size := struct.unpack_from(
                        "<i", buffer)[0]):
                    message, buffer = buffer[:size], buffer[size:]
                    command = _body(message)
                    if command is not None:
                        with self._lock:
                            self.commands.append(command)
                    sink.sendall(message)
        except OSError:
            pass
        finally:
            sink.close()

    @staticmethod
    def _replies(source: socket.socket, sink: socket.socket) -> None:
        try:
            while chunk := source.recv(1 << 16):
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            sink.close()
