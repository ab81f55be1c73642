"""The local store on the systems it is built for, as far as Linux can check
them: both `struct flock` layouts, both systems' peer credentials, the JDK found as a macOS user expects (a
fake java_home and a fake brew), and the launcher on Python 3.9, the Command
Line Tools' python3."""

from __future__ import annotations

import glob
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import java_server
import store_lock
import store_peer

from testkit import REPO_DIR
from testkit.cards import CREATURE, card_line


# The fields' offsets as the systems' headers declare them: Linux's
# asm-generic/fcntl.h (x86-64, arm64), macOS's sys/fcntl.h.
C_LAYOUTS = {
    "linux": (32, {"l_type": (0, 2), "l_whence": (2, 2), "l_start": (8, 8), "l_len": (16, 8),
                   "l_pid": (24, 4)}),
    "darwin": (24, {"l_start": (0, 8), "l_len": (8, 8), "l_pid": (16, 4), "l_type": (20, 2),
                    "l_whence": (22, 2)}),
}


@pytest.mark.parametrize("system", sorted(C_LAYOUTS))
def test_flock_layouts_match_the_systems_headers(system):
    flock = store_lock.FLOCKS[system]
    size, offsets = C_LAYOUTS[system]
    values = {"l_type": 3, "l_whence": 1, "l_start": 7 << 33, "l_len": 5, "l_pid": 4242}
    image = bytearray(size)
    for field, (offset, width) in offsets.items():
        image[offset:offset + width] = values[field].to_bytes(width, sys.byteorder)
    assert struct.calcsize(flock.layout) == size
    assert flock.pack(**values) == bytes(image)
    assert flock.unpack(bytes(image)) == values


# struct xucred as macOS's sys/ucred.h declares it: u_int cr_version, uid_t
# cr_uid, short cr_ngroups, gid_t cr_groups[16] (after two bytes of padding).
XUCRED_OFFSETS = {"cr_version": (0, 4), "cr_uid": (4, 4), "cr_ngroups": (8, 2),
                  "cr_groups": (12, 64)}


def test_peer_credential_layouts_match_the_systems_headers():
    assert store_peer.XUCRED.size == 76
    image = bytearray(76)
    for field, value in (("cr_version", 0), ("cr_uid", 501), ("cr_ngroups", 2)):
        offset, width = XUCRED_OFFSETS[field]
        image[offset:offset + width] = value.to_bytes(width, sys.byteorder)
    assert store_peer.XUCRED.unpack(bytes(image))[:3] == (0, 501, 2)
    # Linux's struct ucred: three 32-bit fields, the pid first.
    assert store_peer.UCRED.size == 12
    assert store_peer.UCRED.unpack((7).to_bytes(4, sys.byteorder) + bytes(8))[0] == 7


