"""varko update: refreshing the stored prices of every card, one lookup a card,
as on a mirror that refuses collection requests (test_bulk.py has those)."""

import json

import pytest

from testkit.cards import PAST, fresh, held
from testkit.harness import BANNER, another_card, fatal_message, not_found, progress
from testkit.records import (assert_refreshed, assert_stored_types, by_id, load_card, now_ms,
                             stored_card, variant)


def test_empty_collection(varko, card_service):
    result = varko("update")
    assert (result.status, result.out, result.err) == (0, BANNER, b""), result
    assert card_service.requests == []


def test_walks_cards_in_id_order(varko, cards, card_service):
    # Written out of id order. A collector number of 0 stands for one that
    # is no plain integer, so that card is looked up by its id.
    docs = [held("id-c", "xyz", 5, "Card C"), held("id-a", "abc", 42, "Card A"),
            held("id-b", "abc", 0, "Card B")]
    cards.insert_many(docs)
    for doc in docs:
        card_service.add_card(fresh(doc))
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    c, a, b = docs
    assert result.out == BANNER + progress(1, 3, a) + progress(2, 3, b) + progress(3, 3, c)
    assert [r.path for r in card_service.lookups] == [
        "/cards/abc/42/", "/cards/id-b/", "/cards/xyz/5/"]


def test_refresh_changes_only_prices_and_history(varko, cards, card_service):
    doc = held("id-a", "abc", 42, "Card A", count=3)
    cards.insert_one(doc)
    card_service.add_card(fresh(doc))
    old = cards.find_one()
    before = now_ms()
    result = varko("update")
    after = now_ms()
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + progress(1, 1, doc)

    new = cards.find_one()
    assert_stored_types(new)
    assert_refreshed(old, new, 2.75)
    assert new["prices"] == {"eur": 2.75, "eurfoil": 4.1}
    assert list(new["prices"]) == ["eur", "eurfoil"]
    # The update stamp is read first, then the history entry's.
    assert before <= new["varko_updated"] <= new["varko_prices"][-1]["date"] <= after


ABSENT = object()


@pytest.mark.parametrize("eur, eur_foil, prices, point", [
    (None, "4.10", {"eur": 1.0, "eurfoil": 4.1}, None),
    ("2.75", None, {"eur": 2.75, "eurfoil": 3.0}, 2.75),
    (None, None, {"eur": 1.0, "eurfoil": 3.0}, None),
    (ABSENT, ABSENT, {"eur": 1.0, "eurfoil": 3.0}, None),
    ("0.00", "0.00", {"eur": 0.0, "eurfoil": 0.0}, 0.0),  # a price of 0 is a price
    ("-1.00", "1e2", {"eur": 1.0, "eurfoil": 3.0}, None),  # no price in a form not the service's
], ids=["eur-null", "foil-null", "both-null", "no-prices", "zero", "not-plain-decimals"])
def test_price_the_service_did_not_give_is_kept(varko, cards, card_service, eur, eur_foil,
                                                prices, point):
    doc = held("id-a", "abc", 42, "Card A")
    doc["prices"] = {"eur": 1.0, "eurfoil": 3.0}
    cards.insert_one(doc)
    reply = fresh(doc, eur=eur, eur_foil=eur_foil)
    if eur is ABSENT:
        del reply["prices"]
    card_service.add_card(reply)
    old = cards.find_one()
    before = now_ms()
    result = varko("update")
    assert (result.status, result.out, result.err) == (0, BANNER + progress(1, 1, doc), b"")

    new = cards.find_one()
    assert_stored_types(new)
    assert new["prices"] == prices
    # A point only for a euro price that the service gave; the stamp in any case.
    history = old["varko_prices"] + ([] if point is None else [new["varko_prices"][-1]])
    assert new["varko_prices"] == history
    if point is not None:
        assert history[-1]["value"] == point
    assert new["varko_updated"] >= before
    moved = {"prices", "varko_prices", "varko_updated"}
    assert {k: v for k, v in new.items() if k not in moved} == \
        {k: v for k, v in old.items() if k not in moved}

    # sets values the card at the last known price.
    result = varko("sets")
    assert result.out == BANNER + f"* Card A Set ({prices['eur']:.2f} Eur) 1\n".encode()


