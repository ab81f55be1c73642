"""Faults of the database and of the card service, end to end: each takes its
road (a red line and the next card, or the fatal line) and leaves the
collection as it was, with nothing half written and nothing lost."""

import datetime as dt
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pymongo
import pytest
from bson.int64 import Int64
from bson.objectid import ObjectId

from testkit import cardservice, mongo_rig
from testkit.cards import CREATURE, LAND, PAST, PRINTED, fresh, held
from testkit.cardservice import FakeCardService
from testkit.harness import (BANNER, added, asked_to_wait, fatal_message, free_port, not_a_card,
                             not_found, progress, service_error, signals_at_default)
from testkit.records import (FIELDS, PROJECTIONS, assert_refreshed, assert_stored_types, by_id,
                             stored_card, variant)


# ---- the database is down when the command starts ---------------------------

@pytest.mark.parametrize("args", [["cards"], ["set", "abc"], ["sets"], ["update"]])
def test_database_down_is_fatal_for_reports_and_update(varko, card_service, args):
    result = varko(*args, env={"MONGODB_URI": f"mongodb://127.0.0.1:{free_port()}/"})
    assert (result.status, result.out) == (1, BANNER), result
    _, message = fatal_message(result.err)
    assert message
    assert card_service.requests == []


def test_database_down_add_ends_at_the_first_insert(varko, card_service):
    for card in (CREATURE, PRINTED):
        card_service.add_card(card)
    result = varko("add", "abc/1", "neo/42", "neo/7",
                   env={"MONGODB_URI": f"mongodb://127.0.0.1:{free_port()}/"})
    # The unknown card is told as such; the first insert meets the store gone, as every
    # later one would.
    assert (result.status, result.out) == (1, BANNER + not_found("abc/1")), result
    fatal_message(result.err)
    assert [r.path for r in card_service.lookups] == ["/cards/abc/1/", "/cards/neo/42/"]


SHM = Path("/dev/shm")


@pytest.mark.skipif(not SHM.is_dir(), reason="the database client keeps its counters in "
                    "shared memory only where /dev/shm exists")
