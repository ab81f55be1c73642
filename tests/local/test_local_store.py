"""scripts/varko on the local store: one server shared by concurrent and
later commands, writes that survive the server's death, no use of the system
Python's packages, a store that cannot be opened told in one line."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pymongo
import pytest

from testkit.cards import CREATURE, LAND, card_line
from testkit.localstore import REPO_DIR, SCRIPT, tcp_listeners, wait_gone


def test_concurrent_first_commands_share_one_server(store, tmp_path):
    # Both start on a store that has no server yet, through a relative
    # symbolic link from a bin folder.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    link = bin_dir / "varko"
    link.symlink_to(os.path.relpath(SCRIPT, bin_dir))
    procs = [store.popen("add", path, script=link) for path in ("neo/42", "neo/281")]
    results = [store.finish(proc) for proc in procs]
    for result in results:
        assert result.status == 0, str(result)
        assert b"added to Collection." in result.out, str(result)
        assert result.err == b"", str(result)
    first = store.server_pid()
    if Path("/proc/self").exists():
        assert tcp_listeners(first) == 0, "the server listens on TCP"
    listed = store.run("cards", script=link)
    assert listed.status == 0, str(listed)
    assert card_line(CREATURE) in listed.out and card_line(LAND) in listed.out, str(listed)
    assert store.server_pid() == first, "a second server was started"


def test_writes_survive_a_killed_server(store):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()
    os.kill(pid, signal.SIGKILL)
    assert wait_gone(pid, 10)
    listed = store.run("cards")
    assert listed.status == 0, str(listed)
    assert card_line(CREATURE) in listed.out, str(listed)
    assert store.server_pid() != pid


@pytest.fixture(scope="session")
def new_pymongo_bin():
    """A bin folder whose python3 imports a pymongo that refuses
    mongo-java-server, as a system Python with a current pymongo does."""
    venv = REPO_DIR / "build" / "venv-system-pymongo"
    subprocess.run(["bash", str(REPO_DIR / "scripts" / "venv.sh"), str(venv),
                    str(REPO_DIR / "tests" / "local" / "system-pymongo.txt")], check=True)
    return venv / "bin"


def test_system_pymongo_too_new(store, new_pymongo_bin):
    path = f"{new_pymongo_bin}{os.pathsep}{store.env['PATH']}"
    probe = subprocess.run(["python3", "-c", "import pymongo; print(pymongo.version)"],
                           env={**store.env, "PATH": path}, capture_output=True, text=True)
    assert probe.stdout.startswith("4.20"), probe
    listed = store.run("cards", env={"PATH": path})
    assert listed.status == 0, str(listed)
    assert listed.err == b"", str(listed)


def test_store_that_cannot_be_opened_is_told_in_one_line(store):
    store.data_dir.mkdir(parents=True)
    (store.data_dir / "collection.mv.db").write_bytes(b"H:2,not a store\n" * 4096)
    started = time.monotonic()
    result = store.run("cards", timeout=30)
    took = time.monotonic() - started
    assert result.status == 1, str(result)
    assert took < 10, f"told after {took:.1f} s"
    lines = result.err.splitlines()
    assert len(lines) == 1, str(result)
    assert lines[0].startswith(b"scripts/varko: the local database server did not start: "), \
        str(result)
    assert b"Exception" not in result.err and result.out == b"", str(result)


def test_unused_server_stops_by_itself(store):
    listed = store.run("cards", env={"VARKO_STORE_IDLE_MINUTES": "0.05"})
    assert listed.status == 0, str(listed)
    pid = store.server_pid()
    assert wait_gone(pid, 30), "the server did not stop when unused"
    assert not (store.data_dir / "server.state").exists()
    added = store.run("add", "neo/42")
    assert added.status == 0 and store.server_pid() != pid, str(added)


def test_a_connected_client_keeps_the_server(store):
    listed = store.run("cards", env={"VARKO_STORE_IDLE_MINUTES": "0.02"})
    assert listed.status == 0, str(listed)
    pid = store.server_pid()
    client = pymongo.MongoClient(store.uri())
    try:
        client.admin.command("ping")
        # Five times its idle time, connected and silent.
        time.sleep(6)
        assert store.server_pid() == pid and not wait_gone(pid, 0)
    finally:
        client.close()
    assert wait_gone(pid, 30), "the server did not stop once left alone"


def test_commands_at_the_end_of_an_idle_second_never_miss_the_server(store):
    # Each comes about when the server would stop for idleness: it finds the server,
    # or one that stopped, and starts one; it never loses the server in between.
    rng = random.Random(7)
    env = {"VARKO_STORE_IDLE_MINUTES": "0.0167"}
    for _ in range(12):
        added = store.run("add", "neo/42", env=env)
        assert added.status == 0 and added.err == b"", str(added)
        time.sleep(rng.uniform(0.9, 1.3))
    client = pymongo.MongoClient(store.uri())
    try:
        assert client.varko.cards.find_one()["varko_count"] == 12
    finally:
        client.close()


@pytest.mark.parametrize("minutes", ["0.000001", "0.01", "0", "-1", "soon", "1e9"])
def test_an_idle_time_out_of_bounds_is_refused(store, minutes):
    listed = store.run("cards", env={"VARKO_STORE_IDLE_MINUTES": minutes})
    assert (listed.status, listed.out) == (1, b""), str(listed)
    assert listed.err == (
        "scripts/varko: VARKO_STORE_IDLE_MINUTES must be a number of minutes, one second "
        f"(0.0167) or more, not '{minutes}'\n").encode(), str(listed)


@pytest.mark.parametrize("args, status, says", [
    (["--help"], 0, b"Usage:"),
    (["--version"], 0, b"."),
    (["cards", "--help"], 0, b"Usage:"),
    (["bogus"], 1, b"Usage:"),
    (["cards", "extra"], 1, b"Usage:"),
    (["add"], 1, b"Usage:"),
    (["add", "--frobnicate", "neo/42"], 1, b"Usage:"),
    (["-h", "--help=yes"], 0, b"Usage:"),
    (["add", "--"], 1, b"Usage:"),
    (["--", "-h"], 1, b"Usage:"),
])
def test_help_version_and_usage_errors_start_no_server(store, args, status, says):
    result = store.run(*args)
    assert result.status == status, str(result)
    assert says in result.out + result.err, str(result)
    assert not (store.data_dir / "server.state").exists(), "a server was started"


@pytest.mark.parametrize("args", [["cards", "--"], ["--", "cards"]])
def test_a_command_beside_the_end_of_options_gets_the_store(store, args):
    result = store.run(*args)
    assert (result.status, result.err) == (0, b""), str(result)
    assert (store.data_dir / "server.state").exists(), "no server was started"


def test_a_listing_cut_short_by_its_reader_ends_quietly(store):
    from testkit import corpus

    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    client = pymongo.MongoClient(store.uri())
    try:
        # Far more than a pipe holds, so that Varko writes after head has gone.
        corpus.load(client.varko.cards, corpus.documents(3000))
    finally:
        client.close()
    piped = subprocess.run(["bash", "-c", f'"{SCRIPT}" cards | head -1'], env=store.env,
                           capture_output=True, timeout=120)
    assert piped.returncode == 0, piped
    assert len(piped.stdout.splitlines()) == 1, piped
    assert piped.stderr == b"", piped
