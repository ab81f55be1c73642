"""update and add on a card service that takes collection requests: up to 75
cards a request, with the lines and effects of one lookup a card."""

import json
import math

import pytest

from testkit.cards import CREATURE, LAND, fresh, held
from testkit.cardservice import CUT_OFF, OTHER_LOOKUPS, FakeCardService
from testkit.harness import (BANNER, added, amount, another_card, asked_to_wait, fatal_message,
                             not_a_card, not_found, progress, red, service_error)
from testkit.records import assert_refreshed, by_id, load_card, variant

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
    # Each left out is looked up as a refresh alone would: by its path.
    assert single_lookups(card_service) == ["/cards/abc/1/", "/cards/abc/4/"]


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


def test_add_batches_plain_paths_past_other_forms(varko, cards, card_service):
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
    # A repeated card is asked for once a request; other forms alone, and a
    # path that the list lacks alone in its turn.
    assert collection_calls(card_service) == [
        sets_and_numbers("neo/42", "neo/281", "abc/1", "neo/7", "xyz/9")]
    assert single_lookups(card_service) == ["/cards/abc/1/", "/cards/neo/7/ja/",
                                            f"/cards/{CREATURE['id']}/", "/cards/xyz/9/"]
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
    assert result.out == BANNER + progress(1, 2, docs[0]) + asked_to_wait(1) + progress(2, 2, docs[1])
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
    first = b""
    if command == "update":
        first = progress(1, 3, hold(cards, card_service, 3)[0])
    for card in (CREATURE, LAND):
        card_service.add_card(card)
    card_service.answer_collection(status, body, headers=[("Retry-After", "1")], fault=fault,
                                   times=2)
    old = by_id(cards)
    args = ["add", "neo/42", "neo/281"] if command == "add" else ["update"]
    result = varko(*args)
    assert (result.status, result.out) == (1, BANNER + first + out), result
    _, fatal = fatal_message(result.err)
    if message:
        assert fatal == message
    assert by_id(cards) == old
    assert single_lookups(card_service) == []
    assert len(card_service.collection_requests) == (2 if status == 429 else 1)


# ---- any path, any mix ---------------------------------------------------------------

# Cards that only some forms of path find: a collector number that is no plain
# ASCII text, in the form the service keeps (decomposed, "2e" and U+0301) and
# one that the user's keyboard gives (composed).
DAGGER = variant(CREATURE, id="id-dagger", set="arn", collector_number="2\u2020",
                 name="Dagger Card", multiverse_ids=[], mtgo_id=None, arena_id=None,
                 tcgplayer_id=None, cardmarket_id=None)
ACCENT = variant(DAGGER, id="id-accent", collector_number="2e\u0301", name="Accent Card")
RULINGS = f"{CREATURE['id']}/rulings"


def mixed_service(service):
    for card in (CREATURE, LAND, ENGLISH, DAGGER, ACCENT):
        service.add_card(card)
    service.add_card(JAPANESE, "neo/7/ja", JAPANESE["id"])
    # A path the service answers with something other than a card.
    service.answer(RULINGS, 200, json.dumps({"object": "list", "has_more": False, "data": []}))


MIXES = [
    # Every other lookup beside plain paths, and a number none of them has.
    (["multiverse/548412", "mtgo/97210", "neo/281", "tcgplayer/262683", "cardmarket/609135",
      "ARENA/79880", "Multiverse/548263", "multiverse/209"],
     [("added", CREATURE), ("amount", CREATURE, 2), ("added", LAND), ("amount", CREATURE, 3),
      ("amount", CREATURE, 4), ("amount", LAND, 2), ("added", ENGLISH),
      ("not_found", "multiverse/209")]),
    # Percent escapes as the service's own web addresses carry them, in any
    # case, and the same path unescaped; a collector number in another Unicode
    # form than the service's.
    (["arn/2%E2%80%A0", "neo/42", "arn/2\u2020", "arn/2%e2%80%a0", "arn/2\u00e9", "ARN/2e%CC%81"],
     [("added", DAGGER), ("added", CREATURE), ("amount", DAGGER, 2), ("amount", DAGGER, 3),
      ("added", ACCENT), ("amount", ACCENT, 2)]),
    # Repeats, paths not found, a language segment, an id, a path that is not a card.
    (["neo/42", "abc/1", "neo/42", "neo/7/ja", CREATURE["id"], "neo/7", RULINGS, "abc/1",
      "NEO/281"],
     [("added", CREATURE), ("not_found", "abc/1"), ("amount", CREATURE, 2), ("added", JAPANESE),
      ("amount", CREATURE, 3), ("added", ENGLISH), ("not_a_card", RULINGS),
      ("not_found", "abc/1"), ("added", LAND)]),
]


def expected_lines(lines):
    out = BANNER
    for kind, what, *count in lines:
        out += {"added": lambda: added(what["name"], what["prices"]["eur"] or "0.00"),
                "amount": lambda: amount(what["name"], count[0]),
                "not_found": lambda: not_found(what),
                "not_a_card": lambda: not_a_card(what)}[kind]()
    return out


