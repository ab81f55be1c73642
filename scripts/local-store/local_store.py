"""The local default store of scripts/varko: one mongo-java-server per data
folder, on the H2 file collection.mv.db there, shared by all commands, and
stopping by itself once no command has used it for some idle minutes.

    python3 local_store.py exec DATA_DIR BUILD_DIR COMMAND [ARG...]
        replaces itself with COMMAND, MONGODB_URI naming the folder's server;
        starts one first when none runs. Help, version and usage errors of
        Varko's are answered without the store.
    python3 local_store.py uri DATA_DIR BUILD_DIR
        prints the connection string of the folder's server, started if need be
    python3 local_store.py stop DATA_DIR
        ends the server that holds the folder's store, answering or not

Environment: VARKO_STORE_IDLE_MINUTES (default 15), after which an unused
server stops.

Only the owner reaches the store: the folder is kept 0700 and its files 0600,
and the server listens on a Unix domain socket in it (server.sock), or, where
the folder's path is too long for a socket, in a 0700 folder of the user's own
under $XDG_RUNTIME_DIR or the temporary folder. A server is used only when it
proves that it is the one this folder started: the state file names its pid,
its folder, its socket and a secret, and the server answers a fresh challenge
with a hash of that secret. The folder is known by what it is, not by how its
path is spelt: a symbolic link on the way reaches the same server.

Files in DATA_DIR besides the store: server.state (of the server that runs;
store_state.py), server.lock and server.starting (the lock, and the record of
a start in progress; store_lock.py), server.log (the output of the server's
last start). A "PID PORT" state file is from a server of an earlier version, on
TCP: that server is stopped before a new one starts.

This runs before every command, so it keeps to a few standard modules and
loads the rest only to start a server. It never imports a driver: the
identity check speaks the wire protocol itself (wire.py).
"""

from __future__ import annotations

import fcntl
import os
import signal
import stat
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import store_lock  # noqa: E402
import store_state  # noqa: E402
import wire  # noqa: E402
from store_lock import lock_holder  # noqa: E402

IDLE_MINUTES = 15.0
START_SECONDS = 8.0  # the user hears within 10 s when a server cannot start
ANSWER_SECONDS = 5.0  # a server that takes longer to prove itself does not answer
STOP_SECONDS = 10.0
# Finding the classpath when Maven need not fetch, and compiling the server.
PREPARE_SECONDS = 120.0
# The longest socket path that Linux (107 bytes) and macOS (103) both take.
SOCKET_PATH_MAX = 100
# A command whose server stops answering gives up within 30 s: a connection
# or a reply waits 10 s or 25 s at most. Every reply of the local server comes
# within that, a listing of 100,000 cards among them (5 s here).
URI_OPTIONS = "serverSelectionTimeoutMS=10000&connectTimeoutMS=10000&socketTimeoutMS=25000"
# The JVM: a heap cap that lists and sums 100,000 full-size cards with room to
# spare (a listing holds about 200 MB of small records; see the README's
# figures) and keeps such a listing under 800 MB resident, and past it an end rather than
# a server whose threads died one by one (nothing acknowledged is lost: every
# write is synced before its reply); a collector that
# gives memory back after the full collection that the server runs once left
# alone (shrinking the heap to 10% free), and unpooled I/O buffers and two
# malloc arenas, so that native memory is returned as well.
JVM_OPTIONS = ("-Xms16m", "-Xmx640m", "-XX:+UseG1GC", "-XX:MinHeapFreeRatio=5",
               "-XX:MaxHeapFreeRatio=10", "-Xss512k", "-XX:ReservedCodeCacheSize=32m",
               "-XX:MaxMetaspaceSize=96m", "-Dio.netty.allocator.type=unpooled",
               "-XX:+ExitOnOutOfMemoryError",
               # The JVM's own last words go to the closed standard output: the log's line
               # comes from a shell that shares the server's standard error (%% is a %).
               "-XX:OnOutOfMemoryError=date '+%%Y-%%m-%%d %%H:%%M:%%S %%z ERROR server - "
               "stopping: its heap is exhausted' >&2")
PREFIX = "scripts/varko: "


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


def say(text: str) -> None:
    print(PREFIX + shown(text), file=sys.stderr, flush=True)


class Paths:
    def __init__(self, data_dir: Path):
        self.data_dir = data_dir
        self.store = self.data_dir / "collection.mv.db"
        self.state = self.data_dir / "server.state"
        self.lock = self.data_dir / "server.lock"
        self.starting = self.data_dir / "server.starting"
        self.log = self.data_dir / "server.log"

    @staticmethod
    def of(data_dir: Path) -> Paths:
        """The files of the folder `data_dir`, by its real path where it exists."""
        return Paths(Path(os.path.realpath(data_dir)))


