"""A card service that stalls, trickles or floods: every lookup ends within
bounded time and memory, on the fatal line, with the cards before it stored."""

import json
import subprocess
import sys
import tempfile
import time
import zlib
from functools import cache

import bson
import pytest

from testkit import cardservice
from testkit.cards import CREATURE, LAND, PRINTED, add_around
from testkit.harness import (BANNER, Result, added, fatal_message, not_found, program_env,
                             progress, red, varko_binary)
from testkit.records import assert_refreshed, by_id, stored_card, variant


# The tests shorten the program's 30-second waits to this, and its two-minute limit on a whole
# request to TOTAL (testing aids of the program's own).
STALL = 2
TOTAL = 6
STALL_ENV = {"VARKO_TEST_STALL_SECONDS": str(STALL), "VARKO_TEST_TOTAL_SECONDS": str(TOTAL)}
TOO_LARGE = b"card service reply too large (more than 16 MiB)"
MiB = 1 << 20


def assert_fatal_after_first(result, cards, card_service):
    """The fatal road: the first card stored and reported, nothing asked after neo/7."""
    assert (result.status, result.out) == (1, BANNER + added(CREATURE["name"], "1.50")), result
    _, message = fatal_message(result.err)
    assert [d["_id"] for d in cards.find()] == [CREATURE["id"]]
    assert "/cards/neo/281/" not in [r.path for r in card_service.requests]
    return message


# ---- waits ------------------------------------------------------------------

@pytest.mark.parametrize("answer, cause", [
    (dict(fault=cardservice.SILENT), b"Operation too slow"),
    (dict(fault=cardservice.TRICKLE, rate=1), b"Operation too slow"),
], ids=["never-answers", "one-byte-a-second"])
def test_stalled_reply_ends_in_the_fatal_line(varko, cards, card_service, answer, cause):
    card_service.answer("neo/7", body=json.dumps(PRINTED), **answer)
    result, took = add_around(varko, card_service, env=STALL_ENV)
    assert cause in assert_fatal_after_first(result, cards, card_service)
    assert STALL <= took < STALL + 10, took


def test_reply_in_bursts_ends_at_the_total_limit(varko, cards, card_service):
    # A burst now and then keeps the speed that curl measures over its last few seconds above
    # the limit, so the speed check never ends it (a burst every 29 s against the shipped 30 s
    # did not): this body would take hours.
    body = json.dumps(PRINTED).encode() + b" " * MiB
    card_service.answer("neo/7", body=body, fault=cardservice.TRICKLE, rate=100, burst=150)
    result, took = add_around(varko, card_service, env=STALL_ENV)
    assert b"Operation timed out" in assert_fatal_after_first(result, cards, card_service)
    assert TOTAL <= took < TOTAL + 10, took


def test_connection_that_never_completes_ends_in_the_fatal_line(varko, cards, card_service):
    with cardservice.unaccepted_port() as port:
        started = time.monotonic()
        result = varko("add", "neo/42", env={**STALL_ENV,
                                             "VARKO_SCRYFALL_URL": f"http://127.0.0.1:{port}"})
        took = time.monotonic() - started
    assert (result.status, result.out) == (1, BANNER), result
    _, message = fatal_message(result.err)
    assert b"Timeout was reached" in message or b"timed out" in message, message
    assert STALL <= took < STALL + 10, took
    assert list(cards.find()) == []


def test_slow_but_moving_reply_succeeds(varko, cards, card_service):
    # A whole card at 2 KB a second: longer than the shortened wait, but moving.
    body = json.dumps(PRINTED).encode()
    assert len(body) > 2 * 2048 * STALL / 2
    card_service.answer("neo/7", body=body, fault=cardservice.TRICKLE, rate=2048)
    result, _ = add_around(varko, card_service, env=STALL_ENV)
    assert (result.status, result.err) == (0, b""), result
    assert result.out == (BANNER + added(CREATURE["name"], "1.50") + added(PRINTED["name"], "0.30")
                          + added(LAND["name"], "0.00"))


def test_update_stalled_midway_keeps_what_it_refreshed(varko, cards, card_service):
    docs = [stored_card(_id=f"id-{i}", set="abc", collectornumber=i, name=f"Card {i}",
                        setname="Abc Set", prices=1.0) for i in (1, 2, 3)]
    cards.insert_many(docs)
    for doc in docs:
        card_service.add_card(variant(CREATURE, id=doc["_id"], set="abc",
                                      collector_number=str(doc["collectornumber"]), eur="2.75"))
    card_service.answer("abc/2", fault=cardservice.SILENT)
    before = by_id(cards)
    result = varko("update", env=STALL_ENV)
    assert result.status == 1, result
    assert result.out == BANNER + progress(1, 3, docs[0]) + progress(2, 3, docs[1])
    fatal_message(result.err)
    after = by_id(cards)
    assert_refreshed(before["id-1"], after["id-1"], 2.75)
    assert (after["id-2"], after["id-3"]) == (before["id-2"], before["id-3"])