def stored_cards(cards):
    """What add stored, but for the clock's readings."""
    stamps = ("varko_created", "varko_updated")
    docs = {}
    for card_id, doc in by_id(cards).items():
        doc = {k: v for k, v in doc.items() if k not in stamps}
        doc["varko_prices"] = [p["value"] for p in doc["varko_prices"]]
        docs[card_id] = doc
    return docs


@pytest.mark.parametrize("args, lines", MIXES, ids=["other-lookups", "escaped", "repeats"])
def test_add_of_any_mix_ends_as_each_path_alone(varko, cards, card_service, args, lines):
    mixed_service(card_service)
    outcomes = {}
    for collection in (True, False):
        cards.drop()
        card_service.requests.clear()
        card_service.collection = collection
        result = varko("add", *args)
        failed = any(kind in ("not_found", "not_a_card") for kind, *_ in lines)
        assert (result.status, result.err) == (3 if failed else 0, b""), result
        assert result.out == expected_lines(lines)
        outcomes[collection] = stored_cards(cards)
        # Another lookup never goes into a collection request, and a path
        # costs at most one lookup of its own beside ceil(N/75) of those.
        asked = [i for call in collection_calls(card_service) for i in call]
        assert not [i for i in asked if i.get("set", "").lower() in OTHER_LOOKUPS]
        assert len(card_service.collection_requests) <= math.ceil(len(args) / 75)
        assert len(single_lookups(card_service)) <= len(args)
    assert outcomes[True] == outcomes[False]


def test_add_sends_a_path_escaped_once(varko, cards, card_service):
    mixed_service(card_service)
    card_service.collection = False
    result = varko("add", "arn/2%E2%80%A0", "arn/%32%e2%80%a0", "arn/2%zz", "arn/2%")
    assert result.out == (BANNER + added(DAGGER["name"], "1.50") + amount(DAGGER["name"], 2)
                          + not_found("arn/2%zz") + not_found("arn/2%")), result
    assert single_lookups(card_service) == ["/cards/arn/2%E2%80%A0/", "/cards/arn/2%E2%80%A0/",
                                            "/cards/arn/2%25zz/", "/cards/arn/2%25/"]


@pytest.mark.parametrize("path", ["abc/%2F42", "abc%2F42", "%2E%2E/sets", "abc/%2e",
                                  "abc/%2E%2E", "abc/4%002", "abc//42", "abc/.", "/abc"])
@pytest.mark.parametrize("collection", [True, False], ids=["bulk", "one-by-one"])
def test_add_of_an_escape_that_would_name_another_path(varko, cards, card_service, path,
                                                       collection):
    card_service.collection = collection
    card_service.add_card(CREATURE)
    result = varko("add", path, "neo/42", path)
    invalid = red(f"card: {path} is not a valid card path")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + invalid + added(CREATURE["name"], "1.50") + invalid
    assert all(r.path == "/cards/neo/42/" for r in card_service.lookups)


# Escapes that a lenient reader might take for "/" or ".." (overlong UTF-8, a
# backslash, an escape of an escape), bytes that are no UTF-8 once decoded, and
# a long path: each reaches the service as the one path the user named, decoded
# once and escaped once; in a collection request, as the decoded text.
ODD_PATHS = {
    "abc/%C0%AF": ("/cards/abc/%C0%AF/", None),
    "abc/%C0%AE%C0%AE": ("/cards/abc/%C0%AE%C0%AE/", None),
    "abc/%FF%FE": ("/cards/abc/%FF%FE/", None),
    "abc/%252F": ("/cards/abc/%252F/", "%2F"),
    "abc/%5C..%5C": ("/cards/abc/%5C..%5C/", "\\..\\"),
    "abc/%3F%23": ("/cards/abc/%3F%23/", "?#"),
    "abc/" + "%41" * 20_000: ("/cards/abc/" + "A" * 20_000 + "/", "A" * 20_000),
}


@pytest.mark.parametrize("collection", [True, False], ids=["bulk", "one-by-one"])
def test_add_of_odd_escapes_reaches_the_path_named(varko, cards, card_service, collection):
    card_service.collection = collection
    card_service.add_card(CREATURE)
    result = varko("add", *ODD_PATHS, "neo/42")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + b"".join(not_found(path) for path in ODD_PATHS)
                          + added(CREATURE["name"], "1.50"))
    asked = [request for request, _ in ODD_PATHS.values()]
    assert [path for path in single_lookups(card_service) if path != "/cards/neo/42/"] == asked
    if collection:
        numbers = [number for _, number in ODD_PATHS.values() if number is not None]
        assert collection_calls(card_service) == [
            [{"set": "abc", "collector_number": n} for n in numbers]
            + [{"set": "neo", "collector_number": "42"}]]


