"""No command waits without end for another: a first start that is stopped,
killed, or still fetching with Maven."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time

import store_lock

from testkit import REPO_DIR

LOCAL_STORE = REPO_DIR / "scripts" / "local-store"


def wait_for_start(store, starter) -> None:
    """Waits until `starter` holds the lock and has written its record."""
    deadline = time.monotonic() + 60
    record = store.data_dir / "server.starting"
    while True:
        found = store_lock.Record.read(record)
        if found is not None and found.pid == starter.pid:
            return
        assert starter.poll() is None, store.finish(starter)
        assert time.monotonic() < deadline, "the starter never started"
        time.sleep(0.005)


def test_a_stopped_first_start_holds_the_next_command_up_briefly(store):
    # As Ctrl-Z would stop it.
    starter = store.popen("cards")
    try:
        wait_for_start(store, starter)
        os.kill(starter.pid, signal.SIGSTOP)
        started = time.monotonic()
        listed = store.run("cards", timeout=60)
        took = time.monotonic() - started
        assert listed.status == 1 and took < 30, (took, str(listed))
        pid = starter.pid
        assert listed.err == (
            f"scripts/varko: process {pid} is starting the local database server but has not "
            f"moved for 8 s; if it is stopped, kill -CONT {pid} lets it go on, kill {pid} "
            "ends it\n").encode(), str(listed)
    finally:
        os.kill(starter.pid, signal.SIGCONT)
    # Gone on, it finishes its start, and the server serves.
    resumed = store.finish(starter)
    assert resumed.status == 0 and resumed.err == b"", str(resumed)
    listed = store.run("cards")
    assert listed.status == 0 and listed.err == b"", str(listed)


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


# Holds the lock as a first start does while Maven fetches, for the seconds
# given, and starts nothing.
FETCHING = """
import fcntl, sys, time
from pathlib import Path
import store_lock
folder = Path(sys.argv[2])
with store_lock.Lock(folder / "server.lock", folder / "server.starting") as lock:
    lock.take(fcntl.LOCK_EX)
    with store_lock.Starting(folder / "server.starting", 60) as starting:
        starting.update(60, fetching=True)
        print("fetching", flush=True)
        time.sleep(float(sys.argv[3]))
"""


def test_a_command_that_meets_a_first_start_in_maven_says_so_and_waits(store):
    store.data_dir.mkdir(parents=True)
    # Longer than any other holder of the lock is waited for.
    seconds = store_lock.LOCK_SECONDS + 3
    fetcher = subprocess.Popen([sys.executable, "-c", FETCHING, str(LOCAL_STORE),
                                str(store.data_dir), str(seconds)], stdout=subprocess.PIPE)
    try:
        assert fetcher.stdout.readline() == b"fetching\n"
        started = time.monotonic()
        listed = store.run("cards", timeout=120)
        took = time.monotonic() - started
    finally:
        fetcher.kill()
        fetcher.wait()
    assert listed.status == 0 and took > seconds - 1, (took, str(listed))
    assert listed.err == (
        f"scripts/varko: waiting for the first start of the local database server (process "
        f"{fetcher.pid}), while Maven fetches mongo-java-server\n").encode(), str(listed)