def test_shipped_wait_is_thirty_seconds(varko, cards, card_service):
    # Without the testing aid: the wait that users get.
    card_service.answer("neo/7", fault=cardservice.SILENT)
    result, took = add_around(varko, card_service, timeout=90)
    assert b"Operation too slow" in assert_fatal_after_first(result, cards, card_service)
    assert 30 <= took < 45, took


# ---- reply sizes --------------------------------------------------------------

@cache
def gzip_bomb(inflated: int) -> bytes:
    """A gzip body that inflates to `inflated` bytes of white space and then a card."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = b" " * MiB
    parts = [packer.compress(chunk) for _ in range(inflated // MiB)]
    parts += [packer.compress(json.dumps(PRINTED).encode()), packer.flush()]
    return b"".join(parts)


# Runs argv[2:] in a child of a fresh, small interpreter and writes its peak RSS in KB to argv[1].
# Measured from here, a child would count the test process's RSS too: a fork starts with its
# parent's high-water mark, and exec keeps it.
MEASURE = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as out:
    out.write(str(usage.ru_maxrss))
code = os.waitstatus_to_exitcode(status)
os._exit(code if code >= 0 else 128 - code)
"""


def run_measured(env, *args, timeout=60):
    """Runs the program; its result and its peak RSS in MB."""
    with tempfile.NamedTemporaryFile("r") as peak:
        proc = subprocess.run([sys.executable, "-I", "-S", "-c", MEASURE, peak.name,
                               str(varko_binary()), *args], env=program_env(env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout, proc.stderr), int(peak.read()) / 1024


@pytest.mark.parametrize("status, body, headers, road", [
    (200, b" " * (17 * MiB) + json.dumps(PRINTED).encode(), [], "too large"),
    (200, "bomb", [("Content-Encoding", "gzip")], "too large"),
    (404, "bomb", [("Content-Encoding", "gzip")], "not found"),
], ids=["17-MiB-plain", "gzip-bomb", "404-gzip-bomb"])
def test_reply_over_16_mib_is_not_read_further(mongo_uri, cards, card_service, status, body,
                                               headers, road):
    if body == "bomb":
        body = gzip_bomb(256 * MiB)
        assert len(body) < MiB
    for card in (CREATURE, LAND):
        card_service.add_card(card)
    card_service.answer("neo/7", status=status, body=body, headers=headers, compress=False)
    result, peak_mb = run_measured(
        {"MONGODB_URI": mongo_uri, "VARKO_SCRYFALL_URL": card_service.url},
        "add", "neo/42", "neo/7", "neo/281")
    first = BANNER + added(CREATURE["name"], "1.50")
    if road == "too large":
        assert (result.status, result.out) == (1, first), result
        assert fatal_message(result.err)[1] == TOO_LARGE
        assert [d["_id"] for d in cards.find()] == [CREATURE["id"]]
    else:
        assert (result.status, result.err) == (3, b""), result
        assert result.out == first + not_found("neo/7") + added(LAND["name"], "0.00")
    assert peak_mb < 100, peak_mb


# ---- stored card sizes ------------------------------------------------------------

def too_large(path):
    return red(f"card: {path} is too large to store")


def small_numbers(size: int) -> str:
    """A list of small numbers in `size` bytes of reply (16 bytes or more each once stored)."""
    return ("[" + "1," * ((size - 1) // 2 - 1) + "1]").ljust(size)


@pytest.mark.parametrize("members", [
    {"oracle_text": "x" * (2 * MiB)},
    # A reply just under the 16 MiB that are read: decoding stops at the card's limit.
    "multiverse_ids",
    {"colors": [""] * 200_000},
    {"legalities": {"standard": "x" * (2 * MiB)}},
    {"keywords": [{"a": ["x" * 1000] * 1100}]},
], ids=["2-MiB-text", "16-MiB-reply-of-numbers", "list-of-texts", "record", "list-of-any"])
def test_card_too_large_to_store_is_refused(varko, cards, card_service, members):
    if members == "multiverse_ids":
        body = json.dumps(PRINTED)[:-1].encode() + b', "multiverse_ids": '
        body += small_numbers(16 * MiB - len(body) - 1).encode() + b"}"
        assert len(body) == 16 * MiB
    else:
        body = json.dumps(dict(PRINTED, **members)).encode()
    card_service.answer("neo/7", body=body)
    result, _ = add_around(varko, card_service)
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + added(CREATURE["name"], "1.50") + too_large("neo/7")
                          + added(LAND["name"], "0.00"))
    assert sorted(d["_id"] for d in cards.find()) == sorted([CREATURE["id"], LAND["id"]])


def test_card_of_exactly_the_limit_is_stored(varko, cards, card_service):
    card_service.add_card(PRINTED)
    assert varko("add", "neo/7").status == 0
    doc = cards.find_one()
    room = MiB - len(bson.encode(doc)) + len(doc["oracletext"].encode())
    cards.delete_many({})
    for text, line in [("x" * (room + 1), too_large("neo/7")),
                       ("x" * room, added(PRINTED["name"], "0.30"))]:
        card_service.add_card(dict(PRINTED, oracle_text=text))
        result = varko("add", "neo/7")
        assert result.out == BANNER + line, result
    assert len(bson.encode(cards.find_one())) == MiB
