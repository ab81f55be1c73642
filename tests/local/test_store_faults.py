"""What a laptop does to the local store's server: stops it, fills its disk,
or keeps one of an earlier version running."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pymongo
import pytest

from testkit import mongo_rig
from testkit.cards import CREATURE, card_line
from testkit.localstore import LocalStore, alive, wait_gone


def told(result) -> list[bytes]:
    """The lines of a command's output and errors, less Varko's banner."""
    return [line for line in (result.out + result.err).splitlines()
            if line and not line.startswith(b"Varko ")]


def fill(folder: Path) -> None:
    """Fills the file system of `folder` to the last byte."""
    with open(folder / "last-bytes", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


def test_stop_ends_a_server_that_does_not_answer(store):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        # Met by a command first: it gives up in one line, and leaves the server be.
        started = time.monotonic()
        listed = store.run("cards", timeout=60)
        took = time.monotonic() - started
        assert listed.status == 1 and took < 30, (took, str(listed))
        assert listed.err.count(b"\n") == 1, str(listed)
        assert b"does not answer; scripts/varko --stop ends it" in listed.err, str(listed)

        stopped = store.run("--stop", timeout=60)
        assert stopped.status == 0, str(stopped)
        assert stopped.err == f"scripts/varko: stopped the local database server (process {pid})\n".encode(), \
            str(stopped)
        assert wait_gone(pid, 10)
    finally:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    listed = store.run("cards")
    assert listed.status == 0 and card_line(CREATURE) in listed.out, str(listed)
    assert store.server_pid() != pid


def test_a_command_whose_server_stops_answering_gives_up(store, card_service):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()

    # The server stops while the command waits for the card service.
    def stop_server(_count, _request):
        os.kill(pid, signal.SIGSTOP)

    card_service.on_request = stop_server
    try:
        started = time.monotonic()
        again = store.run("add", "neo/42", timeout=60)
        took = time.monotonic() - started
    finally:
        card_service.on_request = None
        os.kill(pid, signal.SIGCONT)
    assert again.status != 0 and took < 30, (took, str(again))
    assert len(told(again)) == 1, str(again)


@pytest.fixture
def small_disk():
    """A file system of 3 MB of the test's own; skipped where none can be mounted."""
    mount = Path(tempfile.mkdtemp(prefix="varko-disk-", dir="/tmp"))
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", str(mount)],
                          capture_output=True)
    if made.returncode != 0:
        mount.rmdir()
        pytest.skip("skipped: no small file system can be mounted here (needs root)")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=False)
    mount.rmdir()


def test_a_full_disk_stops_the_server_until_there_is_room(small_disk, card_service):
    store = LocalStore(small_disk, card_service)
    try:
        added = store.run("add", "neo/42")
        assert added.status == 0, str(added)
        pid = store.server_pid()
        filler = small_disk / "filler"
        free = shutil.disk_usage(small_disk).free
        filler.write_bytes(b"\0" * (free - 192 * 1024))

        client = pymongo.MongoClient(store.uri())
        try:
            with pytest.raises(pymongo.errors.OperationFailure) as failed:
                for i in range(100):
                    client.varko.filler.insert_one({"_id": i, "text": "x" * 50_000})
        finally:
            client.close()
        assert "the local store's disk is full" in str(failed.value)
        assert wait_gone(pid, 10), "the server went on with a closed store"
        assert "the local store's disk is full" in (store.data_dir / "server.log").read_text()

        # Until there is room, a command says why in one line. (The next start empties the
        # log, which would give back its pages: emptied first, it gives back none.)
        (store.data_dir / "server.log").write_bytes(b"")
        fill(small_disk)
        full = store.run("add", "neo/281", timeout=60)
        assert full.status != 0 and len(told(full)) == 1, str(full)
        assert b"the local store's disk is full" in full.out + full.err, str(full)

        filler.unlink()
        (small_disk / "last-bytes").unlink()
        listed = store.run("cards")
        assert listed.status == 0 and card_line(CREATURE) in listed.out, str(listed)
    finally:
        store.stop()


def test_a_server_of_an_earlier_version_is_stopped_first(store):
    # It served the store on TCP and wrote "PID PORT"; it holds the H2 file.
    store.data_dir.mkdir(parents=True)
    old = mongo_rig.start(h2_file=store.data_dir / "collection.mv.db")
    try:
        (store.data_dir / "server.state").write_text(f"{old.proc.pid} {old.port}\n")
        client = pymongo.MongoClient(old.uri)
        try:
            client.varko.cards.insert_one({"_id": "kept", "collectornumber": 7})
        finally:
            client.close()
        listed = store.run("cards")
        assert listed.status == 0, str(listed)
        assert old.proc.wait(timeout=15) is not None
        assert store.server_pid() not in (None, old.proc.pid)
        client = pymongo.MongoClient(store.uri())
        try:
            assert client.varko.cards.find_one({"_id": "kept"}) is not None
        finally:
            client.close()
    finally:
        old.stop()
