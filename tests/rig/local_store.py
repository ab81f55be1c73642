"""The local default store of scripts/varko: one mongo-java-server per data
folder, on the H2 file collection.mv.db there, shared by all commands, and
stopping by itself once no command has used it for some idle minutes.

    python3 local_store.py exec DATA_DIR BUILD_DIR COMMAND [ARG...]
        replaces itself with COMMAND, MONGODB_URI naming the folder's server;
        starts one first when none answers
    python3 local_store.py stop DATA_DIR
        stops the folder's server, if one runs

Environment: VARKO_STORE_IDLE_MINUTES (default 15), after which an unused
server stops.

Files in DATA_DIR besides the store: server.state ("PID PORT" of the server
that runs), server.lock (an fcntl lock: shared while a command looks for the
server, exclusive while one is started or stopped, and taken by the server
itself before it stops for idleness), server.log (the output of the server's
last start).

This runs before every command, so it keeps to a few standard modules and
loads the rest only to start a server. It never imports a driver: the
readiness check speaks the wire protocol itself (wire.py).
"""

from __future__ import annotations

import fcntl
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wire  # noqa: E402

IDLE_MINUTES = 15.0
START_SECONDS = 8.0  # the user hears within 10 s when a server cannot start
STOP_SECONDS = 30.0
PREFIX = "scripts/varko: "


class StoreError(Exception):
    pass


def say(text: str) -> None:
    print(PREFIX + text, file=sys.stderr, flush=True)


class Paths:
    def __init__(self, data_dir: Path):
        self.data_dir = data_dir
        self.store = data_dir / "collection.mv.db"
        self.state = data_dir / "server.state"
        self.lock = data_dir / "server.lock"
        self.log = data_dir / "server.log"


def _running(paths: Paths) -> tuple[int, int] | None:
    """The pid and port of the server that the state file names, when that
    server answers as that process."""
    try:
        pid, port = (int(word) for word in paths.state.read_text().split())
    except (OSError, ValueError):
        return None
    if not 0 < port < 65536:
        return None
    try:
        status = wire.command("127.0.0.1", port, "serverStatus", timeout=5)
    except (OSError, ValueError):
        return None
    # A port of a server that died may have been taken by another one.
    return (pid, port) if status.get("pid") == pid else None


def _first_line(stream, deadline: float) -> str:
    import select  # noqa: PLC0415

    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        data += chunk
    return data.partition(b"\n")[0].decode(errors="replace").strip()


def _idle_minutes() -> float:
    text = os.environ.get("VARKO_STORE_IDLE_MINUTES") or str(IDLE_MINUTES)
    try:
        minutes = float(text)
    except ValueError:
        minutes = 0
    if not 0 < minutes < 1e6:
        raise StoreError(f"VARKO_STORE_IDLE_MINUTES must be a positive number, not {text!r}")
    return minutes


