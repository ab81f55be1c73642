"""The stored card document, as the tests expect to find it in varko.cards.

One table gives every stored key in order with its kind and the reply member
it comes from. From it the tests build documents to write directly
(`stored_card`) and the document a reply must turn into (`expected_document`),
and check what the program stored (`assert_stored_types`).
"""

from __future__ import annotations

import copy
import datetime as dt
import json
import math
import re

from bson.int64 import Int64

from testkit import FIXTURES


# Kinds: int (BSON int64), float (double), str, bool, date (UTC datetime),
# strlist (array of strings, or null), anylist (array, or null),
# prices (list of {date, value}), or a nested record given as its own table.
IMAGE_URIS = [("artcrop", "art_crop"), ("bordercrop", "border_crop"), ("large", "large"),
              ("normal", "normal"), ("png", "png"), ("small", "small")]
LEGALITIES = [(k, k) for k in (
    "alchemy", "brawl", "commander", "duel", "future", "gladiator", "historic",
    "historicbrawl", "legacy", "modern", "oldschool", "pauper", "paupercommander",
    "penny", "pioneer", "premodern", "standard", "vintage")]
PRICES = [("eur", "eur"), ("eurfoil", "eur_foil")]
PURCHASE_URIS = [("cardhoarder", "cardhoarder"), ("cardmarket", "cardmarket"),
                 ("tcgplayer", "tcgplayer")]
RELATED_URIS = [("edhrec", "edhrec"), ("mtgtop8", "mtgtop8"),
                ("tcgplayerinfinitearticles", "tcgplayer_infinite_articles"),
                ("tcgplayerinfinitedecks", "tcgplayer_infinite_decks")]

# (stored key, reply member or None, kind)
FIELDS = [
    ("varko_count", None, "int"),
    ("varko_prices", None, "history"),
    ("varko_created", None, "date"),
    ("varko_updated", None, "date"),
    ("artist", "artist", "str"),
    ("artistids", "artist_ids", "strlist"),
    ("booster", "booster", "bool"),
    ("bordercolor", "border_color", "str"),
    ("cardbackid", "card_back_id", "str"),
    ("cmc", "cmc", "int"),
    ("collectornumber", "collector_number", "number_text"),
    ("coloridentity", "color_identity", "strlist"),
    ("colors", "colors", "strlist"),
    ("digital", "digital", "bool"),
    ("edhrecrank", "edhrec_rank", "int"),
    ("finishes", "finishes", "strlist"),
    ("foil", "foil", "bool"),
    ("frame", "frame", "str"),
    ("fullart", "full_art", "bool"),
    ("games", "games", "strlist"),
    ("highresimage", "highres_image", "bool"),
    ("_id", "id", "str"),
    ("illustrationid", "illustration_id", "str"),
    ("imagestatus", "image_status", "str"),
    ("imageuris", "image_uris", IMAGE_URIS),
    ("keywords", "keywords", "anylist"),
    ("lang", "lang", "str"),
    ("layout", "layout", "str"),
    ("legalities", "legalities", LEGALITIES),
    ("manacost", "mana_cost", "str"),
    ("multiverseids", "multiverse_ids", "anylist"),
    ("name", "name", "str"),
    ("nonfoil", "nonfoil", "bool"),
    ("object", "object", "str"),
    ("oracleid", "oracle_id", "str"),
    ("oracletext", "oracle_text", "str"),
    ("oversized", "oversized", "bool"),
    ("prices", "prices", PRICES),
    ("printedname", "printed_name", "str"),
    ("printedtext", "printed_text", "str"),
    ("printedtypeline", "printed_type_line", "str"),
    ("printssearchuri", "prints_search_uri", "str"),
    ("promo", "promo", "bool"),
    ("purchaseuris", "purchase_uris", PURCHASE_URIS),
    ("rarity", "rarity", "str"),
    ("relateduris", "related_uris", RELATED_URIS),
    ("releasedat", "released_at", "str"),
    ("reprint", "reprint", "bool"),
    ("reserved", "reserved", "bool"),
    ("rulingsuri", "rulings_uri", "str"),
    ("scryfallseturi", "scryfall_set_uri", "str"),
    ("scryfalluri", "scryfall_uri", "str"),
    ("set", "set", "str"),
    ("setid", "set_id", "str"),
    ("setname", "set_name", "str"),
    ("setsearchuri", "set_search_uri", "str"),
    ("settype", "set_type", "str"),
    ("seturi", "set_uri", "str"),
    ("storyspotlight", "story_spotlight", "bool"),
    ("textless", "textless", "bool"),
    ("typeline", "type_line", "str"),
    ("uri", "uri", "str"),
    ("variation", "variation", "bool"),
]
assert len(FIELDS) == 63