def test_card_not_found_is_left_as_it_was(varko, cards, card_service):
    gone, kept = held("id-a", "abc", 1, "Gone"), held("id-b", "abc", 2, "Kept")
    cards.insert_many([gone, kept])
    card_service.add_card(fresh(kept))
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + progress(1, 2, gone) + not_found("abc/1")
                          + progress(2, 2, kept))
    assert cards.find_one({"_id": "id-a"}) == old["id-a"]
    assert len(cards.find_one({"_id": "id-b"})["varko_prices"]) == 2


def test_service_closing_halfway_is_fatal(varko, cards, card_service):
    docs = [held(f"id-{i}", "abc", i, f"Card {i}") for i in (1, 2, 3)]
    cards.insert_many(docs)
    for doc in docs:
        card_service.add_card(fresh(doc))
    old = by_id(cards)
    card_service.close_after(2)  # the collection request that this service refuses, one lookup
    result = varko("update")
    assert result.status == 1, result
    assert result.out == BANNER + progress(1, 3, docs[0]) + progress(2, 3, docs[1])
    fatal_message(result.err)
    now = by_id(cards)
    assert len(now["id-1"]["varko_prices"]) == 2
    assert now["id-2"] == old["id-2"] and now["id-3"] == old["id-3"]


# Two printings of one card at neo/7: the service answers neo/7 with the English
# one and neo/7/ja with the Japanese one.
ENGLISH, JAPANESE = load_card("printed-en"), load_card("printed")


@pytest.mark.parametrize("collection", [False, True], ids=["one-by-one", "collection"])
def test_each_printing_gets_its_own_price(varko, cards, card_service, collection):
    # One lookup a card by path, or a collection request by id.
    card_service.collection = collection
    english = stored_card(ENGLISH, prices=1.0, when=PAST)
    japanese = stored_card(JAPANESE, prices=1.0, when=PAST)
    cards.insert_many([japanese, english])
    card_service.add_card(variant(ENGLISH, eur="0.20"), "neo/7")
    card_service.add_card(variant(JAPANESE, eur="0.45"), "neo/7/ja")
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    # In id order: the English printing's id sorts first.
    assert result.out == BANNER + progress(1, 2, english) + progress(2, 2, japanese)
    if collection:
        assert [json.loads(r.body)["identifiers"] for r in card_service.collection_requests] == [
            [{"id": ENGLISH["id"]}, {"id": JAPANESE["id"]}]]
        assert card_service.lookups == []
    else:
        assert [r.path for r in card_service.lookups] == ["/cards/neo/7/", "/cards/neo/7/ja/"]
    new = by_id(cards)
    assert_refreshed(old[ENGLISH["id"]], new[ENGLISH["id"]], 0.2)
    assert_refreshed(old[JAPANESE["id"]], new[JAPANESE["id"]], 0.45)


@pytest.mark.parametrize("stored, path, reply", [
    (JAPANESE, "neo/7/ja", ENGLISH),  # a service that ignores the language
    (ENGLISH, "neo/7", JAPANESE),
    (JAPANESE, "neo/7/ja", load_card("creature")),  # another card altogether
    (JAPANESE, "neo/7/ja", variant(JAPANESE, id=JAPANESE["id"].upper())),
    # By id, for a collector number that was not a plain integer.
    (variant(JAPANESE, collector_number="7a"), JAPANESE["id"], ENGLISH),
], ids=["ja-answered-en", "en-answered-ja", "other-card", "id-in-capitals", "by-id"])
def test_reply_for_another_card_is_not_recorded(varko, cards, card_service, stored, path,
                                                reply):
    doc = stored_card(stored, when=PAST)
    after = held("zz-after", "abc", 3, "After")
    cards.insert_many([doc, after])
    card_service.answer(path, 200, json.dumps(variant(reply, eur="9.99")))
    card_service.add_card(fresh(after))
    old = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == (BANNER + progress(1, 2, doc) + another_card(path)
                          + progress(2, 2, after))
    new = by_id(cards)
    assert new[doc["_id"]] == old[doc["_id"]]
    assert_refreshed(old["zz-after"], new["zz-after"], 2.75)
