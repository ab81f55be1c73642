"""The local store's own index by set code and collector number: a find of
one set answers as the in-memory server does after every kind of write,
after a restart and after a rename; Varko's index requests are answered and
others refused, with nothing in the log but its own lines."""

from __future__ import annotations

import re

import pymongo
import pytest

from testkit import mongo_rig

STAMP = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} "
SETS = ["s1", "s2", "s3"]


def cards(n: int = 120) -> list[dict]:
    docs = [{"_id": f"c{k:03d}", "set": SETS[k % 3], "collectornumber": str(k % 40), "count": 1}
            for k in range(n)]
    # Sets and numbers as other programs may store them.
    docs += [{"_id": "array", "set": ["s1", "s2", "s1"], "collectornumber": 7},
             {"_id": "nested", "set": [["s1"]], "collectornumber": "1"},
             {"_id": "number", "set": 1, "collectornumber": "1"},
             {"_id": "none", "collectornumber": None},
             {"_id": "doc", "set": {"code": "s1"}, "collectornumber": {"n": 1}},
             {"_id": 5, "set": "s2"}]
    return docs


WRITES = [
    lambda c: c.insert_one({"_id": "new", "set": "s3", "collectornumber": "100"}),
    lambda c: c.update_one({"_id": "c001"}, {"$set": {"set": "s3"}}),
    lambda c: c.update_one({"_id": "c002"}, {"$set": {"collectornumber": "0"}}),
    lambda c: c.update_one({"_id": "c004"}, {"$unset": {"set": ""}}),
    lambda c: c.update_one({"_id": "number"}, {"$set": {"set": ["s4", "s3"]}}),
    lambda c: c.update_many({"set": "s2", "collectornumber": "5"}, {"$set": {"set": "s4"}}),
    lambda c: c.replace_one({"_id": "c007"}, {"set": "s4", "collectornumber": "1"}),
    lambda c: c.find_one_and_update({"_id": "c010"}, {"$set": {"set": "s1"}}),
    lambda c: c.find_one_and_update({"_id": "c011"}, {"$inc": {"count": 1}}),
    lambda c: c.delete_one({"_id": "c000"}),
    lambda c: c.delete_many({"set": "s1", "collectornumber": {"$in": ["3", "6"]}}),
    lambda c: c.find_one_and_delete({"_id": "array"}),
]


def sets_as_listed(collection) -> dict:
    found = {}
    for code in SETS + ["s4", "s5"]:
        for query in ({"set": code}, {"set": {"$eq": code}}, {"set": code, "count": 1}):
            found[code, repr(query)] = list(collection.find(query, {"collectornumber": 1}).sort(
                [("collectornumber", 1), ("_id", 1)]))
            found[code, repr(query), "count"] = collection.count_documents(query)
    return found


@pytest.fixture
def servers(tmp_path):
    h2_file = tmp_path / "s.mv.db"
    memory = mongo_rig.start()
    h2 = [mongo_rig.start(h2_file=h2_file)]
    clients = [pymongo.MongoClient(memory.uri), pymongo.MongoClient(h2[0].uri)]

    def restart_h2(jvm=()):
        clients[1].close()
        h2[0].stop()
        h2[0] = mongo_rig.start(h2_file=h2_file, jvm=jvm)
        clients[1] = pymongo.MongoClient(h2[0].uri)
        return clients[1].varko.cards

    try:
        yield clients[0].varko.cards, clients[1].varko.cards, restart_h2
    finally:
        for client in clients:
            client.close()
        memory.stop()
        h2[0].stop()


@pytest.mark.parametrize("start, n", [
    ("an empty collection", 120),
    ("a file without the index", 120),
    ("a file without the index", 4_500),  # built on the store's readers
])
def test_a_set_is_found_as_in_memory_after_every_write(servers, start, n):
    memory, h2, restart_h2 = servers
    if start == "a file without the index":
        h2 = restart_h2(mongo_rig.NO_SET_INDEX)
    for collection in (memory, h2):
        collection.insert_many(cards(n))
    if start == "a file without the index":
        # The first find of a set on such a file builds the index; the writes after it keep it.
        h2 = restart_h2()
    assert sets_as_listed(h2) == sets_as_listed(memory)
    for write in WRITES:
        write(memory)
        write(h2)
        assert sets_as_listed(h2) == sets_as_listed(memory)
    h2 = restart_h2()
    assert sets_as_listed(h2) == sets_as_listed(memory)


def test_a_renamed_or_dropped_collection_is_found_as_in_memory(servers):
    memory, h2, restart_h2 = servers
    for collection in (memory, h2):
        collection.insert_many(cards())
        sets_as_listed(collection)
        # The library's H2 store keeps the _id index of a renamed collection under the old
        # name, and loses its documents at the next start: neither is tried here.
        collection.rename("old")
    assert sets_as_listed(h2.database.old) == sets_as_listed(memory.database.old)
    for collection in (memory, h2):
        collection.database.old.drop()
        collection.database.old.insert_many(cards()[50:])
    assert sets_as_listed(h2.database.old) == sets_as_listed(memory.database.old)
    h2 = restart_h2()
    assert sets_as_listed(h2.database.old) == sets_as_listed(memory.database.old)


def test_index_requests_are_answered_quietly(store):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    cards = pymongo.MongoClient(store.uri()).varko.cards
    try:
        # Varko's own, as pymongo sends them too; another is refused in one error.
        assert cards.create_index([("set", 1), ("collectornumber", 1)])
        assert cards.create_index("collectornumber")
        with pytest.raises(pymongo.errors.OperationFailure) as refused:
            cards.create_index("name")
        assert refused.value.code == 67
    finally:
        cards.database.client.close()
    assert store.run("add", "neo/42").status == 0
    lines = (store.data_dir / "server.log").read_text().splitlines()
    assert all(re.match(STAMP + "INFO server - ", line) for line in lines), lines
