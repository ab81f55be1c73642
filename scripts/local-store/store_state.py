"""The state file of a local store's server (server.state), as its server
writes it, and as earlier versions wrote it.

    {"format": "varko-local-store 2", "pid": 1234, "folder": "/path/varko",
     "socket": "/path/varko/server.sock", "secret": "hex"}

JSON, so that a path holds whatever the system allows in one (a newline, a
line separator). Still read: "varko-local-store 1", a first line and then one
"KEY VALUE" line each (which cannot hold a path with a line break), and the
"PID PORT" of a server that served the store on TCP.
"""

from __future__ import annotations

import os
from pathlib import Path

FORMAT = "varko-local-store 2"
_FORMAT_1 = "varko-local-store 1"


class State:
    """What a state file says of the server that wrote it."""

    def __init__(self, pid: int, folder: str, socket: str, secret: str):
        self.pid, self.folder, self.socket, self.secret = pid, folder, socket, secret


def _fields(data: bytes) -> dict | None:
    if data.startswith(b"{"):
        import json  # noqa: PLC0415

        try:
            fields = json.loads(data)
        except ValueError:
            return None
        return fields if isinstance(fields, dict) and fields.get("format") == FORMAT else None
    # Split at line feeds alone: a path of this format holds no line feed, but
    # it may hold a form feed or a line separator, where splitlines would cut.
    lines = os.fsdecode(data).split("\n")
    if lines[0] != _FORMAT_1:
        return None
    return dict(line.partition(" ")[::2] for line in lines[1:] if line)


def read(path: Path) -> State | tuple[int, int] | None:
    """The server that the state file at `path` names; the pid and port of a
    "PID PORT" file; or None when there is none, or it cannot be read."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    fields = _fields(data)
    if fields is None:
        words = data.split()
        if len(words) == 2 and all(word.isdigit() for word in words):
            return int(words[0]), int(words[1])
        return None
    try:
        pid = int(fields["pid"])
        folder, socket, secret = fields["folder"], fields["socket"], fields["secret"]
    except (KeyError, TypeError, ValueError):
        return None
    if not all(isinstance(value, str) for value in (folder, socket, secret)):
        return None
    return State(pid, folder, socket, secret)


def same_folder(spelling: object, folder: Path) -> bool:
    """Whether `spelling` names `folder` itself, however it is spelt (through
    a symbolic link, say); a copy of it is another folder."""
    if not isinstance(spelling, str) or not spelling.startswith("/"):
        return False
    try:
        one, other = os.stat(spelling), os.stat(folder)
    except (OSError, ValueError):
        return False
    return (one.st_dev, one.st_ino) == (other.st_dev, other.st_ino)
