"""Collections of stored cards for the benchmarks: documents in the stored
format (the end-to-end tests' own builder, from their fixtures), with fresh
ids, spread over 200 sets and collector numbers 1 to 1,000, one card to a
set and number.

The fixtures make documents of 3.5 to 4.5 KB, as real cards are, and they
are stored whole. The rig's server would answer a find with one reply that
holds every result document, and it refuses replies over 48 MB (about 11,000
such cards), so every program reads in batches of 1,000 documents, as Varko
does.
"""

from __future__ import annotations

import datetime as dt
import random
import uuid

import bson

from testkit import records

SETS = 200
NUMBERS = 1000  # collector numbers in a set: room for 200,000 cards
# Documents a find asks for at a time: Varko's own batch size.
BATCH_SIZE = 1000
FIXTURES = ("creature", "land", "printed")


def set_code(k: int) -> str:
    return "b" + chr(ord("a") + k // 26) + chr(ord("a") + k % 26)


def set_name(k: int) -> str:
    return f"Bench Expansion {k:03d}"


def documents(n: int, seed: int = 1) -> list[dict]:
    """n stored cards, the same for the same n and seed; ids are fresh uuids
    drawn from the seeded generator."""
    rng = random.Random(seed * 1_000_003 + n)
    replies = [records.load_card(name) for name in FIXTURES]
    base = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    docs = []
    for i, place in enumerate(rng.sample(range(SETS * NUMBERS), n)):
        reply = replies[i % len(replies)]
        k, number = divmod(place, NUMBERS)
        eur = round(rng.uniform(0.02, 40.0), 2)
        when = base + dt.timedelta(minutes=rng.randrange(500_000))
        history = [{"date": when + dt.timedelta(days=d), "value": round(eur * rng.uniform(0.8, 1.2), 2)}
                   for d in range(rng.randrange(1, 4))]
        doc = records.stored_card(
            reply,
            count=rng.randrange(1, 5),
            when=when,
            _id=str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            set=set_code(k),
            setname=set_name(k),
            collectornumber=number + 1,
            name=f"{reply['name']} {i}",
            prices={"eur": eur, "eurfoil": round(eur * 2.5, 2)},
            varko_prices=history,
        )
        docs.append(doc)
    return docs


def lookup_path(doc: dict) -> str:
    """The path under which Varko looks the stored card up again."""
    path = f"{doc['set']}/{doc['collectornumber']}"
    return path if doc["lang"] in ("", "en") else f"{path}/{doc['lang']}"


def load(collection, docs: list[dict]) -> list[int]:
    """Replaces the collection's contents with docs; returns the BSON bytes of each."""
    collection.drop()
    for start in range(0, len(docs), 1000):
        collection.insert_many(docs[start:start + 1000], ordered=True)
    return [len(bson.encode(doc)) for doc in docs]
