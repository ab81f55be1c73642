"""Hostile content: card service replies built to break the decoder or the
store, and card paths, set codes and card ids built to change a request's
target or a query's meaning."""

import json
import re
import unicodedata
import urllib.parse

import pytest

from testkit.cards import CREATURE, LAND, PAST
from testkit.harness import BANNER, RED, added, amount, not_a_card, not_found, progress, red, shown
from testkit.records import assert_stored_types, by_id, stored_card, variant

RED_LINE = rb"\x1b\[31m[^\n]*\x1b\[0m\n"


def reply(*members: str | bytes, card=CREATURE) -> bytes:
    """A reply body: the card's id, then the given raw members ('"name": value',
    in this order), then every other member of `card` whose name none of them
    matches, whatever its case."""
    members = [m.encode() if isinstance(m, str) else m for m in members]
    named = {json.loads(b'"' + m.split(b'"')[1] + b'"').lower() for m in members}
    rest = [f"{json.dumps(k)}: {json.dumps(v)}".encode() for k, v in card.items()
            if k != "id" and k.lower() not in named]
    return b"{" + b", ".join([f'"id": {json.dumps(card["id"])}'.encode(), *members, *rest]) + b"}"


def nested(depth: int, inner: str = "1") -> str:
    return "[" * depth + inner + "]" * depth


def check_consistent(varko, cards):
    """Every stored card has its full shape, and the program still reads them."""
    for doc in cards.find():
        assert_stored_types(doc)
    for args in (["cards"], ["sets"], ["update"]):
        result = varko(*args)
        assert (result.status, result.err) == (0, b""), result


# ---- hostile replies ---------------------------------------------------------------

FOUR_MB = "\u00e9" * 2_000_000  # two bytes each
# 2.6 MB of reply, 16 bytes or more a number once stored.
OVER_LIMIT = "[" + "1, " * 1_300_000 + "1]"


ADDED, REFUSED = "added", "refused"


@pytest.mark.parametrize("body, outcome, values", [
    # Huge values: refused in red when the card would pass its size limit, dropped with an
    # unknown member (the sizes at the limit, and a reply over 16 MiB: test_bounds.py).
    (reply(f'"oracle_text": {json.dumps(FOUR_MB)}'), REFUSED, {}),
    (reply(f'"all_parts": {json.dumps("x" * 8_000_000)}'), ADDED, {}),
    (reply(f'"multiverse_ids": {OVER_LIMIT}'), REFUSED, {}),
    # Deep nesting: dropped with an unknown member; in a list of any, kept
    # whole up to the depth a document may hold, beyond it the list dropped.
    (reply(f'"all_parts": {nested(5000)}'), ADDED, {}),
    (reply(f'"all_parts": {nested(5000, "{}")}'), ADDED, {}),
    (reply(f'"keywords": {nested(90)}'), ADDED, {"keywords": json.loads(nested(90, "1.0"))}),
    (reply(f'"keywords": {nested(5000)}'), ADDED, {"keywords": None}),
    (reply('"keywords": [' + '{"a": ' * 3000 + "1" + "}" * 3000 + "]"), ADDED, {"keywords": None}),
    # Numbers out of range: the field stays 0 and decoding goes on.
    (reply('"cmc": 1e400'), ADDED, {"cmc": 0}),
    (reply('"cmc": 99999999999999999999'), ADDED, {"cmc": 0}),
    (reply('"edhrec_rank": -9223372036854775809'), ADDED, {"edhrecrank": 0}),
    (reply('"edhrec_rank": 9223372036854775807'), ADDED, {"edhrecrank": 9223372036854775807}),
    (reply('"collector_number": "99999999999999999999"'), ADDED, {"collectornumber": 0}),
    (reply('"prices": {"eur": "1e400", "eur_foil": "-1e-400"}'), ADDED,
     {"prices": {"eur": 0.0, "eurfoil": 0.0}}),
    (reply('"prices": {"eur": "NaN", "eur_foil": "inf"}'), ADDED,
     {"prices": {"eur": 0.0, "eurfoil": 0.0}}),
    (reply('"multiverse_ids": [99999999999999999999, -1e308]'), ADDED,
     {"multiverseids": [1e20, -1e308]}),
    # Text with a NUL inside is text like any other.
    (reply('"oracle_text": "a\\u0000b"'), ADDED, {"oracletext": "a\x00b"}),
    # Keys that are operators or paths elsewhere are plain keys inside a list of any.
    (reply('"keywords": [{"$where": "1", "a.b": {"$gt": ""}, "$": 2}]'), ADDED,
     {"keywords": [{"$where": "1", "a.b": {"$gt": ""}, "$": 2.0}]}),
    # An empty key inside a list of any: the driver will not insert it.
    (reply('"keywords": [{"": 1}]'), REFUSED, {}),
], ids=["4MB-text", "8MB-unknown", "over-limit-list", "deep-unknown-arrays", "deep-unknown-mixed",
        "keywords-90-deep", "keywords-5000-deep", "keywords-3000-deep-objects", "cmc-1e400",
        "cmc-beyond-uint64", "edhrec-below-int64", "edhrec-int64-max", "number-text-huge",
        "eur-out-of-range", "eur-nan-inf", "multiverse-huge", "nul-in-text", "operator-keys",
        "empty-key"])