def _owner_only(data_dir: Path) -> None:
    """Creates the folder 0700, or tightens it and its files to the owner."""
    data_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
    data_dir = Path(os.path.realpath(data_dir))
    st = os.lstat(data_dir)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        raise StoreError(f"{data_dir} is not a folder of this user's own")
    if st.st_mode & 0o077:
        os.chmod(data_dir, 0o700)
    for entry in os.scandir(data_dir):
        try:
            info = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(info.st_mode) and info.st_mode & 0o077 and info.st_uid == os.geteuid():
                os.chmod(entry.path, 0o600)
        except FileNotFoundError:
            pass  # renamed or removed meanwhile by another command (a record written anew)


def _private_folder(path: Path) -> bool:
    """Whether `path` is a folder that only this user can enter."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & 0o077


def _socket_path(paths: Paths) -> Path:
    """Where a new server listens: in the data folder, or where that path is
    too long for a socket, in a short folder of the user's own."""
    own = paths.data_dir / "server.sock"
    if len(os.fsencode(own)) <= SOCKET_PATH_MAX:
        return own
    import hashlib  # noqa: PLC0415
    import tempfile  # noqa: PLC0415

    name = hashlib.sha256(os.fsencode(paths.data_dir)).hexdigest()[:16] + ".sock"
    bases = [os.environ.get("XDG_RUNTIME_DIR") or "", tempfile.gettempdir(), "/tmp"]
    for base in (Path(b) for b in bases if b.startswith("/")):
        folder = base / f"varko-{os.geteuid()}"
        if len(os.fsencode(folder / name)) > SOCKET_PATH_MAX:
            continue
        try:
            folder.mkdir(mode=0o700)
        except FileExistsError:
            st = os.lstat(folder)
            if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and st.st_mode & 0o077:
                os.chmod(folder, 0o700)
        except OSError:
            continue
        if not _private_folder(folder):
            # Somebody else's, by that name: one of a name nobody can guess,
            # made once and used again.
            folder = _fallback_folder(base, len(os.fsencode(name)))
        return folder / name
    raise StoreError(f"no folder for the server's socket: {paths.data_dir} is too long a path")


def _fallback_folder(base: Path, name_size: int) -> Path:
    """A folder varko-UID-XXXXXXXX under `base` that only this user can enter:
    one made before when there is one, else a new one."""
    import tempfile  # noqa: PLC0415

    prefix = f"varko-{os.geteuid()}-"
    try:
        names = sorted(entry.name for entry in os.scandir(base) if entry.name.startswith(prefix))
    except OSError:
        names = []
    for folder in (base / name for name in names):
        if _private_folder(folder) and len(os.fsencode(folder)) + 1 + name_size <= SOCKET_PATH_MAX:
            return folder
    return Path(tempfile.mkdtemp(prefix=prefix, dir=base))


def uri_of(socket: Path) -> str:
    from urllib.parse import quote  # noqa: PLC0415

    return f"mongodb://{quote(os.fsencode(socket), safe='')}/?{URI_OPTIONS}"


def _proof(secret: str, nonce: str) -> str:
    import hashlib  # noqa: PLC0415

    return hashlib.sha256(f"{secret}:{nonce}".encode()).hexdigest()


def _running(paths: Paths) -> tuple[int, Path] | None:
    """The pid and socket of the server that the state file names, when it
    proves that it is the one this folder started. Servers of earlier
    versions wrote another format, and spelt the folder as they were given it;
    both are taken."""
    state = store_state.read(paths.state)
    if not isinstance(state, store_state.State):
        return None
    socket = Path(state.socket)
    # A copied folder names the original's server.
    if (not store_state.same_folder(state.folder, paths.data_dir)
            or not _private_folder(socket.parent)):
        return None
    import secrets  # noqa: PLC0415

    nonce = secrets.token_hex(16)
    try:
        reply = wire.command(state.socket, "varkoStoreIdentity", timeout=ANSWER_SECONDS,
                             nonce=nonce)
    except (OSError, ValueError):
        return None
    if (reply.get("pid") != state.pid or not store_state.same_folder(reply.get("folder"),
                                                                    paths.data_dir)
            or reply.get("proof") != _proof(state.secret, nonce)):
        return None
    return state.pid, socket