def test_add_of_a_path_a_batch_leaves_out_waits_its_turn(varko, cards, card_service):
    # Looked up alone after the cards before it are stored, and paced and
    # asked to wait as any lookup of its own.
    mixed_service(card_service)
    card_service.answer("arn/2%C3%A9", 429, headers=[("Retry-After", "1")], once=True)
    result = varko("add", "neo/42", "arn/2\u00e9", "neo/281")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == (BANNER + added(CREATURE["name"], "1.50") + asked_to_wait(1)
                          + added(ACCENT["name"], "1.50") + added(LAND["name"], "0.00"))
    post, first, again = card_service.requests
    assert (post.path, first.path, again.path) == (
        "/cards/collection", "/cards/arn/2%C3%A9/", "/cards/arn/2%C3%A9/")
    assert first.arrived - post.arrived >= 0.09 and again.arrived - first.arrived >= 1


# ---- update: the fallbacks --------------------------------------------------------


def test_update_of_an_id_the_list_leaves_out_looks_it_up_by_path(varko, cards, card_service):
    docs = hold(cards, card_service, 4)
    docs.append(held("id-0004", "abc", 0, "Card by id"))
    cards.insert_one(docs[-1])
    left_out = {"id-0001", "id-0002", "id-0004"}
    card_service.answer_collection(body=lambda reply: json.dumps(dict(
        reply, data=[c for c in reply["data"] if c["id"] not in left_out])))
    card_service.answer("abc/3", 404)
    card_service.answer("abc/2", 429, headers=[("Retry-After", "1")], once=True)
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + progress(1, 5, docs[0]) + progress(2, 5, docs[1])
                          + asked_to_wait(1) + progress(3, 5, docs[2]) + not_found("abc/3")
                          + progress(4, 5, docs[3]) + progress(5, 5, docs[4])
                          + not_found("id-0004"))
    # The path a refresh alone uses, not the same id again.
    assert single_lookups(card_service) == ["/cards/abc/2/", "/cards/abc/2/", "/cards/abc/3/"]
    new = by_id(cards)
    for card_id in ("id-0000", "id-0001", "id-0003"):
        assert_refreshed(old[card_id], new[card_id], 2.75)
    assert new["id-0002"] == old["id-0002"] and new["id-0004"] == old["id-0004"]


def test_update_stopped_by_a_batch_prints_the_lines_of_one_lookup_a_card(varko, cards,
                                                                      card_service):
    docs = hold(cards, card_service, 80)
    card_service.answer_collection()
    card_service.answer_collection(429, headers=[("Retry-After", "1")], times=2)
    old = by_id(cards)
    result = varko("update")
    assert result.status == 1, result
    # The batch of cards 76 to 80 is asked for at card 76's turn.
    assert result.out == (BANNER + b"".join(progress(i + 1, 80, d) for i, d in enumerate(docs[:76]))
                          + asked_to_wait(1))
    _, fatal = fatal_message(result.err)
    assert fatal == b"card service is limiting requests; try again in 1 s"
    new = by_id(cards)
    for doc in docs[:75]:
        assert_refreshed(old[doc["_id"]], new[doc["_id"]], 2.75)
    assert all(new[d["_id"]] == old[d["_id"]] for d in docs[75:])


# A card stored from tst/007: its number is stored as 7, and tst/7 is another
# card on the service, or none.
LEADING_ZEROS = held("id-007", "tst", 7, "Zeros")
SEVEN = fresh(held("id-seven", "tst", 7, "Seven"))


@pytest.mark.parametrize("path_answer, found", [
    (SEVEN, True), (None, True), (SEVEN, False), (None, False),
], ids=["another-card", "404", "another-card-and-gone", "gone"])
@pytest.mark.parametrize("collection", [None, 500], ids=["no-endpoint", "batch-refused"])
def test_refresh_alone_looks_a_card_up_by_id_when_its_path_fails(varko, cards, card_service,
                                                                 path_answer, found, collection):
    after = held("zz-after", "abc", 3, "After")
    cards.insert_many([LEADING_ZEROS, after])
    card_service.collection = collection is not None
    if collection:
        card_service.answer_collection(collection)
    card_service.add_card(fresh(after))
    if path_answer is not None:
        card_service.answer("tst/7", 200, json.dumps(path_answer))
    if found:
        card_service.add_card(variant(fresh(LEADING_ZEROS), collector_number="007"), "id-007")
    old = by_id(cards)
    result = varko("update")
    line = b"" if found else another_card("tst/7") if path_answer else not_found("tst/7")
    assert (result.status, result.err) == (0 if found else 3, b""), result
    assert result.out == (BANNER + progress(1, 2, LEADING_ZEROS) + line + progress(2, 2, after))
    # A card missing from the service costs two lookups; its line stays that of its path.
    assert single_lookups(card_service) == ["/cards/tst/7/", "/cards/id-007/", "/cards/abc/3/"]
    new = by_id(cards)
    if found:
        assert_refreshed(old["id-007"], new["id-007"], 2.75)
    else:
        assert new["id-007"] == old["id-007"]
    assert_refreshed(old["zz-after"], new["zz-after"], 2.75)
