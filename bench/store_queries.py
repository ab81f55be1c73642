"""Queries of another program that read every card of the local store: loads
N full-size cards (corpus.py) through `scripts/varko --uri`, then runs each
query with pymongo as such a program would, and says what it got, how long
it took, the server's peak resident size during it and whether the server
still runs after it.

    build/venv/bin/python bench/store_queries.py [--cards N]

The data folder is a fresh one under build/bench-store; at 100,000 cards it
takes about five minutes. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import threading
import time

import pymongo

from store_memory import fresh_store
from testkit import REPO_DIR, corpus

SCRIPT = REPO_DIR / "scripts" / "varko"


def rss_mb(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except FileNotFoundError:
        pass
    return 0.0


def server_pid(socket: str) -> int:
    """The pid of the process that listens on the Unix socket `socket` (Linux's /proc)."""
    inodes = set()
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[7] == socket:
                inodes.add(fields[6])
    for proc in os.listdir("/proc"):
        if not proc.isdigit():
            continue
        try:
            for fd in os.listdir(f"/proc/{proc}/fd"):
                if os.readlink(f"/proc/{proc}/fd/{fd}")[len("socket:["):-1] in inodes:
                    return int(proc)
        except OSError:
            continue
    raise RuntimeError(f"no process listens on {socket}")


def paged_by_id(cards) -> int:
    n, last = 0, ""
    while True:
        page = [doc["_id"] for doc in
                cards.find({"_id": {"$gt": last}}).sort("_id", 1).limit(1000)]
        if not page:
            return n
        n += len(page)
        last = page[-1]


QUERIES = [
    ("find() without projection", lambda cards: sum(1 for _ in cards.find())),
    ("find().sort(\"name\") without projection",
     lambda cards: sum(1 for _ in cards.find().sort("name"))),
    ("pages of find({_id: {$gt: last}}).sort(\"_id\").limit(1000)", paged_by_id),
    ("distinct(\"set\")", lambda cards: len(cards.distinct("set"))),
    ("aggregate([{$match: {}}])", lambda cards: sum(1 for _ in cards.aggregate([{"$match": {}}]))),
    ("aggregate([{$sort: {name: 1}}, {$limit: 10}])",
     lambda cards: sum(1 for _ in cards.aggregate([{"$sort": {"name": 1}}, {"$limit": 10}]))),
    ("aggregate([{$sort: {name: 1}}])", lambda cards: sum(1 for _ in cards.aggregate(
        [{"$sort": {"name": 1}}]))),
    ("update_many({}, {$inc: {varko_count: 1}})",
     lambda cards: cards.update_many({}, {"$inc": {"varko_count": 1}}).modified_count),
    ("delete_many({}) of a copy", None),
]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cards", type=int, default=100_000)
    args = parser.parse_args(argv)

    home, env = fresh_store("queries")

    def varko(*more: str) -> str:
        return subprocess.run([str(SCRIPT), *more], env=env, capture_output=True, text=True,
                              check=True).stdout.strip()

    print(f"| query, at {args.cards:,} full-size cards | answer | took | server's peak RSS "
          "| server after it |\n| --- | ---: | ---: | ---: | --- |", flush=True)
    try:
        uri = varko("--uri")
        client = pymongo.MongoClient(uri)
        cards = client.varko.cards
        docs = corpus.documents(args.cards)
        corpus.load(cards, docs)
        for name, run in QUERIES:
            if run is None:
                copy = client.varko.bench_copy
                corpus.load(copy, docs[:20_000])
                copy_name = f"delete_many({{}}) of {min(20_000, args.cards):,} cards"
                name, run = copy_name, lambda _: copy.delete_many({}).deleted_count
            pid = server_pid(str(home / "varko" / "server.sock"))
            peak = [rss_mb(pid)]
            done = threading.Event()

            def watch(pid=pid, peak=peak, done=done):
                while not done.wait(0.05):
                    peak[0] = max(peak[0], rss_mb(pid))

            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            began = time.monotonic()
            try:
                answer = f"{run(cards):,}"
            except pymongo.errors.PyMongoError as exc:
                answer = "error: " + str(exc).partition(", full error")[0]
            took = time.monotonic() - began
            done.set()
            watcher.join()
            alive = rss_mb(pid) > 0
            print(f"| {name} | {answer} | {took:.1f} s | {peak[0]:.0f} MB "
                  f"| {'runs' if alive else 'ENDED'} |", flush=True)
            if not alive:
                client.close()
                client = pymongo.MongoClient(varko("--uri"))
                cards = client.varko.cards
        client.close()
    finally:
        subprocess.run([str(SCRIPT), "--stop"], env=env, capture_output=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
