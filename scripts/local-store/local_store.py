"""The local default store of scripts/varko: one mongo-java-server per data
folder, on the H2 file collection.mv.db there, shared by all commands, and
stopping by itself once no command has used it for some idle minutes.

    python3 local_store.py exec DATA_DIR BUILD_DIR COMMAND [ARG...]
        replaces itself with COMMAND, MONGODB_URI naming the folder's server;
        starts one first when none runs (scripts/varko comes here only for
        the arguments that name a command of Varko's)
    python3 local_store.py uri DATA_DIR BUILD_DIR
        prints the connection string of the folder's server, started if need be
    python3 local_store.py stop DATA_DIR
        ends the server that holds the folder's store, answering or not

Environment: VARKO_STORE_IDLE_MINUTES (default 15), after which an unused
server stops.

Only the owner reaches the store, as the kernel vouches: the folder is the
user's own and 0700, every file read there is a regular file of the user's
own, and a server is used only when the state file names this folder (by
device and inode) and the process behind its socket is the user's and the one
the state names. The server listens on a Unix domain socket in the folder
(server.sock), or where the driver cannot take that path (too long, or
characters it refuses), in a 0700 folder of the user's own under
$XDG_RUNTIME_DIR or the temporary folder.

Files in DATA_DIR besides the store: server.state (store_state.py),
server.lock (held while a server starts or is stopped), server.use (held
shared by every command while it runs, and by the server exclusively while it
stops for idleness), server.log and server.log.1 (the output of the last two
starts).

This runs before every command, so it keeps to a few standard modules and
loads the rest only to start a server. It never imports a driver.
"""

from __future__ import annotations

import fcntl
import os
import re
import signal
import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import store_peer  # noqa: E402
import store_state  # noqa: E402
from store_lock import Lock, alive, lock_holder  # noqa: E402
from store_state import StoreError, open_own, own_folder, shown  # noqa: E402

IDLE_MINUTES = 15.0
START_SECONDS = 8.0  # the user hears within 10 s when a server cannot start
LOCK_SECONDS = 20.0  # the longest wait for another command's start, or a server's stop
ANSWER_SECONDS = 5.0  # a server that takes longer to answer a ping does not answer
STOP_SECONDS = 10.0
# The longest socket path that Linux (107 bytes) and macOS (103) both take,
# in the characters that every driver takes in a socket's host.
SOCKET_PATH_MAX = 100
SOCKET_PATH = re.compile(rb"[A-Za-z0-9/._~-]+")
# A command whose server stops answering gives up within 30 s: a connection
# or a reply waits 10 s or 25 s at most, and is not retried. Every reply of
# the local server comes within that, a listing of 100,000 cards among them.
URI_OPTIONS = ("serverSelectionTimeoutMS=10000&connectTimeoutMS=10000&socketTimeoutMS=25000"
               "&retryReads=false&retryWrites=false")
# The JVM: a heap cap that lists and sums 100,000 full-size cards with room to
# spare and keeps such a listing under 800 MB resident, and past it an end
# rather than a server whose threads died one by one (every write is synced
# before its reply); a collector that gives memory back once the server is
# left alone, and unpooled I/O buffers and two malloc arenas, so that native
# memory is returned as well.
JVM_OPTIONS = ("-Xms16m", "-Xmx640m", "-XX:+UseG1GC", "-XX:MinHeapFreeRatio=5",
               "-XX:MaxHeapFreeRatio=10", "-Xss512k", "-XX:ReservedCodeCacheSize=32m",
               "-XX:MaxMetaspaceSize=96m", "-Dio.netty.allocator.type=unpooled",
               "-XX:+ExitOnOutOfMemoryError",
               # The JVM's own last words go to the closed standard output: the log's line
               # comes from a shell that shares the server's standard error (%% is a %).
               "-XX:OnOutOfMemoryError=date '+%%Y-%%m-%%d %%H:%%M:%%S %%z ERROR server - "
               "stopping: its heap is exhausted' >&2")
PREFIX = "scripts/varko: "
STARTS = "starts the local database server"


def say(text: str) -> None:
    print(PREFIX + shown(text), file=sys.stderr, flush=True)


class Paths:
    def __init__(self, folder: Path):
        self.folder = folder
        self.store = folder / "collection.mv.db"
        self.state = folder / "server.state"
        self.lock = folder / "server.lock"
        self.use = folder / "server.use"
        self.log = folder / "server.log"


def _folder(data_dir: Path) -> tuple[Paths, os.stat_result]:
    """The files of `data_dir` by its real path, and its status; made 0700, or
    checked to be the user's own and tightened to that."""
    data_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
    folder = Path(os.path.realpath(data_dir))
    return Paths(folder), own_folder(folder)


def _takes(path: Path) -> bool:
    """Whether a socket at `path` can be named in a connection string."""
    raw = os.fsencode(path)
    return len(raw) <= SOCKET_PATH_MAX and SOCKET_PATH.fullmatch(raw) is not None


