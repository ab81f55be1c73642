"""varko cards, varko set <set> and varko sets."""

import random

import bson
import pymongo.uri_parser
import pytest
from bson.int64 import Int64
from bson.objectid import ObjectId

from testkit.harness import BANNER, fatal_message, red
from testkit.records import PROJECTIONS, load_card, stored_card, variant
from testkit.wiretap import WireTap


def unknown_set(code):
    return red(f'No cards of set "{code}" in Collection.')


@pytest.mark.parametrize("args, after_banner", [
    (["cards"], b""),
    (["sets"], b""),
    (["set", "neo"], unknown_set("neo")),
])
def test_empty_collection(varko, args, after_banner):
    result = varko(*args)
    status = 3 if after_banner else 0
    assert (result.status, result.out, result.err) == (status, BANNER + after_banner, b""), result


def test_cards_lists_by_collector_number_across_sets(varko, card_service):
    # Added through the program, so the number is sorted as it is stored;
    # the set codes and the order of adding both point the other way.
    ten = variant(load_card("creature"), set="aaa", collector_number="10", eur="2.00")
    nine = variant(load_card("printed"), set="zzz", collector_number="9", eur="0.5")
    for card in (ten, nine):
        card_service.add_card(card)
    assert varko("add", "aaa/10", "zzz/9").status == 0
    result = varko("cards")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + (f"{nine['name']} (zzz) 0.50\n"
                                   f"{ten['name']} (aaa) 2.00\n").encode()


# Names as printed in a dozen languages.
NAMES = [("en", "Guardian of the Paper Lanterns"), ("ja", "静寂の書庫の一瞥"),
         ("de", "Wächter der Papierlaternen"), ("fr", "Gardien des lanternes de papier"),
         ("es", "Guardián de los faroles de papel"), ("it", "Guardiano delle lanterne"),
         ("pt", "Guardião das Lanternas de Papel"), ("ru", "Страж бумажных фонарей"),
         ("ko", "종이 등불의 수호자"), ("zhs", "纸灯笼守护者"), ("zht", "紙燈籠守護者"),
         ("ph", "Ph\u00ffrexian \U0001f5ff guardian")]


def test_cards_lists_more_than_one_reply_can_hold(varko, cards):
    # A server may send a find's whole result in one reply, which holds at most 48 MB:
    # 12,500 stored cards of 4 to 5 KB are more than that.
    rng = random.Random(15)
    fixtures = [load_card(name) for name in ("creature", "land", "printed")]
    docs = []
    for i in range(12_500):
        lang, name = NAMES[i % len(NAMES)]
        docs.append(stored_card(fixtures[i % 3], _id=f"id-{rng.getrandbits(64):016x}",
                                set=f"s{rng.randrange(300):03d}", collectornumber=i + 1,
                                lang=lang, name=f"{name} {i}",
                                prices=rng.randrange(0, 100_000) / 1000))
    rng.shuffle(docs)
    for start in range(0, len(docs), 1000):
        cards.insert_many(docs[start:start + 1000])
    assert sum(len(bson.encode(doc)) for doc in docs) > 48_000_000

    result = varko("cards", timeout=300)
    assert (result.status, result.err) == (0, b""), result.err
    by_number = sorted(docs, key=lambda doc: doc["collectornumber"])
    listing = "".join(f"{doc['name']} ({doc['set']}) {doc['prices']['eur']:.2f}\n"
                      for doc in by_number)
    assert result.out == BANNER + listing.encode()


@pytest.fixture
def three_sets(cards):
    """Cards of set "abc" (two of them), "ABC" and "xyz"; the first abc card
    by collector number is not the first written."""
    cards.insert_many([
        stored_card(_id="id-1", set="abc", setname="Second Heading", collectornumber=7,
                    name="Foo", count=2, prices=0.3),
        stored_card(_id="id-2", set="xyz", setname="Other Set", collectornumber=1,
                    name="Elsewhere", prices=5.0),
        stored_card(_id="id-3", set="abc", setname="Abc Heading", collectornumber=3,
                    name="Bar", prices=1.0),
        stored_card(_id="id-4", set="ABC", setname="Upper Set", collectornumber=2,
                    name="Shouting", count=3, prices=0.333),
    ])


@pytest.mark.parametrize("code, lines", [
    ("abc", b"Abc Heading\n1x 3 Bar 1.00\n2x 7 Foo 0.30\n"),
    ("ABC", b"Upper Set\n3x 2 Shouting 0.33\n"),
])
def test_set_lists_its_cards(varko, three_sets, code, lines):
    result = varko("set", code)
    assert (result.status, result.out, result.err) == (0, BANNER + lines, b""), result


