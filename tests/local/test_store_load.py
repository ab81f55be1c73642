"""The local store under load: many first commands at once, and documents
too large to list in one reply."""

from __future__ import annotations

import pymongo
import pytest

from testkit import mongo_rig
from testkit.localstore import LocalStore

ROUNDS = 20
AT_ONCE = 12


def test_concurrent_first_adds_lose_nothing(tmp_path, card_service):
    # On a fresh folder, every add is among the first writers of the collection.
    failures = []
    for round_ in range(ROUNDS):
        store = LocalStore(tmp_path / f"round{round_}", card_service)
        try:
            procs = [store.popen("add", ("neo/42", "neo/281")[i % 2]) for i in range(AT_ONCE)]
            for result in (store.finish(proc) for proc in procs):
                if result.status != 0 or result.err:
                    failures.append(f"round {round_}: {result}")
            client = pymongo.MongoClient(store.uri())
            try:
                counts = sorted(doc["varko_count"] for doc in client.varko.cards.find())
                # Varko's own indexes are refused, and Varko goes on without them.
                indexes = [index["name"] for index in client.varko.cards.list_indexes()]
            finally:
                client.close()
            if indexes != ["_id_"]:
                failures.append(f"round {round_}: indexes {indexes}")
            if counts != [AT_ONCE // 2, AT_ONCE // 2]:
                failures.append(f"round {round_}: counts {counts}")
        finally:
            store.stop()
    assert not failures, "\n".join(failures)


@pytest.fixture(params=["local store", "test rig"])
def server_uri(request, store):
    if request.param == "local store":
        yield store.uri()
        return
    rig = mongo_rig.start()
    try:
        yield rig.uri
    finally:
        rig.stop()


def test_a_find_reply_stays_within_the_message_limit(server_uri):
    # 1,000 documents of 60 KB: one batch of them would be 60 MB, past the
    # server's 48 MB message limit.
    client = pymongo.MongoClient(server_uri)
    try:
        cards = client.varko.cards
        cards.drop()
        for start in range(0, 1000, 100):
            cards.insert_many([{"_id": i, "collectornumber": i, "text": "x" * 60_000}
                               for i in range(start, start + 100)])
        # Cut at 16 MiB, the first reply and the getMores after it, each
        # starting where the one before ended.
        seen = [doc["_id"] for doc in cards.find({}, batch_size=1000).sort("collectornumber")]
        assert seen == list(range(1000))
        cards.drop()
    finally:
        client.close()
