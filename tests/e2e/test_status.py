"""The exit status tells a script what the output tells a person: 0 when
everything asked was done, 3 when the command ran to its end with a red line,
1 on a usage error or the fatal line, 2 for a rejected connection string."""

import json

import pytest

from testkit.cards import CREATURE, PRINTED
from testkit.harness import free_port
from testkit.records import stored_card

HELD = stored_card(_id=CREATURE["id"], set="neo", collectornumber=42)

# (id, stored documents, what the service answers beyond neo/42, arguments, environment, status)
ROWS = [
    ("add-new", [], {}, ["add", "neo/42"], {}, 0),
    ("add-held", [HELD], {}, ["add", "neo/42"], {}, 0),
    ("add-not-found", [], {}, ["add", "neo/1"], {}, 3),
    ("add-one-of-two-not-found", [], {}, ["add", "neo/42", "neo/1"], {}, 3),
    ("add-invalid-path", [], {}, ["add", "neo/.."], {}, 3),
    ("add-database-down", [], {}, ["add", "neo/42"], {"MONGODB_URI": "down"}, 1),
    ("add-refused-by-the-store", [], {"neo/9": '{"id": "x", "keywords": [{"": 1}]}'},
     ["add", "neo/9"], {}, 3),
    ("add-no-uri", [], {}, ["add", "neo/42"], {"MONGODB_URI": None}, 1),
    ("add-rejected-uri", [], {}, ["add", "neo/42"], {"MONGODB_URI": "mongodb://h:x/"}, 2),
    ("cards", [HELD], {}, ["cards"], {}, 0),
    ("cards-empty", [], {}, ["cards"], {}, 0),
    ("cards-database-down", [], {}, ["cards"], {"MONGODB_URI": "down"}, 1),
    ("set", [HELD], {}, ["set", "neo"], {}, 0),
    ("set-unknown", [HELD], {}, ["set", "xyz"], {}, 3),
    ("sets", [HELD], {}, ["sets"], {}, 0),
    ("update", [HELD], {}, ["update"], {}, 0),
    ("update-empty", [], {}, ["update"], {}, 0),
    ("update-not-found", [stored_card(_id="gone", set="neo", collectornumber=1)], {},
     ["update"], {}, 3),
    ("update-another-card", [stored_card(PRINTED)], {"neo/7/ja": json.dumps(CREATURE)},
     ["update"], {}, 3),
    ("help", [], {}, ["--help"], {}, 0),
    ("version", [], {}, ["--version"], {}, 0),
    ("usage-error", [], {}, ["add"], {}, 1),
]


@pytest.mark.parametrize("stored, answers, args, env, status", [r[1:] for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_exit_status(varko, cards, card_service, stored, answers, args, env, status):
    if stored:
        cards.insert_many(stored)
    card_service.add_card(CREATURE)
    for path, body in answers.items():
        card_service.answer(path, 200, body)
    if env.get("MONGODB_URI") == "down":
        env = {"MONGODB_URI": f"mongodb://127.0.0.1:{free_port()}/"}
    result = varko(*args, env=env)
    assert result.status == status, result
    # A red line exactly when the status says that something was not done.
    assert (b"\x1b[31m" in result.out) == (status == 3), result