def test_hostile_reply(varko, cards, card_service, body, outcome, values):
    """Added: the card is stored with the given values and its other members
    decoded as usual. Refused: a red line, nothing stored."""
    # Also under its id, where update looks up a card whose collector number was lost.
    for path in ("neo/42", CREATURE["id"]):
        card_service.answer(path, 200, body)
    card_service.add_card(LAND)
    result = varko("add", "neo/42", "neo/281")
    assert (result.status, result.err) == (0 if outcome == ADDED else 3, b""), result
    last = added(LAND["name"], "0.00")
    assert result.out.startswith(BANNER) and result.out.endswith(last), result
    first = result.out[len(BANNER):-len(last)]
    doc = cards.find_one({"_id": CREATURE["id"]})
    if outcome == REFUSED:
        assert re.fullmatch(RED_LINE, first) and doc is None, first[:500]
    else:
        eur = "0.00" if "prices" in values else "1.50"
        assert first == added(CREATURE["name"], eur)
        assert (doc["name"], doc["set"], doc["varko_count"]) == (CREATURE["name"], "neo", 1)
        for key, value in values.items():
            assert doc[key] == value, key
    check_consistent(varko, cards)


# Valid JSON that the decoder cannot hold as it stands: a number beyond a
# double inside a list of any (that one value is lost: null), an escaped lone
# surrogate in a text, a list of any included (read as U+FFFD, the rest of the
# text kept); the card is kept.
ODD_VALUES = [
    ('"keywords": [1e400, "Flash"]', "keywords", [None, "Flash"]),
    ('"multiverse_ids": [-1e400]', "multiverseids", [None]),
    ('"mana_cost": "{2}\\ud800{R}"', "manacost", "{2}\ufffd{R}"),
    ('"artist_ids": ["\\udfff"]', "artistids", ["\ufffd"]),
    ('"keywords": ["a\\ud800b", {"k": "\\udc00", "\\udbff": 1}]', "keywords",
     ["a\ufffdb", {"k": "\ufffd", "\ufffd": 1.0}]),
]


@pytest.mark.parametrize("member, key, value", ODD_VALUES)
def test_reply_with_one_odd_value_keeps_the_rest_of_the_card(varko, cards, card_service, member,
                                                             key, value):
    card_service.answer("neo/42", 200, reply(member))
    result = varko("add", "neo/42")
    assert (result.status, result.err) == (0, b""), result
    # The card as it is, not an empty record under its id.
    assert result.out == BANNER + added(CREATURE["name"], "1.50"), result
    doc = cards.find_one()
    assert_stored_types(doc)
    assert (doc["name"], doc["set"], doc["prices"]["eur"]) == (CREATURE["name"], "neo", 1.5)
    assert doc[key] == value


@pytest.mark.parametrize("member", [m for m, _, _ in ODD_VALUES])
def test_update_records_the_price_beside_an_odd_value(varko, cards, card_service, member):
    cards.insert_one(stored_card(_id=CREATURE["id"], set="neo", collectornumber=42, when=PAST))
    card_service.answer("neo/42", 200, reply(member))
    result = varko("update")
    assert (result.status, result.err) == (0, b""), result
    after = cards.find_one()
    assert len(after["varko_prices"]) == 2
    assert after["prices"]["eur"] == after["varko_prices"][-1]["value"] == 1.5


