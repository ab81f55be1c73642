"""Running the built program, and the bytes it is expected to print."""

from __future__ import annotations

import datetime as dt
import os
import re
import signal
import socket
import subprocess
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from testkit import REPO_DIR


USAGE_SECTION = (b"Usage:\n  varko add <card>...\n  varko cards\n  varko set <set>\n"
                 b"  varko sets\n  varko update\n")
USAGE = (b"Varko\n\n" + USAGE_SECTION + b"\nOptions:\n  -h --help     Show this screen.\n"
         b"  --version     Show version.\n")
assert len(USAGE) == 170

# The version as the build states it (project() in CMakeLists.txt), so that a bump needs no test edit.
VERSION = re.search(rb"^project\(varko VERSION (\S+)", (REPO_DIR / "CMakeLists.txt").read_bytes(),
                    re.M).group(1)

RED, GREEN, PURPLE, RESET = b"\033[31m", b"\033[32m", b"\033[35m", b"\033[0m"
BANNER = GREEN + b"Varko " + VERSION + b"\n" + RESET + b"\n"

MISSING_URI_MESSAGE = (b"You must set your 'MONGODB_URI' environmental variable. See\n"
                       b"\t https://www.mongodb.com/docs/manual/reference/connection-string/")

_FATAL = re.compile(rb"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)\n", re.S)


# Bidirectional embeddings, overrides, isolates and marks, and the line and
# paragraph separators.
_UNICODE_CONTROLS = {*range(0x202A, 0x202F), *range(0x2066, 0x206A), 0x200E, 0x200F, 0x061C,
                     0x2028, 0x2029}


def shown(text: str | bytes) -> str:
    """A text from outside as the program writes it to the terminal: C0
    controls (tab included) and DEL as \\xNN, C1 and the Unicode controls above
    as \\uNNNN, each byte that is not UTF-8 as \\xNN; everything else unchanged."""
    raw = text if isinstance(text, bytes) else text.encode()
    out = []
    for ch in raw.decode("utf-8", "surrogateescape"):
        c = ord(ch)
        if 0xDC80 <= c <= 0xDCFF:  # an undecodable byte
            out.append(f"\\x{c - 0xDC00:02x}")
        elif c < 0x20 or c == 0x7F:
            out.append(f"\\x{c:02x}")
        elif 0x80 <= c <= 0x9F or c in _UNICODE_CONTROLS:
            out.append(f"\\u{c:04x}")
        else:
            out.append(ch)
    return "".join(out)


def _b(text: str | bytes) -> bytes:
    return text.encode() if isinstance(text, str) else text


def red(text: str | bytes) -> bytes:
    return RED + _b(text) + RESET + b"\n"


def green(text: str | bytes) -> bytes:
    return GREEN + _b(text) + RESET + b"\n"


def purple(text: str | bytes) -> bytes:
    return PURPLE + _b(text) + RESET + b"\n"


def added(name: str, eur: str) -> bytes:
    return green(f'"{shown(name)}" ({eur} Eur) added to Collection.')


def amount(name: str, count: int) -> bytes:
    return purple(f'Updating Card "{shown(name)}" amount to {count}')


def not_found(path: str) -> bytes:
    return red(f"card: {shown(path)} not found")


def service_error(path: str, status: int) -> bytes:
    return red(f"card: {shown(path)}: card service answered HTTP {status}")


def not_a_card(path: str) -> bytes:
    return red(f"card: {shown(path)}: the card service's reply is not a card")


def another_card(path: str) -> bytes:
    return red(f"card: {shown(path)} is another card")


def asked_to_wait(seconds: int) -> bytes:
    return f"card service asks to wait {seconds} s\n".encode()


def progress(i: int, n: int, doc: dict) -> bytes:
    """The line that varko update prints before refreshing the ith of n cards."""
    return f"Updating ({i}/{n}): {shown(doc['name'])} ({shown(doc['setname'])})...\n".encode()


def fatal_message(stderr: bytes) -> tuple[dt.datetime, bytes]:
    """Splits a fatal log line into its local time stamp and its message;
    fails unless stderr is exactly one such line."""
    match = _FATAL.fullmatch(stderr)
    assert match, f"not a fatal log line: {stderr!r}"
    stamp = dt.datetime.strptime(match.group(1).decode(), "%Y/%m/%d %H:%M:%S")
    return stamp, match.group(2)


@dataclass
class Result:
    status: int
    out: bytes
    err: bytes

    def __str__(self) -> str:
        return f"status {self.status}\nstdout: {self.out!r}\nstderr: {self.err!r}"


def free_port() -> int:
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def varko_binary() -> Path:
    return Path(os.environ.get("VARKO_BIN") or REPO_DIR / "build" / "varko")


def program_env(env: dict[str, str | None] | None = None) -> dict[str, str]:
    """A fresh environment for the program: PATH and the entries of `env`
    only (an entry whose value is None is left out).

    The database client's counters stay out of shared memory: a run that
    ends early leaves /dev/shm/mongoc-<pid> behind, and a later run that gets
    the same process id would write the client's warning to standard error.
    test_faults.py checks that leftover on its own."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MONGOC_DISABLE_SHM": "1"}
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return full_env


def run_varko(*args: str, env: dict[str, str | None] | None = None,
              timeout: float = 60, binary: Path | None = None,
              cwd: Path | None = None) -> Result:
    """Runs the program with the environment of `program_env(env)`."""
    proc = subprocess.run([str(binary or varko_binary()), *args], env=program_env(env),
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, cwd=cwd)
    return Result(proc.returncode, proc.stdout, proc.stderr)


@contextmanager
def signals_at_default(*signals: signal.Signals) -> Iterator[None]:
    """Processes started inside get `signals` at their default action, even
    where this one ignores them (under nohup, or started with & from a
    script): an ignored signal stays ignored across exec, a caught one does
    not. Only from the main thread."""
    ignored = [sig for sig in signals if signal.getsignal(sig) == signal.SIG_IGN]
    for sig in ignored:
        signal.signal(sig, lambda *_: None)
    try:
        yield
    finally:
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)