@pytest.mark.parametrize("uri, status", [
    (None, 0),  # the test database: a run that ends normally
    ("", 1),  # the fatal line before any connection
    ("mongodb://127.0.0.1:{port}/", 1),  # the fatal line at the first query
    ("mongodb://127.0.0.1:notaport/", 2),  # the rejected connection string
], ids=["completed", "no-connection-string", "fatal", "rejected"])
def test_run_leaves_no_shared_memory_behind(varko_bin, mongo_uri, card_service, uri, status):
    # The client makes /dev/shm/mongoc-<pid> for its counters. Left behind, it
    # is found again by a later run that gets the same process id, and that
    # run then writes the client's warning to standard error.
    env = _shm_env((mongo_uri if uri is None else uri).format(port=free_port()), card_service)
    started = time.time() - 1
    proc = subprocess.Popen([str(varko_bin), "cards"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == status, (out, err)
    _assert_no_counters_left(proc.pid, started, err)


def _shm_env(uri, card_service):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MONGODB_URI": uri,
            "VARKO_SCRYFALL_URL": card_service.url}


def _assert_no_counters_left(pid, started, err):
    leftover = SHM / f"mongoc-{pid}"
    # One from an earlier process of the same id does not count here.
    made_here = leftover.exists() and leftover.stat().st_mtime >= started
    assert not made_here, f"{leftover} is left behind (stderr: {err!r})"


@pytest.mark.skipif(not SHM.is_dir(), reason="the database client keeps its counters in "
                    "shared memory only where /dev/shm exists")
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_run_ended_by_a_signal_leaves_no_shared_memory_behind(varko_bin, mongo_uri, card_service,
                                                              sig):
    # Ended while it waits for the card service: connected, and the counters made.
    asked, release = threading.Event(), threading.Event()
    card_service.on_request = lambda _count, _request: (asked.set(), release.wait(60))
    started = time.time() - 1
    # As from a shell that has not ignored it: under nohup SIGHUP, and with & SIGINT, would
    # stay ignored in the program too, as it should.
    with signals_at_default(sig):
        proc = subprocess.Popen([str(varko_bin), "add", "neo/42"],
                                env=_shm_env(mongo_uri, card_service), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert asked.wait(60), "the card was never asked for"
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # It still ends as that signal ends a process.
    assert proc.returncode == -sig, (out, err)
    _assert_no_counters_left(proc.pid, started, err)


def test_tests_that_signal_the_program_pass_in_a_run_that_ignores_the_signals(varko_bin,
                                                                              mongo_uri):
    # Under nohup, or with & in a script, a test run starts with SIGHUP or SIGINT ignored, and
    # the program rightly keeps a signal ignored that it was started with ignored.
    def ignore():
        for sig in (signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)

    here = Path(__file__).parent
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{here / 'test_faults.py'}::test_run_ended_by_a_signal_leaves_no_shared_memory_behind",
         f"{here / 'test_output.py'}::test_interrupted_update_keeps_its_lines"],
        env={**os.environ, "VARKO_BIN": str(varko_bin), "VARKO_TEST_MONGODB_URI": mongo_uri,
             "VARKO_TEST_MONGODB_CHECKED_URI": mongo_uri},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, preexec_fn=ignore, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.skipif(not SHM.is_dir(), reason="the database client keeps its counters in "
                    "shared memory only where /dev/shm exists")
def test_run_ended_by_a_closed_pipe_leaves_no_shared_memory_behind(varko_bin, mongo_uri,
                                                                   card_service):
    # Nobody reads its output (`varko cards | true`): the first line written ends it.
    read_end, write_end = os.pipe()
    os.close(read_end)
    started = time.time() - 1
    try:
        proc = subprocess.Popen([str(varko_bin), "cards"], env=_shm_env(mongo_uri, card_service),
                                stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGPIPE, err
    _assert_no_counters_left(proc.pid, started, err)


# ---- the database stops in the middle of a command --------------------------

class PrivateServer:
    """A database server of one test's own on an H2 file: it can be stopped
    halfway through a command and read back after a restart."""

    def __init__(self, h2_file: Path):
        self.h2_file = h2_file
        self.server = mongo_rig.start(h2_file=h2_file)
        self.uri = self.server.uri

    def client(self, uri=None):
        return pymongo.MongoClient(uri or self.uri, tz_aware=True)

    def stop(self):
        self.server.stop()

    def stop_on_request(self, service: FakeCardService, nth: int):
        """Stop the server when the card service gets its nth request, before
        it answers."""
        def hook(count, _request):
            if count == nth:
                self.stop()
        service.on_request = hook

    def documents_after_restart(self) -> dict:
        server = mongo_rig.start(h2_file=self.h2_file)
        try:
            client = self.client(server.uri)
            try:
                return by_id(client.varko.cards)
            finally:
                client.close()
        finally:
            server.stop()


@pytest.fixture
def private_server(tmp_path):
    server = PrivateServer(tmp_path / "cards.h2")
    yield server
    server.stop()


def test_database_stopped_during_update(varko, card_service, private_server):
    docs = [held(f"id-{i}", "abc", i, f"Card {i}") for i in (1, 2, 3)]
    client = private_server.client()
    client.varko.cards.insert_many(docs)
    before = by_id(client.varko.cards)
    client.close()
    for doc in docs:
        card_service.add_card(fresh(doc))
    # The first card is refreshed; the database goes away during the second lookup (after the
    # collection request that this service refuses).
    private_server.stop_on_request(card_service, 3)
    result = varko("update", env={"MONGODB_URI": private_server.uri})
    assert result.status == 1, result
    assert result.out == BANNER + progress(1, 3, docs[0]) + progress(2, 3, docs[1])
    fatal_message(result.err)
    assert len(card_service.lookups) == 2

    after = private_server.documents_after_restart()
    for doc in after.values():
        assert_stored_types(doc)
    assert_refreshed(before["id-1"], after["id-1"], 2.75)
    assert (after["id-2"], after["id-3"]) == (before["id-2"], before["id-3"])


def test_database_stopped_during_add(varko, card_service, private_server):
    kept = stored_card(LAND, count=2, when=PAST)
    client = private_server.client()
    client.varko.cards.insert_one(kept)
    client.close()
    numbers = range(100, 131)
    for n in numbers:
        card_service.add_card(variant(CREATURE, id=f"syn-{n}", set="syn",
                                      collector_number=str(n), name=f"Card {n}"))
    # Eleven cards stored, then the database goes away during the twelfth lookup (after the
    # collection request that this service refuses).
    private_server.stop_on_request(card_service, 13)
    result = varko("add", *[f"syn/{n}" for n in numbers], env={"MONGODB_URI": private_server.uri})
    assert result.status == 1, result
    assert result.out == BANNER + b"".join(added(f"Card {n}", "1.50") for n in numbers[:11])
    fatal_message(result.err)
    # No card is looked up after the failure.
    assert [r.path for r in card_service.lookups] == [f"/cards/syn/{n}/" for n in numbers[:12]]

    after = private_server.documents_after_restart()
    assert set(after) == {LAND["id"]} | {f"syn-{n}" for n in numbers[:11]}
    assert after[LAND["id"]] == kept
    for n in numbers[:11]:
        new = after[f"syn-{n}"]
        assert_stored_types(new)
        assert (new["varko_count"], len(new["varko_prices"])) == (1, 1)


# ---- the card service misbehaves ------------------------------------------------

@pytest.mark.parametrize("command", [["add", "neo/42"], ["update"]])
@pytest.mark.parametrize("user", ["", "varko:s3cret@"], ids=["plain", "with-password"])
def test_unreachable_service_is_named_with_its_address(varko, cards, command, user):
    if command == ["update"]:
        cards.insert_one(held("id-a", "abc", 42, "Card A"))
    port = free_port()
    result = varko(*command, env={"VARKO_SCRYFALL_URL": f"http://{user}127.0.0.1:{port}/"})
    assert result.status == 1 and result.out.startswith(BANNER), result
    _, message = fatal_message(result.err)
    # The address as it was set, without the user's name or password, then curl's own text.
    assert message.startswith(f"card service at http://127.0.0.1:{port}: Failed to connect to "
                              f"127.0.0.1 port {port}".encode()), message
    assert b"s3cret" not in result.err + result.out and b"varko:" not in message



@pytest.fixture
def other_service():
    """A second card service, the target of redirects: it must never be asked."""
    service = FakeCardService().start()
    service.add_card(PRINTED)
    yield service
    service.close()


FATAL, WORKS = "fatal", "works"

SERVICE_FAULTS = [
    # (id, answer() arguments for neo/7, road)
    ("cut-off-body", dict(fault=cardservice.CUT_OFF), FATAL),
    ("reset", dict(fault=cardservice.RESET), FATAL),
    ("reset-in-body", dict(fault=cardservice.RESET_IN_BODY), FATAL),
    # Other replies are not read, so a broken one is still just its status: a red line.
    ("404-cut-off", dict(status=404, fault=cardservice.CUT_OFF), not_found),
    ("500-reset-in-body", dict(status=500, fault=cardservice.RESET_IN_BODY),
     lambda path: service_error(path, 500)),
    ("301-elsewhere", dict(status=301), lambda path: service_error(path, 301)),
    ("302-elsewhere", dict(status=302), lambda path: service_error(path, 302)),
    ("slow", dict(delay=1.5), WORKS),
    ("trickled", dict(fault=cardservice.TRICKLE), WORKS),
    ("reset-after-reply", dict(fault=cardservice.RESET_AFTER), WORKS),
]


@pytest.mark.parametrize("answer, road", [(a, r) for _, a, r in SERVICE_FAULTS],
                         ids=[i for i, _, _ in SERVICE_FAULTS])
def test_card_service_fault_during_add(varko, cards, card_service, other_service, answer, road):
    for card in (CREATURE, LAND):
        card_service.add_card(card)
    answer = dict(answer)
    if answer.get("status") in (301, 302):
        answer["headers"] = [("Location", f"{other_service.url}/cards/neo/7/")]
    card_service.answer("neo/7", **{"status": 200, "body": json.dumps(PRINTED), **answer})

    result = varko("add", "neo/42", "neo/7", "neo/281")
    first = added(CREATURE["name"], "1.50")
    last = added(LAND["name"], "0.00")
    if road == FATAL:
        assert (result.status, result.out) == (1, BANNER + first), result
        _, message = fatal_message(result.err)
        assert message
        # Nothing after the fault is asked for. (libcurl asks once more on a fresh
        # connection when a kept-alive one dies before any reply.)
        assert "/cards/neo/281/" not in [r.path for r in card_service.requests]
        stored = [CREATURE["id"]]
    elif road != WORKS:
        assert (result.status, result.err) == (3, b""), result
        assert result.out == BANNER + first + road("neo/7") + last
        stored = [CREATURE["id"], LAND["id"]]
    else:
        assert (result.status, result.err) == (0, b""), result
        assert result.out == BANNER + first + added(PRINTED["name"], "0.30") + last
        stored = [CREATURE["id"], PRINTED["id"], LAND["id"]]
        if answer.get("fault") == cardservice.RESET_AFTER:
            # The reset connection is not used again.
            ports = [r.client_port for r in card_service.lookups]
            assert ports[0] == ports[1] != ports[2], ports
    assert other_service.requests == []
    docs = list(cards.find())
    assert sorted(d["_id"] for d in docs) == sorted(stored)
    for doc in docs:
        assert_stored_types(doc)
        assert doc["varko_count"] == 1


@pytest.mark.parametrize("answer, road", [
    (dict(status=500), lambda path: service_error(path, 500)),
    (dict(status=200, body='{"object": "error", "status": 503}'), not_a_card),
    (dict(status=302, headers=[("Location", "http://127.0.0.1:9/cards/abc/2/")]),
     lambda path: service_error(path, 302)),
    (dict(status=429, headers=[("Retry-After", "1")]), FATAL),  # and again after the wait
    (dict(fault=cardservice.CUT_OFF), FATAL),
    (dict(fault=cardservice.RESET), FATAL),
], ids=["500", "200-no-card", "302", "429-twice", "cut-off-body", "reset"])
def test_card_service_fault_during_update(varko, cards, card_service, answer, road):
    docs = [held(f"id-{i}", "abc", i, f"Card {i}") for i in (1, 2, 3)]
    cards.insert_many(docs)
    for doc in docs:
        card_service.add_card(fresh(doc))
    card_service.answer("abc/2", **{"status": 200, "body": json.dumps(fresh(docs[1])), **answer})
    before = by_id(cards)
    result = varko("update")
    after = by_id(cards)
    if road != FATAL:
        assert (result.status, result.err) == (3, b""), result
        assert result.out == (BANNER + progress(1, 3, docs[0]) + progress(2, 3, docs[1])
                              + road("abc/2") + progress(3, 3, docs[2]))
        assert_refreshed(before["id-3"], after["id-3"], 2.75)
    else:
        assert result.status == 1, result
        waited = asked_to_wait(1) if answer.get("status") == 429 else b""
        assert result.out == BANNER + progress(1, 3, docs[0]) + progress(2, 3, docs[1]) + waited
        fatal_message(result.err)
        assert after["id-3"] == before["id-3"]
    assert_refreshed(before["id-1"], after["id-1"], 2.75)
    assert after["id-2"] == before["id-2"]


# ---- stored documents with values of unexpected types ----------------------------

WHEN = dt.datetime(2024, 3, 1, 12, 0, 0, tzinfo=dt.timezone.utc)
# For each kind of stored value, values that no reading can take for it.
WRONG = {
    "str": [Int64(7), True, ["text"], {"text": "x"}, WHEN, 1.5],
    "int": ["7", 1.5, True, {"n": Int64(7)}, [Int64(7)], WHEN],
    "bool": ["true", Int64(1), [True], 0.0],
    "date": ["2024-03-01T12:00:00Z", Int64(1709294400000), True, {"$d": 1}],
    "strlist": ["Flash", {"0": "Flash"}, [Int64(7)], True, [["nested"]]],
    "anylist": ["Flash", {"0": "Flash"}, Int64(548412)],
    "history": [{"date": WHEN, "value": 1.0}],  # the entries: below
    "record": [["x"], "x", Int64(7), "inner"],
}
WRONG["number_text"] = WRONG["int"]


# The stored keys that each command reads: the server sends it no other.
READS = {command: {path.split(".")[0] for path in paths}
         for command, paths in PROJECTIONS.items()}


def _reads(args, key, value):
    """Whether the command reads the value: "prices" that is no document
    holds no "prices.eur", so the server sends nothing of it."""
    if key not in READS[args[0]]:
        return False
    return key != "prices" or isinstance(value, dict)


def _wrong_rows():
    """One row per stored key: the values of each kind and the commands that
    read cards taken in turn, and the key that the message names when the
    command reads it; and a row with a command that reads it, for each key
    that some command reads."""
    seen = {}
    rows = []
    commands = [["cards"], ["set", "abc"], ["update"]]

    def row(key, value, named, args):
        rows.append(pytest.param(key, value, named, args,
                                 id=f"{key}-{type(value).__name__}-{args[0]}"))

    for n, (key, _, kind) in enumerate(FIELDS):
        group = "record" if isinstance(kind, list) else kind
        i = seen.get(group, 0)
        seen[group] = i + 1
        value = WRONG[group][i % len(WRONG[group])]
        named = key
        if key == "_id" and group == "str":
            value = ObjectId("65e1c0de0000000000000001")
        if group == "record" and value == "inner":
            inner, _ = kind[0]
            value, named = {inner: ["x"] if key != "prices" else "1.50"}, inner
        # A set code that is no string matches no code: `set` would not read it.
        args = ["cards"] if key == "set" else commands[n % len(commands)]
        row(key, value, named, args)
        readers = [c for c in commands
                   if key in READS[c[0]] and not (key == "set" and c[0] == "set")]
        if readers and not _reads(args, key, value):
            inner = {"eur": "1.50", "eurfoil": 0.0} if key == "prices" else value
            row(key, inner, "eur" if key == "prices" else key, readers[0])
    # Inside the price history, which no listing reads.
    for value, named, args in [
        (["1.50"], "varko_prices", ["set", "abc"]),
        ([{"date": "2024-03-01", "value": 1.0}], "date", ["update"]),
        ([{"date": WHEN, "value": "1.0"}], "value", ["cards"]),
    ]:
        row("varko_prices", value, named, args)
    return rows


def _listing(args, good, bad, bad_eur):
    """What the command prints of the two cards when it reads both."""
    def eur(doc):
        return f"{doc['prices']['eur']:.2f}"
    if args[0] == "cards":
        return [f"{good['name']} (abc) {eur(good)}\n".encode(),
                f"{bad['name']} (abc) {bad_eur}\n".encode()]
    if args[0] == "set":
        return [b"Abc Set\n", f"1x 1 {good['name']} {eur(good)}\n".encode(),
                f"1x 2 {bad['name']} {bad_eur}\n".encode()]
    return [progress(1, 2, good), progress(2, 2, bad)]


@pytest.mark.parametrize("key, value, named, args", _wrong_rows())
def test_stored_value_of_unexpected_type(varko, cards, card_service, key, value, named, args):
    good = stored_card(_id="id-1", set="abc", setname="Abc Set", name="Good", collectornumber=1)
    bad = stored_card(_id="id-2", set="abc", setname="Abc Set", name="Bad", collectornumber=2)
    clean = dict(bad)
    bad[key] = value
    cards.insert_many([good, bad])
    before = by_id(cards)
    for doc in (good, clean):
        card_service.add_card(variant(CREATURE, id=doc["_id"], set="abc",
                                      collector_number=str(doc["collectornumber"])))
    result = varko(*args)
    if _reads(args, key, value):
        # Read and not readable: the fatal line names the key, and nothing is asked or written.
        assert (result.status, result.out) == (1, BANNER), result
        _, message = fatal_message(result.err)
        assert re.search(rb"\b" + re.escape(named.encode()) + rb"\b", message), message
        assert card_service.requests == []
        assert by_id(cards) == before
        return
    # Not read: the command does its work as if the value were sound.
    assert (result.status, result.err) == (0, b""), result
    bad_eur = "0.00" if key == "prices" else f"{clean['prices']['eur']:.2f}"
    lines = result.out[len(BANNER):].splitlines(keepends=True)
    assert result.out.startswith(BANNER)
    expected = _listing(args, good, clean, bad_eur)
    # A collector number that is no number sorts apart from the others.
    assert (sorted(lines) if args[0] == "cards" else lines) == (
        sorted(expected) if args[0] == "cards" else expected), result


@pytest.mark.parametrize("key, value", [
    ("varko_count", "2"), ("prices", {"eur": "1.50", "eurfoil": 0.0}),
])
def test_sets_with_values_it_cannot_sum_is_fatal(varko, cards, key, value):
    doc = stored_card(_id="id-1", set="abc", setname="Abc Set")
    doc[key] = value
    cards.insert_one(doc)
    result = varko("sets")
    assert (result.status, result.out) == (1, BANNER), result
    fatal_message(result.err)
