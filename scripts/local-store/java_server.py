"""The Java side of the MongoDB-compatible server (mongo-java-server) that
scripts/varko keeps as its local store and the tests run against: the JDK's
tools, the Maven classpath (pom.xml) and the compiled server (the package
varko.store under src/main/java here).

The classpath and the classes are cached under BUILD_DIR/local-store and
made again only when pom.xml or a source changes. The classes are compiled
without lint, so that a newer JDK's new warning never stops a first start;
the tests compile them with every warning an error:

    python3 java_server.py lint BUILD_DIR
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple

HERE = Path(__file__).resolve().parent
POM = HERE / "pom.xml"
SOURCES = HERE / "src" / "main" / "java"
RESOURCES = HERE / "src" / "main" / "resources"
LAUNCHER_CLASS = "varko.store.MongoServerLauncher"
STRICT = ("-Xlint:all", "-Werror")


# The longest that Maven may take to fetch the server and its libraries;
# commands that meet a first start wait as long.
FETCH_SECONDS = 900


class SetupError(RuntimeError):
    pass


JAVA_VERSION = 17  # the oldest JDK that runs the server
# macOS's list of installed JDKs; `java` and `javac` in /usr/bin there are
# stubs that only run what it finds, or say "Unable to locate a Java Runtime".
JAVA_HOME_TOOL = "/usr/libexec/java_home"
BREW_FORMULA = f"openjdk@{JAVA_VERSION}"
INSTALL_HINT = (f"install one with scripts/install-deps.sh (Homebrew's {BREW_FORMULA} on macOS, "
                f"openjdk-{JAVA_VERSION}-jdk-headless on Debian), or set JAVA_HOME to one")


class Jdk(NamedTuple):
    java: str
    javac: str


def _major(version: str) -> int | None:
    """17 of "17.0.9", 8 of "1.8.0_392"."""
    parts = re.findall(r"\d+", version)[:2]
    if not parts:
        return None
    return int(parts[1]) if parts[0] == "1" and len(parts) > 1 else int(parts[0])


def _version(java: str) -> int | None:
    """The major version of the JDK that `java` belongs to: from the release
    file of its home, else from what it says when run; None when it does not
    run (a stub without a JDK behind it)."""
    release = Path(os.path.realpath(java)).parent.parent / "release"
    try:
        found = re.search(r'^JAVA_VERSION="([^"]*)"', release.read_text(), re.MULTILINE)
    except (OSError, UnicodeDecodeError):
        found = None
    if found:
        return _major(found[1])
    try:
        proc = subprocess.run([java, "-version"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.search(r'version "([^"]*)"', proc.stderr)
    return _major(found[1]) if proc.returncode == 0 and found else None


def _check(java: str | None, javac: str | None) -> str | None:
    """Why `java` and `javac` are not a JDK that runs the server; None when
    they are."""
    for tool in (java, javac):
        if tool is None or not os.access(tool, os.X_OK) or os.path.isdir(tool):
            return f"no {'java' if tool is java else 'javac'}" + (f" ({tool})" if tool else "")
    version = _version(java)
    if version is None:
        return f"{java} does not run"
    if version < JAVA_VERSION:
        return f"{java} is Java {version}"
    return None


def _in_home(home: str) -> tuple[str, str]:
    return os.path.join(home, "bin", "java"), os.path.join(home, "bin", "javac")


def _ask(argv: list[str]) -> str:
    """The first line that `argv` prints, or "" when it fails."""
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    lines = proc.stdout.splitlines()
    return lines[0].strip() if proc.returncode == 0 and lines else ""


def _brew_prefix(build_dir: Path) -> str:
    """Homebrew's prefix of openjdk@17, asked once and remembered in the build
    folder: brew takes a second to answer. "" without Homebrew."""
    cache = build_dir / "local-store" / "brew-openjdk.prefix"
    try:
        return cache.read_text().strip()
    except OSError:
        pass
    brew = shutil.which("brew")
    prefix = _ask([brew, "--prefix", BREW_FORMULA]) if brew else ""
    if prefix:
        _write_atomic(cache, prefix + "\n")
    return prefix


def find_jdk(build_dir: Path) -> Jdk:
    """The JDK that runs the server, as a user expects it found: JAVA_HOME when
    set, else the newest that macOS's java_home lists (17 or newer), else
    Homebrew's openjdk@17, else java and javac on PATH."""
    home = os.environ.get("JAVA_HOME")
    if home:
        reason = _check(*_in_home(home))
        if reason:
            raise SetupError(f"JAVA_HOME ({home}) is not a JDK {JAVA_VERSION} or newer: {reason}; "
                             f"set it to one, or unset it")
        return Jdk(*_in_home(home))
    tried = []

    def candidates():
        if os.access(JAVA_HOME_TOOL, os.X_OK):
            home = _ask([JAVA_HOME_TOOL, "-v", f"{JAVA_VERSION}+"])
            yield JAVA_HOME_TOOL, _in_home(home) if home else None
        prefix = _brew_prefix(build_dir)
        if prefix:
            yield f"Homebrew's {BREW_FORMULA}", _in_home(prefix)
        yield "PATH", (shutil.which("java"), shutil.which("javac"))

    for origin, tools in candidates():
        reason = _check(*tools) if tools else f"no JDK {JAVA_VERSION} or newer listed"
        if reason is None:
            return Jdk(*tools)
        tried.append(f"{origin}: {reason}")
    raise SetupError(f"no JDK {JAVA_VERSION} or newer found; {INSTALL_HINT}\n"
                     + "\n".join(f"  {line}" for line in tried))


