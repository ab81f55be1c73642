"""Prices and counts as other programs store them (Decimal128, text, a
document, an array, null, doubles with and without a fraction, NaN, the
infinities, numbers past the range, MinKey, JavaScript code), in every command
that reads or writes them: each reads such a number as its value, or names the
card whose number it cannot read and why, and writes no count it has not read
as one."""

import bson
import pytest
from bson import Decimal128, Int64
from bson.code import Code
from bson.min_key import MinKey
from bson.objectid import ObjectId

from testkit.cards import CREATURE
from testkit.harness import BANNER, amount, fatal_message, progress, red
from testkit.records import stored_card, variant


# Why a stored number cannot be read, as every command says it.
NO_NUMBER = "error decoding key eur: expected a number"
NOT_FINITE = "error decoding key eur: expected a finite number"
NO_INTEGER = "error decoding key varko_count: expected an integer"
FRACTION = "error decoding key varko_count: a number with a fraction cannot be read as an integer"
PAST_RANGE = ("error decoding key varko_count: a number past the 64-bit range cannot be read as "
              "an integer")

# The kinds of number another program may store, for a price and for a count: the value it reads
# as, or (a text) why it cannot be read.
PRICE_KINDS = [
    ("decimal", Decimal128("2.25"), 2.25),
    ("text", "2.25", NO_NUMBER),
    ("document", {"amount": 2.25}, NO_NUMBER),
    ("array", [2.25], NO_NUMBER),
    ("null", None, 0.0),
    ("fraction", 2.5, 2.5),
    ("whole-double", 2.0, 2.0),
    ("nan", float("nan"), NO_NUMBER),
    ("infinity", float("inf"), NOT_FINITE),
    ("minus-infinity", float("-inf"), NOT_FINITE),
    ("decimal-nan", Decimal128("NaN"), NO_NUMBER),
    ("decimal-infinity", Decimal128("-Infinity"), NOT_FINITE),
    ("decimal-past-double", Decimal128("1E+6000"), NOT_FINITE),
    ("minkey", MinKey(), NO_NUMBER),
    ("code", Code("2.25"), NO_NUMBER),
]
COUNT_KINDS = [
    ("decimal", Decimal128("3"), 3),
    ("decimal-fraction", Decimal128("2.5"), FRACTION),
    ("text", "3", NO_INTEGER),
    ("document", {"n": 3}, NO_INTEGER),
    ("array", [3], NO_INTEGER),
    ("null", None, NO_INTEGER),
    ("fraction", 2.5, FRACTION),
    ("whole-double", 2.0, 2),
    ("int32", 3, 3),
    ("huge-double", 1e300, PAST_RANGE),
    ("double-2^63", 2.0 ** 63, PAST_RANGE),
    ("decimal-past-range", Decimal128("1E+30"), PAST_RANGE),
    ("nan", float("nan"), NO_INTEGER),
    ("infinity", float("inf"), PAST_RANGE),
    ("minkey", MinKey(), NO_INTEGER),
    ("code", Code("3"), NO_INTEGER),
]
# The largest count sums and lists; `add` says it cannot grow (test_add).
LARGEST = ("largest", Int64(2**63 - 1), 2**63 - 1)
ABSENT = object()


def foreign(_id, key, value, **keys):
    """A stored card of set abc whose `key` ("eur" in its prices, or
    "varko_count") holds `value`, missing when it is ABSENT."""
    doc = stored_card(_id=_id, set="abc", setname="Alpha Set", collectornumber=7, name="Foo",
                      **keys)
    if key == "eur":
        doc["prices"] = {"eur": value, "eurfoil": 0.0}
    elif value is ABSENT:
        del doc[key]
    else:
        doc[key] = value
    return doc


