"""varko add: card lookup on the (fake) card service and the stored card, one
lookup a card, as on a mirror that refuses collection requests (test_bulk.py
has those)."""

import concurrent.futures
import json
import math
import re
import ssl
import subprocess

import pytest

from testkit.cards import CREATURE, LAND, PRINTED
from testkit.cardservice import FakeCardService
from testkit.harness import BANNER, VERSION, added, amount, fatal_message, not_found, red
from testkit.records import assert_stored_types, expected_document, now_ms, stored_card, variant


def without(card, member):
    card = dict(card)
    del card[member]
    return card


@pytest.mark.parametrize("reply, eur_text, eur", [
    (CREATURE, "1.50", 1.5),
    (LAND, "0.00", None),  # "eur": null; empty lists; members missing
    (PRINTED, "0.30", 0.3),  # printed_* texts, non-ASCII text
    (without(LAND, "games"), "0.00", None),  # a list that is absent
    (without(CREATURE, "prices"), "0.00", None),
    (variant(CREATURE, eur="0.00"), "0.00", 0.0),  # a price of 0 is a price
    # A price only in the plain decimal form that the service writes.
    (variant(CREATURE, eur="-0"), "0.00", 0.0),
    (variant(CREATURE, eur="-1.00"), "0.00", None),
    (variant(CREATURE, eur="1e2"), "0.00", None),
    (variant(CREATURE, eur="0x10"), "0.00", None),
    (variant(CREATURE, eur="1,5"), "0.00", None),
], ids=["creature", "land", "printed", "no-games", "no-prices", "zero", "minus-zero", "negative",
        "exponent", "hexadecimal", "comma"])
def test_new_card_is_stored(varko, cards, card_service, reply, eur_text, eur):
    card_service.add_card(reply)
    before = now_ms()
    # A zone far from UTC: stored stamps must not depend on it.
    result = varko("add", f"{reply['set']}/{reply['collector_number']}",
                   env={"TZ": "XYZ-5"})
    after = now_ms()
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + added(reply["name"], eur_text)

    assert cards.count_documents({}) == 1
    doc = cards.find_one()
    assert_stored_types(doc)
    history = doc["varko_prices"]
    created, updated = doc["varko_created"], doc["varko_updated"]
    assert math.copysign(1.0, doc["prices"]["eur"]) == 1.0  # never -0.0
    if eur is None:
        # No euro price given: stored as 0.0, and no point in the history.
        assert history == [] and doc["prices"]["eur"] == 0.0
        assert before <= created <= updated <= after
    else:
        assert len(history) == 1 and history[0]["value"] == eur
        assert before <= created <= history[0]["date"] <= updated <= after
    assert doc == expected_document(reply, count=1, created=created, updated=updated,
                                    history=history)


def test_adding_a_held_card_raises_only_its_count(varko, cards, card_service):
    card_service.add_card(CREATURE)
    assert varko("add", "neo/42").status == 0
    first = cards.find_one()
    # The service now tells another price and name: none of it is kept.
    card_service.add_card(variant(CREATURE, eur="9.99", name="Renamed", oracle_text="New"))
    for count in (2, 3):
        result = varko("add", "neo/42")
        assert (result.status, result.err) == (0, b""), result
        assert result.out == BANNER + amount(CREATURE["name"], count)
        assert cards.find_one() == dict(first, varko_count=count)
    assert cards.count_documents({}) == 1


def test_same_path_twice_in_one_run(varko, cards, card_service):
    card_service.add_card(CREATURE)
    result = varko("add", "neo/42", "neo/42")
    assert result.out == BANNER + added(CREATURE["name"], "1.50") + amount(CREATURE["name"], 2)
    assert cards.find_one()["varko_count"] == 2
    assert [r.path for r in card_service.lookups] == ["/cards/neo/42/"] * 2


def test_unknown_path_then_known_path(varko, cards, card_service):
    card_service.add_card(LAND)
    result = varko("add", "abc/42", "neo/281")
    # Completed, with a card not done: status 3.
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + not_found("abc/42") + added(LAND["name"], "0.00")
    assert [d["_id"] for d in cards.find()] == [LAND["id"]]