KEYS = [key for key, _, _ in FIELDS]

# What each command asks the server for (the find's projection, every value a
# 64-bit 1): the fields that its lines and its lookups use, and no other.
PROJECTIONS = {
    "cards": ["name", "set", "prices.eur"],
    "set": ["varko_count", "collectornumber", "name", "prices.eur", "setname"],
    "update": ["_id", "collectornumber", "lang", "name", "prices.eur", "set", "setname"],
}


def load_card(name: str) -> dict:
    """A reply card object from fixtures/NAME.json."""
    return json.loads((FIXTURES / f"{name}.json").read_text())


_UNSET = object()


def variant(card: dict, eur=_UNSET, **members) -> dict:
    """A copy of a reply card object with some members replaced; eur= sets
    prices.eur (a decimal string, or None for null)."""
    out = copy.deepcopy(card)
    out.update(members)
    if eur is not _UNSET:
        out["prices"] = dict(out.get("prices") or {}, eur=eur)
    return out


def now_ms() -> dt.datetime:
    """Now in UTC, truncated to the millisecond as the database keeps it."""
    now = dt.datetime.now(dt.timezone.utc)
    return now.replace(microsecond=now.microsecond // 1000 * 1000)


# ---- reply -> stored document ----------------------------------------------

def _number_text(value) -> int:
    if isinstance(value, str) and value.lstrip("-").isdigit() and value.lstrip("-").isascii():
        return int(value)
    return 0


def _integral(value) -> int:
    if isinstance(value, (int, float)) and not isinstance(value, bool) \
            and math.isfinite(value) and float(value).is_integer():
        return int(value)
    return 0


def _any_element(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, list):
        return [_any_element(v) for v in value]
    return {k: _any_element(v) for k, v in value.items()}


def reply_price(value) -> float | None:
    """A reply's price: text of digits with an optional point and fraction, not
    below 0 ("-0" is 0); None for anything else."""
    if not isinstance(value, str) or not re.fullmatch(r"-?[0-9]+(\.[0-9]+)?", value, re.ASCII):
        return None
    price = abs(float(value)) if float(value) == 0 else float(value)
    return None if price < 0 or math.isinf(price) else price


def _record(table, value: dict | None) -> dict:
    value = value if isinstance(value, dict) else {}
    out = {}
    for key, member in table:
        v = value.get(member)
        if table is PRICES:
            out[key] = reply_price(v) or 0.0
        else:
            out[key] = v if isinstance(v, str) else ""
    return out


def _from_reply(kind, value):
    if isinstance(kind, list):
        return _record(kind, value)
    if kind == "str":
        return value if isinstance(value, str) else ""
    if kind == "bool":
        return value if isinstance(value, bool) else False
    if kind == "int":
        return Int64(_integral(value))
    if kind == "number_text":
        return Int64(_number_text(value))
    if kind == "strlist":
        return list(value) if isinstance(value, list) else None
    if kind == "anylist":
        return [_any_element(v) for v in value] if isinstance(value, list) else None
    raise AssertionError(kind)


def expected_document(reply: dict, count: int = 1, created=None, updated=None,
                      history=None) -> dict:
    """The stored document for a reply card object, keys in stored order.
    The bookkeeping values are taken from the arguments."""
    doc = {}
    for key, member, kind in FIELDS:
        if member is None:
            doc[key] = {"varko_count": Int64(count), "varko_prices": history,
                        "varko_created": created, "varko_updated": updated}[key]
        else:
            doc[key] = _from_reply(kind, reply.get(member))
    return doc


def stored_card(reply: dict | None = None, *, count: int = 1,
                when: dt.datetime | None = None, **keys) -> dict:
    """A document in the stored format, built from a reply card object
    (the creature fixture by default), with stored keys replaced by `keys`
    (for example _id=..., set=..., collectornumber=7, name=...; prices=
    takes {"eur": ..., "eurfoil": ...} or a single float for eur)."""
    reply = reply if reply is not None else load_card("creature")
    when = when or dt.datetime(2024, 3, 1, 12, 0, 0, tzinfo=dt.timezone.utc)
    doc = expected_document(reply, count=count, created=when, updated=when)
    for key, value in keys.items():
        assert key in doc, f"not a stored key: {key}"
        if key == "prices" and not isinstance(value, dict):
            value = {"eur": float(value), "eurfoil": 0.0}
        if isinstance(value, int) and not isinstance(value, bool):
            value = Int64(value)
        doc[key] = value
    if doc["varko_prices"] is None:
        doc["varko_prices"] = [{"date": when, "value": doc["prices"]["eur"]}]
    return doc


# ---- checks on what the program stored ----------------------------------------

def by_id(collection) -> dict:
    """Every document of `collection`, by its _id."""
    return {d["_id"]: d for d in collection.find()}


def assert_refreshed(old: dict, new: dict, eur: float) -> None:
    """`new` is `old` with one more price entry of `eur`, nothing else moved
    but the prices and the update stamp."""
    moved = {"prices", "varko_prices", "varko_updated"}
    assert {k: v for k, v in new.items() if k not in moved} == \
           {k: v for k, v in old.items() if k not in moved}
    assert new["varko_prices"][:-1] == old["varko_prices"]
    assert new["varko_prices"][-1]["value"] == new["prices"]["eur"] == eur


def _type_errors(kind, value, where: str) -> list[str]:
    def bad(expected):
        return [f"{where}: expected {expected}, got {type(value).__name__} {value!r}"]

    if isinstance(kind, list):
        if not isinstance(value, dict):
            return bad("embedded document")
        errors = []
        keys = [k for k, _ in kind]
        if list(value) != keys:
            errors.append(f"{where}: keys {list(value)} != {keys}")
        sub = "float" if kind is PRICES else "str"
        for k in keys:
            if k in value:
                errors += _type_errors(sub, value[k], f"{where}.{k}")
        return errors
    if kind == "int" or kind == "number_text":
        return [] if type(value) is Int64 else bad("int64")
    if kind == "float":
        return [] if type(value) is float else bad("double")
    if kind == "str":
        return [] if type(value) is str else bad("string")
    if kind == "bool":
        return [] if type(value) is bool else bad("boolean")
    if kind == "date":
        ok = isinstance(value, dt.datetime) and value.utcoffset() == dt.timedelta(0)
        return [] if ok else bad("UTC datetime")
    if kind in ("strlist", "anylist"):
        if value is None:
            return []
        if not isinstance(value, list):
            return bad("array or null")
        if kind == "strlist":
            return [e for i, v in enumerate(value)
                    for e in _type_errors("str", v, f"{where}[{i}]")]
        return []
    if kind == "history":
        if not isinstance(value, list):
            return bad("array")
        errors = []
        for i, entry in enumerate(value):
            if not isinstance(entry, dict) or list(entry) != ["date", "value"]:
                errors.append(f"{where}[{i}]: expected {{date, value}}, got {entry!r}")
                continue
            errors += _type_errors("date", entry["date"], f"{where}[{i}].date")
            errors += _type_errors("float", entry["value"], f"{where}[{i}].value")
        return errors
    raise AssertionError(kind)


def assert_stored_types(doc: dict) -> None:
    """All 63 keys in stored order, each of its BSON type (pymongo's view:
    Int64 for int64, float for double, aware datetime for UTC dates).

    MongoDB servers move "_id" to the front of every document they store;
    mongo-java-server keeps the order as written. Either is accepted."""
    order = list(doc)
    if order and order[0] == "_id":
        order.remove("_id")
        order.insert(KEYS.index("_id"), "_id")
    assert order == KEYS
    errors = [e for key, _, kind in FIELDS for e in _type_errors(kind, doc[key], key)]
    assert not errors, "\n".join(errors)