@pytest.mark.parametrize("code", ["Abc", "ab", "nope", '{"$ne": null}', "/abc/", ".*", "^a"])
def test_set_matches_only_the_exact_code(varko, three_sets, code):
    result = varko("set", code)
    assert (result.status, result.out, result.err) == (3, BANNER + unknown_set(code), b""), result


def test_numbers_stored_as_other_types_are_read(varko, cards):
    # As another client may write them: 32-bit integers, integral doubles,
    # an integer where a double belongs.
    doc = stored_card(_id="id-1", set="abc", setname="Abc", name="Foo")
    doc.update(varko_count=2, collectornumber=7.0, cmc=3, edhrecrank=2.0,
               prices={"eur": 1, "eurfoil": 0})
    cards.insert_one(doc)
    result = varko("set", "abc")
    assert (result.status, result.out, result.err) == (0, BANNER + b"Abc\n2x 7 Foo 1.00\n", b"")


def test_sets_sums_value_and_copies_per_set_name(varko, cards):
    cards.insert_many([
        # One set name under two codes: one group, 3 x 1.25 + 8.75 = 12.50, 4 copies.
        stored_card(_id="id-1", set="alp", setname="Alpha Set", count=3, prices=1.25),
        stored_card(_id="id-2", set="alq", setname="Alpha Set", count=1, prices=8.75),
        # One code under two names: two groups.
        stored_card(_id="id-3", set="bet", setname="Beta Set", count=3, prices=1.25),
        stored_card(_id="id-4", set="bet", setname="Beta Set Promos", count=2, prices=0.0),
    ])
    result = varko("sets")
    assert (result.status, result.err) == (0, b""), result
    assert result.out.startswith(BANNER)
    lines = result.out[len(BANNER):].splitlines(keepends=True)
    assert sorted(lines) == [
        b"* Alpha Set (12.50 Eur) 4\n",
        b"* Beta Set (3.75 Eur) 3\n",
        b"* Beta Set Promos (0.00 Eur) 2\n",
    ]


# Ids as another client may write them, each as the fatal line names it.
FOREIGN_IDS = [
    (ObjectId("64b7f0c2a1e4d3b2c1a09f8e"), b'ObjectId("64b7f0c2a1e4d3b2c1a09f8e")'),
    ('id \x1b]0;owned\x07"1"', b'"id \\x1b]0;owned\\x07\\"1\\""'),
    (Int64(7), b"7"),
]


@pytest.mark.parametrize("args", [["cards"], ["set", "abc"], ["update"]])
@pytest.mark.parametrize("_id, named", FOREIGN_IDS, ids=["objectid", "hostile-text", "integer"])
def test_unreadable_document_is_named_in_the_fatal_line(varko, cards, card_service, args, _id,
                                                        named):
    # Among readable cards, one whose name (which every listing reads) is no text.
    cards.insert_many([
        stored_card(_id="id-1", set="abc", collectornumber=1, name="Fine"),
        dict(stored_card(_id=_id, set="abc", collectornumber=2), name=12),
        stored_card(_id="id-3", set="abc", collectornumber=3, name="Fine too"),
    ])
    result = varko(*args)
    assert (result.status, result.out) == (1, BANNER), result
    _, message = fatal_message(result.err)
    # The key that fails first may be the id itself, where it is read and is no text.
    assert message.startswith(b"cannot read the stored card with _id " + named +
                              b": error decoding key "), message
    assert card_service.requests == []


@pytest.fixture
def wiretap(mongo_uri):
    """The test database behind a relay that keeps the commands sent to it."""
    host, port = pymongo.uri_parser.parse_uri(mongo_uri)["nodelist"][0]
    tap = WireTap(host, port)
    yield tap, mongo_uri.replace(f"{host}:{port}", tap.uri[len("mongodb://"):-1], 1)
    tap.close()


@pytest.mark.parametrize("args, query, sort", [
    (["cards"], {}, {"collectornumber": 1}),
    (["set", "abc"], {"set": "abc"}, {"collectornumber": 1}),
    (["update"], {}, {"_id": 1}),
])
def test_find_asks_only_for_the_fields_the_command_reads(varko, cards, card_service, wiretap,
                                                         args, query, sort):
    tap, uri = wiretap
    doc = stored_card(_id="id-1", set="abc", collectornumber=7)
    cards.insert_one(doc)
    card_service.add_card(variant(load_card("creature"), id="id-1", set="abc",
                                  collector_number="7"))
    result = varko(*args, env={"MONGODB_URI": uri})
    assert (result.status, result.err) == (0, b""), result
    (find,) = tap.finds()
    assert (find["find"], find["filter"], find["sort"]) == ("cards", query, sort)
    assert list(find["projection"].items()) == [(path, 1) for path in PROJECTIONS[args[0]]]
    # Every integer that Varko sends is a 64-bit one.
    for number in [*find["sort"].values(), *find["projection"].values()]:
        assert type(number) is Int64, find
