"""scripts/varko run as a user runs it (no MONGODB_URI), on a data folder of
the test's own, and the servers that it starts."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from pathlib import Path

from testkit import REPO_DIR
from testkit.harness import Result

SCRIPT = REPO_DIR / "scripts" / "varko"


def alive(pid: int) -> bool:
    """Whether process `pid` runs; where /proc tells, a zombie has ended."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:  # no /proc (macOS), or it ended just now
        return not Path("/proc/self").exists()


def tcp_listeners(pid: int) -> int:
    """How many TCP sockets process `pid` listens on (Linux's /proc)."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                count += fields[3] == "0A" and fields[9] in inodes
    return count


def wait_gone(pid: int, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class LocalStore:
    """One user's local store: XDG_DATA_HOME points into the test's folder."""

    def __init__(self, home: Path, service):
        self.home = home
        self.data_dir = home / "varko"
        self.service = service
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": os.environ.get("HOME", str(home)),
                    "XDG_DATA_HOME": str(home), "VARKO_SCRYFALL_URL": service.url,
                    "NO_COLOR": "1", "MONGOC_DISABLE_SHM": "1"}
        if os.environ.get("JAVA_HOME"):
            self.env["JAVA_HOME"] = os.environ["JAVA_HOME"]
        self.pids: set[int] = set()

    def popen(self, *args: str, script: Path = SCRIPT,
              env: dict[str, str] | None = None) -> subprocess.Popen:
        return subprocess.Popen([str(script), *args], env={**self.env, **(env or {})},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def finish(self, proc: subprocess.Popen, timeout: float = 120) -> Result:
        out, err = proc.communicate(timeout=timeout)
        self.server_pid()
        return Result(proc.returncode, out, err)

    def run(self, *args: str, script: Path = SCRIPT, env: dict[str, str] | None = None,
            timeout: float = 120) -> Result:
        return self.finish(self.popen(*args, script=script, env=env), timeout)

    def state(self) -> dict:
        """The keys of the state file; empty when there is none (or it is an
        earlier version's)."""
        path = self.data_dir / "server.state"
        if not path.is_file():  # a FIFO put there by a test would block
            return {}
        try:
            state = json.loads(path.read_text())
        except (FileNotFoundError, ValueError):
            return {}
        return state if state.get("format") == "varko-local-store 3" else {}

    def server_pid(self) -> int | None:
        """The pid of the server that the state file names, if any."""
        pid = self.state().get("pid")
        if pid is None:
            return None
        self.pids.add(int(pid))
        return int(pid)

    def uri(self) -> str:
        """The local store's connection string, from scripts/varko --uri."""
        result = self.run("--uri")
        assert result.status == 0 and result.err == b"", str(result)
        return result.out.decode().strip()

    def told_until_stopped(self, told: str, pid: int) -> None:
        """A command ends with the one line `told`, until scripts/varko --stop
        ends server `pid`; then the next command works."""
        listed = self.run("cards", timeout=60)
        assert (listed.status, listed.out, listed.err) == (1, b"", f"{told}\n".encode()), \
            str(listed)
        stopped = self.run("--stop", timeout=60)
        assert stopped.status == 0 and f"(process {pid})".encode() in stopped.err, str(stopped)
        assert wait_gone(pid, 15)
        listed = self.run("cards", timeout=60)
        assert listed.status == 0 and listed.err == b"", str(listed)

    def stop(self) -> None:
        """Stops the server through scripts/varko --stop; fails the test if
        one outlives that."""
        self.server_pid()
        result = self.run("--stop", timeout=60)
        survivors = [pid for pid in self.pids if not wait_gone(pid, 5)]
        for pid in survivors:
            os.kill(pid, signal.SIGKILL)
        assert result.status == 0, str(result)
        assert not survivors, f"servers {survivors} outlived scripts/varko --stop"
