"""A filter that holds an `_id` equality beside other conditions reads that
one document by key, on the in-memory test server and on the local store's
H2 file alike; their answers are those of the library's own in-memory
collections, which read every document: the same documents found, counted,
raised and updated, for ids of every kind."""

from __future__ import annotations

import re

import pymongo
import pytest
from bson import Int64, ObjectId

from testkit import mongo_rig

OID = ObjectId("65a1b2c3d4e5f60718293a4b")
IDS = ["a", "b", OID, 7, 7.5, Int64(9), {"k": 1, "j": "x"}, {"j": "x", "k": 1}, True]
FILLER = 300  # cards stored before and after those above, as in a collection that has grown

FILTERS = [
    {"_id": "a"},
    {"_id": {"$eq": "a"}},
    {"_id": "a", "count": {"$gt": 0}},  # holds
    {"_id": "a", "count": {"$gt": 5}},  # fails
    {"_id": "a", "$expr": {"$and": [{"$gt": ["$count", None]}, {"$lt": ["$count", 5]}]}},
    {"_id": "a", "$expr": {"$gt": ["$count", 5]}},
    {"_id": {"$eq": "b", "$ne": "a"}, "name": "Card b"},
    {"_id": {"$eq": "b", "$ne": "b"}},
    {"_id": "b", "$or": [{"count": 9}, {"name": {"$regex": "^Card"}}]},
    {"_id": OID, "count": {"$gte": 1}},
    {"_id": 7.0, "count": {"$gte": 1}},  # the number 7, whatever its type
    {"_id": Int64(7), "count": {"$gte": 1}},
    {"_id": 9, "name": {"$exists": True}},
    {"_id": {"k": 1, "j": "x"}, "count": {"$gte": 1}},  # a document: its fields in order
    {"_id": {"j": "x", "k": 1}, "count": {"$gte": 1}},
    {"_id": {"k": 1}, "count": {"$gte": 1}},
    {"_id": True, "count": {"$gte": 1}},
    {"_id": "missing", "count": {"$gte": 1}},  # no such card
    {"_id": None, "count": {"$gte": 1}},
    {"_id": ["a"], "count": {"$gte": 1}},
    {"_id": {"$in": ["a", 7]}, "count": {"$gte": 1}},
    {"_id": re.compile("^[ab]$"), "count": {"$gte": 1}},
    {"_id": {"$gt": "a"}, "count": {"$gte": 1}},
    {"_id": {"$eq": {"$gt": "a"}}, "count": {"$gte": 1}},
]


def stored() -> list[dict]:
    filler = [{"_id": f"f{k:04d}", "name": f"Card f{k}", "count": 1} for k in range(FILLER)]
    held = [{"_id": id_, "name": f"Card {id_}", "count": k % 3 + 1} for k, id_ in enumerate(IDS)]
    return filler[:FILLER // 2] + held + filler[FILLER // 2:]


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    started = [mongo_rig.start(jvm=mongo_rig.STOCK_MEMORY), mongo_rig.start(),
               mongo_rig.start(h2_file=tmp_path_factory.mktemp("h2") / "s.mv.db")]
    with mongo_rig.holding(started, stored()) as collections:
        yield collections


def by_id(docs) -> list[dict]:
    return sorted(docs, key=lambda doc: repr(doc["_id"]))


@pytest.mark.parametrize("query", FILTERS, ids=repr)
def test_answers_are_the_librarys(servers, query):
    def answers(cards):
        found = by_id(cards.find(query))
        counted = cards.count_documents(query)
        # Sorted: the servers keep documents in different natural orders.
        raised = cards.find_one_and_update(query, {"$inc": {"raised": 1}}, sort=[("_id", 1)],
                                           return_document=pymongo.ReturnDocument.AFTER)
        updated = cards.update_many(query, {"$inc": {"seen": 1}}).matched_count
        return found, counted, raised, updated, by_id(cards.find({"raised": {"$exists": True}}))

    stock, memory, h2 = (answers(cards) for cards in servers)
    assert memory == stock
    assert h2 == stock


def test_a_refused_update_changes_nothing(servers):
    # The raise of a count that is no number is refused for the one card it reads.
    for cards in servers:
        cards.insert_one({"_id": "text", "count": "two"})
    errors = []
    for cards in servers:
        with pytest.raises(pymongo.errors.OperationFailure) as failed:
            cards.find_one_and_update({"_id": "text", "name": {"$exists": False}},
                                      {"$inc": {"count": 1}})
        errors.append(failed.value.code)
        assert cards.find_one({"_id": "text"}) == {"_id": "text", "count": "two"}
    assert len(set(errors)) == 1
