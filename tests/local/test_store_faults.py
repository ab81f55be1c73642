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
from testkit.localstore import REPO_DIR, LocalStore, alive, wait_gone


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

        # Until there is room, a command says why in one line. (The next start replaces
        # the log kept from the start before, which would give back its pages: emptied
        # first, they give back none.)
        for log in ("server.log", "server.log.1"):
            (store.data_dir / log).write_bytes(b"")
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


# State files of earlier versions: a server on TCP, then one "KEY VALUE" line
# each, then JSON with a secret.
EARLIER_STATES = [
    "{pid} {port}\n",
    "varko-local-store 1\npid {pid}\nfolder {folder}\nsocket {folder}/server.sock\n"
    "secret 55\n",
    '{{"format": "varko-local-store 2", "pid": {pid}, "folder": "{folder}", '
    '"socket": "{folder}/server.sock", "secret": "55"}}\n',
]


@pytest.mark.parametrize("state", EARLIER_STATES, ids=["PID PORT", "lines", "JSON 2"])
def test_a_server_of_an_earlier_version_is_told_with_stop(store, state):
    # It holds the H2 file, and its state file is in a format of its own.
    store.data_dir.mkdir(parents=True)
    old = mongo_rig.start(h2_file=store.data_dir / "collection.mv.db")
    try:
        (store.data_dir / "server.state").write_text(
            state.format(pid=old.proc.pid, port=old.port, folder=store.data_dir))
        store.told_until_stopped(
            f"scripts/varko: the local database server (process {old.proc.pid}) holds "
            f"{store.data_dir / 'collection.mv.db'} but does not answer; scripts/varko --stop "
            "ends it", old.proc.pid)
    finally:
        old.stop()


def test_a_listing_whose_server_stops_answering_gives_up(store):
    from testkit import corpus

    client = pymongo.MongoClient(store.uri())
    try:
        corpus.load(client.varko.cards, corpus.documents(20_000))
    finally:
        client.close()
    pid = store.server_pid()
    listing = store.popen("cards")
    try:
        # Stopped once Varko runs and has sent its find: the listing's sort takes
        # about half a second here.
        varko = os.path.realpath(REPO_DIR / "build" / "varko")
        while os.path.realpath(f"/proc/{listing.pid}/exe") != varko:
            assert listing.poll() is None, store.finish(listing)
            time.sleep(0.005)
        time.sleep(0.15)
        os.kill(pid, signal.SIGSTOP)
        started = time.monotonic()
        listed = store.finish(listing, timeout=60)
        took = time.monotonic() - started
    finally:
        os.kill(pid, signal.SIGCONT)
    assert listed.status == 1 and took < 30, (took, str(listed))
    assert len(listed.err.splitlines()) == 1, str(listed)
