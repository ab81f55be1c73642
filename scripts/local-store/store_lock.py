"""The local store's fcntl locks, each waited for a bounded time that the
caller gives; who holds one is the kernel's answer (F_GETLK), never a file's.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
import sys
import time
from pathlib import Path

from store_state import StoreError, open_own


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
FLOCK = FLOCKS.get(sys.platform, FLOCKS["darwin"])


def holder_of(fd: int) -> int | None:
    """The pid of another process that holds an fcntl lock on the file of
    `fd`, 0 when the system does not tell, or None."""
    query = FLOCK.pack(l_type=fcntl.F_WRLCK, l_whence=os.SEEK_SET)
    reply = FLOCK.unpack(fcntl.fcntl(fd, fcntl.F_GETLK, query))
    return None if reply["l_type"] == fcntl.F_UNLCK else max(reply["l_pid"], 0)


def lock_holder(path: Path) -> int | None:
    """holder_of the file at `path` (as the server holds the H2 file's lock),
    None when there is no file. Closing the descriptor drops this process's
    own locks on the file: not to be asked of a file that this process holds."""
    try:
        fd = open_own(path)
    except FileNotFoundError:
        return None
    try:
        return holder_of(fd)
    finally:
        os.close(fd)


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def stopped(pid: int) -> bool:
    """Whether process `pid` is stopped (by Ctrl-Z or SIGSTOP), as the kernel
    says: /proc on Linux, ps elsewhere."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rpartition(b")")[2].split()[0] in (b"T", b"t")
    except FileNotFoundError:
        if os.path.exists("/proc/self/stat"):
            return False
    except (OSError, IndexError):
        return False
    import subprocess  # noqa: PLC0415

    try:
        ps = subprocess.run(["ps", "-o", "state=", "-p", str(pid)], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return ps.stdout.strip().startswith("T")


def told(pid: int, doing: str, then: str) -> str:
    """The line for a holder `pid` that is `doing` something and is stopped,
    or has been at it for too long (`then`)."""
    if not pid:
        return f"another process {doing} and {then}"
    if stopped(pid):
        return (f"process {pid}, which {doing}, is stopped: kill -CONT {pid} lets it go on, "
                f"kill -KILL {pid} ends it")
    return f"process {pid}, which {doing}, {then}; kill -KILL {pid} ends it"


class Lock:
    """An fcntl lock on one of the store's files, held until it is closed."""

    def __init__(self, path: Path):
        self.fd = open_own(path, os.O_RDWR | os.O_CREAT)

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

    def take(self, mode: int, seconds: float, doing: str, waiting=None) -> None:
        """Takes the lock, waiting at most `seconds` for its holder, which is
        `doing` something (said in the line of a failure); a holder that is
        stopped fails it within a second. `waiting` is called with the
        holder's pid once, when the lock is found held by a holder that runs."""
        deadline = time.monotonic() + seconds
        asked = None
        while not self._try(mode):
            holder = holder_of(self.fd)
            if holder is None:
                continue
            if asked is None or time.monotonic() - asked > 1:
                if holder and stopped(holder):
                    raise StoreError(told(holder, doing, ""))
                if asked is None and waiting is not None:
                    waiting(holder)
                asked = time.monotonic()
            if time.monotonic() > deadline:
                raise StoreError(told(holder, doing, f"has held it for {seconds:.0f} s"))
            time.sleep(0.05)

    def inherited(self) -> None:
        """Keeps the lock through exec, in the program that this process becomes."""
        os.set_inheritable(self.fd, True)

    def close(self) -> None:
        os.close(self.fd)

    def __enter__(self) -> Lock:
        return self

    def __exit__(self, *_) -> None:
        self.close()