def _private_folder(path: Path) -> bool:
    """Whether `path` is a folder that only this user can enter."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return os.path.isdir(path) and info.st_uid == os.geteuid() and not info.st_mode & 0o077


def _socket_path(paths: Paths) -> Path:
    """Where a new server listens: in the data folder, or where the driver
    cannot take that path, in a short folder of the user's own."""
    own = paths.folder / "server.sock"
    if _takes(own):
        return own
    import hashlib  # noqa: PLC0415
    import tempfile  # noqa: PLC0415

    name = hashlib.sha256(os.fsencode(paths.folder)).hexdigest()[:16] + ".sock"
    bases = [os.environ.get("XDG_RUNTIME_DIR") or "", tempfile.gettempdir(), "/tmp"]
    for base in (Path(b) for b in bases if b.startswith("/")):
        folder = base / f"varko-{os.geteuid()}"
        if not _takes(folder / name):
            continue
        try:
            folder.mkdir(mode=0o700)
        except FileExistsError:
            info = os.lstat(folder)
            if os.path.isdir(folder) and info.st_uid == os.geteuid() and info.st_mode & 0o077:
                os.chmod(folder, 0o700)
        except OSError:
            continue
        if not _private_folder(folder):
            # Somebody else's, by that name: one of a name nobody can guess,
            # made once and used again.
            folder = _fallback_folder(base, len(name) + 1)
        if _takes(folder / name):
            return folder / name
    raise StoreError(f"no folder for the server's socket: {paths.folder} cannot hold one")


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
        if _private_folder(folder) and len(os.fsencode(folder)) + name_size <= SOCKET_PATH_MAX:
            return folder
    return Path(tempfile.mkdtemp(prefix=prefix, dir=base))


def uri_of(socket_path: Path) -> str:
    from urllib.parse import quote  # noqa: PLC0415

    return f"mongodb://{quote(os.fsencode(socket_path), safe='')}/?{URI_OPTIONS}"


def _look(paths: Paths, folder: os.stat_result, command: str = "ping") -> tuple[int, Path] | None:
    """The pid and socket of the folder's server: the one that the state file
    names, when it serves this folder, is this user's process, and answers
    `command`."""
    state = store_state.read(paths.state)
    if state is None or not state.names(folder):
        return None  # a copied folder names the original's server
    path = Path(state.socket)
    try:
        own_folder(path.parent)
    except FileNotFoundError:
        return None
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(ANSWER_SECONDS)
        try:
            sock.connect(os.fsencode(path))
            pid, uid = store_peer.peer(sock)
            if uid != os.geteuid():
                raise StoreError(f"{path} is served by another user's process (uid {uid}); "
                                 "the local store never uses it, and scripts/varko --stop "
                                 "ends this folder's own server")
            if pid != state.pid or not store_peer.answers(sock, command):
                return None
        except OSError:
            return None
    return pid, path


def _end(pid: int, paths: Paths) -> None:
    """Ends the server `pid`: asked first, killed when it has not let go of
    the store within STOP_SECONDS (a stopped process is woken to hear it)."""
    def gone() -> bool:
        return not alive(pid) or lock_holder(paths.store) != pid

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
    if not 1 / 60 <= minutes < 1e6:
        raise StoreError("VARKO_STORE_IDLE_MINUTES must be a number of minutes, one second "
                         f"(0.0167) or more, not {text!r}")
    return minutes


def _new_log(paths: Paths) -> int:
    """server.log for a new start, the last one's kept as server.log.1."""
    kept = paths.log.with_name("server.log.1")
    try:
        os.replace(paths.log, kept)
        os.chmod(kept, 0o600)
    except FileNotFoundError:
        pass
    return open_own(paths.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)


def _java_command(paths: Paths, folder: os.stat_result, build_dir: Path) -> list[str]:
    """The command line of a new server, with the server set up first (on
    first use, Maven fetches it)."""
    import java_server  # noqa: PLC0415

    try:
        os.fsencode(paths.folder).decode()
    except UnicodeDecodeError:
        raise StoreError(f"the local database server cannot open {paths.folder}: Java takes "
                         "only folders whose path is UTF-8; set XDG_DATA_HOME to another") from None
    try:
        return java_server.command(
            build_dir, "--h2", str(paths.store), "--socket", str(_socket_path(paths)),
            "--prepare", "--idle-stop", str(_idle_minutes()), "--lock", str(paths.use),
            "--state", str(paths.state), "--folder", f"{folder.st_dev}:{folder.st_ino}",
            jvm=JVM_OPTIONS, announce=_fetching, waiting=_waiting_for_fetch)
    except java_server.SetupError as exc:
        fd = _new_log(paths)
        with os.fdopen(fd, "w") as log:
            log.write(f"{exc}\n")
        raise StoreError(f"the local database server cannot be set up: "
                         f"{str(exc).splitlines()[0]} (more in {paths.log})") from None


def _fetching() -> None:
    say("setting up the local database server (first use: Maven fetches "
        "mongo-java-server, about 30 MB, unless ~/.m2 holds it)")