@pytest.mark.parametrize("members", [
    {"id": "0000579f-\ud800"}, {"set": "ne\udc00o"}, {"collector_number": "4\ud8002"},
], ids=["id", "set", "collector-number"])
def test_lone_surrogate_in_a_name_is_kept_and_in_what_names_the_card_is_no_card(
        varko, cards, card_service, members):
    # json.dumps writes a lone surrogate as its escape.
    card_service.answer("neo/42", 200, json.dumps(variant(CREATURE, **members)))
    card_service.answer("neo/281", 200, json.dumps(variant(LAND, name="Plains \udbff!")))
    result = varko("add", "neo/42", "neo/281")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + not_a_card("neo/42") + added("Plains \ufffd!", "0.00")
    assert [(d["_id"], d["name"]) for d in cards.find()] == [(LAND["id"], "Plains \ufffd!")]


@pytest.mark.parametrize("raw", [
    b'"name": "bad \xff name"',
    b'"name": "overlong \xc0\xaf"',
    b'"name": "surrogate \xed\xa0\x80"',
    b'"all_parts": "truncated \xe2\x82"',
])
def test_reply_with_invalid_utf8_stores_nothing(varko, cards, card_service, raw):
    card_service.answer("neo/42", 200, reply(raw))
    card_service.add_card(LAND)
    result = varko("add", "neo/42", "neo/281")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + not_a_card("neo/42") + added(LAND["name"], "0.00")
    assert [d["_id"] for d in cards.find()] == [LAND["id"]]


@pytest.mark.parametrize("members, key, value", [
    (['"name": "First"', '"name": "Second"'], "name", "Second"),
    (['"Name": "Folded"', '"name": "Exact"'], "name", "Exact"),
    (['"name": "Exact"', '"NAME": "Folded"'], "name", "Folded"),
    (['"n\\u0061me": "Escaped"'], "name", "Escaped"),
    (['"Set_Name": "Folded Set"'], "setname", "Folded Set"),
    (['"PRICES": {"EUR": "2.50", "eur_foil": "1.00", "Eur_Foil": "3.00"}'],
     "prices", {"eur": 2.5, "eurfoil": 3.0}),
    (['"keywords": ["A"]', '"Keywords": null'], "keywords", None),
    (['"cmc": 2', '"CMC": 5.5'], "cmc", 2),  # 5.5 fills nothing
])
def test_duplicate_and_case_variant_members(varko, cards, card_service, members, key, value):
    # The last member that names a field fills it, exact or case-folded.
    card_service.answer("neo/42", 200, reply(*members))
    result = varko("add", "neo/42")
    assert (result.status, result.err) == (0, b""), result
    doc = cards.find_one()
    assert_stored_types(doc)
    assert doc[key] == value


def test_duplicate_id_members_file_the_card_under_the_last(varko, cards, card_service):
    body = ('{"id": "first-id", "name": "Twice", "ID": "last-id", "set": "neo",'
            ' "collector_number": "42"}')
    card_service.answer("neo/42", 200, body)
    result = varko("add", "neo/42", "neo/42")
    assert (result.status, result.err) == (0, b""), result
    assert [(d["_id"], d["varko_count"]) for d in cards.find()] == [("last-id", 2)]


# ---- card paths -----------------------------------------------------------------------

def test_update_encodes_or_refuses_stored_set_codes_and_ids(varko, cards, card_service):
    # The path is made of what is stored and goes through the encoder as any card path (whose
    # rules the unit tests hold): refused or encoded, and the refresh goes on.
    # (id, set code, collector number, path that must be asked for, or None: refused)
    rows = [
        ("id-1", "..", 5, None),
        ("id-3", "", 5, None),
        ("id-4", "a?b#c", 5, ["a?b#c", "5"]),
        ("id-6", "abc\r\nX-Injected: yes", 5, ["abc\r\nX-Injected: yes", "5"]),
        ("..", "abc", 0, None),  # looked up by its id
        ("id 8?", "abc", 0, ["id 8?"]),
    ]
    docs = [stored_card(_id=i, set=s, collectornumber=n, name=f"Card {i}", setname="S",
                        when=PAST) for i, s, n, _ in rows]
    cards.insert_many(docs)
    before = by_id(cards)
    result = varko("update")
    assert (result.status, result.err) == (3, b""), result
    expected = BANNER
    asked = []
    for i, (card_id, set_code, number, path) in enumerate(sorted(rows), 1):
        expected += f"Updating ({i}/{len(rows)}): Card {card_id} (S)...\n".encode()
        given = card_id if number == 0 else f"{set_code}/{number}"
        if path is None:
            expected += red(f"card: {given} is not a valid card path")
        else:
            expected += not_found(given)
            asked.append(path)
            if number != 0:  # a set/number that answers 404 is tried once more by the id
                asked.append([card_id])
    assert result.out == expected
    sent = [[urllib.parse.unquote(s) for s in r.path[len("/cards/"):-1].split("/")]
            for r in card_service.lookups]
    assert sent == asked
    assert not any(r.header("X-Injected") for r in card_service.requests)
    assert by_id(cards) == before


