"""Measures Varko's reports, price refresh, adding and start-up against
references on the test rig's database server, prints one table and writes
bench/results.md and bench/cpu_per_card.png. Run through bench/run.sh, which
builds and installs what this needs."""

from __future__ import annotations

import argparse
import contextlib
import datetime as dt
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import pymongo

from card_server import CardService

from testkit import REPO_DIR as ROOT
from testkit import corpus, mongo_rig

BENCH = Path(__file__).resolve().parent

SPACING = 0.1  # the pause that varko keeps between two card requests, in seconds
PROJECTED = "projected floor"
# For `set`, where start-up is most of the work: the projected floor linked to every library
# that varko loads.
PROJECTED_SAME_LIBS = "projected floor, same libraries"
REFERENCES = ("floor", PROJECTED, "pymongo", "mongosh")
COLLECTION_SPACING = 0.5  # the same between two collection requests
COLLECTION_LIMIT = 75  # cards a collection request
COLLECTION_HEADING = "## `update` and `add` in collection requests"
STARTUP_HEADING = "## Start-up and the command line"
PARSE_PATHS = 40_000  # the paths of the long `add` whose command line is timed
PROGRAMS = ("varko",) + REFERENCES
CASES = ("startup", "parse", "reports", "add", "update", "collection")
REPORTS = ("cards", "set", "sets")


@dataclass
class Sample:
    wall: float  # seconds
    cpu: float  # user + system, seconds
    rss: int  # peak, bytes


@dataclass
class Row:
    case: str
    n: int | None
    program: str
    samples: list[Sample]
    cards: int | None = None  # what CPU per card divides by
    bson_bytes: int | None = None
    wall_floor: float | None = None  # a computed floor instead of a measured one
    note: str = ""
    ratios: dict = field(default_factory=dict)  # varko / this, for wall and cpu

    def med(self, attr: str) -> float:
        return statistics.median(getattr(s, attr) for s in self.samples)

    def span(self, attr: str) -> tuple[float, float]:
        values = [getattr(s, attr) for s in self.samples]
        return min(values), max(values)

    def cpu_per_card(self) -> float | None:
        return self.med("cpu") / self.cards if self.cards else None

    def ratio_to(self, other: "Row", attr: str) -> float:
        return self.med(attr) / other.med(attr)

    def compared_to(self, varko: "Row", attrs: tuple[str, ...] = ("wall", "cpu")) -> None:
        """Sets the ratios of varko's row to this one."""
        self.ratios = {attr: varko.ratio_to(self, attr) for attr in attrs}


