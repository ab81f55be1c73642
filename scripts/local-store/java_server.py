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
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
POM = HERE / "pom.xml"
SOURCES = HERE / "src" / "main" / "java"
LAUNCHER_CLASS = "varko.store.MongoServerLauncher"
STRICT = ("-Xlint:all", "-Werror")


class SetupError(RuntimeError):
    pass


def jdk_tool(name: str) -> str:
    """java or javac: from $JAVA_HOME, else Homebrew's keg-only openjdk@17,
    else PATH."""
    candidates = []
    if os.environ.get("JAVA_HOME"):
        candidates.append(Path(os.environ["JAVA_HOME"]) / "bin" / name)
    if sys.platform == "darwin":
        for prefix in ("/opt/homebrew", "/usr/local"):
            candidates.append(Path(prefix) / "opt/openjdk@17/bin" / name)
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return str(candidate)
    found = shutil.which(name)
    if found is None:
        raise SetupError(f"{name} not found; run scripts/install-deps.sh")
    return found


def _write_atomic(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def classpath(build_dir: Path, announce=None) -> str:
    """The server's classpath, resolved by Maven once per pom.xml; `announce`
    is called before Maven runs."""
    cache_dir = build_dir / "local-store"
    cache = cache_dir / "classpath.txt"
    stamp = cache_dir / "classpath.stamp"
    pom_hash = hashlib.sha256(POM.read_bytes()).hexdigest()
    if cache.exists() and stamp.exists() and stamp.read_text() == pom_hash:
        cp = cache.read_text().strip()
        if cp and all(Path(jar).exists() for jar in cp.split(os.pathsep)):
            return cp

    mvn = shutil.which("mvn")
    if mvn is None:
        raise SetupError("mvn not found; run scripts/install-deps.sh")
    if announce is not None:
        announce()
    cache_dir.mkdir(parents=True, exist_ok=True)
    out_file = cache_dir / f"classpath.mvn-out.{os.getpid()}"
    proc = subprocess.run(
        [mvn, "-q", "-B", "-Dstyle.color=never", "-f", str(POM),
         "dependency:build-classpath", f"-Dmdep.outputFile={out_file}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0 or not out_file.exists():
        raise SetupError("resolving the mongo-java-server classpath failed:\n" + proc.stdout)
    cp = out_file.read_text().strip()
    out_file.unlink()
    _write_atomic(cache, cp + "\n")
    _write_atomic(stamp, pom_hash)
    return cp


def _sources() -> list[Path]:
    return sorted(SOURCES.rglob("*.java"))


def _compile(cp: str, dest: Path, flags: tuple[str, ...]) -> None:
    javac = jdk_tool("javac")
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
    classes = build_dir / "local-store" / f"classes-{digest.hexdigest()[:16]}"
    if (classes / (LAUNCHER_CLASS.replace(".", "/") + ".class")).exists():
        return classes
    classes.parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(dir=classes.parent, prefix="classes."))
    try:
        _compile(cp, tmp, ("-nowarn",))
    except SetupError:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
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
        _compile(cp, Path(tmp), STRICT)


def command(build_dir: Path, *args: str, jvm: tuple[str, ...] = (), announce=None) -> list[str]:
    """The command line that runs the launcher with `args`."""
    cp = classpath(build_dir, announce)
    classes = launcher_classes(build_dir, cp)
    return [jdk_tool("java"), *jvm, "-cp", os.pathsep.join([str(classes), cp]),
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