def test_request_carries_the_service_headers(varko, card_service):
    # What the README and the man page say a request carries, and nothing else of the program's.
    card_service.add_card(CREATURE)
    card_service.add_card(LAND)
    assert varko("add", "neo/42").status == 0
    assert varko("add", "neo/42", "neo/281").status == 0
    get, post = card_service.requests[:2]
    assert (get.method, get.path, get.body) == ("GET", "/cards/neo/42/", b"")
    assert (post.method, post.path) == ("POST", "/cards/collection"), card_service.requests
    for request in (get, post):
        assert request.header("User-Agent") == ["Varko/" + VERSION.decode()]
        assert request.header("Accept") == ["application/json"]
        # Compressed replies are accepted (the fake service then gzips its reply).
        [encodings] = request.header("Accept-Encoding")
        assert "gzip" in encodings
    assert post.header("Content-Type") == ["application/json"]
    assert sorted(k.lower() for k, _ in get.headers) == ["accept", "accept-encoding", "host",
                                                          "user-agent"]
    # An older curl may add "Expect: 100-continue" to a larger POST: HTTP's own, as Host is.
    assert sorted(k.lower() for k, _ in post.headers if k.lower() != "expect") == [
        "accept", "accept-encoding", "content-length", "content-type", "host", "user-agent"]


def test_card_path_reaches_the_service_encoded(varko, cards, card_service):
    # The encoding rules are the unit tests' and the fuzz target's; this is the
    # one path through the real transport: nothing in it becomes a separator,
    # a query, a fragment or a header of its own.
    path = "abc/\u00e9 100%?x=1#top\r\nX-Injected: yes"
    result = varko("add", path)
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + not_found(path)
    [request] = card_service.requests
    assert request.path == "/cards/abc/%C3%A9%20100%25%3Fx%3D1%23top%0D%0AX-Injected%3A%20yes/"
    assert not request.header("X-Injected")
    assert request.header("Host") == [f"127.0.0.1:{card_service.port}"]
    assert cards.count_documents({}) == 0


def test_closed_port_is_fatal_and_keeps_what_was_stored(varko, cards, card_service):
    for card in (CREATURE, LAND, PRINTED):
        card_service.add_card(card)
    # The collection request that this service refuses, then one lookup.
    card_service.close_after(2)
    result = varko("add", "neo/42", "neo/281", "neo/7")
    assert (result.status, result.out) == (1, BANNER + added(CREATURE["name"], "1.50")), result
    _, message = fatal_message(result.err)
    # libcurl's detailed text names the port, not only the error's kind.
    assert str(card_service.port).encode() in message, message
    [doc] = cards.find()
    assert_stored_types(doc)
    assert (doc["_id"], doc["varko_count"]) == (CREATURE["id"], 1)
    assert len(card_service.lookups) == 1


