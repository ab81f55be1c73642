"""update and add on a card service that takes collection requests: up to 75
cards a request, with the lines and effects of one lookup a card."""

import json

import pytest

from cardservice import CUT_OFF, FakeCardService
from harness import (BANNER, added, amount, asked_to_wait, fatal_message, not_found, progress,
                     service_error)
from records import assert_refreshed, by_id, load_card, variant
from test_update import fresh, held

CREATURE = load_card("creature")  # neo/42, 1.50
LAND = load_card("land")  # neo/281, no euro price
ENGLISH, JAPANESE = load_card("printed-en"), load_card("printed")  # both neo/7: 0.18, 0.30
# (The printings refreshed by id: test_update.py.)


@pytest.fixture
def card_service():
    """The fake card service with the collection endpoint."""
    service = FakeCardService(collection=True).start()
    yield service
    service.close()


def identifiers(request) -> list[dict]:
    return json.loads(request.body)["identifiers"]


def collection_calls(service) -> list[list[dict]]:
    return [identifiers(r) for r in service.collection_requests]


def single_lookups(service) -> list[str]:
    return [r.path for r in service.requests if r.method == "GET"]


def hold(cards, service, n, known=lambda i: True):
    """n stored cards, id-0000 on, and the service's fresh replies for those
    that `known` picks."""
    docs = [held(f"id-{i:04}", "abc", i + 1, f"Card {i}") for i in range(n)]
    cards.insert_many(docs)
    for i, doc in enumerate(docs):
        if known(i):
            service.add_card(fresh(doc))
    return docs


# ---- update --------------------------------------------------------------------

@pytest.mark.parametrize("n, requests", [(1, 1), (75, 1), (76, 2), (200, 3)])
def test_update_asks_for_75_cards_a_request(varko, cards, card_service, n, requests):
    docs = hold(cards, card_service, n)
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + b"".join(progress(i + 1, n, d) for i, d in enumerate(docs))
    calls = collection_calls(card_service)
    assert [c for call in calls for c in call] == [{"id": d["_id"]} for d in docs]
    assert [len(call) for call in calls] == [min(75, n - 75 * k) for k in range(requests)]
    assert single_lookups(card_service) == []
    for doc in docs:
        assert_refreshed(old[doc["_id"]], cards.find_one({"_id": doc["_id"]}), 2.75)
    # Collection requests at least 500 ms apart; arrival times allow a little slack.
    times = [r.arrived for r in card_service.collection_requests]
    assert all(b - a >= 0.45 for a, b in zip(times, times[1:])), times


def without_not_found(reply: dict) -> str:
    return json.dumps(dict(reply, not_found=[]))


@pytest.mark.parametrize("body", [None, without_not_found], ids=["in-not-found", "in-neither"])
def test_update_ids_not_found_are_left_as_they_were(varko, cards, card_service, body):
    docs = hold(cards, card_service, 4, known=lambda i: i in (1, 2))
    if body:
        card_service.answer_collection(body=body)
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + progress(1, 4, docs[0]) + not_found("abc/1")
                          + progress(2, 4, docs[1]) + progress(3, 4, docs[2])
                          + progress(4, 4, docs[3]) + not_found("abc/4"))
    new = by_id(cards)
    assert new["id-0000"] == old["id-0000"] and new["id-0003"] == old["id-0003"]
    assert_refreshed(old["id-0001"], new["id-0001"], 2.75)
    assert len(card_service.collection_requests) == 1
    assert single_lookups(card_service) == []


@pytest.mark.parametrize("status", [404, 405])
def test_update_on_a_mirror_without_the_endpoint_goes_card_by_card(varko, cards, card_service,
                                                                   status):
    card_service.collection = False
    card_service.answer_collection(status)
    docs = hold(cards, card_service, 76)
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + b"".join(progress(i + 1, 76, d) for i, d in enumerate(docs))
    # Asked once, for the first 75; then one lookup a card for the rest of the run.
    assert len(card_service.collection_requests) == 1
    assert single_lookups(card_service) == [f"/cards/abc/{i + 1}/" for i in range(76)]
    assert_refreshed(old["id-0075"], cards.find_one({"_id": "id-0075"}), 2.75)


def test_update_sends_stored_ids_as_they_are(varko, cards, card_service):
    # Ids that would end the identifier, the list or the body if written into it as text.
    ids = ['"},{"id":"x', '"}]}', "a\\", "line\nbreak\t\x01", "ünï ✓ \u2028", "{\"$ne\": null}"]
    docs = [held(card_id, "abc", 0, f"Card {i}") for i, card_id in enumerate(ids)]
    cards.insert_many(docs)
    for doc in docs:
        card_service.add_card(fresh(doc))
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    assert collection_calls(card_service) == [[{"id": card_id} for card_id in sorted(ids)]]
    assert [r.header("Content-Type") for r in card_service.collection_requests] == [
        ["application/json"]]
    new = by_id(cards)
    for card_id in ids:
        assert_refreshed(old[card_id], new[card_id], 2.75)


# ---- add ---------------------------------------------------------------------------

def sets_and_numbers(*paths):
    return [dict(zip(("set", "collector_number"), p.split("/"))) for p in paths]