def _write_atomic(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def _cached_classpath(cache_dir: Path, pom_hash: str) -> str | None:
    cache, stamp = cache_dir / "classpath.txt", cache_dir / "classpath.stamp"
    if cache.exists() and stamp.exists() and stamp.read_text() == pom_hash:
        cp = cache.read_text().strip()
        if cp and all(Path(jar).exists() for jar in cp.split(os.pathsep)):
            return cp
    return None


def classpath(build_dir: Path, announce=None, waiting=None) -> str:
    """The server's classpath, resolved by Maven once per pom.xml, one Maven
    at a time (~/.m2 is not safe for two writers); `announce` is called before
    Maven runs, `waiting` with the pid of another process that runs it."""
    import fcntl  # noqa: PLC0415

    import store_lock  # noqa: PLC0415

    cache_dir = build_dir / "local-store"
    pom_hash = hashlib.sha256(POM.read_bytes()).hexdigest()
    cp = _cached_classpath(cache_dir, pom_hash)
    if cp:
        return cp
    mvn = shutil.which("mvn")
    if mvn is None:
        raise SetupError("mvn not found; run scripts/install-deps.sh")
    cache_dir.mkdir(parents=True, exist_ok=True)
    try:
        with store_lock.Lock(cache_dir / "maven.lock") as lock:
            lock.take(fcntl.LOCK_EX, FETCH_SECONDS + 10, "fetches mongo-java-server with Maven",
                      waiting)
            return _cached_classpath(cache_dir, pom_hash) or _resolve(mvn, cache_dir, pom_hash,
                                                                      announce)
    except store_lock.StoreError as exc:
        raise SetupError(str(exc)) from None


def _resolve(mvn: str, cache_dir: Path, pom_hash: str, announce) -> str:
    if announce is not None:
        announce()
    out_file = cache_dir / f"classpath.mvn-out.{os.getpid()}"
    try:
        proc = subprocess.run(
            [mvn, "-q", "-B", "-Dstyle.color=never", "-f", str(POM),
             "dependency:build-classpath", f"-Dmdep.outputFile={out_file}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=FETCH_SECONDS)
    except subprocess.TimeoutExpired:
        raise SetupError(f"Maven did not resolve the mongo-java-server classpath within "
                         f"{FETCH_SECONDS // 60} minutes") from None
    if proc.returncode != 0 or not out_file.exists():
        raise SetupError("resolving the mongo-java-server classpath failed:\n" + proc.stdout)
    cp = out_file.read_text().strip()
    out_file.unlink()
    _write_atomic(cache_dir / "classpath.txt", cp + "\n")
    _write_atomic(cache_dir / "classpath.stamp", pom_hash)
    return cp


def _sources() -> list[Path]:
    return sorted(SOURCES.rglob("*.java"))


def _compile(build_dir: Path, cp: str, dest: Path, flags: tuple[str, ...]) -> None:
    javac = find_jdk(build_dir).javac
    proc = subprocess.run(
        [javac, *flags, "-d", str(dest), "-cp", cp, *map(str, _sources())],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise SetupError("compiling the server launcher failed:\n" + proc.stdout)


def launcher_classes(build_dir: Path, cp: str) -> Path:
    """Directory holding the compiled launcher, compiled once per source."""
    digest = hashlib.sha256()
    for source in _sources():
        digest.update(str(source.relative_to(SOURCES)).encode() + b"\0" + source.read_bytes())
    resources = sorted(p for p in RESOURCES.rglob("*") if p.is_file())
    for resource in resources:
        digest.update(str(resource.relative_to(RESOURCES)).encode() + b"\0" + resource.read_bytes())
    classes = build_dir / "local-store" / f"classes-{digest.hexdigest()[:16]}"
    if (classes / (LAUNCHER_CLASS.replace(".", "/") + ".class")).exists():
        return classes
    classes.parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(dir=classes.parent, prefix="classes."))
    try:
        _compile(build_dir, cp, tmp, ("-nowarn",))
        for resource in resources:
            target = tmp / resource.relative_to(RESOURCES)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(resource, target)
    except SetupError:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    except OSError as exc:
        shutil.rmtree(tmp, ignore_errors=True)
        raise SetupError(f"copying the server's resources failed: {exc}") from None
    try:
        os.rename(tmp, classes)
    except OSError:  # another process got there first
        shutil.rmtree(tmp, ignore_errors=True)
    return classes


def lint(build_dir: Path) -> None:
    """Compiles the server with every warning an error, into a folder that is
    then removed."""
    cp = classpath(build_dir)
    (build_dir / "local-store").mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=build_dir / "local-store", prefix="lint.") as tmp:
        _compile(build_dir, cp, Path(tmp), STRICT)


def command(build_dir: Path, *args: str, jvm: tuple[str, ...] = (), announce=None,
            waiting=None) -> list[str]:
    """The command line that runs the launcher with `args` (`announce` and
    `waiting` as for classpath)."""
    cp = classpath(build_dir, announce, waiting)
    classes = launcher_classes(build_dir, cp)
    return [find_jdk(build_dir).java, *jvm, "-cp", os.pathsep.join([str(classes), cp]),
            LAUNCHER_CLASS, *args]


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "lint":
        print("usage: java_server.py lint BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    try:
        lint(Path(sys.argv[2]).resolve())
    except SetupError as exc:
        print(exc, file=sys.stderr)
        sys.exit(1)