def _start(paths: Paths, build_dir: Path) -> int:
    """Starts a server on the store; returns its port. The caller holds the
    lock exclusively."""
    import subprocess  # noqa: PLC0415

    import mongo_rig  # noqa: PLC0415

    idle = _idle_minutes()
    try:
        cp = mongo_rig.classpath(build_dir, announce=lambda: say(
            "setting up the local database server (first use: Maven fetches "
            "mongo-java-server, about 30 MB, unless ~/.m2 holds it)"))
        classes = mongo_rig.launcher_classes(build_dir, cp)
        java = mongo_rig._jdk_tool("java")
    except mongo_rig.RigError as exc:
        paths.log.write_text(f"{exc}\n")
        raise StoreError(f"the local database server cannot be set up: "
                         f"{str(exc).splitlines()[0]} (more in {paths.log})") from None

    deadline = time.monotonic() + START_SECONDS
    with open(paths.log, "wb") as log:
        proc = subprocess.Popen(
            [java, "-cp", os.pathsep.join([str(classes), cp]), mongo_rig.LAUNCHER_CLASS,
             "--h2", str(paths.store), "--idle-stop", str(idle), "--lock", str(paths.lock),
             "--state", str(paths.state)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            cwd=paths.data_dir, start_new_session=True)
    line = _first_line(proc.stdout, deadline)
    proc.stdout.close()
    port = None
    if line.startswith("mongodb://127.0.0.1:"):
        port = int(line.rpartition(":")[2].rstrip("/"))
        while time.monotonic() < deadline:
            try:
                if wire.command("127.0.0.1", port, "serverStatus").get("pid") == proc.pid:
                    break
            except (OSError, ValueError):
                time.sleep(0.05)
        else:
            port = None
    if port is None:
        try:
            proc.wait(timeout=max(deadline - time.monotonic(), 0.5))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            reason = f"it did not answer within {START_SECONDS:.0f} s"
        else:
            reason = (line[len("error: "):] if line.startswith("error: ")
                      else f"it ended with status {proc.returncode}")
        raise StoreError(f"the local database server did not start: {reason} "
                         f"(its log: {paths.log})")
    # The server has published itself in the state file.
    return port


class _Lock:
    def __init__(self, path: Path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)

    def take(self, mode: int) -> None:
        # A shared lock is given up before an exclusive one is asked for: two
        # commands that both upgraded would wait for each other.
        fcntl.lockf(self.fd, fcntl.LOCK_UN)
        fcntl.lockf(self.fd, mode)

    def __enter__(self) -> "_Lock":
        return self

    def __exit__(self, *_) -> None:
        os.close(self.fd)


# Varko's commands and how many words each takes (None: one or more).
COMMANDS = {"add": None, "cards": 0, "set": 1, "sets": 0, "update": 0}


def needs_store(args: list[str]) -> bool:
    """Whether Varko's arguments name a command, which needs the store; help,
    version and usage errors are answered without one. A doubtful case counts
    as a command: Varko then tells about it."""
    if not args or args[0] not in COMMANDS:
        return False
    # Help, version, or an option Varko does not have ("-" and "--" can be
    # cards).
    if any(arg.startswith("-") and arg not in ("-", "--") for arg in args):
        return False
    takes = COMMANDS[args[0]]
    return len(args) > 1 if takes is None else len(args) == takes + 1


def _run(command: list[str], env: dict[str, str]) -> None:
    """Replaces this process with `command`. Python ignores SIGPIPE and SIGXFSZ
    for itself; the command gets them at their default, as from a shell."""
    for sig in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    try:
        os.execve(command[0], command, env)
    except OSError as exc:
        raise StoreError(f"cannot run {command[0]}: {exc.strerror}") from None


def _exec(data_dir: Path, build_dir: Path, command: list[str]) -> int:
    if not needs_store(command[1:]):
        _run(command, {k: v for k, v in os.environ.items() if k != "MONGODB_URI"})
    paths = Paths(data_dir)
    data_dir.mkdir(parents=True, exist_ok=True)
    with _Lock(paths.lock) as lock:
        # Shared: a server that is about to stop for idleness waits for it,
        # and a ping counts as use, so the server found stays for a while.
        lock.take(fcntl.LOCK_SH)
        found = _running(paths)
        if found is None:
            lock.take(fcntl.LOCK_EX)
            found = _running(paths)
            port = found[1] if found else _start(paths, build_dir)
        else:
            port = found[1]
    _run(command, dict(os.environ, MONGODB_URI=f"mongodb://127.0.0.1:{port}/"))


def _gone(pid: int, store: Path) -> bool:
    """Whether the server has let go of the store: its process has ended, or
    the store's file lock is free (an ended process that nobody has reaped
    yet still answers kill 0)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        fd = os.open(store, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _stop(data_dir: Path) -> int:
    paths = Paths(data_dir)
    if not paths.state.exists():
        say("no local database server runs")
        return 0
    with _Lock(paths.lock) as lock:
        lock.take(fcntl.LOCK_EX)
        found = _running(paths)
        if found is None:
            paths.state.unlink(missing_ok=True)
            say("no local database server runs")
            return 0
        pid = found[0]
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        while not _gone(pid, paths.store):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                break
            time.sleep(0.05)
        paths.state.unlink(missing_ok=True)
    say(f"stopped the local database server (process {pid})")
    return 0


def main(argv: list[str]) -> int:
    try:
        if len(argv) >= 4 and argv[0] == "exec":
            return _exec(Path(argv[1]), Path(argv[2]), argv[3:])
        if len(argv) == 2 and argv[0] == "stop":
            return _stop(Path(argv[1]))
        print(__doc__, file=sys.stderr)
        return 2
    except StoreError as exc:
        say(str(exc))
        return 1
    except OSError as exc:
        say(f"the local database server: {exc}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
