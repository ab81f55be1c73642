"""The local store's file against the BSON it holds, and its compaction when
left alone: loads N full-size cards (corpus.py) through `scripts/varko
--uri`, then makes W more writes as Varko's commands and another program
would (a price refresh of a random card, an add of a new one, a count
raised), and measures collection.mv.db after the load and after the writes.
Then it leaves the server alone, so that it compacts its file, but sends a
write now and then while that runs, and says how long each waited and what
the file came to. Last, it times `scripts/varko --stop` during a compaction,
and measures a copy of the stopped file after a full compaction (H2's
MVStoreTool: `-compact` rewrites every page into a fresh file, `-compress`
does so compressed).

    build/venv/bin/python bench/store_size.py [--cards N] [--writes W]
                                              [--retention-ms MS]

--retention-ms MS sets how long the store keeps a chunk after writing it.
The data folder is a fresh one under build/bench-store. At the defaults
(100,000 cards, 40,000 writes) it takes about ten minutes.
"""

from __future__ import annotations

import argparse
import datetime as dt
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

import java_server
import pymongo

from store_memory import fresh_store
from testkit import REPO_DIR, corpus

SCRIPT = REPO_DIR / "scripts" / "varko"
MB = 1_000_000
# The server compacts once left alone for 3 s; it checks once a second.
COMPACTING_FROM = 4.5
LONGEST_COMPACTION = 600


def held_bson(cards) -> int:
    """The BSON bytes of every stored document, as the server counts them."""
    return cards.database.command("collstats", cards.name)["size"]


def write(cards, n: int, rng: random.Random, seed: int = 9) -> None:
    """n writes, one command each: 3 of 4 refresh a random card's price as
    `update` does, 1 of 8 adds a new card, the rest raise a count."""
    ids = [doc["_id"] for doc in cards.find({}, {"_id": 1}, batch_size=1000)]
    extra = iter(corpus.documents(n // 8 + 1, seed=seed))
    now = dt.datetime(2025, 1, 1, tzinfo=dt.timezone.utc)
    for k in range(n):
        roll = k % 8
        if roll == 0:
            doc = next(extra)
            cards.insert_one(doc)
            ids.append(doc["_id"])
        elif roll == 1:
            cards.update_one({"_id": rng.choice(ids)}, {"$inc": {"varko_count": 1}})
        else:
            eur = round(rng.uniform(0.02, 40.0), 2)
            cards.update_one({"_id": rng.choice(ids)},
                             {"$set": {"prices.eur": eur, "varko_updated": now},
                              "$push": {"varko_prices": {"date": now, "value": eur}}})


def compactions(log) -> list[str]:
    return re.findall(r"compacted its file from .*", log.read_text(errors="replace"))


def compacted(store, option: str) -> int:
    """The size of a copy of `store` after MVStoreTool `option`."""
    build = REPO_DIR / "build"
    copy = store.with_name(f"copy{option}.mv.db")
    shutil.copyfile(store, copy)
    try:
        subprocess.run([java_server.find_jdk(build).java, "-cp", java_server.classpath(build),
                        "org.h2.mvstore.MVStoreTool", option, str(copy)], check=True,
                       stdout=subprocess.DEVNULL)
        return copy.stat().st_size
    finally:
        copy.unlink(missing_ok=True)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cards", type=int, default=100_000)
    parser.add_argument("--writes", type=int, default=40_000)
    parser.add_argument("--retention-ms", type=int, default=None)
    args = parser.parse_args(argv)

    home, env = fresh_store("size")
    store = home / "varko" / "collection.mv.db"
    log = home / "varko" / "server.log"
    if args.retention_ms is not None:
        env["JAVA_TOOL_OPTIONS"] = (env.get("JAVA_TOOL_OPTIONS", "")
                                    + f" -Dvarko.store.retentionMillis={args.retention_ms}")

    def varko(*more: str) -> str:
        return subprocess.run([str(SCRIPT), *more], env=env, capture_output=True, text=True,
                              check=True).stdout.strip()

    def measure(what: str, held: int) -> None:
        size = store.stat().st_size
        print(f"| {what} | {size / MB:,.0f} MB | {size / held:.2f} |", flush=True)

    print("| collection.mv.db | size | per byte of BSON held |\n| --- | ---: | ---: |", flush=True)
    rng = random.Random(5)
    client = pymongo.MongoClient(varko("--uri"))
    cards = client.varko.cards
    try:
        began = time.monotonic()
        corpus.load(cards, corpus.documents(args.cards))
        held = held_bson(cards)
        measure(f"{args.cards:,} cards loaded, {held / MB:,.0f} MB of BSON "
                f"({time.monotonic() - began:.0f} s)", held)
        began = time.monotonic()
        write(cards, args.writes, rng)
        held = held_bson(cards)
        measure(f"{args.writes:,} writes more, {held / MB:,.0f} MB of BSON "
                f"({time.monotonic() - began:.0f} s)", held)

        # Left alone, but for a write now and then while it compacts.
        waits = []
        began = time.monotonic()
        seen = len(compactions(log))
        idle_checks = 0
        while time.monotonic() - began < LONGEST_COMPACTION and idle_checks < 3:
            before = len(compactions(log))
            time.sleep(COMPACTING_FROM + rng.uniform(-0.4, 0.4))
            sent = time.monotonic()
            cards.update_one({"_id": {"$exists": True}}, {"$inc": {"varko_count": 1}})
            waits.append(time.monotonic() - sent)
            done = compactions(log)
            # Done: its last slice ran to its end, or it no longer starts.
            if len(done) > seen and "a command came" not in done[-1]:
                break
            idle_checks = idle_checks + 1 if len(done) == before else 0
        measure(f"left alone, compacted ({time.monotonic() - began:.0f} s, with "
                f"{len(waits)} writes meanwhile)", held)
        print(f"\nA write sent during the compaction waited {statistics.median(waits) * 1000:.0f} ms "
              f"(median), {max(waits) * 1000:.0f} ms at most; the server's lines:", flush=True)
        for line in compactions(log)[seen:]:
            print(f"    {line}", flush=True)

        write(cards, args.writes // 4, rng, seed=11)
        held = held_bson(cards)
        time.sleep(COMPACTING_FROM)
    finally:
        client.close()
        began = time.monotonic()
        varko("--stop")
    print(f"\n`scripts/varko --stop` after {args.writes // 4:,} writes more, during the "
          f"compaction that followed: {time.monotonic() - began:.2f} s; the server's lines:")
    for line in compactions(log)[seen:][-1:]:
        print(f"    {line}", flush=True)
    print("\n| collection.mv.db | size | per byte of BSON held |\n| --- | ---: | ---: |")
    measure("the server stopped", held)
    for option in ("-compact", "-compress"):
        began = time.monotonic()
        size = compacted(store, option)
        print(f"| a copy after MVStoreTool {option} ({time.monotonic() - began:.0f} s) "
              f"| {size / MB:,.0f} MB | {size / held:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