def _left_starting(paths: Paths) -> tuple[int, Path] | None:
    """The server that a starter now gone left starting, once it answers;
    waited for as long as that start may take. None when there is none."""
    record = store_lock.Record.read(paths.starting)
    if record is None or store_lock.alive(record.pid):
        return None
    found = None
    while (record.server is not None and record.left() > 0
           and not (record.server and not store_lock.alive(record.server))):
        found = _running(paths)
        if found is not None:
            break
        time.sleep(0.1)
    paths.starting.unlink(missing_ok=True)  # its starter is gone
    return found


def _end(pid: int, paths: Paths) -> None:
    """Ends the server `pid`: asked first, killed when it has not let go of
    the store within STOP_SECONDS (a stopped process is woken to hear it)."""
    def gone() -> bool:
        return not store_lock.alive(pid) or lock_holder(paths.store) != pid

    try:
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        return
    except PermissionError:
        raise StoreError(f"process {pid} holds {paths.store} and is not this user's") from None
    deadline = time.monotonic() + STOP_SECONDS
    while not gone():
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + STOP_SECONDS
            while not gone() and time.monotonic() < deadline:
                time.sleep(0.05)
            return
        time.sleep(0.05)


def _first_line(stream, deadline: float) -> str:
    import select  # noqa: PLC0415

    data = b""
    while b"\n" not in data:
        # Read once more past the deadline: a starter that was stopped may
        # find the line waiting when it goes on.
        if not select.select([stream], [], [], max(deadline - time.monotonic(), 0))[0]:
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