def _waiting_for_fetch(pid: int) -> None:
    say(f"waiting for the first start of the local database server (process {pid}), while "
        "Maven fetches mongo-java-server")


def _start(paths: Paths, folder: os.stat_result, command: list[str]) -> tuple[int, Path]:
    """Starts a server on the store; the caller holds the start lock, and no
    process holds the store."""
    import subprocess  # noqa: PLC0415

    deadline = time.monotonic() + START_SECONDS
    paths.state.unlink(missing_ok=True)
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    env.pop("MONGODB_URI", None)
    if sys.platform == "linux":
        # Java decodes file names in the locale's character set (on macOS,
        # always UTF-8): in the C locale, any other than ASCII would be lost.
        env["LC_ALL"] = "C.UTF-8"
    log = _new_log(paths)
    try:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=log, cwd=paths.folder, env=env, umask=0o077,
                                start_new_session=True)
    finally:
        os.close(log)
    line = _first_line(proc.stdout, deadline)
    proc.stdout.close()
    if line.startswith("mongodb://"):
        while True:
            found = _look(paths, folder)
            if found and found[0] == proc.pid:
                return found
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
    if lock_holder(paths.store) is not None:
        # Another server took the store first: one whose starter was killed
        # before it held the store.
        found = _held(paths, folder)
        if found:
            return found
    if "No space left" in reason:
        raise StoreError(f"the local store's disk is full: the local database server cannot "
                         f"start (its log: {paths.log})")
    raise StoreError(f"the local database server did not start: {reason} "
                     f"(its log: {paths.log})")


def _held(paths: Paths, folder: os.stat_result) -> tuple[int, Path] | None:
    """The server that holds the store, when it answers, waited for as long as
    a start takes while it has not published its state (its starter was
    killed); None when no process holds the store. One that does not answer
    is told in one line."""
    holder = lock_holder(paths.store)
    deadline = time.monotonic() + START_SECONDS
    state = None
    while holder is not None:
        state = store_state.read(paths.state)
        if state is not None and state.names(folder) and state.pid == holder:
            break  # published, and did not answer just now
        if time.monotonic() > deadline or not holder:
            break
        time.sleep(0.1)
        found = _look(paths, folder)
        if found:
            return found
        holder = lock_holder(paths.store)
    if holder is None:
        return None
    if not holder:
        raise StoreError(f"the local database server (another process) holds {paths.store} "
                         "but does not answer; scripts/varko --stop ends it")
    was = Path(state.socket).parent if state else None
    if state and state.pid == holder and state.socket.endswith("/server.sock") \
            and was != paths.folder:
        raise StoreError(f"the local database server (process {holder}) serves this folder "
                         f"from where it was before it moved ({was}); scripts/varko --stop "
                         "ends it, and the next command starts one here")
    raise StoreError(f"the local database server (process {holder}) holds {paths.store} "
                     "but does not answer; scripts/varko --stop ends it")


def _server(data_dir: Path, build_dir: Path) -> tuple[Path, Lock]:
    """The socket of the folder's server, started when none runs, and the
    lock that keeps it from stopping for idleness while it is held."""
    paths, folder = _folder(data_dir)
    _idle_minutes()
    use = Lock(paths.use)
    try:
        use.take(fcntl.LOCK_SH, LOCK_SECONDS, "stops the local database server")
        found = _look(paths, folder)
        if found is None:
            command = _java_command(paths, folder, build_dir)
            with Lock(paths.lock) as start:
                # One command starts a server, the others wait for it.
                start.take(fcntl.LOCK_EX, LOCK_SECONDS, STARTS)
                found = _look(paths, folder) or _held(paths, folder) or _start(
                    paths, folder, command)
    except BaseException:
        use.close()
        raise
    return found[1], use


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
    path, use = _server(data_dir, build_dir)
    # Held by the command while it runs: the server does not stop under it.
    use.inherited()
    _run(command, dict(os.environ, MONGODB_URI=uri_of(path)))
    return 1


def _uri(data_dir: Path, build_dir: Path) -> int:
    path, use = _server(data_dir, build_dir)
    use.close()
    print(uri_of(path), flush=True)
    return 0


def _stop(data_dir: Path) -> int:
    if not data_dir.is_dir():
        say("no local database server runs")
        return 0
    paths, folder = _folder(data_dir)
    with Lock(paths.lock) as start:
        start.take(fcntl.LOCK_EX, LOCK_SECONDS, STARTS, waiting=lambda pid: say(
            f"waiting for process {pid}, which {STARTS}, to finish its start"))
        pid = lock_holder(paths.store)
        if pid is None:
            paths.state.unlink(missing_ok=True)
            say("no local database server runs")
            return 0
        if pid == 0:
            raise StoreError(f"another process holds {paths.store}, and the system does "
                             "not tell which")
        try:
            # Told first, so that its log says why it ends.
            _look(paths, folder, "varkoStoreStop")
        except StoreError:
            pass  # ended all the same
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
    except StoreError as exc:
        say(str(exc))
        return 1
    except OSError as exc:
        say(f"the local database server: {exc}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
