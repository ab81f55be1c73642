"""The local store's find, which holds each document cut to what it prints
before it sorts, answers as the in-memory server does: the same documents in
the same order, for sorted and unsorted, projected and whole finds."""

from __future__ import annotations

import random

import bson
import pymongo
import pytest

from testkit import mongo_rig

CARDS = 6_000  # past the size from which the store reads on several threads
FIND_CASES = [
    # filter, projection, sort, skip, limit
    # The two servers keep documents in different natural orders: every sort is total.
    ({}, {"name": 1, "set": 1, "number": 1}, [("set", 1), ("number", 1), ("_id", 1)], 0, 0),
    ({}, {"name": 1}, [("set", 1), ("number", -1), ("_id", -1)], 0, 0),  # by fields not printed
    ({}, {"_id": 0, "name": 1}, [("_id", 1)], 0, 0),
    ({}, {"name": 1, "prices.eur": 1}, [("prices.eur", -1), ("_id", 1)], 0, 0),
    ({}, {"prices": 1}, [("prices.eur", 1), ("_id", 1)], 0, 0),  # overlapping paths
    ({"set": "s03"}, {"number": 1}, [("number", 1), ("_id", 1)], 0, 0),
    ({"count": {"$gt": 2}}, {"name": 1, "count": 1}, [("count", -1), ("_id", 1)], 10, 50),
    ({}, {"name": 0}, [("number", 1), ("_id", 1)], 0, 20),  # an exclusion
    ({}, {"_id": 0}, [("number", 1), ("name", 1)], 0, 20),  # everything but _id
    ({}, {"tags": 1}, [("tags", 1), ("_id", 1)], 0, 0),  # arrays, missing fields
    ({}, {"name": 1}, None, 0, 0),
    ({"set": {"$in": ["s01", "s02"]}}, {"name": 1, "tags": 1}, None, 0, 0),
    ({}, None, [("number", 1), ("_id", 1)], 5, 30),
    ({}, None, [("number", -1), ("name", 1)], 0, 0),  # whole documents, read by key after the sort
    # Sorted by _id alone: read in the store's key order, within the _id range.
    ({"_id": {"$gt": "id-8"}}, None, [("_id", 1)], 0, 100),
    ({"_id": {"$gte": "id-4", "$lt": "id-c"}, "count": {"$gt": 2}}, {"name": 1}, [("_id", -1)], 5, 0),
    ({"_id": {"$gt": "id-c", "$lte": "id-4"}}, None, [("_id", 1)], 0, 0),
    ({}, {"name": 1}, [("_id", -1)], 10, 20),
]


def card(k: int, rng: random.Random) -> dict:
    doc = {"_id": f"id-{rng.getrandbits(64):016x}", "name": f"Card {k}", "set": f"s{k % 12:02d}",
           "number": rng.randrange(300), "count": rng.randrange(1, 5),
           "text": "x" * rng.randrange(100, 2000)}
    if k % 3:
        doc["prices"] = {"eur": round(rng.uniform(0.1, 40), 2), "usd": None}
    if k % 50 == 1:  # prices as other programs may store them
        doc["prices"] = "text"
    elif k % 50 == 2:
        doc["prices"] = [1, {"eur": 2.5}]
    if k % 4 == 0:
        doc["tags"] = rng.sample(["a", "b", "c", "d"], rng.randrange(1, 4))
    return doc


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    rng = random.Random(7)
    docs = [card(k, rng) for k in range(CARDS)]
    started = [mongo_rig.start(), mongo_rig.start(h2_file=tmp_path_factory.mktemp("h2") / "s.mv.db")]
    with mongo_rig.holding(started, docs) as collections:
        yield collections


@pytest.mark.parametrize("query, projection, sort, skip, limit", FIND_CASES)
def test_find_answers_as_the_in_memory_server(servers, query, projection, sort, skip, limit):
    def found(cards):
        cursor = cards.find(query, projection, skip=skip, limit=limit, batch_size=1000)
        if sort:
            return list(cursor.sort(sort))
        return sorted(cursor, key=lambda doc: doc["_id"])  # in each server's own order

    memory, h2 = (found(cards) for cards in servers)
    assert memory or query.get("_id") == {"$gt": "id-c", "$lte": "id-4"}, "the case selects nothing"
    assert h2 == memory