# ---- set codes and card ids in queries -------------------------------------------

SET_CODES = ["abc", "ABC", "abc ", ".*", "^abc$", "/abc/", '{"$ne": null}', "$ne", "$where",
             "a.b", "[abc]", "abc|xyz", "'; return true; var x='",
             unicodedata.normalize("NFC", "\u00e9t\u00e9"),
             unicodedata.normalize("NFD", "\u00e9t\u00e9"), "\uff41\uff42\uff43"]


@pytest.fixture
def hostile_sets(cards):
    cards.insert_many([
        stored_card(_id=f"id-{i:02}", set=code, setname=f"Set {i}", name=f"Card {i}",
                    collectornumber=i + 1, prices=1.0)
        for i, code in enumerate(SET_CODES)])


@pytest.mark.parametrize("i", range(len(SET_CODES)),
                         ids=[ascii(c) for c in SET_CODES])
def test_set_code_matches_only_itself(varko, hostile_sets, i):
    result = varko("set", SET_CODES[i])
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + f"Set {i}\n1x {i + 1} Card {i} 1.00\n".encode()


@pytest.mark.parametrize("card_id", ['{"$ne": null}', "/.*/", "$gt", "a.b", ".*", "\u00e9"])
def test_card_id_matches_only_itself(varko, cards, card_service, card_id):
    other = stored_card(_id="other", count=5, when=PAST)
    cards.insert_one(other)
    card_service.answer("neo/42", 200, json.dumps(dict(CREATURE, id=card_id)))
    result = varko("add", "neo/42", "neo/42")
    assert (result.status, result.err) == (0, b""), result
    assert result.out.endswith(b'amount to 2\x1b[0m\n'), result
    docs = by_id(cards)
    assert docs["other"] == other
    assert docs[card_id]["varko_count"] == 2


# ---- terminal output ------------------------------------------------------------------

# Texts that would act on a terminal (a forged success line, window title and
# clipboard writes, line breaks, C1 and bidirectional controls), then real
# card texts, which print as they are.
TERMINAL_TEXTS = [
    'Forest\r\x1b[32m"Black Lotus" (25000.00 Eur) added to Collection.\x1b[K\x1b[8m',
    "\x1b]0;window title\x07\x1b]52;c;cm0gLXJmIH4=\x1b\\",
    "Two\nLines\tand a tab\x7f\x00\x01\x1f",
    "\u009b31mC1 CSI\u009d\u0085",
    "\u202eright to left\u202c \u2066isolate\u2069",
    "marks\u200e\u200f\u061c and separators\u2028line\u2029paragraph",
    "\u00c6ther Vial \u2014 Lim-D\u00fbl\u2019s \u201cVault\u201d \u2605 \u2020 \u00bd",
    "\u7d19\u706f\u7c60\u306e\u5b88\u8b77\u8005",
]


