"""The card service's answers told apart: a card, no such card, a request to
wait (429), any other status, and a reply that is not a card."""

import email.utils
import json
import time

import pytest

from testkit.cards import CREATURE, LAND, PRINTED, add_around
from testkit.harness import (BANNER, added, asked_to_wait, fatal_message, not_a_card, not_found,
                             service_error)


FIRST = BANNER + added(CREATURE["name"], "1.50")
LAST = added(LAND["name"], "0.00")


def asked(card_service, path):
    return [r for r in card_service.requests if r.path == f"/cards/{path}/"]


@pytest.mark.parametrize("retry_after, waits", [
    ("1", [1]),
    (3, [2, 3]),  # an HTTP date this far ahead: whole seconds from now, however the clock stands
], ids=["seconds", "http-date"])
def test_rate_limited_request_is_sent_again_after_the_wait(varko, cards, card_service,
                                                           retry_after, waits):
    if isinstance(retry_after, int):
        retry_after = email.utils.formatdate(time.time() + retry_after, usegmt=True)
    card_service.answer("neo/7", 429, headers=[("Retry-After", retry_after)], once=True)
    card_service.add_card(PRINTED)
    result, _ = add_around(varko, card_service)
    # The wait is no failure: the run did all it was asked.
    assert (result.status, result.err) == (0, b""), result
    wait_line = result.out[len(FIRST):].split(b"\n", 1)[0] + b"\n"
    assert wait_line in [asked_to_wait(w) for w in waits], result
    assert result.out == FIRST + wait_line + added(PRINTED["name"], "0.30") + LAST
    first, again = asked(card_service, "neo/7")
    assert again.arrived - first.arrived >= min(waits)
    assert len(list(cards.find())) == 3


def gone_by() -> str:
    return email.utils.formatdate(time.time() - 3600, usegmt=True)


@pytest.mark.parametrize("retry_after, again, out, requests, again_in", [
    ("1", "1", FIRST + asked_to_wait(1), 2, "1 s"),  # limited again after the wait
    ("121", None, FIRST, 1, "3 min"),  # too long a wait to sit through, told in minutes
    ("99999999999999999999", None, FIRST, 1, "more than 2 days"),  # never a 19-digit count
    # A date gone by is a clock gone wrong: the service's usual minute, not "0 s"; and so is no
    # wait at all. (As the first answer each is waited out as that minute, which the unit tests
    # show.)
    ("1", gone_by, FIRST + asked_to_wait(1), 2, "60 s"),
    ("1", "0", FIRST + asked_to_wait(1), 2, "60 s"),
], ids=["twice", "wait-too-long", "wait-past-counting", "date-gone-by", "no-wait"])
def test_rate_limited_run_ends_with_when_to_try_again(varko, cards, card_service, retry_after,
                                                      again, out, requests, again_in):
    if again is not None:
        card_service.answer("neo/7", 429, headers=[("Retry-After", retry_after)], once=True)
        retry_after = again() if callable(again) else again
    card_service.answer("neo/7", 429, headers=[("Retry-After", retry_after)])
    result, _ = add_around(varko, card_service)
    assert (result.status, result.out) == (1, out), result
    _, message = fatal_message(result.err)
    assert message == f"card service is limiting requests; try again in {again_in}".encode()
    assert len(asked(card_service, "neo/7")) == requests
    assert asked(card_service, "neo/281") == []
    assert [d["_id"] for d in cards.find()] == [CREATURE["id"]]


def reply_with(member: str) -> str:
    """The creature's reply with one raw member put in after its id."""
    body = json.dumps(CREATURE)
    return body.replace(", ", f", {member}, ", 1)


@pytest.mark.parametrize("status, body, line", [
    (404, None, not_found),
    (404, CREATURE, not_found),  # a card body under another status is not read
    (500, None, lambda p: service_error(p, 500)),
    (500, CREATURE, lambda p: service_error(p, 500)),
    (503, "<html>Service Unavailable</html>", lambda p: service_error(p, 503)),
    (400, None, lambda p: service_error(p, 400)),
    (200, '{"object": "list", "total_cards": 0, "has_more": false, "data": []}', not_a_card),
    (200, "[]", not_a_card),
    (200, "<html><body>Service Unavailable</body></html>", not_a_card),
    (200, '{"id": 42, "name": "Number Id"}', not_a_card),
    (200, '{"id": "", "name": "Empty Id"}', not_a_card),
    (200, reply_with('"mtgo_id": tru'), not_a_card),  # in a member that is not read
    (200, reply_with('"all_parts": [{"a": 1}, {"b": nul}]'), not_a_card),
    (200, reply_with('"legalities": {"standard": "legal", "x": 1.2.3}'), not_a_card),
    (200, reply_with('"colors": ["G", tru]'), not_a_card),
    (200, reply_with('"name": fals'), not_a_card),  # a known member of another kind
    (200, reply_with('"all_parts": "\\q"'), not_a_card),
    (200, json.dumps(CREATURE)[:-1], not_a_card),  # cut off
], ids=["404", "404-card", "500", "500-card", "503-html", "400", "200-list", "200-array",
        "200-html", "200-number-id", "200-empty-id", "200-bad-unknown-member",
        "200-bad-nested-unknown", "200-bad-record-member", "200-bad-list-element",
        "200-bad-value-of-other-kind", "200-bad-escape", "200-cut-off"])
def test_answer_that_is_no_card_is_told_and_the_run_goes_on(varko, cards, card_service, status,
                                                             body, line):
    card_service.answer("neo/42", status, json.dumps(body) if isinstance(body, dict) else body)
    card_service.add_card(LAND)
    result = varko("add", "neo/42", "neo/281")
    assert (result.status, result.err) == (3, b""), result
    assert result.out == BANNER + line("neo/42") + LAST
    assert [d["_id"] for d in cards.find()] == [LAND["id"]]
    assert len(asked(card_service, "neo/42")) == 1
