"""How the count raise, `set` and `sets` grow with the collection, on the
in-memory test server and on the local store, and what the local store's own
index by set costs a start and a write. Writes its section of
bench/results.md.

    build/venv/bin/python bench/store_cost.py [--sizes 10000,100000] [--runs 5] [--no-write]

For each size: the in-memory test server (the tests' rig) and a local store
(scripts/varko, a data folder of its own under build/bench-store-cost) hold
the same full-size cards (corpus.py). The raise: `add` of cards already held
(the last ones stored), beside `add` of as many new ones in the same round
(removed again after it), through the card service's collection requests
(bench/card_server.py); 1,000 on the test server, 50 on the local store.
The reports: `set` (the largest set), `sets` and `cards` on the local store
(scripts/varko, its server warm) beside the same on the test server; then
the local server's peak resident size during each, run once the server has
given back what the report before it left. The index: a second local
store holding the same cards without it (varko.store.setIndex=false): its
start beside the first's, single writes (inserts, and updates that move a
card to another set) into each, and the first `set` once the index is
turned on, which builds it. Medians of --runs rounds; each program's runs
alternate with their baseline's. About 25 minutes at 100,000 cards, most of
it loading.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pymongo

from card_server import CardService
from store_memory import rss_mb

from testkit import REPO_DIR, corpus, mongo_rig

BENCH = Path(__file__).resolve().parent
SCRIPT = REPO_DIR / "scripts" / "varko"
VARKO = REPO_DIR / "build" / "varko"
HEADING = "## The raise, `set` and `sets` by collection size"
HELD = {"memory": 1000, "local": 50}  # cards of one `add`
WRITES = 300  # single writes a round, for the index's cost
# Long enough for an idle local server to give memory back (3 s and a full collection).
SETTLE_SECONDS = 6
PEAK_RUNS = 3


def med(values: list[float]) -> float:
    return statistics.median(values)


class Store:
    """A local store of its own data folder, driven through scripts/varko."""

    def __init__(self, home: Path, service: CardService, jvm: str = "") -> None:
        self.home = home
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir(parents=True)
        self.env = {**os.environ, "XDG_DATA_HOME": str(home), "NO_COLOR": "1",
                    "VARKO_SCRYFALL_URL": service.url, "JAVA_TOOL_OPTIONS": jvm}
        self.env.pop("MONGODB_URI", None)

    def varko(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(SCRIPT), *args], env=self.env, check=True,
                              capture_output=True, text=True)

    def uri(self) -> str:
        return self.varko("--uri").stdout.strip()

    def pid(self) -> int:
        return json.loads((self.home / "varko" / "server.state").read_text())["pid"]

    def stop(self) -> None:
        self.varko("--stop")


def timed(argv: list, env: dict, pid: int | None = None) -> tuple[float, float, bytes]:
    """Wall seconds of argv, the peak RSS of the server `pid` meanwhile, and its output."""
    peak = [0.0]
    done = threading.Event()

    def watch() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss_mb(pid))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True) if pid else None
    started = time.monotonic()
    if watcher:
        watcher.start()
    proc = subprocess.run([str(a) for a in argv], env=env, capture_output=True)
    wall = time.monotonic() - started
    done.set()
    if watcher:
        watcher.join()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv} exited {proc.returncode}: {proc.stderr[-2000:]!r}")
    return wall, peak[0], proc.stdout


class Bench:
    def __init__(self, args) -> None:
        self.args = args
        self.work = REPO_DIR / "build" / "bench-store-cost"
        self.rows: list[tuple] = []  # (case, n, server, wall of it, wall of baseline, note)
        self.memory_rows: list[tuple] = []  # (n, report, peak MB, MB before)
        self.index_rows: list[tuple] = []
        self.problems: list[str] = []

    # ---- the raise ----------------------------------------------------------

    def raise_rows(self, n: int, server: str, cards, docs: list[dict], run_env: dict,
                   argv0: list) -> None:
        count = HELD[server]
        held = docs[-count:]  # the last stored: the farthest for a read in order
        held_paths = [f"{doc['set']}/{doc['collectornumber']}" for doc in held]
        for path, doc in zip(held_paths, held):
            self.service.ids[path] = doc["_id"]
        new_paths = [f"new/{k}" for k in range(count)]
        held_walls, new_walls = [], []
        for round_ in range(self.args.runs + 1):  # round 0 warms up
            wall_held, _, out = timed([*argv0, "add", *held_paths], run_env)
            if out.count(b"Updating Card") != count:
                self.problems.append(f"raise {server} N={n}: {out.count(b'Updating Card')} "
                                     f"of {count} raised")
            wall_new, _, out = timed([*argv0, "add", *new_paths], run_env)
            if out.count(b"added to Collection.") != count:
                self.problems.append(f"add {server} N={n}: not every card added")
            cards.delete_many({"set": "new"})
            if round_:
                held_walls.append(wall_held)
                new_walls.append(wall_new)
        self.rows.append((f"`add` of {count:,} held cards (the raise)", n, server,
                          med(held_walls), med(new_walls), f"the same {count:,} new"))

    # ---- the reports ----------------------------------------------------------

    def report_rows(self, n: int, store: Store, memory_env: dict, code: str) -> None:
        pid = store.pid()
        reports = (["set", code], ["sets"], ["cards"])
        for report in reports:
            local, base, outputs = [], [], {}
            for round_ in range(self.args.runs + 1):
                wall_l, _, out_l = timed([SCRIPT, *report], store.env)
                wall_m, _, out_m = timed([VARKO, *report], memory_env)
                if round_ == 0:
                    outputs = {"local": out_l, "memory": out_m}
                    continue
                local.append(wall_l)
                base.append(wall_m)
            lines = {k: sorted(v.splitlines()) for k, v in outputs.items()}
            if lines["local"] != lines["memory"] or len(lines["local"]) < 3:
                self.problems.append(f"{report[0]} N={n}: the two servers printed other lines")
            self.rows.append((f"`{report[0]}`", n, "local store", med(local), med(base),
                              "the in-memory server"))
        # The peaks, each report after the server has given back what the one before left.
        peaks = {report[0]: [] for report in reports}
        for _ in range(PEAK_RUNS):
            for report in reports:
                time.sleep(SETTLE_SECONDS)
                before = rss_mb(pid)
                peaks[report[0]].append((timed([SCRIPT, *report], store.env, pid)[1], before))
        for report, runs in peaks.items():
            self.memory_rows.append((n, report, med([p for p, _ in runs]),
                                     med([b for _, b in runs])))

    # ---- the index ------------------------------------------------------------

    def index_rows_for(self, n: int, store: Store, docs: list[dict], code: str) -> None:
        bare = Store(self.work / f"n{n}-no-index", self.service, "-Dvarko.store.setIndex=false")
        with pymongo.MongoClient(bare.uri()) as client:
            self.load(client.varko.cards, docs)
        stores = {"with the index": store, "without": bare}
        starts = {k: [] for k in stores}
        writes = {k: [] for k in stores}
        for _ in range(self.args.runs):
            for name, s in stores.items():
                s.stop()
                started = time.monotonic()
                uri = s.uri()
                starts[name].append(time.monotonic() - started)
                client = pymongo.MongoClient(uri)
                cards = client.varko.cards
                fresh = [{**docs[k], "_id": f"write-{k}"} for k in range(WRITES)]
                started = time.monotonic()
                for doc in fresh:
                    cards.insert_one(doc)
                for doc in fresh:
                    cards.update_one({"_id": doc["_id"]}, {"$set": {"set": "moved"}})
                writes[name].append((time.monotonic() - started) / (2 * WRITES))
                cards.delete_many({"_id": {"$in": [doc["_id"] for doc in fresh]}})
                client.close()
        self.index_rows.append((n, "start (`scripts/varko --uri` on a stopped store)",
                                med(starts["with the index"]), med(starts["without"])))
        self.index_rows.append((n, "a write (insert, or update to another set), each",
                                med(writes["with the index"]), med(writes["without"])))
        # The first `set` on a file without the index builds it.
        bare.stop()
        bare.env["JAVA_TOOL_OPTIONS"] = ""
        bare.uri()
        first, _, _ = timed([SCRIPT, "set", code], bare.env)
        then, _, _ = timed([SCRIPT, "set", code], bare.env)
        self.index_rows.append((n, "the first `set` on a file without it (builds it), "
                                "beside the next", first, then))
        bare.stop()
        shutil.rmtree(bare.home, ignore_errors=True)

    # ---- one size -------------------------------------------------------------

    def load(self, cards, docs: list[dict]) -> None:
        started = time.monotonic()
        corpus.load(cards, docs)
        if cards.count_documents({}) != len(docs):
            raise RuntimeError("the collection does not hold every card")
        print(f"   loaded {len(docs):,} cards in {time.monotonic() - started:.0f} s",
              file=sys.stderr)

    def size(self, n: int) -> None:
        print(f"==> N={n}", file=sys.stderr)
        docs = corpus.documents(n)
        code = Counter(doc["set"] for doc in docs).most_common(1)[0][0]
        memory = mongo_rig.start(REPO_DIR / "build")
        store = Store(self.work / f"n{n}", self.service)
        try:
            memory_cards = pymongo.MongoClient(memory.uri).varko.cards
            self.load(memory_cards, docs)
            # Closed: a server with a client connected never settles to give memory back.
            with pymongo.MongoClient(store.uri()) as local_client:
                self.load(local_client.varko.cards, docs)
            store.stop()
            store.uri()  # a fresh server on the full store, as a user's next day starts
            memory_env = {**os.environ, "MONGODB_URI": memory.uri, "NO_COLOR": "1",
                          "VARKO_SCRYFALL_URL": self.service.url}
            self.report_rows(n, store, memory_env, code)
            self.raise_rows(n, "memory", memory_cards, docs, memory_env, [VARKO])
            with pymongo.MongoClient(store.uri()) as local_client:
                self.raise_rows(n, "local", local_client.varko.cards, docs, store.env, [SCRIPT])
            if n in self.args.index_sizes:
                self.index_rows_for(n, store, docs, code)
        finally:
            memory.stop()
            store.stop()
            shutil.rmtree(store.home, ignore_errors=True)

    # ---- results ----------------------------------------------------------------

    def section(self, seconds: float) -> str:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=REPO_DIR,
                                capture_output=True, text=True).stdout.strip()
        when = dt.datetime.now().strftime("%Y-%m-%d %H:%M")
        out = [HEADING, "",
               f"Measured {when} from commit {commit}, on the machine above, with "
               f"`build/venv/bin/python bench/store_cost.py --sizes "
               f"{','.join(map(str, self.args.sizes))} --runs {self.args.runs}` "
               f"({seconds / 60:.0f} minutes): medians of {self.args.runs} rounds after a "
               "warm-up, each beside its baseline in the same round. Full-size cards "
               "(tests/testkit/corpus.py); the local store warm, through `scripts/varko`; the "
               "in-memory test server through build/varko. The raise: `add` of cards already "
               "held, the last stored, beside `add` of as many new ones, through the card "
               "service's collection requests (75 cards each, 500 ms apart).", "",
               "| case | N | server | wall s | baseline | baseline wall s | ratio |",
               "|---|---:|---|---:|---|---:|---:|"]
        for case, n, server, wall, base, note in self.rows:
            server = {"memory": "in-memory test server", "local": "local store"}.get(server,
                                                                                   server)
            out.append(f"| {case} | {n:,} | {server} | {wall:.3f} | {note} | {base:.3f} "
                       f"| {wall / base:.2f}x |")
        out += ["", f"The local server's resident size during each report, run after "
                f"{SETTLE_SECONDS} s left alone (medians of {PEAK_RUNS}):", "",
                "| N | report | peak RSS MB | RSS before MB |", "|---:|---|---:|---:|"]
        out += [f"| {n:,} | `{report}` | {peak:.0f} | {before:.0f} |"
                for n, report, peak, before in self.memory_rows]
        if self.index_rows:
            out += ["", "The local store's index by set, beside a store of the same cards "
                    "without it (`-Dvarko.store.setIndex=false`):", "",
                    "| N | what | with the index | without | ratio |", "|---:|---|---:|---:|---:|"]
            for n, what, with_, without in self.index_rows:
                unit, scale = ("ms", 1000) if with_ < 1 else ("s", 1)
                out.append(f"| {n:,} | {what} | {with_ * scale:.2f} {unit} "
                           f"| {without * scale:.2f} {unit} | {with_ / without:.2f}x |")
        out += ["", "Problems: " + ("; ".join(self.problems) if self.problems else "none"), ""]
        return "\n".join(out)

    def write(self, section: str) -> None:
        results = BENCH / "results.md"
        text = results.read_text()
        if HEADING in text:
            before, after = text.split("\n" + HEADING, 1)
            rest = after.split("\n## ", 1)
            text = before.rstrip("\n") + ("\n\n## " + rest[1] if len(rest) > 1 else "\n")
        results.write_text(text.rstrip("\n") + "\n\n" + section)

    def main(self) -> int:
        started = time.monotonic()
        self.service = CardService().start()
        try:
            for n in self.args.sizes:
                self.size(n)
        finally:
            self.service.stop()
        section = self.section(time.monotonic() - started)
        print(section)
        if self.args.write:
            self.write(section)
        return 1 if self.problems else 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000",
                        type=lambda text: [int(s) for s in text.split(",")])
    parser.add_argument("--index-sizes", default="100000",
                        type=lambda text: [int(s) for s in text.split(",")],
                        help="the sizes at which the index's cost is measured")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-write", dest="write", action="store_false",
                        help="print the section without writing bench/results.md")
    return Bench(parser.parse_args(argv)).main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