def test_add_batches_runs_of_plain_paths_in_argument_order(varko, cards, card_service):
    for card in (CREATURE, LAND, ENGLISH):
        card_service.add_card(card)
    card_service.add_card(JAPANESE, "neo/7/ja", JAPANESE["id"])
    args = ["neo/42", "neo/281", "abc/1", "NEO/42", "neo/7/ja", "neo/7", "neo/42",
            CREATURE["id"], "xyz/9"]
    result = varko("add", *args)
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + added(CREATURE["name"], "1.50") + added(LAND["name"], "0.00")
                          + not_found("abc/1") + amount(CREATURE["name"], 2)
                          + added(JAPANESE["name"], "0.30") + added(ENGLISH["name"], "0.18")
                          + amount(CREATURE["name"], 3) + amount(CREATURE["name"], 4)
                          + not_found("xyz/9"))
    # A repeated card is asked for once a request; other forms, and a plain
    # path on its own, alone.
    assert collection_calls(card_service) == [
        sets_and_numbers("neo/42", "neo/281", "abc/1"), sets_and_numbers("neo/7", "neo/42")]
    assert single_lookups(card_service) == ["/cards/neo/7/ja/", f"/cards/{CREATURE['id']}/",
                                            "/cards/xyz/9/"]
    stored = by_id(cards)
    assert {i: d["varko_count"] for i, d in stored.items()} == {
        CREATURE["id"]: 4, LAND["id"]: 1, ENGLISH["id"]: 1, JAPANESE["id"]: 1}
    doc = stored[CREATURE["id"]]
    assert len(doc["varko_prices"]) == 1 and doc["varko_prices"][0]["value"] == 1.5
    assert doc["varko_created"] <= doc["varko_prices"][0]["date"] <= doc["varko_updated"]


def test_add_of_76_plain_paths(varko, cards, card_service):
    paths = [f"abc/{i}" for i in range(1, 77)]
    for i, path in enumerate(paths):
        card_service.add_card(variant(CREATURE, id=f"id-{i:02}", set="abc",
                                      collector_number=path[4:], name=f"Card {i}"))
    result = varko("add", *paths)
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + b"".join(added(f"Card {i}", "1.50") for i in range(76))
    assert collection_calls(card_service) == [sets_and_numbers(*paths[:75])]
    assert single_lookups(card_service) == ["/cards/abc/76/"]
    assert cards.count_documents({}) == 76


def test_add_matches_by_the_replys_own_set_and_number(varko, cards, card_service):
    # The list in another order than asked, with a card nobody asked for.
    card_service.add_card(CREATURE)
    card_service.add_card(LAND)
    card_service.answer_collection(body=lambda reply: json.dumps(dict(
        reply, data=[variant(ENGLISH, id="stranger"), *reversed(reply["data"])])))
    result = varko("add", "NEO/42", "neo/281")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + added(CREATURE["name"], "1.50") + added(LAND["name"], "0.00")
    assert sorted(by_id(cards)) == sorted([CREATURE["id"], LAND["id"]])


# ---- faults of a collection request ---------------------------------------------------

def oversized(reply: dict) -> str:
    return json.dumps(dict(reply, padding="x" * (17 << 20)))


def malformed(reply: dict) -> str:
    return json.dumps(reply)[:-1] + ',"has_more":fals}'


@pytest.mark.parametrize("status, body, fault", [
    (500, None, None),
    (503, None, None),
    (400, None, None),
    (422, None, None),
    (200, malformed, None),
    (200, "[]", None),
], ids=["500", "503", "400", "422", "malformed-list", "not-a-list"])
def test_batch_refused_as_a_whole_is_redone_card_by_card(varko, cards, card_service, status,
                                                         body, fault):
    card_service.add_card(CREATURE)
    card_service.add_card(LAND)
    card_service.answer_collection(status, body, fault=fault)
    card_service.answer("neo/281", 500)
    result = varko("add", "neo/42", "abc/1", "neo/281")
    assert (result.status, result.err) == (3, b""), result
    # One odd card fails only itself, with the line it has alone.
    assert result.out == (BANNER + added(CREATURE["name"], "1.50") + not_found("abc/1")
                          + service_error("neo/281", 500))
    assert single_lookups(card_service) == ["/cards/neo/42/", "/cards/abc/1/", "/cards/neo/281/"]
    assert [d["_id"] for d in cards.find()] == [CREATURE["id"]]


def test_batch_asked_to_wait_is_sent_again(varko, cards, card_service):
    docs = hold(cards, card_service, 2)
    card_service.answer_collection(429, headers=[("Retry-After", "1")])
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + asked_to_wait(1) + progress(1, 2, docs[0]) + progress(2, 2, docs[1])
    first, again = card_service.collection_requests
    assert identifiers(first) == identifiers(again)
    assert again.arrived - first.arrived >= 1


@pytest.mark.parametrize("status, body, fault, out, message", [
    (200, None, CUT_OFF, b"", None),
    (429, None, None, asked_to_wait(1), b"card service is limiting requests; try again in 1 s"),
    (200, oversized, None, b"", b"card service reply too large (more than 16 MiB)"),
], ids=["cut-off", "429-twice", "oversized"])
@pytest.mark.parametrize("command", ["add", "update"])
def test_fatal_failure_of_a_batch_stores_none_of_it(varko, cards, card_service, command, status,
                                                    body, fault, out, message):
    if command == "update":
        hold(cards, card_service, 3)
    for card in (CREATURE, LAND):
        card_service.add_card(card)
    card_service.answer_collection(status, body, headers=[("Retry-After", "1")], fault=fault,
                                   times=2)
    old = by_id(cards)
    args = ["add", "neo/42", "neo/281"] if command == "add" else ["update"]
    result = varko(*args)
    assert (result.status, result.out) == (1, BANNER + out), result
    _, fatal = fatal_message(result.err)
    if message:
        assert fatal == message
    assert by_id(cards) == old
    assert single_lookups(card_service) == []
    assert len(card_service.collection_requests) == (2 if status == 429 else 1)
