"""The local store's memory: the server's resident size (RSS) and live heap
when idle after a start, at its peak during `scripts/varko cards`, and idle
again after it, for collections of full-size cards (corpus.py).

    build/venv/bin/python bench/store_memory.py [N ...]    (default 5000 50000 100000)

Each size gets a fresh data folder under build/bench-store; the live heap is
read from the server's own GC log (the heap in use after each collection).
The last column is the same listing on the in-memory test server (the
tests' rig), in the same run. Prints a Markdown table.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pymongo

from testkit import REPO_DIR, corpus, mongo_rig

SCRIPT = REPO_DIR / "scripts" / "varko"
SETTLE_SECONDS = 10  # long enough for the idle server to give memory back


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def fresh_store(name: str) -> tuple[Path, dict[str, str]]:
    """A fresh folder build/bench-store/NAME for XDG_DATA_HOME, and the
    environment in which scripts/varko keeps its local store there."""
    home = REPO_DIR / "build" / "bench-store" / name
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir(parents=True)
    env = {**os.environ, "XDG_DATA_HOME": str(home), "NO_COLOR": "1"}
    env.pop("MONGODB_URI", None)
    return home, env


def server_pid(home: Path) -> int:
    """The pid of the server of the data folder under XDG_DATA_HOME `home`."""
    return json.loads((home / "varko" / "server.state").read_text())["pid"]


def live_heap_mb(log: Path, since: int) -> float:
    """The largest heap in use after a collection, in the log past `since` bytes."""
    text = log.read_text(errors="replace")[since:]
    after = [int(m.group(1)) for m in re.finditer(r"->(\d+)M\(", text)]
    return max(after) if after else float("nan")


def measure(n: int, work: Path) -> dict:
    home = work / f"n{n}"
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir(parents=True)
    gc_log = home / "gc.log"
    env = {**os.environ, "XDG_DATA_HOME": str(home), "NO_COLOR": "1",
           "JAVA_TOOL_OPTIONS": f"-Xlog:gc:file={gc_log}"}
    env.pop("MONGODB_URI", None)

    def varko(*args: str, **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run([str(SCRIPT), *args], env=env, check=True, **kwargs)

    uri = varko("--uri", capture_output=True, text=True).stdout.strip()
    client = pymongo.MongoClient(uri)
    corpus.load(client.varko.cards, corpus.documents(n))
    client.close()
    varko("--stop", capture_output=True)
    varko("--uri", capture_output=True)  # a fresh server on the full store
    pid = server_pid(home)
    time.sleep(SETTLE_SECONDS)
    row = {"n": n, "idle": rss_mb(pid)}
    mark = len(gc_log.read_text(errors="replace"))

    peak = 0.0
    started = time.monotonic()
    listing = subprocess.Popen([str(SCRIPT), "cards"], env=env, stdout=subprocess.DEVNULL)
    while listing.poll() is None:
        peak = max(peak, rss_mb(pid))
        time.sleep(0.02)
    row["seconds"] = time.monotonic() - started
    assert listing.returncode == 0, listing.returncode
    row["during"] = peak
    row["live"] = live_heap_mb(gc_log, mark)
    time.sleep(SETTLE_SECONDS)
    row["after"] = rss_mb(pid)
    varko("--stop", capture_output=True)
    row["memory_seconds"] = in_memory_listing(n)
    return row


def in_memory_listing(n: int) -> float:
    """How long `cards` takes at n cards on the in-memory test server."""
    server = mongo_rig.start(REPO_DIR / "build")
    try:
        client = pymongo.MongoClient(server.uri)
        corpus.load(client.varko.cards, corpus.documents(n))
        client.close()
        env = {**os.environ, "MONGODB_URI": server.uri, "NO_COLOR": "1"}
        started = time.monotonic()
        subprocess.run([str(REPO_DIR / "build" / "varko"), "cards"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        return time.monotonic() - started
    finally:
        server.stop()


def main(argv: list[str]) -> int:
    sizes = [int(a) for a in argv] or [5000, 50000, 100000]
    work = REPO_DIR / "build" / "bench-store"
    print("| cards | RSS idle | RSS during a listing | live heap during it | RSS after | listing "
          "| in memory |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for n in sizes:
        r = measure(n, work)
        print(f"| {n:,} | {r['idle']:.0f} MB | {r['during']:.0f} MB | {r['live']:.0f} MB "
              f"| {r['after']:.0f} MB | {r['seconds']:.1f} s | {r['memory_seconds']:.1f} s |",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