def test_peer_is_the_listening_process(tmp_path):
    # The running kernel's own answer, through this system's layout.
    import socket  # noqa: PLC0415

    path = str(tmp_path / "s.sock")
    child = subprocess.Popen(
        [sys.executable, "-c", "import socket, sys\n"
         "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
         "print('listening', flush=True)\n"
         "sys.stdin.read()\n", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"listening\n"
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(path)
            assert store_peer.peer(sock) == (child.pid, os.geteuid())
    finally:
        child.stdin.close()
        child.wait(timeout=10)


def test_lock_holder_finds_a_childs_lock(tmp_path):
    # The running kernel's own answer through this system's layout.
    path = tmp_path / "collection.mv.db"
    path.write_bytes(b"\0" * 64)
    assert store_lock.lock_holder(path) is None
    child = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, sys\n"
         "fd = os.open(sys.argv[1], os.O_RDWR)\n"
         "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
         "print('locked', flush=True)\n"
         "sys.stdin.read()\n", str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"locked\n"
        assert store_lock.lock_holder(path) == child.pid
    finally:
        child.stdin.close()
        child.wait(timeout=10)
    assert store_lock.lock_holder(path) is None


# --- The JDK ----------------------------------------------------------------

def _script(path: Path, body: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def _jdk(root: Path, name: str, version: str, release: bool = True) -> Path:
    """A JDK home whose java says `version`; with a release file, as JDKs
    have, or without one."""
    home = root / name
    for tool in ("java", "javac"):
        _script(home / "bin" / tool, f"echo 'openjdk version \"{version}\" 2023-10-17' >&2\n")
    if release:
        (home / "release").write_text(f'IMPLEMENTOR="x"\nJAVA_VERSION="{version}"\n')
    return home


APPLE_STUB = ("echo 'The operation couldn'\\''t be completed. Unable to locate a Java Runtime.' >&2\n"
              "exit 1\n")


class Machine:
    """JDKs where JAVA_HOME, macOS's java_home, Homebrew and PATH may find
    them; what brew was asked is in brew.log."""

    def __init__(self, root: Path, monkeypatch):
        self.root, self.monkeypatch = root, monkeypatch
        self.build_dir = root / "build"
        self.brew_log = root / "brew.log"
        self.path_dir = root / "path"
        self.path_dir.mkdir()
        monkeypatch.delenv("JAVA_HOME", raising=False)
        monkeypatch.setenv("PATH", str(self.path_dir))
        monkeypatch.setattr(java_server, "JAVA_HOME_TOOL", str(root / "no-java_home"))

    def java_home_lists(self, home: Path | None) -> None:
        answer = (f"echo '{home}'\n" if home else
                  "echo 'Unable to find any JVMs matching version \"17+\".' >&2\nexit 1\n")
        tool = _script(self.root / "libexec" / "java_home",
                       f'[ "$1 $2" = "-v 17+" ] || exit 2\n{answer}')
        self.monkeypatch.setattr(java_server, "JAVA_HOME_TOOL", str(tool))

    def brew_answers(self, prefix: Path) -> None:
        _script(self.path_dir / "brew", f'echo "$*" >>"{self.brew_log}"\necho "{prefix}"\n')

    def on_path(self, home: Path) -> None:
        for tool in ("java", "javac"):
            (self.path_dir / tool).symlink_to(home / "bin" / tool)

    def brew_asked(self) -> list[str]:
        return self.brew_log.read_text().splitlines() if self.brew_log.exists() else []


@pytest.fixture
def machine(tmp_path, monkeypatch):
    return Machine(tmp_path, monkeypatch)


def test_java_home_first_then_java_home_tool_then_brew_then_path(machine):
    jdks = machine.root / "jdks"
    on_path = _jdk(jdks, "path", "17.0.2", release=False)  # found by what it says
    brews = _jdk(jdks, "brew", "17.0.9")
    listed = _jdk(jdks, "listed", "21.0.1")
    chosen = _jdk(jdks, "chosen", "22")
    machine.on_path(on_path)
    assert java_server.find_jdk(machine.build_dir).java == str(machine.path_dir / "java")
    machine.brew_answers(brews)
    assert java_server.find_jdk(machine.build_dir) == (str(brews / "bin/java"),
                                                       str(brews / "bin/javac"))
    machine.java_home_lists(listed)
    assert java_server.find_jdk(machine.build_dir).java == str(listed / "bin/java")
    machine.monkeypatch.setenv("JAVA_HOME", str(chosen))
    assert java_server.find_jdk(machine.build_dir).javac == str(chosen / "bin/javac")
    # brew is slow: asked once for the build folder, and remembered.
    assert machine.brew_asked() == ["--prefix openjdk@17"]


@pytest.mark.parametrize("case, told", [
    ("apple stubs on PATH", "PATH: {path}/java does not run"),
    ("Java 8 on PATH", "PATH: {path}/java is Java 8"),
    ("java without javac", "PATH: no javac"),
    ("nothing", "PATH: no java"),
    ("brew's keg not installed", "Homebrew's openjdk@17: no java ({root}/keg/bin/java)"),
    ("java_home lists none", "{root}/libexec/java_home: no JDK 17 or newer listed"),
])
def test_no_jdk_found_says_what_to_install(machine, case, told):
    if case == "apple stubs on PATH":
        for tool in ("java", "javac"):
            _script(machine.path_dir / tool, APPLE_STUB)
    elif case == "Java 8 on PATH":
        machine.on_path(_jdk(machine.root / "jdks", "8", "1.8.0_392"))
    elif case == "java without javac":
        machine.on_path(_jdk(machine.root / "jdks", "jre", "17.0.9"))
        (machine.path_dir / "javac").unlink()
    elif case == "brew's keg not installed":
        machine.brew_answers(machine.root / "keg")
    elif case == "java_home lists none":
        machine.java_home_lists(None)
    with pytest.raises(java_server.SetupError) as raised:
        java_server.find_jdk(machine.build_dir)
    first, *tried = str(raised.value).splitlines()
    assert first == ("no JDK 17 or newer found; install one with scripts/install-deps.sh "
                     "(Homebrew's openjdk@17 on macOS, openjdk-17-jdk-headless on Debian), "
                     "or set JAVA_HOME to one")
    assert "  " + told.format(path=machine.path_dir, root=machine.root) in tried


def test_java_home_that_is_no_jdk_is_not_passed_over(machine):
    machine.on_path(_jdk(machine.root / "jdks", "path", "17.0.9"))
    old = _jdk(machine.root / "jdks", "old", "11.0.2")
    machine.monkeypatch.setenv("JAVA_HOME", str(old))
    with pytest.raises(java_server.SetupError) as raised:
        java_server.find_jdk(machine.build_dir)
    assert str(raised.value) == (f"JAVA_HOME ({old}) is not a JDK 17 or newer: {old}/bin/java "
                                 "is Java 11; set it to one, or unset it")


# --- Python 3.9 -------------------------------------------------------------

def _python39() -> str | None:
    """A Python 3.9 interpreter, where this machine has one (pyenv's)."""
    found = [shutil.which("python3.9") or "", "/usr/bin/python3.9",
             *sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.9.*/bin/python3.9")))]
    for candidate in found:
        if candidate and os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "-c", "import sys; assert sys.version_info[:2] == (3, 9)"],
                capture_output=True).returncode == 0:
            return candidate
    return None


LAUNCHER_SOURCES = sorted(str(p) for p in (REPO_DIR / "scripts" / "local-store").glob("*.py"))


def test_launcher_keeps_to_python_3_9():
    # Grammar and standard library, also where no 3.9 interpreter is at hand.
    vermin = Path(sys.executable).parent / "vermin"
    proc = subprocess.run([str(vermin), "--target=3.9-", "--violations", "--no-tips",
                           *LAUNCHER_SOURCES], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_scripts_varko_on_python_3_9(store, tmp_path):
    python39 = _python39()
    if python39 is None:
        pytest.skip("skipped: no Python 3.9 here (test_launcher_keeps_to_python_3_9 checks the code)")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").symlink_to(python39)
    env = {"PATH": f"{bin_dir}{os.pathsep}{store.env['PATH']}"}
    added = store.run("add", "neo/42", env=env)  # starts the server too
    assert added.status == 0, str(added)
    listed = store.run("cards", env=env)
    assert listed.status == 0 and card_line(CREATURE) in listed.out, str(listed)
    cached = (REPO_DIR / "build" / "local-store-python").read_text().splitlines()
    assert cached[0] == env["PATH"]
    assert subprocess.run([cached[1], "-c", "import sys; assert sys.version_info[:2] == (3, 9)"]
                          ).returncode == 0


@pytest.mark.parametrize("body", [
    "echo 'xcrun: error: invalid active developer path' >&2\nexit 1\n",
    "echo '3.8 /usr/bin/python3.8'\n",
], ids=["a stub", "Python 3.8"])
def test_scripts_varko_looks_past_a_python3_that_will_not_do(store, tmp_path, body):
    python3 = _script(tmp_path / "bin" / "python3", body)
    path = f"{python3.parent}{os.pathsep}{store.env['PATH']}"
    listed = store.run("cards", env={"PATH": path})
    assert listed.status == 0 and listed.err == b"", str(listed)
    cached = (REPO_DIR / "build" / "local-store-python").read_text().splitlines()
    assert cached[0] == path and cached[1] != str(python3), cached


# What scripts/varko runs on its way to Varko, once Varko is built.
SHELL_TOOLS = ("bash", "dirname", "readlink", "ninja", "cmake", "grep", "mktemp", "cat", "rm",
               "mv", "mkdir", "ccache")


def test_help_version_usage_errors_and_a_uri_of_ones_own_need_no_python(store, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in SHELL_TOOLS:
        if shutil.which(tool):
            (bin_dir / tool).symlink_to(shutil.which(tool))
    env = {"PATH": str(bin_dir)}
    for args, status, says in ((["--help"], 0, b"Usage:"), (["--version"], 0, b"."),
                               (["bogus"], 1, b"Usage:"), (["add"], 1, b"Usage:")):
        result = store.run(*args, env=env)
        assert result.status == status and says in result.out + result.err, str(result)
        assert b"Python" not in result.err, str(result)
    unreachable = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"
    result = store.run("cards", env={**env, "MONGODB_URI": unreachable})
    assert result.status == 1 and b"127.0.0.1:1" in result.err, str(result)
    assert not (store.data_dir / "server.state").exists()
