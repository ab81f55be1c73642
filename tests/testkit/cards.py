"""The fixture cards that the tests share, and helpers on them: held cards
and the card service's fresh replies for them, an `add` around a card that a
test answers its own way, and a card's line in a listing."""

from __future__ import annotations

import datetime as dt
import time

from testkit.records import load_card, stored_card, variant

CREATURE = load_card("creature")  # neo/42, "Guardian of the Paper Lanterns", 1.50
PRINTED = load_card("printed")  # neo/7, 0.30
LAND = load_card("land")  # neo/281, no euro price
# The update stamp of held cards: long before any run.
PAST = dt.datetime(2023, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc)


def held(card_id, set_code, number, name, count=1, eur=1.0):
    return stored_card(_id=card_id, set=set_code, collectornumber=number, name=name,
                       setname=f"{name} Set", count=count, prices=eur, when=PAST)


def fresh(doc, eur="2.75", eur_foil="4.10"):
    """The service's current reply for a held card: new prices, and other
    texts that the refresh must not take over."""
    card = variant(load_card("creature"), id=doc["_id"], set=doc["set"],
                   collector_number=str(doc["collectornumber"]), name="Fresh Name",
                   set_name="Fresh Set Name", oracle_text="Fresh text.", eur=eur)
    card["prices"]["eur_foil"] = eur_foil
    return card


def add_around(varko, card_service, env=None, timeout=60):
    """`add neo/42 neo/7 neo/281` with neo/7 answered as the test set it up;
    the result and the time it took."""
    for card in (CREATURE, LAND):
        card_service.add_card(card)
    started = time.monotonic()
    result = varko("add", "neo/42", "neo/7", "neo/281", env=env, timeout=timeout)
    return result, time.monotonic() - started


def card_line(card) -> bytes:
    """The card as `cards` names it: its name and set."""
    return f"{card['name']} ({card['set']})".encode()