def _start(paths: Paths, build_dir: Path, starting: store_lock.Starting) -> Path:
    """Starts a server on the store; returns its socket. The caller holds the
    lock exclusively, no process holds the store, and `starting` tells the
    commands that wait how long this may take."""
    import secrets  # noqa: PLC0415
    import subprocess  # noqa: PLC0415

    import java_server  # noqa: PLC0415

    idle = _idle_minutes()
    socket = _socket_path(paths)
    try:
        command = java_server.command(
            build_dir, "--h2", str(paths.store), "--socket", str(socket), "--prepare",
            "--idle-stop", str(idle), "--lock", str(paths.lock), "--state", str(paths.state),
            jvm=JVM_OPTIONS, announce=lambda: _fetching(starting))
    except java_server.SetupError as exc:
        with os.fdopen(os.open(paths.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as log:
            log.write(f"{exc}\n")
        raise StoreError(f"the local database server cannot be set up: "
                         f"{str(exc).splitlines()[0]} (more in {paths.log})") from None

    deadline = time.monotonic() + START_SECONDS
    starting.update(START_SECONDS, fetching=False, server=0)
    paths.state.unlink(missing_ok=True)
    env = dict(os.environ, VARKO_STORE_SECRET=secrets.token_hex(32), MALLOC_ARENA_MAX="2")
    env.pop("MONGODB_URI", None)
    if sys.platform == "linux":
        # Java decodes file names in the locale's character set (on macOS,
        # always UTF-8): in the C locale, any other than ASCII would be lost.
        env["LC_ALL"] = "C.UTF-8"
    with os.fdopen(os.open(paths.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=log, cwd=paths.data_dir, env=env, umask=0o077,
                                start_new_session=True)
    starting.update(max(deadline - time.monotonic(), 0), server=proc.pid)
    line = _first_line(proc.stdout, deadline)
    proc.stdout.close()
    if line.startswith("mongodb://"):
        while True:
            found = _running(paths)
            if found and found[0] == proc.pid:
                return found[1]
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
    try:
        proc.wait(timeout=max(deadline - time.monotonic(), 0.5))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        reason = f"it did not answer within {START_SECONDS:.0f} s"
    else:
        reason = (line[len("error: "):] if line.startswith("error: ")
                  else f"it ended with status {proc.returncode}")
    if "No space left" in reason:
        raise StoreError(f"the local store's disk is full: the local database server cannot "
                         f"start (its log: {paths.log})")
    raise StoreError(f"the local database server did not start: {reason} "
                     f"(its log: {paths.log})")


def _fetching(starting: store_lock.Starting) -> None:
    import java_server  # noqa: PLC0415

    starting.update(java_server.FETCH_SECONDS + PREPARE_SECONDS, fetching=True)
    say("setting up the local database server (first use: Maven fetches "
        "mongo-java-server, about 30 MB, unless ~/.m2 holds it)")


def _server(data_dir: Path, build_dir: Path) -> Path:
    """The socket of the folder's server, started when none runs."""
    _owner_only(data_dir)
    paths = Paths.of(data_dir)
    with store_lock.Lock(paths.lock, paths.starting, shown) as lock:
        # Shared: a server that is about to stop for idleness waits for it,
        # and the check counts as use, so the server found stays for a while.
        lock.take(fcntl.LOCK_SH, say)
        found = _running(paths)
        if found is None:
            # Exclusive: one command starts a server, the others wait for it.
            lock.take(fcntl.LOCK_EX, say)
            found = _running(paths) or _left_starting(paths)
        if found is not None:
            return found[1]
        holder = lock_holder(paths.store)
        if holder is not None:
            state = store_state.read(paths.state)
            if isinstance(state, tuple) and state[0] == holder:
                _end(holder, paths)  # an earlier version's server, on TCP
            else:
                who = f"process {holder}" if holder else "another process"
                raise StoreError(f"the local database server ({who}) holds {paths.store} "
                                 "but does not answer; scripts/varko --stop ends it")
        with store_lock.Starting(paths.starting, PREPARE_SECONDS) as starting:
            return _start(paths, build_dir, starting)


def _run(command: list[str], env: dict[str, str]) -> None:
    """Replaces this process with `command`. Python ignores SIGPIPE and SIGXFSZ
    for itself; the command gets them at their default, as from a shell."""
    for sig in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    try:
        os.execve(command[0], command, env)
    except OSError as exc:
        raise StoreError(f"cannot run {command[0]}: {exc.strerror}") from None


# Varko's commands and how many words each takes (None: one or more).
COMMANDS = {"add": None, "cards": 0, "set": 1, "sets": 0, "update": 0}


def needs_store(args: list[str]) -> bool:
    """Whether Varko's arguments name a command, which needs the store; help,
    version and usage errors are answered without one. A doubtful case counts
    as a command: Varko then tells about it."""
    # As Varko reads them: "--" ends the options and is no word; before it,
    # help, version or an option Varko does not have ("-" is a word).
    words = []
    for at, arg in enumerate(args):
        if arg == "--":
            words += args[at + 1:]
            break
        if arg.startswith("-") and arg != "-":
            return False
        words.append(arg)
    if not words or words[0] not in COMMANDS:
        return False
    takes = COMMANDS[words[0]]
    return len(words) > 1 if takes is None else len(words) == takes + 1


def _exec(data_dir: Path, build_dir: Path, command: list[str]) -> int:
    if not needs_store(command[1:]):
        _run(command, {k: v for k, v in os.environ.items() if k != "MONGODB_URI"})
    socket = _server(data_dir, build_dir)
    _run(command, dict(os.environ, MONGODB_URI=uri_of(socket)))
    return 1


def _uri(data_dir: Path, build_dir: Path) -> int:
    print(uri_of(_server(data_dir, build_dir)), flush=True)
    return 0


def _tell_stopping(paths: Paths, pid: int) -> None:
    """Tells the server that --stop ends it, so that its log says why."""
    found = _running(paths)
    if found is None or found[0] != pid:
        return
    try:
        wire.command(str(found[1]), "varkoStoreStop", timeout=ANSWER_SECONDS)
    except (OSError, ValueError):
        pass  # it is ended all the same


def _stop(data_dir: Path) -> int:
    paths = Paths.of(data_dir)
    if not paths.data_dir.is_dir():
        say("no local database server runs")
        return 0
    with store_lock.Lock(paths.lock, paths.starting, shown) as lock:
        # A server that stopped answering may hold the lock, deciding to stop.
        lock.take_within(fcntl.LOCK_EX, STOP_SECONDS)
        pid = lock_holder(paths.store)
        if pid is None:
            found = _running(paths)
            pid = found[0] if found else None
        if pid is None:
            paths.state.unlink(missing_ok=True)
            say("no local database server runs")
            return 0
        if pid == 0:
            raise StoreError(f"another process holds {paths.store}, and the system does "
                             "not tell which")
        _tell_stopping(paths, pid)
        _end(pid, paths)
        paths.state.unlink(missing_ok=True)
    say(f"stopped the local database server (process {pid})")
    return 0


def main(argv: list[str]) -> int:
    try:
        if len(argv) >= 4 and argv[0] == "exec":
            return _exec(Path(argv[1]), Path(argv[2]), argv[3:])
        if len(argv) == 3 and argv[0] == "uri":
            return _uri(Path(argv[1]), Path(argv[2]))
        if len(argv) == 2 and argv[0] == "stop":
            return _stop(Path(argv[1]))
        print(__doc__, file=sys.stderr)
        return 2
    except (StoreError, store_lock.LockError) as exc:
        say(str(exc))
        return 1
    except OSError as exc:
        say(f"the local database server: {exc}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