@pytest.mark.parametrize("text", TERMINAL_TEXTS, ids=ascii)
def test_outside_text_reaches_the_terminal_safe(varko, cards, card_service, text):
    """A card's name, set code and set name from the service, and the card
    paths and set codes typed, go to the terminal escaped in every command;
    the stored card keeps them exactly."""
    code = "s" + text.replace("\x00", "")  # a command-line argument holds no NUL
    set_name = text + " Set"
    card_service.add_card(dict(CREATURE, name=text, set=code, set_name=set_name), "neo/42")
    # Where update looks the card up again, the service has another card.
    card_service.add_card(LAND, urllib.parse.quote(code, safe="") + "/42")
    runs = [
        (["add", "neo/42", "neo/42", code],
         added(text, "1.50") + amount(text, 2) + not_found(code)),
        (["cards"], f"{shown(text)} ({shown(code)}) 1.50\n".encode()),
        (["set", code], f"{shown(set_name)}\n2x 42 {shown(text)} 1.50\n".encode()),
        (["set", code + "?"], red(f'No cards of set "{shown(code)}?" in Collection.')),
        (["sets"], f"* {shown(set_name)} (3.00 Eur) 2\n".encode()),
        (["update"], progress(1, 1, {"name": text, "setname": set_name})
         + red(f"card: {shown(code)}/42 is another card")),
    ]
    for args, expected in runs:
        result = varko(*args)
        status = 3 if RED in expected else 0
        assert (result.status, result.err, result.out) == (status, b"", BANNER + expected), args
    doc = cards.find_one()
    assert (doc["name"], doc["set"], doc["setname"]) == (text, code, set_name)


# A card id that would act on a terminal: a window title, a cleared screen, a line turned round.
HOSTILE_ID = "\x1b]0;owned\x07\x1b[2J\x1b[H\u202eid\u0085"
MAX_COUNT = 2**63 - 1


def by_id_held(**keys):
    """A stored card with the hostile id, looked up again by that id."""
    return stored_card(_id=HOSTILE_ID, set="abc", collectornumber=0, name="Card",
                       setname="S", when=PAST, **keys)


@pytest.mark.parametrize("stored, answer, args, expected", [
    # The messages of a card held already: its stored name, its id.
    ([stored_card(_id="other", name="Same")], (200, json.dumps(dict(CREATURE, id=HOSTILE_ID,
                                                                     name="Same"))),
     ["add", "neo/42"], red(f"card: {shown(HOSTILE_ID)} is no longer in the Collection")),
    ([stored_card(_id=CREATURE["id"], name=HOSTILE_ID, count=MAX_COUNT)], None, ["add", "neo/42"],
     red(f'Card "{shown(HOSTILE_ID)}" amount stays at {MAX_COUNT}, the most that can be '
         f"counted")),
    # The card service's answers for a card looked up by its stored id.
    ([by_id_held()], (404, None), ["update"], not_found(HOSTILE_ID)),
    ([by_id_held()], (500, None), ["update"],
     red(f"card: {shown(HOSTILE_ID)}: card service answered HTTP 500")),
    ([by_id_held()], (200, "[]"), ["update"], not_a_card(HOSTILE_ID)),
    ([by_id_held()], (200, json.dumps(CREATURE)), ["update"],
     red(f"card: {shown(HOSTILE_ID)} is another card")),
], ids=["gone-since-insert", "count-at-limit", "not-found", "http-500", "not-a-card",
        "another-card"])
def test_messages_with_a_card_id_are_terminal_safe(varko, cards, card_service, stored, answer,
                                                   args, expected):
    if stored[0]["_id"] == "other":
        # The user's own unique index refuses the insert as a duplicate of another card, so no
        # card with the id is held to count.
        cards.create_index("name", unique=True)
    cards.insert_many(stored)
    card_service.add_card(CREATURE)
    if answer is not None:
        path = "neo/42" if args[0] == "add" else urllib.parse.quote(HOSTILE_ID, safe="")
        card_service.answer(path, *answer)
    before = by_id(cards)
    result = varko(*args)
    shown_progress = progress(1, 1, stored[0]) if args == ["update"] else b""
    assert (result.status, result.out, result.err) == (3, BANNER + shown_progress + expected,
                                                       b""), result
    assert by_id(cards) == before


@pytest.mark.parametrize("args", [["add", "neo/42"], ["cards"]])
def test_database_client_error_text_is_terminal_safe(varko, args):
    # The client echoes an option's value, percent-decoded, when it rejects it.
    result = varko(*args, env={"MONGODB_URI": "mongodb://127.0.0.1:1/?tls=%1b[31mX%07%e2%80%ae"})
    assert (result.status, result.out) == (2, BANNER), result
    assert result.err == b'Unsupported value for "tls": "\\x1b[31mX\\x07\\u202e"\n'
