"""Fixtures of the local-store tests: the fake card service, and a local
store of each test's own whose servers are all stopped at the test's end."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
from pathlib import Path

import pytest

# The test package comes with the project's Python environment (scripts/venv.sh).
if importlib.util.find_spec("testkit") is None:
    pytest.exit("no test package (testkit) on this Python's path: run the tests with the "
                "interpreter of bash scripts/venv.sh build/venv tests/requirements.txt", 4)

import java_server

from testkit import FIXTURES, REPO_DIR
from testkit.cardservice import FakeCardService
from testkit.localstore import SCRIPT, LocalStore


@pytest.fixture(scope="session", autouse=True)
def built(pytestconfig):
    """What a first command builds, built before the tests so that none of
    them meets it: Varko, and the local server's classpath (Maven's fetch)
    and classes."""
    build = REPO_DIR / "build"
    if not (build / "build.ninja").exists():
        with pytestconfig.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
            print("\ntests/local: building Varko and setting up the local server first "
                  "(up to two minutes on a fresh clone)", flush=True)
    proc = subprocess.run([str(SCRIPT), "--help"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=900)
    if proc.returncode != 0:
        pytest.exit(f"scripts/varko --help failed:\n{proc.stderr}", 1)
    try:
        java_server.command(build)
    except java_server.SetupError as exc:
        pytest.exit(f"the local server cannot be set up: {exc}", 1)


@pytest.fixture
def card_service():
    service = FakeCardService().start()
    for name in ("creature", "land"):
        service.add_card(json.loads((FIXTURES / f"{name}.json").read_text()))
    yield service
    service.close()


@pytest.fixture
def store(tmp_path, card_service):
    local = LocalStore(tmp_path / "data", card_service)
    yield local
    local.stop()


OTHER_USER = "nobody"


@pytest.fixture
def as_other_user():
    """Runs a command as another local user (`nobody`); skips where the
    machine has none, or this process cannot become it."""
    import pwd  # noqa: PLC0415
    import shutil  # noqa: PLC0415
    import subprocess  # noqa: PLC0415

    try:
        other = pwd.getpwnam(OTHER_USER)
    except KeyError:
        pytest.skip(f"skipped: this machine has no second user ({OTHER_USER})")
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip(f"skipped: acting as {OTHER_USER} needs root and setpriv")

    prefix = [setpriv, f"--reuid={other.pw_uid}", f"--regid={other.pw_gid}", "--clear-groups"]

    def run(*argv: str, **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run([*prefix, *argv], capture_output=True, timeout=60, **kwargs)

    # A python3 that the other user may run (a version manager's under root's
    # home is not one).
    python = next((p for p in ("/usr/bin/python3", "/usr/local/bin/python3")
                   if run(p, "-c", "pass").returncode == 0), None)
    if python is None:
        pytest.skip(f"skipped: {OTHER_USER} can run no python3 here")
    run.python = python
    run.prefix = prefix
    return run


@pytest.fixture
def open_home():
    """A home that every user may pass through, as most are (pytest's own
    temporary folders are not), so that only the store's modes keep others out."""
    import shutil  # noqa: PLC0415
    import tempfile  # noqa: PLC0415

    home = Path(tempfile.mkdtemp(prefix="varko-home-", dir="/tmp"))
    home.chmod(0o755)
    yield home
    shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def open_store(open_home, card_service):
    local = LocalStore(open_home, card_service)
    yield local
    local.stop()
