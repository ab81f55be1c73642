"""The store's server compacts its file once left alone, and loses nothing by it."""

from __future__ import annotations

import collections
import random
import time

import pymongo

from testkit import corpus, mongo_rig

CARDS = 3_000
WRITES = 3_000  # one command each, as Varko's and other programs' come
QUIET = ("-Dvarko.store.compactAfterMillis=500",)


def compactions(server) -> list[str]:
    return [line for line in server.log_path.read_text(errors="replace").splitlines()
            if "compacted its file" in line]


def test_a_store_left_alone_compacts_its_file_and_keeps_every_card(tmp_path):
    h2_file = tmp_path / "s.mv.db"
    docs = corpus.documents(CARDS)
    server = mongo_rig.start(h2_file=h2_file, jvm=QUIET)
    client = pymongo.MongoClient(server.uri)
    try:
        cards = client.varko.cards
        corpus.load(cards, docs)
        rng = random.Random(3)
        raised = collections.Counter(rng.choice(docs)["_id"] for _ in range(WRITES))
        for card_id, times in raised.items():
            for _ in range(times):
                cards.update_one({"_id": card_id}, {"$inc": {"varko_count": 1}})
        grown = h2_file.stat().st_size
        deadline = time.monotonic() + 120
        while not compactions(server) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert compactions(server), "no compaction within 2 minutes"
        assert "a command came" not in compactions(server)[-1]
        assert h2_file.stat().st_size < grown / 2
    finally:
        client.close()
        server.stop()

    # What the compacted file holds, read by a server started on it.
    server = mongo_rig.start(h2_file=h2_file)
    client = pymongo.MongoClient(server.uri)
    try:
        stored = {doc["_id"]: doc for doc in client.varko.cards.find()}
        assert len(stored) == CARDS
        for doc in docs:
            assert stored[doc["_id"]]["varko_count"] == doc["varko_count"] + raised[doc["_id"]]
            assert stored[doc["_id"]]["name"] == doc["name"]
    finally:
        client.close()
        server.stop()
