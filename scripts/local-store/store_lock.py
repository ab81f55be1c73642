"""The local store's lock (server.lock) and the record of a start in
progress (server.starting), so that no command waits for either without end.

The lock is an fcntl lock: shared while a command looks for the server,
exclusive while one is started or stopped, and taken by the server itself
before it stops for idleness. Whoever starts a server keeps the record while
it holds the lock: its pid, whether Maven is fetching, how long the start may
still take, and, once there is one, the server's pid; it touches the record
every second while it runs. A command that finds the lock taken waits:
  - for a starter whose record is fresh, as long as its record says;
  - for any other holder (a command looking, a server stopping), LOCK_SECONDS;
and then, or as soon as a starter's record has gone stale (a starter that is
stopped), ends with one line that names the holder and what to do.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
import sys
import time
from pathlib import Path

# The longest that looking for a server, or stopping one, holds the lock.
LOCK_SECONDS = 20.0
# A starter that has not touched its record for this long is stopped or stuck.
STALL_SECONDS = 8.0
BEAT_SECONDS = 1.0


class LockError(Exception):
    pass


class Flock:
    """One system's `struct flock`: the struct module's layout of its fields,
    in the order that the system's header declares them."""

    def __init__(self, layout: str, fields: tuple[str, ...]):
        self.layout, self.fields = layout, fields

    def pack(self, **values: int) -> bytes:
        return struct.pack(self.layout, *(values.get(field, 0) for field in self.fields))

    def unpack(self, data: bytes) -> dict[str, int]:
        return dict(zip(self.fields, struct.unpack(self.layout, data)))


# Linux (asm-generic, x86-64 and arm64 alike) puts the type first; macOS and
# the BSDs put the offsets first.
FLOCKS = {
    "linux": Flock("hhqqi4x", ("l_type", "l_whence", "l_start", "l_len", "l_pid")),
    "darwin": Flock("qqihh", ("l_start", "l_len", "l_pid", "l_type", "l_whence")),
}


def lock_holder(path: Path, flock: Flock = FLOCKS.get(sys.platform, FLOCKS["darwin"])
                ) -> int | None:
    """The pid of the process that holds an fcntl lock on `path` (as the
    server holds the H2 file's), 0 when the system does not tell, or None.
    Closing the descriptor would drop this process's own locks on the file:
    not to be asked of a file that this process holds."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return None
    try:
        query = flock.pack(l_type=fcntl.F_WRLCK, l_whence=os.SEEK_SET)
        reply = flock.unpack(fcntl.fcntl(fd, fcntl.F_GETLK, query))
    finally:
        os.close(fd)
    return None if reply["l_type"] == fcntl.F_UNLCK else max(reply["l_pid"], 0)


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Record:
    """The record of a start: written whole (a new file renamed over the old),
    touched to show that its starter runs."""

    def __init__(self, path: Path, fields: dict, touched: float):
        self.path, self.fields, self.touched = path, fields, touched

    @property
    def pid(self) -> int:
        return self.fields.get("pid", -1)

    @property
    def server(self) -> int | None:
        return self.fields.get("server")

    @property
    def fetching(self) -> bool:
        return bool(self.fields.get("fetching"))

    def left(self) -> float:
        """How much longer the start may take, in seconds."""
        return self.fields.get("until", 0) - time.time()

    def stale(self) -> bool:
        return time.time() - self.touched > STALL_SECONDS

    @staticmethod
    def read(path: Path) -> Record | None:
        import json  # noqa: PLC0415

        try:
            with open(path, "rb") as f:
                touched = os.fstat(f.fileno()).st_mtime
                fields = json.loads(f.read())
        except (OSError, ValueError):
            return None
        if not isinstance(fields, dict) or not all(
                isinstance(fields.get(key), int) for key in ("pid", "until")):
            return None
        return Record(path, fields, touched)


class Starting:
    """The record of the start that this process makes, kept while it lasts
    and touched every second by a thread of its own, which a stopped process
    stops too."""

    def __init__(self, path: Path, seconds: float):
        self.path = path
        self.fields = {"pid": os.getpid(), "until": 0, "fetching": False, "server": None}
        self.update(seconds)

    def update(self, seconds: float, **fields) -> None:
        """Says that the start may take `seconds` more from now, and what else
        is given."""
        import json  # noqa: PLC0415

        self.fields.update(fields, until=int(time.time() + seconds) + 1)
        tmp = self.path.with_name(f"{self.path.name}.{os.getpid()}")
        try:
            with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                json.dump(self.fields, f)
            os.replace(tmp, self.path)
        except OSError:
            # A full disk, say: the start goes on, and those who wait give it
            # LOCK_SECONDS, as for any other holder; the start says why it fails.
            try:
                os.unlink(tmp)
            except OSError:
                pass

    def __enter__(self) -> Starting:
        import threading  # noqa: PLC0415

        self.done = threading.Event()
        self.beat = threading.Thread(target=self._beat, daemon=True)
        self.beat.start()
        return self

    def _beat(self) -> None:
        while not self.done.wait(BEAT_SECONDS):
            try:
                os.utime(self.path)
            except OSError:
                pass

    def __exit__(self, *_) -> None:
        self.done.set()
        self.beat.join()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def _told(pid: int, held: str) -> str:
    if not pid:
        return f"another process {held}; it may be stopped"
    return (f"process {pid} {held}; if it is stopped, kill -CONT {pid} lets it go on, "
            f"kill {pid} ends it")


class Lock:
    def __init__(self, path: Path, record: Path, shown=str):
        self.path, self.record, self.shown = path, record, shown
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)

    def _try(self, mode: int) -> bool:
        """Takes the lock if no other process holds it; any failure but that
        one (a file system without locks, say) is raised."""
        try:
            fcntl.lockf(self.fd, mode | fcntl.LOCK_NB)
            return True
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EACCES):
                return False
            raise

    def take(self, mode: int, say=None) -> None:
        """Takes the lock, waiting as long as its holder may hold it (above);
        raises LockError when that is over. `say` tells the user once that a
        first start is waited for. A shared lock is given up before an
        exclusive one is asked for: two commands that both upgraded would wait
        for each other."""
        fcntl.lockf(self.fd, fcntl.LOCK_UN)
        deadline = time.monotonic() + LOCK_SECONDS
        told = False
        while not self._try(mode):
            holder = lock_holder(self.path)
            record = Record.read(self.record)
            if holder and record is not None and record.pid == holder:
                if record.stale():
                    raise LockError(_told(holder, "is starting the local database server "
                                                  f"but has not moved for {STALL_SECONDS:.0f} s"))
                if record.left() < 0:
                    raise LockError(_told(holder, "has been starting the local database "
                                                  "server for longer than a start may take"))
                if record.fetching and not told and say is not None:
                    say(f"waiting for the first start of the local database server (process "
                        f"{holder}), while Maven fetches mongo-java-server")
                    told = True
                deadline = time.monotonic() + LOCK_SECONDS
            elif time.monotonic() > deadline:
                raise LockError(_told(holder or 0, f"has held {self.shown(self.path)} for "
                                              f"{LOCK_SECONDS:.0f} s"))
            time.sleep(0.05)

    def take_within(self, mode: int, timeout: float) -> bool:
        """Takes the lock if it can within `timeout` seconds; says whether."""
        fcntl.lockf(self.fd, fcntl.LOCK_UN)
        deadline = time.monotonic() + timeout
        while not self._try(mode):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def __enter__(self) -> Lock:
        return self

    def __exit__(self, *_) -> None:
        os.close(self.fd)