@pytest.fixture
def tls_card_service(tmp_path):
    """The fake card service behind a self-signed certificate for 127.0.0.1."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    service = FakeCardService().start(tls_context=context)
    yield service
    service.close()


def test_self_signed_service_is_refused(varko, cards, tls_card_service):
    tls_card_service.add_card(CREATURE)
    result = varko("add", "neo/42", env={"VARKO_SCRYFALL_URL": tls_card_service.url})
    assert (result.status, result.out) == (1, BANNER), result
    _, message = fatal_message(result.err)
    assert b"certificate" in message.lower(), message
    assert tls_card_service.requests == []
    assert cards.count_documents({}) == 0


def test_lookups_share_one_connection_and_keep_the_rate(varko, card_service):
    for card in (CREATURE, LAND, PRINTED):
        card_service.add_card(card)
    result = varko("add", "neo/42", "neo/281", "neo/7", "neo/42", "neo/281")
    assert result.status == 0, result
    requests = card_service.lookups
    assert len(requests) == 5 and len(card_service.collection_requests) == 1
    assert len({r.client_port for r in card_service.requests}) == 1
    assert len({r.client_port for r in requests}) == 1
    # At most ten a second: starts at least 100 ms apart. Times are taken
    # here on arrival, which a busy machine delays by some milliseconds (the
    # first request by its connection too), hence the slack. Unpaced, the
    # five arrive within a few milliseconds of each other.
    times = [r.arrived for r in requests]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) >= 0.06, gaps
    assert times[-1] - times[0] >= 0.33, gaps


def test_concurrent_adds_lose_no_copy(varko, cards, card_service):
    card_service.add_card(CREATURE)
    assert varko("add", "neo/42").status == 0
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: varko("add", *["neo/42"] * 5), range(8)))
    # Each line tells the count that its own raise left in the store: each count once.
    line = (rb'\x1b\[35mUpdating Card "' + re.escape(CREATURE["name"].encode())
            + rb'" amount to (\d+)\x1b\[0m\n')
    told = []
    for result in results:
        assert (result.status, result.err) == (0, b""), result
        assert re.fullmatch(re.escape(BANNER) + b"(?:" + line + b"){5}", result.out), result
        counts = [int(n) for n in re.findall(line, result.out)]
        assert counts == sorted(counts), result
        told += counts
    assert sorted(told) == list(range(2, 42))
    assert cards.find_one()["varko_count"] == 41


MAX_COUNT = 2**63 - 1


def test_count_that_cannot_grow_is_a_red_line(varko, cards, card_service):
    cards.insert_one(stored_card(CREATURE, count=MAX_COUNT - 1))
    card_service.add_card(CREATURE)
    result = varko("add", "neo/42", "neo/42")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + amount(CREATURE["name"], MAX_COUNT) + red(
        f'Card "{CREATURE["name"]}" amount stays at {MAX_COUNT}, the most that can be counted')
    assert cards.find_one()["varko_count"] == MAX_COUNT


def test_card_gone_since_its_insert_was_refused(varko, cards, card_service):
    # The user's own unique index refuses the insert as a duplicate of another card: no card
    # with this id is stored to count.
    cards.create_index("name", unique=True)
    other = stored_card(_id="other", name=CREATURE["name"])
    cards.insert_one(other)
    card_service.add_card(CREATURE)
    result = varko("add", "neo/42")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + red(f"card: {CREATURE['id']} is no longer in the Collection")
    assert list(cards.find()) == [other]


def test_store_that_cannot_be_reached_ends_the_run(varko, card_service):
    for card in (CREATURE, LAND):
        card_service.add_card(card)
    # Nothing listens on port 1: the first insert fails, with the driver's text, and the
    # second card is not looked up.
    result = varko("add", "neo/42", "neo/281",
                   env={"MONGODB_URI": "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=500"})
    assert (result.status, result.out) == (1, BANNER), result
    assert b"127.0.0.1:1" in fatal_message(result.err)[1], result
    assert len(card_service.lookups) == 1


# The indexes that the listings' sorts use, as listIndexes shows them.
LISTING_INDEXES = {"_id_": {"_id": 1}, "collectornumber_1": {"collectornumber": 1},
                   "set_1_collectornumber_1": {"set": 1, "collectornumber": 1}}


def indexes(collection) -> dict:
    return {index["name"]: dict(index["key"]) for index in collection.list_indexes()}


def test_writing_commands_keep_the_listing_indexes(varko, cards, card_service):
    card_service.add_card(CREATURE)
    # The Japanese printing: update looks it up by its language's path.
    card_service.add_card(PRINTED, "neo/7", "neo/7/ja")
    assert varko("add", "neo/42").out == BANNER + added(CREATURE["name"], "1.50")
    assert indexes(cards) == LISTING_INDEXES
    first = list(cards.list_indexes())
    for args in (["add", "neo/42", "neo/7"], ["update"]):
        result = varko(*args)
        assert (result.status, result.err) == (0, b""), result
        assert list(cards.list_indexes()) == first


def test_reports_create_no_index(varko, cards):
    cards.insert_one(stored_card(_id="id-1", set="abc"))
    for args in (["cards"], ["set", "abc"], ["sets"]):
        assert varko(*args).status == 0
    assert indexes(cards) == {"_id_": {"_id": 1}}


def test_index_that_cannot_be_created_is_passed_over(varko, cards, card_service):
    # The user's own index under the name, in another form: the server refuses ours.
    cards.create_index("collectornumber", name="collectornumber_1", unique=True)
    card_service.add_card(CREATURE)
    result = varko("add", "neo/42")
    assert (result.status, result.out, result.err) == \
        (0, BANNER + added(CREATURE["name"], "1.50"), b""), result
    assert cards.count_documents({}) == 1
    assert cards.index_information()["collectornumber_1"]["unique"]
    assert "set_1_collectornumber_1" in indexes(cards)