class Bench:
    def __init__(self, args) -> None:
        self.args = args
        self.build = Path(args.build).resolve()
        self.varko = self.build / "release" / "varko"
        self.floor = self.build / "floor"
        self.measure_bin = self.build / "measure"
        self.update_floor = self.build / "update_floor"
        self.mongosh = self.build / "node" / "node_modules" / ".bin" / "mongosh"
        self.out_dir = self.build / "out"
        self.out_dir.mkdir(parents=True, exist_ok=True)
        # A trial run leaves the figures of the last full run alone.
        self.results_dir = self.build / "quick" if args.quick else BENCH
        self.results_dir.mkdir(parents=True, exist_ok=True)
        self.rows: list[Row] = []
        self.collection_rows: list[Row] = []
        self.facts: dict[str, str] = {}
        self.problems: list[str] = []

    # ---- running one command ------------------------------------------------

    def env(self, extra: dict | None = None) -> dict:
        env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "VARKO_SCRYFALL_URL")}
        env.update(MONGODB_URI=self.server.uri, VARKO_SCRYFALL_URL=self.service.url,
                   BENCH_BATCH_SIZE=str(corpus.BATCH_SIZE),
                   HOME=str(self.build / "home"), MONGOSH_FORCE_DISABLE_TELEMETRY_FOR_TESTING="1")
        env.update(extra or {})
        return env

    def run(self, argv: list, out: Path, extra_env: dict | None = None, status: int = 0) -> Sample:
        """One run of argv, measured; `extra_env` entries that are None are left out."""
        env = {k: v for k, v in self.env(extra_env).items() if v is not None}
        proc = subprocess.run([str(self.measure_bin), str(out), "--", *map(str, argv)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0 or not proc.stdout.strip():
            raise RuntimeError(f"measure failed for {argv}: {proc.stderr}")
        wall, user, sys_, rss, exited = proc.stdout.split()[-5:]
        if int(exited) != status:
            raise RuntimeError(f"{argv[0]} exited {exited}: {proc.stderr.strip()[-2000:]}")
        return Sample(int(wall) / 1e9, (int(user) + int(sys_)) / 1e6, int(rss) * 1024)

    def report_argv(self, program: str, command: list[str]) -> tuple[list, dict]:
        if program == "varko":
            return [self.varko, *command], {}
        if program == "floor":
            return [self.floor, *command], {}
        if program == PROJECTED:
            return [self.floor, "--projected", *command], {}
        if program == PROJECTED_SAME_LIBS:
            return [self.build / "floor-same-libs", "--projected", *command], {}
        if program == "pymongo":
            return [sys.executable, BENCH / "peer.py", *command], {}
        extra = {"BENCH_COMMAND": command[0], "BENCH_SET": command[1] if len(command) > 1 else ""}
        return [self.mongosh, "--quiet", "--norc", self.server.uri, BENCH / "peer.js"], extra

    # ---- the collection -------------------------------------------------------

    def load(self, n: int) -> tuple[list[dict], list[int]]:
        """The collection of n cards: their documents and the BSON bytes of each."""
        docs = corpus.documents(n)
        sizes = corpus.load(self.cards, docs)
        if self.cards.count_documents({}) != n:
            raise RuntimeError(f"the collection does not hold {n} cards")
        return docs, sizes

    # ---- the cases --------------------------------------------------------------

    def reports(self, n: int) -> None:
        docs, sizes = self.load(n)
        total = sum(sizes)
        code, in_set = Counter(doc["set"] for doc in docs).most_common(1)[0]
        set_bytes = sum(size for doc, size in zip(docs, sizes) if doc["set"] == code)
        print(f"   N={n}: {total / 1e6:.1f} MB of BSON; set {code} holds {in_set} cards",
              file=sys.stderr)
        cases = [("cards", ["cards"], n, total), (f"set {code}", ["set", code], in_set, set_bytes),
                 ("sets", ["sets"], n, None)]
        for case, command, cards, bson_bytes in cases:
            if command[0] not in self.args.reports:
                continue
            # `sets` is one aggregation: a projection has nothing to cut there.
            programs = [p for p in self.args.programs if p != PROJECTED or command[0] != "sets"]
            if command[0] == "set" and PROJECTED in programs:
                programs.append(PROJECTED_SAME_LIBS)
            references = [p for p in programs if p != "varko"]
            samples = {p: [] for p in programs}
            outputs = {}
            for round_ in range(1 + self.args.runs):  # round 0 warms the server up
                turn = round_ % len(programs)
                order = programs[turn:] + programs[:turn]
                for program in order:
                    argv, extra = self.report_argv(program, command)
                    out = self.out_dir / f"{program}.out"
                    sample = self.run(argv, out, extra)
                    if round_ == 0:
                        outputs[program] = out.read_bytes()
                    else:
                        samples[program].append(sample)
            self.check_same_output(case, n, outputs, references)
            rows = {p: Row(f"`{case.split()[0]}`", n, p, samples[p], cards, bson_bytes)
                    for p in programs}
            for p in references:
                rows[p].compared_to(rows["varko"])
            if case.startswith("set "):
                rows["varko"].note = f"set {code}: {in_set} cards"
            self.rows += rows.values()

    def check_same_output(self, case: str, n: int, outputs: dict, references: list) -> None:
        def lines(data: bytes) -> list[bytes]:
            out = data.split(b"\n")
            return sorted(out) if case == "sets" else out  # groups come in the server's order
        want = lines(outputs["varko"])
        if len(want) < 4:
            self.problems.append(f"{case} at N={n}: varko printed only {outputs['varko'][:200]!r}")
        for program in references:
            if lines(outputs[program]) != want:
                self.problems.append(f"{case} at N={n}: {program} printed other lines than varko")

    def alternating(self, out: Path, *argvs, **run) -> list:
        """Samples of each program, run in turns, so that a change of the machine's load falls
        on all of them alike: a 10 % target needs that."""
        runs = max(self.args.runs, 5) * 4
        for argv in argvs:
            self.run(argv, out, **run)  # warm the page cache
        turns = [[self.run(argv, out, **run) for argv in argvs] for _ in range(runs)]
        return list(zip(*turns))

    def startup(self) -> None:
        self.cards.drop()
        out = self.out_dir / "startup.out"

        def alternating(*argvs):
            return self.alternating(out, *argvs)

        same_libs = "C program linked to every library varko loads"
        varko, empty, exec_only = alternating(
            [self.varko, "--help"], [self.build / "empty-same-libs"], ["/bin/true"])
        help_rows = [
            Row("start-up `--help`", None, "varko", list(varko)),
            Row("start-up `--help`", None, "empty, same libraries", list(empty),
                note=f"empty {same_libs}"),
            Row("start-up `--help`", None, "exec only", list(exec_only),
                note="/bin/true: what starting any process costs here"),
        ]
        for row in help_rows[1:]:
            row.compared_to(help_rows[0], ("wall",))
        ping, query = (float(x) / 1e6 for x in subprocess.run(
            [self.floor, "rtt"], env=self.env(), check=True, capture_output=True,
            text=True).stdout.split())
        self.facts["round trip"] = f"ping {ping * 1e3:.2f} ms, find on the empty collection " \
                                   f"{query * 1e3:.2f} ms (over a connection already made)"
        varko, floor = alternating([self.varko, "cards"], [self.build / "floor-same-libs", "cards"])
        empty_rows = [Row("`cards`, empty collection", 0, "varko", list(varko),
                          note=f"one round trip: {query * 1e3:.2f} ms"),
                      Row("`cards`, empty collection", 0, "floor, same libraries", list(floor),
                          note=f"the floor as a {same_libs}")]
        for row in empty_rows[1:]:
            row.compared_to(empty_rows[0])
        self.rows += help_rows + empty_rows

    def parse(self) -> None:
        """The command line of a long `add`: with MONGODB_URI unset the program stops right after
        reading it (a fatal line, status 1), so 40,000 paths against one is the parse."""
        paths = [f"{corpus.set_code(k % corpus.SETS)}/{1 + k}" for k in range(PARSE_PATHS)]
        one, many = self.alternating(self.out_dir / "parse.out", [self.varko, "add", paths[0]],
                                     [self.varko, "add", *paths],
                                     extra_env={"MONGODB_URI": None}, status=1)
        case = "command line: `add`, `MONGODB_URI` unset"
        short = Row(case, 1, "varko", list(one))
        long = Row(case, PARSE_PATHS, "varko", list(many), PARSE_PATHS)
        long.note = f"{(long.med('wall') - short.med('wall')) * 1e3:.1f} ms more than one path"
        self.rows += [short, long]

    def add(self) -> None:
        # One lookup a card, as on a mirror without collection requests: the POST that finds
        # that out, then 50 spaced requests.
        self.service.collection = False
        count = 50
        paths = [f"{corpus.set_code(k % corpus.SETS)}/{100 + k}" for k in range(count)]
        samples, connections = [], []
        for _ in range(self.args.add_runs):
            self.cards.drop()
            before = self.service.counts()
            out = self.out_dir / "add.out"
            samples.append(self.run([self.varko, "add", *paths], out))
            after = self.service.counts()
            connections.append(after[0] - before[0])
            added = out.read_bytes().count(b"added to Collection.")
            if added != count or self.cards.count_documents({}) != count:
                self.problems.append(f"add: {added} of {count} cards reported added")
        self.service.collection = True
        row = Row("`add` 50 cards, one lookup a card", count, "varko", samples, count,
                  wall_floor=count * SPACING,
                  note=f"connections per run: {'/'.join(map(str, connections))}")
        self.rows += [row, self.rate_floor(row)]
        self.facts["add connections"] = "/".join(map(str, connections))

    def update(self) -> None:
        n = self.args.update_n
        docs, _ = self.load(n)
        # The service answers each card's path with that card, as the real one does.
        self.service.ids = {corpus.lookup_path(doc): doc["_id"] for doc in docs}
        # One lookup a card, as on a mirror without collection requests (one POST finds out).
        self.service.collection = False
        runs = [("varko", [self.varko, "update"]),
                ("floor", [self.update_floor, self.service.url]),
                ("pauses only", [self.update_floor, "--pauses", n])]
        rows = {}
        for program, argv in runs:
            # The floor gets the cards varko had; the pauses touch neither database nor service.
            if program == "floor":
                corpus.load(self.cards, docs)
            history_before = self.history_entries()
            before = self.service.counts()
            sample = self.run(argv, self.out_dir / "update.out")
            after = self.service.counts()
            conns, requests = after[0] - before[0], after[1] - before[1]
            added = self.history_entries() - history_before
            want = 0 if program == "pauses only" else n
            if added != want or requests != want + (program == "varko"):
                self.problems.append(f"update ({program}): {requests} requests and {added} new "
                                     f"price entries for {n} cards")
            note = f"{conns} connection(s), {requests} requests" if want else \
                f"{n} pauses of {SPACING * 1e3:.0f} ms and nothing else"
            rows[program] = Row("`update`, one lookup a card", n, program, [sample], n,
                                wall_floor=n * SPACING,
                                note=note + "; one run")
            if program == "varko":
                self.update_connections = conns
        for program in ("floor", "pauses only"):
            rows[program].compared_to(rows["varko"])
        rows["floor"].note = "C on libcurl + libmongoc, same requests and writes; " + \
            rows["floor"].note
        self.service.collection = True
        self.rows += list(rows.values()) + [self.rate_floor(rows["varko"])]

    def collection(self) -> None:
        """update and add of N cards in collection requests, against the floor of their spacing
        and beside the floor of one lookup a card."""
        for n in self.args.collection_sizes:
            requests = math.ceil(n / COLLECTION_LIMIT)
            for command in ("update", "add"):
                print(f"==> {command} of {n:,} cards in collection requests "
                      f"(about {requests * COLLECTION_SPACING:.0f} s)", file=sys.stderr)
                if command == "update":
                    docs, _ = self.load(n)
                    self.service.ids = {corpus.lookup_path(doc): doc["_id"] for doc in docs}
                    argv = [self.varko, "update"]
                else:
                    self.cards.drop()
                    argv = [self.varko, "add", *(f"{corpus.set_code(k % corpus.SETS)}/{1 + k}"
                                                 for k in range(n))]
                # The service's spacing holds across runs too: the last run's last request
                # is not this run's to wait for.
                time.sleep(COLLECTION_SPACING)
                before = (self.service.counts(), self.service.collection_requests,
                          self.service.too_soon, self.history_entries())
                sample = self.run(argv, self.out_dir / f"{command}.out")
                after = (self.service.counts(), self.service.collection_requests,
                         self.service.too_soon, self.history_entries())
                conns = after[0][0] - before[0][0]
                sent = after[0][1] - before[0][1]
                posts = after[1] - before[1]
                too_soon = after[2] - before[2]
                entries = after[3] - before[3]
                if (sent, posts, too_soon, entries) != (requests, requests, 0, n):
                    self.problems.append(
                        f"{command} of {n} in collection requests: {sent} requests, {posts} "
                        f"collection requests ({too_soon} too soon), {entries} new price entries")
                case = f"`{command}`, collection requests"
                row = Row(case, n, "varko", [sample], n,
                          wall_floor=requests * COLLECTION_SPACING,
                          note=f"{conns} connection(s), {sent} requests; one run")
                floor = Row(case, n, "collection floor", [Sample(row.wall_floor, 0.0, 0)],
                            note=f"{requests} x {COLLECTION_SPACING * 1e3:.0f} ms")
                single = Row(case, n, "one-by-one floor", [Sample(n * SPACING, 0.0, 0)],
                             note=f"{n:,} x {SPACING * 1e3:.0f} ms")
                floor.compared_to(row, ("wall",))
                single.compared_to(row, ("wall",))
                self.collection_rows += [row, floor, single]
        self.cards.drop()

    def rate_floor(self, row: Row) -> Row:
        """The rate-limit floor of row's case: its spaced requests, each taking no time."""
        pauses = round(row.wall_floor / SPACING)
        floor_row = Row(row.case, row.n, "rate-limit floor", [Sample(row.wall_floor, 0.0, 0)],
                        note=f"{pauses} x {SPACING * 1e3:.0f} ms")
        floor_row.compared_to(row, ("wall",))
        return floor_row

    def history_entries(self) -> int:
        pipeline = [{"$project": {"n": {"$size": "$varko_prices"}}},
                    {"$group": {"_id": None, "n": {"$sum": "$n"}}}]
        result = list(self.cards.aggregate(pipeline))
        return result[0]["n"] if result else 0

    # ---- the whole run ----------------------------------------------------------

    @contextlib.contextmanager
    def services(self):
        """The database server and the card service, for the time of the block."""
        print("==> database server (testkit.mongo_rig: mongo-java-server)", file=sys.stderr)
        self.server = mongo_rig.start(build_dir=self.build)
        self.service = CardService().start()
        try:
            self.cards = pymongo.MongoClient(self.server.uri).varko.cards
            self.describe()
            yield
        finally:
            self.service.stop()
            self.server.stop()

    def main(self) -> int:
        started = time.monotonic()
        self.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
        with self.services():
            if "startup" in self.args.cases:
                print("==> start-up", file=sys.stderr)
                self.startup()
            if "parse" in self.args.cases:
                print(f"==> the command line of `add` with {PARSE_PATHS:,} paths", file=sys.stderr)
                self.parse()
            for n in self.args.sizes if "reports" in self.args.cases else []:
                print(f"==> reports at N={n}", file=sys.stderr)
                self.reports(n)
            if "add" in self.args.cases:
                print("==> add", file=sys.stderr)
                self.add()
            if "update" in self.args.cases:
                print(f"==> update of {self.args.update_n} cards "
                      f"(about {self.args.update_n * SPACING:.0f} s)", file=sys.stderr)
                self.update()
            if "collection" in self.args.cases:
                self.collection()
        self.facts["bench run time"] = f"{time.monotonic() - started:.0f} s"
        self.facts["load average"] = f"{self.load_at_start} at the start, " \
                                     f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} at the end"
        table = self.table()
        targets = self.targets()
        print(table)
        print()
        print("\n".join(targets))
        for problem in self.problems:
            print("PROBLEM:", problem)
        self.write_results(table, targets)
        self.write_collection_section()
        self.plot()
        return 1 if self.problems else 0

    def startup_only(self) -> int:
        """Start-up and the command line alone, written into the last run's results."""
        with self.services():
            self.startup()
            self.parse()
        table, targets = self.table(), self.targets()
        section = f"""{STARTUP_HEADING}

Measured {self.facts['date']} from {self.facts['source']}, on the machine above, with
`bash bench/run.sh{self.args.options}` (the rows of the table above that a full run writes,
measured again): each program run {max(self.args.runs, 5) * 4} times, in turns with the others of
its case.
The command line of `add` is timed with `MONGODB_URI` unset, where the program stops right after
reading it: {PARSE_PATHS:,} paths against one.

{table}

{chr(10).join(targets)}
"""
        print(section)
        self.write_section(STARTUP_HEADING, section)
        return 1 if self.problems else 0

    def write_section(self, heading: str, section: str) -> None:
        """The section in place of its earlier version, before the collection section, which a
        --collection-only run writes from its heading to the end."""
        results = self.results_dir / "results.md"
        text = results.read_text() if results.exists() else "# Benchmark results\n"
        if heading in text:
            before, after = text.split("\n" + heading, 1)
            rest = after.split("\n## ", 1)
            text = before.rstrip("\n") + ("\n\n## " + rest[1] if len(rest) > 1 else "\n")
        if COLLECTION_HEADING in text:
            before, after = text.split("\n" + COLLECTION_HEADING, 1)
            text = before.rstrip("\n") + "\n\n" + section.rstrip("\n") + "\n\n" + \
                COLLECTION_HEADING + after
        else:
            text = text.rstrip("\n") + "\n\n" + section
        results.write_text(text)

    def collection_only(self) -> int:
        """The collection cases alone, written into the last full run's results."""
        with self.services():
            self.collection()
        section = self.collection_section()
        print(section)
        self.write_collection_section()
        return 1 if self.problems else 0

    # ---- what the machine is ----------------------------------------------------

    def describe(self) -> None:
        def out(*argv) -> str:
            try:
                proc = subprocess.run(argv, capture_output=True, text=True, timeout=60)
                return (proc.stdout or proc.stderr).strip()
            except (OSError, subprocess.TimeoutExpired):
                return "?"

        cpu = next((line.split(":", 1)[1].strip() for line in
                    Path("/proc/cpuinfo").read_text().splitlines()
                    if line.startswith("model name")), platform.processor())
        mem = next((int(line.split()[1]) for line in Path("/proc/meminfo").read_text().splitlines()
                    if line.startswith("MemTotal")), 0)
        os_name = next((line.split("=", 1)[1].strip('"') for line in
                        Path("/etc/os-release").read_text().splitlines()
                        if line.startswith("PRETTY_NAME")), platform.system())
        pom = (ROOT / "scripts" / "local-store" / "pom.xml").read_text()
        mjs = pom.split("<mongo-java-server.version>")[1].split("<")[0]
        head = out("git", "-C", str(ROOT), "rev-parse", "--short", "HEAD")
        dirty = out("git", "-C", str(ROOT), "status", "--porcelain", "--", "src", "varko.cpp",
                    "CMakeLists.txt")
        self.facts.update({
            "date": dt.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "source": f"commit {head}" + (f" with uncommitted changes in "
                                          f"{len(dirty.splitlines())} file(s) of the program"
                                          if dirty else ""),
            "machine": f"{cpu}, {os.cpu_count()} cores, {mem / 2**20:.1f} GiB memory",
            "system": f"{os_name}, Linux {platform.release()}",
            "varko": f"Release build ({out('c++', '--version').splitlines()[0]}), "
                     f"libmongoc {out('pkg-config', '--modversion', 'libmongoc-1.0')}, "
                     f"libcurl {out('pkg-config', '--modversion', 'libcurl')}",
            "database server": f"mongo-java-server {mjs} (in memory) from testkit.mongo_rig, on "
                               f"{out('java', '-version').splitlines()[0]}; loopback",
            "card service": "bench/card_server.py (asyncio, HTTP/1.1 keep-alive, loopback)",
            "references": f"floor: bench/floor.c on libmongoc; pymongo {pymongo.version} on "
                          f"Python {platform.python_version()}; mongosh "
                          f"{out(str(self.mongosh), '--version')} on Node.js "
                          f"{out('node', '--version')}",
        })

    # ---- the table ---------------------------------------------------------------

    def table(self, rows: list[Row] | None = None) -> str:
        head = ["case", "N", "program", "wall ms: median (min-max)", "CPU ms: median (min-max)",
                "peak RSS MB", "CPU us/card", "varko / this: wall", "varko / this: CPU",
                "RSS / BSON", "notes"]
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for row in self.rows if rows is None else rows:
            def ms(attr):
                lo, hi = row.span(attr)
                if len(row.samples) == 1:
                    return f"{row.med(attr) * 1e3:.1f}"
                return f"{row.med(attr) * 1e3:.1f} ({lo * 1e3:.1f}-{hi * 1e3:.1f})"
            computed = row.program.endswith(" floor")
            per_card = row.cpu_per_card()
            rss = row.med("rss")
            cells = [
                row.case, "" if row.n is None else f"{row.n:,}", row.program, ms("wall"),
                "" if computed else ms("cpu"), "" if computed else f"{rss / 1e6:.1f}",
                "" if per_card is None else f"{per_card * 1e6:.1f}",
                f"{row.ratios['wall']:.2f}" if "wall" in row.ratios else "",
                f"{row.ratios['cpu']:.2f}" if "cpu" in row.ratios else "",
                f"{rss / row.bson_bytes:.2f}" if row.bson_bytes else "",
                row.note if row.note or not row.bson_bytes or row.program != "varko"
                else f"result: {row.bson_bytes / 1e6:.1f} MB of BSON",
            ]
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)

    def find(self, case: str, n, program: str) -> Row | None:
        return next((r for r in self.rows if r.case.startswith(case) and r.n == n
                     and r.program == program), None)

    def targets(self) -> list[str]:
        out = ["Targets:"]

        def check(ok: bool, text: str) -> None:
            out.append(f"- {'met' if ok else 'MISSED'}: {text}")

        big = max(self.args.sizes)
        for n in (n for n in self.args.sizes if n >= 50_000):
            v, f = self.find("`cards`", n, "varko"), self.find("`cards`", n, PROJECTED)
            if v and f:
                check(v.med("wall") <= 1.1 * f.med("wall"),
                      f"`cards` at {n:,}: wall {v.ratio_to(f, 'wall'):.2f}x the projected floor "
                      f"(at most 1.1x)")
                check(v.med("cpu") <= 1.5 * f.med("cpu"),
                      f"`cards` at {n:,}: CPU {v.ratio_to(f, 'cpu'):.2f}x the projected floor's "
                      f"(at most 1.5x)")
            v, f = self.find("`set`", n, "varko"), self.find("`set`", n, PROJECTED)
            same = self.find("`set`", n, PROJECTED_SAME_LIBS)
            if v and f and same:
                # A few hundred cards: the figures are mostly each program's start-up.
                out.append(f"- measured: `set` at {n:,} ({v.cards} cards): wall "
                           f"{v.ratio_to(f, 'wall'):.2f}x, CPU {v.ratio_to(f, 'cpu'):.2f}x the "
                           f"projected floor's; against that floor linked to every library varko "
                           f"loads: wall {v.ratio_to(same, 'wall'):.2f}x, CPU "
                           f"{v.ratio_to(same, 'cpu'):.2f}x")
        v = self.find("`cards`", big, "varko")
        if v and big >= 100_000:
            check(v.med("rss") <= 40e6, f"`cards` at {big:,}: peak RSS {v.med('rss') / 1e6:.1f} MB "
                                        f"(at most 40 MB)")
        f, p, m = (self.find("`cards`", big, x) for x in ("floor", "pymongo", "mongosh"))
        if v and f:
            check(v.med("wall") <= 1.1 * f.med("wall"),
                  f"`cards` at {big:,}: wall {v.ratio_to(f, 'wall'):.2f}x the whole-card floor "
                  f"(at most 1.1x)")
        if v and p:
            check(v.med("cpu") <= 0.2 * p.med("cpu"),
                  f"`cards` at {big:,}: CPU {v.ratio_to(p, 'cpu'):.2f}x pymongo's (at most 0.2x)")
        if v and m:
            check(v.med("cpu") <= 0.05 * m.med("cpu"),
                  f"`cards` at {big:,}: CPU {v.ratio_to(m, 'cpu'):.3f}x mongosh's (at most 0.05x)")
        u = self.find("`update`", self.args.update_n, "varko")
        if u:
            check(u.med("wall") <= 1.03 * u.wall_floor,
                  f"`update` of {u.n:,}: wall {u.med('wall') / u.wall_floor:.3f}x the rate-limit "
                  f"floor (at most 1.03x)")
            uf, up = (self.find("`update`", u.n, x) for x in ("floor", "pauses only"))
            check(u.cpu_per_card() <= 0.3e-3,
                  f"`update` of {u.n:,}: {u.cpu_per_card() * 1e3:.3f} ms CPU a card (at most 0.3; "
                  f"the floor: {uf.cpu_per_card() * 1e3:.3f}, the pauses alone: "
                  f"{up.cpu_per_card() * 1e3:.3f})")
            check(self.update_connections == 1,
                  f"`update` of {u.n:,}: {self.update_connections} connection(s) to the card "
                  f"service (one)")
        one, many = (self.find("command line", n, "varko") for n in (1, PARSE_PATHS))
        if one and many:
            parse = many.med("wall") - one.med("wall")
            check(parse <= 0.05, f"`add` of {PARSE_PATHS:,} paths: the command line takes "
                                 f"{parse * 1e3:.1f} ms (wall, less that of one path; at most 50 ms)")
        for case, n, floor in (("start-up `--help`", None, "empty, same libraries"),
                               ("`cards`, empty", 0, "floor, same libraries")):
            v, f = self.find(case, n, "varko"), self.find(case, n, floor)
            if not (v and f):
                continue
            check(v.med("wall") <= 1.1 * f.med("wall"),
                  f"{case}: wall {v.ratio_to(f, 'wall'):.2f}x the {f.program} (at most 1.1x)")
        return out

    # ---- results.md and the plot --------------------------------------------------

    def write_results(self, table: str, targets: list[str]) -> None:
        facts = "\n".join(f"- {k}: {v}" for k, v in self.facts.items())
        problems = "".join(f"\n- PROBLEM: {p}" for p in self.problems)
        # What a profile says of the targets, written by hand beside the figures.
        profile = BENCH / "profile.md"
        if profile.exists():
            problems += "\n\n" + profile.read_text().strip()
        documents = "\n  ".join(corpus.__doc__.split("\n\n", 1)[1].strip().splitlines())
        partial = ("\n\nA partial run: only the cases and programs named above. The figures of the "
                   "last full run\n(start-up, `add`, `update`, pymongo and mongosh) are in the "
                   "history of this file." if self.args.partial else "")
        text = f"""# Benchmark results

Written by `bash bench/run.sh{self.args.options}` ({self.args.runs} measured runs of each
report after one warm-up run; the update once). All figures are measured against mongo-java-server, an
in-memory MongoDB-compatible server on Java, as the test rig runs it: not a real MongoDB
server. Its speed shapes the wall times of every client below; every program reads in
batches of {corpus.BATCH_SIZE:,} documents.

{facts}{partial}

## How to read the table

- wall: from spawning the program to its exit. CPU: user + system of the program and its
  children. Peak RSS: the largest resident set (getrusage).
- floor: a C program on libmongoc (bench/floor.c) that runs the find or aggregate of
  the report with no projection, so that it fetches every card whole, walks every key
  of every result document and prints the report's lines.
- projected floor: the same C program sending the find that Varko sends, with its
  projection (`cards`: "name", "set", "prices.eur"; `set`: "varko_count",
  "collectornumber", "name", "prices.eur", "setname"), so that it fetches only those
  fields; it walks every key it gets and prints the report's lines. Not run for `sets`,
  one aggregation. "projected floor, same libraries" (for `set`): that program linked to
  every shared library varko loads, so that both start up alike.
- pymongo and mongosh run the report's query as Varko sent it before its projection
  (every card whole) and print the same lines (bench/peer.py, bench/peer.js). Every
  program prints the same bytes; the bench checks that.
- varko / this: varko's median divided by this program's median (below 1: varko is
  faster or leaner). For `update` and `add`, the rate-limit floor is the number of
  spaced requests times 100 ms.
- CPU us/card: CPU divided by the cards in the result (for `sets`, by the cards in
  the collection; for `set`, by those in the set).
- RSS / BSON: peak RSS divided by the BSON bytes of the matching stored documents, whole.
- Documents: {documents}

{table}

{chr(10).join(targets)}{problems}
"""
        (self.results_dir / "results.md").write_text(text)

    def collection_section(self) -> str:
        lines = ["Targets:"]
        for row in self.collection_rows:
            if row.program == "varko":
                ratio = row.med("wall") / row.wall_floor
                lines.append(f"- {'met' if ratio <= 1.04 else 'MISSED'}: {row.case.split(',')[0]} "
                             f"of {row.n:,}: wall {ratio:.3f}x the collection floor (at most "
                             f"1.04x), {row.n * SPACING / row.med('wall'):.1f} times faster than "
                             f"the one-by-one floor")
        problems = "".join(f"\n- PROBLEM: {p}" for p in self.problems if "collection" in p)
        return f"""{COLLECTION_HEADING}

Measured {self.facts.get('date', '')} from {self.facts.get('source', '')}, one run each,
on the machine above, with `bash bench/run.sh --collection-only`. The card service,
bench/card_server.py, takes up to {COLLECTION_LIMIT} cards a collection request and holds the
service's spacing: a collection request that arrives less than {COLLECTION_SPACING * 1e3:.0f} ms
after the one before it is answered 429 (a problem, listed below). `update` asks for the stored
cards by id; `add` is given N plain set/number paths.

- collection floor: the collection requests, ceil(N / {COLLECTION_LIMIT}), times
  {COLLECTION_SPACING * 1e3:.0f} ms, each taking no time: what these requests cannot go below.
  Varko leaves 10 ms more between two of them (its margin for the network: 2%).
- one-by-one floor: N times {SPACING * 1e3:.0f} ms, the floor of one lookup a card.
- varko / this: varko's wall divided by the floor's.

{self.table(self.collection_rows)}

{chr(10).join(lines)}{problems}
"""

    def write_collection_section(self) -> None:
        results = self.results_dir / "results.md"
        text = results.read_text() if results.exists() else "# Benchmark results\n"
        text = text.split("\n" + COLLECTION_HEADING, 1)[0].rstrip("\n")
        results.write_text(text + "\n\n" + self.collection_section())

    def plot(self) -> None:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
        for program, style in zip(PROGRAMS, ("o-", "s--", "^-.", "d:")):
            points = [(r.n, r.cpu_per_card() * 1e6) for r in self.rows
                      if r.case == "`cards`" and r.program == program]
            if points:
                ax.plot(*zip(*points), style, label=program)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(self.args.sizes, [f"{n:,}" for n in self.args.sizes])
        ax.set_xlabel("cards in the collection (N)")
        ax.set_ylabel("client CPU per card, microseconds")
        ax.set_title("`cards`: CPU per card (user + system, median)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(self.results_dir / "cpu_per_card.png")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--add-runs", type=int, default=5)
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--update-n", type=int, default=1000)
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"which of {','.join(CASES)} to run (default: all)")
    parser.add_argument("--reports", default=",".join(REPORTS),
                        help=f"which of the reports {','.join(REPORTS)} to run (default: all)")
    parser.add_argument("--programs", default=",".join(PROGRAMS),
                        help="the programs the reports run: varko and any of "
                             f"{','.join(p.replace(' ', '-') for p in REFERENCES)} "
                             "(default: all)")
    parser.add_argument("--collection-sizes", default="1000,10000")
    parser.add_argument("--collection-only", action="store_true",
                        help="only update and add in collection requests, written into the "
                             "results of the last run")
    parser.add_argument("--startup-only", action="store_true",
                        help="only start-up and the command line, written into the results of "
                             "the last run")
    parser.add_argument("--quick", action="store_true",
                        help="a short trial run (3 runs, N=200 and 1000, update of 50), written "
                             "to BUILD/quick instead of bench/")
    args = parser.parse_args(argv)
    if args.quick:
        args.runs, args.add_runs, args.sizes, args.update_n = 3, 1, "200,1000", 50
        args.collection_sizes = "200"
    # The run's own choices, for the heading of results.md (the build folder is run.sh's).
    shown = [a for i, a in enumerate(argv) if a != "--build" and (i == 0 or argv[i - 1] != "--build")
             and not a.startswith("--build=")]
    args.options = "".join(" " + a for a in shown)
    args.partial = any(a.split("=")[0] in ("--cases", "--reports", "--programs") for a in argv)
    args.sizes = [int(n) for n in args.sizes.split(",")]
    args.collection_sizes = [int(n) for n in args.collection_sizes.split(",")]
    args.cases, args.reports = args.cases.split(","), args.reports.split(",")
    chosen = [p.replace("-", " ") for p in args.programs.split(",")]
    args.programs = ["varko"] + [p for p in PROGRAMS[1:] if p in chosen]
    for name, chosen, allowed in (("--cases", args.cases, CASES),
                                  ("--reports", args.reports, REPORTS)):
        if not set(chosen) <= set(allowed):
            parser.error(f"{name}: one of {','.join(allowed)}")
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    bench = Bench(args)
    if args.startup_only:
        return bench.startup_only()
    return bench.collection_only() if args.collection_only else bench.main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
