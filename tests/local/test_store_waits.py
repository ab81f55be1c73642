"""No command waits without end for another, nor for what a file says: a start
that is stopped, killed or slow, a first start that Maven holds up, and files
of the store's that a read would block on."""

from __future__ import annotations

import fcntl
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import java_server
import local_store
import store_lock

from testkit import REPO_DIR

LOCAL_STORE = REPO_DIR / "scripts" / "local-store"

# Holds the lock file given exclusively, as a start does, for the seconds given.
HOLDER = """
import fcntl, sys, time
from pathlib import Path
import store_lock
with store_lock.Lock(Path(sys.argv[2])) as lock:
    lock.take(fcntl.LOCK_EX, 10, "starts")
    print("held", flush=True)
    time.sleep(float(sys.argv[3]))
"""


class Holder:
    def __init__(self, lock, seconds: float):
        lock.parent.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(LOCAL_STORE), str(lock),
                                      str(seconds)], stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"held\n"
        self.pid = self.proc.pid

    def stop(self) -> None:
        """Stops it, as Ctrl-Z would, and returns once the kernel says so."""
        os.kill(self.pid, signal.SIGSTOP)
        while not store_lock.stopped(self.pid):
            time.sleep(0.005)

    def end(self) -> None:
        self.proc.kill()
        self.proc.wait()


def test_a_stopped_start_is_told_at_once(store):
    holder = Holder(store.data_dir / "server.lock", 60)
    try:
        holder.stop()
        told = (f"scripts/varko: process {holder.pid}, which starts the local database server, "
                f"is stopped: kill -CONT {holder.pid} lets it go on, kill -KILL {holder.pid} "
                "ends it\n").encode()
        for args in (["cards"], ["--stop"]):
            result = store.run(*args, timeout=10)
            assert (result.status, result.out, result.err) == (1, b"", told), str(result)
    finally:
        holder.end()
    listed = store.run("cards")
    assert listed.status == 0 and listed.err == b"", str(listed)


def test_a_start_that_takes_too_long_is_waited_for_20_seconds(store):
    holder = Holder(store.data_dir / "server.lock", local_store.LOCK_SECONDS + 5)
    try:
        procs = [store.popen(*args) for args in (["cards"], ["--stop"])]
        listed, stopped = (store.finish(proc, timeout=60) for proc in procs)
    finally:
        holder.end()
    late = (f"scripts/varko: process {holder.pid}, which starts the local database server, has "
            f"held it for 20 s; kill -KILL {holder.pid} ends it\n").encode()
    assert (listed.status, listed.err) == (1, late), str(listed)
    # --stop says at once what it waits for.
    assert (stopped.status, stopped.err) == (1, (
        f"scripts/varko: waiting for process {holder.pid}, which starts the local database "
        "server, to finish its start\n").encode() + late), str(stopped)


def test_stop_during_a_start_waits_for_it_and_ends_its_server(store):
    listed = store.run("cards")
    assert listed.status == 0, str(listed)
    pid = store.server_pid()
    holder = Holder(store.data_dir / "server.lock", 2)
    try:
        stopped = store.run("--stop", timeout=60)
    finally:
        holder.end()
    assert stopped.status == 0, str(stopped)
    assert stopped.err == (
        f"scripts/varko: waiting for process {holder.pid}, which starts the local database "
        f"server, to finish its start\nscripts/varko: stopped the local database server "
        f"(process {pid})\n").encode(), str(stopped)


def test_a_starter_killed_during_start_up_never_leaves_a_server_called_dead(store):
    # A start takes about half a second here, after a tenth in scripts/varko.
    rng = random.Random(29)
    for delay in sorted(rng.uniform(0.05, 1.0) for _ in range(8)):
        starter = store.popen("cards")
        time.sleep(delay)
        starter.kill()
        store.finish(starter)
        listed = store.run("cards", timeout=60)
        assert listed.status == 0 and listed.err == b"", (delay, str(listed))
        store.stop()


def test_a_command_that_meets_maven_waits_for_it_and_says_so_once(tmp_path):
    # Another command's Maven holds the fetch lock: waited for (told once), or, where
    # that command is stopped, told at once.
    lock = tmp_path / "local-store" / "maven.lock"
    holder = Holder(lock, 2)
    seen = []
    try:
        java_server.classpath(tmp_path, waiting=seen.append)
    finally:
        holder.end()
    assert seen == [holder.pid]
    (tmp_path / "local-store" / "classpath.txt").unlink()
    holder = Holder(lock, 60)
    try:
        holder.stop()
        with pytest.raises(java_server.SetupError) as raised:
            java_server.classpath(tmp_path, waiting=seen.append)
    finally:
        holder.end()
    assert str(raised.value) == (
        f"process {holder.pid}, which fetches mongo-java-server with Maven, is stopped: "
        f"kill -CONT {holder.pid} lets it go on, kill -KILL {holder.pid} ends it")
    assert len(seen) == 1  # no waiting line before that one


def test_a_holder_stopped_during_the_wait_is_told_within_a_second(tmp_path):
    holder = Holder(tmp_path / "server.lock", 60)
    seen = []
    try:
        threading.Timer(1.5, holder.stop).start()
        with store_lock.Lock(tmp_path / "server.lock") as lock:
            with pytest.raises(store_lock.StoreError) as raised:
                lock.take(fcntl.LOCK_EX, 600, "starts", waiting=seen.append)
    finally:
        holder.end()
    assert seen == [holder.pid]
    assert str(raised.value).startswith(f"process {holder.pid}, which starts, is stopped")


@pytest.mark.parametrize("name", ["server.state", "collection.mv.db", "server.lock",
                                  "server.use", "server.log", "server.starting"])
def test_a_file_that_would_block_a_read_is_refused_in_one_line(store, name):
    store.data_dir.mkdir(parents=True)
    os.mkfifo(store.data_dir / name)
    result = store.run("cards", timeout=60)
    if (store.data_dir / name).is_fifo():
        (store.data_dir / name).unlink()  # for --stop at the test's end
    if name in ("server.log", "server.starting"):
        # The log of the start before is kept aside, and no record of a start is read.
        assert result.status == 0 and result.err == b"", str(result)
        return
    assert (result.status, result.out) == (1, b""), str(result)
    assert result.err == (f"scripts/varko: {store.data_dir / name} is no regular file; "
                          "remove it\n").encode(), str(result)


def test_a_start_record_of_an_earlier_version_holds_nothing_up(store):
    # Its times were wall-clock times that a waiter trusted.
    store.data_dir.mkdir(parents=True)
    (store.data_dir / "server.starting").write_text(
        '{"pid": 999999, "until": 99999999999, "server": 0}')
    listed = store.run("cards", timeout=30)
    assert listed.status == 0 and listed.err == b"", str(listed)
