"""The files of a local store's folder, each opened only as a regular file of
this user's own, and the state file that its server writes (server.state):

    {"format": "varko-local-store 3", "pid": 1234, "device": 64769,
     "inode": 1311, "socket": "/path/varko/server.sock"}

The device and inode name the folder that the server serves, however its path
is spelt: a copy of the folder is another folder.
"""

from __future__ import annotations

import errno
import os
import stat
from pathlib import Path
from typing import NamedTuple

FORMAT = "varko-local-store 3"
STATE_MAX = 64 * 1024


class StoreError(Exception):
    pass


def shown(text: object) -> str:
    """`text` with what a terminal would act on (line breaks, escapes, other
    controls, and bytes that are no UTF-8) written as escapes."""
    text = str(text)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape", "backslashreplace")
                   .decode("ascii") for c in text)


def open_own(path: Path, flags: int = os.O_RDONLY) -> int:
    """A descriptor of `path`, which must be a regular file of this user's own
    (made 0600 when `flags` create it, tightened to 0600 when looser); the
    open never blocks, so a FIFO or a device is refused, not waited on."""
    try:
        fd = os.open(path, flags | os.O_NONBLOCK | os.O_NOCTTY, 0o600)
    except OSError as exc:
        if exc.errno == errno.ENXIO:  # a FIFO that nobody reads, opened to write
            raise StoreError(f"{shown(path)} is no regular file; remove it") from None
        raise
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise StoreError(f"{shown(path)} is no regular file; remove it")
        if info.st_uid != os.geteuid():
            raise StoreError(f"{shown(path)} is another user's file (uid {info.st_uid}): "
                             "the local store uses none; remove it")
        if info.st_mode & 0o077:
            os.fchmod(fd, 0o600)
    except BaseException:
        os.close(fd)
        raise
    return fd


def own_folder(path: Path) -> os.stat_result:
    """The status of `path`, a folder of this user's own, tightened to 0700
    when looser; anything else is refused."""
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
        raise StoreError(f"{shown(path)} is not a folder of this user's own")
    if info.st_mode & 0o077:
        os.chmod(path, 0o700)
    return info


class State(NamedTuple):
    """What a state file says of the server that wrote it."""
    pid: int
    device: int
    inode: int
    socket: str

    def names(self, folder: os.stat_result) -> bool:
        return (self.device, self.inode) == (folder.st_dev, folder.st_ino)


def read(path: Path) -> State | None:
    """The server that the state file at `path` names; None when there is no
    file, or it is of another format."""
    import json  # noqa: PLC0415

    try:
        fd = open_own(path)
    except FileNotFoundError:
        return None
    try:
        data = os.read(fd, STATE_MAX)
    finally:
        os.close(fd)
    try:
        fields = json.loads(data)
    except ValueError:
        return None
    if not isinstance(fields, dict) or fields.get("format") != FORMAT:
        return None
    state = State(*(fields.get(key) for key in State._fields))
    if not (all(type(value) is int for value in state[:3]) and isinstance(state.socket, str)):
        return None
    return state