def same(a, b) -> bool:
    """Equal as stored, NaN included; a document's keys in any order."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return bson.encode({"v": a}) == bson.encode({"v": b})


def unreadable(result, _id, why):
    """The run stopped before any report line, naming the card and why."""
    assert (result.status, result.out) == (1, BANNER), result
    _, message = fatal_message(result.err)
    assert message == f'cannot read the stored card with _id "{_id}": {why}'.encode()


def sets_of(result):
    assert (result.status, result.err) == (0, b""), result
    assert result.out.startswith(BANNER)
    return sorted(result.out[len(BANNER):].splitlines(keepends=True))


@pytest.mark.parametrize("key, value, read", [
    *[("eur", v, r) for _, v, r in PRICE_KINDS],
    *[("varko_count", v, r) for _, v, r in COUNT_KINDS + [LARGEST]],
    ("varko_count", ABSENT, NO_INTEGER),
], ids=[*[f"price-{n}" for n, _, _ in PRICE_KINDS],
        *[f"count-{n}" for n, _, _ in COUNT_KINDS + [LARGEST]], "count-absent"])
def test_sets_sums_foreign_numbers_or_names_the_card(varko, cards, key, value, read):
    # Beside a plain card of the same set (2 x 1.25) and one of another set, so that a total
    # that leaves the foreign card out, or loses the whole set, shows.
    plain = stored_card(_id="id-plain", set="abc", setname="Alpha Set", count=2, prices=1.25)
    other = stored_card(_id="id-other", set="bet", setname="Beta Set", count=1, prices=4.0)
    card = foreign("id-foreign", key, value, count=3, prices=2.0)
    cards.insert_many([plain, card, other])
    result = varko("sets")
    if isinstance(read, str):
        unreadable(result, "id-foreign", read)
        return
    eur, count = (read, 3) if key == "eur" else (2.0, read)
    alpha = f"* Alpha Set ({2.5 + eur * count:.2f} Eur) {2 + count:.0f}\n"
    assert sets_of(result) == [alpha.encode(), b"* Beta Set (4.00 Eur) 1\n"]


def test_sets_names_a_card_by_an_id_of_any_kind(varko, cards):
    # Found again by the id as the sums gave it, whatever its kind.
    oid = ObjectId("64b7f0c2a1e4d3b2c1a09f8e")
    cards.insert_many([stored_card(_id="id-1", setname="Alpha Set"),
                       dict(stored_card(_id=oid, setname="Alpha Set"), varko_count=2.5)])
    result = varko("sets")
    assert (result.status, result.out) == (1, BANNER), result
    _, message = fatal_message(result.err)
    assert message == (b'cannot read the stored card with _id ObjectId("64b7f0c2a1e4d3b2c1a09f8e"): '
                       + FRACTION.encode())


# A "prices" that is no document: it holds no price.
NO_RECORD = [("text", "n/a"), ("number", 7), ("null", None), ("array", [1.5]),
             ("array-of-documents", [{"eur": 1.5}]), ("empty-array", [])]


@pytest.mark.parametrize("prices", [p for _, p in NO_RECORD], ids=[n for n, _ in NO_RECORD])
def test_reports_count_a_prices_record_that_is_no_document_as_0(varko, cards, prices):
    cards.insert_many([stored_card(_id="id-1", setname="Alpha Set", count=2, prices=1.25),
                       dict(foreign("id-2", "varko_count", 3), prices=prices)])
    assert sets_of(varko("sets")) == [b"* Alpha Set (2.50 Eur) 5\n"]
    result = varko("cards")
    assert (result.status, result.err) == (0, b""), result
    assert b"Foo (abc) 0.00\n" in result.out
    result = varko("set", "abc")
    assert (result.status, result.out, result.err) == (
        0, BANNER + b"Alpha Set\n3x 7 Foo 0.00\n", b""), result


@pytest.mark.parametrize("args, key, value, read", [
    *[(["cards"], "eur", v, r) for _, v, r in PRICE_KINDS],
    *[(["set", "abc"], "eur", v, r) for _, v, r in PRICE_KINDS],
    *[(["set", "abc"], "varko_count", v, r) for _, v, r in COUNT_KINDS + [LARGEST]],
    (["set", "abc"], "varko_count", ABSENT, 0),
], ids=[*[f"cards-price-{n}" for n, _, _ in PRICE_KINDS],
        *[f"set-price-{n}" for n, _, _ in PRICE_KINDS],
        *[f"set-count-{n}" for n, _, _ in COUNT_KINDS + [LARGEST]], "set-count-absent"])
def test_listings_read_foreign_numbers_or_name_the_card(varko, cards, args, key, value, read):
    cards.insert_one(foreign("id-foreign", key, value, count=3, prices=2.0))
    if value is None and key == "varko_count":
        read = 0  # a listing reads a null as a missing count
    result = varko(*args)
    if isinstance(read, str):
        unreadable(result, "id-foreign", read)
        return
    eur, count = (read, 3) if key == "eur" else (2.0, read)
    line = (f"Foo (abc) {eur:.2f}\n" if args[0] == "cards"
            else f"Alpha Set\n{count}x 7 Foo {eur:.2f}\n")
    assert (result.status, result.out, result.err) == (0, BANNER + line.encode(), b""), result


@pytest.mark.parametrize("prices", [p for _, p in NO_RECORD] + [ABSENT],
                         ids=[n for n, _ in NO_RECORD] + ["absent"])
def test_update_writes_the_whole_prices_record_where_none_can_be_set(varko, cards, card_service,
                                                                     prices):
    # The card after it is refreshed too: the run goes on.
    first = dict(stored_card(_id="id-a", set="abc", collectornumber=1, name="Card A"),
                 prices=prices)
    if prices is ABSENT:
        del first["prices"]
    second = stored_card(_id="id-b", set="abc", collectornumber=2, name="Card B", prices=1.0)
    cards.insert_many([first, second])
    for doc, eur in ((first, "2.75"), (second, "3.50")):
        reply = variant(CREATURE, id=doc["_id"], set="abc",
                        collector_number=str(doc["collectornumber"]), eur=eur)
        reply["prices"]["eur_foil"] = None
        card_service.add_card(reply)
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + progress(1, 2, first) + progress(2, 2, second)
    a, b = cards.find_one({"_id": "id-a"}), cards.find_one({"_id": "id-b"})
    # As a first insert stores it: every key, an unknown price as 0.
    assert list(a["prices"].items()) == [("eur", 2.75), ("eurfoil", 0.0)]
    assert a["varko_prices"][-1]["value"] == 2.75
    assert a["varko_updated"] > first["varko_updated"].replace(tzinfo=a["varko_updated"].tzinfo)
    assert b["prices"]["eur"] == 3.5


@pytest.mark.parametrize("key, value", [
    *[("eur", v) for _, v, _ in PRICE_KINDS],
    *[("varko_count", v) for _, v, _ in COUNT_KINDS],
], ids=[*[f"price-{n}" for n, _, _ in PRICE_KINDS], *[f"count-{n}" for n, _, _ in COUNT_KINDS]])
def test_update_refreshes_cards_whatever_their_numbers_hold(varko, cards, card_service, key,
                                                            value):
    # It reads neither: it sets the price and keeps the count as it was stored.
    doc = foreign(CREATURE["id"], key, value)
    cards.insert_one(doc)
    card_service.add_card(variant(CREATURE, set="abc", collector_number="7", eur="2.75"))
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    stored = cards.find_one()
    assert stored["prices"]["eur"] == 2.75
    assert same(stored["varko_count"], doc.get("varko_count"))


@pytest.mark.parametrize("value, raised",
                         [(v, r) for _, v, r in COUNT_KINDS] + [(ABSENT, NO_INTEGER)],
                         ids=[n for n, _, _ in COUNT_KINDS] + ["absent"])
def test_add_raises_only_a_count_that_is_a_whole_number(varko, cards, card_service, value,
                                                        raised):
    doc = foreign(CREATURE["id"], "varko_count", value)
    cards.insert_one(doc)
    card_service.add_card(CREATURE)
    result = varko("add", "neo/42")
    stored = cards.find_one()
    if isinstance(raised, str):
        # Nothing written, and a second run finds it so again.
        line = red(f'card: {CREATURE["id"]} stays as it is: {raised}')
        assert (result.status, result.out, result.err) == (3, BANNER + line, b""), result
        assert same(stored, doc)
        assert varko("add", "neo/42").out == BANNER + line
        assert same(cards.find_one(), doc)
        return
    assert (result.status, result.out, result.err) == (0, BANNER + amount("Foo", raised + 1),
                                                       b""), result
    # Raised on the server: a Decimal128 stays one.
    count = stored["varko_count"]
    assert isinstance(count, Decimal128) == isinstance(doc["varko_count"], Decimal128)
    assert (count.to_decimal() if isinstance(count, Decimal128) else count) == raised + 1
    assert {k: v for k, v in stored.items() if k != "varko_count"} == \
           {k: v for k, v in doc.items() if k != "varko_count"}


@pytest.mark.parametrize("value", [v for _, v, _ in PRICE_KINDS],
                         ids=[n for n, _, _ in PRICE_KINDS])
def test_add_raises_the_count_whatever_the_price_holds(varko, cards, card_service, value):
    cards.insert_one(foreign(CREATURE["id"], "eur", value))
    card_service.add_card(CREATURE)
    result = varko("add", "neo/42")
    assert (result.status, result.out, result.err) == (0, BANNER + amount("Foo", 2), b""), result
    assert same(cards.find_one()["prices"]["eur"], value)
