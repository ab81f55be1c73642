"""Reads of the local store while its H2 file is being rewritten: loads N
full-size cards (corpus.py) through `scripts/varko --uri`, drops and reloads
them, then runs `scripts/varko cards` again and again while another client
keeps reading every card's id, changing cards and writing beside them, so
that the store keeps making versions and compacting what the drop left. A
read that fails (once, "Chunk N not found": a find that met pages which the
store had freed under it) fails the run.

    build/venv/bin/python bench/store_rewrite.py [--cards N] [--listings K]
                                                 [--retention-ms MS]

Opt-in, not part of the test command: at 100,000 cards it takes about five
minutes, and the server peaks near 840 MB during the listings (printed at
the end). Without the store's hold on the versions that a command reads,
`--retention-ms 0` at 100,000 cards failed the writer's first read of the
ids ("Chunk 426 not found"); with it, every read passes. The data folder is a fresh one under
build/bench-store and its server is stopped at the end.
"""

from __future__ import annotations

import argparse
import random
import subprocess
import sys
import threading
import time

import pymongo

from store_memory import fresh_store, rss_mb, server_pid
from testkit import REPO_DIR, corpus

SCRIPT = REPO_DIR / "scripts" / "varko"


def keep_writing(uri: str, stop: threading.Event, errors: list[str]) -> None:
    """Reads every card's id, changes some cards and writes beside them, over
    and over, so that the store keeps making versions and compacting while
    the listings read; a failed read or write ends it and is kept in `errors`."""
    client = pymongo.MongoClient(uri)
    cards, side = client.varko.cards, client.varko.rewrite_side
    rng = random.Random(3)
    try:
        while not stop.is_set():
            ids = [doc["_id"] for doc in cards.find({}, {"_id": 1}, batch_size=1000)]
            for _ in range(200):
                cards.update_one({"_id": rng.choice(ids)}, {"$inc": {"count": 1}})
                side.insert_one({"pad": "x" * 4000})
    except pymongo.errors.PyMongoError as exc:
        errors.append(str(exc).partition(", full error")[0])
    finally:
        client.close()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cards", type=int, default=100_000)
    parser.add_argument("--listings", type=int, default=8)
    parser.add_argument("--retention-ms", type=int, default=None,
                        help="how long the store keeps a chunk after writing it (its default: "
                             "45 s); 0 frees a chunk as soon as no version in use needs it")
    args = parser.parse_args(argv)

    home, env = fresh_store("rewrite")
    if args.retention_ms is not None:
        env["JAVA_TOOL_OPTIONS"] = (env.get("JAVA_TOOL_OPTIONS", "")
                                    + f" -Dvarko.store.retentionMillis={args.retention_ms}")

    def varko(*more: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(SCRIPT), *more], env=env, capture_output=True, text=True)

    failures = 0
    peak = 0.0
    started = time.monotonic()
    try:
        uri = varko("--uri").stdout.strip()
        client = pymongo.MongoClient(uri)
        cards = client.varko.cards
        corpus.load(cards, corpus.documents(args.cards))
        # The drop leaves the whole first load to be compacted away.
        corpus.load(cards, corpus.documents(args.cards, seed=2))
        client.close()
        print(f"loaded, dropped and reloaded {args.cards:,} cards in "
              f"{time.monotonic() - started:.0f} s", flush=True)
        stop_writing = threading.Event()
        writer_errors: list[str] = []
        writer = threading.Thread(target=keep_writing, args=(uri, stop_writing, writer_errors),
                                  daemon=True)
        writer.start()
        pid = server_pid(home)
        for k in range(args.listings):
            began = time.monotonic()
            listing = subprocess.Popen([str(SCRIPT), "cards"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True)
            while listing.poll() is None:
                peak = max(peak, rss_mb(pid))
                time.sleep(0.05)
            err = listing.stderr.read().strip()
            listing.stderr.close()
            verdict = "ok" if listing.returncode == 0 else f"FAILED ({listing.returncode}): {err}"
            failures += listing.returncode != 0
            print(f"listing {k + 1}: {time.monotonic() - began:.1f} s, {verdict}", flush=True)
        stop_writing.set()
        writer.join()
        for error in writer_errors:
            print(f"the writer's reads or writes FAILED: {error}", flush=True)
            failures += 1
    finally:
        varko("--stop")
    print(f"{failures} failed reads ({args.listings} listings and the writer's); the server's "
          f"peak resident size during them {peak:.0f} MB; {time.monotonic() - started:.0f} s in all")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