@pytest.mark.parametrize("pipeline", [
    [{"$sort": {"number": 1, "_id": 1}}, {"$limit": 40}, {"$project": {"name": 1}}],
    [{"$match": {"set": "s03"}}, {"$sort": {"count": -1, "_id": 1}}, {"$skip": 3}, {"$limit": 10}],
    [{"$project": {"name": 1, "tags": 1}}, {"$sort": {"tags": 1, "_id": -1}}],
    [{"$sort": {"prices.eur": 1, "_id": 1}}, {"$limit": 7}, {"$sort": {"name": -1}}],
])
def test_sorted_aggregations_answer_as_the_in_memory_server(servers, pipeline):
    # The two servers keep documents in different natural orders: every sort is total.
    memory, h2 = (list(cards.aggregate(pipeline)) for cards in servers)
    assert memory and h2 == memory


def test_ids_of_several_kinds_sort_as_the_in_memory_server(servers):
    # Where not every key is a text, a sort by _id is the library's, not the store's key order.
    ids = [3, "b", 1.5, "a", bson.ObjectId("0123456789ab0123456789ab"), {"x": 1}, True, "c"]
    answers = []
    for cards in servers:
        side = cards.database.find_side
        side.drop()
        side.insert_many([{"_id": i, "k": k} for k, i in enumerate(ids)])
        answers.append([list(side.find(query).sort("_id", direction)) for query, direction in
                        (({}, 1), ({}, -1), ({"_id": {"$gt": "a"}}, 1), ({"_id": {"$lt": "c"}}, -1))])
        side.drop()
    assert answers[1] == answers[0]


def test_ties_keep_the_stores_own_order(servers):
    # Equal sort keys come in the order of the library's find of whole documents.
    h2 = servers[1]
    fields = ("_id", "name", "set")
    whole = [{k: doc[k] for k in fields} for doc in h2.find({}, sort=[("set", 1)], batch_size=1000)]
    cut = list(h2.find({}, {"name": 1, "set": 1}, sort=[("set", 1)], batch_size=1000))
    assert cut == whole


# A usable price, else 0: as `sets` takes one.
PRICE = {"$toDouble": {"$cond": [{"$lt": ["$prices.eur", ""]}, "$prices.eur", 0]}}
GROUPS = [
    {"_id": "$set", "eur": {"$sum": "$prices.eur"}, "count": {"$sum": "$count"}},
    {"_id": "$set", "value": {"$sum": {"$multiply": [PRICE, "$count"]}},
     "unsummable": {"$max": {"$cond": [{"$lt": ["$prices.eur", ""]}, None, {"_id": "$_id"}]}}},
    # A path and a longer one under it.
    {"_id": "$set", "arrays": {"$sum": {"$cond": [{"$isArray": "$prices"}, 1, 0]}},
     "eur": {"$sum": "$prices.eur"}},
    {"_id": "$set", "name": {"$max": "$$ROOT.name"}, "text": {"$max": {"$strLenCP": "$text"}}},
    {"_id": {"set": "$set", "big": {"$gt": ["$count", 2]}}, "n": {"$sum": 1}},
]


@pytest.mark.parametrize("group", GROUPS)
def test_aggregation_answers_as_the_in_memory_server(servers, group):
    # The store cuts each card to the fields that the $group reads.
    pipeline = [{"$group": group}, {"$sort": {"_id": 1}}]

    def answer(cards):
        try:
            return [{k: round(v, 6) if isinstance(v, float) else v for k, v in doc.items()}
                    for doc in cards.aggregate(pipeline)]
        except pymongo.errors.OperationFailure as failed:
            return failed.details["errmsg"]

    memory, h2 = (answer(cards) for cards in servers)
    assert isinstance(memory, list) and len(memory) >= 12
    assert h2 == memory
