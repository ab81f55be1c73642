"""Queries of other programs that read every card, on the store's server with
a heap too small to hold them all whole: each is answered, or refused with
an error that names the limit, and the server keeps running."""

from __future__ import annotations

import pymongo
import pytest

from testkit import corpus, mongo_rig

CARDS = 8_000  # whole, about 140 MB of the server's heap
# A seventh of the local store's heap: its compaction when left alone, which
# reads and rewrites 16 MB of the file at a time, does not fit beside these
# queries there and is left out.
HEAP = ("-Xmx96m", "-XX:+ExitOnOutOfMemoryError", "-Dvarko.store.compactAfterMillis=3600000")


@pytest.fixture(scope="module")
def store_file(tmp_path_factory):
    """A store of CARDS full-size cards, and the cards."""
    h2_file = tmp_path_factory.mktemp("h2") / "s.mv.db"
    server = mongo_rig.start(h2_file=h2_file)
    client = pymongo.MongoClient(server.uri)
    try:
        docs = corpus.documents(CARDS)
        corpus.load(client.varko.cards, docs)
    finally:
        client.close()
        server.stop()
    return h2_file, docs


@pytest.fixture
def loaded(store_file):
    """A server on that store, with the small heap: one that a query ended is not used again."""
    h2_file, docs = store_file
    server = mongo_rig.start(h2_file=h2_file, jvm=HEAP)
    client = pymongo.MongoClient(server.uri)
    try:
        yield server, client.varko.cards, docs
    finally:
        client.close()
        server.stop()


def paged_by_id(cards) -> list:
    """Every _id, read as programs page through a collection."""
    ids, last = [], ""
    while True:
        page = [doc["_id"] for doc in
                cards.find({"_id": {"$gt": last}}).sort("_id", 1).limit(1000)]
        if not page:
            return ids
        ids += page
        last = page[-1]


QUERIES = {
    "find without projection": (lambda cards: sorted(doc["_id"] for doc in cards.find()),
                                lambda docs: sorted(doc["_id"] for doc in docs)),
    "find sorted by a field": (lambda cards: [doc["name"] for doc in cards.find().sort("name")],
                               lambda docs: sorted(doc["name"] for doc in docs)),
    "paged by _id": (paged_by_id, lambda docs: sorted(doc["_id"] for doc in docs)),
    "distinct": (lambda cards: sorted(cards.distinct("set")),
                 lambda docs: sorted({doc["set"] for doc in docs})),
    "aggregate over every card": (
        lambda cards: sorted(doc["_id"] for doc in cards.aggregate([{"$match": {}}])),
        lambda docs: sorted(doc["_id"] for doc in docs)),
    "aggregate sorted by name, first 5": (
        lambda cards: [doc["name"] for doc in
                       cards.aggregate([{"$sort": {"name": 1}}, {"$limit": 5}])],
        lambda docs: sorted(doc["name"] for doc in docs)[:5]),
    "aggregate sorted after a projection": (
        lambda cards: [doc["name"] for doc in
                       cards.aggregate([{"$project": {"name": 1}}, {"$sort": {"name": -1}}])],
        lambda docs: sorted((doc["name"] for doc in docs), reverse=True)),
    "update_many": (lambda cards: cards.update_many({}, {"$inc": {"varko_count": 1}}).modified_count,
                    lambda docs: len(docs)),
}


@pytest.mark.parametrize("name", QUERIES)
def test_a_query_of_every_card_is_answered_and_the_server_keeps_running(loaded, name):
    server, cards, docs = loaded
    run, expected = QUERIES[name]
    assert run(cards) == expected(docs)
    assert server.alive(), f"the server ended; its log:\n{server.log_path.read_text()}"
    assert cards.database.command("ping")["ok"] == 1


def test_a_sort_of_every_whole_card_is_refused_with_its_limit(loaded):
    # As MongoDB refuses a $sort past its memory limit (without a disk to sort on).
    server, cards, _ = loaded
    with pytest.raises(pymongo.errors.OperationFailure,
                       match="Sort exceeded memory limit of 16777216 bytes"):
        list(cards.aggregate([{"$sort": {"name": 1}}]))
    assert server.alive() and cards.database.command("ping")["ok"] == 1


def test_a_cursor_read_slowly_goes_on_in_the_store_as_it_is(loaded):
    # Between two batches, cards not yet read are removed and others added:
    # as MongoDB's, the cursor reads each card that stays exactly once, and
    # none that is gone (one added may or may not be read).
    _, cards, docs = loaded
    side = cards.database.bounds_side
    side.drop()
    side.insert_many([{"_id": f"{k:05d}", "n": k} for k in range(0, 3000, 2)])
    cursor = side.find(batch_size=100)
    first = [next(cursor)["_id"] for _ in range(100)]
    side.delete_many({"n": {"$gt": 1000, "$lt": 2000}})
    side.insert_many([{"_id": f"{k:05d}", "n": k} for k in range(1, 3000, 2)])
    rest = [doc["_id"] for doc in cursor]
    seen = first + rest
    assert len(seen) == len(set(seen))
    assert seen == sorted(seen)  # the store's key order
    removed = {f"{k:05d}" for k in range(1002, 2000, 2)}
    assert not removed & set(rest)
    stayed = {f"{k:05d}" for k in range(int(first[-1]) + 2, 3000, 2)} - removed
    assert stayed <= set(rest)
    side.drop()


def test_a_distinct_past_16_mib_is_refused_whole(tmp_path):
    server = mongo_rig.start(h2_file=tmp_path / "s.mv.db")
    client = pymongo.MongoClient(server.uri)
    try:
        side = client.varko.side
        side.insert_many([{"_id": k, "text": f"{k:02d}" + "x" * 1_000_000} for k in range(20)])
        with pytest.raises(pymongo.errors.OperationFailure, match="distinct too big, 16mb cap"):
            side.distinct("text")
        assert len(side.distinct("_id")) == 20 and server.alive()
    finally:
        client.close()
        server.stop()
